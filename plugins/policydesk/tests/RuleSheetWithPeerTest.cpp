// A sheet save against the real tarvelle-kpeer: what the peer holds afterwards.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTreeView>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "PeerControl.h"
#include "support/PolicydeskTestSupport.h"
#include "RuleEditorController.h"
#include "RuleSheet.h"
#include "RuleSheetSaver.h"
#include "RuleTableDataSource.h"
#include "SheetModels.h"
#include "support/KernelPeerProcess.h"

using namespace tarvelle;
using namespace tarvelle::test;
using tarvelle::test::KernelPeerProcess;

namespace {

// Asks the peer's control socket for "rules" and returns that member of the answer. With no answer
// it returns an empty array, so a poll inside eventually sees zero rules instead of failing.
nlohmann::json peerRules() {
    auto answer = kpeer::controlRequest(Paths::kpeerTestControlSocket(), std::string("rules"));
    return answer ? (*answer)["rules"] : nlohmann::json::array();
}

// The unique ids of one list and term, in the peer's order.
std::vector<std::uint32_t> peerOrder(std::uint32_t list, std::uint32_t term) {
    // Keeps the peer's order. A record missing "list", "term" or "uniqueid" reads as 0, so it
    // matches only list or term 0 and contributes id 0.
    std::vector<std::uint32_t> ids;
    for (const auto& r : peerRules())
        if (r.value("list", 0u) == list && r.value("term", 0u) == term) ids.push_back(r.value("uniqueid", 0u));
    return ids;
}

// The full records of a listing, as the peer sends them.
struct Listing {
    // heard appends while the test polls withId in eventually; the mutex keeps each append and
    // each search apart.
    std::mutex lock;
    std::vector<RuleRef> rules;
    void heard(const TransRef& t, const Transaction::Context&) {
        // Only bodies that cast to TarvelleRule are kept; any other transaction body is dropped.
        if (auto r = std::dynamic_pointer_cast<TarvelleRule>(t->body())) {
            std::lock_guard guard(lock);
            rules.push_back(r);
        }
    }
    // Linear search that returns the first record with that unique id, or nullptr while the
    // listing has not yet delivered it.
    RuleRef withId(std::uint32_t uniqueId) {
        std::lock_guard guard(lock);
        for (const auto& r : rules)
            if (r->uniqueId() == uniqueId) return r;
        return nullptr;
    }
};

// Inserts rule 77 through the client, reads it back from the peer, edits a copy's sheet state and
// saves it. The test then checks that the term change and every edited field arrive, along with
// the two companion rules.
TEST(RuleSheetWithPeer, TermChangeReachesThePeerWithEveryField) {
    AlertsAndDefaults defaults;
    KernelPeerProcess peer{KPEER_PATH};
    Tarvelle client(fastSettings());
    ASSERT_TRUE(client.start());

    // The rule lands in list kConnection, term 1, which the next line waits for.
    ASSERT_TRUE(TarvelleRule::insertRule(editorRule(77), false, nullptr, nullptr, nullptr, &client));
    ASSERT_TRUE(eventually([] { return peerOrder(RuleList::kConnection, 1).size() == 1; })) << peer.log();
    auto before = std::make_shared<Listing>();
    // The listing's records arrive asynchronously through Listing::heard on before, so the next
    // line waits for id 77.
    TarvelleRule::selectRule(0, RuleList::kConnection, 1, before, Transaction::selector(&Listing::heard), &client);
    ASSERT_TRUE(eventually([&] { return before->withId(77) != nullptr; })) << peer.log();
    // The editing copy is what save compares and sends; the listed record itself stays as the peer
    // sent it.
    const RuleRef table = RuleSheetSaver::editCopy(before->withId(77));

    RuleSheetState state = RuleSheetSaver::load(table.get());
    state.term = RuleTerm::kSystem;
    state.enabled = false;
    state.logging = true;
    state.stats = true;
    state.statFreqText = QStringLiteral("5");
    state.actionTitle = QStringLiteral("Ask");
    state.interfaceTitle = QStringLiteral("Any wired");
    // With both the white and black list switches on, save adds a deny and an allow companion,
    // which makes four sends instead of two.
    state.whiteList = state.blackList = true;
    state.alert = true;
    state.alertText = QStringLiteral("seen %remote_addr%");
    auto u = std::make_shared<TarvelleUser>();
    u->setUid(1000);
    u->setEnabled(RuleFlag::kOn);
    state.users = {u};
    // Moving the rule from term 1 to the system term is sent as a delete followed by an insert.
    // The companions come after these, deny at index 2 and allow at index 3, which the two ids
    // below rely on.
    const auto sent = RuleSheetSaver::save(table, state, &client);
    ASSERT_EQ(sent.size(), 4u);  // delete, insert, deny and allow companions
    const std::uint32_t allowId = sent[3]->uniqueId().value_or(0);
    const std::uint32_t denyId = sent[2]->uniqueId().value_or(0);

    // Waits for all three rules in the system term, then checks that term 1 no longer holds rule
    // 77.
    ASSERT_TRUE(eventually([] { return peerOrder(RuleList::kConnection, RuleTerm::kSystem).size() == 3; })) << peer.log();
    EXPECT_TRUE(peerOrder(RuleList::kConnection, 1).empty());
    const auto order = peerOrder(RuleList::kConnection, RuleTerm::kSystem);
    // Each insert goes in front, so the last sent, the allow companion, leads, and rule 77, sent
    // first, ends last.
    EXPECT_EQ(order, (std::vector<std::uint32_t>{allowId, denyId, 77}));

    // A second listing of the system term provides full records for all three rules, not just
    // their ids.
    auto after = std::make_shared<Listing>();
    TarvelleRule::selectRule(0, RuleList::kConnection, RuleTerm::kSystem, after, Transaction::selector(&Listing::heard),
                             &client);
    ASSERT_TRUE(eventually([&] { return after->withId(77) && after->withId(allowId) && after->withId(denyId); }));
    const TarvelleRule& r = *after->withId(77);
    EXPECT_EQ(r.onOff(), RuleFlag::kOff);
    EXPECT_EQ(r.logging(), RuleFlag::kOn);
    EXPECT_EQ(r.stats(), RuleFlag::kOn);
    EXPECT_EQ(r.statFreq(), 5u);
    EXPECT_EQ(r.action(), RuleAction::kAsk);
    ASSERT_TRUE(r.interface());
    // The interface title "Any wired" is stored as "#wired".
    EXPECT_EQ(*r.interface(), "#wired");
    ASSERT_TRUE(r.user());
    ASSERT_EQ(r.user()->size(), 1u);
    // Each user list item is a variant; the user record sits in its CodableRef alternative.
    EXPECT_EQ(std::dynamic_pointer_cast<TarvelleUser>(std::get<CodableRef>(r.user()->front()))->uid(), 1000u);
    ASSERT_TRUE(r.connection());
    // The one connection and one application entry are carried over unchanged from the inserted
    // rule.
    EXPECT_EQ(r.connection()->size(), 1u);
    ASSERT_TRUE(r.application());
    EXPECT_EQ(r.application()->size(), 1u);
    auto alert = r.ruleActionByType(TarvelleRuleAction::kTypeAlert);
    ASSERT_TRUE(alert);
    EXPECT_EQ(*alert->data(), "seen %remote_addr%");
    // The main rule links to its companions by their unique ids. Each companion instead carries 1
    // in its own link field, as the last four checks show.
    EXPECT_EQ(r.mwlruleid(), allowId);
    EXPECT_EQ(r.mblruleid(), denyId);
    EXPECT_EQ(after->withId(allowId)->action(), RuleAction::kAllow);
    EXPECT_EQ(after->withId(allowId)->mwlruleid(), 1u);
    EXPECT_EQ(after->withId(denyId)->action(), RuleAction::kDeny);
    EXPECT_EQ(after->withId(denyId)->mblruleid(), 1u);
    client.stop();
}


// The rule editor's own sheet, its controls set as a user sets them, against
// the real peer.
class SheetWithPeer : public ::testing::Test {
protected:
    // The peer process is declared before both clients, so it is built before them and destroyed
    // after them.
    AlertsAndDefaults defaults;
    KernelPeerProcess peer{KPEER_PATH};
    Tarvelle hostClient{fastSettings()};
    // Rules are inserted through this second client, so the editor, which runs on hostClient,
    // learns of them only through the peer.
    Tarvelle other{fastSettings()};
    std::unique_ptr<TestHost> host;
    std::unique_ptr<RuleEditorController> editor;
    // Holds the program file that the sheet's application chooser returns.
    tarvelle::test::TempDir dir{"sheet-peer"};

