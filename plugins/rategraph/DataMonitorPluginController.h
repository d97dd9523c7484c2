// The data-rate monitor: its menu entry, its kernel registrations and one
// graph window per rule that collects statistics. One per process.
//
// Kernel callbacks arrive on the client's processor thread and are handed, in
// arrival order, to the main thread, where the monitor dictionary lives; the
// processor thread never waits for a window.
#pragma once

#include <QMenu>
#include <QObject>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>

#include "rategraph/DataMonitorController.h"
#include "records/TarvelleRule.h"

namespace tarvelle {
class Tarvelle;
}

namespace tarvelle::rategraph {

class DataMonitorPluginController : public QObject {
    Q_OBJECT
public:
    // client: the host process's kernel client (null: Tarvelle::getInstance()).
    explicit DataMonitorPluginController(Tarvelle* client = nullptr, RategraphSettings settings = {},
                                         QObject* parent = nullptr);
    ~DataMonitorPluginController() override;

    // Adds "Data Monitor" to the host's plug-ins menu, then startup.
    void awakeFromNib();
    void startup();
    // Registers for statistics and rule changes, then asks for the rule list.
    void startupLoadRules();
    // newDataMonitorForRuleId: -- the dictionary owns the new controller.
    DataMonitorController* newDataMonitorForRuleId(std::optional<std::uint32_t> id);

    DataMonitorController* monitorFor(std::uint32_t id) const;
    std::size_t monitorCount() const { return mMonitorDict.size(); }
    QMenu* mainMenu() const { return mMenuMainMenu.get(); }

public slots:
    // The plug-in keeps no preferences: the item stays disabled.
    void actionPreferences() {}
    void actionPluginDisableCallback() {}
    void actionPluginEnableCallback();
    // The host's local notifications by name ("actionPluginDisable", "actionPluginEnable").
    void localNotification(const QString& name);

    // What the kernel callbacks hand to the main thread: a statistics record,
    // and a rule event (a changed or listed rule, or a delete echo naming the
    // kernel's rule id in arg1).
    void statEvent(const std::shared_ptr<TarvelleStat>& stat);
    void ruleEvent(std::uint32_t act2, std::uint32_t arg1, const RuleRef& rule);

private:
    struct Sink;

    void closeMonitor(std::uint32_t id);

    Tarvelle* const mClient;
    const RategraphSettings mSettings;
    std::shared_ptr<Sink> mSink;
    std::unique_ptr<QMenu> mMenuMainMenu;
    QAction* mMenuMainItem = nullptr;   // mMenuMainMenu's own entry
    QAction* mMenuPrefsItem = nullptr;  // child of mMenuMainMenu
    std::map<std::uint32_t, std::unique_ptr<DataMonitorController>> mMonitorDict;
    // Ids whose window a rule event closed: statistics alone do not reopen them.
    std::set<std::uint32_t> mClosedByRule;
    // Kernel rule id to unique id, for delete echoes, which carry only the former.
    std::unordered_map<std::uint32_t, std::uint32_t> mUniqueIds;
};

}  // namespace tarvelle::rategraph
