#pragma once
// The application monitor's window, menu and feed. Owner: the plug-in
// loader; lives on the main thread. The kernel callbacks arrive on the
// client's processor thread and the update loop runs on a thread of its own;
// both only touch the data source and hand table reloads and the status text
// to the main thread.

#include <QObject>
#include <QPointer>

#include <atomic>
#include <memory>
#include <thread>

#include "ApplTableDataSource.h"
#include "SocketlistHost.h"
#include "client/Transaction.h"
#include "records/ProtocolNumbers.h"

class QAction;
class QLabel;
class QMenu;
class QTableView;
class QWidget;

namespace tarvelle {
class MainThreadReceiver;
class Preferences;
class TarvelleRule;
}

namespace tarvelle::socketlist {

class AppIconImages;
class ApplTableModel;
class CallbackTarget;

class ApplMonitorController : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kFrameKey = "Tarvelle Plugin (Appl Monitor)";
    static constexpr std::uint32_t kRestrictConnections =
        EventKind::kListen | EventKind::kConnect | EventKind::kDetach;
    static constexpr std::uint32_t kActionOpened = EventKind::kConnect;
    static constexpr std::uint32_t kActionClosed = EventKind::kDetach;

    explicit ApplMonitorController(SocketlistHost host, QObject* parent = nullptr);
    ~ApplMonitorController() override;

    // Builds the windows and the menu, starts the update loop, then startup().
    void awakeFromNib();
    void startup();
    // Inserts the monitoring rule and asks for the open sockets.
    void startupLoadRules();
    // The monitoring rule as inserted.
    static std::shared_ptr<TarvelleRule> monitoringRule();

    // Processor thread.
    void connSelectCallback(const TransRef& trans, const Transaction::Context& ctx);
    void connActionCallback(const TransRef& trans, const Transaction::Context& ctx);

    AM_ApplTableDataSource& dataSource() { return *mApplSrc; }
    ApplTableModel* model() const { return mModel; }
    QWidget* mainWindow() const { return mMainWin.get(); }
    QWidget* prefWindow() const { return mPrefWin.get(); }

public slots:
    void mainWindowSelection();
    void actionPreferences();
    void actionMonitor();
    void actionPluginDisableCallback();
    void actionPluginEnableCallback();

private:
    void requestReload();
    void updateMonitorWindowLoop(std::stop_token stop);
    void buildWindows();
    void buildMenu();

    SocketlistHost mHost;
    std::unique_ptr<AppIconImages> mIcons;
    std::shared_ptr<AM_ApplTableDataSource> mApplSrc;
    std::shared_ptr<CallbackTarget> mCallbacks;
    std::unique_ptr<Preferences> mPrefs;

    QPointer<QMenu> mMenuMainMenu;
    QPointer<QAction> mMenuMainItem;
    QPointer<QAction> mMenuPrefsItem;
    QPointer<QAction> mMenuRulesItem;
    std::unique_ptr<QWidget> mMainWin;
    std::unique_ptr<QWidget> mPrefWin;
    QTableView* mMainTbl = nullptr;
    QLabel* mMainInfoTxt = nullptr;
    ApplTableModel* mModel = nullptr;

    // Set in the constructor, before any thread can post; closed in the destructor.
    const std::shared_ptr<MainThreadReceiver> mMainThread;
    std::atomic<bool> mReloadPending{false};
    std::jthread mLoop;
};

}  // namespace tarvelle::socketlist
