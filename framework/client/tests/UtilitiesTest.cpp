/*
 * Tests the Utilities helpers: application bundle names and icons, local-time date strings, socket
 * error texts, port service names, parent process ids, boot time, file and folder checks, starting
 * programs or documents through an open tool, and the alert sink. Scratch gives a test a temporary
 * folder and saves TARVELLE_ROOT, TARVELLE_OPEN_TOOL and TZ, restoring them in its destructor so
 * that changes to those variables stay inside the test. Most checks run on scratch files or given
 * paths; the parent-process and live boot-time checks read the running system.
 */
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <plist/plist.h>
#include <sstream>
#include <string>
#include <thread>

#include "client/Paths.h"
#include "client/TarvelleException.h"
#include "client/Utilities.h"

namespace fs = std::filesystem;
using tarvelle::Utilities;

namespace {

// A scratch folder removed at the end; also restores TARVELLE_ROOT and TZ.
class Scratch {
public:
    // The variables are saved before any test changes them; mkdtemp fills tmpl in place, and the
    // result is copied into mDir before tmpl goes out of scope.
    Scratch() {
        char tmpl[] = "/tmp/tarvelle-util-XXXXXX";
        mDir = mkdtemp(tmpl);
        save("TARVELLE_ROOT", mRoot);
        save("TARVELLE_OPEN_TOOL", mOpenTool);
        save("TZ", mTz);
    }
    // The error-code overload keeps the destructor from throwing; tzset after restoring makes the
    // old TZ take effect for later time conversions.
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(mDir, ec);
        restore("TARVELLE_ROOT", mRoot);
        restore("TARVELLE_OPEN_TOOL", mOpenTool);
        restore("TZ", mTz);
        tzset();
    }
    const fs::path& dir() const { return mDir; }
    // Creates parent folders, writes the text in binary mode and then sets the mode (owner read
    // and write by default); the stream is closed before the permissions change.
    fs::path write(const std::string& rel, const std::string& text, fs::perms mode = fs::perms::owner_read |
                                                                                      fs::perms::owner_write) {
        const fs::path p = mDir / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        fs::permissions(p, mode);
        return p;
    }

private:
    // out stays empty when the variable is unset, so restore can tell unset apart from set.
    static void save(const char* name, std::optional<std::string>& out) {
        if (const char* v = std::getenv(name)) out = v;
    }
    static void restore(const char* name, const std::optional<std::string>& v) {
        if (v)
            setenv(name, v->c_str(), 1);
        else
            unsetenv(name);
    }
    fs::path mDir;
    std::optional<std::string> mRoot, mOpenTool, mTz;
};

// Read, write and execute for the owner, used for the scripts the code under test must run.
const fs::perms kExec = fs::perms::owner_all;

// millis may be negative: at(0, -1) is one millisecond before the epoch.
Utilities::Clock::time_point at(std::int64_t unixSeconds, int millis) {
    return Utilities::Clock::time_point(std::chrono::seconds(unixSeconds) + std::chrono::milliseconds(millis));
}

