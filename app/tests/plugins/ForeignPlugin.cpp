#include <QObject>

// A Qt plug-in of another interface: loads, but is no Tarvelle plug-in.
class ForeignPlugin : public QObject {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "example.other.Interface/1.0")
};

#include "ForeignPlugin.moc"
