#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <vector>

namespace tarvelle {

// The notifications the two applications exchange, on the session bus: the
// signal Posted(s name, s object) on /vantorial/tarvelle, interface
// vantorial.tarvelle.Notifications. One per process, owned by the main thread.
//
// A receiver trusts the bus, not the object text: an observer that names
// allowed senders ("TarvelleShell", "TarvelleMB") accepts a post only when the
// bus's sender currently owns "vantorial.tarvelle.<app>".
class AppBus : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kPath = "/vantorial/tarvelle";
    static constexpr const char* kInterface = "vantorial.tarvelle.Notifications";
    static constexpr const char* kSignal = "Posted";

    // Created on first use; call first on the main thread.
    static AppBus& instance();

    // "vantorial.tarvelle.<appName>".
    static QString serviceName(const QString& appName);

    // True when the session bus is reachable.
    bool isConnected() const;
    // Claims this application's well-known name; false when another process
    // owns it or there is no bus.
    bool registerApplication(const QString& appName);

    // Any thread. The poster receives its own posts as well.
    void post(const QString& name, const QString& object);

    // Main thread. slot runs on the main thread for every post of `name` whose sender owns
    // one of the allowed applications' names (any sender when the list is
    // empty); it ends with `context` (none: it lasts as long as the process).
    void observe(const QString& name, const QStringList& allowedSenders, QObject* context,
                 std::function<void(const QString& object)> slot);

private slots:
    void onPosted(const QDBusMessage& message);

private:
    AppBus();
    bool senderOwnsOneOf(const QString& sender, const QStringList& apps) const;

    struct Observer {
        QStringList allowedSenders;
        bool bound;  // ends with its context
        QPointer<QObject> context;
        std::function<void(const QString&)> slot;
    };
    QDBusConnection mBus;
    std::map<QString, std::vector<Observer>> mObservers;
};

}  // namespace tarvelle
