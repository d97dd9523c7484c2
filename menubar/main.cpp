// TarvelleMB: the menu-bar agent. Everything lives in the controller.
#include <QApplication>
#include <memory>

#include "client/Tarvelle.h"
#include "client/Utilities.h"
#include "menubar/MenubarController.h"
#include "ui/QtAlerts.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    tarvelle::Utilities::setAlerts(std::make_shared<tarvelle::QtAlerts>());

    tarvelle::menubar::MenubarController controller(tarvelle::Tarvelle::getInstance());
    controller.awakeFromNib();
    return app.exec();
}
