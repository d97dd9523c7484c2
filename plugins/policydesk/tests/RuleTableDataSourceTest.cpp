// The rule table model without a kernel: what it holds and shows, and what its
// edits and drops queue on a client that is not started.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QMimeData>
#include <QSignalSpy>
#include <memory>

#include "support/PolicydeskTestSupport.h"
#include "RuleTableDataSource.h"
#include "client/Utilities.h"

using namespace tarvelle;
using namespace tarvelle::test;

namespace {

// A client that is never started keeps every send in its queue, where sent reads it back.
class RuleModel : public ::testing::Test {
protected:
    // The queue takes four transactions, which the full-queue test overflows with six sends.
    Tarvelle client{[] {
        ClientSettings s = fastSettings();
        s.sendQueueLimit = 4;
        return s;
    }()};
    // The account maps are keyed by the id as text. They give uid 0 the name root and gid 27 the
    // name sudo for the User and Group columns.
    AccountList users = std::make_shared<const AccountMap>(
        AccountMap{{"0", AccountEntry{std::string("root"), std::nullopt, 0}}});
    AccountList groups = std::make_shared<const AccountMap>(
        AccountMap{{"27", AccountEntry{std::string("sudo"), std::nullopt, 27}}});
    // The accounts are read through callbacks, so the model sees whatever the fixture's lists hold
    // when it asks.
    RuleTableDataSource model{QStringLiteral("Perm Conn"), client,
                              RuleTableDataSource::Accounts{[this] { return users; }, [this] { return groups; }}};

