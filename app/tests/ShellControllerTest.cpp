#include <unistd.h>

#include <QSettings>
#include <QApplication>
#include <QSignalSpy>
#include <QTableView>
#include <QTimer>

#include "AppTestSupport.h"
#include "PeerControl.h"
#include "support/PolicydeskTestSupport.h"
#include "TarvelleShellController.h"
#include "client/Paths.h"
#include "client/Tarvelle.h"
#include "records/TarvelleSyst.h"
#include "support/DaemonPeer.h"
#include "support/KernelPeerProcess.h"
#include "support/Waits.h"
#include "ui/PluginNotifications.h"
#include "ui/Preferences.h"

using namespace tarvelle;
using namespace tarvelle::test;
using tarvelle::test::fastSettings;

namespace {

std::string daemonLoad() { return "launchctl load " + Paths::daemonPlist(); }
std::string daemonUnload() { return "launchctl unload " + Paths::daemonPlist(); }
std::string p2pLoad() { return "launchctl load " + Paths::whichprocdPlist(); }
std::string p2pUnload() { return "launchctl unload " + Paths::whichprocdPlist(); }
std::string authorize() { return "authorize " + std::to_string(::getpid()) + " auth"; }

QString testName() {
    return QStringLiteral("ShellTest-%1").arg(::testing::UnitTest::GetInstance()->current_test_info()->name());
}

// A program's settings emptied before a test uses them.
QString clearedSettings(const QString& application) {
    QSettings(QStringLiteral("vantorial"), application).clear();
    return application;
}

// The application against the real kernel peer, with the privileged helper,
// the kernel loader, the bus, the alerts and the agent start replaced.
class ShellTest : public ::testing::Test {
protected:
    ShellTest()
        : mPeer(KPEER_PATH, {"--relay-timeout-ms", "200"}),
          mPriv(mPeer.root().path()),
          mLoader(std::make_shared<FakeLoader>()),
          mClient(fastSettings()),
          mPrefs(clearedSettings(testName())),
          mAlerts(std::make_shared<RecordingAlerts>()) {
        mClient.setKernelLoader(mLoader);
        Utilities::setAlerts(mAlerts);
        mSystem = fs::path(mPeer.root().path()) / "opt/tarvelle/Plugins";
        mUser = fs::path(mPeer.root().path()) / "home/Plugins";
        fs::create_directories(mSystem);
        fs::create_directories(mUser);
    }
    ~ShellTest() override {
        mCtl.reset();
        mClient.stop();
        Utilities::setAlerts(nullptr);
    }

    void make(std::chrono::milliseconds disableWait = 0ms) {
        ShellSettings s;
        s.currentVersion = QStringLiteral("1.2.3");
        s.pluginFolders = {QString::fromStdString(mSystem.string()), QString::fromStdString(mUser.string())};
        s.builtInPlugins = {QString::fromStdString((mSystem / "Plugin (Policydesk).bundle").string()),
                            QString::fromStdString((mSystem / "Plugin (Socketlist).bundle").string())};
        s.agentProgram = QStringLiteral("/opt/agent");
        s.disableWait = disableWait;
        mCtl = std::make_unique<TarvelleShellController>(mClient, mPrefs, mBus, mFetcher, mPrompt, s);
        mCtl->setStarter([this](const QString& program, const QStringList&) {
            mStarted.push_back(program);
            return true;
        });
    }

    // Serves the main thread until the switch's steps are over (the item is live again).
    bool settled() {
        return serveUntil([&] { return mCtl->windows().mDisableItem->isEnabled(); }, 15000ms);
    }
    void start() {
        mCtl->awakeFromNib();
        ASSERT_TRUE(settled());
    }
    // The switch item, as the user triggers it; returns once its steps are over.
    void toggle() {
        QAction* item = mCtl->windows().mDisableItem;
        ASSERT_TRUE(item->isEnabled());
        item->trigger();
        ASSERT_TRUE(settled());
    }

    // The peer's view of the client named "tarvelle": has it a hang-up subscription?
    int registeredHangups() {
        auto answer = kpeer::controlRequest(Paths::kpeerTestControlSocket(), std::string("clients"));
        if (!answer) return -1;
        int n = 0;
        for (const auto& c : (*answer)["clients"]) {
            if (c["name"] != "tarvelle") continue;
            for (const auto& s : c["subscriptions"])
                if (s["kind"] == "hangup") ++n;
        }
        return n;
    }

