// The capture window: rows per endpoint, selection, Clear, the placeholder;
// and the plug-in controller's window bookkeeping and buffer limit.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QTableView>

#include "BytescopeTestSupport.h"
#include "StreamMonitorController.h"
#include "StreamMonitorDataView.h"
#include "StreamMonitorPluginController.h"
#include "records/TarvelleMesg.h"
#include "records/TarvelleRule.h"
#include "ui/Preferences.h"
#include "ui/TarvellePlugin.h"

using namespace tarvelle;
using namespace tarvelle::bytescope;
using test::bytes;
using test::packet;

namespace {

constexpr std::uint32_t kA = 0x5DB8D822;  // 93.184.216.34
constexpr std::uint32_t kB = 0xC0000201;  // 192.0.2.1

// Reads a cell through the window's own table model with the default display role, as a user would
// see it.
QVariant cell(StreamMonitorController& c, int row, int column) {
    auto* table = c.window()->findChild<QTableView*>("mSocketTbl");
    return table->model()->data(table->model()->index(row, column));
}

// A negative row clears the selection instead of selecting.
void select(StreamMonitorController& c, int row) {
    auto* table = c.window()->findChild<QTableView*>("mSocketTbl");
    if (row < 0) {
        table->clearSelection();
    } else {
        table->selectRow(row);
    }
}

QPushButton* clearButton(StreamMonitorController& c) { return c.window()->findChild<QPushButton*>("mClearBtn"); }

}  // namespace

// A new window shows the placeholder and disables Clear, since no stream is selected.
TEST(CaptureWindowTest, RowsPerEndpointAndTheSelectedDump) {
    StreamMonitorController c(7);
    ASSERT_NE(c.window()->findChild<QScrollArea*>("mDataScrollView"), nullptr);
    EXPECT_EQ(c.shownView(), c.placeholder());
    EXPECT_FALSE(clearButton(c)->isEnabled());

    c.addData(*packet(7, bytes(10), kA, 443));
    ASSERT_EQ(c.streamCount(), 1);
    EXPECT_EQ(cell(c, 0, 0).toString(), "93.184.216.34:443");
    EXPECT_EQ(cell(c, 0, 1).toULongLong(), 10u);
    // Adding a stream does not select it, so the dump view stays on the placeholder.
    EXPECT_EQ(c.shownView(), c.placeholder()) << "a new stream is shown only once selected";

    c.addData(*packet(7, bytes(5), kB, 80));
    c.addData(*packet(7, bytes(4), kA, 443));
    c.addData(*packet(7, {}, 0x0A0A0A0A, 53));  // no payload: a row, no dump
    ASSERT_EQ(c.streamCount(), 3);
    // Packets to the same endpoint share a row: 10 + 4 = 14 bytes for kA.
    EXPECT_EQ(cell(c, 0, 1).toULongLong(), 14u);
    EXPECT_EQ(cell(c, 1, 0).toString(), "192.00.02.01:80");
    EXPECT_EQ(cell(c, 2, 1).toULongLong(), 0u);
    EXPECT_TRUE(c.stream(2)->blocks().empty());
    // The held total is 10 + 5 + 4 + 0 = 19 bytes across the three streams.
    EXPECT_EQ(c.bytes(), 19u);

    select(c, 1);
    EXPECT_EQ(c.shownView(), c.stream(1));
    EXPECT_TRUE(clearButton(c)->isEnabled());
    select(c, 0);
    EXPECT_EQ(c.shownView(), c.stream(0));
    EXPECT_EQ(c.stream(1)->blocks().size(), 1u) << "a stream's dump survives switching";
    select(c, -1);
    EXPECT_EQ(c.shownView(), c.placeholder());
    EXPECT_FALSE(clearButton(c)->isEnabled());
}

