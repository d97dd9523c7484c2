/*
 * The plug-ins menu and the host are held in file-level globals shared by every plug-in. The menu
 * is held in a QPointer, so a destroyed menu reads back as null.
 */
#include "ui/TarvellePlugin.h"

#include <QPointer>

namespace tarvelle {

namespace {
QPointer<QMenu> gPluginsMenu;
PluginHost* gHost = nullptr;
}

TarvellePlugin::TarvellePlugin(QObject* parent) : QObject(parent) {}

bool TarvellePlugin::loadPlugin() { return false; }
bool TarvellePlugin::unloadPlugin() { return false; }

void TarvellePlugin::setPluginsMenu(QMenu* menu) { gPluginsMenu = menu; }
QMenu* TarvellePlugin::pluginsMenu() { return gPluginsMenu.data(); }

void TarvellePlugin::setHost(PluginHost* host) { gHost = host; }
PluginHost* TarvellePlugin::host() { return gHost; }

}  // namespace tarvelle
