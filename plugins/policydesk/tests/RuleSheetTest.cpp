// The rule edit sheet through its controls: what it shows for a rule and the
// requests its buttons queue on a client that is never started.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTreeView>
#include <deque>
#include <filesystem>
#include <fstream>

#include "support/PolicydeskTestSupport.h"
#include "RuleEditorController.h"
#include "RuleSheet.h"
#include "RuleTableDataSource.h"
#include "SheetModels.h"
#include "records/TarvelleIntf.h"
#include "support/ChildProcesses.h"

using namespace tarvelle;
using namespace tarvelle::test;

namespace {

constexpr std::size_t kQueueLimit = 6;

// The fixture's client is built from these settings, so every test here runs against a send queue
// that holds at most kQueueLimit transactions, with everything else taken unchanged from
// fastSettings.
ClientSettings smallQueue() {
    ClientSettings s = fastSettings();
    s.sendQueueLimit = kQueueLimit;
    return s;
}

// Members are built in declaration order, so the client exists before the host that is given it,
// and defaults is constructed before both and destroyed after them.
class Sheet : public ::testing::Test {
protected:
    // The alerts raised during a test collect here; AFullSendQueueIsReported reads them back to
    // see which message was reported.
    AlertsAndDefaults defaults;
    Tarvelle client{smallQueue()};
    TestHost host{client};
    // Rebuilt in every SetUp; UsersAreListedByNumber replaces it after changing the host's
    // accounts.
    std::unique_ptr<RuleEditorController> editor;
    std::deque<QString> chosen;  // what the chooser answers, in turn

    // The controller must exist and have run awakeFromNib before sheet() can be asked for, so the
    // chooser is installed last; from then on every Add button that asks for a path is answered
    // from chosen instead of by a user.
    void SetUp() override {
        editor = std::make_unique<RuleEditorController>(host);
        editor->awakeFromNib();  // the client is not started: that alert is expected
        sheet()->setChooser([this](QWidget*, std::function<void(const QString&)> done) {
            if (chosen.empty()) return;  // cancelled
            const QString p = chosen.front();
            chosen.pop_front();
            done(p);
        });
    }
    // Ends the controller and its sheet inside the test's teardown, before any fixture member is
    // destroyed.
    void TearDown() override { editor.reset(); }

