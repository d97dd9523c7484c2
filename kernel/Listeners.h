// The peer's listening sockets. Accepting pauses for all of them at once
// when the process runs out of descriptors (or accept fails otherwise), so
// level-triggered listeners do not wake the loop again and again.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "EventLoop.h"

namespace tarvelle::kpeer {

// A stream socket bound at path with mode 0600, listening. A live peer
// already serving the path is left alone; a stale socket file is replaced.
// -1 (with a log line) when that fails.
int listenAt(const std::string& path, const char* what);

class Listeners {
public:
    // accepted takes the descriptor; func names the caller in log lines.
    using Accepted = std::function<void(int fd)>;

    Listeners(EventLoop& loop, std::chrono::milliseconds pause) : mLoop(loop), mPause(pause) {}
    Listeners(const Listeners&) = delete;
    Listeners& operator=(const Listeners&) = delete;

    // Watches fd (which stays the caller's) and hands every connection to accepted.
    void add(int fd, const char* func, Accepted accepted);
    // Stops watching fd before the caller closes it.
    void remove(int fd);

private:
    struct Listener {
        int fd = -1;
        const char* func = "";
        Accepted accepted;
    };
    void watch(const Listener& l);
    void acceptAll(const Listener& l);
    void pause(const char* func, int error);
    void resume();
    void acceptedAgain();

    EventLoop& mLoop;
    std::chrono::milliseconds mPause;
    std::vector<Listener> mListeners;
    bool mPaused = false;   // out of the loop until the timer
    bool mTrouble = false;  // said once, until an accept works again
};

}  // namespace tarvelle::kpeer
