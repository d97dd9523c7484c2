// The rule editor against the real tarvelle-kpeer: its listing, the echoes of
// other clients' changes, and its own edits and drops coming back as echoes.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QMimeData>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <atomic>
#include <map>
#include <memory>

#include "support/PolicydeskTestSupport.h"
#include "RuleEditorController.h"
#include "RuleTableDataSource.h"
#include "PeerControl.h"
#include "RuleSheet.h"
#include "support/AgentRules.h"
#include "support/KernelPeerProcess.h"
#include "support/PeerRules.h"

using namespace tarvelle;
using namespace tarvelle::test;
using tarvelle::test::KernelPeerProcess;
using namespace std::chrono_literals;

namespace {

nlohmann::json control(const std::string& cmd) {
    auto answer = kpeer::controlRequest(Paths::kpeerTestControlSocket(), cmd);
    return answer ? *answer : nlohmann::json{};
}

std::vector<std::uint32_t> peerOrder() { return peerOrderOf(RuleTerm::kUser, RuleList::kConnection); }

std::uint32_t peerRuleId(std::uint32_t uniqueId) { return peerRuleWord(uniqueId, "ruleid"); }

class EditorWithPeer : public ::testing::Test {
protected:
    AlertsAndDefaults defaults;
    KernelPeerProcess peer{KPEER_PATH};
    std::unique_ptr<Tarvelle> hostClient = started();
    std::unique_ptr<Tarvelle> other = started();
    std::unique_ptr<TestHost> host = std::make_unique<TestHost>(*hostClient);
    std::unique_ptr<RuleEditorController> editor;

