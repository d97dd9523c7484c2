// The rule editor's start-up, dispatch of kernel replies, filters, buttons,
// preferences and plug-in notifications, on a client that is not started.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QMenu>
#include <QPluginLoader>
#include <QPushButton>
#include <QTableView>
#include <QWidget>

#include "PluginLoader.h"
#include "support/PolicydeskTestSupport.h"
#include "RuleEditorController.h"
#include "RuleSheet.h"
#include "RuleTableDataSource.h"
#include "SheetModels.h"
#include "records/TarvelleIntf.h"
#include "ui/TarvellePlugin.h"

using namespace tarvelle;
using namespace tarvelle::test;

namespace {

// The fixture's client is never started. The editor is created only when start() is called, so a
// test can first change the preferences or the plug-ins menu.
class Editor : public ::testing::Test {
protected:
    AlertsAndDefaults defaults;
    Tarvelle client{fastSettings()};
    TestHost host{client};
    std::unique_ptr<RuleEditorController> editor;

    // awakeFromNib has to follow construction: it runs the editor's start-up.
    void start() {
        editor = std::make_unique<RuleEditorController>(host);
        editor->awakeFromNib();
    }
    // Drains the client's send queue, so each call returns only what was queued since the previous
    // call. Tests call it without using the result to discard what came before.
    std::vector<TransRef> sent() {
        std::vector<TransRef> out;
        while (TransRef t = client.getNextTransFromSendQueue()) out.push_back(t);
        return out;
    }
    // A message as the peer sends it, with a rule body or none.
    static TransRef reply(std::uint32_t act2, std::uint32_t act3, std::uint32_t arg1 = 0, RuleRef body = nullptr) {
        auto m = std::make_shared<TarvelleMesg>();
        m->setTran(7);
        m->setAct1(Act1::kRule);
        m->setAct2(act2);
        m->setAct3(act3);
        m->setArg1(arg1);
        m->setArg5(0x55);
        return std::make_shared<RuleTrans>(m, std::move(body));
    }
    // Delivers a reply as the processor thread would and runs the main thread's work.
    void deliver(const TransRef& t) {
        // Calls the callback directly and then runs the queued main-thread work. The tests check
        // the table only after processPending has run.
        editor->ruleChangeCallback(t, nullptr);
        processPending();
    }
    RuleRef listed(std::uint32_t unique, std::uint32_t position, std::uint32_t ruleId) {
        // The rule id given here is the value the replies put in arg1.
        RuleRef r = editorRule(unique, position);
        r->setRuleId(ruleId);
        return r;
    }
    // Returns the unique ids of the listed rules in table order, with 0 standing for a rule that
    // has no unique id.
    std::vector<std::uint32_t> order() {
        std::vector<std::uint32_t> ids;
        for (const RuleRef& r : editor->ruleSource().getRulesArray()) ids.push_back(r->uniqueId().value_or(0));
        return ids;
    }
    template <class W>
    W* child(const char* name) {
        // Looks up a widget in the rule window by its object name.
        return editor->ruleWindow()->findChild<W*>(QString::fromLatin1(name));
    }
};

TEST_F(Editor, AHostWithoutKernelConnectionClosesOnlyTheRuleWindow) {
    start();
    const auto alerts = defaults.alerts().all();
    // Starting on a client that was never started raises exactly one alert, and that alert does
    // not quit.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "Kernel connection failed.");
    EXPECT_EQ(alerts[0].informative, "An error occurred and we could not connect to the kernel extension. Sorry.");
    EXPECT_FALSE(alerts[0].quit);  // the host goes on
    EXPECT_FALSE(editor->ruleWindow()->isVisible());
    EXPECT_FALSE(child<QPushButton>("mRuleRefreshBtn")->isEnabled());
    EXPECT_TRUE(sent().empty());  // the plug-in never starts the host's client
    // The host's later enable registers and refills.
    PluginNotifications::instance().postPluginEnable();
    EXPECT_EQ(sent().size(), 3u);
    EXPECT_TRUE(child<QPushButton>("mRuleRefreshBtn")->isEnabled());
}

TEST_F(Editor, LoadRulesSendsTheThreeRegistrationsInOrder) {
    start();
    // Discards whatever start() queued, so that only the load's messages are counted.
    sent();
    editor->startupLoadRules();
    const auto t = sent();
    ASSERT_EQ(t.size(), 3u);
    struct Words {
        std::uint32_t act1, act2, arg1, arg2, arg3;
    };
    // The rules of every list and term: the peer's positions count them all.
    const Words expected[] = {{256, 8, 0, 0, 0}, {8, 1, 0, 0, 16}, {8, 8, 0, 0, 0}};
    for (std::size_t i = 0; i < 3; ++i) {
        const TarvelleMesg& m = *t[i]->mesg();
        EXPECT_EQ(m.act1(), expected[i].act1) << i;
        EXPECT_EQ(m.act2(), expected[i].act2) << i;
        EXPECT_EQ(m.arg1(), expected[i].arg1) << i;
        EXPECT_EQ(m.arg2(), expected[i].arg2) << i;
        EXPECT_EQ(m.arg3(), expected[i].arg3) << i;
        // Each registration stays registered as a handler under its own transaction id.
        EXPECT_EQ(client.handlerById(static_cast<std::int32_t>(m.tran())), t[i]) << i;
    }
    // Refresh asks for the listing again, nothing else.
    editor->actionRefresh();
    const auto again = sent();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]->mesg()->act2(), Act2::kSelect);
    EXPECT_EQ(again[0]->mesg()->arg2(), RuleList::kAny);
}

