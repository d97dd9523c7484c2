/*
 * A single process-wide QObject that sends and receives one two-string broadcast signal on the
 * session bus. The constructor subscribes onPosted to that signal from any sender, then makes one
 * blocking call so the subscription is in place before the first post. post emits the signal, and
 * observe files a callback under a notification name. onPosted checks the argument shape, the
 * name, whether the observer's context is still alive and, if the observer asks, whether the
 * sender owns one of the allowed well-known names, which registerApplication claims for each
 * application.
 */
#include "ui/AppBus.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <mutex>

#include "base/Diagnostics.h"

namespace tarvelle {

namespace {
const QString kPrefix = QStringLiteral("vantorial.tarvelle.");
}

// The mutex serialises creation across threads; QPointer turns null if the application deletes the
// bus, so a later call builds a new one.
AppBus& AppBus::instance() {
    // Owned by the application object, so it ends with it; lives on the main
    // thread, where observers run.
    static QPointer<AppBus> bus;
    static std::mutex lock;
    std::lock_guard guard(lock);
    if (!bus) {
        bus = new AppBus();
        if (QCoreApplication* app = QCoreApplication::instance()) {
            // Moving it to the application's thread makes queued deliveries to onPosted run there,
            // even when the first call came from another thread.
            bus->moveToThread(app->thread());
            bus->setParent(app);
        }
    }
    return *bus;
}

QString AppBus::serviceName(const QString& appName) { return kPrefix + appName; }

AppBus::AppBus() : mBus(QDBusConnection::sessionBus()) {
    // Without a bus the object stays unsubscribed; post and registerApplication then return early.
    if (!mBus.isConnected()) {
        diag("AppBus::AppBus", "no session bus: %s", qPrintable(mBus.lastError().message()));
        return;
    }
    // The empty service string matches the signal from every sender; filtering by sender happens
    // later in onPosted.
    if (!mBus.connect(QString(), QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                      QString::fromLatin1(kSignal), this, SLOT(onPosted(QDBusMessage))))
        diag("AppBus::AppBus", "cannot receive notifications: %s", qPrintable(mBus.lastError().message()));
    // One round trip: the bus has taken the match rule before any post of ours.
    if (QDBusConnectionInterface* iface = mBus.interface()) iface->isServiceRegistered(QStringLiteral("org.freedesktop.DBus"));
}

bool AppBus::isConnected() const { return mBus.isConnected(); }

bool AppBus::registerApplication(const QString& appName) {
    if (!mBus.isConnected()) return false;
    QDBusConnectionInterface* iface = mBus.interface();
    if (!iface) return false;
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = iface->registerService(
        serviceName(appName), QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    // With no queueing and no replacement, a name already held elsewhere gives a reply other than
    // ServiceRegistered, so this returns false at once instead of waiting in line.
    return reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered;
}

void AppBus::post(const QString& name, const QString& object) {
    if (!mBus.isConnected()) return;
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                                                     QString::fromLatin1(kSignal));
    // The order matters: onPosted reads args[0] as the name and args[1] as the object.
    signal << name << object;
    if (!mBus.send(signal)) diag("AppBus::post", "cannot post \"%s\"", qPrintable(name));
}

void AppBus::observe(const QString& name, const QStringList& allowedSenders, QObject* context,
                     std::function<void(const QString& object)> slot) {
    // A null context gives bound false, so the observer is never skipped or removed; observing the
    // same name twice runs both slots.
    mObservers[name].push_back(Observer {allowedSenders, context != nullptr, context, std::move(slot)});
}

bool AppBus::senderOwnsOneOf(const QString& sender, const QStringList& apps) const {
    QDBusConnectionInterface* iface = mBus.interface();
    if (!iface || sender.isEmpty()) return false;
    for (const QString& app : apps) {
        // One synchronous owner lookup per allowed application, compared with the message's unique
        // sender name.
        const QDBusReply<QString> owner = iface->serviceOwner(serviceName(app));
        if (owner.isValid() && owner.value() == sender) return true;
    }
    return false;
}

void AppBus::onPosted(const QDBusMessage& message) {
    const QList<QVariant> args = message.arguments();
    // Signals with any other argument shape are dropped without a log line.
    if (args.size() != 2 || args[0].userType() != QMetaType::QString || args[1].userType() != QMetaType::QString)
        return;
    const QString name = args[0].toString();
    const QString object = args[1].toString();
    auto found = mObservers.find(name);
    if (found == mObservers.end()) return;
    // Observers may add observers or end their context while this runs.
    std::vector<Observer> observers = found->second;
    for (const Observer& o : observers) {
        if (o.bound && !o.context) continue;
        if (!o.allowedSenders.isEmpty() && !senderOwnsOneOf(message.service(), o.allowedSenders)) {
            diag("AppBus::onPosted", "dropped \"%s\" (object \"%s\") from %s: not %s", qPrintable(name),
                 qPrintable(object), qPrintable(message.service()), qPrintable(o.allowedSenders.join(" or ")));
            continue;
        }
        // Each slot is caught separately, so one throwing observer neither stops the rest nor
        // unwinds into Qt's dispatch.
        try {
            o.slot(object);
        } catch (const std::exception& e) {
            diag("AppBus::onPosted", "observer of \"%s\" failed: %s", qPrintable(name), e.what());
        } catch (...) {
            diag("AppBus::onPosted", "observer of \"%s\" failed", qPrintable(name));
        }
    }
    // Forget observers whose context has gone.
    auto again = mObservers.find(name);
    if (again != mObservers.end())
        std::erase_if(again->second, [](const Observer& o) { return o.bound && o.context.isNull(); });
}

}  // namespace tarvelle
