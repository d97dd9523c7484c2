/*
 * Drives the main application: it wires the ShellWindows controls to actions, mirrors preferences
 * into fields and checkboxes, switches the firewall off and on, and manages the plug-in list and
 * plug-in loading. Client starts, launch daemons and the unload run on a SwitchWorker. Each run
 * takes a work function and a completion that runs on the main thread, and showSwitchState keeps
 * the menu item's title in step. KernelSide holds what the client's callbacks may reach and is
 * held by shared pointer, which registrations share. awakeFromNib must run once after
 * construction, and applicationShouldTerminate performs the quit sequence once.
 */
#include "TarvelleShellController.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMessageBox>
#include <QTimer>
#include <QUrl>
#include <exception>
#include <mutex>
#include <thread>

#include "base/Diagnostics.h"
#include "client/Paths.h"
#include "client/PlistFile.h"
#include "client/Privileged.h"
#include "client/Tarvelle.h"
#include "client/TarvelleException.h"
#include "client/Utilities.h"
#include "records/TarvelleSyst.h"
#include "ui/ActivateCheckBox.h"
#include "ui/MainThread.h"
#include "ui/Opener.h"
#include "ui/PluginHost.h"
#include "ui/PluginNotifications.h"
#include "ui/Preferences.h"
#include "ui/TarvellePlugin.h"

namespace tarvelle {

namespace {

// Keys in the Preferences store; preferenceChanged dispatches on these same constants, so each key
// must match in both places.
const QString kDisableOnQuit = QStringLiteral("disableVtfwOnQuitTrans");
const QString kShowIcon = QStringLiteral("showIconInMenubarTrans");
const QString kAutoCheck = QStringLiteral("autoCheckForUpdateTrans");
const QString kAutoCheckType = QStringLiteral("autoCheckForUpdateTypeTrans");
const QString kConfirmQuit = QStringLiteral("confirmQuitTrans");
const QString kIsFirstStart = QStringLiteral("isFirstStart");
const QString kPlugins = QStringLiteral("plugins");
const QString kStatus = QStringLiteral("status");
const QString kAutoload = QStringLiteral("autoload");
const QString kPath = QStringLiteral("path");
// The status text loadListedPlugin writes on success; rows showing it can be neither enabled nor
// deleted.
const QString kLoaded = QStringLiteral("Loaded");
// actionDisableVtfw chooses by the item's text prefix, so these two titles must begin with
// "Disable" and "Enable".
const QString kDisableTitle = QStringLiteral("Disable Tarvelle FW");
const QString kEnableTitle = QStringLiteral("Enable Tarvelle FW");
// While a switch runs; neither starts with "Disable" nor "Enable".
const QString kDisablingTitle = QStringLiteral("Disabling Tarvelle FW...");
const QString kEnablingTitle = QStringLiteral("Enabling Tarvelle FW...");
constexpr const char* kRightName = "vantorial.tarvelle.load";

// Runs one interface action; an exception never leaves it.
template <class F>
void guarded(const char* func, F&& f) {
    // Failures are only logged through diag; the caller gets no sign that f failed.
    try {
        f();
    } catch (const TarvelleException& e) {
        diag(func, "Caught exception %s: %s", e.name().c_str(), e.reason().c_str());
    } catch (const std::exception& e) {
        diag(func, "Caught exception %s", e.what());
    }
}

// The services the application hands its plug-ins: its kernel client, the
// account lists the kernel sent it (the account files until then), its
// defaults and, through them, the window frame store.
class ShellPluginHost : public PluginHost {
public:
    // lists points into the controller's KernelSide and shares its ownership, so the host keeps
    // that object alive and sees the lists that kernel replies fill in later.
    ShellPluginHost(Tarvelle& client, Preferences& prefs, std::shared_ptr<const UserGroupLists> lists)
        : mClient(client), mPrefs(prefs), mLists(std::move(lists)) {}
    Tarvelle& client() override { return mClient; }
    AccountList localUsers() const override {
        // A null list means no reply has arrived yet, so the account files are read again on each
        // call until one does.
        if (AccountList held = mLists->localUsers()) return held;
        return UserGroupLists::getLocalUserList();
    }
    AccountList localGroups() const override {
        if (AccountList held = mLists->localGroups()) return held;
        return UserGroupLists::getLocalGroupList();
    }
    Preferences& preferences() override { return mPrefs; }

private:
    Tarvelle& mClient;
    Preferences& mPrefs;
    std::shared_ptr<const UserGroupLists> mLists;
};

// Closing the main window goes through the normal quit path.
class CloseToQuit : public QObject {
public:
    CloseToQuit(QObject* parent, std::function<void()> quit) : QObject(parent), mQuit(std::move(quit)) {}
    bool eventFilter(QObject*, QEvent* event) override {
        // Returning false lets the close go ahead: the quit path runs first, then the window
        // closes.
        if (event->type() == QEvent::Close) mQuit();
        return false;
    }

private:
    std::function<void()> mQuit;
};

}  // namespace

// What the framework's processor thread may reach: the enabled flag, the
// account lists it stores, and a guarded way back to the controller.
struct TarvelleShellController::KernelSide {
    // Atomic because the processor thread reads it in hangup while the main thread writes it.
    std::atomic<bool> enabled{false};
    // Set before any registration and never changed; touched only in work
    // the receiver lets through on the main thread.
    TarvelleShellController* owner = nullptr;
    // Carries work from the processor thread onto the main thread.
    std::shared_ptr<MainThreadReceiver> mainThread = MainThreadReceiver::make();
    UserGroupLists lists;
    // Registrations that name this object; dropped with the controller, since
    // each also holds this object.
    TransRef hangupHandler;
    TransRef userListRequest;
    TransRef groupListRequest;