    // Drains the send queue, so each call returns only what was queued since the last one.
    std::vector<std::shared_ptr<RuleTrans>> sent() {
        std::vector<std::shared_ptr<RuleTrans>> out;
        while (TransRef t = client.getNextTransFromSendQueue()) out.push_back(std::dynamic_pointer_cast<RuleTrans>(t));
        return out;
    }
    std::vector<std::uint32_t> order() const {
        std::vector<std::uint32_t> ids;
        for (const RuleRef& r : model.getRulesArray()) ids.push_back(r->uniqueId().value_or(0));
        return ids;
    }
    std::vector<std::uint32_t> positions() const {
        std::vector<std::uint32_t> out;
        for (const RuleRef& r : model.getRulesArray()) out.push_back(r->position().value_or(0));
        return out;
    }
    // Reads a cell by column title through objectValue, the raw value instead of a display role.
    QVariant cell(const char* column, int row = 0) { return model.objectValue(QString::fromLatin1(column), row); }
    QModelIndex at(int row, const char* column) {
        return model.index(row, RuleTableDataSource::columnOf(QString::fromLatin1(column)));
    }
    // Unique ids 100 upward, with listed positions 1 to n.
    void fill(int n) {
        for (int i = 0; i < n; ++i) model.addRule(editorRule(100 + i, i + 1));
    }
};

// The column count is 16 whether or not rules are held.
TEST_F(RuleModel, EmptyModelHasNoRowsWithOrWithoutFilters) {
    EXPECT_EQ(model.rowCount(), 0);
    model.filterByCategory(RuleCategory::kMain);
    model.filterByType(RuleList::kProcess);
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(model.ruleAtIndexUsingCategoryFilter(0, true), nullptr);
    EXPECT_EQ(model.columnCount(), 16);
}

// An index equal to or past the count, or negative, appends; 0 and 1 insert there. Every add
// renumbers positions 1 to 4.
TEST_F(RuleModel, AddAtIndexAppendsOutOfRangeAndRenumbers) {
    struct Case {
        int index;
        std::vector<std::uint32_t> order;
    };
    for (const Case& c : {Case{3, {100, 101, 102, 9}}, Case{4, {100, 101, 102, 9}}, Case{-1, {100, 101, 102, 9}},
                          Case{0, {9, 100, 101, 102}}, Case{1, {100, 9, 101, 102}}}) {
        SCOPED_TRACE(c.index);
        model.delAll();
        fill(3);
        model.addRule(editorRule(9, 77), c.index);  // its listed position does not matter
        EXPECT_EQ(order(), c.order);
        EXPECT_EQ(positions(), (std::vector<std::uint32_t>{1, 2, 3, 4}));
    }
}

// Unique id 101 matches the rule at row 1. Its values are copied onto the held object, which stays
// at row 1 even though index 2 was asked for.
TEST_F(RuleModel, AnEqualRuleUpdatesTheHeldOneInPlace) {
    fill(3);
    RuleRef held = model.ruleAtIndex(1);
    RuleRef again = editorRule(101, 3);
    again->setAction(RuleAction::kDeny);
    model.addRule(again, 2);
    EXPECT_EQ(model.rowCount(), 3);
    EXPECT_EQ(model.ruleAtIndex(1), held);  // the held object, not the new one
    EXPECT_EQ(held->action(), RuleAction::kDeny);
    EXPECT_EQ(positions(), (std::vector<std::uint32_t>{1, 2, 3}));
    // Rules without identity equal nothing: both are kept.
    auto bare = std::make_shared<TarvelleRule>();
    model.addRule(bare);
    model.addRule(std::make_shared<TarvelleRule>(bare->values()));
    EXPECT_EQ(model.count(), 5);
}

// Under a filter, a row indexes only the matching rules, in list order. A row past the last match
// yields nullptr.
TEST_F(RuleModel, FiltersMapRowsToShownRulesInListOrder) {
    // Five rules, two of them Main (the second is a Process rule).
    model.addRule(editorRule(1, 1, RuleCategory::kSystem));
    model.addRule(editorRule(2, 2, RuleCategory::kMain));
    model.addRule(editorRule(3, 3, RuleCategory::kQuit, RuleList::kProcess));
    model.addRule(editorRule(4, 4, RuleCategory::kMain, RuleList::kProcess));
    model.addRule(editorRule(5, 5, RuleCategory::kReboot));

    model.filterByCategory(RuleCategory::kMain);
    ASSERT_EQ(model.rowCount(), 2);
    // Main rules are 2 and 4, so row 1 is rule 4 and row 2 does not exist.
    EXPECT_EQ(model.ruleAtIndexUsingCategoryFilter(1, true)->uniqueId(), 4u);
    EXPECT_EQ(model.ruleAtIndexUsingCategoryFilter(2, true), nullptr);
    // The type filter combines with the category filter: only rule 4 is both Main and Process.
    model.filterByType(RuleList::kProcess);
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.ruleAtIndexUsingCategoryFilter(0, true)->uniqueId(), 4u);
    EXPECT_EQ(model.ruleAtIndexUsingCategoryFilter(1, true), nullptr);
    // Another category filter asked for explicitly, with the type filter in force.
    EXPECT_EQ(model.ruleAtIndexWithCategoryFilter(0, RuleCategory::kQuit)->uniqueId(), 3u);
    // Without the model's filter the row is the list index.
    EXPECT_EQ(model.ruleAtIndexUsingCategoryFilter(0, false)->uniqueId(), 1u);

    // Changes under a filter keep rows and list in step.
    model.addRule(editorRule(6, 1, RuleCategory::kMain, RuleList::kProcess), 0);
    model.delRuleWithId(0);  // no rule has it
    EXPECT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.ruleAtIndexUsingCategoryFilter(0, true)->uniqueId(), 6u);
    // Moving rule 6 to list index 5, past rule 4, makes it row 1 under the filter.
    RuleRef moved = model.ruleAtIndex(0);
    model.moveRule(moved, 5);
    EXPECT_EQ(model.ruleAtIndexUsingCategoryFilter(1, true), moved);
    ValueMap values = moved->values();
    values["category"] = RuleCategory::kSystem;
    // The values replace those of the rule at list index 5. Rule 6 becomes System and drops out of
    // the rows, leaving one.
    model.setRuleValues(5, values);
    EXPECT_EQ(model.rowCount(), 1);

    // Category kNone shows all categories, and nullopt clears the type filter.
    model.filterByCategory(RuleCategory::kNone);  // "All Rules"
    model.filterByType(std::nullopt);
    EXPECT_EQ(model.rowCount(), 6);
}

