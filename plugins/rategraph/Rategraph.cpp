// The bundle's principal class: the data-rate monitor plug-in.
#include <memory>

#include "ui/PluginNotifications.h"
#include "rategraph/DataMonitorPluginController.h"
#include "ui/TarvellePlugin.h"

namespace tarvelle::rategraph {

class DataMonitorPluginLoader : public TarvellePlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID TarvellePluginInterface_iid)
public:
    QString name() const override { return QStringLiteral("Data Monitor"); }
    QString version() const override { return QStringLiteral("1.0.0"); }

    bool loadPlugin() override {
        return loadPluginController(this, mController, "DataMonitorPluginLoader::loadPlugin");
    }
    bool unloadPlugin() override { return false; }

private:
    std::unique_ptr<DataMonitorPluginController> mController;
};

}  // namespace tarvelle::rategraph

#include "Rategraph.moc"