    static void hangup(void* self, const TransRef& received, const Transaction::Context&);
    static void userList(void* self, const TransRef& received, const Transaction::Context&);
    static void groupList(void* self, const TransRef& received, const Transaction::Context&);
    static void listReply(KernelSide& side, const TransRef& received, AccountKind kind);
};

// Runs on the processor thread: it only reads the atomic flag and posts, touching no controller
// state directly.
void TarvelleShellController::KernelSide::hangup(void* self, const TransRef& received, const Transaction::Context&) {
    auto& side = *static_cast<KernelSide*>(self);
    if (!received || !received->mesg()) return;
    // act2 1 answers the registration itself.
    if (received->mesg()->act2() == Act2::kInsert || !side.enabled.load()) return;
    side.mainThread->post([owner = side.owner] { owner->disableVtfwCallback(); });
}

// Shared by both list callbacks; kind chooses which list is stored and which text an error report
// uses.
void TarvelleShellController::KernelSide::listReply(KernelSide& side, const TransRef& received, AccountKind kind) {
    const bool users = kind == AccountKind::Users;
    if (!received || !received->mesg()) return;
    const TarvelleMesg& m = *received->mesg();
    auto store = [&](AccountList list) {
        if (users)
            side.lists.setLocalUserList(std::move(list));
        else
            side.lists.setLocalGroupList(std::move(list));
    };
    // Act3::kNoList stores an empty map rather than null, so the list counts as received and
    // requestAccountLists does not ask for it again.
    if (m.act3() == Act3::kNoList) return store(std::make_shared<const AccountMap>());
    if (m.act3() == Act3::kSuccess) {
        auto syst = std::dynamic_pointer_cast<TarvelleSyst>(received->body());
        if (syst) {
            // A success with no TarvelleSyst body or a null list stores nothing, so the next
            // requestAccountLists asks again.
            if (AccountList list = users ? syst->userList() : syst->groupList()) store(std::move(list));
        }
        return;
    }
    const char* func = users ? "-[TarvelleShellController systSelectUserListCallback:]"
                             : "-[TarvelleShellController systSelectGroupListCallback:]";
    // Any other act3 is reported, with each act printed as eight hex digits.
    Utilities::doError(users ? "Failed to get user list." : "Failed to get group list.",
                       formatText("The kernel reported an error, act1=0x%08lx, act2=0x%08lx, act3=0x%08lx, func=%s",
                                  static_cast<unsigned long>(m.act1()), static_cast<unsigned long>(m.act2()),
                                  static_cast<unsigned long>(m.act3()), func));
}

void TarvelleShellController::KernelSide::userList(void* self, const TransRef& received, const Transaction::Context&) {
    listReply(*static_cast<KernelSide*>(self), received, AccountKind::Users);
}

void TarvelleShellController::KernelSide::groupList(void* self, const TransRef& received, const Transaction::Context&) {
    listReply(*static_cast<KernelSide*>(self), received, AccountKind::Groups);
}

// ---- Settings -------------------------------------------------------------------

ShellSettings ShellSettings::installed(const QString& version, const Preferences& prefs) {
    // The web site and update links come from preferences and are empty when unset.
    ShellSettings s;
    s.currentVersion = version;
    const QString system = QString::fromStdString(Paths::pluginsDir());
    s.pluginFolders = {system, QString::fromStdString(Paths::userPluginsDir())};
    // Built-ins are looked for in the system folder only; startPlugins marks and loads them on the
    // first run.
    s.builtInPlugins = {system + QStringLiteral("/Plugin (Policydesk).bundle"),
                        system + QStringLiteral("/Plugin (Socketlist).bundle")};
    // Running as root limits plug-ins to the system folder; for any other user the trusted folder
    // stays empty, so nothing is restricted.
    if (::geteuid() == 0) s.trustedPluginFolder = system;
    s.agentProgram = QString::fromStdString(Paths::utilitiesDir()) + QStringLiteral("/TarvelleMB");
    s.webSite = prefs.value(QStringLiteral("webSiteURL")).toString();
    s.update.feedUrl = prefs.value(QStringLiteral("updateFeedURL")).toString();
    s.update.downloadPage = prefs.value(QStringLiteral("downloadPageURL")).toString();
    return s;
}

// ---- Life -----------------------------------------------------------------------

TarvelleShellController::TarvelleShellController(Tarvelle& client, Preferences& prefs, NotificationBus& bus,
                                                 FeedFetcher& fetcher, UpdatePrompt& prompt, ShellSettings settings,
                                                 QObject* parent)
    : QObject(parent),
      mClient(client),
      mPrefs(prefs),
      mBus(bus),
      mSettings(std::move(settings)),
      mKernel(std::make_shared<KernelSide>()),
      mStartupTime(QDateTime::currentSecsSinceEpoch()) {
    // Set before anything can register a callback, since hangup posts work that calls owner.
    mKernel->owner = this;
    mSwitch = std::make_unique<SwitchWorker>();
    if (!mSettings.trustedPluginFolder.isEmpty()) mShell.trustOnly(mSettings.trustedPluginFolder);
    // The aliasing shared_ptr shares ownership of KernelSide but points at its lists member.
    mPluginHost = std::make_unique<ShellPluginHost>(client, prefs,
                                                    std::shared_ptr<const UserGroupLists>(mKernel, &mKernel->lists));
    mUpdate = std::make_unique<UpdateCheck>(
        prefs, fetcher, prompt, [](const QString& url) { Opener::openUrl(QUrl(url)); }, mSettings.update);
    // A replaceable launcher; startMenubarApp treats a null one like a failed start.
    mStarter = [](const QString& program, const QStringList& args) { return Opener::startDetached(program, args); };

    ShellWindows& w = mWindows;
    // Each connection uses this as its context, so it is dropped when the controller goes.
    connect(w.mDisableItem, &QAction::triggered, this, [this] { actionDisableVtfw(); });
    connect(w.mPreferencesItem, &QAction::triggered, this, [this] { mWindows.showPreferences(QStringLiteral("General")); });
    connect(w.mAboutItem, &QAction::triggered, this, [this] { actionShowAboutBox(); });
    connect(w.mQuitItem, &QAction::triggered, this, [this] { actionQuit(); });
    connect(w.mScanPluginsItem, &QAction::triggered, this, [this] { actionPrefPluginScan(true); });
    connect(w.mAddPluginItem, &QAction::triggered, this, [this] { addPlugin(); });
    connect(w.mPrefActivateBtn, &QCheckBox::clicked, this, [this] { actionAutoActivate(); });
    connect(w.mWelcomeWebsiteBtn, &QPushButton::clicked, this, [this] { actionGoToWebsite(); });
    connect(w.mPrefPluginEnableBtn, &QPushButton::clicked, this, [this] { actionPrefPluginEnable(); });
    connect(w.mPrefPluginDelBtn, &QPushButton::clicked, this, [this] { actionPrefPluginDel(); });
    connect(w.mPrefPluginAddBtn, &QPushButton::clicked, this, [this] { addPlugin(); });
    connect(w.mPrefPluginScanBtn, &QPushButton::clicked, this, [this] { actionPrefPluginScan(true); });
    // The filter is parented to the controller and sees the window's Close event before the window
    // handles it.
    w.mMainWin->installEventFilter(new CloseToQuit(this, [this] { actionQuit(); }));
    // Every list change writes the whole list back to preferences.
    connect(&mPluginSrc, &TarvellePluginTableDataSource::listChanged, this, [this] { savePluginList(); });
}

TarvelleShellController::~TarvelleShellController() {
    // Its steps use the client and the windows.
    mSwitch.reset();
    // Callbacks still in flight find no controller.
    mKernel->enabled = false;
    // Closed before the registrations are removed, so work the processor thread posts meanwhile
    // cannot reach the controller.
    mKernel->mainThread->close();
    // Only handles that are set are deregistered with the client; all three are reset, releasing
    // their share of KernelSide.
    for (TransRef* registered : {&mKernel->hangupHandler, &mKernel->userListRequest, &mKernel->groupListRequest}) {
        if (*registered) mClient.delLocalTransHandler(*registered);
        registered->reset();
    }
    // The global menu and host are cleared only while they still point at this controller's
    // objects, so a setting made elsewhere is left alone.
    if (TarvellePlugin::pluginsMenu() == mWindows.mPluginsMenu) TarvellePlugin::setPluginsMenu(nullptr);
    if (TarvellePlugin::host() == mPluginHost.get()) TarvellePlugin::setHost(nullptr);
}

bool TarvelleShellController::vtfwEnabled() const { return mKernel->enabled.load(); }
UserGroupLists& TarvelleShellController::lists() { return mKernel->lists; }

// Must run once after construction. Plug-in table, menu and host are set up, and defaults written
// and read, before the switch work starts.
void TarvelleShellController::awakeFromNib() {
    mCurrentVersion = mSettings.currentVersion;
    mUpdate->setCurrentVersion(mCurrentVersion);
    mUpdate->setStartupTime(mStartupTime);
    mUpdate->startLoop();
    setupPluginTable();
    TarvellePlugin::setPluginsMenu(mWindows.mPluginsMenu);
    TarvellePlugin::setHost(mPluginHost.get());
    observePreferences();
    observeNotifications();
    // writeDefaults comes before readPreferences so every key holds a value; kAutoCheckType has no
    // fallback in readPreferences and would otherwise read as empty.
    writeDefaults();
    // runAtLoadState gives 1, 0 or -1, which is shown on the activate checkbox.
    setActivateState(runAtLoadState());
    readPreferences();
    mClient.setUnloadKextOnStop(mPrefDisableVtfwOnQuit);

    // The connection (up to its retries) and the privileged steps run on the
    // switch's worker: the windows stay live, a password prompt included.
    auto failure = std::make_shared<std::pair<std::string, std::string>>();
    // Exceptions on the worker are caught into failure, which is shared with the completion and
    // rethrown there, so the error dialog and the quit happen on the main thread.
    mSwitch->run(
        [this, failure] {
            try {
                Authorization* auth = PrivilegedExec::getAuthorization(kRightName);
                startPid2Path();
                mClient.start(auth);
                startupSteps(true);
                PrivilegedExec::releaseAuthorization(auth);
            } catch (const TarvelleException& e) {
                *failure = {e.name(), e.reason()};
            } catch (const std::exception& e) {
                *failure = {"std::exception", e.what()};
            }
        },
        [this, failure](const std::string&) {
            try {
                // Rethrowing sends a worker failure into the same catch as a failure of the steps
                // below.
                if (!failure->first.empty()) throw TarvelleException(failure->first, failure->second);
                startupLoadRules();
                mBus.post(mPrefShowIconInMenubar ? notice::kShowIcon : notice::kHideIcon, notice::kShell);
                mBus.post(notice::kEnable, notice::kShell);
            } catch (const std::exception& e) {
                std::string name = "std::exception", reason = e.what();
                // A TarvelleException is recovered by dynamic_cast to report its own name and
                // reason rather than what().
                if (const auto* named = dynamic_cast<const TarvelleException*>(&e)) {
                    name = named->name();
                    reason = named->reason();
                }
                diag("-[TarvelleShellController awakeFromNib]", "Caught exception %s: %s ((null))", name.c_str(),
                     reason.c_str());
                // A failed startup ends the application through doErrorAndQuit.
                Utilities::doErrorAndQuit("Startup process failed.", name + ": " + reason + " ((null))");
            }
            // Runs after either outcome and replaces the busy title set below.
            showSwitchState();
        });
    // The busy title shows while the worker runs the start.
    showSwitchState(kEnablingTitle);
}

// checkInstallation adds the root authorize step before the daemon is loaded; the daemon's outcome
// is the result.
PrivilegedExec::Outcome TarvelleShellController::startupSteps(bool checkInstallation) {
    if (checkInstallation) runAuthorize();
    return startDaemon();
}

void TarvelleShellController::startupLoadRules() {
    // The flag is set before the hang-up handler is registered, so a hang-up handled from then on
    // is acted on.
    mKernel->enabled = true;
    // The key's presence, not its value, records that the welcome window has been shown once.
    if (!mPrefs.contains(kIsFirstStart)) {
        mPrefs.setValue(kIsFirstStart, QStringLiteral("FALSE"));
        mWindows.mWelcomeWin->show();
        mWindows.mWelcomeWin->raise();
    }
    TarvelleSyst::systInsertName("tarvelle", nullptr, {}, &mClient);
    // A registration of an earlier run is dead with its connection.
    if (mKernel->hangupHandler) mClient.delLocalTransHandler(mKernel->hangupHandler);
    mKernel->hangupHandler =
        TarvelleSyst::systInsertHangupHandler(std::static_pointer_cast<void>(mKernel), &KernelSide::hangup, &mClient);
    requestAccountLists();
    // The plug-ins load on the main thread once the start has returned to the loop.
    QMetaObject::invokeMethod(this, [this] { guarded("TarvelleShellController::startPlugins", [this] { startPlugins(); }); },
                              Qt::QueuedConnection);
}

void TarvelleShellController::runAuthorize() {
    PrivilegedExec::runAsRoot({"authorize", std::to_string(::getpid()), "auth"});
}

// Asks only for lists not yet received; an earlier request of the same kind is removed first, so
// only the newest one stays registered.
void TarvelleShellController::requestAccountLists() {
    auto obj = std::static_pointer_cast<void>(mKernel);
    if (!mKernel->lists.localUsers()) {
        if (mKernel->userListRequest) mClient.delLocalTransHandler(mKernel->userListRequest);
        mKernel->userListRequest = TarvelleSyst::systSelectUserList(obj, &KernelSide::userList, nullptr, &mClient);
    }
    if (!mKernel->lists.localGroups()) {
        if (mKernel->groupListRequest) mClient.delLocalTransHandler(mKernel->groupListRequest);
        mKernel->groupListRequest = TarvelleSyst::systSelectGroupList(obj, &KernelSide::groupList, nullptr, &mClient);
    }
}

// ---- Launch daemons and the agent -------------------------------------------------

PrivilegedExec::Outcome TarvelleShellController::startDaemon() {
    return PrivilegedExec::loadLaunchDaemon(Paths::daemonPlist());
}
PrivilegedExec::Outcome TarvelleShellController::startPid2Path() {
    return PrivilegedExec::loadLaunchDaemon(Paths::whichprocdPlist());
}
PrivilegedExec::Outcome TarvelleShellController::stopDaemon() {
    return PrivilegedExec::unloadLaunchDaemon(Paths::daemonPlist());
}
PrivilegedExec::Outcome TarvelleShellController::stopPid2Path() {
    return PrivilegedExec::unloadLaunchDaemon(Paths::whichprocdPlist());
}

void TarvelleShellController::startMenubarApp() {
    // The agent keeps itself to one instance; a second start only shows the first.
    if (!mStarter || !mStarter(mSettings.agentProgram, {}))
        diag("TarvelleShellController::startMenubarApp", "cannot start %s", mSettings.agentProgram.toUtf8().constData());
}

// Reads RunAtLoad from both launchd plists: 1 when both are set, 0 when neither is (a missing
// plist counts as unset), -1 when they differ, e.g. the daemon on and whichprocd off.
int TarvelleShellController::runAtLoadState() {
    auto flag = [](const std::string& path) {
        const auto list = PlistFile::read(path);
        return list && list->boolReading("RunAtLoad");
    };
    const bool daemon = flag(Paths::daemonPlist());
    const bool whichprocd = flag(Paths::whichprocdPlist());
    if (daemon && whichprocd) return 1;
    if (!daemon && !whichprocd) return 0;
    return -1;
}

// ---- The switch -------------------------------------------------------------------

void TarvelleShellController::showSwitchState(const QString& busyTitle) {
    // While the worker has steps the last of them decides; after them the item
    // tells whether this application serves a running firewall.
    if (!busyTitle.isEmpty()) mSwitchBusyTitle = busyTitle;
    QAction* item = mWindows.mDisableItem;
    // The item stays disabled while busy, so a second switch cannot start during one that is
    // running.
    if (mSwitch->busy()) {
        item->setText(mSwitchBusyTitle);
        item->setEnabled(false);
        return;
    }
    // Once idle, the title offers the opposite of the enabled flag.
    item->setText(mKernel->enabled ? kDisableTitle : kEnableTitle);
    item->setEnabled(true);
}

void TarvelleShellController::sendHangup() { TarvelleSyst::systHangup(nullptr, {}, nullptr, &mClient); }

void TarvelleShellController::actionDisableVtfw() {
    // Ignored while a switch runs.
    if (mSwitch->busy()) return;
    const QString title = mWindows.mDisableItem->text();
    // The choice follows the title, which showSwitchState keeps in step with the enabled flag;
    // busy titles match neither branch.
    if (title.startsWith(QLatin1String("Disable"))) {
        // Our own hang-up comes back to our handler, which then ignores it.
        mKernel->enabled = false;
        auto outcome = std::make_shared<FirewallStops>();
        // disableSteps runs on the worker, and its FirewallStops reaches the completion through
        // the shared outcome.
        mSwitch->run([this, outcome] { *outcome = disableSteps(); },
                     [this, outcome](const std::string& failure) {
                         if (!outcome->failures.empty()) Utilities::doError("System Shutdown Error", outcome->failures);
                         // With outcome->peer set and no worker failure the switch ends here;
                         // otherwise restoreAfterDisable starts again what was stopped.
                         if (outcome->peer && failure.empty()) return showSwitchState();
                         restoreAfterDisable(*outcome);
                     });
        showSwitchState(kDisablingTitle);
    } else if (title.startsWith(QLatin1String("Enable"))) {
        enableVtfw();
    }
}

FirewallStops TarvelleShellController::disableSteps() {
    sendHangup();
    // Sleeps the worker thread, so the windows stay responsive during the wait.
    std::this_thread::sleep_for(mSettings.disableWait);
    // The plug-in notice is queued onto the controller's thread, since this code runs on the
    // worker.
    QMetaObject::invokeMethod(this, [] { PluginNotifications::instance().postPluginDisable(); }, Qt::QueuedConnection);
    // The client's own stop with unload, with its pause, but with the result kept.
    return FirewallStops::run(
        mClient, [this] { return stopDaemon(); }, [this] { return stopPid2Path(); },
        [this] {
            // The unload delay comes from the client's settings; an unloadKext that returns false
            // counts as Failed.
            std::this_thread::sleep_for(mClient.settings().unloadDelay);
            return mClient.unloadKext() ? PrivilegedExec::Outcome::Done : PrivilegedExec::Outcome::Failed;
        });
}

void TarvelleShellController::enableVtfw() {
    // Each failed step is reported and the rest goes on, except after a refused
    // password; the application registers whenever its client runs.
    auto failures = std::make_shared<std::string>();
    mSwitch->run(
        [this, failures] {
            PrivilegedSequence steps;
            // A failed whichprocd start still lets the later steps run unless the password was
            // refused; in that case the text collected so far is the result.
            if (!steps.step([this] { return startPid2Path(); }, "Failed to start whichprocd.") && steps.refused())
                return void(*failures = steps.failureText());
            // Without a started client the daemon step is skipped; the failure is recorded as a
            // step so it appears in the same text.
            if (!mClient.start(PrivilegedExec::getAuthorization(kRightName))) {
                steps.step([] { return PrivilegedExec::Outcome::Failed; }, "Failed to start Tarvelle.framework.");
                return void(*failures = steps.failureText());
            }
            steps.step([this] { return startupSteps(true); }, "Failed to start tarvelled.");
            *failures = steps.failureText();
        },
        [this, failures](const std::string& failure) { enabled(*failures, failure); });
    showSwitchState(kEnablingTitle);
}

void TarvelleShellController::restoreAfterDisable(const FirewallStops& outcome) {
    // The peer still decides, so the firewall is on: this application serves it
    // again with what the disable stopped, and the agent follows. Nothing new
    // is asked for: the installation check does not run again.
    mSwitch->run(
        [this, outcome] {
            // Only what disableSteps reports as stopped is started again, and the daemon only
            // after the client starts.
            if (outcome.pid2Path) startPid2Path();
            if (mClient.start() && outcome.daemon) startDaemon();
        },
        [this](const std::string& failure) { enabled({}, failure); });
}

// failures holds the step messages, and failure is the worker's own error. Registration happens
// only with a started client, no worker error and the flag still off, so a repeated completion
// does not register twice.
void TarvelleShellController::enabled(const std::string& failures, const std::string& failure) {
    if (!failures.empty()) Utilities::doError("Startup Error", failures);
    if (mClient.isStarted() && failure.empty() && !mKernel->enabled) {
        startupLoadRules();
        mBus.post(notice::kEnable, notice::kShell);
    }
    showSwitchState();
}

void TarvelleShellController::disableVtfwCallback() {
    // Two hang-ups in a row switch off once.
    if (!mKernel->enabled.exchange(false)) return;
    PluginNotifications::instance().postPluginDisable();
    // The stop after a hang-up is told not to unload, whatever mPrefDisableVtfwOnQuit holds.
    mClient.setUnloadKextOnStop(false);
    mClient.stop();
    showSwitchState();
}

void TarvelleShellController::enableVtfwCallback(const QString& object) {
    // A notice this application posted itself is ignored.
    if (object == notice::kShell) return;
    // Already on: a second start would register everything twice.
    if (mKernel->enabled) return;
    mSwitch->run(
        [this] {
            // A start of ours may have come first.
            if (mKernel->enabled) return;
            // Its result is not looked at: what is registered waits for the connection.
            mClient.start();
            startupSteps(true);
        },
        [this](const std::string& failure) {
            // Registers on the main thread only if nothing has turned the firewall on in the
            // meantime.
            if (failure.empty() && !mKernel->enabled) startupLoadRules();
            showSwitchState();
        });
    showSwitchState(kEnablingTitle);
}

// ---- Preferences --------------------------------------------------------------------

void TarvelleShellController::writeDefaults() {
    // Written only for missing keys, so the user's choices survive every start.
    const std::pair<QString, QVariant> defaults[] = {
        {kDisableOnQuit, true},
        {kShowIcon, true},
        {kAutoCheck, true},
        {kAutoCheckType, QStringLiteral("Stable and Beta Releases")},
        {kConfirmQuit, true},
    };
    for (const auto& [key, value] : defaults)
        if (!mPrefs.contains(key)) mPrefs.setValue(key, value);
}

void TarvelleShellController::readPreferences() {
    // The fallbacks repeat writeDefaults, so an absent key still reads as true.
    mPrefDisableVtfwOnQuit = mPrefs.value(kDisableOnQuit, true).toBool();
    mPrefShowIconInMenubar = mPrefs.value(kShowIcon, true).toBool();
    mPrefCheckForUpdate = mPrefs.value(kAutoCheck, true).toBool();
    mPrefCheckForUpdateType = mPrefs.value(kAutoCheckType).toString();
    mPrefConfirmQuit = mPrefs.value(kConfirmQuit, true).toBool();
    mUpdate->setCheckEnabled(mPrefCheckForUpdate);
    mUpdate->setUpdateType(mPrefCheckForUpdateType);
    mWindows.mPrefUpdateLst->setEnabled(mPrefCheckForUpdate);
}

void TarvelleShellController::bindCheckBox(QCheckBox* box, const QString& key) {
    // The box starts from the stored value, true when missing. Each toggle writes back, and the
    // resulting change reaches preferenceChanged, whose follow check stops the loop.
    box->setChecked(mPrefs.value(key, true).toBool());
    connect(box, &QCheckBox::toggled, this, [this, key](bool on) { mPrefs.setValue(key, on); });
}

void TarvelleShellController::observePreferences() {
    bindCheckBox(mWindows.mPrefDisableOnQuitBtn, kDisableOnQuit);
    bindCheckBox(mWindows.mPrefShowIconBtn, kShowIcon);
    bindCheckBox(mWindows.mPrefConfirmQuitBtn, kConfirmQuit);
    bindCheckBox(mWindows.mPrefCheckForUpdateBtn, kAutoCheck);
    // Set before the connection below, so the initial selection writes nothing back.
    mWindows.mPrefUpdateLst->setCurrentText(mPrefs.value(kAutoCheckType, QStringLiteral("Stable and Beta Releases")).toString());
    connect(mWindows.mPrefUpdateLst, &QComboBox::currentTextChanged, this,
            [this](const QString& text) { mPrefs.setValue(kAutoCheckType, text); });
    // Changes from every writer, the checkboxes and the bus callbacks included, come back through
    // this one handler.
    connect(&mPrefs, &Preferences::changed, this, [this](const QString& key, const QVariant&) {
        guarded("TarvelleShellController::observeValueForKeyPath", [&] { preferenceChanged(key); });
    });
}

void TarvelleShellController::preferenceChanged(const QString& key) {
    const QVariant value = mPrefs.value(key);
    // A box is set only when it differs, so toggled does not fire and write the same value again.
    auto follow = [](QCheckBox* box, bool on) {
        if (box->isChecked() != on) box->setChecked(on);
    };
    if (key == kDisableOnQuit) {
        mPrefDisableVtfwOnQuit = value.toBool();
        follow(mWindows.mPrefDisableOnQuitBtn, mPrefDisableVtfwOnQuit);
        mClient.setUnloadKextOnStop(mPrefDisableVtfwOnQuit);
    } else if (key == kShowIcon) {
        mPrefShowIconInMenubar = value.toBool();
        follow(mWindows.mPrefShowIconBtn, mPrefShowIconInMenubar);
        // Every change is posted on the bus with this application as the sender.
        mBus.post(mPrefShowIconInMenubar ? notice::kShowIcon : notice::kHideIcon, notice::kShell);
    } else if (key == kAutoCheck) {
        mPrefCheckForUpdate = value.toBool();
        follow(mWindows.mPrefCheckForUpdateBtn, mPrefCheckForUpdate);
        mUpdate->setCheckEnabled(mPrefCheckForUpdate);
        mWindows.mPrefUpdateLst->setEnabled(mPrefCheckForUpdate);
        // Turning checks on starts one check at once.
        if (mPrefCheckForUpdate) mUpdate->checkForUpdate();
    } else if (key == kAutoCheckType) {
        mPrefCheckForUpdateType = value.toString();
        if (mWindows.mPrefUpdateLst->currentText() != mPrefCheckForUpdateType)
            mWindows.mPrefUpdateLst->setCurrentText(mPrefCheckForUpdateType);
        mUpdate->setUpdateType(mPrefCheckForUpdateType);
        // A new release type triggers a check at once.
        mUpdate->checkForUpdate();
    } else if (key == kConfirmQuit) {
        mPrefConfirmQuit = value.toBool();
        follow(mWindows.mPrefConfirmQuitBtn, mPrefConfirmQuit);
    }
}

void TarvelleShellController::observeNotifications() {
    // Either application may post these two; the bus turns away other senders.
    const QStringList both{notice::kShell, notice::kMenubar};
    mBus.observe(notice::kDoAutoActivate, both, this, [this](const QString&) { doActivateAtStartupCallback(); });
    mBus.observe(notice::kNoAutoActivate, both, this, [this](const QString&) { noActivateAtStartupCallback(); });
    mBus.observe(notice::kShowIcon, {notice::kMenubar}, this, [this](const QString& object) {
        // Acts only when the object names the agent as well as the sender.
        if (object == notice::kMenubar) showIconInMenubarCallback();
    });
    mBus.observe(notice::kHideIcon, {notice::kMenubar}, this, [this](const QString& object) {
        if (object == notice::kMenubar) hideIconInMenubarCallback();
    });
    // Only the agent switches this application on; our own post never comes from it.
    mBus.observe(notice::kEnable, {notice::kMenubar}, this,
                 [this](const QString& object) { enableVtfwCallback(object); });
}

// These only write the preference; preferenceChanged then updates the box and posts the change.
void TarvelleShellController::showIconInMenubarCallback() { mPrefs.setValue(kShowIcon, true); }
void TarvelleShellController::hideIconInMenubarCallback() { mPrefs.setValue(kShowIcon, false); }
void TarvelleShellController::doActivateAtStartupCallback() { setActivateState(1); }
void TarvelleShellController::noActivateAtStartupCallback() { setActivateState(0); }

void TarvelleShellController::setActivateState(int state) { ActivateCheckBox::show(mWindows.mPrefActivateBtn, state); }

void TarvelleShellController::actionAutoActivate() {
    guarded("TarvelleShellController::actionAutoActivate", [this] {
        // ActivateCheckBox::clicked gives the state the click asks for.
        const bool on = ActivateCheckBox::clicked(mWindows.mPrefActivateBtn);
        // Both plists are set together, so runAtLoadState reads them as agreeing.
        PrivilegedExec::setLaunchDaemon(Paths::daemonPlist(), on);
        PrivilegedExec::setLaunchDaemon(Paths::whichprocdPlist(), on);
        mBus.post(on ? notice::kDoAutoActivate : notice::kNoAutoActivate, notice::kShell);
    });
}

// ---- Other actions and quit -----------------------------------------------------------

void TarvelleShellController::actionGoToWebsite() {
    // The welcome window is hidden in any case; an empty web site opens nothing.
    mWindows.mWelcomeWin->hide();
    if (!mSettings.webSite.isEmpty()) Opener::openUrl(QUrl(mSettings.webSite));
}

void TarvelleShellController::actionShowAboutBox() {
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("About Tarvelle"),
                                QStringLiteral("Tarvelle FW %1").arg(mCurrentVersion), QMessageBox::Ok,
                                mWindows.mMainWin.get());
    box->setObjectName(QStringLiteral("mAboutBox"));
    box->setTextFormat(Qt::PlainText);
    // Deleted on close, so each About request creates a new box over the main window.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}

void TarvelleShellController::actionQuit() {
    applicationShouldTerminate();
    // terminateRequested asks the owner to end the application once the quit sequence has run.
    emit terminateRequested();
}

bool TarvelleShellController::applicationShouldTerminate() {
    // mTerminated turns repeat calls into no-ops, e.g. the quit from the menu followed by the
    // window's close.
    if (mTerminated) return true;
    mTerminated = true;
    // A switch under way ends first, so the quit works on a settled state.
    mSwitch->finish();
    guarded("TarvelleShellController::applicationShouldTerminate", [this] {
        // Plug-ins are told and the list saved before the firewall may be switched off.
        PluginNotifications::instance().postPluginDisable();
        savePluginList();
        // With disable-on-quit, the firewall is taken down as in a disable, but on the main
        // thread, with the unload left to the stop below.
        if (mPrefDisableVtfwOnQuit) {
            Authorization* auth = PrivilegedExec::getAuthorization(kRightName);
            mKernel->enabled = false;
            sendHangup();
            std::this_thread::sleep_for(mSettings.disableWait);
            stopDaemon();
            stopPid2Path();
            mClient.setUnloadKextOnStop(true);
            PrivilegedExec::releaseAuthorization(auth);
        } else {
            mClient.setUnloadKextOnStop(false);
        }
    });
    // Runs in its own guard, so the stop happens even when the steps above threw.
    guarded("TarvelleShellController::applicationShouldTerminate", [this] { mClient.stop(); });
    // Flushes the preferences before the application ends.
    mPrefs.sync();
    return true;
}

// ---- Plug-in list ---------------------------------------------------------------------

void TarvelleShellController::savePluginList() { mPrefs.setValue(kPlugins, mPluginSrc.getArray()); }

void TarvelleShellController::setupPluginTable() {
    QTableView* table = mWindows.mPrefPluginTbl;
    table->setModel(&mPluginSrc);
    mWindows.mPrefPluginEnableBtn->setEnabled(false);
    mWindows.mPrefPluginDelBtn->setEnabled(false);
    // Read before anything is saved: the list is saved on every change.
    const QVariant saved = mPrefs.value(kPlugins);
    // True only when no list was ever saved; an empty saved list still counts as saved.
    mFirstPluginStart = !saved.isValid();
    // addPlugin keeps each stored autoload value but resets the status; entries whose bundle has
    // no readable plist are dropped.
    for (const QVariant& entry : saved.toList()) mPluginSrc.addPlugin(entry.toMap());
    // The scan adds bundles found in the plug-in folders without opening the preferences window.
    actionPrefPluginScan(false);
    // Connected after setModel, since the view creates its selection model along with the model.
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { prefPluginWindowSelection(); });
    if (mPluginSrc.count() > 0) table->selectRow(0);
    prefPluginWindowSelection();
}

