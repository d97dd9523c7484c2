#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "EventLoop.h"

using namespace std::chrono_literals;
using tarvelle::kpeer::EventLoop;

namespace {

// A pipe whose ends close with it.
struct Pipe {
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Pipe() { closeAll(); }
    void closeAll() {
        for (int& fd : fds)
            if (fd >= 0) ::close(std::exchange(fd, -1));
    }
    void poke() const { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
    int in() const { return fds[0]; }
    int out() const { return fds[1]; }
    int fds[2] = {-1, -1};
};

}  // namespace

TEST(EventLoop, HandsOutReadyDescriptorsAndFollowsModify) {
    EventLoop loop;
    ASSERT_TRUE(loop.ok());
    Pipe p;
    std::vector<std::string> heard;
    loop.add(p.in(), EPOLLIN, [&](std::uint32_t ev) { heard.push_back(ev & EPOLLIN ? "in" : "?"); });
    loop.add(p.out(), 0, [&](std::uint32_t ev) { heard.push_back(ev & EPOLLOUT ? "out" : "?"); });

    ASSERT_TRUE(loop.runOnce(0));
    EXPECT_TRUE(heard.empty());  // nothing written, writing not asked for

    p.poke();
    loop.modify(p.out(), EPOLLOUT);
    ASSERT_TRUE(loop.runOnce(1000));
    std::sort(heard.begin(), heard.end());
    EXPECT_EQ(heard, (std::vector<std::string>{"in", "out"}));

    heard.clear();
    loop.remove(p.in());
    loop.modify(p.out(), 0);
    ASSERT_TRUE(loop.runOnce(0));
    EXPECT_TRUE(heard.empty()) << heard.front();
    EXPECT_FALSE(loop.watches(p.in()));
}

TEST(EventLoop, RefusesADescriptorTwiceOrOneEpollCannotWatch) {
    EventLoop loop;
    Pipe p;
    loop.add(p.in(), EPOLLIN, [](std::uint32_t) {});
    EXPECT_THROW(loop.add(p.in(), EPOLLIN, [](std::uint32_t) {}), std::system_error);
    EXPECT_THROW(loop.add(-1, EPOLLIN, [](std::uint32_t) {}), std::system_error);
    EXPECT_TRUE(loop.watches(p.in()));
    EXPECT_FALSE(loop.watches(-1));
}

// Both descriptors are ready in one pass. Whichever comes first removes and
// closes the other and puts a fresh pipe, with the freed number, in its
// place: the stale event of the pass must reach neither the old callback nor
// the new one.
TEST(EventLoop, RemovalInsideAPassDropsThatPassesEventsForTheDescriptor) {
    EventLoop loop;
    auto a = std::make_unique<Pipe>();
    auto b = std::make_unique<Pipe>();
    std::unique_ptr<Pipe> fresh;
    int calls = 0;
    int freshCalls = 0;
    auto takeOver = [&](std::unique_ptr<Pipe>& other) {
        ++calls;
        if (fresh) return;
        const int freed = other->in();
        loop.remove(freed);
        other->closeAll();
        fresh = std::make_unique<Pipe>();  // lowest free numbers: the one just freed
        EXPECT_EQ(fresh->in(), freed);
        loop.add(fresh->in(), EPOLLIN, [&](std::uint32_t) { ++freshCalls; });
    };
    loop.add(a->in(), EPOLLIN, [&](std::uint32_t) { takeOver(b); });
    loop.add(b->in(), EPOLLIN, [&](std::uint32_t) { takeOver(a); });
    a->poke();
    b->poke();
    ASSERT_TRUE(loop.runOnce(1000));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(freshCalls, 0);  // nothing was written to it
}

// A callback that removes its own descriptor keeps running on what it
// captured (the sanitizer build sees a use after free otherwise).
TEST(EventLoop, CallbackMayRemoveItsOwnDescriptor) {
    EventLoop loop;
    Pipe p;
    auto state = std::make_shared<std::string>("kept");
    std::string seen;
    loop.add(p.in(), EPOLLIN, [&loop, &p, &seen, state](std::uint32_t) {
        loop.remove(p.in());
        seen = *state;
    });
    state.reset();
    p.poke();
    ASSERT_TRUE(loop.runOnce(1000));
    EXPECT_EQ(seen, "kept");
    EXPECT_FALSE(loop.watches(p.in()));
}

TEST(EventLoop, TimersFireByDueTimeThenByAddingAndCanBeCancelled) {
    EventLoop loop;
    const auto base = EventLoop::Clock::now() - 1s;  // all due at once
    std::string order;
    loop.addTimer(base + 30ms, [&] { order += "c"; });
    loop.addTimer(base + 10ms, [&] { order += "a"; });
    const auto dropped = loop.addTimer(base + 20ms, [&] { order += "x"; });
    loop.addTimer(base + 20ms, [&] { order += "b1"; });
    loop.addTimer(base + 20ms, [&] { order += "b2"; });
    loop.cancelTimer(dropped);
    loop.cancelTimer(dropped);  // twice is harmless
    loop.cancelTimer(0);
    ASSERT_TRUE(loop.runOnce(0));
    EXPECT_EQ(order, "ab1b2c");
    EXPECT_EQ(loop.timerCount(), 0u);
}

TEST(EventLoop, TimersAddedOrCancelledWhileFiring) {
    EventLoop loop;
    const auto past = EventLoop::Clock::now() - 1s;
    std::string order;
    EventLoop::TimerId later = 0;
    loop.addTimer(past, [&] {
        order += "first";
        loop.cancelTimer(later);  // due in the same pass, but gone now
        loop.addTimer(past, [&] { order += "+next"; });
    });
    later = loop.addTimer(past + 1ms, [&] { order += "+cancelled"; });
    ASSERT_TRUE(loop.runOnce(0));
    EXPECT_EQ(order, "first");  // the one added while firing waits a pass
    ASSERT_TRUE(loop.runOnce(0));
    EXPECT_EQ(order, "first+next");
}

// An endless wait ends when the next timer is due, and a timer not yet due
// stays put.
TEST(EventLoop, WaitEndsAtTheNextTimer) {
    EventLoop loop;
    bool soon = false;
    bool late = false;
    loop.addTimer(EventLoop::Clock::now() + 20ms, [&] { soon = true; });
    loop.addTimer(EventLoop::Clock::now() + 1h, [&] { late = true; });
    for (int i = 0; i < 100 && !soon; ++i) ASSERT_TRUE(loop.runOnce(-1));
    EXPECT_TRUE(soon);
    EXPECT_FALSE(late);
    EXPECT_EQ(loop.timerCount(), 1u);
}