TEST_F(RuleModel, EveryColumnShowsItsCell) {
    RuleRef r = editorRule(255, 1);
    r->setMatchCount(42);
    r->setRuleId(17);
    r->setInterface(std::string("#wired"));
    // The last match time is set as a raw seconds value under "last_match_sec".
    r->setObject(Value{std::uint32_t{1700000100}}, "last_match_sec");
    auto u0 = std::make_shared<TarvelleUser>();
    u0->setUid(0);
    auto u600 = std::make_shared<TarvelleUser>();
    u600->setUid(600);
    u600->setEnabled(RuleFlag::kOff);  // shown whether enabled or not
    r->setUser(List{ListItem{CodableRef(u0)}, ListItem{CodableRef(u600)}});
    auto g = std::make_shared<TarvelleGroup>();
    g->setGid(27);
    r->setGroup(List{ListItem{CodableRef(g)}});
    model.addRule(r);
    // Plain addresses, so the Address case below matches the form without service names.
    model.showServiceNames(false);

    // Renders seconds since the epoch through Utilities::dateToString, as the date columns are
    // expected to.
    const auto date = [](std::int64_t s) {
        return QString::fromStdString(
            Utilities::dateToString(std::chrono::system_clock::time_point{} + std::chrono::seconds(s)));
    };
    struct Case {
        const char* column;
        QVariant value;
    };
    // Pop-up and switch columns give an index, switches 1 for on. The unique id 255 shows as eight
    // hex digits, 0x000000ff. Uid 0 shows the name root from the map, while uid 600, absent from
    // the map and disabled, shows as its number. A column title the model does not know is
    // returned as is.
    for (const Case& c : {
             Case{"On", 1},
             Case{"Address", QString::fromStdString(*r->fancyAddressesWithServiceNames(false))},
             Case{"Action", 0},
             Case{"Application", QStringLiteral("/usr/bin/example")},
             Case{"Count", 42u},
             Case{"Last", date(1700000100)},
             Case{"Created", date(1700000000)},
             Case{"Unique ID", QStringLiteral("0x000000ff")},
             Case{"List", QStringLiteral("Connection")},
             Case{"Logging", 0},
             Case{"Position", 1u},
             Case{"Category", 0},
             Case{"User", QStringLiteral("root, 600")},
             Case{"Group", QStringLiteral("sudo")},
             Case{"Rule ID", 17u},
             Case{"Interface", QStringLiteral("#wired")},
             Case{"Something", QStringLiteral("Something")},
         }) {
        SCOPED_TRACE(c.column);
        EXPECT_EQ(cell(c.column), c.value);
    }
    EXPECT_EQ(cell("Address").toString().toStdString(), "192.168.1.10:443");
    model.showServiceNames(true);
    EXPECT_EQ(cell("Address").toString().toStdString(), *r->fancyAddressesWithServiceNames(true));
    // What the table draws: titles for the pop-ups, boxes for the switches.
    EXPECT_EQ(model.data(at(0, "Action"), Qt::DisplayRole), QStringLiteral("Allow"));
    EXPECT_EQ(model.data(at(0, "On"), Qt::CheckStateRole), Qt::Checked);
    EXPECT_EQ(model.data(at(0, "Logging"), Qt::CheckStateRole), Qt::Unchecked);
}

