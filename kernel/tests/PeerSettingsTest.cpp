// The peer's limits from its settings file and its command line.
#include <gtest/gtest.h>

#include <fstream>

#include "PeerSettings.h"
#include "support/ChildProcesses.h"

using tarvelle::kpeer::PeerSettings;

// The first parse takes all four limits from the file, except max_clients: "--max-clients 5"
// overrides the file's 12. The default of 256 is checked before any parse. The second parse on the
// same object shows "--total-queue-bytes" beating the file's 500000 as well.
TEST(PeerSettings, LimitsComeFromTheFileAndTheCommandLineWins) {
    tarvelle::test::TempDir dir("tarvelle-kpeer-settings");
    const std::string file = dir / "kpeer.json";
    // The temporary ofstream is destroyed at the end of this statement, which flushes and closes
    // the file before parseArgs reads it.
    std::ofstream(file) << R"({"max_clients": 12, "total_queue_bytes": 500000, "client_queue_bytes": 70000,
                              "partial_record_timeout_ms": 2500})";
    PeerSettings s;
    EXPECT_EQ(s.maxClients, 256u);
    // parseArgs returns a value that tests true on success and carries error() text on failure.
    auto parsed = s.parseArgs({"--settings", file, "--max-clients", "5"});
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(s.maxClients, 5u);
    EXPECT_EQ(s.totalQueueLimit, 500000u);
    EXPECT_EQ(s.clientQueueLimit, 70000u);
    EXPECT_EQ(s.partialRecordTimeout, std::chrono::milliseconds(2500));
    parsed = s.parseArgs({"--settings", file, "--total-queue-bytes", "9000"});
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(s.totalQueueLimit, 9000u);
}

// Zero, negative and non-numeric values all fail. File keys report "must be a positive whole
// number" and flags report "takes a positive number". Each check looks for the expected text
// inside the error, not for an exact match.
TEST(PeerSettings, LimitsMustBePositiveWholeNumbers) {
    tarvelle::test::TempDir dir("tarvelle-kpeer-settings");
    const std::string file = dir / "kpeer.json";
    struct Case {
        const char* json;
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {R"({"max_clients": 0})", {}, "max_clients must be a positive whole number"},
        {R"({"total_queue_bytes": -1})", {}, "total_queue_bytes must be a positive whole number"},
        {R"({"client_queue_bytes": "lots"})", {}, "client_queue_bytes must be a positive whole number"},
        {"{}", {"--max-clients", "0"}, "--max-clients takes a positive number"},
        {"{}", {"--total-queue-bytes", "-5"}, "--total-queue-bytes takes a positive number of bytes"},
        {R"({"partial_record_timeout_ms": 0})", {}, "partial_record_timeout_ms must be a positive whole number"},
        {"{}", {"--partial-record-timeout-ms", "0"}, "--partial-record-timeout-ms takes a positive number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        std::ofstream(file) << c.json;
        std::vector<std::string> args = {"--settings", file};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // A fresh PeerSettings for each case, so no values from an earlier case carry over.
        PeerSettings s;
        const auto parsed = s.parseArgs(args);
        ASSERT_FALSE(parsed);
        EXPECT_NE(parsed.error().find(c.says), std::string::npos) << parsed.error();
    }
}