void TarvelleShellController::actionPrefPluginScan(bool fromUser) {
    // Missing folders are skipped. Names are taken in name order, only those ending in ".bundle"
    // are offered, and the model rejects bundles it already lists.
    for (const QString& folder : mSettings.pluginFolders) {
        const QDir dir(folder);
        if (!dir.exists()) continue;
        for (const QString& name : dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name))
            if (name.endsWith(QLatin1String(".bundle"))) mPluginSrc.addPluginWithPath(dir.filePath(name));
    }
    if (fromUser) mWindows.showPreferences(QStringLiteral("Plugins"));
}

void TarvelleShellController::prefPluginWindowSelection() {
    const QModelIndexList rows = mWindows.mPrefPluginTbl->selectionModel()
                                     ? mWindows.mPrefPluginTbl->selectionModel()->selectedRows()
                                     : QModelIndexList();
    // Single selection: the first selected row is the one that counts.
    const int row = rows.isEmpty() ? -1 : rows.first().row();
    // Enable and Delete are offered only for a row that is not loaded; a loaded plug-in stays in
    // the list.
    const bool on = row >= 0 && row < mPluginSrc.count() &&
                    mPluginSrc.pluginAtIndex(row).value(kStatus).toString() != kLoaded;
    mWindows.mPrefPluginEnableBtn->setEnabled(on);
    mWindows.mPrefPluginDelBtn->setEnabled(on);
}