// A bare rule shows empty text for missing values and "*" for a missing application or address.
TEST_F(RuleModel, MissingValuesAndOtherCodes) {
    auto bare = std::make_shared<TarvelleRule>();
    model.addRule(bare);
    for (const char* column : {"Count", "Last", "Created", "Unique ID", "List", "User", "Group", "Rule ID",
                               "Interface"}) {
        SCOPED_TRACE(column);
        EXPECT_EQ(cell(column), QString());
    }
    EXPECT_EQ(cell("Application"), QStringLiteral("*"));
    EXPECT_EQ(cell("Address"), QStringLiteral("*"));
    EXPECT_EQ(cell("Position"), 1u);  // renumbered when added

    struct Code {
        std::uint32_t action, category, list;
        QVariant actionCell, categoryCell, listCell;
    };
    // Codes map to pop-up indexes: action None shows 4, category System shows 3 and category None
    // shows 4. A code with no index, action 64 or category 3, shows the column's own title; an
    // unknown list, 99, shows "Unknown".
    for (const Code& c : {Code{RuleAction::kDeny, RuleCategory::kQuit, RuleList::kData, 1, 1, "Data"},
                          Code{RuleAction::kAsk, RuleCategory::kReboot, RuleList::kProcess, 2, 2, "Process"},
                          Code{RuleAction::kNone, RuleCategory::kSystem, RuleList::kNone, 4, 3, "None"},
                          Code{64, RuleCategory::kNone, 99, "Action", 4, "Unknown"},
                          Code{RuleAction::kAllow, 3, 2, 0, "Category", "Connection"}}) {
        SCOPED_TRACE(c.action);
        bare->setAction(c.action);
        bare->setCategory(c.category);
        bare->setListType(c.list);
        EXPECT_EQ(cell("Action"), c.actionCell);
        EXPECT_EQ(cell("Category"), c.categoryCell);
        EXPECT_EQ(cell("List"), c.listCell);
    }
    // A companion rule shows "Magic" whatever its action.
    bare->setMWLRuleId(1);
    EXPECT_EQ(cell("Action"), 3);
    // A last match exactly at 1970 and a creation time 0 show nothing.
    bare->setObject(Value{std::uint32_t{0}}, "last_match_sec");
    bare->setCreated(0);
    EXPECT_EQ(cell("Last"), QString());
    EXPECT_EQ(cell("Created"), QString());
    // An application entry with an empty path.
    auto appl = std::make_shared<TarvelleAppl>();
    appl->setAppl("");
    bare->setApplication(List{ListItem{CodableRef(appl)}});
    EXPECT_EQ(cell("Application"), QStringLiteral("*"));
}

// A switch click returns false because the model itself does not change. It queues an update
// carrying a changed copy, which the rule id 31 addresses.
TEST_F(RuleModel, CheckBoxesSendAChangedCopyAndWaitForTheEcho) {
    RuleRef r = editorRule(5, 1);
    r->setOnOff(RuleFlag::kOff);
    r->setRuleId(31);
    model.addRule(r);
    EXPECT_EQ(model.data(at(0, "On"), Qt::CheckStateRole), Qt::Unchecked);

    EXPECT_FALSE(model.setData(at(0, "On"), Qt::Checked, Qt::CheckStateRole));
    EXPECT_FALSE(model.setData(at(0, "Logging"), Qt::Checked, Qt::CheckStateRole));
    // Pop-up edits take the index: category 4 is None and action 1 is Deny.
    model.setData(at(0, "Category"), 4, Qt::EditRole);  // "None"
    model.setData(at(0, "Action"), 1, Qt::EditRole);    // "Deny"
    const auto updates = sent();
    ASSERT_EQ(updates.size(), 4u);
    for (const auto& u : updates) {
        EXPECT_EQ(u->mesg()->act2(), Act2::kUpdate);
        EXPECT_EQ(u->mesg()->tran(), 0u);  // no reply asked for
        EXPECT_EQ(u->mesg()->arg1(), 31u);
        // Each update carries a copy, never the held rule.
        EXPECT_NE(u->record(), r);
    }
    EXPECT_EQ(updates[0]->record()->onOff(), RuleFlag::kOn);
    EXPECT_EQ(updates[1]->record()->logging(), RuleFlag::kOn);
    EXPECT_EQ(updates[2]->record()->category(), RuleCategory::kNone);
    EXPECT_EQ(updates[3]->record()->action(), RuleAction::kDeny);
    // The shown rule is untouched until the echo.
    EXPECT_EQ(model.data(at(0, "On"), Qt::CheckStateRole), Qt::Unchecked);
    EXPECT_EQ(r->onOff(), RuleFlag::kOff);
    EXPECT_EQ(r->category(), RuleCategory::kMain);

    // Unchecking sends off (2).
    r->setOnOff(RuleFlag::kOn);
    model.setData(at(0, "On"), Qt::Unchecked, Qt::CheckStateRole);
    EXPECT_EQ(sent().at(0)->record()->onOff(), RuleFlag::kOff);
}

