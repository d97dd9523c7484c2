// The main application and the menu-bar agent as two real processes on one
// private session bus and one kernel peer: each reacts to what the other posts.
#include <gtest/gtest.h>

#include <QString>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include <QAction>
#include <QCoreApplication>
#include <QObject>
#include <QSettings>

#include "client/Paths.h"
#include "support/ChildProcesses.h"
#include "kernel/PeerControl.h"
#include "support/KernelPeerProcess.h"
#include "support/FakePrivileged.h"
#include "support/Waits.h"
#include "AppBusNotifications.h"
#include "AppTestSupport.h"
#include "TarvelleShellController.h"
#include "client/KernelLoader.h"
#include "client/Tarvelle.h"
#include "client/Utilities.h"
#include "ui/Preferences.h"
#include "ui/AppBus.h"

using namespace tarvelle;
using namespace tarvelle::test;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Both programs start, connect and answer the bus; generous under sanitizers.
constexpr auto kWait = 30000ms;

// Polls cond, serving this process's bus events, until it holds or the wait is over.
template <class Cond>
bool served(Cond cond) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class TwoApplications {
public:
    TwoApplications()
        : mPeer(KPEER_PATH),
          mConfig(mPeer.root() / "config"),
          mConfigEnv("XDG_CONFIG_HOME", mConfig),
          // Privileged steps find nothing to start under the peer's root; no prompt.
          mRunnerEnv("TARVELLE_PRIV_RUNNER", "") {}

    const TempDir& root() const { return mPeer.root(); }
    // A program's preference file, as its Preferences write it.
    std::string prefFile(const char* app) const { return mConfig + "/vantorial/" + app + ".conf"; }
    void writePrefs(const char* app, const std::string& general) {
        std::filesystem::create_directories(mConfig + "/vantorial");
        std::ofstream(prefFile(app)) << "[General]\n" << general;
    }
    bool prefSays(const char* app, const std::string& line) const {
        return fileText(prefFile(app)).find(line + "\n") != std::string::npos;
    }

    std::unique_ptr<SpawnedChild> start(const std::string& program, const std::string& name) {
        return std::make_unique<SpawnedChild>(program, std::vector<std::string>{program}, mPeer.root() / (name + ".log"));
    }
    std::string log(const std::string& name) const { return fileText(mPeer.root() / (name + ".log")); }

    // The names the peer's clients registered under.
    std::vector<std::string> clients() const {
        std::vector<std::string> names;
        if (auto a = kpeer::controlRequest(Paths::kpeerTestControlSocket(), {{"cmd", "clients"}}))
            for (const json& c : (*a)["clients"]) names.push_back(c.value("name", ""));
        return names;
    }
    bool registered(const std::string& name) const {
        const auto all = clients();
        return std::find(all.begin(), all.end(), name) != all.end();
    }

private:
    KernelPeerProcess mPeer;
    std::string mConfig;
    EnvOverride mConfigEnv;
    EnvOverride mRunnerEnv;
};

