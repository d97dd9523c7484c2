/*
 * Unit tests without a peer for row keys, the count and status texts, the data source, the update
 * rounds, the monitoring rule and the controller's callbacks. ManualClock supplies settings whose
 * clock moves only by advance, so timeouts can be checked to the second. Sockets come from the
 * sock fixture, given an optional path, a direction and a local port.
 */
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>

#include "ApplTableDataSource.h"
#include "ApplMonitorController.h"
#include "SocketFixtures.h"
#include "client/SockTrans.h"
#include "records/TarvelleRule.h"

using namespace tarvelle;
using namespace tarvelle::socketlist;
using tarvelle::test::ManualClock;
using tarvelle::test::sock;

namespace {

// getservbyport takes the port in network byte order, hence htons; an unnamed port falls back to
// its number, like the 61999 case.
QString systemServiceName(int port) {
    // What the services database says, to compare with; the test runs alone here.
    const servent* s = ::getservbyport(htons(static_cast<std::uint16_t>(port)), "tcp");
    return s ? QString::fromLocal8Bit(s->s_name) : QString::number(port);
}

}  // namespace

TEST(SocketlistRowKeyTest, PathThenServiceThenUnknown) {
    struct Case {
        std::optional<std::string> path;
        std::uint32_t direction;
        std::uint32_t port;
        QString key;
    };
    // A missing or empty path and the placeholder fall back alike; with direction 2 or 0 the
    // result is "Unknown" whatever the port.
    const Case cases[] = {
        {"/usr/bin/curl", 2, 50000, "/usr/bin/curl"},
        // No bundle folders on Linux: the whole path names the row.
        {"/opt/Example.app/Contents/MacOS/Example", 2, 1, "/opt/Example.app/Contents/MacOS/Example"},
        {std::nullopt, 1, 22, systemServiceName(22)},
        {"", 1, 22, systemServiceName(22)},
        {"<Failed to find the path>", 1, 22, systemServiceName(22)},
        {std::nullopt, 1, 61999, "61999"},
        {std::nullopt, 2, 22, "Unknown"},
        {"<Failed>", 0, 22, "Unknown"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rowKeyForSock(*sock(c.path, c.direction, c.port)), c.key) << c.path.value_or("(none)");
    EXPECT_EQ(systemServiceName(22), "ssh");  // Debian's netbase names it
}

TEST(SocketlistTextsTest, SingularAndPluralForms) {
    EXPECT_EQ(connectionCountText(0), "0 connections");
    EXPECT_EQ(connectionCountText(1), "1 connection");
    EXPECT_EQ(connectionCountText(2), "2 connections");
    EXPECT_EQ(initialStatusText(), "0 application and 0 connections");
    EXPECT_EQ(statusText(1, 1), "1 application and 1 connection");
    EXPECT_EQ(statusText(2, 3), "2 applications and 3 connections");
    EXPECT_EQ(statusText(0, 0), "0 applications and 0 connections");
}

TEST(SocketlistDataSourceTest, SocketsOfOneProgramShareARow) {
    AM_ApplTableDataSource source;
    source.addSock(*sock("/usr/bin/firefox"));
    source.addSock(*sock("/usr/bin/firefox"));
    source.addSock(*sock(std::nullopt, 2));
    ASSERT_EQ(source.count(), 2u);
    EXPECT_EQ(source.sockCount(), 3u);
    const auto rows = source.getArray();
    EXPECT_EQ(rows[0]->name(), "/usr/bin/firefox");
    EXPECT_EQ(rows[0]->count(), 2u);
    EXPECT_EQ(connectionCountText(rows[0]->count()), "2 connections");
    EXPECT_EQ(rows[1]->name(), "Unknown");
    EXPECT_EQ(rows[1]->origName(), "");
}

TEST(SocketlistDataSourceTest, IconIsLoadedOnceForARowWithAPath) {
    int loads = 0;
    // The icon source counts its calls: one load per new row with a path, none for repeat sockets
    // or for a service-named row.
    AM_ApplTableDataSource source({}, [&](const QString& path) {
        ++loads;
        EXPECT_EQ(path, "/usr/bin/ssh");
        QImage image(4, 4, QImage::Format_ARGB32);
        image.fill(Qt::red);
        return image;
    });
    source.addSock(*sock("/usr/bin/ssh"));
    source.addSock(*sock("/usr/bin/ssh"));
    source.addSock(*sock(std::nullopt, 1, 22));  // a service name is no executable
    EXPECT_EQ(loads, 1);
    EXPECT_FALSE(source.getArray()[0]->icon().isNull());
    EXPECT_TRUE(source.getArray()[1]->icon().isNull());
}

// Two adds and one real close leave sockCount at 1; the extra closes of a row already at 0 change
// neither counts nor timeout.
TEST(SocketlistDataSourceTest, ClosesNeverDriveCountsBelowZero) {
    ManualClock clock;
    AM_ApplTableDataSource source(clock.settings());
    source.delSock(*sock("/usr/bin/never-opened"));  // no row: nothing
    EXPECT_EQ(source.count(), 0u);
    source.addSock(*sock("/usr/bin/a"));
    source.addSock(*sock("/usr/bin/b"));
    source.delSock(*sock("/usr/bin/a"));
    // A second close for a row already at 0 must not take b's connection away.
    source.delSock(*sock("/usr/bin/a"));
    source.delSock(*sock("/usr/bin/a"));
    const auto rows = source.getArray();
    EXPECT_EQ(rows[0]->count(), 0u);
    EXPECT_EQ(rows[1]->count(), 1u);
    EXPECT_EQ(source.sockCount(), 1u);
    // The timeout comes from the first close, not from the ignored ones.
    EXPECT_EQ(rows[0]->timeout(), *clock.seconds + 5);
}

TEST(SocketlistDataSourceTest, IdleRowsLeaveOnlyAfterTheirTimeout) {
    ManualClock clock;
    AM_ApplTableDataSource source(clock.settings());
    for (const char* p : {"/usr/bin/a", "/usr/bin/b", "/usr/bin/c", "/usr/bin/d"}) source.addSock(*sock(p));
    // a, b and c close together; d stays open.
    for (const char* p : {"/usr/bin/a", "/usr/bin/b", "/usr/bin/c"}) source.delSock(*sock(p));
    // Four seconds is still before the timeout at now + 5, so nothing is swept.
    clock.advance(4);
    EXPECT_EQ(source.delOldAppls(), 0u);
    EXPECT_EQ(source.count(), 4u);
    // A new connection before the sweep keeps the row and cancels its timeout.
    source.addSock(*sock("/usr/bin/b"));
    EXPECT_EQ(source.getArray()[1]->timeout(), 0);
    // Now equals the timeout of a and c and both go, so reaching the timeout already counts as
    // passed.
    clock.advance(1);
    // Adjacent idle rows go in one sweep.
    EXPECT_EQ(source.delOldAppls(), 2u);
    ASSERT_EQ(source.count(), 2u);
    EXPECT_EQ(source.getArray()[0]->name(), "/usr/bin/b");
    EXPECT_EQ(source.getArray()[1]->name(), "/usr/bin/d");
    // A swept key starts over as a new row at the end.
    source.delSock(*sock("/usr/bin/a"));
    source.addSock(*sock("/usr/bin/a"));
    EXPECT_EQ(source.getArray().back()->name(), "/usr/bin/a");
    EXPECT_EQ(source.getArray().back()->count(), 1u);
}

TEST(SocketlistDataSourceTest, DelAllEmptiesEverything) {
    AM_ApplTableDataSource source;
    source.addSock(*sock("/usr/bin/a"));
    source.addSock(*sock("/usr/bin/a"));
    source.delAll();
    EXPECT_EQ(source.count(), 0u);
    EXPECT_EQ(source.sockCount(), 0u);
    // After delAll the close finds no row, so sockCount stays at 0 rather than wrapping.
    source.delSock(*sock("/usr/bin/a"));
    EXPECT_EQ(source.sockCount(), 0u);
}

TEST(SocketlistRoundsTest, StatusSequenceAndSweepEveryFifthRound) {
    ManualClock clock;
    AM_ApplTableDataSource source(clock.settings());
    // Sweeps happen on rounds 5, 10 and so on; status is set only when applications or connections
    // differ from what was last shown.
    MonitorRounds rounds(source, 5);
    // Nothing changed: the first text stays ("0 application ...").
    auto r = rounds.round();
    EXPECT_FALSE(r.status);
    EXPECT_FALSE(r.reload);
    source.addSock(*sock("/usr/bin/a"));
    r = rounds.round();  // 2
    EXPECT_EQ(r.status, "1 application and 1 connection");
    EXPECT_TRUE(r.reload);
    source.addSock(*sock("/usr/bin/b"));
    source.addSock(*sock("/usr/bin/b"));
    EXPECT_EQ(rounds.round().status, "2 applications and 3 connections");  // 3
    for (const char* p : {"/usr/bin/a", "/usr/bin/b", "/usr/bin/b"}) source.delSock(*sock(p));
    EXPECT_EQ(rounds.round().status, "2 applications and 0 connections");  // 4
    clock.advance(5);
    // Round 5 sweeps both idle rows.
    r = rounds.round();
    EXPECT_EQ(r.status, "0 applications and 0 connections");
    EXPECT_TRUE(r.reload);
    EXPECT_EQ(source.count(), 0u);
    // Rows that expire between sweeps wait for the next fifth round.
    source.addSock(*sock("/usr/bin/c"));
    source.delSock(*sock("/usr/bin/c"));
    clock.advance(5);
    // Rounds 6 to 9 leave the expired row in place; round 10 sweeps it and asks for a reload.
    for (int i = 1; i <= 4; ++i) {
        rounds.round();
        EXPECT_EQ(source.count(), 1u) << "round " << i;
    }
    r = rounds.round();
    EXPECT_EQ(source.count(), 0u);
    EXPECT_TRUE(r.reload);
}

TEST(SocketlistRuleTest, MonitoringRuleAsInserted) {
    // Pins each field of the rule the controller inserts.
    const auto rule = ApplMonitorController::monitoringRule();
    EXPECT_EQ(rule->onOff(), RuleFlag::kOn);
    EXPECT_EQ(rule->logging(), 0u);
    EXPECT_EQ(rule->term(), 2u);
    EXPECT_EQ(rule->listType(), 2u);
    EXPECT_EQ(rule->action(), 1u);
    EXPECT_EQ(rule->position(), RulePosition::kEnd);
    EXPECT_EQ(rule->category(), 2u);
    EXPECT_EQ(rule->restrictval(), 70u);
    EXPECT_EQ(rule->u32ForKey("type"), 1u);
    EXPECT_EQ(rule->u32ForKey("call"), 1u);
    EXPECT_EQ(rule->u32ForKey("dostats"), 4u);
    EXPECT_EQ(rule->u32ForKey("mesgsize"), 1u);
}

TEST(SocketlistCallbacksTest, EventsByKindAndBodiesOnly) {
    // Events are built as a message with the given arg2 plus an optional socket body; bodiless and
    // null events must change nothing.
    ApplMonitorController controller(SocketlistHost{});
    auto event = [](std::uint32_t arg2, std::shared_ptr<TarvelleSock> body) {
        auto m = std::make_shared<TarvelleMesg>();
        m->setArg2(arg2);
        return std::make_shared<SockTrans>(m, std::move(body));
    };
    AM_ApplTableDataSource& source = controller.dataSource();
    controller.connActionCallback(event(4, nullptr), nullptr);  // the insert reply: no body
    controller.connActionCallback(nullptr, nullptr);
    controller.connSelectCallback(event(0, nullptr), nullptr);  // end of the listing
    EXPECT_EQ(source.count(), 0u);
    controller.connSelectCallback(event(0, sock("/usr/bin/a")), nullptr);
    controller.connActionCallback(event(4, sock("/usr/bin/a")), nullptr);
    controller.connActionCallback(event(9, sock("/usr/bin/a")), nullptr);  // neither open nor close
    // The listing's socket and the arg2 4 event each add one; arg2 9 is ignored, and the arg2 2
    // event below removes one.
    EXPECT_EQ(source.sockCount(), 2u);
    controller.connActionCallback(event(2, sock("/usr/bin/a")), nullptr);
    EXPECT_EQ(source.sockCount(), 1u);
    EXPECT_EQ(source.count(), 1u);
}