// A companion shows Magic, and its action pop-up queues nothing.
TEST_F(RuleModel, ACompanionRuleSendsNoActionChange) {
    RuleRef r = editorRule(5, 1);
    r->setMBLRuleId(1);
    model.addRule(r);
    EXPECT_EQ(model.data(at(0, "Action"), Qt::DisplayRole), QStringLiteral("Magic"));
    model.setData(at(0, "Action"), 1, Qt::EditRole);
    EXPECT_TRUE(sent().empty());
    // Other cells of a companion rule still edit.
    model.setData(at(0, "On"), Qt::Unchecked, Qt::CheckStateRole);
    EXPECT_EQ(sent().size(), 1u);
}

// Six sends against a limit of four queue four; the two that fail are reported with the
// exception's name. The held rule keeps its on state.
TEST_F(RuleModel, AFullSendQueueIsReportedAndTheModelStaysUsable) {
    fill(1);
    QSignalSpy failed(&model, &RuleTableDataSource::sendFailed);
    for (int i = 0; i < 6; ++i) model.setData(at(0, "On"), Qt::Unchecked, Qt::CheckStateRole);
    EXPECT_EQ(failed.count(), 2);
    EXPECT_EQ(failed.front().at(0).toString(), "AddTransException");
    EXPECT_EQ(sent().size(), 4u);
    EXPECT_EQ(model.ruleAtIndex(0)->onOff(), RuleFlag::kOn);
    // A drop that cannot be queued either.
    fill(3);
    for (int i = 0; i < 4; ++i) model.setData(at(0, "On"), Qt::Unchecked, Qt::CheckStateRole);
    std::unique_ptr<QMimeData> drag(model.mimeData({model.index(0, 0)}));
    EXPECT_FALSE(model.dropMimeData(drag.get(), Qt::MoveAction, 3, 0, {}));
    EXPECT_EQ(failed.count(), 3);
}

// The four-rule examples: the sent update carries the target's position on a
// copy; the held rules do not move until the echo.
TEST_F(RuleModel, DragSendsACopyWithTheTargetsPosition) {
    // Dropping above a row below the source lands at the position of the row just above the drop
    // point. Dropping above a row at or above it lands at that row's position. From 0 above 3
    // gives 3, from 3 above 0 gives 1.
    struct Case {
        int from, dropAbove;
        std::uint32_t position;
    };
    fill(4);
    for (int i = 0; i < 4; ++i) model.ruleAtIndex(i)->setRuleId(10 + i);
    for (const Case& c : {Case{0, 3, 3}, Case{3, 0, 1}, Case{1, 4, 4}, Case{2, 0, 1}}) {
        SCOPED_TRACE(c.from);
        // Two indexes of the same row make one drag; dragIndex records its source row.
        std::unique_ptr<QMimeData> drag(model.mimeData({model.index(c.from, 1), model.index(c.from, 0)}));
        ASSERT_TRUE(drag->hasFormat(RuleTableDataSource::kDragType));
        EXPECT_EQ(model.dragIndex(), c.from);
        ASSERT_TRUE(model.canDropMimeData(drag.get(), Qt::MoveAction, c.dropAbove, 0, {}));
        // The drop returns false even when accepted: the held rows do not move, and dragIndex goes
        // back to 0.
        EXPECT_FALSE(model.dropMimeData(drag.get(), Qt::MoveAction, c.dropAbove, 0, {}));
        const auto updates = sent();
        ASSERT_EQ(updates.size(), 1u);
        EXPECT_EQ(updates[0]->mesg()->arg1(), 10u + c.from);
        EXPECT_EQ(updates[0]->record()->position(), c.position);
        EXPECT_EQ(model.dragIndex(), 0);
        EXPECT_EQ(order(), (std::vector<std::uint32_t>{100, 101, 102, 103}));
        EXPECT_EQ(positions(), (std::vector<std::uint32_t>{1, 2, 3, 4}));
    }
    // Dropping below the last row (Qt: no row) counts as above the row count.
    std::unique_ptr<QMimeData> drag(model.mimeData({model.index(1, 0)}));
    // Row -1 counts as above row 4, so rule 101 from row 1 is sent with position 4.
    EXPECT_FALSE(model.dropMimeData(drag.get(), Qt::MoveAction, -1, -1, {}));
    EXPECT_EQ(sent().at(0)->record()->position(), 4u);
}

