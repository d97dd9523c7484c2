// Tarvelle, the main application: wires the controller to the process's
// kernel client, preferences, bus and windows, and runs the event loop.
#include <QApplication>

#include "AppVersion.h"
#include "TarvelleShellController.h"
#include "UpdateAlert.h"
#include "client/Tarvelle.h"
#include "client/Utilities.h"
#include "ui/Preferences.h"
#include "ui/QtAlerts.h"

namespace {

// Until the session bus is wired: posts go nowhere.
class QuietBus : public tarvelle::NotificationBus {
public:
    void post(const QString&, const QString&) override {}
    void observe(const QString&, const QStringList&, QObject*, std::function<void(const QString&)>) override {}
};

}  // namespace

int main(int argc, char** argv) {
    using namespace tarvelle;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarvelle"));
    QApplication::setApplicationVersion(QStringLiteral(TARVELLE_VERSION));
    QApplication::setQuitOnLastWindowClosed(false);
    Utilities::setAlerts(std::make_shared<QtAlerts>());

    Preferences prefs(QStringLiteral("Tarvelle"));
    QuietBus bus;
    NetworkFeedFetcher fetcher(std::chrono::seconds(30));
    UpdateAlert prompt;
    TarvelleShellController controller(Tarvelle::getInstance(), prefs, bus, fetcher, prompt,
                                       ShellSettings::installed(QStringLiteral(TARVELLE_VERSION), prefs));
    QObject::connect(&controller, &TarvelleShellController::terminateRequested, &app, &QApplication::quit);
    controller.windows().mMainWin->show();
    controller.awakeFromNib();
    const int status = app.exec();
    controller.applicationShouldTerminate();
    return status;
}
