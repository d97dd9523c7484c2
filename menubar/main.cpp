// TarvelleMB: the menu-bar agent. Everything lives in the controller.
#include <QApplication>
#include <memory>

#include "client/Tarvelle.h"
#include "client/Utilities.h"
#include "menubar/MenubarController.h"
#include "ui/AppBus.h"
#include "ui/DesktopNotifier.h"
#include "ui/QtAlerts.h"
#include "ui/QuitSignals.h"
#include "ui/SingleInstance.h"
#include "ui/SoundPlayer.h"

using namespace tarvelle;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Closing the preference, alert or About window must not end app.exec().
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationVersion(QStringLiteral(TARVELLE_VERSION));
    // Null until the controller exists, so a second start that signals earlier shows nothing;
    // cleared again after the loop returns.
    menubar::MenubarController* agent = nullptr;
    // A second start shows the waiting request or the preferences, and leaves.
    if (!SingleInstance::claim(QStringLiteral("TarvelleMB"), [&] {
            if (agent) agent->showRequested();
        }))
        return 0;
    AppBus::instance().registerApplication(QStringLiteral("TarvelleMB"));

    menubar::MenubarController controller(Tarvelle::getInstance());
    agent = &controller;
    // The alerts' quit callback holds the controller by reference, so it is cleared below before
    // the controller goes out of scope.
    Utilities::setAlerts(std::make_shared<QtAlerts>([&] { controller.actionQuit(); }));
    auto sounds = std::make_shared<QtSoundPlayer>();
    controller.setSounds(sounds);
    controller.setNotifier(std::make_shared<DesktopNotifier>());
    QuitSignals::install([&] { controller.actionQuit(); });

    // Starts the agent once the alerts, sounds, notifier and quit signals are all in place.
    controller.awakeFromNib();
    const int status = app.exec();
    agent = nullptr;
    Utilities::setAlerts(nullptr);
    return status;
}