// Each refused case leaves the queue empty, which the last line checks once for all of them.
TEST_F(RuleModel, RefusedDropsSendNothing) {
    fill(4);
    std::unique_ptr<QMimeData> drag(model.mimeData({model.index(1, 0)}));
    struct Case {
        const char* what;
        int row;
        QModelIndex parent;
    };
    for (const Case& c : {Case{"onto a row", -1, model.index(2, 0)}, Case{"above itself", 1, {}},
                          Case{"just below itself", 2, {}}}) {
        SCOPED_TRACE(c.what);
        // Onto a row means a valid parent. Above itself or just below itself would leave the rule
        // where it is.
        EXPECT_FALSE(model.canDropMimeData(drag.get(), Qt::MoveAction, c.row, 0, c.parent));
        EXPECT_FALSE(model.dropMimeData(drag.get(), Qt::MoveAction, c.row, 0, c.parent));
    }
    QMimeData other;
    other.setText("x");
    // Data without kDragType is refused.
    EXPECT_FALSE(model.canDropMimeData(&other, Qt::MoveAction, 3, 0, {}));
    EXPECT_TRUE(sent().empty());
}

TEST_F(RuleModel, UnderAFilterTheDragLandsBesideTheShownRule) {
    model.addRule(editorRule(1, 1, RuleCategory::kMain));
    model.addRule(editorRule(2, 2, RuleCategory::kSystem));
    model.addRule(editorRule(3, 3, RuleCategory::kMain));
    model.addRule(editorRule(4, 4, RuleCategory::kSystem));
    model.addRule(editorRule(5, 5, RuleCategory::kMain));
    model.filterByCategory(RuleCategory::kMain);
    // Shown: 1, 3, 5. Row 0 dropped above row 2 lands at rule 3's position.
    std::unique_ptr<QMimeData> drag(model.mimeData({model.index(0, 0)}));
    model.dropMimeData(drag.get(), Qt::MoveAction, 2, 0, {});
    const auto updates = sent();
    ASSERT_EQ(updates.size(), 1u);
    // The sent rule is rule 1, whose shown row 0 maps through the filter to its list index.
    EXPECT_EQ(updates[0]->record()->uniqueId(), 1u);
    EXPECT_EQ(updates[0]->record()->position(), 3u);
}

// The tester checks the model's signals and structure after each step and stops the test at the
// first breach. Adds, moves, edits into and out of the filter, deletes and filter changes all run
// under it.
TEST_F(RuleModel, PassesTheItemModelTesterThroughChangesAndFilters) {
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    fill(6);
    model.addRule(editorRule(50, 1, RuleCategory::kSystem), 0);
    model.filterByCategory(RuleCategory::kMain);
    model.addRule(editorRule(51, 3, RuleCategory::kMain), 2);
    model.moveRule(model.ruleAtIndex(1), 6);
    model.moveRule(model.ruleAtIndex(6), 0);
    ValueMap values = model.ruleAtIndex(2)->values();
    values["category"] = RuleCategory::kSystem;
    model.setRuleValues(2, values);
    values["category"] = RuleCategory::kMain;
    model.setRuleValues(2, values);
    model.delRuleAtIndex(3);
    model.delRule(model.ruleAtIndex(0));
    model.filterByType(RuleList::kConnection);
    model.filterByCategory(std::nullopt);
    model.moveRule(model.ruleAtIndex(0), 3);
    model.delAll();
    EXPECT_EQ(model.rowCount(), 0);
}