    QVariantMap entryNamed(const QString& name) {
        auto& src = mCtl->pluginSource();
        for (int i = 0; i < src.count(); ++i)
            if (src.pluginAtIndex(i).value("name").toString() == name) return src.pluginAtIndex(i);
        return {};
    }

    test::KernelPeerProcess mPeer;
    FakePrivileged mPriv;
    std::shared_ptr<FakeLoader> mLoader;
    Tarvelle mClient;
    Preferences mPrefs;
    FakeBus mBus;
    FakeFetcher mFetcher;
    FakePrompt mPrompt;
    std::shared_ptr<RecordingAlerts> mAlerts;
    std::vector<QString> mStarted;
    fs::path mSystem, mUser;
    std::unique_ptr<TarvelleShellController> mCtl;
};

}  // namespace

TEST_F(ShellTest, FirstStartOrderWelcomeDefaultsAndBuiltInPlugins) {
    for (const char* name : {"Plugin (Policydesk)", "Plugin (Rategraph)", "Plugin (Socketlist)"}) goodBundle(mSystem, name);
    goodBundle(mUser, "Plugin (Mine)");
    make();
    ASSERT_NO_FATAL_FAILURE(start());

    // whichprocd first, then the client, the authorize utility and the daemon.
    EXPECT_EQ(mPriv.verbs(), (std::vector<std::string>{p2pLoad(), authorize(), daemonLoad()}));
    ASSERT_TRUE(serveUntil([&] { return registeredHangups() == 1; }));
    EXPECT_TRUE(mCtl->vtfwEnabled());
    EXPECT_EQ(mCtl->windows().mDisableItem->text(), "Disable Tarvelle FW");

    EXPECT_TRUE(mCtl->windows().mWelcomeWin->isVisible());
    EXPECT_EQ(mPrefs.value("isFirstStart").toString(), "FALSE");
    EXPECT_TRUE(mPrefs.value("disableVtfwOnQuitTrans").toBool());
    EXPECT_TRUE(mPrefs.value("showIconInMenubarTrans").toBool());
    EXPECT_TRUE(mPrefs.value("autoCheckForUpdateTrans").toBool());
    EXPECT_EQ(mPrefs.value("autoCheckForUpdateTypeTrans").toString(), "Stable and Beta Releases");
    EXPECT_TRUE(mPrefs.value("confirmQuitTrans").toBool());
    EXPECT_EQ(mBus.count("actionEnableVtfw", "TarvelleShell"), 1);
    EXPECT_GE(mBus.count("showIconInMenubar", "TarvelleShell"), 1);
    EXPECT_EQ(mBus.posts.back(), std::make_pair(QString("actionEnableVtfw"), QString("TarvelleShell")));
    EXPECT_TRUE(mAlerts->fatal.empty());

    // The plug-ins start once the start has returned to the event loop; then the agent opens.
    ASSERT_TRUE(serveUntil([&] { return !mStarted.empty(); }));
    EXPECT_EQ(mStarted, std::vector<QString>{"/opt/agent"});
    auto& src = mCtl->pluginSource();
    ASSERT_EQ(src.count(), 4);
    const char* order[] = {"Plugin (Policydesk)", "Plugin (Rategraph)", "Plugin (Socketlist)", "Plugin (Mine)"};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(src.pluginAtIndex(i).value("name").toString(), order[i]);
    for (const char* loaded : {"Plugin (Policydesk)", "Plugin (Socketlist)"}) {
        EXPECT_EQ(entryNamed(loaded).value("status").toString(), "Loaded") << loaded;
        EXPECT_EQ(entryNamed(loaded).value("autoload").toString(), "TRUE") << loaded;
    }
    for (const char* other : {"Plugin (Rategraph)", "Plugin (Mine)"}) {
        EXPECT_EQ(entryNamed(other).value("status").toString(), "Not Loaded") << other;
        EXPECT_EQ(entryNamed(other).value("autoload").toString(), "FALSE") << other;
    }
    EXPECT_EQ(mCtl->shell().count(), 2u);
    // The list is saved as it changes, not only at quit.
    EXPECT_EQ(mPrefs.value("plugins").toList().size(), 4);

    // No daemon answers the user and group lists: the peer says "no list", and an empty one is kept.
    ASSERT_TRUE(serveUntil([&] { return mCtl->lists().localUsers() && mCtl->lists().localGroups(); }));
    EXPECT_TRUE(mCtl->lists().localUsers()->empty());
    EXPECT_TRUE(mAlerts->shown.empty());
}

