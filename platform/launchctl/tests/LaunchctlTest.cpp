/*
 * Exercises the built tarvelle-launchctl binary: load and unload, the SIGKILL fallback, stale
 * pidfiles, boot, and refusal of unusable or non-regular lists. Each test writes lists with addJob
 * under a fresh TempRoot, runs the binary through launchctl(), and reads job pids from the
 * pidfiles left in the run folder. SetUp makes the test process a child subreaper and shortens the
 * grace time to 200 ms. TearDown unloads every list, fails the test for any job still running,
 * kills it, and reaps what is left.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/ChildProcesses.h"
#include "support/TestSupport.h"
#include "client/Paths.h"

using namespace tarvelle;
using namespace tarvelle::test;
using namespace std::chrono_literals;

namespace {

// /proc separates arguments with NUL and ends with one, so "/bin/sleep 3600" reads back with a
// trailing space.
std::string cmdline(pid_t pid) {
    std::string text = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : text)
        if (c == '\0') c = ' ';
    return text;
}

class LaunchctlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Detached jobs become our children when their parent ends, so we can reap them.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        ::setenv("TARVELLE_LAUNCHCTL_GRACE_MS", "200", 1);
    }
    // Unloads run first, so any pidfile still naming a live process afterwards is a job that
    // unload failed to stop.
    void TearDown() override {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(Paths::launchDaemonsDir(), ec)) launchctl({"unload", entry.path()});
        for (const auto& entry : fs::directory_iterator(Paths::runDir(), ec))
            if (entry.path().extension() == ".pid") {
                const auto pid = pidIn(entry.path());
                if (pid && running(*pid)) {
                    ADD_FAILURE() << "left running: " << *pid;
                    ::kill(*pid, SIGKILL);
                }
            }
        // The subreaper made ended jobs our children; they are collected here without blocking.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        ::unsetenv("TARVELLE_LAUNCHCTL_GRACE_MS");
    }

    // The label is the file name without ".plist", which is what jobPid builds the pidfile path
    // from.
    std::string addJob(const std::string& name, const std::vector<std::string>& args, bool runAtLoad = false) {
        const std::string path = Paths::launchDaemonsDir() + "/vantorial.tarvelle." + name + ".plist";
        writeFile(path, launchPlist("vantorial.tarvelle." + name, args, runAtLoad));
        return path;
    }
    RunResult launchctl(std::vector<std::string> args) {
        args.insert(args.begin(), TARVELLE_LAUNCHCTL_BIN);
        return run(args);
    }
    // Reads only the first number, the pid; the start time on the next line is ignored. Returns
    // nullopt for a missing file or one without a number.
    static std::optional<pid_t> pidIn(const fs::path& pidfile) {
        std::ifstream in(pidfile);
        long pid = 0;
        if (!(in >> pid)) return std::nullopt;
        return static_cast<pid_t>(pid);
    }
    std::optional<pid_t> jobPid(const std::string& name) {
        return pidIn(Paths::pidFile("vantorial.tarvelle." + name));
    }
    void reap() {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    TempRoot mRoot;
};

}  // namespace

TEST_F(LaunchctlTest, LoadAndUnloadTwice) {
    const std::string plist = addJob("sleeper", {"/bin/sleep", "3600"});
    // The second round shows that a label can be loaded again after a clean unload.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto r = launchctl({"load", plist});
        ASSERT_TRUE(r.exitedWith(0)) << r.err;
        const auto pid = jobPid("sleeper");
        ASSERT_TRUE(pid);
        EXPECT_TRUE(running(*pid));
        EXPECT_EQ(cmdline(*pid), "/bin/sleep 3600 ");
        // A session id equal to the pid means the job leads its own session, as the setsid in
        // startDetached arranges.
        EXPECT_EQ(::getsid(*pid), *pid) << "not detached into its own session";

        // A second load of the running job starts nothing.
        r = launchctl({"load", plist});
        EXPECT_TRUE(r.exitedWith(0));
        EXPECT_NE(r.out.find("already running"), std::string::npos);
        // The pid is unchanged, so no second process was started.
        EXPECT_EQ(jobPid("sleeper"), pid);

        r = launchctl({"unload", plist});
        EXPECT_TRUE(r.exitedWith(0)) << r.err;
        EXPECT_FALSE(running(*pid));
        EXPECT_FALSE(fs::exists(Paths::pidFile("vantorial.tarvelle.sleeper")));
        reap();

        // The pidfile is gone, so this unload takes the early "not running" path.
        r = launchctl({"unload", plist});
        EXPECT_TRUE(r.exitedWith(0));
        EXPECT_NE(r.out.find("not running"), std::string::npos);
    }
}

TEST_F(LaunchctlTest, JobIgnoringTermIsKilledAfterTheGraceTime) {
    // The shell ignores TERM and then execs sleep, which keeps that disposition, so only the
    // SIGKILL after the 200 ms grace time ends it.
    const std::string plist = addJob("stubborn", {"/bin/sh", "-c", "trap '' TERM; exec sleep 3600"});
    ASSERT_TRUE(launchctl({"load", plist}).exitedWith(0));
    const auto pid = jobPid("stubborn");
    ASSERT_TRUE(pid);
    EXPECT_TRUE(launchctl({"unload", plist}).exitedWith(0));
    EXPECT_FALSE(running(*pid));
}

TEST_F(LaunchctlTest, StalePidfileNeverSignalsAnotherProcess) {
    // An unrelated process that happens to have the recorded pid.
    const pid_t other = ::fork();
    if (other == 0) {
        ::execl("/bin/sleep", "sleep", "3600", nullptr);
        ::_exit(127);
    }
    const std::string plist = addJob("stale", {"/bin/sleep", "3601"});
    // The pidfile names the unrelated process with a start time that is not its own, so the binary
    // must treat the pidfile as stale.
    writeFile(Paths::pidFile("vantorial.tarvelle.stale"), std::to_string(other) + "\n12345\n");

    // Unload sends no signal to the other process but still removes the stale pidfile.
    EXPECT_TRUE(launchctl({"unload", plist}).exitedWith(0));
    EXPECT_TRUE(running(other));
    EXPECT_FALSE(fs::exists(Paths::pidFile("vantorial.tarvelle.stale")));

    writeFile(Paths::pidFile("vantorial.tarvelle.stale"), std::to_string(other) + "\n12345\n");
    // Load treats the same stale pidfile as not running and starts a fresh job with a new pid.
    EXPECT_TRUE(launchctl({"load", plist}).exitedWith(0));
    const auto pid = jobPid("stale");
    ASSERT_TRUE(pid);
    EXPECT_NE(*pid, other);
    EXPECT_TRUE(running(*pid));
    EXPECT_TRUE(launchctl({"unload", plist}).exitedWith(0));
    EXPECT_TRUE(running(other));

    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

TEST_F(LaunchctlTest, BootStartsOnlyRunAtLoadJobs) {
    // Two of the three lists have RunAtLoad, and notes.txt is skipped for lacking the .plist
    // extension.
    addJob("first", {"/bin/sleep", "3602"}, true);
    addJob("second", {"/bin/sleep", "3603"}, false);
    addJob("third", {"/bin/sleep", "3604"}, true);
    writeFile(Paths::launchDaemonsDir() + "/notes.txt", "not a property list");

    const auto r = launchctl({"boot"});
    EXPECT_TRUE(r.exitedWith(0)) << r.err;
    ASSERT_TRUE(jobPid("first"));
    ASSERT_TRUE(jobPid("third"));
    EXPECT_TRUE(running(*jobPid("first")));
    EXPECT_TRUE(running(*jobPid("third")));
    EXPECT_FALSE(jobPid("second"));

    // Booting again starts nothing new.
    const auto first = jobPid("first");
    EXPECT_TRUE(launchctl({"boot"}).exitedWith(0));
    EXPECT_EQ(jobPid("first"), first);
}

// Each case must exit with 1 and a prefixed message on stderr. Where the label is usable, no
// pidfile may be left behind.
TEST_F(LaunchctlTest, UnusableListsStartNothing) {
    const std::string dir = Paths::launchDaemonsDir();
    writeFile(dir + "/nolabel.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>ProgramArguments</key>"
              "<array><string>/bin/sleep</string></array></dict></plist>");
    writeFile(dir + "/noargs.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label</key><string>x.noargs</string>"
              "</dict></plist>");
    writeFile(dir + "/garbage.plist", "garbage");
    const struct {
        std::string plist;
        const char* label;
    } cases[] = {
        {dir + "/absent.plist", nullptr},
        {dir + "/garbage.plist", nullptr},
        {dir + "/nolabel.plist", nullptr},
        {dir + "/noargs.plist", "x.noargs"},
        {addJob("relative", {"sleep", "1"}), "vantorial.tarvelle.relative"},
        {addJob("badlabel/../x", {"/bin/sleep", "1"}), nullptr},
        {addJob("noprogram", {dir + "/no-such-program"}), "vantorial.tarvelle.noprogram"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plist);
        const auto r = launchctl({"load", c.plist});
        EXPECT_TRUE(r.exitedWith(1)) << r.out;
        EXPECT_NE(r.err.find("tarvelle-launchctl: "), std::string::npos);
        if (c.label) {
            EXPECT_FALSE(fs::exists(Paths::pidFile(c.label)));
        }
    }
    // An unknown verb and an empty command line both take the usage path, which exits with 2.
    EXPECT_TRUE(launchctl({"start", dir + "/noargs.plist"}).exitedWith(2));
    EXPECT_TRUE(launchctl({}).exitedWith(2));
}

// Something other than a regular file at the list's path is refused at once:
// a FIFO without a writer must not hang load or unload.
TEST_F(LaunchctlTest, ListThatIsNoRegularFileIsRefusedAtOnce) {
    const std::string dir = Paths::launchDaemonsDir();
    const std::string real = addJob("real", {"/bin/sleep", "3600"});
    // Opening a FIFO that has no writer for reading would block, so load and unload must refuse it
    // before reading.
    ASSERT_EQ(::mkfifo((dir + "/fifo.plist").c_str(), 0644), 0);
    fs::create_directory(dir + "/folder.plist");
    // A symbolic link is refused even though it points at a valid list.
    fs::create_symlink(real, dir + "/link.plist");
    const struct {
        const char* name;
        const char* why;
    } cases[] = {
        {"fifo.plist", "is a FIFO, not a regular file"},
        {"folder.plist", "is a folder, not a regular file"},
        {"link.plist", "is a symbolic link, not a regular file"},
    };
    for (const auto& c : cases) {
        for (const char* verb : {"load", "unload"}) {
            SCOPED_TRACE(std::string(verb) + " " + c.name);
            // The 5000 ms limit turns a hang into timedOut instead of stalling the suite.
            const auto r = run({TARVELLE_LAUNCHCTL_BIN, verb, dir + "/" + c.name}, 5000ms);
            EXPECT_FALSE(r.timedOut);
            EXPECT_TRUE(r.exitedWith(1)) << r.status;
            EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        }
    }
    // No case started the real job, not even through the symbolic link.
    EXPECT_FALSE(jobPid("real"));
    // The clean-up unloads what is in the folder.
    for (const auto& c : cases) fs::remove(dir + "/" + c.name);
}
