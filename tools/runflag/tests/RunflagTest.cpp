/*
 * Tests the runflag tool by running its built binary, with a TempRoot member held for each test,
 * and inspecting the property list the binary leaves behind. xmlWith and binaryWith build a list
 * with RunAtLoad absent, true or false, next to other keys that a rewrite must keep. runflag()
 * puts TARVELLE_RUNFLAG_BIN in front of the arguments, and runAtLoadOf reads the result back,
 * giving nullopt when the file or the key is absent. The tests check exit codes, the single log
 * line on stdout, the error text, and whether the file was replaced, judged by its content,
 * modification time or inode.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "client/Paths.h"
#include "client/PlistFile.h"

using namespace tarvelle;
using namespace tarvelle::test;
using namespace std::chrono_literals;

namespace {

enum class Start { Missing, True, False };

std::string xmlWith(Start runAtLoad) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        "\t<key>Label</key>\n\t<string>vantorial.tarvelle.test</string>\n"
        "\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>/bin/true</string>\n\t</array>\n"
        "\t<key>KeepAlive</key>\n\t<integer>7</integer>\n";
    if (runAtLoad == Start::True) xml += "\t<key>RunAtLoad</key>\n\t<true/>\n";
    if (runAtLoad == Start::False) xml += "\t<key>RunAtLoad</key>\n\t<false/>\n";
    return xml + "</dict>\n</plist>\n";
}

std::string binaryWith(Start runAtLoad) {
    const std::string xml = xmlWith(runAtLoad);
    // The binary form comes from parsing the XML and serializing it again, so both formats carry
    // the same keys and values.
    auto plist = PlistFile::parse(std::vector<char>(xml.begin(), xml.end()));
    plist->setFormat(PlistFile::Format::Binary);
    const auto bin = plist->serialize();
    return std::string(bin.begin(), bin.end());
}

struct timespec mtimeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtim;
}

class RunflagTest : public ::testing::Test {
protected:
    std::string plist(const std::string& name = "vantorial.tarvelle.test.plist") {
        return Paths::launchDaemonsDir() + "/" + name;
    }
    RunResult runflag(std::vector<std::string> args) {
        args.insert(args.begin(), TARVELLE_RUNFLAG_BIN);
        return run(args);
    }
    // nullopt covers both an unreadable file and a missing key, so a test cannot tell these two
    // apart through this helper.
    std::optional<bool> runAtLoadOf(const std::string& path) {
        auto file = PlistFile::read(path);
        if (!file || !file->find("RunAtLoad")) return std::nullopt;
        return file->boolReading("RunAtLoad");
    }

    TempRoot mRoot;
};

}  // namespace

TEST_F(RunflagTest, SwitchTable) {
    struct Case {
        const char* what;
        bool binary;
        Start start;
        const char* value;
        int exit;
        const char* logged;             // value in the log line
        std::optional<bool> after;      // RunAtLoad afterwards, none when absent
        bool rewritten;
    };
    // For "missing key, false" the expected result is no rewrite and the key still absent, because
    // an absent key already reads as false. For TRUE and yes the log line still appears with exit
    // 1, since main reads and logs the list before it checks the value.
    const Case cases[] = {
        {"missing key, true", false, Start::Missing, "true", 0, "(null)", true, true},
        {"missing key, false", false, Start::Missing, "false", 0, "(null)", std::nullopt, false},
        {"already true", false, Start::True, "true", 0, "1", true, false},
        {"already false", true, Start::False, "false", 0, "0", false, false},
        {"xml true to false", false, Start::True, "false", 0, "1", false, true},
        {"binary false to true", true, Start::False, "true", 0, "0", true, true},
        {"upper-case TRUE", false, Start::False, "TRUE", 1, "0", false, false},
        {"anything else", true, Start::True, "yes", 1, "1", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = plist();
        const std::string before = c.binary ? binaryWith(c.start) : xmlWith(c.start);
        writeFile(path, before);
        // Back-date the file so that a rewrite shows in the modification time.
        const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), old, 0);

        const auto r = runflag({path, c.value});
        EXPECT_TRUE(r.exitedWith(c.exit)) << r.status << " " << r.err;
        EXPECT_EQ(r.out, std::string("main().. RunAtLoad [1] = ") + c.logged + "\n");
        EXPECT_EQ(runAtLoadOf(path), c.after);

        const std::string now = readFile(path);
        if (c.rewritten) {
            // A rewrite must move the modification time off the back-dated 1000000000 seconds, and
            // the file must start with the same magic, which shows the format was kept.
            EXPECT_NE(mtimeOf(path).tv_sec, 1000000000);
            EXPECT_EQ(now.rfind(c.binary ? "bplist00" : "<?xml", 0), 0u) << "format changed";
            auto file = PlistFile::read(path);
            ASSERT_TRUE(file);
            // Keys other than RunAtLoad must survive the rewrite.
            EXPECT_EQ(file->stringArray("ProgramArguments"), std::vector<std::string>{"/bin/true"});
            EXPECT_TRUE(file->find("KeepAlive"));
        } else {
            // A file that was not rewritten must match byte for byte and keep the back-dated time.
            EXPECT_EQ(now, before);
            EXPECT_EQ(mtimeOf(path).tv_sec, 1000000000);
        }
    }
}

TEST_F(RunflagTest, WrongArgumentCountReadsAndLogsNothing) {
    const std::string path = plist();
    writeFile(path, xmlWith(Start::False));
    // main checks the argument count before anything else, so none of these runs reads the list or
    // prints the log line.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {path}, {path, "true", "extra"}}) {
        const auto r = runflag(args);
        EXPECT_TRUE(r.exitedWith(1));
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(runAtLoadOf(path), false);
}

TEST_F(RunflagTest, WrongArgumentsSayWhatIsWrong) {
    const std::string path = plist();
    writeFile(path, xmlWith(Start::False));
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{}, "runflag: expected 2 arguments, got 0\nusage: runflag PLIST true|false\n"},
        {{path}, "runflag: expected 2 arguments, got 1\n"},
        {{path, "true", "extra"}, "runflag: expected 2 arguments, got 3\n"},
        {{path, "TRUE"}, "runflag: the second argument must be \"true\" or \"false\", not 'TRUE'\n"},
        {{path, ""}, "runflag: the second argument must be \"true\" or \"false\", not ''\n"},
    };
    // Only the start of stderr is compared, so the usage line is checked only in the case with no
    // arguments.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        const auto r = runflag(c.args);
        EXPECT_TRUE(r.exitedWith(1));
        EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << r.err;
    }
    EXPECT_EQ(runAtLoadOf(path), false);
}

// A FIFO without a writer must not hang the tool.
TEST_F(RunflagTest, ListThatIsNoRegularFileIsRefusedAtOnce) {
    fs::create_directories(Paths::launchDaemonsDir());
    ASSERT_EQ(::mkfifo(plist("fifo.plist").c_str(), 0644), 0);
    fs::create_directory(plist("folder.plist"));
    const struct {
        std::string path;
        std::string why;
    } cases[] = {
        {plist("fifo.plist"), " is a FIFO, not a regular file"},
        {plist("folder.plist"), " is a folder, not a regular file"},
    };
    for (const auto& c : cases) {
        for (const char* value : {"true", "false"}) {
            SCOPED_TRACE(c.path + " " + value);
            // The 5 s limit means that a tool blocking on the FIFO is killed and shows up as
            // timedOut, rather than hanging the suite.
            const auto r = run({TARVELLE_RUNFLAG_BIN, c.path, value}, 5000ms);
            EXPECT_FALSE(r.timedOut);
            EXPECT_TRUE(r.exitedWith(2)) << r.status;
            EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        }
    }
}

TEST_F(RunflagTest, UnreadableListIsAFailure) {
    writeFile(plist("broken.plist"), "not a property list");
    for (const auto& path : {plist("absent.plist"), plist("broken.plist")}) {
        const auto r = runflag({path, "true"});
        EXPECT_TRUE(r.exitedWith(2)) << path;
        // The log line is printed before the read failure is reported, and shows (null) because no
        // list was read.
        EXPECT_EQ(r.out, "main().. RunAtLoad [1] = (null)\n");
    }
    EXPECT_EQ(readFile(plist("broken.plist")), "not a property list");
}

TEST_F(RunflagTest, FailedWriteIsReportedAndLeavesTheFile) {
    const std::string path = plist();
    const std::string before = xmlWith(Start::False);
    writeFile(path, before);

    // A file-size limit stops the write for root too; SIGXFSZ ignored so write fails with EFBIG.
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = saved;
    tiny.rlim_cur = 300;  // room for the messages, not for the list
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    // The spawned child inherits the lowered limit and the ignored signal. Both are restored right
    // after, so later tests in this process run without them.
    const auto r = runflag({path, "true"});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, oldHandler);

    EXPECT_TRUE(r.exitedWith(2)) << r.status;
    EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(path), before);
    // The temporary file does not stay behind.
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(Paths::launchDaemonsDir())) ++files;
    EXPECT_EQ(files, 1u);
}

TEST_F(RunflagTest, RewriteKeepsOwnerAndMode) {
    const std::string path = plist();
    writeFile(path, xmlWith(Start::False), 0640);
    const bool root = ::geteuid() == 0;
    if (root) {
        // A non-root owner makes the uid and gid checks show that ownership was carried over.
        // Without root, the file keeps the caller's own ids.
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    struct stat before {};
    ::stat(path.c_str(), &before);

    EXPECT_TRUE(runflag({path, "true"}).exitedWith(0));
    struct stat after {};
    ::stat(path.c_str(), &after);
    // A new inode proves the file was replaced rather than edited in place, which is what gives
    // the mode and owner checks their meaning.
    EXPECT_NE(after.st_ino, before.st_ino) << "not replaced";
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(runAtLoadOf(path), true);
}

TEST_F(RunflagTest, RootOnlyChangesListsOfTheLaunchDaemonsFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "the folder rule applies to root";
    const std::string outside = (mRoot.path() / "elsewhere.plist").string();
    writeFile(outside, xmlWith(Start::False));
    const auto r = runflag({outside, "true"});
    EXPECT_TRUE(r.exitedWith(2));
    // As root, the folder check comes before the read, so a refused path prints no log line.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(runAtLoadOf(outside), false);

    // Nor through a link that sits in the folder.
    fs::create_directories(Paths::launchDaemonsDir());
    // weakly_canonical follows the link to its target outside the folder, so the prefix check in
    // main refuses this path as well.
    fs::create_symlink(outside, plist("link.plist"));
    EXPECT_TRUE(runflag({plist("link.plist"), "true"}).exitedWith(2));
    EXPECT_EQ(runAtLoadOf(outside), false);
}
