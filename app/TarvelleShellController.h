#pragma once

#include <QFileDialog>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "NotificationBus.h"
#include "ShellWindows.h"
#include "TarvellePluginTableDataSource.h"
#include "TarvelleShell.h"
#include "UpdateCheck.h"
#include "client/FirewallStops.h"
#include "client/Privileged.h"
#include "client/UserGroupLists.h"
#include "ui/SwitchWorker.h"

namespace tarvelle {

class PluginHost;
class Preferences;
class Tarvelle;

// Every location and wait of the main application in one place, so tests can
// point it at their own folders and run in milliseconds.
struct ShellSettings {
    QString currentVersion;       // the running version
    QStringList pluginFolders;    // scanned in this order
    QStringList builtInPlugins;   // loaded on the first start, in this order
    // Set when the application runs as root: plug-ins load only from this
    // folder, and only root's (TarvelleShell::trustOnly); other autoload
    // entries are passed over.
    QString trustedPluginFolder;
    QString agentProgram;         // the menu-bar agent, started detached
    QString webSite;              // opened from the welcome window; none built in
    std::chrono::milliseconds disableWait{1000};  // between the hang-up and stopping the daemons
    UpdateCheckSettings update;

    // The installed layout, with the update addresses and web site from prefs.
    static ShellSettings installed(const QString& version, const Preferences& prefs);
};

// The main application's controller: start-up, the firewall switch, the
// plug-in host and list, preferences and the update check. Lives on the main
// thread; kernel callbacks reach it only through the main thread.
class TarvelleShellController : public QObject {
    Q_OBJECT
public:
    // Starts processes detached: (program, arguments) -> started.
    using Starter = std::function<bool(const QString&, const QStringList&)>;

    TarvelleShellController(Tarvelle& client, Preferences& prefs, NotificationBus& bus, FeedFetcher& fetcher,
                            UpdatePrompt& prompt, ShellSettings settings, QObject* parent = nullptr);
    ~TarvelleShellController() override;

    // awakeFromNib -- the whole start-up. The connection and the privileged
    // steps run on the switch's worker; the rest follows on the main thread.
    void awakeFromNib();
    // startupLoadRules -- repeated on every enable: the registrations and the
    // plug-in start, on the main thread (the installation check and the
    // daemon's load run before it on the worker).
    void startupLoadRules();

    // The firewall switch, by the title of the menu item. Its steps run on the
    // switch's worker while the item says so and is disabled; a failed step is
    // reported, and the item then tells the state the firewall is in: a
    // disable that could not stop the peer connects this application again.
    void actionDisableVtfw();
    void actionAutoActivate();
    void actionGoToWebsite();
    void actionShowAboutBox();
    void actionQuit();
    // applicationShouldTerminate: -- runs once; true.
    bool applicationShouldTerminate();

    // Notification and kernel follow-ups, on the main thread.
    void disableVtfwCallback();
    void enableVtfwCallback(const QString& object);
    void showIconInMenubarCallback();
    void hideIconInMenubarCallback();
    void doActivateAtStartupCallback();
    void noActivateAtStartupCallback();

    // Launch daemons through the privileged helper; a job that runs is not loaded again.
    PrivilegedExec::Outcome startDaemon();
    PrivilegedExec::Outcome startPid2Path();
    PrivilegedExec::Outcome stopDaemon();
    PrivilegedExec::Outcome stopPid2Path();
    void startMenubarApp();

    // Plug-in list actions.
    void prefPluginWindowSelection();
    void actionPrefPluginEnable();
    void actionPrefPluginDel();
    void actionPrefPluginScan(bool fromUser);
    void addPlugin();
    void addPluginWithPath(const QString& path);
    // startPlugins -- the plug-in start after every enable.
    void startPlugins();

    bool vtfwEnabled() const;
    bool autoLoadedPlugins() const { return mAutoLoadedPlugins; }
    const QString& currentVersion() const { return mCurrentVersion; }
    std::int64_t startupTime() const { return mStartupTime; }

    TarvellePluginTableDataSource& pluginSource() { return mPluginSrc; }
    TarvelleShell& shell() { return mShell; }
    ShellWindows& windows() { return mWindows; }
    UpdateCheck& updateCheck() { return *mUpdate; }
    UserGroupLists& lists();
    void setStarter(Starter starter) { mStarter = std::move(starter); }

    // The activate checkbox from the two launch daemons' RunAtLoad: 1 both, 0 none, -1 mixed.
    static int runAtLoadState();

signals:
    // The application should end its event loop (after the quit path ran).
    void terminateRequested();

private:
    struct KernelSide;

    void setupPluginTable();
    void observePreferences();
    void preferenceChanged(const QString& key);
    void observeNotifications();
    void writeDefaults();
    void readPreferences();
    void setActivateState(int state);
    void bindCheckBox(QCheckBox* box, const QString& key);
    // The switch item: busy (with this title, or the last one given) while the
    // worker has steps, otherwise the firewall's state.
    void showSwitchState(const QString& busyTitle = {});
    // On the worker: hang-up, wait, the daemons and the peer.
    FirewallStops disableSteps();
    // On the worker: the installation check and the daemon's load.
    PrivilegedExec::Outcome startupSteps(bool checkInstallation);
    // Enable on the worker, then the registrations and "actionEnableVtfw".
    void enableVtfw();
    // After a disable that left the peer running: what it stopped is started
    // again, the client connects and registers, and the agent is told.
    void restoreAfterDisable(const FirewallStops& outcome);
    // On the main thread after either: the failures shown, and the client,
    // when it runs, registered.
    void enabled(const std::string& failures, const std::string& failure);
    void loadListedPlugin(int row);
    void savePluginList();
    void runAuthorize();
    void sendHangup();
    void requestAccountLists();

    Tarvelle& mClient;
    Preferences& mPrefs;
    NotificationBus& mBus;
    ShellSettings mSettings;
    ShellWindows mWindows;
    TarvellePluginTableDataSource mPluginSrc;
    std::unique_ptr<UpdateCheck> mUpdate;
    std::shared_ptr<KernelSide> mKernel;
    Starter mStarter;
    QPointer<QFileDialog> mOpenPanel;

    bool mAutoLoadedPlugins = false;
    bool mFirstPluginStart = false;  // no saved list when the table was set up
    bool mPrefDisableVtfwOnQuit = true;
    bool mPrefShowIconInMenubar = true;
    bool mPrefConfirmQuit = true;
    bool mPrefCheckForUpdate = true;
    QString mPrefCheckForUpdateType;
    QString mCurrentVersion;
    std::int64_t mStartupTime = 0;
    bool mTerminated = false;
    QString mSwitchBusyTitle;
    // What plug-ins reach; declared last but one so that the plug-ins go first.
    std::unique_ptr<PluginHost> mPluginHost;
    TarvelleShell mShell;
    // Declared last, so it is gone before anything its steps use.
    std::unique_ptr<SwitchWorker> mSwitch;
};

}  // namespace tarvelle
