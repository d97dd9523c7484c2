// The plug-in against the real kernel peer: the monitoring rule, the socket
// listing and connect / disconnect events reach the window.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPluginLoader>
#include <QTableView>
#include <QWidget>

#include <nlohmann/json.hpp>

#include "ApplMonitorController.h"
#include "ApplMonitorPluginLoader.h"
#include "ApplTableModel.h"
#include "PeerControl.h"
#include "SocketFixtures.h"
#include "client/Paths.h"
#include "client/Tarvelle.h"
#include "support/KernelPeerProcess.h"
#include "support/Waits.h"
#include "ui/Preferences.h"

using namespace std::chrono_literals;
using namespace tarvelle;
using namespace tarvelle::socketlist;
using tarvelle::test::ManualClock;
using tarvelle::test::KernelPeerProcess;

namespace {

// A failed request is recorded and answered with empty JSON, so callers read defaults instead of
// crashing.
nlohmann::json control(const nlohmann::json& request) {
    auto answer = kpeer::controlRequest(Paths::kpeerTestControlSocket(), request);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : nlohmann::json{};
}

// Only the kind, local port and path vary; the tests pair each disconnect with its connect by the
// same port and path.
nlohmann::json inject(const char* kind, std::uint32_t localPort, const char* path = "/usr/bin/curl") {
    nlohmann::json request = {{"cmd", "inject"},      {"kind", kind},          {"remote_addr", "93.184.216.34"},
                              {"remote_port", 443},   {"local_port", localPort}, {"direction", "out"},
                              {"pid", 4242},          {"uid", 1000},           {"path", path}};
    auto answer = control(request);
    EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
    return answer;
}

// Polls with the event loop running, so queued reloads reach the window.
template <class Cond>
bool pumpUntil(Cond cond, std::chrono::milliseconds timeout = 5000ms) {
    return tarvelle::test::eventually(
        [&] {
            // Runs queued events on each poll, so reloads and status updates posted to the main
            // thread reach the window.
            QCoreApplication::processEvents();
            return cond();
        },
        timeout);
}

class ApplMonitorPeerTest : public ::testing::Test {
protected:
    // The peer starts before the client; the host gets the test's client and events, no icon
    // folders, and the manual clock with a 5 ms loop so sweep rounds pass quickly.
    void SetUp() override {
        peer = std::make_unique<KernelPeerProcess>(KPEER_PATH);
        client = std::make_unique<Tarvelle>(tarvelle::test::fastSettings());
        ASSERT_TRUE(client->start());
        TarvellePlugin::setPluginsMenu(&pluginsMenu);
        SocketlistHost host;
        host.client = client.get();
        host.events = &events;
        host.iconDataDirs = QStringList{};
        host.preferencesName = QStringLiteral("Socketlist Test");
        host.settings = clock.settings();
        host.settings.loopPeriod = 5ms;
        loader.setHost(host);
        // Drops any saved window frame, so each test starts from the default size.
        Preferences(host.preferencesName).remove(ApplMonitorController::kFrameKey);
    }
    // The menu belongs to the fixture and dies with it, so it is unregistered here.
    void TearDown() override { TarvellePlugin::setPluginsMenu(nullptr); }

    // Finds the status label by object name and returns its text.
    QString status() const { return controller()->mainWindow()->findChild<QLabel*>("mMainInfoTxt")->text(); }
    ApplMonitorController* controller() const { return loader.controller(); }
    int rows() const { return controller()->model()->rowCount(); }

    std::unique_ptr<KernelPeerProcess> peer;
    std::unique_ptr<Tarvelle> client;
    QMenu pluginsMenu;
    PluginEvents events;
    ManualClock clock;
    ApplMonitorPluginLoader loader;
};

}  // namespace

