// The real tarvelled against the recording peer under a private root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <thread>

#include "support/TestRules.h"
#include "client/Paths.h"
#include "daemon/RuleFile.h"
#include "support/ChildProcesses.h"
#include "support/DaemonPeer.h"

using namespace tarvelle;
using namespace tarvelle::test;

namespace {

// True once the child has ended (not reaped yet), within the timeout.
bool ended(pid_t pid, std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

class DaemonProcess : public ::testing::Test {
protected:
    DaemonRoot root;
    // The fixed rule's insert is not echoed, so only the test marks the list.
    RecordingPeer peer{PeerBehaviour{.echoInserts = false}};

    std::unique_ptr<tarvelle::test::SpawnedChild> launch(const std::string& mainLoop) {
        auto child = std::make_unique<tarvelle::test::SpawnedChild>(
            TARVELLED_PROGRAM,
            std::vector<std::string>{"tarvelled", "--main-loop-ms=" + mainLoop, "--save-period-ms=3600000",
                                     "--connect-retries=3", "--connect-retry-gap-ms=10"},
            root.dir() + "/tarvelled.out");
        // Registered, listed, and the merge found no file.
        EXPECT_TRUE(peer.waitForCount(7));
        EXPECT_TRUE(peer.changeHandler());
        std::this_thread::sleep_for(200ms);
        return child;
    }
    int exitStatus(tarvelle::test::SpawnedChild& child) {
        if (!ended(child.pid())) return -1;
        const int status = child.reap();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    }
};

TEST_F(DaemonProcess, SigtermWithMarkedListSavesAndExitsZero) {
    auto child = launch("20");
    peer.reportChange(Act2::kInsert, typicalRule(1000, 50, 1), 900);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
    EXPECT_EQ(exitStatus(*child), 0);
    const RuleFileRead read = RuleFile(Paths::rulesDir()).read();
    EXPECT_TRUE(read.whole);
    // The reported rule; the daemon's own fixed rule belongs to its connection and is not saved.
    ASSERT_EQ(read.rules.size(), 1u);
    EXPECT_EQ(read.rules[0]->uniqueId(), 50u);
}

TEST_F(DaemonProcess, SigtermWithNothingMarkedWritesNothing) {
    auto child = launch("20");
    ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
    EXPECT_EQ(exitStatus(*child), 0);
    EXPECT_EQ(RuleFile(Paths::rulesDir()).read().status, RuleFileRead::Status::Absent);
}

TEST_F(DaemonProcess, SecondSignalBeforeTheShutdownEndsWith255) {
    // The main loop sleeps long, so the second signal comes while the first waits.
    auto child = launch("3000");
    peer.reportChange(Act2::kInsert, typicalRule(1000, 50, 1), 900);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(::kill(child->pid(), SIGUSR1), 0);
    EXPECT_EQ(exitStatus(*child), 255);
    EXPECT_EQ(RuleFile(Paths::rulesDir()).read().status, RuleFileRead::Status::Absent);
}

// A FIFO at the rule file's path holds up neither the merge nor the shutdown;
// the save puts a rule file in its place.
TEST_F(DaemonProcess, FifoAtTheRulePathIsReplacedBySaving) {
    std::filesystem::create_directories(Paths::rulesDir());
    ASSERT_EQ(::mkfifo(Paths::ruleFile().c_str(), 0600), 0);
    auto child = launch("20");
    peer.reportChange(Act2::kInsert, typicalRule(1000, 50, 1), 900);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
    ASSERT_EQ(exitStatus(*child), 0);
    const RuleFileRead read = RuleFile(Paths::rulesDir()).read();
    EXPECT_EQ(read.status, RuleFileRead::Status::Read);
    ASSERT_EQ(read.rules.size(), 1u);
    EXPECT_EQ(read.rules[0]->uniqueId(), 50u);
    std::ifstream out(root.dir() + "/tarvelled.out");
    const std::string log((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find(Paths::ruleFile() + " is a FIFO, not a regular file; nothing merged"), std::string::npos) << log;
}

TEST(DaemonOptions, RejectsUnknownOptionsAndBadNumbers) {
    for (const char* arg : {"--bogus=1", "--save-period-ms=abc", "--save-period-ms=-5", "save-period-ms=5"}) {
        SCOPED_TRACE(arg);
        tarvelle::test::SpawnedChild child(TARVELLED_PROGRAM, {"tarvelled", arg});
        ASSERT_TRUE(ended(child.pid()));
        const int status = child.reap();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2);
    }
}

}  // namespace
