#pragma once

#include <QObject>
#include <QVariant>

namespace tarvelle {

// The host process's local notifications to its plug-ins ("actionPluginDisable",
// "actionPluginEnable", "RuleTableChangedNotification"). One object per process; the host posts on the main
// thread only, so plug-ins may touch their windows in the connected slots.
class PluginNotifications : public QObject {
    Q_OBJECT
public:
    static PluginNotifications& instance();

    // Main thread only.
    void postPluginDisable();
    void postPluginEnable();
    // rule: a RuleRef; code in the host process asks the rule editor to send it.
    void postRuleTableChanged(const QVariant& rule);

signals:
    // The firewall was switched off here: save window frames, empty tables.
    void pluginDisable();
    // The client was started again: register kernel handlers again.
    void pluginEnable();
    void ruleTableChanged(const QVariant& rule);

private:
    PluginNotifications() = default;
};

}  // namespace tarvelle
