#pragma once

#include <QObject>

namespace tarvelle {

// The host's local notifications to its plug-ins ("actionPluginDisable",
// "actionPluginEnable"). One object per process; the host posts on the main
// thread only, so plug-ins may touch their windows in the connected slots.
class PluginNotifications : public QObject {
    Q_OBJECT
public:
    static PluginNotifications& instance();

    // Main thread only.
    void postPluginDisable();
    void postPluginEnable();

signals:
    // The firewall was switched off here: save window frames, empty tables.
    void pluginDisable();
    // The client was started again: register kernel handlers again.
    void pluginEnable();

private:
    PluginNotifications() = default;
};

}  // namespace tarvelle
