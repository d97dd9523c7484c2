// The framework's own windows: the alert boxes of QtAlerts.
#include <QApplication>
#include <QMessageBox>

#include "ScreenRegistry.h"
#include "ui/QtAlerts.h"

namespace {

// The box QtAlerts shows for the given texts, taken from the screen once shown.
QWidget* alertBox(void (tarvelle::QtAlerts::*show)(const std::string&, const std::string&), const std::string& message,
                  const std::string& informative) {
    tarvelle::QtAlerts alerts([] {});
    (alerts.*show)(message, informative);
    QApplication::processEvents();
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String(tarvelle::QtAlerts::kObjectName) && w->isVisible()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            box->setAttribute(Qt::WA_DeleteOnClose, false);  // the renderer owns it now
            return box;
        }
    return nullptr;
}

}  // namespace

TARVELLE_SCREEN("alert-error") {
    return alertBox(&tarvelle::QtAlerts::showError, "Failed to get user list.",
                    "The kernel reported an error, act1=0x00000040, act2=0x00000008, act3=0x00020000, "
                    "func=-[TarvelleShellController systSelectUserListCallback:]");
}

TARVELLE_SCREEN("alert-fatal") {
    return alertBox(&tarvelle::QtAlerts::showErrorAndQuit, "Kernel connection failed.",
                    "An error occurred and we could not connect to the kernel extension. Sorry.");
}
