/*
 * Tests PrivilegedExec, which runs root-only verbs either through a runner and helper
 * (Mode::Helper) or in Mode::Direct; the tests expect both modes to give the same results. The
 * fixture saves and restores the settings and makes the test process a child subreaper, so
 * orphaned descendants come back to it and can be reaped or counted. After each test it kills any
 * process still named in a pidfile. Shell scripts stand in for runners and helpers; the real
 * helper runs behind a runner that only execs it, as pkexec does after a granted password.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "support/ChildProcesses.h"
#include "support/TestSupport.h"
#include "client/KernelLoader.h"
#include "client/Paths.h"
#include "client/PlistFile.h"
#include "client/Privileged.h"

using namespace tarvelle;
using namespace tarvelle::test;
using ::testing::HasSubstr;

namespace {

// A shell line that prints the shell's own pid packed as a native 32-bit unsigned value, the same
// 4 bytes the real helper writes first.
constexpr const char* kWritePid = "perl -e 'print pack(\"L\", $ARGV[0])' $$\n";

class PrivilegedExecTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved here and put back in TearDown, because each test changes the settings shared by
        // the process.
        mSaved = PrivilegedExec::settings();
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    void TearDown() override {
        // Only entries ending in ".pid" are read, and pid > 1 keeps kill away from 0, -1 and init;
        // any process still running is reported as a failure and killed.
        PrivilegedExec::setSettings(mSaved);
        // A test that failed half-way must not leave its jobs running.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(Paths::runDir(), ec)) {
            if (entry.path().extension() != ".pid") continue;
            std::ifstream in(entry.path());
            pid_t pid = 0;
            if (in >> pid && pid > 1 && running(pid)) {
                ADD_FAILURE() << "left running: " << pid;
                ::kill(pid, SIGKILL);
            }
        }
        // Reaps every finished child without blocking, orphans reparented by the subreaper
        // included.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    std::string script(const std::string& name, const std::string& body) {
        const std::string path = (mRoot.path() / "bin" / name).string();
        writeFile(path, "#!/bin/sh\n" + body, 0755);
        return path;
    }
    void useHelper(const std::string& helper, const std::string& runner = "") {
        PrivilegedSettings s;
        s.mode = PrivilegedSettings::Mode::Helper;
        s.runner = runner;
        s.helper = helper;
        PrivilegedExec::setSettings(s);
    }
    // The real helper behind a runner that, like pkexec after a granted
    // authentication, just runs it.
    void useRealHelper() { useHelper(TARVELLE_PRIV_BIN, script("runner", "exec \"$@\"\n")); }
    void useDirect() {
        PrivilegedSettings s;
        s.mode = PrivilegedSettings::Mode::Direct;
        PrivilegedExec::setSettings(s);
    }
    // Writes a list in the launch daemons folder whose label is none of the known jobs, with
    // RunAtLoad as asked.
    std::string daemonList(const std::string& name, bool runAtLoad = false) {
        const std::string path = Paths::launchDaemonsDir() + "/" + name;
        writeFile(path, launchPlist("vantorial.tarvelle.test", {"/bin/true"}, runAtLoad));
        return path;
    }
    static bool runAtLoad(const std::string& path) { return PlistFile::read(path)->boolReading("RunAtLoad"); }

    TempRoot mRoot;
    PrivilegedSettings mSaved;
};

}  // namespace

// runAsRoot returns true only if the helper exits 0 after writing all 4 bytes of its own pid. A
// signal, a runner status such as 126, a short pid or another process's pid makes it false, and
// most of these are logged.
TEST_F(PrivilegedExecTest, HelperResultTable) {
    const struct {
        const char* what;
        std::string helper;
        std::string runner;
        bool result;
        const char* logged;
    } cases[] = {
        {"exit 0", script("ok", std::string(kWritePid) + "exit 0\n"), "", true, ""},
        {"exit 1", script("fails", std::string(kWritePid) + "exit 1\n"), "", false, ""},
        {"killed by a signal", script("killed", std::string(kWritePid) + "kill -TERM $$\nsleep 5\n"), "", false, ""},
        {"missing helper", (mRoot.path() / "bin/absent").string(), "", false, "runAsRoot().. failed, 2\n"},
        {"runner refuses", "", script("cancel", "exit 126\n"), false, "runAsRoot().. failed, 126\n"},
        {"short pid", script("short", "printf ab\nexit 0\n"), "", false, "runAsRoot().. failed, 0\n"},
        {"pid of another process", script("foreign", "perl -e 'print pack(\"L\", 1)'\nexit 0\n"), "", false,
         "helper reported process 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // With no helper given, /bin/true fills the slot; the cancelling runner exits before
        // starting it.
        useHelper(c.helper.empty() ? "/bin/true" : c.helper, c.runner);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(PrivilegedExec::runAsRoot({"anything"}), c.result);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_THAT(out, HasSubstr(c.logged));
        // Nothing of ours is left to reap.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    }
}

TEST_F(PrivilegedExecTest, VerbsRunThroughTheRealHelper) {
    installTool(TARVELLE_RUNFLAG_BIN, Paths::runflagProgram());
    const std::string plist = daemonList("vantorial.tarvelle.test.plist");
    for (const bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "direct" : "helper");
        direct ? useDirect() : useRealHelper();
        // setLaunchDaemon sets RunAtLoad by running the runflag verb, and runAtLoad reads the
        // result back.
        EXPECT_TRUE(PrivilegedExec::setLaunchDaemon(plist, true));
        EXPECT_TRUE(runAtLoad(plist));
        EXPECT_TRUE(PrivilegedExec::runAsRoot({"runflag", plist, "false"}));
        EXPECT_FALSE(runAtLoad(plist));

        // The tool's failure is the caller's failure.
        writeFile(Paths::launchDaemonsDir() + "/broken.plist", "broken");
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(PrivilegedExec::setLaunchDaemon(Paths::launchDaemonsDir() + "/broken.plist", true));
        EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("setLaunchDaemon().. runflag "));

        // Refused verbs never run.
        const std::string outside = (mRoot.path() / "outside.plist").string();
        writeFile(outside, launchPlist("x", {"/bin/true"}, false));
        ::testing::internal::CaptureStdout();
        // The list lies outside the launch daemons folder, so the verb is refused and the file
        // keeps RunAtLoad false.
        EXPECT_FALSE(PrivilegedExec::setLaunchDaemon(outside, true));
        EXPECT_FALSE(PrivilegedExec::runAsRoot({"sh", "-c", "true"}));
        ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(runAtLoad(outside));
    }
}

TEST_F(PrivilegedExecTest, KillAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "only a job's recorded process may be signalled, and its files must be root's";
    // Each sleeper stands for the daemon's job: its list names sleep, its pidfile the sleeper.
    writeFile(Paths::daemonPlist(), launchPlist("vantorial.tarvelle.daemon", {"/bin/sleep"}, false));
    for (const bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "direct" : "helper");
        direct ? useDirect() : useRealHelper();
        for (const int sig : {SIGTERM, SIGKILL}) {
            tarvelle::test::SpawnedChild job("/bin/sleep", {"sleep", "3600"});
            writeFile(Paths::pidFile("vantorial.tarvelle.daemon"), std::to_string(job.pid()) + "\n0\n");
            // With no signal given, killAsRoot sends SIGTERM, as the reaped status shows.
            const bool ok = sig == SIGTERM ? PrivilegedExec::killAsRoot(std::to_string(job.pid()))
                                           : PrivilegedExec::killAsRoot(std::to_string(job.pid()), sig);
            EXPECT_TRUE(ok);
            const int status = job.reap();
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
        }
        ::testing::internal::CaptureStdout();
        // Process groups, init and "every process" are never a target; signal 0 keeps this harmless.
        for (const char* pid : {"-1", "0", "1", "12x", ""}) EXPECT_FALSE(PrivilegedExec::killAsRoot(pid, 0)) << pid;
        EXPECT_FALSE(PrivilegedExec::killAsRoot(std::to_string(::getpid()), -9));
        ::testing::internal::GetCapturedStdout();
    }
}

TEST_F(PrivilegedExecTest, KernelLoaderStartsAndStopsThePeer) {
    if (::geteuid() != 0) GTEST_SKIP() << "the peer's list and program must be root's to be loaded";
    installTool(TARVELLE_LAUNCHCTL_BIN, Paths::launchctlProgram());
    writeFile(Paths::kpeerPlist(), launchPlist("vantorial.tarvelle.kpeer", {"/bin/sleep", "3605"}, false));
    // load and unload run the kpeer verb. The pidfile proves the peer started, and its removal
    // after unload proves the peer stopped.
    auto loader = KernelLoader::production();
    for (const bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "direct" : "helper");
        direct ? useDirect() : useRealHelper();
        ASSERT_TRUE(loader->load());
        std::ifstream in(Paths::pidFile("vantorial.tarvelle.kpeer"));
        pid_t pid = 0;
        ASSERT_TRUE(in >> pid);
        EXPECT_TRUE(running(pid));
        EXPECT_TRUE(loader->unload());
        EXPECT_FALSE(running(pid));
        EXPECT_FALSE(fs::exists(Paths::pidFile("vantorial.tarvelle.kpeer")));
    }
}

TEST_F(PrivilegedExecTest, RunNormallyReportsTheChildsExit) {
    const struct {
        std::vector<std::string> argv;
        int exit;
    } cases[] = {
        {{"/bin/true"}, 0},
        {{"/bin/sh", "-c", "exit 3"}, 3},
        {{(mRoot.path() / "absent").string()}, 127},
    };
    for (const auto& c : cases) {
        int status = -1;
        // runNormally returns the child's pid and fills status. A program that cannot be run still
        // gives a pid, with exit code 127.
        const pid_t pid = PrivilegedExec::runNormally(c.argv, &status);
        EXPECT_GT(pid, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit) << c.argv[0] << " " << status;
    }
    EXPECT_EQ(PrivilegedExec::runNormally({}), -1);
}

TEST_F(PrivilegedExecTest, VerifySetUid) {
    const std::string file = (mRoot.path() / "tool").string();
    writeFile(file, "", 04755);
    const bool root = ::geteuid() == 0;
    // The file is created by the test process, so it is set-uid root only when the test runs as
    // root.
    EXPECT_EQ(PrivilegedExec::actionVerifySetUidForFile(file), root);  // ours: set-uid root only when we are root
    if (root) {
        ASSERT_EQ(::chown(file.c_str(), 65534, 0), 0);
        ::chmod(file.c_str(), 04755);
        EXPECT_FALSE(PrivilegedExec::actionVerifySetUidForFile(file)) << "set-uid but not root's";
        ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    }
    ::chmod(file.c_str(), 0755);
    EXPECT_FALSE(PrivilegedExec::actionVerifySetUidForFile(file));
    EXPECT_FALSE(PrivilegedExec::actionVerifySetUidForFile(""));
    EXPECT_FALSE(PrivilegedExec::actionVerifySetUidForFile((mRoot.path() / "absent").string()));
}

TEST_F(PrivilegedExecTest, OneAuthorizationForAllThreads) {
    std::vector<PrivilegedExec::AuthorizationRef*> seen(8);
    {
        std::vector<std::jthread> threads;
        for (size_t i = 0; i < seen.size(); ++i)
            threads.emplace_back([&seen, i] { seen[i] = PrivilegedExec::getAuthorization("vantorial.tarvelle.load"); });
    }
    PrivilegedExec::releaseAuthorization(seen[0]);
    EXPECT_NE(seen[0], nullptr);
    // All eight threads got the same pointer. After releaseAuthorization it is still the one
    // returned, even for an empty right name.
    EXPECT_EQ(std::set<PrivilegedExec::AuthorizationRef*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(PrivilegedExec::getAuthorization(""), seen[0]);
}