    RuleSheet* sheet() { return editor->ruleSheet(); }
    // Looks the name up under the whole rule window, not only the sheet. A missing name is
    // recorded as a non-fatal failure that carries the name, and nullptr is returned.
    template <class W>
    W* child(const char* name) {
        auto* w = editor->ruleWindow()->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QComboBox* popup(const char* name) { return child<QComboBox>(name); }
    QCheckBox* box(const char* name) { return child<QCheckBox>(name); }
    QLineEdit* field(const char* name) { return child<QLineEdit>(name); }
    QString label(const char* name) { return child<QLabel>(name)->text(); }
    // Goes through QAbstractButton so the same helper presses push buttons and check boxes alike.
    void click(const char* name) { child<QAbstractButton>(name)->click(); }
    // setCurrentIndex alone does not emit activated, the signal a user's pick sends, so it is
    // emitted by hand after the index changes. If the title is not in the list, the ASSERT ends
    // this helper early without touching the popup.
    void choose(const char* popupName, const QString& title) {
        QComboBox* p = popup(popupName);
        const int at = p->findText(title);
        ASSERT_GE(at, 0) << title.toStdString();
        p->setCurrentIndex(at);
        p->activated(at);
    }

    // The client is never started, so nothing else takes from its queue. Tests call this once to
    // discard whatever start-up queued, then again to collect exactly what the step under test
    // queued, oldest first.
    std::vector<TransRef> sent() {
        std::vector<TransRef> out;
        while (TransRef t = client.getNextTransFromSendQueue()) out.push_back(t);
        return out;
    }
    // An unchecked cast: it relies on every transaction these tests collect being a RuleTrans.
    static RuleRef body(const TransRef& t) { return std::static_pointer_cast<RuleTrans>(t)->record(); }

    // The rule as a listing shows it in the table, opened in the sheet.
    RuleRef openListed(RuleRef rule) {
        auto m = std::make_shared<TarvelleMesg>();
        m->setAct1(Act1::kRule);
        m->setAct2(Act2::kSelect);
        m->setAct3(Act3::kSuccess);
        editor->dispatchRuleChange(std::make_shared<RuleTrans>(m, rule));
        const int row = editor->ruleSource().rowOfRule(rule);
        EXPECT_GE(row, 0);
        EXPECT_FALSE(editor->tableViewShouldEditTableColumn(row));
        EXPECT_TRUE(sheet()->isVisible());
        return editor->ruleSource().ruleAtIndexUsingCategoryFilter(row, true);
    }
    void addInterfaces() {
        // Each interface carries a display value under "fullname"; the popup shows that text while
        // the rule stores the bare name. InterfaceChoicesAreStoredAsTheKernelNamesThem expects
        // wlan0 listed above eth0, the reverse of the order they are applied here.
        for (const char* name : {"eth0", "wlan0"}) {
            auto i = std::make_shared<TarvelleIntf>();
            i->setName(std::string(name));
            i->setObject(Value{std::string(name) + " (network)"}, "fullname");
            editor->applyIntf(std::make_shared<IntfTrans>(std::make_shared<TarvelleMesg>(), i));
        }
    }
    // type picks the kind of action, on is its enabled flag (0 for off), and nullopt leaves the
    // action without data.
    static std::shared_ptr<TarvelleRuleAction> extra(std::uint32_t type, std::uint32_t on,
                                                     std::optional<std::string> data) {
        auto a = std::make_shared<TarvelleRuleAction>();
        a->setAction(type);
        a->setEnabled(on);
        a->setData(std::move(data));
        return a;
    }
    // An Ask rule with every part the sheet shows.
    static RuleRef fullRule() {
        // Logging is set to 3 rather than a flag value;
        // ARuleLoadsIntoTheControlsAndAnUnchangedSaveKeepsIt shows it ticks the logging box and
        // comes back from an unchanged save as RuleFlag::kOn. The action is Ask, and with it the
        // magic list boxes are enabled and show the ids 11 and 12.
        RuleRef r = editorRule(900, 1, RuleCategory::kSystem);
        r->setRuleId(90);
        r->setTerm(RuleTerm::kUser);
        r->setAction(RuleAction::kAsk);
        r->setInterface(std::string("#wired"));
        r->setLogging(3);
        r->setPckts(RuleFlag::kOn);
        r->setStats(RuleFlag::kOn);
        r->setStatFreq(30);
        r->setMWLRuleId(11);
        r->setMBLRuleId(12);
        r->setMatchCount(42);
        auto u1 = std::make_shared<TarvelleUser>();
        u1->setUid(1000);
        u1->setEnabled(RuleFlag::kOn);
        auto u2 = std::make_shared<TarvelleUser>();
        u2->setUid(4242);  // not a local account
        u2->setEnabled(RuleFlag::kOn);
        r->setUser(List{ListItem{CodableRef(u1)}, ListItem{CodableRef(u2)}});
        auto g = std::make_shared<TarvelleGroup>();
        g->setGid(27);
        g->setEnabled(RuleFlag::kOn);
        r->setGroup(List{ListItem{CodableRef(g)}});
        // The sound action is off but still names "Tink"; the alert action is on but has no text
        // of its own.
        r->setRaction(List{ListItem{CodableRef(extra(TarvelleRuleAction::kTypeSound, 0, "Tink"))},
                           ListItem{CodableRef(extra(TarvelleRuleAction::kTypeAlert, 1, std::nullopt))}});
        return r;
    }
};

// Names are looked up on the sheet itself here, whereas the fixture's helpers search the whole
// rule window.
TEST_F(Sheet, EveryControlCarriesItsName) {
    EXPECT_EQ(sheet()->objectName(), "mRulePnl");
    EXPECT_EQ(sheet()->windowModality(), Qt::WindowModal);
    for (const char* name :
         {"mRuleListTypeBtn", "mRuleActionBtn", "mRuleTermBtn", "mRuleCatBtn", "mRuleInterfaceBtn", "mRuleEnabledBtn",
          "mRuleLoggingBtn", "mRulePcktsBtn", "mRuleStatsBtn", "mRuleStatsTxt", "mRuleMagicWhiteListBtn",
          "mRuleMagicBlackListBtn", "mRuleConnTbl", "mRuleConnAddBtn", "mRuleConnDelBtn", "mRuleApplOut",
          "mRuleApplAddBtn", "mRuleApplDelBtn", "mRuleUserTbl", "mRuleGroupTbl", "mRuleActionsSoundEnableBtn",
          "mRuleActionsSoundListBtn", "mRuleActionsAlertEnableBtn", "mRuleActionsAlertTxt",
          "mRuleActionsScriptEnableBtn", "mRuleActionsScriptTxt", "mRuleActionsScriptChooseBtn",
          "mRuleActionsEmailEnableBtn", "mRuleActionsEmailTxt", "mRuleCreatedTxt", "mRuleMatchesTxt",
          "mRuleLastMatchTxt", "mRuleIdTxt", "mRuleModifiedTxt", "mRuleLoggingPullBtn", "mRuleLoggingTbl", "mRuleTab",
          "mRuleTabOpt", "mRuleTabConn", "mRuleTabAppl", "mRuleTabUser", "mRuleTabAct", "mRuleTabLog", "mRuleTabMon"})
        EXPECT_NE(sheet()->findChild<QWidget*>(QString::fromLatin1(name)), nullptr) << name;
    // Pop-up items carry their codes.
    struct Item {
        const char* popup;
        const char* title;
        std::uint32_t code;
    } items[] = {{"mRuleListTypeBtn", "Connection", 2}, {"mRuleListTypeBtn", "Process", 8},
                 {"mRuleTermBtn", "Permanent", 1},      {"mRuleCatBtn", "Main Rules", 2},
                 {"mRuleCatBtn", "\"Reboot\" Rules", 16}};
    // Each popup item stores its code as item data beside its title; for example "\"Reboot\"
    // Rules" carries 16 and "Main Rules" carries 2.
    for (const Item& i : items) {
        QComboBox* p = popup(i.popup);
        EXPECT_EQ(p->itemData(p->findText(i.title)).toUInt(), i.code) << i.title;
    }
}

TEST_F(Sheet, NewRuleSavedAsItOpened) {
    sent();
    // Both controls are set before the sheet opens: the category chosen here survives into the new
    // rule, while the ticked statistics box is reset to off.
    choose("mRuleCatBtn", "System Rules");  // kept by a new rule
    box("mRuleStatsBtn")->setChecked(true);
    editor->actionRuleAdd();
    ASSERT_TRUE(sheet()->isVisible());
    EXPECT_EQ(sheet()->ruleUnderEdit(), nullptr);
    EXPECT_EQ(child<QTabWidget>("mRuleTab")->currentIndex(), 0);
    EXPECT_EQ(popup("mRuleListTypeBtn")->currentText(), "Connection");
    EXPECT_EQ(popup("mRuleActionBtn")->currentText(), "Allow");
    EXPECT_EQ(popup("mRuleTermBtn")->currentText(), "Permanent");
    EXPECT_EQ(popup("mRuleInterfaceBtn")->currentText(), "Any interface");
    EXPECT_TRUE(box("mRuleEnabledBtn")->isChecked());
    EXPECT_FALSE(box("mRuleStatsBtn")->isChecked());
    EXPECT_FALSE(field("mRuleStatsTxt")->isEnabled());
    EXPECT_FALSE(box("mRuleMagicWhiteListBtn")->isEnabled());
    // value_or(0) counts a user with no enabled flag as off.
    for (const auto& u : editor->userSource().users()) EXPECT_FALSE(u->enabled().value_or(0));
    click("mRuleSaveBtn");
    EXPECT_FALSE(sheet()->isVisible());
    EXPECT_EQ(sheet()->result(), RuleSheet::kSave);
    const auto t = sent();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0]->mesg()->act2(), Act2::kInsert);
    const TarvelleRule& r = *body(t[0]);
    EXPECT_EQ(r.category(), RuleCategory::kSystem);
    // Nothing was picked in the interface popup, and its first entry, "Any interface", is saved as
    // "#any".
    EXPECT_EQ(*r.interface(), "#any");
    EXPECT_EQ(r.stats(), RuleFlag::kOff);
    // Statistics are off, yet the frequency is saved as 1 rather than left empty.
    EXPECT_EQ(r.statFreq(), 1u);
    EXPECT_EQ(r.user()->size(), 0u);
    EXPECT_FALSE(r.raction());
}

