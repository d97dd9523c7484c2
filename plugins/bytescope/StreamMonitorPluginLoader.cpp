/*
 * Creates the stream monitor's controller once, when the host loads the plug-in, and forwards the
 * host's plug-in disable and enable notifications to it. A load that throws leaves no controller
 * behind.
 */
#include "StreamMonitorPluginLoader.h"

#include <exception>

#include "StreamMonitorPluginController.h"
#include "base/Diagnostics.h"
#include "ui/PluginNotifications.h"

namespace tarvelle::bytescope {

StreamMonitorPluginLoader::StreamMonitorPluginLoader() = default;
StreamMonitorPluginLoader::~StreamMonitorPluginLoader() = default;

bool StreamMonitorPluginLoader::loadPlugin() {
    // A repeated load keeps the existing controller and reports success.
    if (mController) return true;
    try {
        // The default arguments select the process's client and the main application's defaults.
        mController = std::make_unique<StreamMonitorPluginController>();
        mController->awakeFromNib();
        // The host's switch reaches the controller while it lives.
        PluginNotifications& host = PluginNotifications::instance();
        connect(&host, &PluginNotifications::pluginDisable, this, [this] {
            if (mController) mController->actionPluginDisableCallback();
        });
        connect(&host, &PluginNotifications::pluginEnable, this, [this] {
            if (mController) mController->actionPluginEnableCallback();
        });
        return true;
    } catch (const std::exception& e) {
        diag("StreamMonitorPluginLoader::loadPlugin", "%s", e.what());
        mController.reset();
        return false;
    }
}

}  // namespace tarvelle::bytescope