void TarvelleShellController::loadListedPlugin(int row) {
    const QString path = mPluginSrc.pluginAtIndex(row).value(kPath).toString();
    QString why;
    try {
        mShell.loadPlugin(path);
        // Status becomes "Loaded" only after loadPlugin returns; that includes a library already
        // loaded under another path.
        mPluginSrc.setEntryValue(row, kStatus, kLoaded);
        return;
    } catch (const LoadPluginException& e) {
        why = QString::fromStdString(e.reason());
        // The detail follows the reason, e.g. "Null Plugin Bundle. No library file
        // /p/A.bundle/Contents/Linux/A.so.".
        if (!e.detail().empty()) why += QLatin1Char(' ') + QString::fromStdString(e.detail());
    } catch (const std::exception& e) {
        why = QString::fromUtf8(e.what());
    }
    diag("TarvelleShellController::loadPlugin", "%s failed: %s", path.toUtf8().constData(), why.toUtf8().constData());
    // The reason becomes the row's tooltip.
    mPluginSrc.setFailed(row, why);
}

void TarvelleShellController::actionPrefPluginEnable() {
    const QModelIndexList rows = mWindows.mPrefPluginTbl->selectionModel()->selectedRows();
    if (rows.isEmpty()) return;
    const int row = rows.first().row();
    // Checks the status again, since the button state may be stale.
    if (row >= mPluginSrc.count() || mPluginSrc.pluginAtIndex(row).value(kStatus).toString() == kLoaded) return;
    loadListedPlugin(row);
    prefPluginWindowSelection();
}

