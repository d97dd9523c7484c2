#include <gtest/gtest.h>

#include <QThread>

#include "support/BusTestSupport.h"
#include "ui/AppBus.h"
#include "ui/SingleInstance.h"

using namespace tarvelle::test;

TEST(SingleInstanceTest, ASecondStartExitsZeroAndTheFirstShowsItself) {
    BusPeer first({"single", "TarvelleMB"});
    ASSERT_TRUE(first.waitFor("first")) << first.output();

    BusPeer second({"single", "TarvelleMB"});
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(second.output(), "second\n");
    // The first instance was asked to show itself (the helper then ends).
    EXPECT_TRUE(first.waitFor("shown")) << first.output();
    EXPECT_EQ(first.exitCode(), 0);

    // The name is free again: the next start is the first one.
    BusPeer third({"single", "TarvelleMB"});
    EXPECT_TRUE(third.waitFor("first")) << third.output();
}

TEST(SingleInstanceTest, TheOwnerRunsItsShowRequestOnTheMainThread) {
    int shown = 0;
    bool onMain = false;
    ASSERT_TRUE(tarvelle::SingleInstance::claim("TarvelleShell", [&] {
        ++shown;
        onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
    }));
    BusPeer second({"single", "TarvelleShell"});
    // The second start waits for this process to take the request: serve it.
    ASSERT_TRUE(serveUntil([&] { return shown == 1; }));
    EXPECT_TRUE(onMain);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(second.output(), "second\n");
    // Another application's name is not taken by it.
    BusPeer agent({"single", "TarvelleMB"});
    EXPECT_TRUE(agent.waitFor("first"));
}