    static std::unique_ptr<Tarvelle> started() {
        auto c = std::make_unique<Tarvelle>(fastSettings());
        if (!c->start()) throw std::runtime_error("client did not start");
        return c;
    }
    void TearDown() override {
        editor.reset();
        other->stop();
        hostClient->stop();
    }
    void start() {
        editor = std::make_unique<RuleEditorController>(*host, RuleEditorSettings{.countsInterval = 50ms});
        editor->awakeFromNib();
    }
    QString cell(int row, const char* column) {
        return model().data(model().index(row, RuleTableDataSource::columnOf(column)), Qt::DisplayRole).toString();
    }
    RuleTableDataSource& model() { return editor->ruleSource(); }
    std::vector<std::uint32_t> shownOrder() {
        std::vector<std::uint32_t> ids;
        for (int row = 0; row < model().rowCount(); ++row)
            ids.push_back(model().ruleAtIndexUsingCategoryFilter(row, true)->uniqueId().value_or(0));
        return ids;
    }
    // Another client's insert at a position (0: the end).
    void insertElsewhere(std::uint32_t uniqueId, std::uint32_t position) {
        ASSERT_NE(TarvelleRule::insertRule(editorRule(uniqueId, position), false, nullptr, nullptr, nullptr, other.get()),
                  nullptr);
    }
    bool inStep(std::vector<std::uint32_t> expected) {
        return serveUntil([&] { return shownOrder() == expected && peerOrder() == expected; });
    }
    // Every shown rule carries the peer's own position.
    bool positionsInStep() {
        std::map<std::uint32_t, std::uint32_t> peers;
        for (const auto& r : peerRules()) peers[r.value("uniqueid", 0u)] = r.value("position", 0u);
        for (int row = 0; row < model().rowCount(); ++row) {
            const RuleRef r = model().ruleAtIndexUsingCategoryFilter(row, true);
            const auto it = peers.find(r->uniqueId().value_or(0));
            if (it == peers.end() || r->position() != it->second) return false;
        }
        return true;
    }
    // Waits until the peer has taken what the host client sent so far and the
    // echoes of it have reached the table: a listing of the host's own ends
    // after them.
    void settle() {
        auto ended = std::make_shared<std::atomic<bool>>(false);
        const Transaction::Selector heard = [](void* flag, const TransRef& t, const Transaction::Context&) {
            if (t->mesg()->act3() == Act3::kEndOfRules) static_cast<std::atomic<bool>*>(flag)->store(true);
        };
        TarvelleRule::selectRule(0, RuleList::kNone, RuleTerm::kUser, ended, heard, hostClient.get());
        ASSERT_TRUE(serveUntil([&] { return ended->load(); })) << peer.log();
        processPending();
    }
    void dragRow(int from, int dropAbove) {
        std::unique_ptr<QMimeData> drag(model().mimeData({model().index(from, 0)}));
        ASSERT_TRUE(model().canDropMimeData(drag.get(), Qt::MoveAction, dropAbove, 0, {}));
        EXPECT_FALSE(model().dropMimeData(drag.get(), Qt::MoveAction, dropAbove, 0, {}));
    }
};

TEST_F(EditorWithPeer, StartUpRegistersAndListsThePeersRulesInOrder) {
    insertElsewhere(1, 0);
    insertElsewhere(2, 1);
    insertElsewhere(3, 2);
    ASSERT_TRUE(serveUntil([] { return peerOrder().size() == 3; })) << peer.log();
    start();
    EXPECT_TRUE(inStep({2, 3, 1})) << peer.log();
    EXPECT_TRUE(positionsInStep());
    bool subscribed = false;
    const nlohmann::json clients = control("clients");
    for (const auto& c : clients["clients"])
        for (const auto& s : c["subscriptions"])
            subscribed |= s.value("kind", "") == "rule-change" && s.value("list", 1u) == RuleList::kAny &&
                          s.value("term", 1u) == RuleTerm::kAny;
    EXPECT_TRUE(subscribed);
    // The interfaces fill the sheet's pop-up and the end of their listing removes its handler.
    const auto intfTran = static_cast<std::int32_t>(editor->registrations().at(0)->mesg()->tran());
    EXPECT_TRUE(serveUntil([&] { return hostClient->handlerById(intfTran) == nullptr; }));
    EXPECT_TRUE(serveUntil([&] { return editor->interfaceButton()->findText("lo (loopback)") >= 0; }));
    EXPECT_EQ(editor->interfaceButton()->itemText(0), "Any interface");
    // The end of the rule listing showed nothing.
    EXPECT_TRUE(defaults.alerts().all().empty());
}

TEST_F(EditorWithPeer, OtherClientsChangesArriveAtTheirPositions) {
    start();
    insertElsewhere(1, 0);
    insertElsewhere(2, 0);
    ASSERT_TRUE(inStep({1, 2})) << peer.log();
    insertElsewhere(3, 1);  // front
    insertElsewhere(4, 3);  // between
    ASSERT_TRUE(inStep({3, 1, 4, 2}));
    EXPECT_TRUE(positionsInStep());

    // An update in place, then a move to the front.
    RuleRef changed = editorRule(4, 3);
    changed->setRuleId(peerRuleId(4));
    changed->setAction(RuleAction::kDeny);
    TarvelleRule::updateRule(changed, false, nullptr, nullptr, nullptr, other.get());
    ASSERT_TRUE(serveUntil([&] { return model().ruleAtIndex(2)->action() == RuleAction::kDeny; }));
    RuleRef moved = editorRule(2, 1);
    moved->setRuleId(peerRuleId(2));
    TarvelleRule::updateRule(moved, false, nullptr, nullptr, nullptr, other.get());
    ASSERT_TRUE(inStep({2, 3, 1, 4}));
    EXPECT_TRUE(positionsInStep());

    // Deletes, down to an empty table.
    for (std::uint32_t id : {3u, 2u, 4u, 1u}) {
        RuleRef gone = editorRule(id, 0);
        gone->setRuleId(peerRuleId(id));
        TarvelleRule::deleteRule(gone, false, nullptr, nullptr, nullptr, other.get());
    }
    EXPECT_TRUE(inStep({}));
    EXPECT_TRUE(defaults.alerts().all().empty());
}

TEST_F(EditorWithPeer, EditsAndDropsComeBackAsEchoes) {
    for (std::uint32_t id = 0; id < 4; ++id) insertElsewhere(id + 10, 0);
    start();
    ASSERT_TRUE(inStep({10, 11, 12, 13})) << peer.log();

    // The check box shows the new state once the echo is back.
    const QModelIndex on = model().index(1, RuleTableDataSource::columnOf("On"));
    EXPECT_EQ(model().data(on, Qt::CheckStateRole), Qt::Checked);
    model().setData(on, Qt::Unchecked, Qt::CheckStateRole);
    EXPECT_TRUE(serveUntil([&] { return model().data(on, Qt::CheckStateRole) == Qt::Unchecked; }));
    EXPECT_EQ(model().ruleAtIndex(1)->onOff(), RuleFlag::kOff);

    // The two drag examples: row 0 above row 3, then row 3 above row 0.
    dragRow(0, 3);
    EXPECT_TRUE(inStep({11, 12, 10, 13}));
    dragRow(3, 0);
    EXPECT_TRUE(inStep({13, 11, 12, 10}));
    EXPECT_TRUE(positionsInStep());
    EXPECT_TRUE(defaults.alerts().all().empty());
}

TEST_F(EditorWithPeer, RefreshAfterADisableFillsTheTableAgain) {
    insertElsewhere(1, 0);
    insertElsewhere(2, 0);
    start();
    ASSERT_TRUE(inStep({1, 2}));
    PluginNotifications::instance().postPluginDisable();
    EXPECT_EQ(model().count(), 0);
    PluginNotifications::instance().postPluginEnable();
    EXPECT_TRUE(inStep({1, 2}));
    // Both registrations now echo; each change still shows once.
    insertElsewhere(3, 1);
    EXPECT_TRUE(inStep({3, 1, 2}));
    editor->actionRefresh();
    serveUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(shownOrder(), (std::vector<std::uint32_t>{3, 1, 2}));
}

// The agent's handler rules stand in the peer's list as after every agent
// start, so the peer's positions are not the table's rows.
class EditorBehindHandlerRules : public EditorWithPeer {
protected:
    std::unique_ptr<Tarvelle> agent = started();
    void TearDown() override {
        agent->stop();
        EditorWithPeer::TearDown();
    }
    // Inserts from another client, at the end, and waits for the peer to hold them.
    void insertAtEnd(std::vector<RuleRef> rules) {
        for (const RuleRef& r : rules)
            ASSERT_NE(TarvelleRule::insertRule(r, false, nullptr, nullptr, nullptr, other.get()), nullptr);
        ASSERT_TRUE(serveUntil([&] { return peerOrder().size() == rules.size(); })) << peer.log();
    }
    void agentStarts() {
        insertAgentHandlerRules(*agent);
        ASSERT_TRUE(serveUntil([] { return peerRules().size() == peerOrder().size() + 2; }));
    }
    // What the peer decides for the program and address of editorRule.
    std::string decide() {
        const auto answer = kpeer::controlRequest(
            Paths::kpeerTestControlSocket(),
            nlohmann::json{{"cmd", "inject"}, {"kind", "connect"}, {"direction", "out"}, {"proto", "tcp"},
                           {"remote_addr", "192.168.1.10"}, {"remote_port", 443}, {"pid", 4242}, {"uid", 1000},
                           {"path", "/usr/bin/example"}});
        return answer ? answer->value("decision", "") : "";
    }
};

TEST_F(EditorBehindHandlerRules, AnUnchangedSaveKeepsTheEnforcedOrder) {
    // Ordinary rules (type 2), the ones that decide connections.
    RuleRef deny = editorRule(21), allow = editorRule(22);
    deny->setAction(RuleAction::kDeny);
    for (const RuleRef& r : {deny, allow}) r->setType(RuleType::kFilter);
    insertAtEnd({deny, allow});
    agentStarts();
    start();
    ASSERT_TRUE(inStep({21, 22})) << peer.log();
    ASSERT_EQ(decide(), "deny");

    // The Allow rule opened and saved as it is.
    editor->tableViewShouldEditTableColumn(1);
    ASSERT_TRUE(editor->ruleSheet()->isVisible());
    editor->ruleSheet()->findChild<QPushButton*>(QStringLiteral("mRuleSaveBtn"))->click();
    settle();
    EXPECT_EQ(peerOrder(), (std::vector<std::uint32_t>{21, 22}));
    EXPECT_EQ(decide(), "deny");
    EXPECT_EQ(shownOrder(), peerOrder());
    EXPECT_TRUE(positionsInStep());
    // Refresh shows the peer's order too.
    editor->actionRefresh();
    settle();
    EXPECT_EQ(shownOrder(), peerOrder());
    EXPECT_TRUE(positionsInStep());
    EXPECT_TRUE(defaults.alerts().all().empty());
}

TEST_F(EditorBehindHandlerRules, DropsLandWhereTheyWereDroppedInThePeer) {
    insertAtEnd({editorRule(10), editorRule(11), editorRule(12), editorRule(13)});
    agentStarts();
    start();
    ASSERT_TRUE(inStep({10, 11, 12, 13})) << peer.log();
    // Down: row 0 above row 3.
    dragRow(0, 3);
    EXPECT_TRUE(inStep({11, 12, 10, 13}));
    EXPECT_TRUE(positionsInStep());

    // The agent starts again while the editor is open: its handler rules go
    // and come back in front.
    agent->stop();
    ASSERT_TRUE(serveUntil([] { return peerRules().size() == peerOrder().size(); }));
    agent = started();
    agentStarts();
    settle();
    EXPECT_TRUE(positionsInStep());
    // Up: row 3 above row 1; then to the end.
    dragRow(3, 1);
    EXPECT_TRUE(inStep({11, 13, 12, 10}));
    dragRow(0, 4);
    EXPECT_TRUE(inStep({13, 12, 10, 11}));
    EXPECT_TRUE(positionsInStep());
    // An in-table edit leaves the rule where it is.
    model().setData(model().index(1, RuleTableDataSource::columnOf("On")), Qt::Unchecked, Qt::CheckStateRole);
    settle();
    EXPECT_EQ(model().ruleAtIndexUsingCategoryFilter(1, true)->onOff(), RuleFlag::kOff);
    EXPECT_TRUE(inStep({13, 12, 10, 11}));
    EXPECT_TRUE(defaults.alerts().all().empty());
}

// Delete pressed twice, the first deletion's echo back in between: only the
// selected rule goes.
TEST_F(EditorWithPeer, DeleteTakesOnlyTheSelectedRule) {
    for (std::uint32_t id : {1u, 2u, 3u}) insertElsewhere(id, 0);
    start();
    ASSERT_TRUE(inStep({1, 2, 3})) << peer.log();
    auto* del = editor->ruleWindow()->findChild<QPushButton*>("mRuleDelBtn");
    ASSERT_NE(del, nullptr);
    editor->ruleTable()->selectRow(1);
    QTest::mouseClick(del, Qt::LeftButton);
    ASSERT_TRUE(inStep({1, 3}));
    QTest::mouseClick(del, Qt::LeftButton);
    serveFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(inStep({1, 3}));
    EXPECT_TRUE(defaults.alerts().all().empty());
}

// A connection that a rule decides while the window is open shows in its
// Count and Last cells without a Refresh.
TEST_F(EditorWithPeer, MatchesShowWhileTheWindowIsOpen) {
    RuleRef deciding = editorRule(1, 0);
    deciding->setType(RuleType::kFilter);
    deciding->setAction(RuleAction::kDeny);
    ASSERT_NE(TarvelleRule::insertRule(deciding, false, nullptr, nullptr, nullptr, other.get()), nullptr);
    insertElsewhere(2, 0);
    start();
    ASSERT_TRUE(inStep({1, 2})) << peer.log();
    editor->actionRules();
    EXPECT_EQ(cell(0, "Last"), "");
    auto answer = kpeer::controlRequest(Paths::kpeerTestControlSocket(),
                                        nlohmann::json{{"cmd", "inject"},
                                                       {"kind", "connect"},
                                                       {"direction", "out"},
                                                       {"proto", "tcp"},
                                                       {"remote_addr", "192.168.1.10"},
                                                       {"remote_port", 443},
                                                       {"pid", 1234},
                                                       {"uid", 1000},
                                                       {"path", "/usr/bin/example"}});
    ASSERT_TRUE(answer) << answer.error();
    const nlohmann::json decided = *answer;
    ASSERT_EQ(decided.value("decision", ""), "deny") << decided.dump();
    EXPECT_TRUE(serveUntil([&] { return cell(0, "Count") == "1"; })) << cell(0, "Count").toStdString();
    EXPECT_FALSE(cell(0, "Last").isEmpty());
    EXPECT_NE(cell(1, "Count"), "1") << "the rule after the one that decided was not matched";
    EXPECT_TRUE(defaults.alerts().all().empty());
}

}  // namespace
