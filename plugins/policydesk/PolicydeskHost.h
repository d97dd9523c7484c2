#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <memory>

#include "client/UserGroupLists.h"

class QWidget;

namespace tarvelle {

class Preferences;
class Tarvelle;

// Local notifications from the host to its plug-ins ("actionPluginDisable",
// "actionPluginEnable", "RuleTableChangedNotification"); posted on the main thread.
class LocalNotifications : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    void post(const QString& name, const QVariant& object = {}) { emit posted(name, object); }
signals:
    void posted(const QString& name, const QVariant& object);
};

// What the rule editor needs from the application that hosts it. Main thread only.
class PolicydeskHost {
public:
    virtual ~PolicydeskHost() = default;
    // The host process's kernel client, shared with the other plug-ins.
    virtual Tarvelle& client() = 0;
    virtual AccountList localUsers() const = 0;
    virtual AccountList localGroups() const = 0;
    // The host application's user defaults.
    virtual Preferences& preferences() = 0;
    virtual LocalNotifications& notifications() = 0;
    // Shown at the end of the rule window's title.
    virtual QString hostLabel() const = 0;
    // The window frame store, by frame name.
    virtual void saveFrame(const QWidget& window, const QString& frameName) = 0;
    virtual void restoreFrame(QWidget& window, const QString& frameName) = 0;
};

// The host services until the main application hands its own to plug-ins: the
// process's client, the account files, the user defaults of "Tarvelle".
class StandaloneHost : public PolicydeskHost {
public:
    StandaloneHost();
    ~StandaloneHost() override;
    Tarvelle& client() override;
    AccountList localUsers() const override;
    AccountList localGroups() const override;
    Preferences& preferences() override;
    LocalNotifications& notifications() override;
    QString hostLabel() const override;
    void saveFrame(const QWidget& window, const QString& frameName) override;
    void restoreFrame(QWidget& window, const QString& frameName) override;

private:
    std::unique_ptr<Preferences> mPreferences;
    std::unique_ptr<LocalNotifications> mNotifications;
    mutable UserGroupLists mLists;
};

}  // namespace tarvelle
