// The bundle's principal class: the data-rate monitor plug-in.
#include <memory>

#include "base/Diagnostics.h"
#include "ui/PluginNotifications.h"
#include "rategraph/DataMonitorPluginController.h"
#include "ui/TarvellePlugin.h"

namespace tarvelle::rategraph {

// The class Qt's plugin loader instantiates; its name and version are what the bundle test checks.
class DataMonitorPluginLoader : public TarvellePlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID TarvellePluginInterface_iid)
public:
    QString name() const override { return QStringLiteral("Data Monitor"); }
    QString version() const override { return QStringLiteral("1.0.0"); }

    // A second call keeps the existing controller, so the connections below are made once. The
    // controller gets the default client. Any exception is logged, the controller is dropped and
    // false is returned.
    bool loadPlugin() override {
        try {
            if (mController) return true;
            mController = std::make_unique<DataMonitorPluginController>();
            mController->awakeFromNib();
        // The host's switch reaches the controller while it lives.
        PluginNotifications& host = PluginNotifications::instance();
        // The lambdas check mController because the connections last as long as this loader, not
        // the controller.
        connect(&host, &PluginNotifications::pluginDisable, this, [this] {
            if (mController) mController->actionPluginDisableCallback();
        });
        connect(&host, &PluginNotifications::pluginEnable, this, [this] {
            if (mController) mController->actionPluginEnableCallback();
        });
            return true;
        } catch (const std::exception& e) {
            diag("DataMonitorPluginLoader::loadPlugin", "%s", e.what());
            mController.reset();
            return false;
        }
    }
    // Unloading is always refused, and the bundle test expects false.
    bool unloadPlugin() override { return false; }

private:
    std::unique_ptr<DataMonitorPluginController> mController;
};

}  // namespace tarvelle::rategraph

#include "Rategraph.moc"
