#include "StreamMonitorPluginLoader.h"

#include <exception>

#include "StreamMonitorPluginController.h"
#include "client/Diagnostics.h"

namespace tarvelle::bytescope {

StreamMonitorPluginLoader::StreamMonitorPluginLoader() = default;
StreamMonitorPluginLoader::~StreamMonitorPluginLoader() = default;

bool StreamMonitorPluginLoader::loadPlugin() {
    if (mController) return true;
    try {
        mController = std::make_unique<StreamMonitorPluginController>();
        mController->awakeFromNib();
        return true;
    } catch (const std::exception& e) {
        diag("StreamMonitorPluginLoader::loadPlugin", "%s", e.what());
        mController.reset();
        return false;
    }
}

}  // namespace tarvelle::bytescope