TEST_F(ApplMonitorPeerTest, ConnectionsAppearAndLeave) {
    // Open before the plug-in starts: the listing brings it in.
    inject("connect", 40000);
    ASSERT_TRUE(loader.loadPlugin());
    EXPECT_EQ(loader.name(), "Application Monitor");
    EXPECT_EQ(loader.version(), "1.0.0");
    EXPECT_FALSE(loader.unloadPlugin());

    // The monitoring rule sits in the peer's list (the peer answers its own positions).
    ASSERT_TRUE(pumpUntil([] {
        const auto rules = control({{"cmd", "rules"}}).value("rules", nlohmann::json::array());
        for (const auto& r : rules)
            if (r.value("list", 0u) == RuleList::kConnection && r.value("term", 0u) == RuleTerm::kSystem &&
                r.value("category", 0u) == RuleCategory::kMain && r.value("action", 0u) == RuleAction::kNone)
                return true;
        return false;
    }));
    // This row comes from the connection injected before loading, which only the listing can bring
    // in.
    ASSERT_TRUE(pumpUntil([&] { return rows() == 1; }));
    auto* table = controller()->mainWindow()->findChild<QTableView*>("mMainTbl");
    ASSERT_NE(table, nullptr);
    EXPECT_TRUE(controller()->mainWindow()->isVisible());

    inject("connect", 40001);
    inject("connect", 40002, "/usr/bin/ssh");
    // Two programs, curl and ssh, with curl's two connections and ssh's one.
    ASSERT_TRUE(pumpUntil([&] { return status() == "2 applications and 3 connections"; })) << status().toStdString();
    ASSERT_EQ(rows(), 2);
    // Curl is the first row because rows keep the order their key was first seen.
    const QModelIndex curl = controller()->model()->index(0);
    EXPECT_EQ(curl.data().toString(), "/usr/bin/curl");
    EXPECT_EQ(curl.data(ApplTableModel::StatusRole).toString(), "2 connections");

    for (std::uint32_t port : {40000u, 40001u}) inject("disconnect", port);
    inject("disconnect", 40002, "/usr/bin/ssh");
    ASSERT_TRUE(pumpUntil([&] { return status() == "2 applications and 0 connections"; })) << status().toStdString();
    // Idle rows stay until their timeout passes and a sweep runs.
    EXPECT_EQ(rows(), 2);  // lingering
    // Five seconds reach the rows' timeouts, so the next sweep round removes both.
    clock.advance(5);
    ASSERT_TRUE(pumpUntil([&] { return status() == "0 applications and 0 connections" && rows() == 0; }));
}

TEST_F(ApplMonitorPeerTest, MenuSelectionAndDisableEnable) {
    ASSERT_TRUE(loader.loadPlugin());
    // Before any count changes the status shows the initial singular text.
    EXPECT_EQ(status(), "0 application and 0 connections");
    const QList<QAction*> top = pluginsMenu.actions();
    ASSERT_EQ(top.size(), 1);
    EXPECT_EQ(top[0]->text(), "Application Monitor");
    ASSERT_NE(top[0]->menu(), nullptr);
    QStringList items;
    for (QAction* a : top[0]->menu()->actions()) items << a->text();
    EXPECT_EQ(items, QStringList({"Preferences...", "Monitor Window"}));
    // The first submenu item is "Preferences...", which opens the preferences window.
    top[0]->menu()->actions()[0]->trigger();
    EXPECT_TRUE(controller()->prefWindow()->isVisible());

    inject("connect", 41000);
    ASSERT_TRUE(pumpUntil([&] { return rows() == 1; }));
    auto* table = controller()->mainWindow()->findChild<QTableView*>("mMainTbl");
    auto* info = controller()->mainWindow()->findChild<QLabel*>("mMainInfoTxt");
    // The info label stays disabled until a row is selected.
    EXPECT_FALSE(info->isEnabled());
    table->selectRow(0);
    EXPECT_TRUE(info->isEnabled());

    controller()->mainWindow()->resize(321, 456);
    // Checked without pumping events: disabling must empty the table, zero the socket count and
    // save the frame at once.
    emit events.pluginDisable();
    EXPECT_EQ(rows(), 0);
    EXPECT_FALSE(info->isEnabled());
    EXPECT_EQ(controller()->dataSource().sockCount(), 0u);
    EXPECT_TRUE(Preferences("Socketlist Test").contains(ApplMonitorController::kFrameKey));

    // Enabled again: a new rule and a new listing refill the table.
    emit events.pluginEnable();
    ASSERT_TRUE(pumpUntil([&] { return rows() == 1; }));

    // The saved frame comes back with the next start.
    ApplMonitorPluginLoader second;
    SocketlistHost host;
    host.client = client.get();
    host.events = &events;
    host.iconDataDirs = QStringList{};
    host.preferencesName = QStringLiteral("Socketlist Test");
    second.setHost(host);
    ASSERT_TRUE(second.loadPlugin());
    // The second loader keeps default settings yet restores the frame saved under the same
    // preferences name.
    EXPECT_EQ(second.controller()->mainWindow()->size(), QSize(321, 456));
}

TEST(SocketlistBundleTest, SharedObjectLoadsAsPlugin) {
    // The path comes from the build; the root object must cast to TarvellePlugin.
    QPluginLoader loader(QStringLiteral(SOCKETLIST_PLUGIN_PATH));
    QObject* root = loader.instance();
    ASSERT_NE(root, nullptr) << loader.errorString().toStdString();
    auto* plugin = qobject_cast<TarvellePlugin*>(root);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->name(), "Application Monitor");
    EXPECT_EQ(plugin->version(), "1.0.0");
}