TEST_F(ShellTest, LaterStartKeepsSavedOrderAndLoadsAutoloadEntries) {
    const QString mine = QString::fromStdString(goodBundle(mUser, "Plugin (Mine)"));
    const QString desk = QString::fromStdString(goodBundle(mSystem, "Plugin (Policydesk)"));
    const QString broken = QString::fromStdString(
        makeBundle(mSystem, "Plugin (Broken)", {{"CFBundleName", "Broken"}}));  // no library
    const QString gone = QString::fromStdString((mSystem / "Plugin (Gone).bundle").string());
    mPrefs.setValue("isFirstStart", "FALSE");
    mPrefs.setValue("plugins", QVariantList{
        QVariantMap{{"path", mine}, {"autoload", "TRUE"}, {"status", "Loaded"}},
        QVariantMap{{"path", gone}, {"autoload", "TRUE"}},
        QVariantMap{{"path", broken}, {"autoload", "TRUE"}},
        QVariantMap{{"path", desk}, {"autoload", "FALSE"}},
    });
    goodBundle(mSystem, "Plugin (New)");
    make();
    mCtl->awakeFromNib();
    ASSERT_TRUE(serveUntil([&] { return !mStarted.empty(); }));
    EXPECT_FALSE(mCtl->windows().mWelcomeWin->isVisible());

    auto& src = mCtl->pluginSource();
    ASSERT_EQ(src.count(), 4);
    const struct {
        const char* name;
        const char* status;
        const char* autoload;
    } expected[] = {
        {"Plugin (Mine)", "Loaded", "TRUE"},
        {"Broken", "Failed", "TRUE"},
        {"Plugin (Policydesk)", "Not Loaded", "FALSE"},
        {"Plugin (New)", "Not Loaded", "FALSE"},
    };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(src.pluginAtIndex(i).value("name").toString(), expected[i].name);
        EXPECT_EQ(src.pluginAtIndex(i).value("status").toString(), expected[i].status);
        EXPECT_EQ(src.pluginAtIndex(i).value("autoload").toString(), expected[i].autoload);
    }
    // First row selected; it is loaded, so Enable and Delete are off.
    ShellWindows& w = mCtl->windows();
    EXPECT_FALSE(w.mPrefPluginEnableBtn->isEnabled());
    EXPECT_FALSE(w.mPrefPluginDelBtn->isEnabled());
    w.mPrefPluginDelBtn->setEnabled(true);  // even when pressed, a loaded entry stays
    mCtl->actionPrefPluginDel();
    EXPECT_EQ(src.count(), 4);

    // "Failed" may be tried again, and stays "Failed"; a plain entry loads; then delete a not-loaded one.
    w.mPrefPluginTbl->selectRow(1);
    EXPECT_TRUE(w.mPrefPluginEnableBtn->isEnabled());
    mCtl->actionPrefPluginEnable();
    EXPECT_EQ(src.pluginAtIndex(1).value("status").toString(), "Failed");
    w.mPrefPluginTbl->selectRow(2);
    mCtl->actionPrefPluginEnable();
    EXPECT_EQ(src.pluginAtIndex(2).value("status").toString(), "Loaded");
    EXPECT_FALSE(w.mPrefPluginEnableBtn->isEnabled());
    w.mPrefPluginTbl->selectRow(3);
    mCtl->actionPrefPluginDel();
    EXPECT_EQ(src.count(), 3);
    EXPECT_EQ(mPrefs.value("plugins").toList().size(), 3);
}

