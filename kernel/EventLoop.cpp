/*
 * Runs epoll registrations and timers on the calling thread. add() gives each registration a
 * serial that epoll hands back, and runOnce() finds the callback by that serial, so a stale event
 * cannot reach a newer watch on a reused descriptor number. runOnce() waits until the nearest
 * timer or maxWaitMs, dispatches the ready events, then fires due timers. Timers are ordered by
 * (due, id) in mTimers, and mTimerDue maps each id to its due time so cancelTimer() can rebuild
 * the key.
 */
#include "EventLoop.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "base/Diagnostics.h"

namespace tarvelle::kpeer {

namespace {
// At most 64 events per wait; since watches are level-triggered, further ready descriptors are
// reported on the next pass.
constexpr int kEventsPerWait = 64;
}

// A failed epoll_create1 leaves -1, which ok() reports; the constructor does not throw.
EventLoop::EventLoop() : mEpoll(::epoll_create1(EPOLL_CLOEXEC)) {}

EventLoop::~EventLoop() {
    if (mEpoll >= 0) ::close(mEpoll);
}

void EventLoop::add(int fd, std::uint32_t epollEvents, std::function<void(std::uint32_t)> onReady) {
    if (mByFd.contains(fd)) throw std::system_error(EEXIST, std::generic_category(), "descriptor watched already");
    // Serials only grow, so a removed registration's serial is never given out again.
    const std::uint64_t serial = mNextSerial++;
    epoll_event ev{};
    ev.events = epollEvents;
    ev.data.u64 = serial;
    // The maps are filled only after epoll accepted the descriptor, so a throw leaves them
    // unchanged.
    if (::epoll_ctl(mEpoll, EPOLL_CTL_ADD, fd, &ev) != 0) throw std::system_error(errno, std::generic_category(), "epoll_ctl");
    mWatches.emplace(serial, Watch{fd, std::move(onReady)});
    mByFd.emplace(fd, serial);
}

void EventLoop::modify(int fd, std::uint32_t epollEvents) {
    auto it = mByFd.find(fd);
    if (it == mByFd.end()) return;
    epoll_event ev{};
    ev.events = epollEvents;
    // The serial stays the same, so the registered callback keeps receiving the events;
    // epoll_ctl's result is not checked.
    ev.data.u64 = it->second;
    ::epoll_ctl(mEpoll, EPOLL_CTL_MOD, fd, &ev);
}

void EventLoop::remove(int fd) {
    auto it = mByFd.find(fd);
    if (it == mByFd.end()) return;
    ::epoll_ctl(mEpoll, EPOLL_CTL_DEL, fd, nullptr);
    auto w = mWatches.find(it->second);
    // The callback may be the one running now: it lives until the pass ends.
    if (mDispatching) mRetired.push_back(std::move(w->second.onReady));
    mWatches.erase(w);
    mByFd.erase(it);
}

EventLoop::TimerId EventLoop::addTimer(Clock::time_point due, std::function<void()> fire) {
    const TimerId id = mNextTimer++;
    // Ids grow, so timers with equal due times sort by order of adding.
    mTimers.emplace(TimerKey{due, id}, std::move(fire));
    mTimerDue.emplace(id, due);
    return id;
}

void EventLoop::cancelTimer(TimerId id) {
    auto it = mTimerDue.find(id);
    if (it == mTimerDue.end()) return;
    // The due time kept per id rebuilds the exact key of the ordered map.
    mTimers.erase(TimerKey{it->second, id});
    mTimerDue.erase(it);
}

int EventLoop::waitMs(int maxWaitMs) const {
    // Any negative maximum means no limit.
    int wait = maxWaitMs < 0 ? -1 : maxWaitMs;
    if (!mTimers.empty()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(mTimers.begin()->first.first - Clock::now()).count();
        // Rounding up keeps the wake-up from coming before the timer is due: 1.2 ms left waits 2
        // ms, and an overdue timer gives a negative count that clamps to 0, so epoll_wait returns
        // at once.
        const int ms = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
        wait = wait < 0 ? ms : std::min(wait, ms);
    }
    return wait;
}

bool EventLoop::runOnce(int maxWaitMs) {
    epoll_event events[kEventsPerWait];
    const int n = ::epoll_wait(mEpoll, events, kEventsPerWait, waitMs(maxWaitMs));
    // On EINTR n is -1, no events are dispatched, but due timers still fire and the pass counts as
    // a success.
    if (n < 0 && errno != EINTR) {
        diag("EventLoop::runOnce", "epoll_wait: %s", std::strerror(errno));
        return false;
    }
    mDispatching = true;
    for (int i = 0; i < n; ++i) {
        // epoll_event is packed: copy the serial out before a reference binds to it.
        const std::uint64_t serial = events[i].data.u64;
        auto it = mWatches.find(serial);
        if (it == mWatches.end()) continue;  // removed earlier in this pass
        it->second.onReady(events[i].events);
    }
    mDispatching = false;
    // Retired callbacks are destroyed only now, when none of them can be running.
    mRetired.clear();
    fireDue();
    return true;
}

void EventLoop::fireDue() {
    if (mTimers.empty()) return;
    const auto now = Clock::now();
    std::vector<TimerKey> due;
    // Keys are collected first because a firing timer may add or cancel timers; ones added now are
    // not in the list and wait for the next pass.
    for (auto it = mTimers.begin(); it != mTimers.end() && it->first.first <= now; ++it) due.push_back(it->first);
    for (const TimerKey& key : due) {
        auto it = mTimers.find(key);
        if (it == mTimers.end()) continue;  // cancelled by an earlier one
        // The callback is moved out and erased before it runs, so it may cancel its own id (then
        // ignored) or add timers.
        std::function<void()> fire = std::move(it->second);
        mTimers.erase(it);
        mTimerDue.erase(key.second);
        fire();
    }
}

}  // namespace tarvelle::kpeer