TEST_F(Sheet, ARuleLoadsIntoTheControlsAndAnUnchangedSaveKeepsIt) {
    sent();
    const RuleRef table = openListed(fullRule());
    EXPECT_EQ(popup("mRuleTermBtn")->currentText(), "Permanent");
    EXPECT_EQ(popup("mRuleCatBtn")->currentText(), "System Rules");
    EXPECT_EQ(popup("mRuleActionBtn")->currentText(), "Ask");
    EXPECT_EQ(popup("mRuleInterfaceBtn")->currentText(), "Any wired");
    EXPECT_TRUE(box("mRuleLoggingBtn")->isChecked());
    EXPECT_TRUE(box("mRulePcktsBtn")->isChecked());
    EXPECT_TRUE(box("mRuleStatsBtn")->isChecked());
    EXPECT_TRUE(field("mRuleStatsTxt")->isEnabled());
    EXPECT_EQ(field("mRuleStatsTxt")->text(), "30");
    EXPECT_TRUE(box("mRuleMagicWhiteListBtn")->isChecked() && box("mRuleMagicWhiteListBtn")->isEnabled());
    EXPECT_TRUE(box("mRuleMagicBlackListBtn")->isChecked());
    EXPECT_EQ(label("mRuleMatchesTxt"), "42");
    EXPECT_EQ(label("mRuleIdTxt"), "90");
    // No last match was set on this rule, so the label falls back to "Unknown"; the creation label
    // shows something other than that fallback.
    EXPECT_EQ(label("mRuleLastMatchTxt"), "Unknown");
    EXPECT_NE(label("mRuleCreatedTxt"), "Unknown");
    EXPECT_TRUE(box("mRuleActionsSoundEnableBtn")->isEnabled());
    EXPECT_FALSE(box("mRuleActionsSoundEnableBtn")->isChecked());
    EXPECT_FALSE(popup("mRuleActionsSoundListBtn")->isEnabled());
    // Although the sound action is off and its list disabled, the list still shows the sound the
    // rule names.
    EXPECT_EQ(popup("mRuleActionsSoundListBtn")->currentText(), "Tink");
    EXPECT_TRUE(box("mRuleActionsAlertEnableBtn")->isChecked());
    // The rule's alert action has no text, so the field shows the saver's default alert.
    EXPECT_EQ(field("mRuleActionsAlertTxt")->text(), RuleSheetSaver::kDefaultAlert);
    EXPECT_EQ(editor->ruleSource().count(), 1);
    // The rule under edit brings one connection row; the unchanged save below sends it back, along
    // with one application.
    EXPECT_EQ(sheet()->findChild<QTableView*>("mRuleConnTbl")->model()->rowCount(), 1);

    click("mRuleSaveBtn");
    const auto t = sent();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0]->mesg()->act2(), Act2::kUpdate);
    // An update carries the edited rule's id in arg1: 90, the value fullRule gives.
    EXPECT_EQ(t[0]->mesg()->arg1(), 90u);
    const TarvelleRule& r = *body(t[0]);
    EXPECT_EQ(*r.interface(), "#wired");
    EXPECT_EQ(r.logging(), RuleFlag::kOn);
    EXPECT_EQ(r.mwlruleid(), 11u);
    EXPECT_EQ(r.mblruleid(), 12u);
    // An account this machine lacks stays in the rule.
    std::vector<std::uint32_t> uids;
    // Each user item holds a CodableRef cast back to TarvelleUser; uid 1000 and uid 4242 come back
    // in their original order.
    for (const ListItem& i : *r.user()) uids.push_back(*std::dynamic_pointer_cast<TarvelleUser>(std::get<CodableRef>(i))->uid());
    EXPECT_EQ(uids, (std::vector<std::uint32_t>{1000, 4242}));
    EXPECT_EQ(r.group()->size(), 1u);
    EXPECT_EQ(r.connection()->size(), 1u);
    EXPECT_EQ(r.application()->size(), 1u);

    // The next sheet for another rule starts from that rule alone.
    openListed(editorRule(901, 2));
    EXPECT_FALSE(box("mRuleMagicWhiteListBtn")->isEnabled());
    EXPECT_FALSE(box("mRuleActionsSoundEnableBtn")->isEnabled());
    EXPECT_FALSE(box("mRuleActionsAlertEnableBtn")->isChecked());
    EXPECT_FALSE(field("mRuleActionsAlertTxt")->isEnabled());
    for (const auto& u : editor->userSource().users()) EXPECT_FALSE(u->enabled().value_or(0)) << *u->uid();
    // Closes the sheet without saving, so nothing else is queued.
    sheet()->done(RuleSheet::kCancel);
}

