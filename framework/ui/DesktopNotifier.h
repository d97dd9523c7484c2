#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <atomic>
#include <mutex>
#include <optional>

class QDBusServiceWatcher;

namespace tarvelle {

// Desktop notifications as the agent posts them.
class Notifier {
public:
    virtual ~Notifier() = default;
    // A notification service is there (or has reported that it became ready).
    virtual bool isRunning() const = 0;
    // Any thread; never waits for the service.
    virtual void notify(const QString& summary, const QString& body) = 0;
};

// org.freedesktop.Notifications on the session bus. Made on the main thread.
class DesktopNotifier : public QObject, public Notifier {
    Q_OBJECT
public:
    static constexpr const char* kService = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";
    static constexpr const char* kAppName = "Tarvelle FW";

    explicit DesktopNotifier(QObject* parent = nullptr);
    explicit DesktopNotifier(const QDBusConnection& bus, QObject* parent = nullptr);

    bool isRunning() const override;
    void notify(const QString& summary, const QString& body) override;

    // Whether the service reads the body as markup; none until it has said.
    std::optional<bool> bodyMarkup() const;

    // Only "<", ">" and "&" have a meaning in the body markup.
    static QString escapeBody(const QString& body);

signals:
    // The service appeared after this object was made.
    void ready();

private:
    void askCapabilities();

    QDBusConnection mBus;
    QDBusServiceWatcher* mWatcher = nullptr;
    std::atomic<bool> mRunning {false};
    mutable std::mutex mLock;
    std::optional<bool> mBodyMarkup;  // none until the service has answered
};

}  // namespace tarvelle
