/*
 * A process-wide signal hub: each post method emits its signal synchronously to the connected
 * plug-in slots, and a call off the main thread is logged, not refused.
 */
#include "ui/PluginNotifications.h"

#include "base/Diagnostics.h"
#include "ui/MainThread.h"

namespace tarvelle {

PluginNotifications& PluginNotifications::instance() {
    // A function-local static is built on first use with thread-safe initialization and lives
    // until the process exits.
    static PluginNotifications notifications;
    return notifications;
}

void PluginNotifications::postPluginDisable() {
    if (!MainThread::isMainThread()) diag("PluginNotifications::postPluginDisable", "not on the main thread");
    emit pluginDisable();
}

void PluginNotifications::postPluginEnable() {
    if (!MainThread::isMainThread()) diag("PluginNotifications::postPluginEnable", "not on the main thread");
    emit pluginEnable();
}

void PluginNotifications::postRuleTableChanged(const QVariant& rule) {
    if (!MainThread::isMainThread()) diag("PluginNotifications::postRuleTableChanged", "not on the main thread");
    emit ruleTableChanged(rule);
}

}  // namespace tarvelle
