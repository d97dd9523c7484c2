#include "ui/SingleInstance.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <memory>

#include "base/Diagnostics.h"
#include "ui/AppBus.h"

namespace tarvelle {

namespace {

// What a second start calls on the running instance.
class InstanceObject : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "vantorial.tarvelle.Instance")
public:
    InstanceObject(std::function<void()> show, QObject* parent) : QObject(parent), mShow(std::move(show)) {}

public slots:
    void Show() {
        if (!mShow) return;
        try {
            mShow();
        } catch (const std::exception& e) {
            diag("SingleInstance::Show", "%s", e.what());
        } catch (...) {
            diag("SingleInstance::Show", "unknown exception");
        }
    }

private:
    std::function<void()> mShow;
};

// How long a second start waits for the first to take the request.
constexpr int kShowTimeoutMs = 5000;

}  // namespace

bool SingleInstance::claim(const QString& appName, std::function<void()> onShowRequested) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        diag("SingleInstance::claim", "no session bus; running without the single-instance check");
        return true;
    }
    // The object is there before the name, so a second start always finds it.
    auto object = std::make_unique<InstanceObject>(std::move(onShowRequested), nullptr);
    const QString path = QString::fromLatin1(kPath);
    const bool exported = bus.registerObject(path, object.get(), QDBusConnection::ExportAllSlots);
    if (AppBus::instance().registerApplication(appName)) {
        if (!exported) diag("SingleInstance::claim", "cannot export %s", kPath);
        object->setParent(QCoreApplication::instance());  // the application owns it from here
        object.release();
        return true;
    }
    if (exported) bus.unregisterObject(path);

    const QDBusMessage call = QDBusMessage::createMethodCall(AppBus::serviceName(appName), path,
                                                             QString::fromLatin1(kInterface), QStringLiteral("Show"));
    const QDBusMessage reply = bus.call(call, QDBus::Block, kShowTimeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage)
        diag("SingleInstance::claim", "the running %s did not answer: %s", qPrintable(appName),
             qPrintable(reply.errorMessage()));
    return false;
}

}  // namespace tarvelle

#include "SingleInstance.moc"
