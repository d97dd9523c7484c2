/*
 * Defaults for host services that need no host state: the machine name as the label, and window
 * geometry stored in the host's preferences under a key built from the frame name.
 */
#include "ui/PluginHost.h"

#include <QSysInfo>
#include <QWidget>

#include "ui/Preferences.h"

namespace tarvelle {

namespace {
QString frameKey(const QString& frameName) { return QStringLiteral("NSWindow Frame ") + frameName; }
}  // namespace

QString PluginHost::hostLabel() const { return QSysInfo::machineHostName(); }

void PluginHost::saveFrame(const QWidget& window, const QString& frameName) {
    preferences().setValue(frameKey(frameName), window.saveGeometry());
}

void PluginHost::restoreFrame(QWidget& window, const QString& frameName) {
    const QByteArray frame = preferences().value(frameKey(frameName)).toByteArray();
    // A missing or empty entry leaves the window's current geometry untouched.
    if (!frame.isEmpty()) window.restoreGeometry(frame);
}

}  // namespace tarvelle