// One entry per bundle, whatever path names it; a failed load says why, in
// the log and as the entry's tooltip.
TEST_F(ShellTest, OneEntryPerBundleAndFailuresSayWhy) {
    const fs::path desk = goodBundle(mSystem, "Plugin (Policydesk)");
    makeBundle(mSystem, "Plugin (Broken)", {{"CFBundleName", "Broken"}});  // no library
    makeBundle(mSystem, "Plugin (Foreign)", {{"CFBundleName", "Foreign"}, {"CFBundleExecutable", "Foreign"}},
               FOREIGN_PLUGIN_BUNDLE);
    fs::create_symlink(desk, mUser / "Desk Again.bundle");  // the scan meets it too
    make();
    mCtl->awakeFromNib();
    ASSERT_TRUE(serveUntil([&] { return !mStarted.empty(); }));
    auto& src = mCtl->pluginSource();
    ASSERT_EQ(src.count(), 3);

    // Added again by other paths through the open panel's action: nothing new.
    for (const fs::path& again : {mUser / "Desk Again.bundle", mSystem / "." / "Plugin (Policydesk).bundle",
                                  mSystem / ".." / "Plugins" / "Plugin (Policydesk).bundle"})
        mCtl->addPluginWithPath(QString::fromStdString(again.string()));
    EXPECT_EQ(src.count(), 3);
    EXPECT_EQ(mCtl->shell().count(), 1u);
    EXPECT_EQ(entryNamed("Plugin (Policydesk)").value("status").toString(), "Loaded");

    ShellWindows& w = mCtl->windows();
    const struct {
        const char* name;
        const char* why;
    } cases[] = {
        {"Broken", "No library file"},
        {"Foreign", "offers no Tarvelle plug-in"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int row = src.rowOfPath(entryNamed(c.name).value("path").toString());
        ASSERT_GE(row, 0);
        w.mPrefPluginTbl->selectRow(row);
        ::testing::internal::CaptureStdout();
        w.mPrefPluginEnableBtn->click();
        const std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(src.pluginAtIndex(row).value("status").toString(), "Failed");
        const QString tip = w.mPrefPluginTbl->model()->index(row, TarvellePluginTableDataSource::Status).data(Qt::ToolTipRole).toString();
        EXPECT_TRUE(tip.contains(QString::fromLatin1(c.why))) << tip.toStdString();
        EXPECT_NE(log.find(c.why), std::string::npos) << log;
        EXPECT_NE(log.find(entryNamed(c.name).value("path").toString().toStdString()), std::string::npos) << log;
    }
    // The reason is the list's, not the saved entry's.
    for (const QVariant& saved : mPrefs.value("plugins").toList()) EXPECT_EQ(saved.toMap().size(), 5);
}

// The rule editor built into the build tree's plugins folder, found where the
// installed plug-ins are looked for (as ./scripts/run links it), and working
// on the host's client.
TEST_F(ShellTest, BuiltRuleEditorLoadsAndShowsThePeersRules) {
    fs::create_symlink(POLICYDESK_BUNDLE, mSystem / "Plugin (Policydesk).bundle");
    make();
    mCtl->awakeFromNib();
    ASSERT_TRUE(serveUntil([&] { return mCtl->shell().count() == 1; }));
    EXPECT_EQ(entryNamed("Plugin (Policydesk)").value("status").toString(), "Loaded");

    // Its items hang in the host's Plugins menu; "Rules..." brings up its window.
    QAction* editorItem = nullptr;
    for (QAction* a : mCtl->windows().mPluginsMenu->actions())
        if (a->objectName() == "mMenuMainItem") editorItem = a;
    ASSERT_NE(editorItem, nullptr);
    ASSERT_NE(editorItem->menu(), nullptr);
    auto* rulesItem = editorItem->menu()->findChild<QAction*>("mMenuRulesItem");
    ASSERT_NE(rulesItem, nullptr);
    rulesItem->trigger();
    QWidget* ruleWin = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "mRuleWin") ruleWin = w;
    ASSERT_NE(ruleWin, nullptr);
    EXPECT_TRUE(ruleWin->isVisible());
    EXPECT_TRUE(ruleWin->windowTitle().startsWith("Tarvelle FW - Rule Editor - "));
    auto* table = ruleWin->findChild<QTableView*>("mRuleTbl");
    ASSERT_NE(table, nullptr);
    for (const char* name : {"mRuleAddBtn", "mRuleDelBtn", "mRuleRefreshBtn"})
        EXPECT_NE(ruleWin->findChild<QWidget*>(name), nullptr) << name;

    // A rule another client inserts shows up in the table.
    Tarvelle other(fastSettings());
    ASSERT_TRUE(other.start());
    ASSERT_NE(TarvelleRule::insertRule(tarvelle::test::editorRule(7), false, nullptr, nullptr, nullptr, &other),
              nullptr);
    const auto shows = [&](const QString& text) {
        const QAbstractItemModel* m = table->model();
        for (int row = 0; row < m->rowCount(); ++row)
            for (int col = 0; col < m->columnCount(); ++col)
                if (m->index(row, col).data().toString().contains(text)) return true;
        return false;
    };
    EXPECT_TRUE(serveUntil([&] { return table->model()->rowCount() == 1 && shows("/usr/bin/example"); }))
        << mPeer.log();
    other.stop();

    // The host's Disable reaches the plug-in through the host's notifications.
    ASSERT_TRUE(mCtl->vtfwEnabled());
    ASSERT_NO_FATAL_FAILURE(toggle());
    EXPECT_TRUE(serveUntil([&] { return table->model()->rowCount() == 0; }));
    EXPECT_TRUE(mAlerts->fatal.empty());
}