// Clear acts only on the selected stream and with nothing selected does nothing.
TEST(CaptureWindowTest, ClearEmptiesOnlyTheSelectedStreamAndSubtractsItsBytes) {
    StreamMonitorController c(7);
    c.addData(*packet(7, bytes(10), kA));
    c.addData(*packet(7, bytes(6), kB));

    c.actionClear();  // nothing selected: nothing happens
    EXPECT_EQ(c.bytes(), 16u);
    EXPECT_EQ(c.stream(0)->blocks().size(), 1u);

    select(c, 0);
    clearButton(c)->click();
    // Clearing stream 0 removes its 10 held bytes: 16 - 10 = 6.
    EXPECT_EQ(c.bytes(), 6u) << "the other stream's bytes stay counted";
    EXPECT_TRUE(c.stream(0)->blocks().empty());
    EXPECT_EQ(c.stream(1)->blocks().size(), 1u);
    EXPECT_EQ(cell(c, 0, 1).toULongLong(), 10u) << "row and total stay";
    EXPECT_EQ(c.streamCount(), 2);

    c.addData(*packet(7, bytes(2), kA));
    // The next block's offset continues from the stream's transfer total of 10, not from zero, and
    // the held count becomes 6 + 2 = 8.
    EXPECT_EQ(c.stream(0)->blocks()[0].offset, 10u);
    EXPECT_EQ(c.bytes(), 8u);
}

// The pause button toggles: the first click drops packets, the second lets them through again.
TEST(CaptureWindowTest, PauseDropsPacketsUntilResumed) {
    StreamMonitorController c(7);
    c.window()->findChild<QPushButton*>("mPauseBtn")->click();
    c.addData(*packet(7, bytes(10), kA));
    EXPECT_EQ(c.streamCount(), 0);
    c.window()->findChild<QPushButton*>("mPauseBtn")->click();
    c.addData(*packet(7, bytes(10), kA));
    EXPECT_EQ(c.streamCount(), 1);
}

// Each case pairs a preference value in MiB with the byte limit, where 10 MiB is 10 × 1048576 =
// 10485760. Values above 1024 MiB, including 1 << 40, come back as the 1024 MiB cap of 1073741824
// instead of overflowing.
TEST(CaptureWindowTest, BufferLimitIsComputedWideAndClamped) {
    const std::pair<QVariant, std::uint64_t> cases[] = {
        {QVariant(10), 10485760u},         {QVariant(1), 1048576u},          {QVariant(0), 10485760u},
        {QVariant(-3), 10485760u},         {QVariant("lots"), 10485760u},    {QVariant(), 10485760u},
        {QVariant(4096), 1073741824u},     {QVariant(1024), 1073741824u},    {QVariant(qint64(1) << 40), 1073741824u},
    };
    for (const auto& [mib, expected] : cases)
        EXPECT_EQ(StreamMonitorPluginController::bufferLimitBytes(mib), expected) << mib.toString().toStdString();
}

namespace {

class PluginControllerTest : public ::testing::Test {
protected:
    test::PrivateSettings settings;
    Preferences prefs{QStringLiteral("BytescopeTest")};
    // Members are built in declaration order, so settings and prefs exist before the controller
    // and outlive it; a null client selects the process's client.
    StreamMonitorPluginController plugin{nullptr, &prefs};

    // A rule event as the kernel sends it.
    void rule(std::uint32_t uniqueId, std::uint32_t dopckts, std::uint32_t act2 = Act2::kUpdate,
              std::uint32_t act3 = Act3::kSuccess) {
        auto r = std::make_shared<TarvelleRule>();
        r->setUniqueId(uniqueId);
        r->setPckts(dopckts);
        // The rule id is the unique id plus 1000, so code that confuses the two ids cannot pass.
        plugin.handleRuleEvent(act2, act3, uniqueId + 1000, r);
    }
    // A delete echo carries only the rule id and no rule, so the controller must map 1005 back to
    // unique id 5 from the earlier events.
    void deleteEcho(std::uint32_t uniqueId) { plugin.handleRuleEvent(Act2::kDelete, Act3::kSuccess, uniqueId + 1000, nullptr); }
    void send(std::uint32_t id, std::size_t n, std::uint32_t addr = kA) { plugin.handlePacket(packet(id, bytes(n), addr)); }
};

}  // namespace

