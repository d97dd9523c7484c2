// The daemon's log conversation over the recording peer: events sent to the
// log handler rule become lines, read requests come back in blocks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/ByteFixture.h"
#include "LogTestSupport.h"
#include "daemon/TarvelleDaemon.h"
#include "records/TarvelleLogr.h"
#include "support/DaemonPeer.h"
#include "support/Waits.h"

using namespace tarvelle;
using namespace tarvelle::test;
namespace fs = std::filesystem;

namespace {

// Each test gets a fresh daemon root, local time pinned to UTC, a recording peer, a client and a
// daemon built on that client. sendQueueLimit is read only in SetUp, which gtest runs after
// construction, so a derived fixture can change it in its constructor.
class LogServiceTest : public ::testing::Test {
protected:
    DaemonRoot root;
    UtcZone utc;
    std::unique_ptr<RecordingPeer> peer;
    std::unique_ptr<Tarvelle> client;
    std::unique_ptr<TarvelleDaemon> daemon;
    std::size_t sendQueueLimit = 1000;

    // Both listing timers are set an hour out, well past the length of any test here.
    void SetUp() override {
        fs::create_directories(Paths::logsDir());
        peer = std::make_unique<RecordingPeer>();
        ClientSettings cs = fastSettings();
        cs.sendQueueLimit = sendQueueLimit;
        DaemonSettings ds;
        ds.firstListingDelay = std::chrono::hours(1);
        ds.listingInterval = std::chrono::hours(1);
        ds.queueRoomGap = 1ms;
        client = std::make_unique<Tarvelle>(cs);
        daemon = std::make_unique<TarvelleDaemon>(*client, ds, Paths::rulesDir());
        ASSERT_TRUE(daemon->start());
        // SetUp does not return until the daemon has sent a log insert, the transaction
        // logHandlerTran later looks up; a failed wait stops the test.
        ASSERT_TRUE(peer->waitUntil([](const std::vector<TransRef>& got) {
            return std::any_of(got.begin(), got.end(), [](const TransRef& t) {
                return t->mesg()->act1() == Act1::kLog && t->mesg()->act2() == Act2::kInsert;
            });
        }));
    }
    // The daemon holds a reference to the client it was built on, so it is destroyed first, then
    // the client, then the peer.
    void TearDown() override {
        daemon.reset();
        client.reset();
        peer.reset();
    }

    // The transaction id of the first request that matches.
    template <class Pred>
    std::uint32_t tranOf(Pred pred) {
        for (const TransRef& t : peer->received())
            if (pred(t)) return t->mesg()->tran();
        return 0;
    }
    std::uint32_t logRuleTran() {
        return tranOf([](const TransRef& t) {
            // ruleOf can yield null for transactions that are not rules; the predicate checks that
            // before reading the "call" key.
            const RuleRef r = ruleOf(t);
            return r && t->mesg()->act2() == Act2::kInsert && r->u32ForKey("call") == RuleCall::kLog;
        });
    }
    std::uint32_t logHandlerTran() {
        return tranOf([](const TransRef& t) {
            return t->mesg()->act1() == Act1::kLog && t->mesg()->act2() == Act2::kInsert;
        });
    }

    // One socket event of rule 1/2 to the log handler rule.
    void sendEvent(std::uint32_t seconds, std::uint32_t arg5, const std::string& path) {
        // Addressed to rule 1/2, the pair whose log directory the tests read. arg3 carries the
        // event time in seconds, and arg5 the event kind.
        auto m = peerMesg(logRuleTran(), Act1::kSocket, Act2::kAuthorize, 0, 1);
        m->setArg2(2);
        m->setArg3(seconds);
        m->setArg5(arg5);
        test::Bytes sock;
        sock.u32s({RecordTag::kSock, 17, 6, 0xC0A80105}).raw({0xC3, 0x50}).u32(0x0A000102).raw({0x00, 0x50});
        sock.str("").str("").str("").u32s({2, 0, 0}).str(path);
        peer->send(std::make_shared<EasyTrans>(m, sock.data()));
    }

