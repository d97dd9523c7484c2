// The test control: JSON lines on a socket of its own (uid 0 and the peer's
// own user only), a table of commands, and "inject", which makes it one more
// source of socket events. Owns its listening socket and connections.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Listeners.h"
#include "Sessions.h"
#include "SocketEvent.h"
#include <nlohmann/json.hpp>

namespace tarvelle::kpeer {

class TestControl {
public:
    using Command = std::function<nlohmann::json(const nlohmann::json& request)>;

    TestControl(EventLoop& loop, Sessions& sessions, SocketEventSink& sink, const PeerSettings& settings);
    ~TestControl();
    TestControl(const TestControl&) = delete;
    TestControl& operator=(const TestControl&) = delete;

    void add(std::string cmd, Command command) { mCommands[std::move(cmd)] = std::move(command); }
    // Serves the listening socket through listeners; the socket stays theirs.
    void listen(Listeners& listeners, int fd);
    void closeAll();

    // One line, answered with a JSON object holding "ok".
    std::string answer(const std::string& line);

private:
    struct Connection {
        std::uint64_t id = 0;
        int fd = -1;
        bool writeArmed = false;
        std::string in;
        std::string out;
        bool closing = false;
    };
    void accept(int fd);
    void ready(std::uint64_t id, std::uint32_t events);
    void read(Connection& c);
    void flush(Connection& c);
    nlohmann::json inject(const nlohmann::json& request);

    EventLoop& mLoop;
    Sessions& mSessions;
    SocketEventSink& mSink;
    const PeerSettings& mSettings;
    std::map<std::string, Command, std::less<>> mCommands;
    std::map<std::uint64_t, std::unique_ptr<Connection>> mConnections;
};

}  // namespace tarvelle::kpeer
