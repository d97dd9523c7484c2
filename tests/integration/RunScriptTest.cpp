// ./scripts/run as a user starts it: the whole firewall on a fresh root, with
// the desktop programs on the (private) session bus, offscreen.
#include <gtest/gtest.h>

#include <signal.h>

#include "client/Paths.h"
#include "support/ChildProcesses.h"
#include "support/RunScript.h"
#include "support/TestSupport.h"

using namespace tarvelle;
using namespace tarvelle::test;
using namespace std::chrono_literals;

namespace {

const std::string kPeer = "vantorial.tarvelle.kpeer";
const std::string kDaemon = "vantorial.tarvelle.daemon";
const std::string kWhichprocd = "vantorial.tarvelle.whichprocd";

bool peerAccepts() { return RunScript::within(5s, [] { return test::run({KPEER_PATH, "ctl", "clients"}).exitedWith(0); }); }

}  // namespace

// One run per root; a desktop program that quits ends nothing else; Ctrl-C ends
// everything, and so does a peer or daemon that ends by itself.
TEST(RunScriptTest, OneRunPerRootThatOnlyThePeerOrTheDaemonEnds) {
    TempRoot root("tarvelle-run");
    EnvOverride config("XDG_CONFIG_HOME", root.dir() + "/config");
    EnvOverride offscreen("QT_QPA_PLATFORM", "offscreen");
    // The application quits without switching the firewall off and checks for no update.
    writeFile(root.dir() + "/config/vantorial/Tarvelle.conf",
              "[General]\ndisableVtfwOnQuitTrans=false\nautoCheckForUpdateTrans=false\nisFirstStart=FALSE\n");
    {
        EnvOverride display("DISPLAY", ":tarvelle-test");
        RunScript first(RUN_SCRIPT, BUILD_DIR, root.dir() + "/run.out");
        ASSERT_TRUE(first.ready()) << first.output();
        for (const std::string& job : {kPeer, kWhichprocd, kDaemon}) EXPECT_TRUE(RunScript::jobRuns(job)) << job;

        const RunResult second = test::run({RUN_SCRIPT, "--netfilter", "off"}, 60s);
        EXPECT_TRUE(second.exitedWith(1)) << second.out << second.err;
        EXPECT_NE(second.err.find("another ./scripts/run already runs on " + root.dir()), std::string::npos) << second.err;

        // The agent and then the main application quit, as from the tray or the window.
        for (const char* program : {"TarvelleMB", "Tarvelle"}) {
            SCOPED_TRACE(program);
            pid_t pid = 0;
            ASSERT_TRUE(RunScript::within(30s, [&] { return (pid = first.child(program)) != 0; })) << first.output();
            ::kill(pid, SIGTERM);
            EXPECT_TRUE(RunScript::within(30s, [&] { return !running(pid); }));
            std::this_thread::sleep_for(1s);  // two of its watch's turns
            EXPECT_TRUE(first.running()) << first.output();
            EXPECT_TRUE(peerAccepts());
        }
        const int status = first.stop();
        EXPECT_TRUE(WIFEXITED(status)) << status;
        for (const std::string& job : {kPeer, kWhichprocd, kDaemon}) EXPECT_FALSE(RunScript::jobRuns(job)) << job;
    }
    {
        // The lock went with the run; a daemon that dies ends this one. No
        // desktop programs here: their start-up would load it again.
        EnvOverride display("DISPLAY", "");
        RunScript again(RUN_SCRIPT, BUILD_DIR, root.dir() + "/again.out");
        ASSERT_TRUE(again.ready()) << again.output();
        const auto daemon = LaunchJobs::readPidfile(Paths::pidFile(kDaemon));
        ASSERT_TRUE(daemon);
        ::kill(daemon->pid, SIGKILL);
        ASSERT_TRUE(RunScript::within(30s, [&] { return !again.running(); })) << again.output();
        again.reap();
        EXPECT_NE(again.output().find(kDaemon + " ended: stopping everything"), std::string::npos) << again.output();
        EXPECT_FALSE(RunScript::jobRuns(kPeer));
    }
}
