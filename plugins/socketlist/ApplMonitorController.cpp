/*
 * Runs the application monitor. It builds the window and menu, inserts a kernel rule reporting
 * connection events, asks for the currently open sockets, and keeps a per-application table of
 * connection counts current. Kernel callbacks arrive through a CallbackTarget, update the data
 * source and request a table reload; the reloads are coalesced and posted to the main thread. A
 * jthread loop runs MonitorRounds every loopPeriod to sweep idle rows and post the status text.
 * awakeFromNib must run before startup, whose connections use the table and model it builds.
 */
#include "ApplMonitorController.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QTableView>
#include <QVBoxLayout>
#include <QWidget>

#include <condition_variable>
#include <exception>

#include "AppIconImages.h"
#include "ApplMonitorWindow.h"
#include "ApplTableModel.h"
#include "base/Diagnostics.h"
#include "records/TarvelleRule.h"
#include "records/TarvelleSock.h"
#include "ui/MainThread.h"
#include "ui/PluginNotifications.h"
#include "ui/Preferences.h"
#include "ui/TarvellePlugin.h"

namespace tarvelle::socketlist {

// The object the client calls back. It outlives the controller when the
// client still holds it; after the controller has gone it drops the calls.
class CallbackTarget {
public:
    // Held by shared_ptr and handed to the client so the client never holds the controller
    // directly.
    explicit CallbackTarget(ApplMonitorController* controller) : mController(controller) {}
    void detach() {
        // Because each callback holds the same lock for its whole call, detach waits for a running
        // callback, and once it returns no further call reaches the controller.
        std::lock_guard guard(mLock);
        mController = nullptr;
    }
    void connSelectCallback(const TransRef& trans, const Transaction::Context& ctx) {
        std::lock_guard guard(mLock);
        if (mController) mController->connSelectCallback(trans, ctx);
    }
    void connActionCallback(const TransRef& trans, const Transaction::Context& ctx) {
        std::lock_guard guard(mLock);
        if (mController) mController->connActionCallback(trans, ctx);
    }

private:
    std::mutex mLock;
    ApplMonitorController* mController;
};

namespace {

// The received record with its executable path looked up when it came without.
std::shared_ptr<TarvelleSock> bodySock(const TransRef& trans) {
    // A null transaction or a body of another type yields null, which both callbacks skip.
    auto sock = trans ? std::dynamic_pointer_cast<TarvelleSock>(trans->body()) : nullptr;
    // Fills in the executable path before the row key is derived from it.
    if (sock) sock->resolveApplication();
    return sock;
}

}  // namespace

ApplMonitorController::ApplMonitorController(SocketlistHost host, QObject* parent)
    : QObject(parent), mHost(std::move(host)), mMainThread(MainThreadReceiver::make()) {
    // Host-supplied folders are used when given; otherwise the desktop's standard data folders.
    mIcons = std::make_unique<AppIconImages>(mHost.iconDataDirs.value_or(AppIconImages::defaultDataDirs()));
    mApplSrc = std::make_shared<AM_ApplTableDataSource>(
        mHost.settings, [icons = mIcons.get()](const QString& path) { return icons->imageForExecutable(path); });
    mCallbacks = std::make_shared<CallbackTarget>(this);
    mPrefs = std::make_unique<Preferences>(mHost.preferencesName);
}

ApplMonitorController::~ApplMonitorController() {
    // The loop is stopped and joined first, so it no longer reads the source or posts work.
    mLoop.request_stop();
    if (mLoop.joinable()) mLoop.join();
    // After this, callbacks the client still delivers on the processor thread are dropped.
    mCallbacks->detach();
    mMainThread->close();
    // deleteLater because the menu belongs to the host's plugins menu; the QPointer is null if
    // that menu already destroyed it.
    if (mMenuMainMenu) mMenuMainMenu->deleteLater();
}

std::shared_ptr<TarvelleRule> ApplMonitorController::monitoringRule() {
    // An info rule at the end of the rule list, limited to listen, connect and detach events.
    auto rule = TarvelleRule::handlerRule(RuleCall::kInfo, RulePosition::kEnd);
    rule->setRestrict(kRestrictConnections);
    rule->setMesgSize(1);
    return rule;
}

// Must run before startup, which connects to the table and model pointers taken here.
void ApplMonitorController::buildWindows() {
    auto window = std::make_unique<ApplMonitorWindow>(mApplSrc);
    mMainTbl = window->table();
    mMainInfoTxt = window->statusLine();
    mModel = window->model();
    mMainWin = std::move(window);

    mPrefWin = std::make_unique<QWidget>();
    mPrefWin->setObjectName(QStringLiteral("mPrefWin"));
    mPrefWin->setWindowTitle(QStringLiteral("Application Monitor Preferences"));
    auto* prefLayout = new QVBoxLayout(mPrefWin.get());
    prefLayout->addWidget(new QLabel(QStringLiteral("The application monitor has no settings."), mPrefWin.get()));

    const QVariant frame = mPrefs->value(QLatin1String(kFrameKey));
    // Restores the geometry saved under kFrameKey when the plugin was last disabled; on a first
    // run there is none.
    if (frame.isValid()) mMainWin->restoreGeometry(frame.toByteArray());
}

void ApplMonitorController::buildMenu() {
    QMenu* plugins = TarvellePlugin::pluginsMenu();
    // Without a plugins menu no menu is built and the menu pointers stay null.
    if (!plugins) return;
    mMenuMainMenu = new QMenu(QStringLiteral("Application Monitor"), plugins);
    mMenuMainMenu->setObjectName(QStringLiteral("mMenuMainMenu"));
    mMenuMainItem = mMenuMainMenu->menuAction();
    mMenuMainItem->setObjectName(QStringLiteral("mMenuMainItem"));
    mMenuMainItem->setEnabled(true);
    mMenuPrefsItem = mMenuMainMenu->addAction(QStringLiteral("Preferences..."), this,
                                              &ApplMonitorController::actionPreferences);
    mMenuPrefsItem->setObjectName(QStringLiteral("mMenuPrefsItem"));
    mMenuRulesItem = mMenuMainMenu->addAction(QStringLiteral("Monitor Window"), this,
                                              &ApplMonitorController::actionMonitor);
    mMenuRulesItem->setObjectName(QStringLiteral("mMenuRulesItem"));
    plugins->addMenu(mMenuMainMenu);
}

// Order: windows, menu, an initial reload of the empty table, the update loop, then startup.
void ApplMonitorController::awakeFromNib() {
    buildWindows();
    buildMenu();
    mModel->reloadData();
    // The loop captures this; the destructor joins it before any member is destroyed.
    mLoop = std::jthread([this](std::stop_token stop) { updateMonitorWindowLoop(std::move(stop)); });
    startup();
}

void ApplMonitorController::startup() {
    // The host's own event object when it supplies one, else the global notifications.
    if (mHost.events) {
        connect(mHost.events, &PluginEvents::pluginDisable, this, &ApplMonitorController::actionPluginDisableCallback);
        connect(mHost.events, &PluginEvents::pluginEnable, this, &ApplMonitorController::actionPluginEnableCallback);
    } else {
        PluginNotifications& host = PluginNotifications::instance();
        connect(&host, &PluginNotifications::pluginDisable, this, &ApplMonitorController::actionPluginDisableCallback);
        connect(&host, &PluginNotifications::pluginEnable, this, &ApplMonitorController::actionPluginEnableCallback);
    }
    connect(mMainTbl->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &ApplMonitorController::mainWindowSelection);
    // A reset drops the selection without a selectionChanged signal.
    connect(mModel, &QAbstractItemModel::modelReset, this, &ApplMonitorController::mainWindowSelection);
    startupLoadRules();
    mMainWin->show();
    mMainWin->raise();
    mMainWin->activateWindow();
}

void ApplMonitorController::startupLoadRules() {
    // Failures are logged, not thrown, so the window still shows; enabling the plugin again
    // retries.
    try {
        TarvelleRule::insertRule(monitoringRule(), false, mCallbacks,
                                 Transaction::selector(&CallbackTarget::connActionCallback), nullptr, mHost.client);
        TarvelleSock::sockSelect(0, mCallbacks, Transaction::selector(&CallbackTarget::connSelectCallback),
                                 mHost.client);
    } catch (const std::exception& e) {
        diag("startupLoadRules", "%s", e.what());
    }
}

void ApplMonitorController::mainWindowSelection() {
    const QModelIndexList rows = mMainTbl->selectionModel()->selectedRows();
    // Only the first selected row counts; the table allows a single selection.
    const int row = rows.isEmpty() ? -1 : rows.first().row();
    // The status line is enabled only while a row within the model's range is selected.
    mMainInfoTxt->setEnabled(row >= 0 && row < mModel->rowCount());
}

void ApplMonitorController::actionPreferences() {
    mPrefWin->show();
    mPrefWin->raise();
    mPrefWin->activateWindow();
}

void ApplMonitorController::actionMonitor() {
    mMainWin->show();
    mMainWin->raise();
    mMainWin->activateWindow();
}

void ApplMonitorController::actionPluginDisableCallback() {
    try {
        // Geometry is saved before the rows are cleared, so the next build restores it.
        mPrefs->setValue(QLatin1String(kFrameKey), mMainWin->saveGeometry());
        mPrefs->sync();
        mApplSrc->delAll();
        mModel->reloadData();
    } catch (const std::exception& e) {
        diag("actionPluginDisableCallback", "%s", e.what());
    }
}

// Re-inserts the rule and re-lists open sockets, refilling the rows cleared on disable.
void ApplMonitorController::actionPluginEnableCallback() { startupLoadRules(); }

void ApplMonitorController::connSelectCallback(const TransRef& trans, const Transaction::Context&) {
    try {
        const auto sock = bodySock(trans);
        if (!sock) return;
        // Each listed open socket adds one to its application's row.
        mApplSrc->addSock(*sock);
        requestReload();
    } catch (const std::exception& e) {
        diag("connSelectCallback", "%s", e.what());
    }
}

void ApplMonitorController::connActionCallback(const TransRef& trans, const Transaction::Context&) {
    try {
        const auto sock = bodySock(trans);
        if (!sock) return;
        // Listen events, also let through by the rule, fall to the default and change no counts,
        // but still request a reload.
        switch (trans->mesg()->arg2()) {
            case kActionOpened: mApplSrc->addSock(*sock); break;
            case kActionClosed: mApplSrc->delSock(*sock); break;
            default: break;
        }
        requestReload();
    } catch (const std::exception& e) {
        diag("connActionCallback", "%s", e.what());
    }
}

// Called from the processor thread and the update loop.
void ApplMonitorController::requestReload() {
    // One queued reload stands for every change made before it runs.
    if (mReloadPending.exchange(true)) return;
    mMainThread->post([this] {
        // Cleared before reloading, so a change arriving during the reload queues another one.
        mReloadPending = false;
        if (mModel) mModel->reloadData();
    });
}

void ApplMonitorController::updateMonitorWindowLoop(std::stop_token stop) {
    MonitorRounds rounds(*mApplSrc, mHost.settings.sweepEveryRounds);
    std::mutex sleepLock;
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
        try {
            // Example: with sweepEveryRounds 5, idle rows are swept on every fifth round.
            const MonitorRounds::Round r = rounds.round();
            if (r.status) {
                // The text is copied into the task; the label is set only on the main thread.
                mMainThread->post([this, text = *r.status] { mMainInfoTxt->setText(text); });
            }
            if (r.reload) requestReload();
        } catch (const std::exception& e) {
            diag("updateMonitorWindowLoop", "%s", e.what());
        }
        std::unique_lock guard(sleepLock);
        // The predicate never holds, so each wait lasts the full period unless a stop request
        // wakes it early through the stop_token.
        wake.wait_for(guard, stop, mHost.settings.loopPeriod, [] { return false; });
    }
}

}  // namespace tarvelle::socketlist
