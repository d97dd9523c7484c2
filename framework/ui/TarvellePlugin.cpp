#include "ui/TarvellePlugin.h"

#include <QPointer>

namespace tarvelle {

namespace {
QPointer<QMenu> gPluginsMenu;
}

TarvellePlugin::TarvellePlugin(QObject* parent) : QObject(parent) {}

bool TarvellePlugin::loadPlugin() { return false; }
bool TarvellePlugin::unloadPlugin() { return false; }

void TarvellePlugin::setPluginsMenu(QMenu* menu) { gPluginsMenu = menu; }
QMenu* TarvellePlugin::pluginsMenu() { return gPluginsMenu.data(); }

}  // namespace tarvelle