// Ends a program as the desktop would: true when it left in time with status 0.
bool quits(SpawnedChild& child) {
    ::kill(child.pid(), SIGTERM);
    siginfo_t info{};
    const bool ended = served([&] {
        info = {};
        return ::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid != 0;
    });
    if (!ended) return false;
    const int status = child.reap();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(TwoApplicationsTest, IconAndFirewallStateKeptInStep) {
    ASSERT_TRUE(AppBus::instance().isConnected());
    TwoApplications apps;
    // What each program posts, as the bus delivers it from that program's name.
    QStringList fromShell, fromAgent;
    // The observers end with this test: a post that comes later finds no lists.
    QObject observing;
    for (const char* name : {"showIconInMenubar", "hideIconInMenubar", "actionEnableVtfw"}) {
        AppBus::instance().observe(name, {QStringLiteral("TarvelleShell")}, &observing,
                                   [&fromShell, name](const QString& o) { fromShell << (name + (":" + o)); });
        AppBus::instance().observe(name, {QStringLiteral("TarvelleMB")}, &observing,
                                   [&fromAgent, name](const QString& o) { fromAgent << (name + (":" + o)); });
    }

    // The main application wants no icon and quits without asking, switching
    // the firewall off; no update check reaches out.
    apps.writePrefs("Tarvelle",
                    "showIconInMenubarTrans=false\nconfirmQuitTrans=false\ndisableVtfwOnQuitTrans=true\n"
                    "autoCheckForUpdateTrans=false\nisFirstStart=FALSE\n");
    auto shell = apps.start(TARVELLE_SHELL_BIN, "shell");
    ASSERT_TRUE(served([&] { return apps.registered("tarvelle"); })) << apps.log("shell");
    ASSERT_TRUE(served([&] { return fromShell.contains("actionEnableVtfw:TarvelleShell"); }));

    // The agent's first start writes its icon default and tells the main
    // application, which takes the icon back on and says so once more; the
    // agent already shows it, so the exchange ends there.
    auto agent = apps.start(TARVELLE_AGENT_BIN, "agent");
    ASSERT_TRUE(served([&] { return apps.registered("menubar"); })) << apps.log("agent");
    ASSERT_TRUE(served([&] { return apps.prefSays("Tarvelle", "showIconInMenubarTrans=true"); }))
        << apps.log("shell");
    ASSERT_TRUE(served([&] { return fromShell.contains("showIconInMenubar:TarvelleShell"); }));
    EXPECT_EQ(fromAgent, QStringList{"showIconInMenubar:TarvelleMB"});
    EXPECT_TRUE(served([&] { return apps.prefSays("TarvelleMB", "showIconInMenubarTrans=true"); }));

    // Quitting the main application switches the firewall off: its hang-up
    // makes the agent close its kernel connection, but the agent stays.
    ASSERT_TRUE(quits(*shell)) << apps.log("shell");
    ASSERT_TRUE(served([&] { return !apps.registered("menubar"); })) << apps.log("agent");
    EXPECT_EQ(::kill(agent->pid(), 0), 0);

    // Started again, it posts the enable, and the agent connects and registers anew.
    fromShell.clear();
    shell = apps.start(TARVELLE_SHELL_BIN, "shell");
    ASSERT_TRUE(served([&] { return fromShell.contains("actionEnableVtfw:TarvelleShell"); }));
    ASSERT_TRUE(served([&] { return apps.registered("menubar"); })) << apps.log("agent");
    EXPECT_EQ(fromAgent, QStringList{"showIconInMenubar:TarvelleMB"});

    EXPECT_TRUE(quits(*agent)) << apps.log("agent");
    EXPECT_TRUE(quits(*shell)) << apps.log("shell");
}

// The main application's Disable when the peer cannot be stopped (the password
// cancelled at the first step, or the peer's stop failing): the failure is
// reported, the firewall still runs, and so the application's switch says
// "Disable" and the agent, which heard the hang-up, is told to serve it again.
TEST(TwoApplicationsTest, FailedDisableLeavesBothServingTheRunningPeer) {
    ASSERT_TRUE(AppBus::instance().isConnected());
    TwoApplications apps;
    FakePrivileged priv(apps.root().path());
    auto agent = apps.start(TARVELLE_AGENT_BIN, "agent");
    ASSERT_TRUE(served([&] { return apps.registered("menubar"); })) << apps.log("agent");

    // The application in this process, on the same bus and peer.
    ASSERT_TRUE(AppBus::instance().registerApplication("TarvelleShell"));
    auto alerts = std::make_shared<RecordingAlerts>();
    Utilities::setAlerts(alerts);
    QSettings(QStringLiteral("vantorial"), QStringLiteral("TwoAppsShell")).clear();
    Preferences prefs(QStringLiteral("TwoAppsShell"));
    prefs.setValue("disableVtfwOnQuitTrans", false);
    prefs.setValue("autoCheckForUpdateTrans", false);
    prefs.setValue("isFirstStart", "FALSE");
    AppBusNotifications bus;
    FakeFetcher fetcher;
    FakePrompt prompt;
    Tarvelle client(fastSettings());
    client.setKernelLoader(KernelLoader::production());
    {
        TarvelleShellController ctl(client, prefs, bus, fetcher, prompt, ShellSettings{});
        ctl.setStarter([](const QString&, const QStringList&) { return true; });
        QAction* item = ctl.windows().mDisableItem;
        ctl.awakeFromNib();
        ASSERT_TRUE(served([&] { return item->isEnabled() && apps.registered("tarvelle"); }));

        const struct {
            const char* what;
            std::vector<std::string> refused, failing;
            std::string alert;
        } cases[] = {
            {"password cancelled", {"launchctl unload " + Paths::daemonPlist()}, {},
             "Failed to stop tarvelled.\nFailed to stop whichprocd.\nFailed to stop Tarvelle.framework."},
            {"peer not stopped", {}, {"kpeer unload"}, "Failed to stop Tarvelle.framework."},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            priv.refuseOn(c.refused);
            priv.failOn(c.failing);
            {
                std::lock_guard g(alerts->lock);
                alerts->shown.clear();
            }
            ASSERT_EQ(item->text(), "Disable Tarvelle FW");
            item->trigger();
            // The agent hears the hang-up and lets go of the peer.
            ASSERT_TRUE(served([&] { return !apps.registered("menubar"); })) << apps.log("agent");
            ASSERT_TRUE(served([&] { return item->isEnabled(); }));
            {
                std::lock_guard g(alerts->lock);
                EXPECT_EQ(alerts->shown,
                          (std::vector<std::pair<std::string, std::string>>{{"System Shutdown Error", c.alert}}));
            }
            EXPECT_EQ(item->text(), "Disable Tarvelle FW");
            EXPECT_TRUE(ctl.vtfwEnabled());
            EXPECT_TRUE(served([&] { return apps.registered("tarvelle") && apps.registered("menubar"); }))
                << apps.log("agent");
        }
        ctl.applicationShouldTerminate();
    }
    Utilities::setAlerts(nullptr);
    EXPECT_TRUE(quits(*agent)) << apps.log("agent");
}