// The system's own rules (term 2) stand in the peer's list between the user's:
// held for their places, so that each place is the peer's position, and
// never shown.
TEST_F(RuleModel, SystemRulesHoldTheirPlacesUnseen) {
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    // As the peer sends them: with rule ids, 10 + the unique id.
    auto user = [](std::uint32_t uniqueId, std::uint32_t position) {
        RuleRef r = editorRule(uniqueId, position);
        r->setRuleId(10 + uniqueId);
        return r;
    };
    auto system = [&](std::uint32_t uniqueId, std::uint32_t position) {
        RuleRef r = user(uniqueId, position);
        r->setTerm(RuleTerm::kSystem);
        return r;
    };
    auto shown = [&] {
        std::vector<std::uint32_t> ids;
        for (int row = 0; row < model.rowCount(); ++row)
            ids.push_back(model.ruleAtIndexUsingCategoryFilter(row, true)->uniqueId().value_or(0));
        return ids;
    };
    // As a listing brings them: positions 1 to 5.
    for (const RuleRef& r : {system(90, 1), user(1, 2), system(91, 3), user(2, 4), user(3, 5)})
        model.placeRule(r, static_cast<int>(*r->position()) - 1);
    EXPECT_EQ(shown(), (std::vector<std::uint32_t>{1, 2, 3}));
    // Row 0 is rule 1, which shows the peer's position 2; row 2 is rule 3, which shows 5.
    EXPECT_EQ(model.data(at(0, "Position"), Qt::DisplayRole), "2");
    EXPECT_EQ(model.data(at(2, "Position"), Qt::DisplayRole), "5");

    // Row 0 dropped above row 2 goes after rule 2: rule 2's position in the peer.
    std::unique_ptr<QMimeData> drag(model.mimeData({model.index(0, 0)}));
    // Rule 1 at position 2 is dropped above rule 3 at position 5, so it lands after rule 2, whose
    // peer position is 4.
    model.dropMimeData(drag.get(), Qt::MoveAction, 2, 0, {});
    // An edit in place keeps the place, whatever the peer did meanwhile.
    model.setData(at(1, "On"), Qt::Unchecked, Qt::CheckStateRole);
    const auto updates = sent();
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0]->record()->uniqueId(), 1u);
    EXPECT_EQ(updates[0]->record()->position(), 4u);
    EXPECT_EQ(updates[1]->record()->uniqueId(), 2u);
    // An edit in place sends kUnchanged instead of a number.
    EXPECT_EQ(updates[1]->record()->position(), RulePosition::kUnchanged);

    // The echo of the drop: the peer now has rule 1 at 4.
    model.updateRuleWithId(11, user(1, 4));
    EXPECT_EQ(order(), (std::vector<std::uint32_t>{90, 91, 2, 1, 3}));
    EXPECT_EQ(positions(), (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(shown(), (std::vector<std::uint32_t>{2, 1, 3}));
    // A listing that finds the table out of the peer's order puts it right.
    model.placeRule(user(3, 1), 0);
    model.placeRule(system(90, 2), 1);
    EXPECT_EQ(order(), (std::vector<std::uint32_t>{3, 90, 91, 2, 1}));
    EXPECT_EQ(shown(), (std::vector<std::uint32_t>{3, 2, 1}));
    // Under a filter too.
    model.filterByCategory(RuleCategory::kMain);
    RuleRef other = user(2, 3);
    other->setCategory(RuleCategory::kSystem);
    // Rule 2 becomes System and leaves the Main rows. Rule 1 moves to position 1.
    model.updateRuleWithId(12, other);
    model.updateRuleWithId(11, user(1, 1));
    EXPECT_EQ(shown(), (std::vector<std::uint32_t>{1, 3}));
    // Rule id 101 is 10 + 91, system rule 91, so no row changes. The list closes up and is
    // renumbered 1 to 4.
    model.delRuleWithId(101);  // a system rule goes: the rows stay
    EXPECT_EQ(shown(), (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(order(), (std::vector<std::uint32_t>{1, 3, 90, 2}));
    EXPECT_EQ(positions(), (std::vector<std::uint32_t>{1, 2, 3, 4}));
}

// The total sums match counts, 5 + 7 = 12, and drops to 7 when rule 1 is deleted.
TEST_F(RuleModel, MatchTotalFollowsAddsAndDeletesByIndex) {
    RuleRef a = editorRule(1, 1);
    a->setMatchCount(5);
    RuleRef b = editorRule(2, 2);
    b->setMatchCount(7);
    model.addRule(a);
    model.addRule(b);
    EXPECT_EQ(model.matchCountTotal(), 12);
    model.delRuleAtIndex(0);
    EXPECT_EQ(model.matchCountTotal(), 7);
    // Index -1 and rule id 99 match nothing, so the count stays 1.
    model.delRuleAtIndex(-1);
    model.delRuleWithId(99);
    EXPECT_EQ(model.count(), 1);
}

}  // namespace
