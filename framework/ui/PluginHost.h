#pragma once

#include <QString>

#include "client/UserGroupLists.h"

class QWidget;

namespace tarvelle {

class Preferences;
class Tarvelle;

// The services a host application offers the plug-ins it loads
// (TarvellePlugin::host()). Main thread only.
class PluginHost {
public:
    virtual ~PluginHost() = default;
    // The host process's kernel client, shared by all its plug-ins.
    virtual Tarvelle& client() = 0;
    virtual AccountList localUsers() const = 0;
    virtual AccountList localGroups() const = 0;
    // The host application's user defaults.
    virtual Preferences& preferences() = 0;
    // Shown at the end of plug-in window titles: the machine's name.
    virtual QString hostLabel() const;
    // The window frame store, by frame name, kept in preferences().
    virtual void saveFrame(const QWidget& window, const QString& frameName);
    virtual void restoreFrame(QWidget& window, const QString& frameName);
};

}  // namespace tarvelle