TEST_F(Sheet, InterfaceChoicesAreStoredAsTheKernelNamesThem) {
    addInterfaces();
    QStringList items;
    for (int i = 0; i < popup("mRuleInterfaceBtn")->count(); ++i) items << popup("mRuleInterfaceBtn")->itemText(i);
    // Three fixed "Any" entries, an empty separator item, then one entry per interface under its
    // full name.
    EXPECT_EQ(items, (QStringList{"Any interface", "Any wired", "Any wireless", "", "wlan0 (network)", "eth0 (network)"}));
    struct Case {
        std::optional<std::string> stored;
        QString shown;
        QString choose;  // empty: left as loaded
        std::string saved;
    } cases[] = {
        {std::nullopt, "Any interface", {}, "#any"},
        {"#wireless", "Any wireless", {}, "#wireless"},
        {"eth0", "eth0 (network)", {}, "eth0"},
        {"eth0 (network)", "eth0 (network)", {}, "eth0"},  // a full name as stored before
        {"enp9s0", "enp9s0", {}, "enp9s0"},                // not on this machine: kept
        {"enp9s0", "enp9s0", "wlan0 (network)", "wlan0"},
        {"#any", "Any interface", "Any wired", "#wired"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.value_or("none"));
        // Clearing the table and the queue before each case leaves this case's rule as the only
        // row and its update as the only thing queued.
        editor->ruleSource().delAll();
        sent();
        RuleRef r = editorRule(700, 1);
        r->setRuleId(70);
        r->setInterface(c.stored);
        openListed(r);
        EXPECT_EQ(popup("mRuleInterfaceBtn")->currentText(), c.shown);
        if (!c.choose.isEmpty()) choose("mRuleInterfaceBtn", c.choose);
        click("mRuleSaveBtn");
        const auto t = sent();
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(*body(t[0])->interface(), c.saved);
    }
    // A kept title does not outlive its sheet.
    EXPECT_EQ(popup("mRuleInterfaceBtn")->findText("enp9s0"), -1);
}

