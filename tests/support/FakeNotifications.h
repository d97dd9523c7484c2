/*
 * Stands in for the desktop notification service on its own named connection to the session bus.
 * Construction exports this object's slots at the standard path and claims the service name, and
 * the destructor releases the name and closes that connection. Each Notify call is appended to
 * calls. The id it returns is the number of calls so far, so ids start at 1.
 */
#pragma once
// A notification service for tests, on its own connection of the test bus.

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace tarvelle::test {

class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Call {
        QString app, icon, summary, body;
        uint replaces = 0;
        int timeout = 0;
    };

    FakeNotifications(QStringList capabilities, const QString& connection)
        : mCapabilities(std::move(capabilities)),
          mBus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection)) {
        mBus.registerObject("/org/freedesktop/Notifications", this, QDBusConnection::ExportAllSlots);
        // Only a ServiceRegistered reply counts; a queued claim or a failed call leaves this
        // false.
        mRegistered = mBus.interface()->registerService("org.freedesktop.Notifications").value() ==
                      QDBusConnectionInterface::ServiceRegistered;
    }
    ~FakeNotifications() override {
        mBus.interface()->unregisterService("org.freedesktop.Notifications");
        QDBusConnection::disconnectFromBus(mBus.name());
    }
    bool registered() const { return mRegistered; }

    QList<Call> calls;

public slots:
    // Returns the capabilities given at construction, so a test chooses what clients see.
    QStringList GetCapabilities() { return mCapabilities; }
    uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap&, int timeout) {
        // Actions and hints are dropped; replaces and timeout are kept exactly as sent.
        calls << Call {app, icon, summary, body, replaces, timeout};
        return uint(calls.size());
    }

private:
    QStringList mCapabilities;
    QDBusConnection mBus;
    bool mRegistered = false;
};

}  // namespace tarvelle::test
