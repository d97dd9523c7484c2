// One epoll loop with timers. Every part of the peer registers its
// descriptors and deadlines here; all callbacks run on the thread that calls
// runOnce(), so what they touch needs no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvelle::kpeer {

class EventLoop {
public:
    using Clock = std::chrono::steady_clock;
    using TimerId = std::uint64_t;  // never 0

    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // False when the epoll instance could not be made.
    bool ok() const { return mEpoll >= 0; }

    // Calls onReady with the epoll bits whenever fd is ready for epollEvents
    // (level-triggered). One registration per descriptor; the caller keeps
    // the descriptor and removes it before closing it. Throws
    // std::system_error when epoll refuses the descriptor.
    void add(int fd, std::uint32_t epollEvents, std::function<void(std::uint32_t events)> onReady);
    void modify(int fd, std::uint32_t epollEvents);
    // Safe from any callback, the descriptor's own included: an event of the
    // same pass for a removed descriptor is not delivered.
    void remove(int fd);
    bool watches(int fd) const { return mByFd.contains(fd); }

    // fire runs once, on a pass at or after due. Timers due in the same pass
    // fire in order of due time, then of adding. A timer added while timers
    // fire waits for the next pass.
    TimerId addTimer(Clock::time_point due, std::function<void()> fire);
    // Unknown, fired or cancelled ids are ignored.
    void cancelTimer(TimerId id);
    std::size_t timerCount() const { return mTimers.size(); }

    // One pass: waits at most maxWaitMs (-1: until a descriptor is ready or a
    // timer is due), hands out the ready descriptors, then fires the due
    // timers. False when waiting failed (said in the log).
    bool runOnce(int maxWaitMs);

private:
    struct Watch {
        int fd = -1;
        std::function<void(std::uint32_t)> onReady;
    };
    using TimerKey = std::pair<Clock::time_point, TimerId>;

    int waitMs(int maxWaitMs) const;
    void fireDue();

    int mEpoll = -1;
    std::uint64_t mNextSerial = 1;
    // Each registration has a serial of its own, which the kernel hands back:
    // an event for a descriptor removed (and its number reused) in the same
    // pass finds no watch.
    std::unordered_map<std::uint64_t, Watch> mWatches;
    std::unordered_map<int, std::uint64_t> mByFd;
    // Callbacks removed while the loop hands out events; dropped after the pass.
    std::vector<std::function<void(std::uint32_t)>> mRetired;
    bool mDispatching = false;

    TimerId mNextTimer = 1;
    std::map<TimerKey, std::function<void()>> mTimers;
    std::unordered_map<TimerId, Clock::time_point> mTimerDue;
};

}  // namespace tarvelle::kpeer