TEST_F(Editor, ListingRepliesEchoesAndErrors) {
    start();
    // Records how many alerts start-up already raised, so later checks count only new ones.
    const std::size_t startAlerts = defaults.alerts().all().size();
    // Positions 3, 1, 2 in this order give the table 1, 2, 3.
    deliver(reply(Act2::kSelect, Act3::kSuccess, 13, listed(3, 3, 13)));
    deliver(reply(Act2::kSelect, Act3::kSuccess, 11, listed(1, 1, 11)));
    deliver(reply(Act2::kSelect, Act3::kSuccess, 12, listed(2, 2, 12)));
    deliver(reply(Act2::kSelect, Act3::kEndOfRules));
    EXPECT_EQ(order(), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(defaults.alerts().all().size(), startAlerts);

    // The registration's own bodiless reply adds nothing.
    deliver(reply(Act2::kInsert, Act3::kSuccess));
    // An update in place, then one that moves the rule to the front.
    RuleRef changed = listed(2, 2, 12);
    changed->setAction(RuleAction::kDeny);
    deliver(reply(Act2::kUpdate, Act3::kSuccess, 12, changed));
    EXPECT_EQ(editor->ruleSource().ruleAtIndex(1)->action(), RuleAction::kDeny);
    // An update that gives rule 3 position 1 moves it to the front, and the positions are
    // renumbered 1, 2, 3.
    deliver(reply(Act2::kUpdate, Act3::kSuccess, 13, listed(3, 1, 13)));
    EXPECT_EQ(order(), (std::vector<std::uint32_t>{3, 1, 2}));
    std::vector<std::uint32_t> positions;
    for (const RuleRef& r : editor->ruleSource().getRulesArray()) positions.push_back(*r->position());
    EXPECT_EQ(positions, (std::vector<std::uint32_t>{1, 2, 3}));
    // Updates for unknown rules or without body change nothing.
    deliver(reply(Act2::kUpdate, Act3::kSuccess, 99, listed(9, 1, 99)));
    deliver(reply(Act2::kUpdate, Act3::kSuccess, 11));
    EXPECT_EQ(order(), (std::vector<std::uint32_t>{3, 1, 2}));
    // An insert echo without position is appended; deletes.
    deliver(reply(Act2::kInsert, Act3::kSuccess, 14, listed(4, 0, 14)));
    EXPECT_EQ(order(), (std::vector<std::uint32_t>{3, 1, 2, 4}));
    deliver(reply(Act2::kDelete, Act3::kSuccess, 11));
    // The second delete of rule id 11 finds nothing left to remove.
    deliver(reply(Act2::kDelete, Act3::kSuccess, 11));
    EXPECT_EQ(order(), (std::vector<std::uint32_t>{3, 2, 4}));
    EXPECT_EQ(defaults.alerts().all().size(), startAlerts);

    // A refused request: the alert and nothing else.
    deliver(reply(Act2::kSelect, 4, 0, listed(5, 1, 15)));
    const auto alerts = defaults.alerts().all();
    ASSERT_EQ(alerts.size(), startAlerts + 1);
    EXPECT_EQ(alerts.back().message, "The Kernel Reported an Error");
    EXPECT_EQ(alerts.back().informative,
              "The kernel reported an error, act1=0x00000008, act2=0x00000008, act3=0x00000004, arg5=0x00000055, "
              "func=-[RuleEditorController ruleChangeCallback:]");
    EXPECT_EQ(order(), (std::vector<std::uint32_t>{3, 2, 4}));
}

TEST_F(Editor, TheSelectedRuleStaysSelectedAndDeleteFollowsIt) {
    start();
    // Rules with odd unique ids are in the Main category, and rules with even ids are in System.
    for (std::uint32_t i = 1; i <= 4; ++i) {
        RuleRef r = listed(i, i, 10 + i);
        r->setCategory(i % 2 ? RuleCategory::kMain : RuleCategory::kSystem);
        deliver(reply(Act2::kSelect, Act3::kSuccess, 10 + i, r));
    }
    auto* del = child<QPushButton>("mRuleDelBtn");
    EXPECT_FALSE(del->isEnabled());
    // Row 2 holds rule 3.
    editor->ruleTable()->selectRow(2);  // rule 3
    EXPECT_TRUE(del->isEnabled());
    // The new rule and the moved rule 4 both go to position 1, which shifts the rows. The checks
    // below show that the selection stays on rule 3.
    deliver(reply(Act2::kInsert, Act3::kSuccess, 15, listed(5, 1, 15)));
    deliver(reply(Act2::kUpdate, Act3::kSuccess, 14, listed(4, 1, 14)));
    auto selected = [&] {
        const auto rows = editor->ruleTable()->selectionModel()->selectedRows();
        // The selected row is mapped to a rule through the category filter.
        return rows.isEmpty() ? RuleRef() : editor->ruleSource().ruleAtIndexUsingCategoryFilter(rows[0].row(), true);
    };
    ASSERT_NE(selected(), nullptr);
    EXPECT_EQ(selected()->uniqueId(), 3u);
    // Rule 3 has an odd id, so it is in Main and stays selected under the Main filter.
    editor->actionFilterByCategory("Main Rules");
    ASSERT_NE(selected(), nullptr);
    EXPECT_EQ(selected()->uniqueId(), 3u);
    editor->actionFilterByCategory("All Rules");
    EXPECT_EQ(selected()->uniqueId(), 3u);
    // Delete sends the selected rule's deletion; the row goes with the echo.
    sent();
    // The click sends a delete with arg1 13, rule 3's id. The rule stays listed, five rules in
    // all, until the echo arrives.
    del->click();
    const auto t = sent();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0]->mesg()->act2(), Act2::kDelete);
    EXPECT_EQ(t[0]->mesg()->arg1(), 13u);
    EXPECT_EQ(editor->ruleSource().count(), 5);
    deliver(reply(Act2::kDelete, Act3::kSuccess, 13));
    EXPECT_EQ(editor->ruleSource().count(), 4);
    // The selection does not pass to the next rule.
    EXPECT_EQ(selected(), nullptr);
    EXPECT_FALSE(del->isEnabled());
    // Another rule's deletion leaves the selection where it is.
    editor->ruleTable()->selectRow(0);
    const RuleRef kept = selected();
    ASSERT_NE(kept, nullptr);
    // Deletes rule 11 or rule 12, whichever of the two is not the selected one.
    deliver(reply(Act2::kDelete, Act3::kSuccess, kept->ruleId() == 11u ? 12u : 11u));
    EXPECT_EQ(selected(), kept);
    EXPECT_TRUE(del->isEnabled());
}

