/*
 * Talks to the desktop notification service on a session bus. The constructor decides whether the
 * service counts as running (it owns its name now, or the bus can start it), and a service watcher
 * catches it registering later. Capabilities are asked asynchronously to learn whether the body is
 * read as markup. notify escapes the body to match and sends Notify without waiting. The markup
 * answer is shared between the main-thread reply handler and notify callers on any thread under
 * mLock; mRunning is atomic.
 */
#include "ui/DesktopNotifier.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QVariantMap>

#include "base/Diagnostics.h"

namespace tarvelle {

namespace {
const QString kNotifyInterface = QStringLiteral("org.freedesktop.Notifications");
}

DesktopNotifier::DesktopNotifier(QObject* parent) : DesktopNotifier(QDBusConnection::sessionBus(), parent) {}

DesktopNotifier::DesktopNotifier(const QDBusConnection& bus, QObject* parent) : QObject(parent), mBus(bus) {
    // Without a bus there is no watcher, mRunning stays false and notify returns at once.
    if (!mBus.isConnected()) return;
    const QString service = QString::fromLatin1(kService);
    mWatcher = new QDBusServiceWatcher(service, mBus, QDBusServiceWatcher::WatchForRegistration, this);
    // Each registration forgets the old markup answer and asks again. ready fires only when
    // mRunning goes from false to true, so a service counted as running because it was activatable
    // emits no ready when it later registers.
    connect(mWatcher, &QDBusServiceWatcher::serviceRegistered, this, [this] {
        {
            std::lock_guard guard(mLock);
            mBodyMarkup.reset();  // a new server may speak otherwise
        }
        const bool was = mRunning.exchange(true);
        askCapabilities();
        if (!was) emit ready();
    });
    QDBusConnectionInterface* iface = mBus.interface();
    if (!iface) return;
    const QDBusReply<bool> owned = iface->isServiceRegistered(service);
    bool running = owned.isValid() && owned.value();
    if (!running) {
        // A service the bus starts on the first call counts as running.
        const QDBusMessage list = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListActivatableNames"));
        // A blocking call; the service counts as running when its name is in the activatable list.
        const QDBusReply<QStringList> names = mBus.call(list);
        running = names.isValid() && names.value().contains(service);
    }
    mRunning = running;
    // Only a service that owns its name now is asked; an activatable one that has not started
    // leaves mBodyMarkup empty until the watcher sees it register.
    if (owned.isValid() && owned.value()) askCapabilities();
}

bool DesktopNotifier::isRunning() const { return mRunning; }

std::optional<bool> DesktopNotifier::bodyMarkup() const {
    std::lock_guard guard(mLock);
    return mBodyMarkup;
}

void DesktopNotifier::askCapabilities() {
    const QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                             kNotifyInterface, QStringLiteral("GetCapabilities"));
    // Parenting the watcher to this frees it with the notifier if no reply comes; otherwise the
    // handler deletes it later.
    auto* watcher = new QDBusPendingCallWatcher(mBus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        const QDBusPendingReply<QStringList> reply = *w;
        // An error reply leaves mBodyMarkup as it was, which is none after a re-registration.
        if (!reply.isError()) {
            std::lock_guard guard(mLock);
            mBodyMarkup = reply.value().contains(QStringLiteral("body-markup"));
        }
        w->deleteLater();
    });
}

// Quotes are left alone. Example: "a<b & c" becomes "a&lt;b &amp; c".
QString DesktopNotifier::escapeBody(const QString& body) {
    QString out;
    out.reserve(body.size());
    for (const QChar c : body) {
        if (c == u'<')
            out += QStringLiteral("&lt;");
        else if (c == u'>')
            out += QStringLiteral("&gt;");
        else if (c == u'&')
            out += QStringLiteral("&amp;");
        else
            out += c;
    }
    return out;
}

void DesktopNotifier::notify(const QString& summary, const QString& body) {
    if (!mBus.isConnected()) return;
    std::optional<bool> markup;
    {
        std::lock_guard guard(mLock);
        markup = mBodyMarkup;
    }
    // Until the server has said otherwise, assume it reads markup: escaped
    // text then shows as it is on either kind of server but for the entities.
    const QString shown = markup.value_or(true) ? escapeBody(body) : body;
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                       kNotifyInterface, QStringLiteral("Notify"));
    // Notify arguments: application name, replaces-id 0 for a new notification, no icon, summary,
    // body, no actions, no hints, and timeout -1 for the server's default.
    call << QString::fromLatin1(kAppName) << uint(0) << QString() << summary << shown << QStringList()
         << QVariantMap() << int(-1);
    // Sent without waiting for the id: the caller may be a processor thread.
    if (!mBus.send(call)) diag("DesktopNotifier::notify", "cannot reach the notification service");
}

}  // namespace tarvelle