    // A log read request as the kernel passes it on to the daemon's handler.
    MesgRef sendRead(std::uint32_t arg1, std::uint32_t arg2, std::uint32_t arg3, std::uint32_t arg4,
                     std::uint32_t arg5) {
        // arg1/arg2 name the rule, arg3 the day, arg4 the start position and arg5 the line count.
        // The body's ctrl 7, tran 9 and text "asked" are marks the tests look for in replies: ctrl
        // and tran on data blocks, and the text on requests sent back unserved.
        auto m = peerMesg(logHandlerTran(), Act1::kLog, Act2::kSelect, 0, arg1);
        m->setArg2(arg2);
        m->setArg3(arg3);
        m->setArg4(arg4);
        m->setArg5(arg5);
        auto body = std::make_shared<TarvelleLogr>();
        body->setCtrl(7);
        body->setTran(9);
        body->setData(std::string("asked"));
        peer->send(std::make_shared<LogrTrans>(m, body));
        return m;
    }

    // Replies of the daemon to log reads, in arrival order.
    std::vector<TransRef> logReplies() {
        // Both data blocks and end markers are included.
        std::vector<TransRef> out;
        for (const TransRef& t : peer->received())
            if (t->mesg()->act1() == Act1::kLog && t->mesg()->act2() == Act2::kSelect) out.push_back(t);
        return out;
    }
    // Counts end markers over everything received so far, so n is a running total; callers pass
    // the total they expect after each request.
    bool waitForEnds(std::size_t n) {
        return peer->waitUntil([n](const std::vector<TransRef>& got) {
            return static_cast<std::size_t>(std::count_if(got.begin(), got.end(), [](const TransRef& t) {
                       return t->mesg()->act1() == Act1::kLog && t->mesg()->act3() == Act3::kEndOfLog;
                   })) >= n;
        });
    }
    static std::shared_ptr<TarvelleLogr> logrOf(const TransRef& t) {
        // Null when the body is not a log record; the tests assert on it before reading fields.
        return std::dynamic_pointer_cast<TarvelleLogr>(t->body());
    }
};

TEST_F(LogServiceTest, EventsThroughTheHandlerRuleBecomeLines) {
    ASSERT_NE(logRuleTran(), 0u);
    sendEvent(kMar7, EventKind::kListen, "/usr/bin/nc");
    sendEvent(kMar7 + 1, EventKind::kConnect, "/usr/bin/nc");
    // The file name is the day of kMar7 in local time, which the utc member makes UTC.
    const std::string path = Paths::ruleLogDir(1, 2) + "/2008.03.07.vtlog";
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Polls for up to 5 s until at least 140 bytes are written. The two expected lines are 75 and
    // 76 bytes, so the wait ends once both have arrived; the exact text is checked after.
    while (fileText(path).size() < 2 * 70 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(fileText(path),
              "07 Mar 2008 14:03:12.000\t10.0.1.2:80\t192.168.1.5:50000\tLISTEN\t/usr/bin/nc\r\n"
              "07 Mar 2008 14:03:13.000\t10.0.1.2:80\t192.168.1.5:50000\tCONNECT\t/usr/bin/nc\r\n");
}

TEST_F(LogServiceTest, NewestLinesComeInBlocksAndEndOnce) {
    fs::create_directories(Paths::ruleLogDir(1, 2));
    std::string file;
    for (int i = 0; i < 150; ++i) file += "line " + std::to_string(i) + std::string(40, '.') + "\r\n";
    std::ofstream(Paths::ruleLogDir(1, 2) + "/2008.03.07.vtlog", std::ios::binary) << file;

    const MesgRef asked = sendRead(1, 2, kMar7, kLogFromEnd, 100);
    ASSERT_TRUE(waitForEnds(1));
    // A second request behind it: once its end is in, nothing more of the first can follow.
    sendRead(1, 2, kMar7 + 86400, kLogFromEnd, 100);
    ASSERT_TRUE(waitForEnds(2));

    const auto replies = logReplies();
    std::string data;
    std::size_t blocks = 0, ends = 0;
    for (const TransRef& t : replies) {
        const MesgRef& m = t->mesg();
        if (m->arg3() != kMar7) continue;
        ASSERT_TRUE(logrOf(t));
        EXPECT_EQ(logrOf(t)->ctrl(), 7u);
        EXPECT_EQ(logrOf(t)->tran(), 9u);
        EXPECT_EQ(m->arg1(), 1u);
        EXPECT_EQ(m->arg2(), 2u);
        EXPECT_EQ(m->arg4(), kLogFromEnd);
        EXPECT_EQ(m->arg5(), 100u);
        if (m->act3() == Act3::kEndOfLog) {
            ++ends;
            EXPECT_NE(m->tran(), asked->tran());  // a fresh id
            EXPECT_FALSE(logrOf(t)->data());     // the empty text
            continue;
        }
        // Every data block must come before the first request's single end marker.
        EXPECT_EQ(ends, 0u) << "data after the end";
        EXPECT_EQ(m->act3(), 0u);
        EXPECT_EQ(m->tran(), asked->tran());
        ASSERT_TRUE(logrOf(t)->data());
        data += *logrOf(t)->data();
        ++blocks;
    }
    EXPECT_EQ(ends, 1u);
    // About 5,000 bytes of lines are expected, and they must arrive split over at least two
    // blocks.
    EXPECT_GE(blocks, 2u);
    std::string want = "\r\n";
    for (int i = 149; i > 50; --i) want += "line " + std::to_string(i) + std::string(40, '.') + "\r\n";
    EXPECT_EQ(data, want);
}

// Requests that cannot be served come back themselves, with act3 0x200 only.
TEST_F(LogServiceTest, UnservedRequestsComeBackEnded) {
    // The rule 1/2 log for kMar7 exists, so each case differs from a servable request in one
    // argument only.
    fs::create_directories(Paths::ruleLogDir(1, 2));
    std::ofstream(Paths::ruleLogDir(1, 2) + "/2008.03.07.vtlog", std::ios::binary) << "a\r\n";
    struct Case {
        const char* name;
        std::uint32_t arg1, arg2, arg3, arg4;
    };
    const Case cases[] = {
        {"no log for the rule", 5, 6, kMar7, kLogFromEnd},
        {"no log on that day", 1, 2, kMar7 + 86400, kLogFromEnd},
        {"start position 0", 1, 2, kMar7, 0},
        {"no rule", 0, 0, kMar7, kLogFromEnd},
        {"no date", 1, 2, 0, kLogFromEnd},
    };
    std::size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MesgRef asked = sendRead(c.arg1, c.arg2, c.arg3, c.arg4, 100);
        // The total is raised before each wait because earlier cases' end markers are still
        // counted.
        ASSERT_TRUE(waitForEnds(++n));
        const TransRef back = logReplies().back();
        const MesgRef& m = back->mesg();
        EXPECT_EQ(m->tran(), asked->tran());
        EXPECT_EQ(m->act3(), Act3::kEndOfLog);
        EXPECT_EQ(m->arg1(), c.arg1);
        EXPECT_EQ(m->arg3(), c.arg3);
        EXPECT_EQ(m->arg4(), c.arg4);
        ASSERT_TRUE(logrOf(back));
        EXPECT_EQ(logrOf(back)->data(), "asked");
    }
    // The number of replies equals the number of requests, so none of the cases produced a data
    // block.
    EXPECT_EQ(logReplies().size(), n);
}

// A small send queue: every block waits for room instead of being lost.
class LogServiceSmallQueueTest : public LogServiceTest {
protected:
    // Runs before SetUp, so the limit of 16 reaches the client settings.
    LogServiceSmallQueueTest() { sendQueueLimit = 16; }
};

TEST_F(LogServiceSmallQueueTest, LargeReadWaitsForRoom) {
    fs::create_directories(Paths::ruleLogDir(1, 2));
    std::string file;
    // 3,000 lines of about 64 bytes each, far more blocks than the 16-entry queue holds.
    for (int i = 0; i < 3000; ++i) file += std::to_string(i) + std::string(60, '-') + "\r\n";
    std::ofstream(Paths::ruleLogDir(1, 2) + "/2008.03.07.vtlog", std::ios::binary) << file;
    // A count of 5,000 exceeds the 3,001 lines, so the whole file is expected back, newest first.
    // The exact match shows that no block was dropped while the queue was full.
    sendRead(1, 2, kMar7, kLogFromEnd, 5000);
    ASSERT_TRUE(waitForEnds(1));
    std::string data;
    for (const TransRef& t : logReplies())
        if (t->mesg()->act3() == 0 && logrOf(t) && logrOf(t)->data()) data += *logrOf(t)->data();
    std::string want = "\r\n";
    for (int i = 2999; i >= 0; --i) want += std::to_string(i) + std::string(60, '-') + "\r\n";
    EXPECT_EQ(data, want);
}

}  // namespace
