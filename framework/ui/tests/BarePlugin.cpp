#include "ui/TarvellePlugin.h"

// A principal class that overrides nothing but its name and version.
class BarePlugin : public tarvelle::TarvellePlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID TarvellePluginInterface_iid)
public:
    QString version() const override { return QStringLiteral("1.0.0"); }
    QString name() const override { return QStringLiteral("Bare"); }
};

#include "BarePlugin.moc"