// The rule table takes a drop on the line between two rows, through the view:
// the dragged rule is sent, and the table waits for the echo. A drop that
// would move nothing is not offered.
TEST_F(Editor, RuleTableTakesDropsBetweenRows) {
    start();
    for (std::uint32_t i = 1; i <= 4; ++i) deliver(reply(Act2::kSelect, Act3::kSuccess, 10 + i, listed(i, i, 10 + i)));
    // The window is shown, and its pending events are processed, before any drop goes through the
    // view.
    editor->ruleWindow()->show();
    processPending();
    sent();
    // from is the dragged row, and above is the row the drop line sits above, where 4 means below
    // the last row. A drop on either line next to the dragged row sends nothing.
    struct Case {
        const char* what;
        int from, above;
        bool sends;
    } cases[] = {{"the first below the third", 0, 3, true},
                 {"the last above the first", 3, 0, true},
                 {"below the last", 1, 4, true},
                 {"onto its own upper line", 2, 2, false},
                 {"onto its own lower line", 2, 3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The helper's result says whether the view took the drop.
        EXPECT_EQ(dropBetweenRows(*editor->ruleTable(), c.from, c.above), c.sends);
        const auto t = sent();
        ASSERT_EQ(t.size(), c.sends ? 1u : 0u);
        if (c.sends) {
            EXPECT_EQ(t[0]->mesg()->act2(), Act2::kUpdate);
            // The update carries the dragged rule, whose unique id is its row plus 1.
            EXPECT_EQ(std::static_pointer_cast<RuleTrans>(t[0])->record()->uniqueId(), std::uint32_t(c.from + 1));
        }
        // The order does not change after a drop, because the table waits for the echo before
        // moving anything.
        EXPECT_EQ(order(), (std::vector<std::uint32_t>{1, 2, 3, 4}));
    }
    editor->ruleWindow()->hide();
}

TEST_F(Editor, FilterPopUpsMapTheirTitles) {
    start();
    struct Case {
        const char* title;
        bool type;
        std::optional<std::uint32_t> code;
    };
    // The cases run in order on one editor. For the unknown titles "Nothing" and "Other", the
    // expected code is the same as the code expected for the case just before.
    for (const Case& c : {Case{"Connection", true, 2}, Case{"Data", true, 4}, Case{"Process", true, 8},
                          Case{"Nothing", true, 8}, Case{"Main Rules", false, 2}, Case{"System Rules", false, 4},
                          Case{"\"Quit\" Rules", false, 8}, Case{"\"Reboot\" Rules", false, 16},
                          Case{"All Rules", false, 1}, Case{"Other", false, 1}}) {
        SCOPED_TRACE(c.title);
        if (c.type) {
            editor->actionFilterByType(c.title);
            EXPECT_EQ(editor->ruleSource().typeFilter(), c.code);
        } else {
            editor->actionFilterByCategory(c.title);
            EXPECT_EQ(editor->ruleSource().categoryFilter(), c.code);
        }
    }
    // The view pop-ups send them.
    auto* category = child<QComboBox>("mViewCategoryBtn");
    // The combo box's activated signal is emitted directly with the index of "System Rules".
    category->activated(category->findText("System Rules"));
    EXPECT_EQ(editor->ruleSource().categoryFilter(), 4u);
}

TEST_F(Editor, InterfacesArriveInReverseOrderAndTheEndRemovesTheHandler) {
    start();
    // Before any interface arrives, the button holds four items.
    ASSERT_EQ(editor->interfaceButton()->count(), 4);  // the three "Any" items, a separator
    // Builds an interface reply with transaction 17 and the name "x". When a full name is given,
    // it is stored under "fullname".
    auto intf = [](std::optional<std::string> full) {
        auto i = std::make_shared<TarvelleIntf>();
        i->setName(std::string("x"));
        if (full) i->setObject(Value{*full}, "fullname");
        auto m = std::make_shared<TarvelleMesg>();
        m->setTran(21);
        return std::make_shared<IntfTrans>(m, i);
    };
    // Sends eth0, wlan0, an empty name, a missing name and eth0 again.
    for (auto full : {std::optional<std::string>("eth0"), std::optional<std::string>("wlan0"),
                      std::optional<std::string>(""), std::optional<std::string>(), std::optional<std::string>("eth0")})
        editor->selectIntfCallback(intf(full), nullptr);
    processPending();
    QStringList items;
    for (int i = 0; i < editor->interfaceButton()->count(); ++i) items << editor->interfaceButton()->itemText(i);
    // Only eth0 and wlan0 are added. The empty name, the missing name and the repeated eth0 add no
    // item.
    EXPECT_EQ(items, (QStringList{"Any interface", "Any wired", "Any wireless", "", "eth0", "wlan0"}));

    // The bodiless end removes the listing's handler.
    auto registered = std::make_shared<Transaction>(std::make_shared<TarvelleMesg>());
    registered->mesg()->setTran(21);
    registered->setCallback(std::make_shared<int>(0), [](void*, const TransRef&, const Transaction::Context&) {});
    client.addLocalTransHandler(registered);
    // A message with transaction 21 and no body ends the listing and removes that handler.
    auto end = std::make_shared<Transaction>(std::make_shared<TarvelleMesg>());
    end->mesg()->setTran(21);
    editor->selectIntfCallback(end, nullptr);
    EXPECT_EQ(client.handlerById(21), nullptr);
}

TEST_F(Editor, ServiceNamePreference) {
    // The preference is absent until start() writes it.
    EXPECT_FALSE(host.preferences().contains("showServiceNamesTrans"));
    start();
    // start() writes true as the default.
    EXPECT_TRUE(host.preferences().value("showServiceNamesTrans").toBool());
    EXPECT_TRUE(editor->ruleSource().showsServiceNames());
    // Both the editor and the rule source read the stored value when asked, so a change shows at
    // once.
    host.preferences().setValue("showServiceNamesTrans", false);
    EXPECT_FALSE(editor->showsServiceNames());
    EXPECT_FALSE(editor->ruleSource().showsServiceNames());
    // The preferences window's box writes the same default.
    auto* box = editor->preferencesWindow()->findChild<QCheckBox*>("mPrefShowServiceNamesBtn");
    ASSERT_NE(box, nullptr);
    // Checking the preferences box sets the value back to true.
    box->setChecked(true);
    EXPECT_TRUE(editor->ruleSource().showsServiceNames());
    // A stored NO stays NO at the next start.
    host.preferences().setValue("showServiceNamesTrans", false);
    editor.reset();
    start();
    EXPECT_FALSE(editor->ruleSource().showsServiceNames());
}

TEST_F(Editor, DisableEmptiesSavesAndEnableRegistersAgain) {
    start();
    deliver(reply(Act2::kSelect, Act3::kSuccess, 11, listed(1, 1, 11)));
    editor->ruleSheet()->open();
    sent();
    // Disabling closes the sheet, empties the rules and saves the window frame and the
    // "RuleEditor" preference. It disables the three buttons and sends nothing.
    PluginNotifications::instance().postPluginDisable();
    EXPECT_FALSE(editor->ruleSheet()->isVisible());
    EXPECT_EQ(editor->ruleSource().count(), 0);
    EXPECT_TRUE(host.frames.contains(RuleEditorController::kFrameName));
    EXPECT_TRUE(host.preferences().contains("RuleEditor"));
    for (const char* b : {"mRuleAddBtn", "mRuleDelBtn", "mRuleRefreshBtn"})
        EXPECT_FALSE(child<QPushButton>(b)->isEnabled()) << b;
    EXPECT_TRUE(sent().empty());  // registrations are not withdrawn

    // Enabling turns Add and Refresh back on and sends three messages. Delete stays off because no
    // row is selected.
    PluginNotifications::instance().postPluginEnable();
    EXPECT_TRUE(child<QPushButton>("mRuleAddBtn")->isEnabled());
    EXPECT_FALSE(child<QPushButton>("mRuleDelBtn")->isEnabled());
    EXPECT_TRUE(child<QPushButton>("mRuleRefreshBtn")->isEnabled());
    EXPECT_EQ(sent().size(), 3u);
}

TEST_F(Editor, WindowMenuAndNamedControls) {
    QMenu plugins;
    // The plug-ins menu is set only while start() runs, and the single action added to it points
    // to the editor's menu.
    TarvellePlugin::setPluginsMenu(&plugins);
    start();
    TarvellePlugin::setPluginsMenu(nullptr);
    // The window title ends with the host's name.
    EXPECT_EQ(editor->ruleWindow()->windowTitle(), "Tarvelle FW - Rule Editor - testhost");
    ASSERT_EQ(plugins.actions().size(), 1);
    QAction* main = plugins.actions()[0];
    EXPECT_EQ(main->text(), "Rule Editor");
    ASSERT_EQ(main->menu(), editor->pluginMenu());
    QStringList titles;
    for (QAction* a : main->menu()->actions()) titles << a->text();
    EXPECT_EQ(titles, (QStringList{"Preferences...", "Rules...", "Export Rules", "Import Rules"}));
    EXPECT_TRUE(main->menu()->actions()[0]->isEnabled());
    // Export and Import start disabled.
    EXPECT_FALSE(main->menu()->actions()[2]->isEnabled());
    EXPECT_FALSE(main->menu()->actions()[3]->isEnabled());
    // Triggering "Rules..." shows the rule window, and triggering "Preferences..." shows the
    // preferences window.
    main->menu()->actions()[1]->trigger();
    EXPECT_TRUE(editor->ruleWindow()->isVisible());
    main->menu()->actions()[0]->trigger();
    EXPECT_TRUE(editor->preferencesWindow()->isVisible());

    // Every one of these object names must be present in the rule window.
    for (const char* name : {"mRuleTbl", "mRuleAddBtn", "mRuleDelBtn", "mRuleRefreshBtn", "mViewTypeBtn",
                             "mViewCategoryBtn", "mRuleFilterListTypeBtn", "mRuleInfoLastMatchTxt",
                             "mRuleInfoMatchCountTxt", "mRuleInfoRuleCountTxt", "mRulePnl", "mRuleInterfaceBtn",
                             "mRuleActionBtn", "mRuleConnTbl", "mRuleUserTbl", "mRuleGroupTbl", "mRuleApplOut",
                             "mRuleLoggingTbl"})
        EXPECT_NE(editor->ruleWindow()->findChild<QWidget*>(name), nullptr) << name;
    EXPECT_EQ(child<QComboBox>("mViewTypeBtn")->currentText(), "Connection");
    // The action pop-up has "Magic" as its fourth item.
    EXPECT_EQ(child<QComboBox>("mRuleActionBtn")->itemText(3), "Magic");
    EXPECT_EQ(child<QComboBox>("mRuleFilterListTypeBtn")->count(), 2);
    // The local accounts go to the sheet's user and group models.
    ASSERT_EQ(editor->userSource().users().size(), 2u);
    // The first account in the users list has uid 0.
    EXPECT_EQ(editor->userSource().users()[0]->uid(), 0u);
    EXPECT_EQ(editor->groupSource().groups().size(), 2u);
}

TEST_F(Editor, AChangedRuleNotificationInsertsOrUpdatesAndStoresTheRuleId) {
    start();
    sent();
    // A rule without a rule id is sent as an insert, while the rule with id 77 is sent as an
    // update.
    RuleRef fresh = editorRule(40, 1);
    PluginNotifications::instance().postRuleTableChanged(QVariant::fromValue(fresh));
    RuleRef known = editorRule(41, 1);
    known->setRuleId(77);
    PluginNotifications::instance().postRuleTableChanged(QVariant::fromValue(known));
    const auto t = sent();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0]->mesg()->act2(), Act2::kInsert);
    EXPECT_EQ(t[1]->mesg()->act2(), Act2::kUpdate);
    // The insert's reply gives the rule its id and removes the handler.
    auto answer = reply(Act2::kInsert, Act3::kSuccess, 123);
    answer->mesg()->setTran(t[0]->mesg()->tran());
    t[0]->callHandlerWithTrans(answer);
    processPending();
    // The reply's arg1, 123, becomes the rule's id, and the insert's handler is removed.
    EXPECT_EQ(fresh->ruleId(), 123u);
    EXPECT_EQ(client.handlerById(static_cast<std::int32_t>(t[0]->mesg()->tran())), nullptr);
}

TEST_F(Editor, ABundleObjectLoadsAsTheRuleEditor) {
    // Loads the plug-in built for tests from its path.
    QPluginLoader loader(QStringLiteral(POLICYDESK_PLUGIN_PATH));
    QObject* root = loader.instance();
    ASSERT_NE(root, nullptr) << loader.errorString().toStdString();
    auto* plugin = qobject_cast<TarvellePlugin*>(root);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->name(), "Rule Editor");
    EXPECT_EQ(plugin->version(), "1.0.0");
    // Called before loadPlugin, unloadPlugin returns false.
    EXPECT_FALSE(plugin->unloadPlugin());
    // The process's client is not started here: the window reports it and the process goes on.
    EXPECT_TRUE(plugin->loadPlugin());
    const auto alerts = defaults.alerts().all();
    ASSERT_FALSE(alerts.empty());
    EXPECT_EQ(alerts.back().message, "Kernel connection failed.");
    // The test deletes the loader's instance itself, acting in the host's place.
    delete root;  // the loader's instance; the test plays the host
}

}  // namespace
