// The Linux process watch against real children.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "ProcessFixtures.h"
#include "daemon/ProcessWatcher.h"
#include "support/ChildProcesses.h"

using namespace tarvelle;
using namespace tarvelle::test;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<TarvelleProc> recordOf(pid_t pid, const std::string& path = "/bin/test") {
    // Tests match events to records by pointer identity, not by these fields.
    auto p = std::make_shared<TarvelleProc>();
    p->setPid(static_cast<std::uint32_t>(pid));
    p->setUid(0);
    p->setPath(path);
    return p;
}

LinuxProcessWatcher::Options fastOptions(bool connector) {
    // useConnector chooses whether the process connector is tried; the 30 ms poll period keeps the
    // polling fork source quick.
    LinuxProcessWatcher::Options o;
    o.useConnector = connector;
    o.pollPeriod = 30ms;
    return o;
}

// Waits up to timeout for the events of the given record.
std::vector<ProcEvent> eventsFor(ProcessWatcher& w, const std::shared_ptr<TarvelleProc>& record,
                                 std::chrono::milliseconds timeout, bool untilExit = false) {
    std::vector<ProcEvent> out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // An empty result ends the loop early. Only events whose record pointer is this record are
        // kept.
        auto got = w.wait(30ms, 100);
        if (!got) break;
        for (ProcEvent& e : *got)
            if (e.record == record) out.push_back(e);
        // Normally the loop stops at the first matching event. With untilExit it goes on until the
        // latest collected event is an exit.
        if (!out.empty() && (!untilExit || out.back().exited)) break;
    }
    return out;
}

TEST(LinuxProcessWatcher, ExitOfAWatchedChildIsReportedOnce) {
    auto w = LinuxProcessWatcher::open(fastOptions(false));
    ASSERT_TRUE(w);
    tarvelle::test::SpawnedChild child("/bin/sleep", {"sleep", "30"});
    auto record = recordOf(child.pid());
    ASSERT_TRUE(w->add(static_cast<std::uint32_t>(child.pid()), record));
    // A live child that does nothing must give no event.
    EXPECT_TRUE(eventsFor(*w, record, 100ms).empty());
    ::kill(child.pid(), SIGKILL);  // not reaped: the exit alone must be seen
    auto events = eventsFor(*w, record, 3000ms);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].exited);
    // After the single exit, no further event may follow for that record.
    EXPECT_TRUE(eventsFor(*w, record, 100ms).empty());
}

TEST(LinuxProcessWatcher, EndedProcesses) {
    auto w = LinuxProcessWatcher::open(fastOptions(false));
    ASSERT_TRUE(w);
    // Reaped: nothing to watch.
    EXPECT_FALSE(w->add(static_cast<std::uint32_t>(tarvelle::test::endedProcessId()), recordOf(1)));
    EXPECT_FALSE(w->add(0, recordOf(0)));
    // Ended but not reaped: watched, and its exit is reported at the first wait.
    tarvelle::test::Zombie zombie;
    auto record = recordOf(zombie.pid());
    ASSERT_TRUE(w->add(static_cast<std::uint32_t>(zombie.pid()), record));
    auto events = eventsFor(*w, record, 1000ms);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].exited);
}

TEST(LinuxProcessWatcher, SecondWatchOfAPidReplacesTheFirst) {
    auto w = LinuxProcessWatcher::open(fastOptions(false));
    ASSERT_TRUE(w);
    tarvelle::test::SpawnedChild child("/bin/sleep", {"sleep", "30"});
    auto first = recordOf(child.pid(), "/first");
    auto second = recordOf(child.pid(), "/second");
    ASSERT_TRUE(w->add(static_cast<std::uint32_t>(child.pid()), first));
    ASSERT_TRUE(w->add(static_cast<std::uint32_t>(child.pid()), second));
    ::kill(child.pid(), SIGKILL);
    std::vector<ProcEvent> all;
    // Collects every event for the full 500 ms rather than stopping at the first, so a duplicate
    // or a report for the first record would fail the count.
    const auto deadline = std::chrono::steady_clock::now() + 500ms;
    while (std::chrono::steady_clock::now() < deadline)
        if (auto got = w->wait(30ms, 100)) all.insert(all.end(), got->begin(), got->end());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].record, second);
}

TEST(LinuxProcessWatcher, WakeEndsAWait) {
    auto w = LinuxProcessWatcher::open(fastOptions(false));
    ASSERT_TRUE(w);
    std::thread waker([&] {
        std::this_thread::sleep_for(20ms);
        // Wakes the watcher after 20 ms while the main thread is in a 10-second wait. The wait
        // must return a value, and well before its timeout.
        w->wake();
    });
    const auto start = std::chrono::steady_clock::now();
    auto got = w->wait(10000ms, 100);
    waker.join();
    ASSERT_TRUE(got);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5000ms);
}

// Each fork source, where this machine offers it: one fork of a watched child
// gives one fork report with the child's record, and its exit an exit.
TEST(LinuxProcessWatcher, ForkOfAWatchedChild) {
    struct Case {
        const char* name;
        bool connector;
        ForkSource expected;
    };
    const Case cases[] = {{"process connector", true, ForkSource::Connector},
                          {"children lists", false, ForkSource::Polling}};
    int ran = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = LinuxProcessWatcher::open(fastOptions(c.connector));
        ASSERT_TRUE(w);
        // When the watcher picks a different fork source than the case asks for, the case is noted
        // and skipped. The test as a whole is skipped only if no case ran.
        if (w->forkSource() != c.expected) {
            std::printf("[  NOTE    ] %s not available here (got %s)\n", c.name, forkSourceName(w->forkSource()));
            continue;
        }
        ++ran;
        ForkingChild child;
        auto record = recordOf(child.pid());
        ASSERT_TRUE(w->add(static_cast<std::uint32_t>(child.pid()), record));
        EXPECT_TRUE(eventsFor(*w, record, 100ms).empty());
        child.forkNow();
        auto events = eventsFor(*w, record, 3000ms);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_TRUE(events[0].forked);
        EXPECT_FALSE(events[0].exited);
        // One fork gives exactly one report, and none follows within 150 ms.
        EXPECT_TRUE(eventsFor(*w, record, 150ms).empty());
        child.end();
        // Closing the hold pipe ends both child and grandchild. Events are collected until an exit
        // is seen, and the last one must be the exit.
        events = eventsFor(*w, record, 3000ms, true);
        ASSERT_FALSE(events.empty());
        EXPECT_TRUE(events.back().exited);
    }
    if (ran == 0) GTEST_SKIP() << "neither the process connector nor /proc children lists are available";
}

}  // namespace
