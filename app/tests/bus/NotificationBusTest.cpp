// The notification table over a private session bus: the controller with the
// real AppBus, and the agent and a forger as two more bus connections.
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QSettings>

#include <algorithm>

#include "AppBusNotifications.h"
#include "AppTestSupport.h"
#include "TarvelleShellController.h"
#include "client/Paths.h"
#include "client/Tarvelle.h"
#include "support/Waits.h"
#include "ui/AppBus.h"
#include "ui/Preferences.h"

using namespace tarvelle;
using namespace tarvelle::test;

namespace {

// Another process on the bus, optionally owning one application's name.
class Peer {
public:
    Peer(const QString& connectionName, const QString& app)
        : mBus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName)), mName(connectionName) {
        if (!app.isEmpty()) mBus.interface()->registerService(AppBus::serviceName(app));
    }
    ~Peer() { QDBusConnection::disconnectFromBus(mName); }
    void post(const QString& name, const QString& object) {
        QDBusMessage signal = QDBusMessage::createSignal(AppBus::kPath, AppBus::kInterface, AppBus::kSignal);
        signal << name << object;
        mBus.send(signal);
        mBus.interface()->serviceOwner(AppBus::serviceName("TarvelleShell"));  // a round trip: the post is out
    }

private:
    QDBusConnection mBus;
    QString mName;
};

}  // namespace

TEST(NotificationBusTest, TableWithSenderChecks) {
    ASSERT_TRUE(AppBus::instance().isConnected());
    ASSERT_TRUE(AppBus::instance().registerApplication("TarvelleShell"));
    tarvelle::test::TempRoot root;
    FakePrivileged priv(root.path());
    Tarvelle client(tarvelle::test::fastSettings());
    QSettings(QStringLiteral("vantorial"), QStringLiteral("BusTest")).clear();
    Preferences prefs(QStringLiteral("BusTest"));
    AppBusNotifications bus;
    FakeFetcher fetcher;
    FakePrompt prompt;
    auto alerts = std::make_shared<RecordingAlerts>();
    Utilities::setAlerts(alerts);

    // What reaches the bus from anybody, as this process hears it.
    std::vector<std::pair<QString, QString>> heard;
    for (const char* name : {"showIconInMenubar", "hideIconInMenubar", "actionEnableVtfw"})
        AppBus::instance().observe(name, {}, nullptr, [&heard, n = QString(name)](const QString& o) { heard.emplace_back(n, o); });

    TarvelleShellController ctl(client, prefs, bus, fetcher, prompt, ShellSettings{});
    ctl.setStarter([](const QString&, const QStringList&) { return true; });
    ctl.awakeFromNib();
    // Our own start-up posts come back to us and change nothing.
    // The key's default and the start-up posts may come back in either order.
    ASSERT_TRUE(serveUntil([&] { return heard.size() >= 3; }));
    const auto shell = [](const char* name) { return std::make_pair(QString(name), QString("TarvelleShell")); };
    EXPECT_EQ(std::count(heard.begin(), heard.end(), shell("actionEnableVtfw")), 1) << heard.size();
    EXPECT_EQ(std::count(heard.begin(), heard.end(), shell("showIconInMenubar")), 2) << heard.size();
    serveFor();

    Peer agent("agent", "TarvelleMB");
    Peer forger("forger", "");

    // Icons: the agent's post sets our key, and our observer posts back once.
    prefs.setValue("showIconInMenubarTrans", false);
    serveFor(200ms);
    heard.clear();
    agent.post("showIconInMenubar", "TarvelleMB");
    ASSERT_TRUE(serveUntil([&] { return prefs.value("showIconInMenubarTrans").toBool(); }));
    ASSERT_TRUE(serveUntil([&] { return heard.size() >= 2; }));
    EXPECT_EQ(heard[0], std::make_pair(QString("showIconInMenubar"), QString("TarvelleMB")));
    EXPECT_EQ(heard[1], std::make_pair(QString("showIconInMenubar"), QString("TarvelleShell")));
    // A forger naming the agent is dropped; so is our own name on an icon post.
    forger.post("hideIconInMenubar", "TarvelleMB");
    AppBus::instance().post("hideIconInMenubar", "TarvelleShell");
    serveFor(200ms);
    EXPECT_TRUE(prefs.value("showIconInMenubarTrans").toBool());

    // Auto-activate from either application; not from a forger.
    QCheckBox* activate = ctl.windows().mPrefActivateBtn;
    agent.post("actionDoAutoActivateAtStartup", "TarvelleShell");
    ASSERT_TRUE(serveUntil([&] { return activate->checkState() == Qt::Checked; }));
    forger.post("actionNoAutoActivateAtStartup", "TarvelleShell");
    serveFor(200ms);
    EXPECT_EQ(activate->checkState(), Qt::Checked);
    AppBus::instance().post("actionNoAutoActivateAtStartup", "TarvelleShell");
    ASSERT_TRUE(serveUntil([&] { return activate->checkState() == Qt::Unchecked; }));

    // Disable here; a forged "actionEnableVtfw" is dropped, the agent's starts us again.
    ctl.actionDisableVtfw();
    ASSERT_TRUE(serveUntil([&] { return ctl.windows().mDisableItem->isEnabled(); }));
    ASSERT_FALSE(ctl.vtfwEnabled());
    priv.clear();
    forger.post("actionEnableVtfw", "TarvelleMB");
    serveFor(200ms);
    EXPECT_FALSE(ctl.vtfwEnabled());
    agent.post("actionEnableVtfw", "TarvelleMB");
    ASSERT_TRUE(serveUntil([&] { return ctl.vtfwEnabled(); }));
    EXPECT_EQ(ctl.windows().mDisableItem->text(), "Disable Tarvelle FW");
    EXPECT_EQ(priv.verbs(), (std::vector<std::string>{"authorize " + std::to_string(::getpid()) + " auth",
                                                      "launchctl load " + Paths::daemonPlist()}));
    ctl.applicationShouldTerminate();
    Utilities::setAlerts(nullptr);
}
