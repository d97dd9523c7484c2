// Uninstaller: stops Tarvelle's daemons and the kernel peer and removes the
// installation.   Uninstaller [--text]
// Exit status 0 when everything is gone.

#include <memory>

#include "ProgramSupport.h"
#include "Uninstaller.h"

using namespace tarvelle::installer;

int main(int argc, char** argv) {
    const ProgramUi ui = startUi(argc, argv);
    AlertPresenter* alerts = ui.alerts.get();
    HelperVerbRunner runner;  // the installed helper
    return runUninstaller(runner, *alerts);
}
