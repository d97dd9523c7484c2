/*
 * Runs quit-signals-child as a separate process and signals it. One SIGTERM or SIGINT must run its
 * orderly quit and exit 0. A second signal during a slow quit must make it exit 255. SIGBUS must
 * never be taken as a quit request. The child's output goes to a file that the test polls.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/ChildProcesses.h"

using namespace tarvelle::test;
using namespace std::chrono_literals;

namespace {

struct Child {
    // dir is declared before out, so the folder exists by the time out is built from it. The child
    // gets "child" as argv[0] and the mode as argv[1].
    explicit Child(const char* mode) : dir("quit-signals"), out(dir / "out") {
        child = std::make_unique<SpawnedChild>(QUIT_SIGNALS_CHILD_PATH, std::vector<std::string> {"child", mode}, out);
    }
    std::string output() const {
        std::ifstream in(out);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool waitFor(const std::string& text) {
        // Polls for up to 5000 × 2 ms, that is 10 seconds.
        for (int i = 0; i < 5000; ++i) {
            if (output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    TempDir dir;
    std::string out;
    std::unique_ptr<SpawnedChild> child;
};

}  // namespace

TEST(QuitSignalsTest, OneSignalRunsTheOrderlyQuit) {
    for (int sig : {SIGTERM, SIGINT}) {
        Child c("fast");
        // Waiting for "ready" means the signal arrives only after the handlers are installed.
        ASSERT_TRUE(c.waitFor("ready")) << c.output();
        ::kill(c.child->pid(), sig);
        const int status = c.child->reap();
        ASSERT_TRUE(WIFEXITED(status)) << strsignal(sig);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_NE(c.output().find("orderly quit"), std::string::npos) << c.output();
        // The output must also name the signal that was caught, with its number.
        EXPECT_NE(c.output().find("caught a signal, " + std::to_string(sig)), std::string::npos) << c.output();
    }
}

TEST(QuitSignalsTest, ASecondSignalDuringTheQuitExits255) {
    Child c("slow");
    ASSERT_TRUE(c.waitFor("ready")) << c.output();
    ::kill(c.child->pid(), SIGTERM);
    ASSERT_TRUE(c.waitFor("orderly quit")) << c.output();
    ::kill(c.child->pid(), SIGINT);
    const int status = c.child->reap();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
}

TEST(QuitSignalsTest, ABusErrorIsNoQuitRequest) {
    Child c("fast");
    ASSERT_TRUE(c.waitFor("ready")) << c.output();
    ::kill(c.child->pid(), SIGBUS);
    const int status = c.child->reap();
    // Killed by it (or ended by a sanitizer's report of it), never a clean quit.
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(c.output().find("orderly quit"), std::string::npos);
}