TEST_F(ShellTest, StateTable) {
    goodBundle(mSystem, "Plugin (Policydesk)");
    make(100ms);
    mCtl->awakeFromNib();
    ASSERT_TRUE(serveUntil([&] { return !mStarted.empty() && registeredHangups() == 1; }));
    auto& notes = PluginNotifications::instance();
    QSignalSpy disables(&notes, &PluginNotifications::pluginDisable);
    QSignalSpy enables(&notes, &PluginNotifications::pluginEnable);

    // Disable here: our own hang-up comes back and is ignored.
    mPriv.clear();
    ASSERT_NO_FATAL_FAILURE(toggle());
    serveFor(100ms);
    EXPECT_EQ(mPriv.verbs(), (std::vector<std::string>{daemonUnload(), p2pUnload()}));
    EXPECT_EQ(mLoader->unloads, 1);
    EXPECT_EQ(disables.count(), 1);
    EXPECT_FALSE(mClient.isStarted());
    EXPECT_FALSE(mCtl->vtfwEnabled());
    EXPECT_EQ(mCtl->windows().mDisableItem->text(), "Enable Tarvelle FW");

    // Enable here: whichprocd, client, registrations, daemon; the loaded plug-in hears "enable" once.
    mPriv.clear();
    mBus.posts.clear();
    ASSERT_NO_FATAL_FAILURE(toggle());
    ASSERT_TRUE(serveUntil([&] { return enables.count() == 1 && registeredHangups() == 1; }));
    EXPECT_EQ(mPriv.verbs(), (std::vector<std::string>{p2pLoad(), authorize(), daemonLoad()}));
    EXPECT_EQ(mBus.count("actionEnableVtfw", "TarvelleShell"), 1);
    EXPECT_EQ(mCtl->windows().mDisableItem->text(), "Disable Tarvelle FW");
    EXPECT_EQ(mCtl->shell().count(), 1u);  // not loaded twice

    // A hang-up from another client: client stopped, peer and daemons left alone.
    mPriv.clear();
    {
        Tarvelle other(fastSettings());
        ASSERT_TRUE(other.start());
        TarvelleSyst::systHangup(nullptr, {}, nullptr, &other);
        ASSERT_TRUE(serveUntil([&] { return !mCtl->vtfwEnabled(); }));
        other.stop();
    }
    EXPECT_EQ(disables.count(), 2);
    EXPECT_FALSE(mClient.isStarted());
    EXPECT_EQ(mLoader->unloads, 1);
    EXPECT_TRUE(mPriv.verbs().empty());
    EXPECT_EQ(mCtl->windows().mDisableItem->text(), "Enable Tarvelle FW");

    // "actionEnableVtfw": our own object or another sender changes nothing; the agent's starts us once.
    mBus.posts.clear();
    mBus.deliver("actionEnableVtfw", "TarvelleShell", "TarvelleShell");
    mBus.deliver("actionEnableVtfw", "TarvelleShell", "TarvelleMB");
    mBus.deliver("actionEnableVtfw", "TarvelleMB", "SomeoneElse");
    EXPECT_FALSE(mClient.isStarted());
    mBus.deliver("actionEnableVtfw", "TarvelleMB", "TarvelleMB");
    mBus.deliver("actionEnableVtfw", "TarvelleMB", "TarvelleMB");  // already on: nothing more
    ASSERT_TRUE(settled());
    ASSERT_TRUE(serveUntil([&] { return enables.count() == 2 && registeredHangups() == 1; }));
    serveFor();
    EXPECT_EQ(enables.count(), 2);
    EXPECT_EQ(mPriv.verbs(), (std::vector<std::string>{authorize(), daemonLoad()}));
    EXPECT_TRUE(mBus.posts.empty());
    EXPECT_EQ(mCtl->windows().mDisableItem->text(), "Disable Tarvelle FW");

    // Quit with disable-on-quit: like Disable, once.
    mPriv.clear();
    EXPECT_TRUE(mCtl->applicationShouldTerminate());
    EXPECT_TRUE(mCtl->applicationShouldTerminate());
    EXPECT_EQ(disables.count(), 3);
    EXPECT_EQ(mPriv.verbs(), (std::vector<std::string>{daemonUnload(), p2pUnload()}));
    EXPECT_EQ(mLoader->unloads, 2);
    EXPECT_FALSE(mClient.isStarted());
    EXPECT_EQ(mPrefs.value("plugins").toList().size(), 1);
}

