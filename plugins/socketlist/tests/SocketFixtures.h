// Sockets as the peer reports them, for the application monitor's tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "SocketlistSettings.h"
#include "records/TarvelleSock.h"

namespace tarvelle::test {

inline std::shared_ptr<TarvelleSock> sock(std::optional<std::string> path, std::uint32_t direction = 2,
                                          std::uint32_t localPort = 50000) {
    ValueMap v;
    v["proto"] = std::uint32_t{6};
    v["local_port"] = localPort;
    v["remote_port"] = std::uint32_t{443};
    v["direction"] = direction;
    v["pid"] = std::uint32_t{4242};
    if (path) v["proc_path"] = *path;
    return std::make_shared<TarvelleSock>(v);
}

// A wall clock the test moves by hand.
struct ManualClock {
    std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000);
    void advance(std::int64_t by) { *seconds += by; }
    socketlist::SocketlistSettings settings() const {
        socketlist::SocketlistSettings s;
        s.now = [t = seconds] { return t->load(); };
        return s;
    }
};

}  // namespace tarvelle::test