void TarvelleShellController::actionPrefPluginDel() {
    const QModelIndexList rows = mWindows.mPrefPluginTbl->selectionModel()->selectedRows();
    if (rows.isEmpty()) return;
    const int row = rows.first().row();
    // Loaded plug-ins are never removed from the list here.
    if (row >= mPluginSrc.count() || mPluginSrc.pluginAtIndex(row).value(kStatus).toString() == kLoaded) return;
    mPluginSrc.delPluginAtIndex(row);
    prefPluginWindowSelection();
}

void TarvelleShellController::addPlugin() {
    // A panel that is still open is brought forward instead of opening another.
    if (mOpenPanel) {
        mOpenPanel->raise();
        return;
    }
    // A bundle is a folder here, so the panel chooses folders; only a folder
    // with an Info.plist is listed.
    auto* panel = new QFileDialog(mWindows.mPrefWin.get(), QStringLiteral("Add Plugin"));
    panel->setObjectName(QStringLiteral("mOpenPanel"));
    panel->setFileMode(QFileDialog::Directory);
    panel->setOption(QFileDialog::ShowDirsOnly, true);
    // The panel deletes itself when closed.
    panel->setAttribute(Qt::WA_DeleteOnClose);
    mOpenPanel = panel;
    connect(panel, &QFileDialog::fileSelected, this, [this](const QString& path) { addPluginWithPath(path); });
    // open() shows the panel window-modal to the preferences window and returns at once;
    // fileSelected delivers the choice.
    panel->open();
}

