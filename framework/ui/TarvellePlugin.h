#pragma once

#include <QMenu>
#include <QObject>
#include <QString>

namespace tarvelle {

// What a plug-in bundle's shared object offers the host, in this order.
class TarvellePluginInterface {
public:
    virtual ~TarvellePluginInterface() = default;
    virtual bool unloadPlugin() = 0;
    virtual bool loadPlugin() = 0;
    virtual QString version() const = 0;
    virtual QString name() const = 0;
};

}  // namespace tarvelle

// The IID a plug-in's principal class names in Q_PLUGIN_METADATA; QPluginLoader
// then gives the host that one instance.
#define TarvellePluginInterface_iid "vantorial.tarvelle.TarvellePlugin/1.0"
Q_DECLARE_INTERFACE(tarvelle::TarvellePluginInterface, TarvellePluginInterface_iid)

namespace tarvelle {

class PluginHost;

// Base of every plug-in's principal class:
//   class PolicyDesk : public tarvelle::TarvellePlugin {
//       Q_OBJECT
//       Q_PLUGIN_METADATA(IID TarvellePluginInterface_iid)
//       ...
class TarvellePlugin : public QObject, public TarvellePluginInterface {
    Q_OBJECT
    Q_INTERFACES(tarvelle::TarvellePluginInterface)
public:
    explicit TarvellePlugin(QObject* parent = nullptr);

    // Plug-ins load their windows here; the base loads nothing.
    bool loadPlugin() override;
    bool unloadPlugin() override;

    bool isLoaded() const { return mLoaded; }
    void setIsLoaded(bool loaded) { mLoaded = loaded; }

    // The one menu the host offers every plug-in for its items. The host's
    // menu bar owns it; a menu that has been destroyed reads as none. Main
    // thread only.
    static void setPluginsMenu(QMenu* menu);
    static QMenu* pluginsMenu();
    // The services of the application that loads plug-ins; none in a process
    // that hosts none. The host sets it before loading any and clears it before
    // its services end. Main thread only.
    static void setHost(PluginHost* host);
    static PluginHost* host();

private:
    bool mLoaded = false;
};

}  // namespace tarvelle
