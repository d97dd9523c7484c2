/*
 * Tests for the per-rule connection log: LogrFhCache::write turns a LogEvent and a socket record
 * into one tab-separated, CRLF-ended line, appended to a day file inside a folder named from the
 * event's two ids, and keeps the open file handles in a bounded cache. Each test runs under a
 * DaemonRoot with a UTC zone, so the expected times below read as UTC. The tests cover event
 * naming, choosing the day file by the event's own time, escaping of path bytes, failed writes and
 * least-recently-used closing of handles.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "LogTestSupport.h"
#include "client/Paths.h"
#include "daemon/ConnectionLog.h"
#include "support/DaemonPeer.h"

using namespace tarvelle;
using namespace tarvelle::test;
namespace fs = std::filesystem;

namespace {

class ConnectionLogTest : public ::testing::Test {
protected:
    DaemonRoot root;
    UtcZone utc;
    // Writes fail while the logs folder is missing, so every test starts with it present; one test
    // removes it on purpose.
    ConnectionLogTest() { fs::create_directories(Paths::logsDir()); }

    // For example, ids 1 and 2 with day "2008.03.07" give ruleLogDir(1, 2) + "/2008.03.07.vtlog".
    static std::string dayFile(std::uint32_t created, std::uint32_t uniqueId, const std::string& day) {
        return Paths::ruleLogDir(created, uniqueId) + "/" + day + ".vtlog";
    }
};

TEST_F(ConnectionLogTest, OneEventIsOneExactLineInANewFolder) {
    LogrFhCache cache(8);
    // Ids 1 and 255 become the folder "00000001-000000ff" as eight hex digits each; 345678
    // microseconds print as .345, cut rather than rounded; bit 0x40 prints as LISTEN.
    ASSERT_TRUE(cache.write(LogEvent{1, 255, kMar7, 345678, 0x40}, sockWithPath("/usr/bin/curl")));
    const std::string dir = Paths::logsDir() + "/00000001-000000ff";
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The new folder is readable only by its owner.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(fileText(dir + "/2008.03.07.vtlog"),
              "07 Mar 2008 14:03:12.345\t10.0.1.2:80\t192.168.1.5:50000\tLISTEN\t/usr/bin/curl\r\n");
}

TEST_F(ConnectionLogTest, EventNames) {
    // A single known bit has a name; zero, several bits or an unknown bit print in hex, so 0x03
    // gives "0x03".
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0x01, "ATTACH"}, {0x02, "DETACH"},    {0x04, "CONNECT"},   {0x08, "BIND"}, {0x10, "SETOPTION"},
        {0x20, "GETOPTION"}, {0x40, "LISTEN"}, {0x80, "IOCTL"},     {0x00, "0x00"}, {0x03, "0x03"},
        {0x100, "0x100"}};
    for (const auto& [bit, name] : cases) EXPECT_EQ(logEventName(bit), name) << bit;
}

TEST_F(ConnectionLogTest, EventsAroundMidnightLandInTheirOwnDayFiles) {
    LogrFhCache cache(8);
    const auto sock = sockWithPath("/bin/a");
    // kMar7Last + 1 crosses midnight into 8 March, so the second line starts a new file; 999000
    // and 999500 microseconds both print as .999.
    ASSERT_TRUE(cache.write(LogEvent{1, 2, kMar7Last, 999000, 0x04}, sock));
    ASSERT_TRUE(cache.write(LogEvent{1, 2, kMar7Last + 1, 0, 0x04}, sock));
    // A late event of the earlier day still goes to its own file.
    ASSERT_TRUE(cache.write(LogEvent{1, 2, kMar7Last, 999500, 0x08}, sock));
    const std::string first = fileText(dayFile(1, 2, "2008.03.07"));
    const std::string second = fileText(dayFile(1, 2, "2008.03.08"));
    EXPECT_EQ(first,
              "07 Mar 2008 23:59:59.999\t10.0.1.2:80\t192.168.1.5:50000\tCONNECT\t/bin/a\r\n"
              "07 Mar 2008 23:59:59.999\t10.0.1.2:80\t192.168.1.5:50000\tBIND\t/bin/a\r\n");
    EXPECT_EQ(second, "08 Mar 2008 00:00:00.000\t10.0.1.2:80\t192.168.1.5:50000\tCONNECT\t/bin/a\r\n");
    // Although the cache has room for 8, it holds one entry for this folder: the 7 March file,
    // written last.
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_TRUE(cache.cached("00000001-00000002", "2008.03.07.vtlog"));
    EXPECT_FALSE(cache.cached("00000001-00000002", "2008.03.08.vtlog"));
}

TEST_F(ConnectionLogTest, SameDayKeepsOneHandle) {
    LogrFhCache cache(8);
    auto first = cache.fileHandle("00000001-00000002", "2008.03.07.vtlog");
    auto again = cache.fileHandle("00000001-00000002", "2008.03.07.vtlog");
    ASSERT_TRUE(first);
    EXPECT_EQ(first, again);
    // An empty folder name or file name gives no handle.
    EXPECT_FALSE(cache.fileHandle("", "2008.03.07.vtlog"));
    EXPECT_FALSE(cache.fileHandle("00000001-00000002", ""));
}

TEST_F(ConnectionLogTest, ControlAndNonAsciiBytesAreEscapedInOneLine) {
    LogrFhCache cache(8);
    // Tab, CR, LF, the byte 0xE9 and the backslash itself all become \xNN, so a path can never
    // break the line or fake an escape; a missing path leaves the last field empty.
    ASSERT_TRUE(cache.write(LogEvent{1, 2, kMar7, 0, 0x04}, sockWithPath("/tmp/a\tb\r\nc\xE9\\d")));
    ASSERT_TRUE(cache.write(LogEvent{1, 2, kMar7, 0, 0x04}, sockWithPath(std::nullopt)));
    const std::string text = fileText(dayFile(1, 2, "2008.03.07"));
    EXPECT_EQ(text,
              "07 Mar 2008 14:03:12.000\t10.0.1.2:80\t192.168.1.5:50000\tCONNECT\t/tmp/a\\x09b\\x0D\\x0Ac\\xE9\\x5Cd\r\n"
              "07 Mar 2008 14:03:12.000\t10.0.1.2:80\t192.168.1.5:50000\tCONNECT\t\r\n");
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
}

TEST_F(ConnectionLogTest, ExistingEmptyFolderIsUsed) {
    // A folder that already exists is used as it is; rule 3 gets its own folder and adds nothing
    // to rule 2's file.
    ASSERT_TRUE(fs::create_directory(Paths::ruleLogDir(1, 2)));
    LogrFhCache cache(8);
    EXPECT_TRUE(cache.write(LogEvent{1, 2, kMar7, 0, 0x04}, sockWithPath("/bin/a")));
    EXPECT_TRUE(cache.write(LogEvent{1, 3, kMar7, 0, 0x04}, sockWithPath("/bin/a")));
    const std::string text = fileText(dayFile(1, 2, "2008.03.07"));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST_F(ConnectionLogTest, MissingLogFolderDropsTheEventAndTriesAgain) {
    fs::remove_all(Paths::logsDir());
    LogrFhCache cache(8);
    // The failed open is not cached, so the next write opens the file again once the folder is
    // back.
    EXPECT_FALSE(cache.write(LogEvent{1, 2, kMar7, 0, 0x04}, sockWithPath("/bin/a")));
    EXPECT_EQ(cache.size(), 0u);
    fs::create_directories(Paths::logsDir());
    EXPECT_TRUE(cache.write(LogEvent{1, 2, kMar7, 0, 0x08}, sockWithPath("/bin/a")));
    EXPECT_NE(fileText(dayFile(1, 2, "2008.03.07")).find("BIND"), std::string::npos);
}

// A short write (the file-size limit stands in for a full disk) loses that
// event only: no half line stays for the next one to be glued to.
TEST_F(ConnectionLogTest, FailedWriteLosesOnlyThatEvent) {
    LogrFhCache cache(8);
    const auto sock = sockWithPath("/bin/a");
    ASSERT_TRUE(cache.write(LogEvent{1, 2, kMar7, 0, 0x01}, sock));
    const std::string path = dayFile(1, 2, "2008.03.07");
    const auto size = fs::file_size(path);

    // With SIGXFSZ ignored, going past the size limit makes the write fail instead of ending the
    // test process.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit tight = saved;
    // Ten bytes of room is less than one line, so the second event can only be partly written.
    tight.rlim_cur = size + 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    const bool wrote = cache.write(LogEvent{1, 2, kMar7, 0, 0x02}, sock);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &old, nullptr);

    EXPECT_FALSE(wrote);
    // The size has not changed, so no partial line remains for the next event to follow.
    EXPECT_EQ(fs::file_size(path), size);
    ASSERT_TRUE(cache.write(LogEvent{1, 2, kMar7, 0, 0x04}, sock));
    EXPECT_EQ(fileText(path),
              "07 Mar 2008 14:03:12.000\t10.0.1.2:80\t192.168.1.5:50000\tATTACH\t/bin/a\r\n"
              "07 Mar 2008 14:03:12.000\t10.0.1.2:80\t192.168.1.5:50000\tCONNECT\t/bin/a\r\n");
}

TEST_F(ConnectionLogTest, HandleCacheClosesTheLeastRecentlyUsed) {
    // With room for two, the writes for 1, 2, 1 leave 2 least recently used, so opening 3 closes
    // 2's handle and keeps 1's.
    LogrFhCache cache(2);
    const auto sock = sockWithPath("/bin/a");
    ASSERT_TRUE(cache.write(LogEvent{1, 1, kMar7, 0, 0x04}, sock));
    ASSERT_TRUE(cache.write(LogEvent{1, 2, kMar7, 0, 0x04}, sock));
    ASSERT_TRUE(cache.write(LogEvent{1, 1, kMar7, 0, 0x04}, sock));
    ASSERT_TRUE(cache.write(LogEvent{1, 3, kMar7, 0, 0x04}, sock));
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_TRUE(cache.cached("00000001-00000001", "2008.03.07.vtlog"));
    EXPECT_FALSE(cache.cached("00000001-00000002", "2008.03.07.vtlog"));
    // The closed one opens again and appends.
    ASSERT_TRUE(cache.write(LogEvent{1, 2, kMar7, 0, 0x08}, sock));
    const std::string text = fileText(dayFile(1, 2, "2008.03.07"));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_NE(text.find("BIND"), std::string::npos);
}

}  // namespace
