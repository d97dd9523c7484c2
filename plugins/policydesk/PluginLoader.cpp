#include "PluginLoader.h"

#include "PolicydeskHost.h"
#include "RuleEditorController.h"

namespace tarvelle {

PluginLoader::PluginLoader(QObject* parent) : TarvellePlugin(parent) {}

PluginLoader::~PluginLoader() {
    // The controller goes before the host whose services it uses.
    mController.reset();
}

void PluginLoader::setHost(std::shared_ptr<PolicydeskHost> host) { mHost = std::move(host); }

bool PluginLoader::loadPlugin() {
    if (mController) return true;
    if (!mHost) mHost = std::make_shared<StandaloneHost>();
    mController = std::make_unique<RuleEditorController>(*mHost);
    mController->awakeFromNib();
    return true;
}

}  // namespace tarvelle