// Polls every 10 ms for up to 500 tries, about five seconds, for files written by detached
// programs.
bool waitForFile(const fs::path& p) {
    for (int i = 0; i < 500 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(p);
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(UtilitiesTest, ApplicationShortName) {
    // Expected results are the path up to its first .app, or none when .app starts the path or
    // never appears.
    const struct {
        const char* path;
        std::optional<std::string> expected;
    } cases[] = {
        {"/A/B.app/C.app/x", "/A/B"},
        {"/Applications/Example.app/Contents/MacOS/Example", "/Applications/Example"},
        {".app/Contents/MacOS/x", std::nullopt},
        {"/usr/bin/ssh", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Utilities::getApplicationShortName(c.path), c.expected) << c.path;
}

TEST(UtilitiesTest, BundleIconFileFromInfoPlist) {
    Scratch s;
    // Info.plist text in XML or binary form, with or without an icon name.
    const auto plistWith = [](const char* icon, bool binary = false) {
        const std::unique_ptr<void, void (*)(plist_t)> d(plist_new_dict(), plist_free);
        if (icon) plist_dict_set_item(d.get(), "CFBundleIconFile", plist_new_string(icon));
        plist_dict_set_item(d.get(), "CFBundleExecutable", plist_new_string("Example"));
        char* out = nullptr;
        std::uint32_t length = 0;
        if (binary) {
            plist_to_bin(d.get(), &out, &length);
            std::string text(out, length);
            plist_to_bin_free(out);
            return text;
        }
        plist_to_xml(d.get(), &out, &length);
        std::string text(out, length);
        plist_to_xml_free(out);
        return text;
    };
    const std::string base = s.dir().string();
    const struct {
        const char* what;
        std::string infoPlist;  // empty: no Info.plist
        std::optional<std::string> expected;
    } cases[] = {
        {"xml, name without suffix", plistWith("Example"), base + "/X.app/Contents/Resources/Example.icns"},
        {"binary, name with suffix", plistWith("Other.icns", true), base + "/X.app/Contents/Resources/Other.icns"},
        {"no icon key", plistWith(nullptr), std::nullopt},
        {"empty icon name", plistWith(""), std::nullopt},
        {"root is an array",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array/>\n</plist>\n", std::nullopt},
        {"not a property list", "icon = Example", std::nullopt},
        {"no Info.plist", "", std::nullopt},
    };
    // X.app is rebuilt for every case so no Info.plist from an earlier case remains; the icon path
    // is Contents/Resources beside the MacOS folder, with .icns added only when the name lacks it.
    for (const auto& c : cases) {
        fs::remove_all(s.dir() / "X.app");
        fs::create_directories(s.dir() / "X.app/Contents/MacOS");
        if (!c.infoPlist.empty()) s.write("X.app/Contents/Info.plist", c.infoPlist);
        EXPECT_EQ(Utilities::bundleIconFile(base + "/X.app/Contents/MacOS/X"), c.expected) << c.what;
    }
    // A path outside any bundle has no icon.
    EXPECT_EQ(Utilities::bundleIconFile("/usr/bin/ssh"), std::nullopt);
}

TEST(UtilitiesTest, DateToStringInLocalTimeWithEnglishMonths) {
    Scratch s;
    const std::int64_t march2009 = 1235916307;  // 1 Mar 2009 14:05:07 UTC
    const struct {
        const char* tz;
        Utilities::Clock::time_point date;
        const char* expected;
    } cases[] = {
        {"UTC", at(march2009, 250), "01 Mar 2009 14:05:07.250"},
        {"UTC", at(march2009, 999), "01 Mar 2009 14:05:07.999"},
        {"UTC", at(0, 0), "01 Jan 1970 00:00:00.000"},
        {"UTC", at(0, -1), "31 Dec 1969 23:59:59.999"},
        {"UTC", at(1700000000, 5), "14 Nov 2023 22:13:20.005"},
        // POSIX zone one hour east of UTC: the local hour, not the UTC one.
        {"XYZ-1", at(march2009, 250), "01 Mar 2009 15:05:07.250"},
    };
    // tzset after each setenv makes the new zone take effect for the conversion.
    for (const auto& c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        EXPECT_EQ(Utilities::dateToString(c.date), c.expected) << c.tz;
    }
}

TEST(UtilitiesTest, SocketErrorMessagesByErrnoName) {
    // Every message starts with this fixed prefix; only the listed errno values get their own
    // text.
    const std::string p = "Tarvelle::getSocketErrorMessage().. ";
    const struct {
        int error;
        std::string text;
    } cases[] = {
        {0, "socket closed"},
        {EINTR, "read was interrupted before any data arrived"},
        {EIO, "an i/o error occurred"},
        {EBADF, "bad file descriptor"},
        {EFAULT, "read buf points outside allocated address space"},
        {EINVAL, "the pointer associated with the file descriptor was negative"},
        {EAGAIN, "non-blocking io return"},
        {35, "an unknown error occurred"},  // another error on Linux
        {61, "an unknown error occurred"},
        {-1, "an unknown error occurred"},
    };
    for (const auto& c : cases) EXPECT_EQ(Utilities::getSocketErrorMessage(c.error), p + c.text) << c.error;
}

TEST(UtilitiesTest, PortToServiceName) {
    // Ports of 0, negative ports, ports above 65535 and ports with no service name all give none.
    const struct {
        int port;
        std::optional<std::string> name;
    } cases[] = {
        {22, "ssh"},
        {80, "http"},
        {443, "https"},
        {0, std::nullopt},
        {-22, std::nullopt},
        {65536 + 22, std::nullopt},  // must not wrap to 22
        {65000, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Utilities::portToServiceName(c.port), c.name) << c.port;
}

TEST(UtilitiesTest, ParentProcessId) {
    // Live check: for this process the answer matches getppid.
    EXPECT_EQ(Utilities::getParentProcessID(getpid()), getppid());
    EXPECT_EQ(Utilities::getParentProcessID(0), std::nullopt);
    EXPECT_EQ(Utilities::getParentProcessID(-5), std::nullopt);
    EXPECT_EQ(Utilities::getParentProcessID(0x3ffffff0), std::nullopt);

    // A process name with spaces and parentheses must not shift the fields.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // The child renames itself, writes one byte to the pipe and waits; the parent reads only after
    // that byte arrives, so the new name is in place when it is looked up.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The name holds a closing parenthesis, spaces and digits, so a parser that splits on
        // spaces or stops at the first parenthesis would read later fields from the wrong place.
        prctl(PR_SET_NAME, "a) 1 (b) 2");
        (void)!write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(Utilities::getParentProcessID(child), getpid());
    // The child is killed and reaped so it cannot outlive the test, and both pipe ends are closed.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}

TEST(UtilitiesTest, BootTimeFromProcStat) {
    Scratch s;
    const struct {
        const char* what;
        std::string text;
        std::optional<std::int64_t> seconds;
    } cases[] = {
        {"btime among other lines", "cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n", 1700000000},
        {"btime zero", "cpu 1\nbtime 0\n", std::nullopt},
        {"no btime", "cpu 1\nctxt 3\n", std::nullopt},
        {"btime without number", "btime \n", std::nullopt},
    };
    // Only a btime line with a nonzero number counts; zero, a missing line, a missing number and,
    // below, a missing file all give none.
    for (const auto& c : cases) {
        const auto file = s.write("stat", c.text);
        const auto boot = Utilities::bootTimeFromStat(file);
        ASSERT_EQ(boot.has_value(), c.seconds.has_value()) << c.what;
        if (boot) {
            EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(boot->time_since_epoch()).count(), *c.seconds);
        }
    }
    EXPECT_EQ(Utilities::bootTimeFromStat((s.dir() / "missing").string()), std::nullopt);

    // The live system: booted in the past, whole seconds, counted from 2001 for the rules.
    const auto boot = Utilities::bootTime();
    ASSERT_TRUE(boot.has_value());
    EXPECT_LT(*boot, Utilities::Clock::now());
    const auto unix = std::chrono::duration_cast<std::chrono::seconds>(boot->time_since_epoch()).count();
    // Both values come from the same boot time, so they differ by exactly kReferenceDateUnix
    // seconds.
    EXPECT_EQ(Utilities::bootTimeSinceReferenceDate(), unix - Utilities::kReferenceDateUnix);
    EXPECT_GT(Utilities::uptime(), 0.0);
}

TEST(UtilitiesTest, FilesAndDirectories) {
    Scratch s;
    const auto file = s.write("plain", "x").string();
    const std::string dir = s.dir().string();
    // directoryExists needs a directory, while fileExists accepts a directory too; an empty path
    // fails both.
    EXPECT_TRUE(Utilities::directoryExists(dir));
    EXPECT_FALSE(Utilities::directoryExists(file));
    EXPECT_FALSE(Utilities::directoryExists(dir + "/missing"));
    EXPECT_FALSE(Utilities::directoryExists(""));
    EXPECT_TRUE(Utilities::fileExists(file));
    EXPECT_TRUE(Utilities::fileExists(dir));
    EXPECT_FALSE(Utilities::fileExists(dir + "/missing"));
    EXPECT_FALSE(Utilities::fileExists(""));

    const std::string made = dir + "/made";
    // The new folder must be owner-only, mode 0700 and owned by the current user; the failures
    // below show createDirectory refuses an existing folder, a missing parent and an empty path.
    EXPECT_TRUE(Utilities::createDirectory(made));
    struct stat st {};
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_FALSE(Utilities::createDirectory(made));  // already there
    EXPECT_FALSE(Utilities::createDirectory(dir + "/no/such/parent"));
    EXPECT_FALSE(Utilities::createDirectory(""));
}

TEST(UtilitiesTest, RunOpenHandsTheArgumentToTheOpenToolAsOneArgv) {
    Scratch s;
    // The open tool is a scratch script that records its argument count and first argument, then
    // exits with OPEN_STATUS, 0 by default.
    setenv("TARVELLE_OPEN_TOOL", (s.dir() / "usr/bin/xdg-open").c_str(), 1);
    const fs::path seen = s.dir() / "seen";
    s.write("usr/bin/xdg-open", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + seen.string() + "'\nexit ${OPEN_STATUS:-0}\n",
            kExec);
    // Spaces, a semicolon, a command substitution and both quote kinds: a count of 1 with the text
    // intact shows no shell split or ran it.
    const std::string odd = "https://example.org/a b;$(touch x)'\"";
    EXPECT_TRUE(Utilities::runOpenWithArgument(odd));
    EXPECT_EQ(slurp(seen), "1|" + odd);

    // A nonzero exit status from the tool makes runOpen return false without throwing.
    setenv("OPEN_STATUS", "3", 1);
    EXPECT_FALSE(Utilities::runOpenWithArgument("/no/such/document.txt"));
    unsetenv("OPEN_STATUS");
}

TEST(UtilitiesTest, RunOpenReportsAToolOrProgramThatCannotRun) {
    Scratch s;
    setenv("TARVELLE_OPEN_TOOL", (s.dir() / "usr/bin/xdg-open").c_str(), 1);
    // Reports whether runOpen threw RunOpenException with its fixed reason text.
    const auto raises = [](const std::string& arg) {
        try {
            Utilities::runOpenWithArgument(arg);
        } catch (const tarvelle::RunOpenException& e) {
            EXPECT_EQ(e.name(), "RunOpenException");
            EXPECT_EQ(e.reason(), "TarvelleController::runOpenWithArgument().. failed.");
            return true;
        }
        return false;
    };
    // No open tool installed: the child cannot exec it.
    EXPECT_TRUE(raises("https://example.org/"));
    // An executable file that is no program.
    const auto bogus = s.write("bogus", "\x01\x02 not a program", kExec);
    EXPECT_TRUE(raises(bogus.string()));
}

TEST(UtilitiesTest, RunOpenStartsAnInstalledProgramDetached) {
    Scratch s;
    // TARVELLE_ROOT points at the scratch folder, so the program under its Applications folder
    // counts as installed.
    setenv("TARVELLE_ROOT", s.dir().c_str(), 1);
    const fs::path started = s.dir() / "started";
    // The program outlives the call: runOpen must not wait for it.
    const auto program = s.write("Applications/Agent",
                                 "#!/bin/sh\nset -- $(cat /proc/$$/stat)\necho $6 > '" + started.string() + ".tmp'\nmv '" + started.string() +
                                     ".tmp' '" + started.string() + "'\nsleep 30\n",
                                 kExec);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(Utilities::runOpenWithArgument(program.string()));
    // Returning well before the script's 30-second sleep ends shows runOpen did not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    ASSERT_TRUE(waitForFile(started));
    // Its own session: it is not ours, and no terminal signal of ours reaches it.
    const int sid = std::atoi(slurp(started).c_str());
    EXPECT_NE(sid, getsid(0));
    EXPECT_GT(sid, 0);
    // Kills the process group with the session's id, ending the sleeping script.
    kill(-sid, SIGKILL);
}

TEST(UtilitiesTest, AlertsGoToTheInstalledSink) {
    // Recorder replaces the alert sink, so both calls append to seen instead of showing anything.
    struct Recorder : tarvelle::Alerts {
        std::string seen;
        void showError(const std::string& m, const std::string& i) override { seen += "error:" + m + "/" + i; }
        void showErrorAndQuit(const std::string& m, const std::string& i) override { seen += "quit:" + m + "/" + i; }
    };
    auto recorder = std::make_shared<Recorder>();
    Utilities::setAlerts(recorder);
    Utilities::doError("a", "b");
    Utilities::doErrorAndQuit("c", "d");
    // Null removes the sink; doError then writes the prefixed message and info as one line to
    // standard output.
    Utilities::setAlerts(nullptr);
    EXPECT_EQ(recorder->seen, "error:a/bquit:c/d");

    testing::internal::CaptureStdout();
    Utilities::doError("Kernel connection failed.", "try again");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Tarvelle::doError().. Kernel connection failed. try again\n");
}

TEST(UtilitiesDeathTest, LoggedErrorAndQuitEndsTheProcess) {
    // The threadsafe style runs the death test in a freshly started copy of the test binary, where
    // no sink is installed, and doErrorAndQuit must exit with EXIT_FAILURE.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(Utilities::doErrorAndQuit("Kernel connection failed.", ""), testing::ExitedWithCode(EXIT_FAILURE), "");
}