    // Both clients are started before the host and editor are built on hostClient. awakeFromNib
    // runs before any test touches the sheet.
    void SetUp() override {
        ASSERT_TRUE(hostClient.start());
        ASSERT_TRUE(other.start());
        host = std::make_unique<TestHost>(hostClient);
        editor = std::make_unique<RuleEditorController>(*host);
        editor->awakeFromNib();
    }
    // Tears down in reverse: the editor is released before the clients it uses are stopped.
    void TearDown() override {
        editor.reset();
        other.stop();
        hostClient.stop();
    }
    // Finds a sheet widget by object name; a wrong name yields nullptr, and the first use of it
    // would crash the test.
    template <class W>
    W* child(const char* name) {
        return editor->ruleSheet()->findChild<W*>(QString::fromLatin1(name));
    }
    // setCurrentIndex alone does not emit activated, which Qt emits only for user picks, so it is
    // emitted by hand to run the sheet's handlers. A title not in the list makes findText return
    // -1 and clears the selection.
    void choose(const char* popup, const QString& title) {
        auto* p = child<QComboBox>(popup);
        p->setCurrentIndex(p->findText(title));
        p->activated(p->currentIndex());
    }
    // Opens the sheet for the rule the editor shows with that unique id.
    void openShown(std::uint32_t uniqueId) {
        // serveUntil polls until the editor's table holds a row with that id. If several rows
        // match, row keeps the last one.
        int row = -1;
        ASSERT_TRUE(serveUntil([&] {
            RuleTableDataSource& table = editor->ruleSource();
            for (int i = 0; i < table.rowCount(); ++i)
                if (table.ruleAtIndexUsingCategoryFilter(i, true)->uniqueId() == uniqueId) row = i;
            return row >= 0;
        })) << peer.log();
        // Opens the sheet on that row, the same path a user's edit request takes.
        editor->tableViewShouldEditTableColumn(row);
        ASSERT_TRUE(editor->ruleSheet()->isVisible());
    }
    // Lists one term on hostClient and waits for the record. The eventually result is ignored, so
    // a record that never arrives comes back as nullptr.
    RuleRef listed(std::uint32_t term, std::uint32_t uniqueId) {
        auto l = std::make_shared<Listing>();
        TarvelleRule::selectRule(0, RuleList::kConnection, term, l, Transaction::selector(&Listing::heard), &hostClient);
        RuleRef r;
        eventually([&] { return (r = l->withId(uniqueId)) != nullptr; });
        return r;
    }
};

TEST_F(SheetWithPeer, EveryFieldEditedInTheSheetReachesThePeer) {
    ASSERT_TRUE(TarvelleRule::insertRule(editorRule(78), false, nullptr, nullptr, nullptr, &other));
    // The file must exist, because the saved path is compared with std::filesystem::canonical,
    // which needs an existing file.
    const std::string program = dir / "tool";
    std::ofstream(program) << "x";
    // The chooser answers at once with the program's path, so pressing the application add button
    // opens no dialog.
    editor->ruleSheet()->setChooser(
        [&](QWidget*, std::function<void(const QString&)> done) { done(QString::fromStdString(program)); });
    openShown(78);

    choose("mRuleCatBtn", "System Rules");
    choose("mRuleActionBtn", "Deny");
    choose("mRuleInterfaceBtn", "Any wireless");
    // Each click toggles the state the sheet loaded from rule 78, so the expected values below are
    // the opposites of that rule's.
    child<QCheckBox>("mRuleEnabledBtn")->click();
    child<QCheckBox>("mRuleLoggingBtn")->click();
    child<QCheckBox>("mRulePcktsBtn")->click();
    child<QCheckBox>("mRuleStatsBtn")->click();
    child<QLineEdit>("mRuleStatsTxt")->setText("15");
    child<QCheckBox>("mRuleActionsAlertEnableBtn")->click();
    // The add button appends row 1 after the rule's existing connection. Its port text "8000-8080"
    // becomes the range 8000 to 8080, and protocol index 1 comes back as kUdp.
    child<QPushButton>("mRuleConnAddBtn")->click();
    auto* conns = child<QTableView>("mRuleConnTbl")->model();
    ASSERT_TRUE(conns->setData(conns->index(1, ConnTableDataSource::kPort), QStringLiteral("8000-8080"), Qt::EditRole));
    ASSERT_TRUE(conns->setData(conns->index(1, ConnTableDataSource::kProtocol), 1, Qt::EditRole));
    // With no current index in the application tree, the add button adds a new entry, the second
    // one checked below.
    child<QTreeView>("mRuleApplOut")->setCurrentIndex({});
    child<QPushButton>("mRuleApplAddBtn")->click();
    auto* users = child<QTableView>("mRuleUserTbl")->model();
    ASSERT_TRUE(users->setData(users->index(1, 0), Qt::Checked, Qt::CheckStateRole));  // alice, 1000
    auto* groups = child<QTableView>("mRuleGroupTbl")->model();
    ASSERT_TRUE(groups->setData(groups->index(1, 0), Qt::Checked, Qt::CheckStateRole));  // sudo, 27
    // The term stays 1, because only the category became System, so the rule is looked up in term
    // 1 below.
    child<QPushButton>("mRuleSaveBtn")->click();

    // Polls with a fresh listing each time until the peer's copy shows Deny, the sign that the
    // save was applied.
    ASSERT_TRUE(eventually([&] {
        const RuleRef r = listed(1, 78);
        return r && r->action() == RuleAction::kDeny;
    })) << peer.log();
    const RuleRef r = listed(1, 78);
    EXPECT_EQ(r->category(), RuleCategory::kSystem);
    EXPECT_EQ(*r->interface(), "#wireless");
    EXPECT_EQ(r->onOff(), RuleFlag::kOff);
    EXPECT_EQ(r->logging(), RuleFlag::kOn);
    EXPECT_EQ(r->pckts(), RuleFlag::kOn);
    EXPECT_EQ(r->stats(), RuleFlag::kOn);
    EXPECT_EQ(r->statFreq(), 15u);
    ASSERT_EQ(r->connection()->size(), 2u);
    auto added = std::dynamic_pointer_cast<TarvelleConn>(std::get<CodableRef>((*r->connection())[1]));
    EXPECT_EQ(added->port()->beg(), 8000u);
    EXPECT_EQ(added->port()->end(), 8080u);
    EXPECT_EQ(added->protocol(), ConnProtocol::kUdp);
    ASSERT_EQ(r->application()->size(), 2u);
    auto appl = std::dynamic_pointer_cast<TarvelleAppl>(std::get<CodableRef>((*r->application())[1]));
    EXPECT_EQ(std::get<std::string>(appl->appls()->front()), std::filesystem::canonical(program).string());
    ASSERT_EQ(r->user()->size(), 1u);
    EXPECT_EQ(std::dynamic_pointer_cast<TarvelleUser>(std::get<CodableRef>(r->user()->front()))->uid(), 1000u);
    ASSERT_EQ(r->group()->size(), 1u);
    EXPECT_EQ(std::dynamic_pointer_cast<TarvelleGroup>(std::get<CodableRef>(r->group()->front()))->gid(), 27u);
    auto alert = r->ruleActionByType(TarvelleRuleAction::kTypeAlert);
    ASSERT_TRUE(alert);
    // The alert switch was turned on without any text, so the saved alert carries kDefaultAlert.
    EXPECT_EQ(*alert->data(), RuleSheetSaver::kDefaultAlert.toStdString());
    // The table follows the peer's echo.
    EXPECT_TRUE(serveUntil([&] { return editor->ruleSource().ruleAtIndex(0)->action() == RuleAction::kDeny; }));
}

// "Session": until the machine restarts, a rule of category Reboot that the
// table shows and the daemon keeps like every rule of the user's.
TEST_F(SheetWithPeer, ASessionRuleWithCompanionsStaysInTheTable) {
    ASSERT_TRUE(TarvelleRule::insertRule(editorRule(79), false, nullptr, nullptr, nullptr, &other));
    openShown(79);
    // Choosing "Session" also switches the category pop-up to Reboot, which the next line checks.
    choose("mRuleTermBtn", "Session");
    EXPECT_EQ(child<QComboBox>("mRuleCatBtn")->currentText(), "\"Reboot\" Rules");
    choose("mRuleActionBtn", "Ask");
    // Both companion switches are on, so the save adds a deny and an allow companion.
    child<QCheckBox>("mRuleMagicWhiteListBtn")->click();
    child<QCheckBox>("mRuleMagicBlackListBtn")->click();
    child<QCheckBox>("mRulePcktsBtn")->click();
    child<QPushButton>("mRuleSaveBtn")->click();

    // A Session rule is kept in the user term, so all three rules are there and none are in the
    // system term.
    ASSERT_TRUE(eventually([] { return peerOrder(RuleList::kConnection, RuleTerm::kUser).size() == 3; })) << peer.log();
    EXPECT_TRUE(peerOrder(RuleList::kConnection, RuleTerm::kSystem).empty());
    const auto order = peerOrder(RuleList::kConnection, RuleTerm::kUser);
    // Each insert goes in front: the allow companion, sent last, leads.
    ASSERT_EQ(order.back(), 79u);
    // Built from the peer's raw records, so the action and category codes are checked as the peer
    // holds them.
    std::map<std::uint32_t, std::uint32_t> actions, categories;
    for (const auto& j : peerRules()) {
        actions[j.value("uniqueid", 0u)] = j.value("action", 0u);
        categories[j.value("uniqueid", 0u)] = j.value("category", 0u);
    }
    EXPECT_EQ(actions[order[0]], RuleAction::kAllow);
    EXPECT_EQ(actions[order[1]], RuleAction::kDeny);
    EXPECT_EQ(actions[79], RuleAction::kAsk);
    // The companions take the main rule's Reboot category too.
    for (std::uint32_t id : order) EXPECT_EQ(categories[id], RuleCategory::kReboot) << id;
    const RuleRef r = listed(RuleTerm::kUser, 79);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->pckts(), RuleFlag::kOn);
    EXPECT_EQ(r->mwlruleid(), order[0]);
    EXPECT_EQ(r->mblruleid(), order[1]);
    // The allow companion carries 1 in its own link field instead of an id.
    EXPECT_EQ(listed(RuleTerm::kUser, order[0])->mwlruleid(), 1u);

