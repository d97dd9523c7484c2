#include "PluginLoader.h"

#include "PolicydeskHost.h"
#include "RuleEditorController.h"

namespace tarvelle {

PluginLoader::PluginLoader(QObject* parent) : TarvellePlugin(parent) {}

PluginLoader::~PluginLoader() {
    // The controller goes before the host whose services it uses.
    mController.reset();
}

void PluginLoader::setHost(std::shared_ptr<PluginHost> host) { mHost = std::move(host); }

bool PluginLoader::loadPlugin() {
    if (mController) return true;
    if (!mHost) {
        // The loading application's services; a host outlives the plug-ins it loads.
        if (PluginHost* host = TarvellePlugin::host())
            mHost = std::shared_ptr<PluginHost>(host, [](PluginHost*) {});
        else
            mHost = std::make_shared<StandaloneHost>();
    }
    mController = std::make_unique<RuleEditorController>(*mHost);
    mController->awakeFromNib();
    return true;
}

}  // namespace tarvelle
