#pragma once

#include <memory>

#include "ui/TarvellePlugin.h"

namespace tarvelle {

class PluginHost;
class RuleEditorController;

// The rule editor bundle's principal class.
class PluginLoader : public TarvellePlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID TarvellePluginInterface_iid)
public:
    explicit PluginLoader(QObject* parent = nullptr);
    ~PluginLoader() override;

    // Builds the rule window and starts it; true once it is built.
    bool loadPlugin() override;
    // The rule editor stays for the life of the host.
    bool unloadPlugin() override { return false; }
    QString version() const override { return QStringLiteral("1.0.0"); }
    QString name() const override { return QStringLiteral("Rule Editor"); }

    // Services to use in place of the loading application's (tests).
    void setHost(std::shared_ptr<PluginHost> host);
    RuleEditorController* controller() const { return mController.get(); }

private:
    std::shared_ptr<PluginHost> mHost;
    std::unique_ptr<RuleEditorController> mController;
};

}  // namespace tarvelle