    // The table shows all three; opened again, the rule reads "Session".
    RuleTableDataSource& table = editor->ruleSource();
    // Unique ids of the rows the table shows, through its category filter, top to bottom.
    auto shown = [&] {
        std::vector<std::uint32_t> ids;
        for (int row = 0; row < table.rowCount(); ++row)
            ids.push_back(table.ruleAtIndexUsingCategoryFilter(row, true)->uniqueId().value_or(0));
        return ids;
    };
    // The table's rows follow the peer's order: allow companion, deny companion, rule 79.
    ASSERT_TRUE(serveUntil([&] { return shown() == order; })) << peer.log();
    // Row 2 is rule 79; its Category cell draws the title Reboot.
    EXPECT_EQ(table.data(table.index(2, RuleTableDataSource::columnOf("Category")), Qt::DisplayRole), "Reboot");
    openShown(79);
    EXPECT_EQ(child<QComboBox>("mRuleTermBtn")->currentText(), "Session");
    // Cancel closes the reopened sheet without sending anything.
    child<QPushButton>("mRuleCancelBtn")->click();

    // And the Delete button takes it away.
    auto* rules = editor->ruleWindow()->findChild<QTableView*>(QStringLiteral("mRuleTbl"));
    // Row 2 is rule 79. Only the selected rule is deleted; both companions stay, in the peer and
    // in the table.
    rules->selectRow(2);
    editor->actionRuleDel();
    EXPECT_TRUE(eventually([] { return peerOrder(RuleList::kConnection, RuleTerm::kUser).size() == 2; })) << peer.log();
    EXPECT_TRUE(serveUntil([&] { return shown() == std::vector<std::uint32_t>{order[0], order[1]}; }));
}

}  // namespace