void TarvelleShellController::addPluginWithPath(const QString& path) {
    // The result is not checked; the Plugins tab opens either way and shows the list as it stands.
    mPluginSrc.addPluginWithPath(path);
    mWindows.showPreferences(QStringLiteral("Plugins"));
}

void TarvelleShellController::startPlugins() {
    // After the first call, later starts, such as a re-enable, only notify the plug-ins again.
    if (mAutoLoadedPlugins) {
        PluginNotifications::instance().postPluginEnable();
    } else if (mFirstPluginStart) {
        mAutoLoadedPlugins = true;
        // First run: only built-in bundles found in the list are marked for autoload and loaded;
        // everything else waits for the user.
        for (const QString& path : mSettings.builtInPlugins) {
            const int row = mPluginSrc.rowOfPath(path);
            if (row < 0) continue;  // not installed: nothing to load
            mPluginSrc.setEntryValue(row, kAutoload, QStringLiteral("TRUE"));
            loadListedPlugin(row);
        }
    } else {
        mAutoLoadedPlugins = true;
        for (int row = 0; row < mPluginSrc.count(); ++row) {
            const QVariantMap entry = mPluginSrc.pluginAtIndex(row);
            const QString path = entry.value(kPath).toString();
            // Only rows marked "TRUE" whose path still exists are loaded.
            if (entry.value(kAutoload).toString() != QLatin1String("TRUE")) continue;
            if (!QFileInfo::exists(path)) continue;
            // The list lives in the user's preferences: as root, not a way to run the user's code.
            if (const QString refused = mShell.refusal(path); !refused.isEmpty()) {
                diag("TarvelleShellController::startPlugins", "autoload of %s passed over: %s",
                     path.toUtf8().constData(), refused.toUtf8().constData());
                continue;
            }
            loadListedPlugin(row);
        }
        if (mPluginSrc.count() > 0) mWindows.mPrefPluginTbl->selectRow(0);
    }
    prefPluginWindowSelection();
    // The agent is started after the plug-ins on every call.
    startMenubarApp();
}

}  // namespace tarvelle