TEST_F(Sheet, CancelSendsNothingAndLeavesTheTablesRule) {
    sent();
    const RuleRef table = openListed(fullRule());
    // These clicks change the sheet's copy of the rule straight away, as the check on
    // ruleUnderEdit shows, while the table's rule stays untouched.
    box("mRuleActionsSoundEnableBtn")->click();
    box("mRuleActionsAlertEnableBtn")->click();
    EXPECT_TRUE(popup("mRuleActionsSoundListBtn")->isEnabled());
    EXPECT_EQ(sheet()->ruleUnderEdit()->ruleActionByType(TarvelleRuleAction::kTypeSound)->enabled(), RuleFlag::kOn);
    choose("mRuleActionBtn", "Deny");
    // Switching the action from Ask to Deny clears the magic white list box.
    EXPECT_FALSE(box("mRuleMagicWhiteListBtn")->isChecked());
    click("mRuleCancelBtn");
    EXPECT_FALSE(sheet()->isVisible());
    EXPECT_EQ(sheet()->result(), RuleSheet::kCancel);
    EXPECT_EQ(sheet()->ruleUnderEdit(), nullptr);
    EXPECT_TRUE(sent().empty());
    // Even after the sheet's edits, the table's rule still has sound off, alert on and Ask: the
    // cancel threw the copy away.
    EXPECT_EQ(table->ruleActionByType(TarvelleRuleAction::kTypeSound)->enabled(), 0u);
    EXPECT_EQ(table->ruleActionByType(TarvelleRuleAction::kTypeAlert)->enabled(), RuleFlag::kOn);
    EXPECT_EQ(table->action(), RuleAction::kAsk);

    // A plug-in disable while the sheet is open ends it the same way.
    RuleRef other = fullRule();
    // A different unique id makes this a second row, distinct from the first full rule with id
    // 900.
    other->setUniqueId(901);
    openListed(other);
    // The sheet closes, forgets its rule and queues nothing, just as a Cancel does.
    PluginNotifications::instance().postPluginDisable();
    EXPECT_FALSE(sheet()->isVisible());
    EXPECT_EQ(sheet()->ruleUnderEdit(), nullptr);
    EXPECT_TRUE(sent().empty());
}

// A new rule with the alert box ticked gets the template, never an empty text.
TEST_F(Sheet, AlertBoxOnANewRule) {
    sent();
    editor->actionRuleAdd();
    QLineEdit* text = field("mRuleActionsAlertTxt");
    EXPECT_FALSE(text->isEnabled());
    box("mRuleActionsAlertEnableBtn")->click();
    EXPECT_TRUE(text->isEnabled());
    EXPECT_EQ(text->text(), RuleSheetSaver::kDefaultAlert);
    // Script and e-mail store nothing and leave the other actions alone.
    box("mRuleActionsEmailEnableBtn")->click();
    click("mRuleSaveBtn");
    auto t = sent();
    ASSERT_EQ(t.size(), 1u);
    ASSERT_TRUE(body(t[0])->raction());
    ASSERT_EQ(body(t[0])->raction()->size(), 1u);
    auto alert = body(t[0])->ruleActionByType(TarvelleRuleAction::kTypeAlert);
    EXPECT_EQ(alert->enabled(), RuleFlag::kOn);
    EXPECT_EQ(*alert->data(), RuleSheetSaver::kDefaultAlert.toStdString());

    // Typed text is kept; unticking disables the field and keeps the text.
    editor->actionRuleAdd();
    box("mRuleActionsAlertEnableBtn")->click();
    text->setText(QStringLiteral("to %remote_addr%"));
    // Unticking and then ticking again must not overwrite the typed text with the default.
    box("mRuleActionsAlertEnableBtn")->click();
    box("mRuleActionsAlertEnableBtn")->click();
    EXPECT_EQ(text->text(), "to %remote_addr%");
    box("mRuleActionsAlertEnableBtn")->click();
    EXPECT_FALSE(text->isEnabled());
    click("mRuleSaveBtn");
    t = sent();
    ASSERT_EQ(t.size(), 1u);
    // A new rule whose alert box ends unticked saves with no actions at all, not with a disabled
    // alert.
    EXPECT_FALSE(body(t[0])->raction());  // off on a new rule: nothing to keep
}

