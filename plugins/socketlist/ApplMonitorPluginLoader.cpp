/*
 * Plugin entry point: creates the application monitor controller on the first load, using the host
 * set through setHost, and keeps it until the loader is destroyed.
 */
#include "ApplMonitorPluginLoader.h"

#include <exception>

#include "ApplMonitorController.h"
#include "base/Diagnostics.h"

namespace tarvelle::socketlist {

ApplMonitorPluginLoader::ApplMonitorPluginLoader(QObject* parent) : TarvellePlugin(parent) {}

ApplMonitorPluginLoader::~ApplMonitorPluginLoader() = default;

QString ApplMonitorPluginLoader::name() const { return QStringLiteral("Application Monitor"); }

QString ApplMonitorPluginLoader::version() const { return QStringLiteral("1.0.0"); }

bool ApplMonitorPluginLoader::loadPlugin() {
    // A repeated load succeeds without building a second controller.
    if (mController) return true;
    try {
        auto controller = std::make_unique<ApplMonitorController>(mHost);
        controller->awakeFromNib();
        // Stored only after awakeFromNib succeeds, so a throw leaves no controller and a later
        // load tries again.
        mController = std::move(controller);
        return true;
    } catch (const std::exception& e) {
        diag("loadPlugin", "%s", e.what());
        return false;
    }
}

// Unloading is always refused; the controller stays until the loader goes.
bool ApplMonitorPluginLoader::unloadPlugin() { return false; }

}  // namespace tarvelle::socketlist
