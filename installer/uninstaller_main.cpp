// Uninstaller: stops Tarvelle's daemons and the kernel peer and removes the
// installation.   Uninstaller [--text]
// Exit status 0 when everything is gone.

#include <QApplication>

#include <memory>

#include "ProgramSupport.h"
#include "Uninstaller.h"

using namespace tarvelle::installer;

int main(int argc, char** argv) {
    const bool windows = wantsWindows(argc, argv);
    std::unique_ptr<QApplication> app;
    if (windows) app = std::make_unique<QApplication>(argc, argv);
    const auto alerts = makeAlerts(windows);
    HelperVerbRunner runner;  // the installed helper
    return runUninstaller(runner, *alerts);
}