TEST_F(Sheet, ConnectionRows) {
    sent();
    editor->actionRuleAdd();
    QTableView* table = child<QTableView>("mRuleConnTbl");
    QAbstractItemModel* m = table->model();
    click("mRuleConnAddBtn");
    click("mRuleConnAddBtn");
    ASSERT_EQ(m->rowCount(), 2);
    // A new row defaults to any address, port 80, outgoing, remote endpoint and TCP.
    EXPECT_EQ(m->index(0, ConnTableDataSource::kAddress).data().toString(), "*");
    EXPECT_EQ(m->index(0, ConnTableDataSource::kPort).data().toString(), "80");
    EXPECT_EQ(m->index(0, ConnTableDataSource::kDirection).data().toString(), "Outgoing");
    EXPECT_EQ(m->index(0, ConnTableDataSource::kEndpoint).data().toString(), "Remote");
    EXPECT_EQ(m->index(0, ConnTableDataSource::kProtocol).data().toString(), "TCP");
    QPushButton* del = child<QPushButton>("mRuleConnDelBtn");
    EXPECT_FALSE(del->isEnabled());
    table->selectRow(1);
    EXPECT_TRUE(del->isEnabled());
    // A port that does not parse keeps the row's value and says why.
    QLabel* error = child<QLabel>("mRuleConnErrorTxt");
    // setData reports the refusal by returning false, and the error label is shown with the
    // rejected text in it.
    EXPECT_FALSE(m->setData(m->index(1, ConnTableDataSource::kPort), QStringLiteral("http"), Qt::EditRole));
    EXPECT_FALSE(error->isHidden());
    EXPECT_TRUE(error->text().contains("http"));
    EXPECT_EQ(m->index(1, ConnTableDataSource::kPort).data().toString(), "80");
    EXPECT_TRUE(m->setData(m->index(1, ConnTableDataSource::kPort), QStringLiteral("443"), Qt::EditRole));
    EXPECT_TRUE(error->isHidden());
    // Row 1, the one just changed to 443, is still selected, so it is removed; the row left keeps
    // port 80, and that is the port the save sends.
    click("mRuleConnDelBtn");
    EXPECT_EQ(m->rowCount(), 1);
    table->clearSelection();
    EXPECT_FALSE(del->isEnabled());
    click("mRuleConnDelBtn");  // nothing selected: nothing happens
    EXPECT_EQ(m->rowCount(), 1);
    click("mRuleSaveBtn");
    const auto t = sent();
    ASSERT_EQ(t.size(), 1u);
    ASSERT_EQ(body(t[0])->connection()->size(), 1u);
    auto c = std::dynamic_pointer_cast<TarvelleConn>(std::get<CodableRef>(body(t[0])->connection()->front()));
    EXPECT_EQ(c->port()->beg(), 80u);
}

