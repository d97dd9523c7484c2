// Tarvelle, the main application: wires the controller to the process's
// kernel client, preferences, session bus and windows, and runs the event loop.
#include <QApplication>

#include "AppBusNotifications.h"
#include "AppVersion.h"
#include "TarvelleShellController.h"
#include "UpdateAlert.h"
#include "client/Tarvelle.h"
#include "client/Utilities.h"
#include "ui/AppBus.h"
#include "ui/Opener.h"
#include "ui/Preferences.h"
#include "ui/QtAlerts.h"
#include "ui/QuitSignals.h"
#include "ui/SingleInstance.h"

int main(int argc, char** argv) {
    using namespace tarvelle;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarvelle"));
    QApplication::setApplicationVersion(QStringLiteral(TARVELLE_VERSION));
    QApplication::setQuitOnLastWindowClosed(false);

    // A second start only brings the running one forward.
    QWidget* mainWindow = nullptr;
    if (!SingleInstance::claim(QStringLiteral("TarvelleShell"), [&mainWindow] {
            if (!mainWindow) return;
            mainWindow->show();
            mainWindow->raise();
            mainWindow->activateWindow();
        }))
        return 0;
    AppBus::instance().registerApplication(QStringLiteral("TarvelleShell"));

    Preferences prefs(QStringLiteral("Tarvelle"));
    AppBusNotifications bus;
    NetworkFeedFetcher fetcher(std::chrono::seconds(30));
    UpdateAlert prompt;
    TarvelleShellController controller(Tarvelle::getInstance(), prefs, bus, fetcher, prompt,
                                       ShellSettings::installed(QStringLiteral(TARVELLE_VERSION), prefs));
    controller.setStarter([](const QString& program, const QStringList& args) {
        return Opener::startDetached(program, args);
    });
    QObject::connect(&controller, &TarvelleShellController::terminateRequested, &app, &QApplication::quit);
    QuitSignals::install([&controller] { controller.actionQuit(); });
    // A fatal alert's "Quit" ends through the same quit path.
    Utilities::setAlerts(std::make_shared<QtAlerts>([&controller] { controller.actionQuit(); }));

    mainWindow = controller.windows().mMainWin.get();
    mainWindow->show();
    controller.awakeFromNib();
    const int status = app.exec();
    controller.applicationShouldTerminate();
    Utilities::setAlerts(nullptr);
    return status;
}