// The switch's steps run on its worker: the window goes on serving events
// while a slow step (a password prompt, the waits) runs, the item says so and
// cannot be used, and the outcome comes back to the main thread.
TEST_F(ShellTest, SwitchRunsOffTheMainThread) {
    make(300ms);
    ASSERT_NO_FATAL_FAILURE(start());
    QAction* item = mCtl->windows().mDisableItem;
    MainThreadTicks ticks;
    const struct {
        std::string slow;
        const char* busy;
        const char* after;
    } cases[] = {
        {daemonUnload(), "Disabling Tarvelle FW...", "Enable Tarvelle FW"},
        {p2pLoad(), "Enabling Tarvelle FW...", "Disable Tarvelle FW"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.busy);
        mPriv.slowOn({c.slow}, 1500ms);
        ticks.take();
        item->trigger();
        EXPECT_FALSE(item->isEnabled());
        EXPECT_EQ(item->text(), c.busy);
        item->trigger();  // a second click meanwhile does nothing
        ASSERT_TRUE(settled());
        EXPECT_GT(ticks.take(), 10);
        EXPECT_EQ(item->text(), c.after);
    }
    EXPECT_EQ(mLoader->unloads, 1);
    EXPECT_TRUE(mAlerts->shown.empty());
}

// A failed step of Enable is reported, and the item then tells whether the
// application serves the firewall: on once its client runs, whatever else
// failed; off when the password was refused (nothing more is asked) or no
// peer answers.
TEST_F(ShellTest, FailedEnableStepsLeaveTheTrueState) {
    make();
    ASSERT_NO_FATAL_FAILURE(start());
    QAction* item = mCtl->windows().mDisableItem;
    const struct {
        const char* what;
        std::vector<std::string> refused, failing;
        bool peerGone;
        const char* alert;
        const char* after;
        std::vector<std::string> asked;
    } cases[] = {
        {"password refused", {p2pLoad()}, {}, false, "Failed to start whichprocd.", "Enable Tarvelle FW", {p2pLoad()}},
        {"daemon not started", {}, {daemonLoad()}, false, "Failed to start tarvelled.", "Disable Tarvelle FW",
         {p2pLoad(), authorize(), daemonLoad()}},
        {"no peer", {}, {}, true, "Failed to start Tarvelle.framework.", "Enable Tarvelle FW", {p2pLoad()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mPriv.refuseOn({});
        mPriv.failOn({});
        if (item->text() == "Disable Tarvelle FW") {
            ASSERT_NO_FATAL_FAILURE(toggle());
        }
        ASSERT_EQ(item->text(), "Enable Tarvelle FW");
        if (c.peerGone) mPeer.stop();
        mPriv.refuseOn(c.refused);
        mPriv.failOn(c.failing);
        mPriv.clear();
        {
            std::lock_guard g(mAlerts->lock);
            mAlerts->shown.clear();
        }
        ASSERT_NO_FATAL_FAILURE(toggle());
        {
            std::lock_guard g(mAlerts->lock);
            EXPECT_EQ(mAlerts->shown, (std::vector<std::pair<std::string, std::string>>{{"Startup Error", c.alert}}));
        }
        EXPECT_EQ(item->text(), c.after);
        EXPECT_EQ(mCtl->vtfwEnabled(), std::string(c.after) == "Disable Tarvelle FW");
        EXPECT_EQ(mPriv.verbs(), c.asked);
    }
}

// Start-up the same: the connection's retries and the privileged steps leave
// the window live; the rest follows once they are done.
TEST_F(ShellTest, StartUpRunsOffTheMainThread) {
    make();
    mPriv.slowOn({authorize()}, 1500ms);
    MainThreadTicks ticks;
    mCtl->awakeFromNib();
    EXPECT_FALSE(mCtl->windows().mDisableItem->isEnabled());
    ASSERT_TRUE(settled());
    EXPECT_GT(ticks.take(), 10);
    EXPECT_TRUE(mCtl->vtfwEnabled());
    EXPECT_EQ(mCtl->windows().mDisableItem->text(), "Disable Tarvelle FW");
    EXPECT_EQ(mBus.count("actionEnableVtfw", "TarvelleShell"), 1);
}

// Jobs that run already are not loaded again, so a start-up or an Enable asks
// only for the installation check, and a Disable only for its stops (actions
// the policy keeps, each granting the others: one password).
TEST_F(ShellTest, RunningJobsAreNotLoadedAgain) {
    ASSERT_TRUE(recordDaemonsRunning());
    make();
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(mPriv.verbs(), std::vector<std::string>{authorize()});
    mPriv.clear();
    ASSERT_NO_FATAL_FAILURE(toggle());
    EXPECT_EQ(mPriv.verbs(), (std::vector<std::string>{daemonUnload(), p2pUnload()}));
    EXPECT_EQ(mLoader->unloads, 1);
    // The fake helper stopped nothing: the jobs still run.
    mPriv.clear();
    ASSERT_NO_FATAL_FAILURE(toggle());
    EXPECT_EQ(mPriv.verbs(), std::vector<std::string>{authorize()});
    EXPECT_EQ(mCtl->windows().mDisableItem->text(), "Disable Tarvelle FW");
    EXPECT_TRUE(mAlerts->shown.empty());
}

TEST_F(ShellTest, QuitWithoutDisableOnQuitLeavesDaemonsAndPeer) {
    mPrefs.setValue("disableVtfwOnQuitTrans", false);
    make();
    mCtl->awakeFromNib();
    ASSERT_TRUE(serveUntil([&] { return registeredHangups() == 1; }));
    QSignalSpy disables(&PluginNotifications::instance(), &PluginNotifications::pluginDisable);
    mPriv.clear();
    mCtl->actionQuit();
    EXPECT_EQ(disables.count(), 1);
    EXPECT_TRUE(mPriv.verbs().empty());
    EXPECT_EQ(mLoader->unloads, 0);
    EXPECT_FALSE(mClient.isStarted());
}

TEST_F(ShellTest, PreferencesAndNotificationsBetweenTheApplications) {
    make();
    ASSERT_NO_FATAL_FAILURE(start());
    mBus.posts.clear();

    // Icon: set here posts to the agent; the agent's post sets the key here.
    mPrefs.setValue("showIconInMenubarTrans", false);
    EXPECT_EQ(mBus.posts.back(), std::make_pair(QString("hideIconInMenubar"), QString("TarvelleShell")));
    EXPECT_FALSE(mCtl->windows().mPrefShowIconBtn->isChecked());
    mBus.deliver("showIconInMenubar", "TarvelleMB", "TarvelleMB");
    EXPECT_TRUE(mPrefs.value("showIconInMenubarTrans").toBool());
    EXPECT_EQ(mBus.posts.back(), std::make_pair(QString("showIconInMenubar"), QString("TarvelleShell")));
    // Our own post and a forged one are not observed.
    mBus.deliver("hideIconInMenubar", "TarvelleShell", "TarvelleShell");
    mBus.deliver("hideIconInMenubar", "TarvelleMB", "Forger");
    EXPECT_TRUE(mPrefs.value("showIconInMenubarTrans").toBool());

    // Auto-activate from either application; a third sender is dropped.
    QCheckBox* activate = mCtl->windows().mPrefActivateBtn;
    mBus.deliver("actionDoAutoActivateAtStartup", "TarvelleShell", "TarvelleMB");
    EXPECT_EQ(activate->checkState(), Qt::Checked);
    mBus.deliver("actionNoAutoActivateAtStartup", "TarvelleShell", "Forger");
    EXPECT_EQ(activate->checkState(), Qt::Checked);
    mBus.deliver("actionNoAutoActivateAtStartup", "TarvelleShell", "TarvelleShell");
    EXPECT_EQ(activate->checkState(), Qt::Unchecked);

    // The checkbox switches RunAtLoad of both daemons and tells the agent.
    mPriv.clear();
    activate->click();
    EXPECT_EQ(mPriv.verbs(), (std::vector<std::string>{"runflag " + Paths::daemonPlist() + " true",
                                                       "runflag " + Paths::whichprocdPlist() + " true"}));
    EXPECT_EQ(mBus.posts.back(), std::make_pair(QString("actionDoAutoActivateAtStartup"), QString("TarvelleShell")));

    // The update pop-up follows the periodic check; disable-on-quit reaches the client.
    mPrefs.setValue("autoCheckForUpdateTrans", false);
    EXPECT_FALSE(mCtl->windows().mPrefUpdateLst->isEnabled());
    EXPECT_FALSE(mCtl->updateCheck().checkEnabled());
    mCtl->windows().mPrefCheckForUpdateBtn->click();
    EXPECT_TRUE(mPrefs.value("autoCheckForUpdateTrans").toBool());
    EXPECT_TRUE(mCtl->windows().mPrefUpdateLst->isEnabled());
}

TEST_F(ShellTest, ActivateCheckboxFromRunAtLoad) {
    const struct {
        const char* what;
        std::optional<bool> daemon;
        std::optional<bool> whichprocd;
        int state;
    } cases[] = {
        {"both on", true, true, 1},
        {"one on, one off", true, false, -1},
        {"one off, one missing", false, std::nullopt, 0},
        {"one on, one missing", std::nullopt, true, -1},
        {"none", std::nullopt, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (auto [flag, path] : {std::pair{c.daemon, Paths::daemonPlist()}, std::pair{c.whichprocd, Paths::whichprocdPlist()}}) {
            fs::remove(path);
            if (flag) tarvelle::test::writeFile(path, tarvelle::test::launchPlist("x", {"/bin/true"}, *flag));
        }
        EXPECT_EQ(TarvelleShellController::runAtLoadState(), c.state);
    }
}

// A start-up that the framework fails shows the fatal alert and posts nothing.
TEST(ShellStartupFailure, StartupProcessFailed) {
    tarvelle::test::TempRoot root;
    FakePrivileged priv(root.path());
    ClientSettings settings = fastSettings();
    settings.sendQueueLimit = 0;  // every request raises "AddTransException"
    Tarvelle client(settings);
    Preferences prefs(clearedSettings(QStringLiteral("ShellStartupFailure")));
    FakeBus bus;
    FakeFetcher fetcher;
    FakePrompt prompt;
    auto alerts = std::make_shared<RecordingAlerts>();
    Utilities::setAlerts(alerts);
    {
        TarvelleShellController ctl(client, prefs, bus, fetcher, prompt, ShellSettings{});
        ctl.awakeFromNib();
        ASSERT_TRUE(serveUntil([&] { return ctl.windows().mDisableItem->isEnabled(); }));
    }
    Utilities::setAlerts(nullptr);
    ASSERT_EQ(alerts->fatal.size(), 1u);
    EXPECT_EQ(alerts->fatal[0].first, "Startup process failed.");
    EXPECT_EQ(alerts->fatal[0].second, "AddTransException: Queue is full ((null))");
    EXPECT_EQ(bus.count("actionEnableVtfw"), 0);
}

// The list replies, from a peer that answers as the test says: a list is kept,
// "no list" keeps an empty one, anything else shows the kernel error alert.
TEST(ShellListReplies, StoredOrReported) {
    tarvelle::test::DaemonRoot root;
    tarvelle::test::RecordingPeer peer;
    FakePrivileged priv(root.dir());
    Tarvelle client(fastSettings());
    Preferences prefs(clearedSettings(QStringLiteral("ShellListReplies")));
    FakeBus bus;
    FakeFetcher fetcher;
    FakePrompt prompt;
    auto alerts = std::make_shared<RecordingAlerts>();
    Utilities::setAlerts(alerts);
    {
        TarvelleShellController ctl(client, prefs, bus, fetcher, prompt, ShellSettings{});
        ctl.awakeFromNib();
        ASSERT_TRUE(serveUntil([&] { return ctl.windows().mDisableItem->isEnabled(); }));
        const auto users = peer.requestId(Act1::kSystem, Act2::kSelect, 2);
        const auto groups = peer.requestId(Act1::kSystem, Act2::kSelect, 4);
        ASSERT_TRUE(users && groups);

        peer.send(std::make_shared<Transaction>(tarvelle::test::peerMesg(*users, Act1::kSystem, Act2::kSelect, Act3::kListFailed)));
        TransRef groupRequest;
        for (const TransRef& t : peer.received())
            if (t->mesg()->tran() == *groups) groupRequest = t;
        const AccountMap wheel{{"0", AccountEntry{"wheel", std::nullopt, 0}}};
        peer.send(TarvelleSyst::listReply(groupRequest, &wheel, AccountKind::Groups));

        ASSERT_TRUE(serveUntil([&] {
            std::lock_guard g(alerts->lock);
            return !alerts->shown.empty() && ctl.lists().localGroups();
        }));
        EXPECT_EQ(alerts->shown[0].first, "Failed to get user list.");
        EXPECT_EQ(alerts->shown[0].second,
                  "The kernel reported an error, act1=0x00000040, act2=0x00000008, act3=0x00020000, "
                  "func=-[TarvelleShellController systSelectUserListCallback:]");
        EXPECT_FALSE(ctl.lists().localUsers());  // stays as it was
        EXPECT_EQ(ctl.lists().localGroups()->at("0").name, "wheel");
        ctl.applicationShouldTerminate();
    }
    Utilities::setAlerts(nullptr);
}
