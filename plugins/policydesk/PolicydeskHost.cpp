#include "PolicydeskHost.h"

#include <QSysInfo>
#include <QWidget>

#include "client/Tarvelle.h"
#include "ui/Preferences.h"

namespace tarvelle {

namespace {
QString frameKey(const QString& frameName) { return QStringLiteral("NSWindow Frame ") + frameName; }
}  // namespace

StandaloneHost::StandaloneHost()
    : mPreferences(std::make_unique<Preferences>(QStringLiteral("Tarvelle"))),
      mNotifications(std::make_unique<LocalNotifications>()) {}

StandaloneHost::~StandaloneHost() = default;

Tarvelle& StandaloneHost::client() { return Tarvelle::getInstance(); }

AccountList StandaloneHost::localUsers() const {
    mLists.initLocalUserList();
    return mLists.localUsers();
}

AccountList StandaloneHost::localGroups() const {
    mLists.initLocalGroupList();
    return mLists.localGroups();
}

Preferences& StandaloneHost::preferences() { return *mPreferences; }
LocalNotifications& StandaloneHost::notifications() { return *mNotifications; }
QString StandaloneHost::hostLabel() const { return QSysInfo::machineHostName(); }

void StandaloneHost::saveFrame(const QWidget& window, const QString& frameName) {
    mPreferences->setValue(frameKey(frameName), window.saveGeometry());
}

void StandaloneHost::restoreFrame(QWidget& window, const QString& frameName) {
    const QByteArray frame = mPreferences->value(frameKey(frameName)).toByteArray();
    if (!frame.isEmpty()) window.restoreGeometry(frame);
}

}  // namespace tarvelle
