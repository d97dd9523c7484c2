// The bundle's principal class.
#pragma once

#include <memory>

#include "ui/TarvellePlugin.h"

namespace tarvelle::bytescope {

class StreamMonitorPluginController;

class StreamMonitorPluginLoader : public TarvellePlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID TarvellePluginInterface_iid)
public:
    StreamMonitorPluginLoader();
    ~StreamMonitorPluginLoader() override;

    QString name() const override { return QStringLiteral("Stream Monitor"); }
    QString version() const override { return QStringLiteral("1.0.0"); }
    // Makes the controller on the host's kernel client; false when that fails.
    bool loadPlugin() override;
    bool unloadPlugin() override { return false; }

    StreamMonitorPluginController* controller() const { return mController.get(); }

private:
    std::unique_ptr<StreamMonitorPluginController> mController;
};

}  // namespace tarvelle::bytescope
