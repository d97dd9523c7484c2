// The log viewer's read: the request, the reply stream and what ends or drops
// a read. The client is not connected, so its send queue shows what was sent.
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>

#include "LogrTableDataSource.h"
#include "support/PolicydeskTestSupport.h"
#include "RuleLogViewer.h"
#include "records/TarvelleLogr.h"

using namespace tarvelle;
using namespace tarvelle::test;

namespace {

// The fixture's client is never started, so each request the viewer sends stays in its send queue.
// reply() and end() build answers on a read's transaction id, and the tests pass them straight to
// selectLogrCallback.
class LogViewer : public ::testing::Test {
protected:
    AlertsAndDefaults defaults;
    Tarvelle client{fastSettings()};
    LogrTableDataSource model;
    RuleLogViewer viewer{client, model};
    RuleRef rule = editorRule(0x2a);

    // Drains the queue, so a second call returns only the requests sent since the first call.
    std::vector<TransRef> sent() {
        std::vector<TransRef> out;
        while (TransRef t = client.getNextTransFromSendQueue()) out.push_back(t);
        return out;
    }
    // A reply on the read's transaction id: log text, or the end without a body.
    static TransRef reply(const TransRef& read, std::optional<std::string> text, std::uint32_t act3 = Act3::kSuccess) {
        auto m = std::make_shared<TarvelleMesg>();
        // The copied transaction id ties a reply to one read. The tests build replies on an older
        // read's id to show that they are ignored.
        m->setTran(read->mesg()->tran());
        m->setAct1(Act1::kLog);
        m->setAct2(Act2::kSelect);
        m->setAct3(act3);
        // Without text the reply is a bare Transaction with no log record; end() uses this to send
        // the end of the log with no body.
        if (!text) return std::make_shared<Transaction>(m);
        auto l = std::make_shared<TarvelleLogr>();
        l->setData(*text);
        return std::make_shared<LogrTrans>(m, l);
    }
    static TransRef end(const TransRef& read) { return reply(read, std::nullopt, Act3::kEndOfLog); }
    // True while the client still holds a handler for the read's transaction id. It turns false
    // once a read ends or is dropped.
    bool registered(const TransRef& read) {
        return client.handlerById(static_cast<std::int32_t>(read->mesg()->tran())) != nullptr;
    }
    QPushButton* pull() { return viewer.findChild<QPushButton*>("mRuleLoggingPullBtn"); }
};

TEST_F(LogViewer, PullSendsOneReadOfTheRulesNewestLines) {
    ASSERT_NE(viewer.findChild<QProgressBar*>("mRuleLoggingInd"), nullptr);
    ASSERT_NE(viewer.findChild<QTableView*>("mRuleLoggingTbl"), nullptr);
    rule->setCreated(0x65a0bc00);
    viewer.reset(rule);
    // The label joins the created stamp and the unique id as 8-digit hex with a dash: 0x65a0bc00
    // and 0x2a give "65a0bc00-0000002a".
    EXPECT_EQ(viewer.findChild<QLabel*>("mRuleLoggingIdTxt")->text(), "log dir: 65a0bc00-0000002a");
    ASSERT_TRUE(pull()->isEnabled());

    // The time is read before the click, so arg3 may be equal to it or up to 5 seconds later.
    const auto before = static_cast<std::uint32_t>(::time(nullptr));
    pull()->click();
    const std::vector<TransRef> out = sent();
    ASSERT_EQ(out.size(), 1u);
    const TarvelleMesg& m = *out[0]->mesg();
    EXPECT_EQ(m.act1(), Act1::kLog);
    EXPECT_EQ(m.act2(), Act2::kSelect);
    EXPECT_EQ(m.act3(), 0u);
    // The request carries the rule's created stamp in arg1 and its unique id in arg2. arg3 holds
    // the current time, and arg4 with arg5 ask for the newest 100 lines.
    EXPECT_EQ(m.arg1(), 0x65a0bc00u);
    EXPECT_EQ(m.arg2(), 0x2au);
    EXPECT_GE(m.arg3(), before);
    EXPECT_LE(m.arg3(), before + 5);
    EXPECT_EQ(m.arg4(), kLogFromEnd);
    EXPECT_EQ(m.arg5(), 100u);
    EXPECT_TRUE(registered(out[0]));
    EXPECT_TRUE(viewer.reading());
    // While a read is outstanding, Pull stays disabled, so the button cannot start a second read.
    EXPECT_FALSE(pull()->isEnabled());
}

TEST_F(LogViewer, RepliesCollectAndTheEndShowsThem) {
    viewer.reset(rule);
    viewer.actionLoggingPull();
    const TransRef read = viewer.currentRead();
    ASSERT_NE(read, nullptr);
    // The leading bare CRLF gives no row, and the empty reply below adds nothing, so three replies
    // hold two rows. Row 0 is t2, so rows keep their arrival order.
    viewer.selectLogrCallback(reply(read, "\r\nt2\tr\tl\tin\t/b\r\n"));
    viewer.selectLogrCallback(reply(read, "t1\tr\tl\tout\t/a\r\n"));
    viewer.selectLogrCallback(reply(read, ""));  // no lines, not the end: ignored
    // No end yet: rows held, nothing shown, still reading.
    EXPECT_EQ(model.count(), 2);
    // count() is the held rows and rowCount() the shown rows. The table changes only once the end
    // arrives.
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_TRUE(viewer.reading());
    EXPECT_FALSE(pull()->isEnabled());

    // The end shows the held rows, re-enables Pull, removes the handler and clears currentRead.
    viewer.selectLogrCallback(end(read));
    EXPECT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.objectValue("DateTime", 0), "t2");
    EXPECT_FALSE(viewer.reading());
    EXPECT_TRUE(pull()->isEnabled());
    EXPECT_FALSE(registered(read));
    EXPECT_EQ(viewer.currentRead(), nullptr);

