#pragma once

#include <QObject>
#include <QVariant>
#include <exception>
#include <memory>

#include "base/Diagnostics.h"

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

// A plug-in's loadPlugin: makes its controller once and routes the host's switch
// to it while it lives. A controller that fails to wake is dropped and the load fails.
template <class Controller>
bool loadPluginController(QObject* owner, std::unique_ptr<Controller>& controller, const char* who) {
    if (controller) return true;
    try {
        controller = std::make_unique<Controller>();
        controller->awakeFromNib();
        PluginNotifications& host = PluginNotifications::instance();
        QObject::connect(&host, &PluginNotifications::pluginDisable, owner, [&controller] {
            if (controller) controller->actionPluginDisableCallback();
        });
        QObject::connect(&host, &PluginNotifications::pluginEnable, owner, [&controller] {
            if (controller) controller->actionPluginEnableCallback();
        });
        return true;
    } catch (const std::exception& e) {
        diag(who, "%s", e.what());
        controller.reset();
        return false;
    }
}

}  // namespace tarvelle
