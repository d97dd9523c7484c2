/*
 * Exercises the sheet table models (users, groups, connections and the application outline) under
 * QAbstractItemModelTester in fatal mode, so any breach of Qt's model contract aborts the test at
 * once. Small helpers build users, read back the uid order and replay a view's drag by taking mime
 * data for one cell and checking that canDropMimeData and dropMimeData agree. The tests cover row
 * reordering, check and edit roles, popup indexes and codes, port and address parsing with the
 * entryRejected signal, rule entries missing locally, and which cells a view may edit, tick or
 * drop onto.
 */
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include "SheetModels.h"

namespace tarvelle {
namespace {

using Tester = QAbstractItemModelTester;

// Builds a user with the given uid; leaving enabled as nullopt makes the flag unset rather than
// off.
std::shared_ptr<TarvelleUser> user(std::uint32_t uid, std::optional<std::uint32_t> enabled = std::nullopt) {
    auto u = std::make_shared<TarvelleUser>();
    u->setUid(uid);
    u->setEnabled(enabled);
    return u;
}

// Lists uids in model order so a whole table can be compared with one vector; value_or(0) turns a
// missing uid into 0.
std::vector<std::uint32_t> uids(const UserTableDataSource& m) {
    std::vector<std::uint32_t> out;
    for (const auto& u : m.users()) out.push_back(u->uid().value_or(0));
    return out;
}

// Drags one row the way a view does: its mime data, then the drop between rows.
bool drag(UserTableDataSource& m, int row, int dropRow, bool onto = false) {
    // Column 1 is the id cell; the mime data is owned here and freed when the helper returns.
    std::unique_ptr<QMimeData> data(m.mimeData({m.index(row, 1)}));
    // A drop onto a row passes that row as parent and -1 as row, as Qt does; a drop between rows
    // passes an invalid parent and the gap's row.
    const QModelIndex parent = onto ? m.index(dropRow, 0) : QModelIndex();
    const int r = onto ? -1 : dropRow;
    const bool can = m.canDropMimeData(data.get(), Qt::MoveAction, r, 0, parent);
    // The check and the drop must agree, so a drop the check refuses is also refused when
    // performed, and one it allows really happens.
    EXPECT_EQ(can, m.dropMimeData(data.get(), Qt::MoveAction, r, 0, parent));
    return can;
}

TEST(SheetModels, DragReordersOneRow) {
    // Each case drags one row of 1,2,3 to a gap counted by the rows above it: row 0 to gap 3 puts
    // uid 1 last, giving 2,3,1. Row 1 dropped at gap 1 or 2 stays where it is, so nothing moves
    // and the drop returns false.
    struct Case {
        const char* what;
        int row, drop;
        bool onto, moved;
        std::vector<std::uint32_t> after;
    } cases[] = {
        {"last above first", 2, 0, false, true, {3, 1, 2}},
        {"first after last", 0, 3, false, true, {2, 3, 1}},
        {"middle above first", 1, 0, false, true, {2, 1, 3}},
        {"at the drag index", 1, 1, false, false, {1, 2, 3}},
        {"right below it", 1, 2, false, false, {1, 2, 3}},
        {"onto a row", 0, 2, true, false, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UserTableDataSource m;
        // Fatal mode stops at the first contract breach, such as rows moved without matching begin
        // and end signals.
        Tester tester(&m, Tester::FailureReportingMode::Fatal);
        for (std::uint32_t id : {1u, 2u, 3u}) m.addUser(user(id));
        EXPECT_EQ(drag(m, c.row, c.drop, c.onto), c.moved);
        EXPECT_EQ(uids(m), c.after);
        if (c.moved) {
            // Every move that happened must leave dragIndex at 0.
            EXPECT_EQ(m.dragIndex(), 0);
        }
    }
    // Rows of another kind are not taken.
    UserTableDataSource users;
    GroupTableDataSource groups;
    users.addUser(user(1));
    users.addUser(user(2));
    // A group row's mime data offered to the user table must be refused.
    groups.addGroup(std::make_shared<TarvelleGroup>());
    std::unique_ptr<QMimeData> data(groups.mimeData({groups.index(0, 0)}));
    EXPECT_FALSE(users.canDropMimeData(data.get(), Qt::MoveAction, 2, 0, {}));
}

TEST(SheetModels, UsersAndGroups) {
    UserTableDataSource m;
    Tester tester(&m, Tester::FailureReportingMode::Fatal);
    // The provider lambda keeps the map alive through its shared pointer; the model resolves names
    // through it, so uid 1000 reads as alice.
    auto local = std::make_shared<AccountMap>();
    (*local)["1000"] = AccountEntry{std::string("alice"), std::nullopt, 1000};
    m.setLocalAccounts([local] { return AccountList(local); });
    m.addUser(user(1000, 1));
    // Uid 0 has no local account, so its name cell falls back to the number. The third row repeats
    // uid 1000 with the flag at 0.
    m.addUser(user(0, 1));
    m.addUser(user(1000, 0));
    EXPECT_EQ(m.data(m.index(0, 2), Qt::DisplayRole).toString(), QStringLiteral("alice"));
    EXPECT_EQ(m.data(m.index(1, 2), Qt::DisplayRole).toString(), QStringLiteral("0"));  // by number
    EXPECT_EQ(m.data(m.index(0, 1), Qt::DisplayRole).toUInt(), 1000u);

    // Every row's flag is cleared, including the third row's, which was already 0.
    m.disableAll();
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(m.data(m.index(row, 0), Qt::CheckStateRole), Qt::Unchecked);
        EXPECT_FALSE(m.users()[row]->enabled());
    }
    // The first row with the id only; an unknown id changes nothing.
    EXPECT_TRUE(m.setEnabledForUid(true, 1000));
    EXPECT_FALSE(m.setEnabledForUid(true, 4242));
    EXPECT_EQ(m.users()[0]->enabled(), RuleFlag::kOn);
    EXPECT_FALSE(m.users()[2]->enabled());
    EXPECT_EQ(m.count(), 3);

    // Only "Enabled" is edited.
    EXPECT_TRUE(m.setData(m.index(1, 0), Qt::Checked, Qt::CheckStateRole));
    EXPECT_EQ(m.users()[1]->enabled(), RuleFlag::kOn);
    EXPECT_FALSE(m.setData(m.index(1, 1), 77, Qt::EditRole));
    EXPECT_EQ(m.users()[1]->uid(), 0u);

    // Indexes -1 and 3 lie outside 0..2, so all three rows remain.
    m.delUserAtIndex(-1);
    m.delUserAtIndex(3);
    EXPECT_EQ(m.count(), 3);
}

// A rule naming accounts this machine lacks keeps them through a Save.
TEST(SheetModels, RuleAccountsMissingLocallyGetRows) {
    GroupTableDataSource m;
    Tester tester(&m, Tester::FailureReportingMode::Fatal);
    auto g = [](std::uint32_t gid, std::uint32_t on) {
        auto e = std::make_shared<TarvelleGroup>();
        e->setGid(gid);
        e->setEnabled(on);
        return e;
    };
    // The table holds gids 0 and 27; the rule names 27 and 5000.
    m.addGroup(g(0, 1));
    m.addGroup(g(27, 1));
    const List rule{ListItem{CodableRef(g(27, 1))}, ListItem{CodableRef(g(5000, 1))}};
    // Showing the rule ticks rows it names, unticks the rest and appends a row for 5000 so that
    // entry is kept although no local group has it.
    m.showRuleEntries(&rule);
    ASSERT_EQ(m.count(), 3);
    EXPECT_FALSE(m.groups()[0]->enabled());
    EXPECT_EQ(m.groups()[1]->enabled(), RuleFlag::kOn);
    EXPECT_EQ(m.groups()[2]->gid(), 5000u);
    EXPECT_EQ(m.groups()[2]->enabled(), RuleFlag::kOn);
    // Gid 5000 has no local name, so the name cell shows the number.
    EXPECT_EQ(m.data(m.index(2, 2), Qt::DisplayRole).toString(), QStringLiteral("5000"));

    // Opening the rule again adds no second row.
    m.showRuleEntries(&rule);
    EXPECT_EQ(m.count(), 3);
}

TEST(SheetModels, ConnectionPopupsIndexAndCode) {
    using C = ConnTableDataSource;
    // Titles are in popup order and codes[i] is the rule value for index i; for example Listener
    // at index 2 maps to code 16, and direction's Any, code 2, sits last at index 3.
    struct Case {
        int column;
        QStringList titles;
        std::vector<std::uint32_t> codes;
    } cases[] = {
        {C::kDirection, {"Incoming", "Outgoing", "Listener", "Any"}, {4, 8, 16, 2}},
        {C::kProtocol, {"TCP", "UDP", "Any"}, {1, 2, 4}},
        {C::kEndpoint, {"Local", "Remote", "Any"}, {1, 2, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.column);
        EXPECT_EQ(C::popupTitles(c.column), c.titles);
        for (int i = 0; i < static_cast<int>(c.codes.size()); ++i) {
            EXPECT_EQ(C::popupIndex(c.column, c.codes[i]), i);
            EXPECT_EQ(C::popupCode(c.column, i), c.codes[i]);
        }
        // Index -1, an index one past the end and code 64, which no popup lists, must all come
        // back empty.
        EXPECT_FALSE(C::popupCode(c.column, -1));
        EXPECT_FALSE(C::popupCode(c.column, static_cast<int>(c.codes.size())));
        EXPECT_FALSE(C::popupIndex(c.column, 64));
    }
}

TEST(SheetModels, ConnectionCells) {
    using C = ConnTableDataSource;
    C m;
    Tester tester(&m, Tester::FailureReportingMode::Fatal);
    // Counts entryRejected emissions so each refused edit can be tallied.
    QSignalSpy rejected(&m, &C::entryRejected);
    // A new connection reads as address *, port 80 and ticked in the checks below.
    auto conn = m.addConn(C::newConnection());
    conn->setDirection(ConnDirection::kListener);
    auto idx = [&](int col) { return m.index(0, col); };

    EXPECT_EQ(m.data(idx(C::kDirection), Qt::DisplayRole).toString(), QStringLiteral("Listener"));
    // The edit role gives the popup index, not the code: Listener is index 2.
    EXPECT_EQ(m.data(idx(C::kDirection), Qt::EditRole).toInt(), 2);
    EXPECT_EQ(m.data(idx(C::kAddress), Qt::DisplayRole).toString(), QStringLiteral("*"));
    EXPECT_EQ(m.data(idx(C::kPort), Qt::DisplayRole).toString(), QStringLiteral("80"));
    EXPECT_EQ(m.data(idx(C::kOnOff), Qt::CheckStateRole), Qt::Checked);
    // 99 matches no protocol code, so the cell falls back to the column title.
    conn->setProtocol(99);
    EXPECT_EQ(m.data(idx(C::kProtocol), Qt::DisplayRole).toString(), QStringLiteral("Protocol"));

    // Edit values are popup indexes: 3 on direction is Any, 1 on protocol is UDP.
    EXPECT_TRUE(m.setData(idx(C::kDirection), 3, Qt::EditRole));
    EXPECT_EQ(conn->direction(), ConnDirection::kAny);
    EXPECT_TRUE(m.setData(idx(C::kProtocol), 1, Qt::EditRole));
    EXPECT_EQ(conn->protocol(), ConnProtocol::kUdp);
    EXPECT_TRUE(m.setData(idx(C::kEndpoint), 1, Qt::EditRole));
    EXPECT_EQ(conn->endpoint(), ConnEndpoint::kRemote);
    // 7 is past the endpoint popup's last index 2, so the edit is refused and Remote stays.
    EXPECT_FALSE(m.setData(idx(C::kEndpoint), 7, Qt::EditRole));
    EXPECT_EQ(conn->endpoint(), ConnEndpoint::kRemote);

    EXPECT_TRUE(m.setData(idx(C::kOnOff), Qt::Unchecked, Qt::CheckStateRole));
    EXPECT_EQ(conn->enabled(), RuleFlag::kOff);
    EXPECT_TRUE(m.setData(idx(C::kOnOff), Qt::Checked, Qt::CheckStateRole));
    EXPECT_EQ(conn->enabled(), RuleFlag::kOn);

    // The texts are applied in turn, so a refused one leaves the range set by the last accepted
    // edit: after 1000-2000 the three bad inputs keep 1000-2000. An empty text is accepted and
    // clears the range to 0-0.
    struct Port {
        QString text;
        bool ok;
        std::uint32_t beg, end;
    } ports[] = {{"443", true, 443, 443},
                 {"1000-2000", true, 1000, 2000},
                 {"http", false, 1000, 2000},
                 {"70000", false, 1000, 2000},
                 {"1-2-3", false, 1000, 2000},
                 {"", true, 0, 0}};
    for (const Port& p : ports) {
        SCOPED_TRACE(p.text.toStdString());
        EXPECT_EQ(m.setData(idx(C::kPort), p.text, Qt::EditRole), p.ok);
        EXPECT_EQ(conn->port()->beg(), p.beg);
        EXPECT_EQ(conn->port()->end(), p.end);
    }
    // The three refusals are http, 70000 and 1-2-3.
    EXPECT_EQ(rejected.count(), 3);

    // The old address object is kept to check that an edit installs a new one rather than changing
    // the one shared with the rule.
    const auto before = conn->addr();
    EXPECT_TRUE(m.setData(idx(C::kAddress), QStringLiteral("10.0.0.1-10.0.0.9"), Qt::EditRole));
    EXPECT_EQ(m.data(idx(C::kAddress), Qt::DisplayRole).toString(), QStringLiteral("10.0.0.1-10.0.0.9"));
    EXPECT_EQ(before->stringValue(), "*");  // a new address; one shared with the rule stays
    // 300 is no valid octet, so the edit is refused and the earlier range still shows.
    EXPECT_FALSE(m.setData(idx(C::kAddress), QStringLiteral("300.1.1.1"), Qt::EditRole));
    EXPECT_EQ(m.data(idx(C::kAddress), Qt::DisplayRole).toString(), QStringLiteral("10.0.0.1-10.0.0.9"));
    ASSERT_EQ(rejected.count(), 4);
    // The second signal argument carries the column of the refused cell.
    EXPECT_EQ(rejected.last().at(1).toInt(), static_cast<int>(C::kAddress));

    // Indexes -1 and 1 lie outside the single row and change nothing.
    m.delConnAtIndex(-1);
    m.delConnAtIndex(1);
    EXPECT_EQ(m.count(), 1);
    m.delConnAtIndex(0);
    EXPECT_EQ(m.count(), 0);
}

TEST(SheetModels, ApplicationOutline) {
    ApplOutlineDataSource m;
    Tester tester(&m, Tester::FailureReportingMode::Fatal);
    // Builds an application whose list holds the given paths in order.
    auto appl = [](std::vector<std::string> paths) {
        auto a = std::make_shared<TarvelleAppl>();
        List l;
        for (auto& p : paths) l.emplace_back(p);
        a->setAppls(l);
        return a;
    };
    m.addAppl(appl({"/opt/A.app/Contents/MacOS/A", "/usr/bin/b"}));
    m.addAppl(appl({"/"}));
    m.addAppl(appl({"plain"}));
    // The label joins each path's last component with " <- "; "/" and "plain" give empty labels.
    EXPECT_EQ(m.data(m.index(0, 1), Qt::DisplayRole).toString(), QStringLiteral("A <- b"));
    EXPECT_EQ(m.data(m.index(1, 1), Qt::DisplayRole).toString(), QString());
    EXPECT_EQ(m.data(m.index(2, 1), Qt::DisplayRole).toString(), QString());
    // An application's child rows are its paths; row 0 under application 1 shows its only path,
    // "/".
    const QModelIndex path = m.index(0, 1, m.index(1, 0));
    EXPECT_EQ(m.data(path, Qt::DisplayRole).toString(), QStringLiteral("/"));
    EXPECT_EQ(m.rowCount(m.index(0, 0)), 2);

    // A path row has no flag; no value toggles an application's.
    const QModelIndex pathFlag = m.index(0, 0, m.index(0, 0));
    EXPECT_FALSE(m.setData(pathFlag, Qt::Checked, Qt::CheckStateRole));
    EXPECT_FALSE(m.data(pathFlag, Qt::CheckStateRole).isValid());
    // The value passed is ignored: each call toggles the flag, first to on and then back to 0.
    EXPECT_TRUE(m.setData(m.index(0, 0), QVariant(), Qt::CheckStateRole));
    EXPECT_EQ(m.appls()[0]->enabled(), RuleFlag::kOn);
    EXPECT_TRUE(m.setData(m.index(0, 0), QVariant(), Qt::CheckStateRole));
    EXPECT_EQ(m.appls()[0]->enabled(), 0u);

    // The buttons act on the selected outline row.
    m.addApplication(m.index(1, 0, m.index(0, 0)), "/usr/bin/c");
    EXPECT_EQ(m.data(m.index(0, 1), Qt::DisplayRole).toString(), QStringLiteral("A <- b <- c"));
    // With the only path of application 1 selected, the application count drops from 3 to 2.
    m.deleteApplication(m.index(0, 0, m.index(1, 0)));
    EXPECT_EQ(m.count(), 2);
    // An invalid index makes delete do nothing, while add with nothing selected appends a new
    // application.
    m.deleteApplication({});
    EXPECT_EQ(m.count(), 2);
    m.addApplication({}, "/usr/bin/d");
    EXPECT_EQ(m.count(), 3);
}

}  // namespace
}  // namespace tarvelle

namespace tarvelle {
namespace {

// What a view may do with each table: the connection cells all edit, the
// account tables only tick, the outline only ticks applications and takes no drops.
TEST(SheetModels, EditingAndDropsPerTable) {
    ConnTableDataSource conns;
    UserTableDataSource users;
    ApplOutlineDataSource appls;
    Tester connTester(&conns, Tester::FailureReportingMode::Fatal);
    Tester userTester(&users, Tester::FailureReportingMode::Fatal);
    Tester applTester(&appls, Tester::FailureReportingMode::Fatal);
    conns.addConn(ConnTableDataSource::newConnection());
    users.addUser(std::make_shared<TarvelleUser>());
    auto a = std::make_shared<TarvelleAppl>();
    a->setAppls(List{ListItem{std::string("/usr/bin/a")}});
    appls.addAppl(a);
    const QModelIndex path = appls.index(0, 1, appls.index(0, 0));

    // Each case gives the editable and checkable flags expected of one cell; only the connection
    // on/off cell ticks without editing.
    struct Case {
        const char* what;
        QModelIndex index;
        bool editable, checkable;
    } cases[] = {
        {"connection on/off", conns.index(0, ConnTableDataSource::kOnOff), false, true},
        {"connection address", conns.index(0, ConnTableDataSource::kAddress), true, false},
        {"connection endpoint", conns.index(0, ConnTableDataSource::kEndpoint), true, false},
        {"user enabled", users.index(0, 0), false, true},
        {"user id", users.index(0, 1), false, false},
        {"user name", users.index(0, 2), false, false},
        {"application enabled", appls.index(0, 0), false, true},
        {"application label", appls.index(0, 1), false, false},
        {"path", path, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bool(c.index.flags() & Qt::ItemIsEditable), c.editable);
        EXPECT_EQ(bool(c.index.flags() & Qt::ItemIsUserCheckable), c.checkable);
    }
    // Out-of-range children are no items.
    EXPECT_FALSE(appls.index(1, 0, appls.index(0, 0)).isValid());
    EXPECT_FALSE(appls.index(-1, 0).isValid());
    EXPECT_FALSE(appls.index(1, 0).isValid());
    EXPECT_EQ(appls.rowCount(path), 0);
    // No drop changes the outline, whatever is offered.
    std::unique_ptr<QMimeData> data(appls.mimeData({appls.index(0, 0)}));
    // The outline may give no mime data at all; when it does, neither the check nor the drop
    // accepts it.
    if (data) {
        EXPECT_FALSE(appls.canDropMimeData(data.get(), Qt::MoveAction, 0, 0, {}));
        EXPECT_FALSE(appls.dropMimeData(data.get(), Qt::CopyAction, 0, 0, {}));
    }
    EXPECT_FALSE(appls.flags(appls.index(0, 0)) & Qt::ItemIsDropEnabled);
    EXPECT_EQ(appls.count(), 1);
    EXPECT_EQ(appls.rowCount(appls.index(0, 0)), 1);
}

// The connection table reorders as the user and group tables do.
TEST(SheetModels, ConnectionDragReorders) {
    ConnTableDataSource m;
    Tester tester(&m, Tester::FailureReportingMode::Fatal);
    for (std::uint32_t port : {1u, 2u, 3u}) {
        auto c = ConnTableDataSource::newConnection();
        c->setPort(std::make_shared<TarvellePort>(port, port));
        m.addConn(c);
    }
    // Two cells of row 2 are dragged, yet the row must move once, leaving ports 3,1,2.
    std::unique_ptr<QMimeData> data(m.mimeData({m.index(2, 0), m.index(2, 3)}));
    ASSERT_TRUE(m.dropMimeData(data.get(), Qt::MoveAction, 0, 0, {}));
    std::vector<std::uint32_t> order;
    for (const auto& c : m.entries()) order.push_back(c->port()->beg());
    EXPECT_EQ(order, (std::vector<std::uint32_t>{3, 1, 2}));
    // A user row is not a connection.
    UserTableDataSource users;
    users.addUser(std::make_shared<TarvelleUser>());
    std::unique_ptr<QMimeData> user(users.mimeData({users.index(0, 0)}));
    // A user row's mime data must be refused by the connection table.
    EXPECT_FALSE(m.canDropMimeData(user.get(), Qt::MoveAction, 0, 0, {}));
}

}  // namespace
}  // namespace tarvelle
