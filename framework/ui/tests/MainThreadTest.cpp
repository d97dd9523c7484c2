#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/QtWaits.h"
#include "ui/MainThread.h"

using tarvelle::MainThread;

TEST(MainThreadTest, WorkFromAnotherThreadRunsOnMainInOrder) {
    std::vector<int> seen;
    std::vector<bool> onMain;
    std::atomic<bool> done {false};
    std::thread worker([&] {
        for (int i = 0; i < 5; ++i)
            MainThread::post([&, i] {
                seen.push_back(i);
                onMain.push_back(MainThread::isMainThread());
            });
        MainThread::post([] { throw std::runtime_error("dropped"); });  // must not stop the queue
        MainThread::runAndWait([&] { seen.push_back(99); });
        // runAndWait returned: its work has run, after everything posted before it.
        seen.push_back(100);
        done = true;
    });
    // Bounded by the clock: the worker may start late on a loaded machine, and
    // it blocks in runAndWait until the main thread serves it.
    if (!tarvelle::test::serveUntil([&] { return done.load(); }, std::chrono::seconds(30))) {
        ADD_FAILURE() << "the worker's work did not finish on the main thread";
        std::abort();  // joining would wait forever
    }
    worker.join();
    EXPECT_EQ(seen, (std::vector<int> {0, 1, 2, 3, 4, 99, 100}));
    EXPECT_EQ(onMain, std::vector<bool>(5, true));
}

TEST(MainThreadTest, RunAndWaitOnTheMainThreadRunsAtOnce) {
    bool ran = false;
    MainThread::runAndWait([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(MainThread::isMainThread());
}
