#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace tarvelle {

// A service's pause between tries: sleeps up to d on the service's own lock
// and wakes at once when the daemon stops. True when the daemon is stopping.
inline bool pauseUnlessStopped(std::mutex& lock, std::condition_variable_any& wake, const std::stop_token& stop,
                               std::chrono::milliseconds d) {
    std::unique_lock guard(lock);
    wake.wait_for(guard, stop, d, [] { return false; });
    return stop.stop_requested();
}

}  // namespace tarvelle
