// The stream monitor's one controller per process: its menu entry and
// preferences window, the kernel registrations, and the capture windows by
// rule. Kernel callbacks arrive on the client's processor thread and hand
// their records to the main thread in arrival order; everything else
// (the window dictionary included) lives on the main thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <QVariant>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <unordered_map>

#include "client/Transaction.h"

class QAction;
class QCheckBox;
class QMenu;
class QSpinBox;
class QWidget;

namespace tarvelle {

class MainThreadReceiver;
class Preferences;
class Tarvelle;
class TarvellePckt;
class TarvelleRule;

namespace bytescope {

class StreamMonitorController;

class StreamMonitorPluginController : public QObject {
    Q_OBJECT
public:
    static constexpr std::int64_t kDefaultBufferMiB = 10;
    static constexpr std::int64_t kMaxBufferMiB = 1024;
    static constexpr std::uint64_t kMiB = 1048576;

    // client null: the process's client; prefs null: the main application's defaults.
    explicit StreamMonitorPluginController(Tarvelle* client = nullptr, Preferences* prefs = nullptr,
                                           QObject* parent = nullptr);
    ~StreamMonitorPluginController() override;

    // Menu entry under the host's plug-ins menu, then startup.
    void awakeFromNib();
    void startup();
    void startupLoadRules();
    StreamMonitorController* newDataMonitorForRuleId(std::uint32_t id);

    // The buffer limit of one window in bytes, from "socketBufferSizeTrans" in MiB:
    // 1 to 1024 MiB; 0, negative or unreadable values give the default 10.
    static std::uint64_t bufferLimitBytes(const QVariant& mib);

    StreamMonitorController* monitor(std::uint32_t id) const;
    std::size_t monitorCount() const { return mMonitorDict.size(); }
    QWidget* preferencesWindow() const { return mPrefWin.get(); }
    bool showHostNames() const { return mPrefShowHostNames; }
    bool showServiceNames() const { return mPrefShowServiceNames; }
    std::uint64_t bufferLimit() const { return mBufferLimit; }

    // Processor thread: the records go to the main thread, to the controller
    // when it still exists; nothing here touches it.
    static void pcktCallback(MainThreadReceiver& to, StreamMonitorPluginController* self, const TransRef& received);
    static void ruleChangeCallback(MainThreadReceiver& to, StreamMonitorPluginController* self,
                                   const TransRef& received);

    // Main thread: what the callbacks hand over.
    void handlePacket(const std::shared_ptr<TarvellePckt>& pckt);
    void handleRuleEvent(std::uint32_t act2, std::uint32_t act3, std::uint32_t ruleId,
                         const std::shared_ptr<TarvelleRule>& rule);

public slots:
    void actionPreferences();
    // The host's local notifications.
    void actionPluginDisableCallback();
    void actionPluginEnableCallback();

private:
    // Why an id has no window now.
    enum class Closed { ByRule, ByUser };
    struct Receiver;

    void observeValue(const QString& key, const QVariant& value);
    void closeMonitor(std::uint32_t id, Closed why);
    void windowClosedByUser(std::uint32_t id);
    // The menu's entries of the rules that capture now, which bring their
    // windows back when the user closed them.
    void setCapturing(std::uint32_t id, bool capturing);
    void rebuildRuleItems();
    void showMonitor(std::uint32_t id);

    Tarvelle* mClient;
    Preferences* mPrefs;
    std::unique_ptr<Preferences> mOwnPrefs;
    QPointer<QMenu> mMenuMainMenu;
    QPointer<QAction> mMenuMainItem;
    QPointer<QAction> mMenuPrefsItem;
    std::unique_ptr<QWidget> mPrefWin;
    QCheckBox* mHostNamesBox = nullptr;
    QCheckBox* mServiceNamesBox = nullptr;
    QSpinBox* mBufferSizeBox = nullptr;
    std::map<std::uint32_t, std::unique_ptr<StreamMonitorController>> mMonitorDict;
    std::unordered_map<std::uint32_t, Closed> mClosed;             // unique id to why it has no window
    std::unordered_map<std::uint32_t, std::uint32_t> mUniqueIdByRuleId;  // delete echoes name the rule id
    std::set<std::uint32_t> mCapturing;                                  // unique ids, for the menu
    std::shared_ptr<Receiver> mReceiver;
    bool mPrefShowHostNames = true;
    bool mPrefShowServiceNames = true;
    QVariant mPrefSocketBufferSize;
    std::uint64_t mBufferLimit = kDefaultBufferMiB * kMiB;
};

}  // namespace bytescope
}  // namespace tarvelle
