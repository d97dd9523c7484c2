// Short waits for tests: a client whose every wait is cut down, and polling.
#pragma once

#include <chrono>
#include <thread>

#include "client/ClientSettings.h"

namespace tarvelle::test {

using namespace std::chrono_literals;

// Waits of the client cut to what a test can afford.
inline ClientSettings fastSettings() {
    ClientSettings s;
    s.connectRetries = 3;
    s.connectRetryGap = 1ms;
    s.readerWait = 50ms;
    s.queueWait = 50ms;
    s.unloadDelay = 0ms;
    return s;
}

// Polls cond until it holds or timeout passes.
template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace tarvelle::test