    // The end alone: an empty table, Pull back.
    viewer.actionLoggingPull();
    // A new pull clears the shown rows at once, before any reply comes.
    EXPECT_EQ(model.rowCount(), 0);
    viewer.selectLogrCallback(end(viewer.currentRead()));
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_TRUE(pull()->isEnabled());
}

TEST_F(LogViewer, OnlyTheCurrentReadsRepliesCount) {
    viewer.reset(rule);
    viewer.actionLoggingPull();
    const TransRef first = viewer.currentRead();
    // Pull again during the read: the first read's handler goes.
    viewer.actionLoggingPull();
    const TransRef second = viewer.currentRead();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second->mesg()->tran(), first->mesg()->tran());
    EXPECT_FALSE(registered(first));
    EXPECT_TRUE(registered(second));
    EXPECT_EQ(sent().size(), 2u);

    // Late replies of the first read, even its end, change nothing.
    viewer.selectLogrCallback(reply(first, "old\tr\tl\ta\r\n"));
    // Replies on the first read's id, even its end, add no rows and do not end the current read.
    viewer.selectLogrCallback(end(first));
    EXPECT_EQ(model.count(), 0);
    EXPECT_TRUE(viewer.reading());
    viewer.selectLogrCallback(reply(second, "new\tr\tl\ta\r\n"));
    viewer.selectLogrCallback(end(second));
    EXPECT_EQ(model.getArray(), (std::vector<QStringList>{{"new", "r", "l", "a"}}));

    // Opening another rule during a read drops it as well.
    viewer.actionLoggingPull();
    const TransRef third = viewer.currentRead();
    // Resetting to another rule drops the read and its handler and re-enables Pull, so the read's
    // late replies and end change nothing.
    viewer.reset(editorRule(0x2b));
    EXPECT_FALSE(registered(third));
    EXPECT_EQ(viewer.currentRead(), nullptr);
    viewer.selectLogrCallback(reply(third, "other\tr\tl\ta\r\n"));
    viewer.selectLogrCallback(end(third));
    EXPECT_EQ(model.count(), 0);
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_TRUE(pull()->isEnabled());
    EXPECT_FALSE(viewer.reading());
}

TEST_F(LogViewer, ANewRuleSendsNothing) {
    // A null rule clears the label and disables Pull, and actionLoggingPull then queues nothing.
    viewer.reset(nullptr);
    EXPECT_FALSE(pull()->isEnabled());
    EXPECT_TRUE(viewer.findChild<QLabel*>("mRuleLoggingIdTxt")->text().isEmpty());
    viewer.actionLoggingPull();
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(viewer.currentRead(), nullptr);
    EXPECT_FALSE(viewer.reading());
}

TEST_F(LogViewer, AFullSendQueueLeavesTheViewerIdle) {
    ClientSettings full = fastSettings();
    // A queue limit of 0 makes the send fail, so the viewer holds no read and Pull stays enabled.
    // The failure shows as an alert with "Queue is full" in its informative text, which the test
    // waits for with serveUntil.
    full.sendQueueLimit = 0;
    Tarvelle busy(full);
    LogrTableDataSource rows;
    RuleLogViewer refused(busy, rows);
    refused.reset(rule);
    refused.actionLoggingPull();
    EXPECT_EQ(refused.currentRead(), nullptr);
    EXPECT_FALSE(refused.reading());
    EXPECT_TRUE(refused.pullButton()->isEnabled());
    ASSERT_TRUE(serveUntil([&] { return !defaults.alerts().all().empty(); }));
    EXPECT_EQ(defaults.alerts().all().front().message, "The log could not be read.");
    EXPECT_NE(defaults.alerts().all().front().informative.find("Queue is full"), std::string::npos);
}

}  // namespace