TEST_F(PluginControllerTest, DefaultsAreStoredOnce) {
    EXPECT_EQ(prefs.value("socketBufferSizeTrans").toInt(), 0) << "nothing before startup";
    prefs.setValue("showHostNamesTrans", false);
    plugin.startup();  // the process's client is not started: the requests only wait in its queue
    // Startup stores the default 10 MiB and leaves the host-name value set before it unchanged.
    EXPECT_EQ(prefs.value("socketBufferSizeTrans").toInt(), 10);
    EXPECT_TRUE(prefs.value("showServiceNamesTrans").toBool());
    EXPECT_FALSE(plugin.showHostNames());
    prefs.setValue("socketBufferSizeTrans", 3);
    // After startup a changed preference reaches the limit: 3 × 1048576 bytes.
    EXPECT_EQ(plugin.bufferLimit(), 3u * 1048576u);
}

TEST_F(PluginControllerTest, WindowsFollowTheCaptureFlag) {
    rule(5, 1);
    ASSERT_NE(plugin.monitor(5), nullptr);
    StreamMonitorController* first = plugin.monitor(5);
    rule(5, 1);
    EXPECT_EQ(plugin.monitor(5), first) << "no second window";
    EXPECT_EQ(plugin.monitorCount(), 1u);

    // A capture flag of 1 opens a window and 2 closes one; 4 and 0 open nothing here.
    rule(6, 4);  // neither on nor off
    rule(7, 0);  // off without a window
    EXPECT_EQ(plugin.monitorCount(), 1u);
    // The act3 value marks an error reply, so no window opens for it.
    rule(8, 1, Act2::kInsert, 0x10000);  // an error reply is not a rule
    EXPECT_EQ(plugin.monitor(8), nullptr);

    rule(5, 2);
    EXPECT_EQ(plugin.monitor(5), nullptr);
    send(5, 10);
    // A window closed by its rule stays closed for that id's packets until the rule captures
    // again.
    EXPECT_EQ(plugin.monitor(5), nullptr) << "a late packet does not reopen the window";
    rule(5, 1);
    EXPECT_NE(plugin.monitor(5), nullptr);

    // Packets for an id with no recorded close reason open a window and land in it.
    send(9, 10);
    ASSERT_NE(plugin.monitor(9), nullptr) << "an id never seen opens a window";
    EXPECT_EQ(plugin.monitor(9)->streamCount(), 1);

    deleteEcho(5);
    EXPECT_EQ(plugin.monitor(5), nullptr);
    send(5, 10);
    EXPECT_EQ(plugin.monitor(5), nullptr);
}

TEST_F(PluginControllerTest, WindowClosedByTheUserStaysClosedUntilTheRuleIsSwitchedAgain) {
    rule(5, 1);
    ASSERT_NE(plugin.monitor(5), nullptr);
    plugin.monitor(5)->window()->close();
    EXPECT_EQ(plugin.monitor(5), nullptr);
    // Runs any deletions deferred by the close before the rule is sent again.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    rule(5, 1);
    send(5, 10);
    EXPECT_EQ(plugin.monitor(5), nullptr);
    // Switching the rule off and on clears the user's close, so the next capturing event opens a
    // window again.
    rule(5, 0);
    rule(5, 1);
    ASSERT_NE(plugin.monitor(5), nullptr);

    plugin.monitor(5)->window()->close();
    // After the enable notification, a capturing event opens a window that the user had closed.
    plugin.actionPluginEnableCallback();  // re-enabled: the listing may open it again
    rule(5, 1);
    EXPECT_NE(plugin.monitor(5), nullptr);
}

