// The plug-in controller against the real tarvelle-kpeer: windows open and
// close with the rules another client inserts and changes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <chrono>
#include <memory>

#include "client/Tarvelle.h"
#include "kernel/PeerControl.h"
#include "rategraph/DataMonitorPluginController.h"
#include "records/TarvelleStat.h"
#include "support/KernelPeerProcess.h"
#include "support/Waits.h"
#include "ui/TarvellePlugin.h"

using namespace tarvelle;
using namespace tarvelle::rategraph;
using tarvelle::test::eventually;
using tarvelle::test::fastSettings;
using namespace std::chrono_literals;

namespace {

// Sends one control request to the test peer; if no answer comes back, the result is an empty json
// value.
nlohmann::json ask(const nlohmann::json& request) {
    auto answer = kpeer::controlRequest(Paths::kpeerTestControlSocket(), request);
    return answer ? *answer : nlohmann::json{};
}

// Runs the main thread's queue until cond holds (callbacks reach the controller there).
template <class Cond>
bool pumpUntil(Cond cond, std::chrono::milliseconds timeout = 10000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Lets queued callbacks arrive when the test expects nothing to change.
void settle() {
    // Runs events for 150 ms so that queued callbacks arrive before a test checks that nothing
    // changed.
    const auto until = std::chrono::steady_clock::now() + 150ms;
    while (std::chrono::steady_clock::now() < until) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Builds a user allow rule for one application with the given stats flag and frequency. The unique
// id is what monitorFor looks windows up by.
RuleRef statsRule(std::uint32_t uniqueId, std::uint32_t dostats, std::uint32_t statfreq) {
    auto r = TarvelleRule::build({.term = RuleTerm::kUser,
                                  .action = RuleAction::kAllow,
                                  .stats = dostats,
                                  .statfreq = statfreq,
                                  .application = "/usr/bin/example"});
    r->setUniqueId(uniqueId);
    return r;
}

// Only id and bytes_send are set, so the view records 0 for the other counters.
std::shared_ptr<TarvelleStat> lateStat(std::uint32_t id, std::uint64_t sent) {
    ValueMap v;
    v["id"] = id;
    v["bytes_send"] = sent;
    return std::make_shared<TarvelleStat>(v);
}

// admin changes the rules while pluginClient is the controller's own kernel client, so every rule
// change reaches the controller from another client.
struct PluginWithPeer : ::testing::Test {
    test::KernelPeerProcess peer{KPEER_PATH};
    Tarvelle admin{fastSettings()};
    Tarvelle pluginClient{fastSettings()};
    QMenu pluginsMenu;
    std::unique_ptr<DataMonitorPluginController> plugin;

    void SetUp() override {
        ASSERT_TRUE(admin.start());
        ASSERT_TRUE(pluginClient.start());
        // The plug-ins menu is set before awakeFromNib, which adds the Data Monitor entry to it.
        TarvellePlugin::setPluginsMenu(&pluginsMenu);
        plugin = std::make_unique<DataMonitorPluginController>(
            &pluginClient, RategraphSettings{.monitorLoop = 10ms, .fadeStep = 1ms});
        plugin->awakeFromNib();
        // Tests start only once the peer lists both registrations, so the rule changes they make
        // are not missed.
        ASSERT_TRUE(eventually([] { return subscribed("statistics") && subscribed("rule-change"); }));
    }
    void TearDown() override {
        // The controller is destroyed first, while its client still runs.
        plugin.reset();
        pluginClient.stop();
        admin.stop();
        TarvellePlugin::setPluginsMenu(nullptr);
    }

    // True when any connected client holds a subscription of that kind.
    static bool subscribed(const std::string& kind) {
        const nlohmann::json answer = ask({{"cmd", "clients"}});
        for (const auto& c : answer["clients"])
            for (const auto& s : c["subscriptions"])
                if (s.value("kind", "") == kind) return true;
        return false;
    }

    // Inserts through the other client; answers the peer's rule id.
    std::uint32_t insert(const RuleRef& rule) {
        TarvelleRule::insertRule(rule, false, nullptr, nullptr, nullptr, &admin);
        std::uint32_t ruleId = 0;
        EXPECT_TRUE(eventually([&] {
            const nlohmann::json answer = ask({{"cmd", "rules"}});
            for (const auto& r : answer["rules"])
                if (r.value("uniqueid", 0u) == *rule->uniqueId()) ruleId = r.value("ruleid", 0u);
            return ruleId != 0;
        }));
        rule->setRuleId(ruleId);
        return ruleId;
    }
    void update(const RuleRef& rule) { TarvelleRule::updateRule(rule, false, nullptr, nullptr, nullptr, &admin); }
    // Asks the peer to emit statistics whose received bytes are twice the sent. The peer's ok flag
    // is false once the rule has statistics off.
    bool tick(std::uint32_t ruleId, std::uint64_t sent) {
        return ask({{"cmd", "stats-tick"}, {"rule", ruleId}, {"bytes_send", sent}, {"bytes_recv", 2 * sent}})
            .value("ok", false);
    }
    // Gives 0 both when there is no window and when the newest sample is 0.
    std::uint64_t newestSent(std::uint32_t id) {
        DataMonitorController* m = plugin->monitorFor(id);
        if (!m) return 0;
        const auto s = m->view()->snapshot();
        return s.samples[static_cast<std::size_t>(s.offset)].bytesSend;
    }
};

}  // namespace

TEST_F(PluginWithPeer, MenuHoldsDataMonitorWithADisabledPreferencesItem) {
    // The entry is looked for both as a direct child and among the menu's actions.
    QAction* main = pluginsMenu.findChild<QAction*>("mMenuMainItem", Qt::FindDirectChildrenOnly);
    if (!main)
        for (QAction* a : pluginsMenu.actions())
            if (a->objectName() == "mMenuMainItem") main = a;
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->text(), "Data Monitor");
    EXPECT_TRUE(main->isEnabled());
    ASSERT_NE(main->menu(), nullptr);
    auto* prefs = main->menu()->findChild<QAction*>("mMenuPrefsItem");
    ASSERT_NE(prefs, nullptr);
    EXPECT_EQ(prefs->text(), "Preferences...");
    EXPECT_FALSE(prefs->isEnabled());
}

TEST_F(PluginWithPeer, AStatisticsRuleOpensOneWindowFedByTicksUntilItIsSwitchedOff) {
    // Flags 0 and 4 open no window, which the later count of 1 confirms. Frequency 5 becomes a
    // rate of 5'000'000 µs.
    auto quiet = statsRule(0x51, 0, 0);
    auto system = statsRule(0x52, 4, 0);  // the system's own rules
    insert(quiet);
    insert(system);
    auto rule = statsRule(0x50, 1, 5);
    const std::uint32_t ruleId = insert(rule);

    ASSERT_TRUE(pumpUntil([&] { return plugin->monitorFor(0x50) != nullptr; }));
    DataMonitorController* monitor = plugin->monitorFor(0x50);
    EXPECT_EQ(monitor->view()->rate(), 5'000'000);
    EXPECT_EQ(monitor->view()->statId(), 0x50u);
    EXPECT_TRUE(monitor->window()->isVisible());

    ASSERT_TRUE(tick(ruleId, 1500));
    ASSERT_TRUE(pumpUntil([&] { return newestSent(0x50) == 1500; }));

    // Frequency 0 is one second; a second flag-1 event opens no second window.
    rule->setStatFreq(0);
    update(rule);
    ASSERT_TRUE(pumpUntil([&] { return monitor->view()->rate() == 1'000'000; }));
    // Disabling and then enabling leave the same window in place, and no second one opens.
    plugin->localNotification("actionPluginDisable");
    plugin->localNotification("actionPluginEnable");
    settle();
    EXPECT_EQ(plugin->monitorCount(), 1u);
    EXPECT_EQ(plugin->monitorFor(0x50), monitor);

    // Switching statistics off closes the window and marks the id as closed by a rule, so a late
    // record for it opens nothing.
    rule->setStats(0);
    update(rule);
    ASSERT_TRUE(pumpUntil([&] { return plugin->monitorCount() == 0; }));
    // The peer sends nothing more, and statistics that come late reopen nothing.
    EXPECT_FALSE(tick(ruleId, 3000));
    plugin->statEvent(lateStat(0x50, 3000));
    settle();
    EXPECT_EQ(plugin->monitorCount(), 0u);

    // Switched on again: a new window.
    rule->setStats(RuleFlag::kOn);
    update(rule);
    ASSERT_TRUE(pumpUntil([&] { return plugin->monitorFor(0x50) != nullptr; }));
    EXPECT_EQ(plugin->monitorCount(), 1u);
}

TEST_F(PluginWithPeer, DeletingTheRuleClosesItsWindowAndUnknownStatisticsOpenOne) {
    auto rule = statsRule(0x60, 1, 2);
    insert(rule);
    ASSERT_TRUE(pumpUntil([&] { return plugin->monitorFor(0x60) != nullptr; }));
    // The delete echo carries only the kernel rule id, which the controller maps back to 0x60.
    TarvelleRule::deleteRule(rule, false, nullptr, nullptr, nullptr, &admin);
    ASSERT_TRUE(pumpUntil([&] { return plugin->monitorCount() == 0; }));
    plugin->statEvent(lateStat(0x60, 10));
    settle();
    EXPECT_EQ(plugin->monitorCount(), 0u);

    // An id never seen opens a window at once, with 0.2-second columns.
    plugin->statEvent(lateStat(0x77, 10));
    ASSERT_NE(plugin->monitorFor(0x77), nullptr);
    EXPECT_EQ(plugin->monitorFor(0x77)->view()->rate(), 200'000);
    EXPECT_EQ(newestSent(0x77), 10u);
}

TEST_F(PluginWithPeer, RulesListedAtStartupOpenTheirWindows) {
    auto rule = statsRule(0x70, 1, 3);
    insert(rule);
    ASSERT_TRUE(pumpUntil([&] { return plugin->monitorFor(0x70) != nullptr; }));
    // A second plug-in controller finds it through the listing.
    DataMonitorPluginController late(&pluginClient, RategraphSettings{.monitorLoop = 10ms, .fadeStep = 1ms});
    late.startupLoadRules();
    ASSERT_TRUE(pumpUntil([&] { return late.monitorFor(0x70) != nullptr; }));
    EXPECT_EQ(late.monitorFor(0x70)->view()->rate(), 3'000'000);
}