TEST_F(Sheet, ApplicationsAddedThroughTheChooser) {
    test::TempDir dir("sheet-apps");
    // Resolved through canonical so that the paths the test expects carry no symlinked parts.
    const std::string base = std::filesystem::canonical(dir.path()).string();
    for (const char* name : {"/a", "/b", "/c", "/d"}) std::ofstream(base + name) << "x";
    std::filesystem::create_directories(base + "/Bad.app/Contents");
    // A bundle whose executable entry is a relative path instead of a plain file name; the sheet
    // refuses it.
    std::ofstream(base + "/Bad.app/Contents/Info.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
           "<string>../../x</string></dict></plist>";
    auto q = [&](const char* name) { return QString::fromStdString(base + name); };

    sent();
    editor->actionRuleAdd();
    QTreeView* outline = child<QTreeView>("mRuleApplOut");
    auto* model = outline->model();
    QPushButton* del = child<QPushButton>("mRuleApplDelBtn");
    // Each Add click takes the next path in turn. After all five below the chain reads /b, /c, /a
    // under the first application, and /d forms a second application. Deleting /d and /a then
    // leaves /b then /c.
    chosen = {q("/a"), q("/b"), q("/c"), q("/Bad.app"), q("/d")};
    click("mRuleApplAddBtn");  // no selection: a new application
    ASSERT_EQ(model->rowCount(), 1);
    EXPECT_FALSE(del->isEnabled());
    // Selecting any column of the application row makes the next Add insert into that row's chain.
    outline->setCurrentIndex(model->index(0, 1));
    EXPECT_TRUE(del->isEnabled());
    click("mRuleApplAddBtn");  // on the application row: first in its chain
    const QModelIndex app = model->index(0, 0);
    ASSERT_EQ(model->rowCount(app), 2);
    EXPECT_EQ(model->index(0, 1, app).data().toString(), q("/b"));
    outline->setCurrentIndex(model->index(0, 1, model->index(0, 0)));
    click("mRuleApplAddBtn");  // on a path row: right after it
    EXPECT_EQ(model->index(1, 1, model->index(0, 0)).data().toString(), q("/c"));
    click("mRuleApplAddBtn");  // a bundle naming a path: refused with the reason
    EXPECT_EQ(model->rowCount(model->index(0, 0)), 3);
    EXPECT_FALSE(child<QLabel>("mRuleApplErrorTxt")->isHidden());
    EXPECT_TRUE(child<QLabel>("mRuleApplErrorTxt")->text().contains("not a plain file name"));
    // The refused bundle still reloaded the outline and dropped the selection, so /d starts a new
    // application and the error label is hidden again.
    click("mRuleApplAddBtn");  // the selection went with the reload: a new application
    EXPECT_TRUE(child<QLabel>("mRuleApplErrorTxt")->isHidden());
    ASSERT_EQ(model->rowCount(), 2);
    // chosen is empty now, so the chooser returns without an answer, as a cancel would.
    click("mRuleApplAddBtn");  // the chooser cancelled: nothing
    EXPECT_EQ(model->rowCount(), 2);

    outline->setCurrentIndex(model->index(1, 0));
    click("mRuleApplDelBtn");
    EXPECT_EQ(model->rowCount(), 1);
    // Row 2 of the first application's chain is /a, the first path added.
    outline->setCurrentIndex(model->index(2, 0, model->index(0, 0)));
    click("mRuleApplDelBtn");
    click("mRuleSaveBtn");
    const auto t = sent();
    ASSERT_EQ(t.size(), 1u);
    ASSERT_EQ(body(t[0])->application()->size(), 1u);
    auto a = std::dynamic_pointer_cast<TarvelleAppl>(std::get<CodableRef>(body(t[0])->application()->front()));
    std::vector<std::string> chain;
    for (const ListItem& p : *a->appls()) chain.push_back(std::get<std::string>(p));
    EXPECT_EQ(chain, (std::vector<std::string>{base + "/b", base + "/c"}));
    EXPECT_EQ(a->enabled(), RuleFlag::kOn);
    // A choice that arrives after the sheet ended adds nothing.
    sheet()->applAddDidEnd(q("/a"));
    EXPECT_EQ(model->rowCount(), 1);
}

// The send queue is full: what was queued stays, the rest is reported, and
// the window goes on.
TEST_F(Sheet, AFullSendQueueIsReported) {
    // Four deletes fill the queue to kQueueLimit minus 2, leaving two free slots for the save.
    sent();
    RuleRef filler = editorRule(1);
    for (std::size_t i = 0; i + 2 < kQueueLimit; ++i)
        TarvelleRule::deleteRule(filler, false, nullptr, nullptr, nullptr, &client);
    RuleRef ask = fullRule();
    ask->setMWLRuleId(0);
    ask->setMBLRuleId(0);
    openListed(ask);
    // With both magic list boxes ticked on an Ask rule whose list ids are 0, the save queues more
    // than the two slots left. The update takes the fifth slot and a Deny rule the sixth; the
    // remainder is refused and reported.
    box("mRuleMagicWhiteListBtn")->setChecked(true);
    box("mRuleMagicBlackListBtn")->setChecked(true);
    click("mRuleSaveBtn");
    EXPECT_FALSE(sheet()->isVisible());
    // Lets any alert queued on the event loop be shown before the list is read.
    processPending();
    auto alerts = defaults.alerts().all();
    ASSERT_GE(alerts.size(), 2u);  // the first is the start-up's missing kernel
    EXPECT_EQ(alerts.back().informative, "Queue is full");
    auto t = sent();
    ASSERT_EQ(t.size(), kQueueLimit);
    EXPECT_EQ(t[kQueueLimit - 2]->mesg()->act2(), Act2::kUpdate);
    EXPECT_EQ(body(t[kQueueLimit - 1])->action(), RuleAction::kDeny);

    // Delete with a full queue.
    for (std::size_t i = 0; i < kQueueLimit; ++i)
        TarvelleRule::deleteRule(filler, false, nullptr, nullptr, nullptr, &client);
    editor->ruleTable()->selectRow(0);
    click("mRuleDelBtn");
    processPending();
    // Exactly one more alert is raised, and the queue still holds only the six filler deletes.
    EXPECT_EQ(defaults.alerts().all().size(), alerts.size() + 1);
    EXPECT_EQ(sent().size(), kQueueLimit);
}

TEST_F(Sheet, ARowWithoutARuleOpensAnEmptyRuleSavedAsNew) {
    sent();
    // The table is empty, so row 5 has no rule; the sheet still opens, on an empty rule.
    EXPECT_FALSE(editor->tableViewShouldEditTableColumn(5));
    ASSERT_TRUE(sheet()->isVisible());
    EXPECT_EQ(popup("mRuleCatBtn")->currentText(), "Main Rules");
    EXPECT_EQ(field("mRuleStatsTxt")->text(), "1");
    EXPECT_EQ(label("mRuleCreatedTxt"), "Unknown");
    EXPECT_EQ(label("mRuleIdTxt"), "0");
    click("mRuleSaveBtn");
    const auto t = sent();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0]->mesg()->act2(), Act2::kInsert);
    // A rule opened this way is saved as an insert at the saver's position for new rules.
    EXPECT_EQ(body(t[0])->position(), RuleSheetSaver::kNewRulePosition);
}