// With a 1 MiB limit of 1048576 bytes, ten packets of 100000 bytes stay below it and the eleventh
// crosses it at 1100000. The crossing packet is kept; the next packet first empties every stream,
// even with none selected, then is held alone.
TEST_F(PluginControllerTest, AtTheLimitEveryStreamIsEmptiedAndTheCountIsWhatIsHeld) {
    plugin.startup();
    prefs.setValue("socketBufferSizeTrans", 1);
    const std::size_t kPacket = 100000;
    for (int i = 0; i < 6; ++i) send(3, kPacket, kA);
    for (int i = 0; i < 5; ++i) send(3, kPacket, kB);
    StreamMonitorController* c = plugin.monitor(3);
    ASSERT_NE(c, nullptr);
    // The held count is 11 × 100000 = 1100000 bytes.
    EXPECT_EQ(c->bytes(), 11 * kPacket) << "the packet that crosses the limit is still kept";
    // No stream selected: the limit still empties the dumps.
    send(3, 10, kB);
    EXPECT_EQ(c->bytes(), 10u);
    EXPECT_TRUE(c->stream(0)->blocks().empty());
    EXPECT_EQ(c->stream(1)->blocks().size(), 1u);
    EXPECT_EQ(c->stream(0)->xfer(), 6 * kPacket);
    // Transfer totals keep counting past the emptying: stream 1 reaches 500000 + 10.
    EXPECT_EQ(c->stream(1)->xfer(), 5 * kPacket + 10);
    EXPECT_EQ(c->stream(0)->buffered() + c->stream(1)->buffered(), c->bytes());
}

// The plug-in's menu lists the rules that capture; choosing one brings back a
// window the user closed. Windows name their rule as the rule table does.
TEST_F(PluginControllerTest, AClosedWindowComesBackFromTheMenu) {
    QMenu plugins;
    // The host's plug-ins menu must be set before awakeFromNib so that the entry's submenu is
    // added to it.
    TarvellePlugin::setPluginsMenu(&plugins);
    plugin.awakeFromNib();
    auto ruleItems = [&] {
        QStringList texts;
        for (QAction* a : plugins.actions().first()->menu()->actions())
            if (a->objectName() == QLatin1String("mMenuRuleItem")) texts << a->text();
        return texts;
    };
    auto choose = [&](const QString& text) {
        for (QAction* a : plugins.actions().first()->menu()->actions())
            if (a->text() == text) a->trigger();
    };
    rule(42, 1);
    rule(43, 1);
    rule(44, 2);
    // Only capturing rules are listed, by unique id in eight hex digits (42 is 0x2a); rule 44 with
    // flag 2 is missing.
    EXPECT_EQ(ruleItems(), (QStringList{"Rule 0x0000002a", "Rule 0x0000002b"}));
    ASSERT_NE(plugin.monitor(42), nullptr);
    EXPECT_EQ(plugin.monitor(42)->window()->windowTitle(), "Stream Monitor: rule 0x0000002a");

    plugin.monitor(42)->window()->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    send(42, 10);
    EXPECT_EQ(plugin.monitor(42), nullptr) << "closed stays closed for packets";
    // Choosing the rule's entry reopens the window the user closed, and later packets reach it.
    choose("Rule 0x0000002a");
    ASSERT_NE(plugin.monitor(42), nullptr);
    EXPECT_TRUE(plugin.monitor(42)->window()->isVisible());
    send(42, 10);
    EXPECT_EQ(plugin.monitor(42)->streamCount(), 1);

    rule(43, 2);
    // Switching 43 off and deleting 42 leaves no capturing rule, so the list is empty.
    deleteEcho(42);
    EXPECT_TRUE(ruleItems().isEmpty());
    // Resets the menu pointer before the local menu is destroyed at the end of the test.
    TarvellePlugin::setPluginsMenu(nullptr);
}
