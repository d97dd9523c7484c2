#pragma once
// What the application monitor needs from the main application that the
// plug-in base does not offer yet: the host's local notifications and the
// client to use. The host gives these on loading; until it does, the
// process-wide defaults below stand in.

#include <QObject>
#include <QStringList>

#include <optional>

#include "SocketlistSettings.h"

namespace tarvelle {
class Tarvelle;
}

namespace tarvelle::socketlist {

// Stands in for the host's local notifications (PluginNotifications) where a
// test drives them itself.
class PluginEvents : public QObject {
    Q_OBJECT
signals:
    void pluginDisable();
    void pluginEnable();
};

struct SocketlistHost {
    // None: the process's client.
    Tarvelle* client = nullptr;
    // None: the host's PluginNotifications.
    PluginEvents* events = nullptr;
    // None: the desktop's data folders.
    std::optional<QStringList> iconDataDirs;
    // The name the window frame is kept under, in the plug-in's preferences.
    QString preferencesName = QStringLiteral("Plugin (Socketlist)");
    SocketlistSettings settings;
};

}  // namespace tarvelle::socketlist
