#pragma once

#include <memory>

#include "SocketlistHost.h"
#include "ui/TarvellePlugin.h"

namespace tarvelle::socketlist {

class ApplMonitorController;

// The principal class of "Plugin (Socketlist).bundle".
class ApplMonitorPluginLoader : public TarvellePlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID TarvellePluginInterface_iid)
public:
    explicit ApplMonitorPluginLoader(QObject* parent = nullptr);
    ~ApplMonitorPluginLoader() override;

    QString name() const override;
    QString version() const override;
    // Builds the monitor window and starts the feed; true when that worked.
    bool loadPlugin() override;
    bool unloadPlugin() override;

    // The host's services, given before loadPlugin.
    void setHost(SocketlistHost host) { mHost = std::move(host); }
    ApplMonitorController* controller() const { return mController.get(); }

private:
    SocketlistHost mHost;
    std::unique_ptr<ApplMonitorController> mController;
};

}  // namespace tarvelle::socketlist