// A double-click opens the sheet, except on the cells that edit in place.
TEST_F(Sheet, DoubleClickOnARule) {
    RuleRef r = editorRule(800, 1);
    openListed(r);
    sheet()->done(RuleSheet::kCancel);
    QTableView* table = editor->ruleTable();
    const auto* model = table->model();
    int plain = -1, inPlace = -1;
    // Remembers the last editable column and the last plain one; the test needs at least one of
    // each.
    for (int c = 0; c < model->columnCount(); ++c) {
        const bool editable = model->index(0, c).flags() & Qt::ItemIsEditable;
        (editable ? inPlace : plain) = c;
    }
    ASSERT_GE(plain, 0);
    ASSERT_GE(inPlace, 0);
    emit table->doubleClicked(model->index(0, inPlace));
    EXPECT_FALSE(sheet()->isVisible());
    emit table->doubleClicked(model->index(0, plain));
    EXPECT_TRUE(sheet()->isVisible());
    ASSERT_TRUE(sheet()->ruleUnderEdit());
    EXPECT_EQ(sheet()->ruleUnderEdit()->uniqueId(), 800u);
    // The sheet edits its own copy, so the pointers differ while the unique id matches the table's
    // rule.
    EXPECT_NE(sheet()->ruleUnderEdit(), editor->ruleSource().ruleAtIndex(0));  // the sheet's own copy
    sheet()->done(RuleSheet::kCancel);
}

}  // namespace

namespace {

// Each table's rows by the text of one column.
QStringList rowKeys(const QAbstractItemModel& m, int column) {
    QStringList keys;
    for (int r = 0; r < m.rowCount(); ++r) keys << m.data(m.index(r, column)).toString();
    return keys;
}

}  // namespace

// Rows are reordered by dropping them between two others in the tables
// themselves; a drop that would move nothing is not offered.
TEST_F(Sheet, TableRowsMoveWhenDroppedBetweenOthers) {
    editor->actionRuleAdd();
    // Three connection rows get ports 1, 2 and 3, so the port column tells them apart.
    for (int i = 0; i < 3; ++i) click("mRuleConnAddBtn");
    auto* conns = child<QTableView>("mRuleConnTbl");
    for (int r = 0; r < 3; ++r)
        conns->model()->setData(conns->model()->index(r, ConnTableDataSource::kPort), QString::number(r + 1),
                                Qt::EditRole);
    struct Table {
        const char* view;
        const char* tab;
        int keyColumn;
    } tables[] = {{"mRuleConnTbl", "mRuleTabConn", ConnTableDataSource::kPort},
                  {"mRuleUserTbl", "mRuleTabUser", 1},
                  {"mRuleGroupTbl", "mRuleTabUser", 1}};
    // above is the row the drop line sits over, and -1 means after the last row. For a move, the
    // row lands at above minus 1 when it comes from higher up: from 0 with above 3 ends at row 2.
    // Dropping a row onto either of its own edges, as in the last two cases, is refused and leaves
    // the order unchanged.
    struct Case {
        const char* what;
        int from, above;
        bool moves;
    } cases[] = {{"the second above the first", 1, 0, true},
                 {"the first below the last", 0, -1, true},
                 {"onto its own upper line", 1, 1, false},
                 {"onto its own lower line", 0, 1, false}};
    for (const Table& t : tables) {
        SCOPED_TRACE(t.view);
        // The table's tab is shown and pending events are run before any drop, so the view is laid
        // out when dropBetweenRows uses it.
        child<QTabWidget>("mRuleTab")->setCurrentWidget(child<QWidget>(t.tab));
        processPending();
        auto* view = child<QTableView>(t.view);
        QAbstractItemModel& m = *view->model();
        ASSERT_GE(m.rowCount(), 2);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            QStringList expected = rowKeys(m, t.keyColumn);
            const int above = c.above < 0 ? m.rowCount() : c.above;
            if (c.moves) expected.move(c.from, c.from < above ? above - 1 : above);
            EXPECT_EQ(dropBetweenRows(*view, c.from, above), c.moves);
            EXPECT_EQ(rowKeys(m, t.keyColumn), expected);
        }
    }
    sheet()->done(RuleSheet::kCancel);
}

// Users are listed by number, not by the text of their number.
TEST_F(Sheet, UsersAreListedByNumber) {
    AccountMap users;
    // Ordered as text, these numbers would put 10 and 100 before 2; the table must list them by
    // value.
    for (std::int64_t uid : {0, 1, 2, 10, 100, 1000, 65534})
        users[std::to_string(uid)] = AccountEntry{"user" + std::to_string(uid), std::nullopt, uid};
    host.setLocalUsers(users);
    // A fresh controller is built after setLocalUsers, and its sheet is the one checked.
    editor = std::make_unique<RuleEditorController>(host);
    editor->awakeFromNib();
    editor->actionRuleAdd();
    EXPECT_EQ(rowKeys(*child<QTableView>("mRuleUserTbl")->model(), 1),
              (QStringList{"0", "1", "2", "10", "100", "1000", "65534"}));
    sheet()->done(RuleSheet::kCancel);
}
