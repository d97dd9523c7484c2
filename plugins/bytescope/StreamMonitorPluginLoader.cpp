#include "StreamMonitorPluginLoader.h"

#include "StreamMonitorPluginController.h"
#include "ui/PluginNotifications.h"

namespace tarvelle::bytescope {

StreamMonitorPluginLoader::StreamMonitorPluginLoader() = default;
StreamMonitorPluginLoader::~StreamMonitorPluginLoader() = default;

bool StreamMonitorPluginLoader::loadPlugin() {
    return loadPluginController(this, mController, "StreamMonitorPluginLoader::loadPlugin");
}

}  // namespace tarvelle::bytescope
