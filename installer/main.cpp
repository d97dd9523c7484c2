// installer: installs Tarvelle from the payload folder it sits in, then quits.
//   installer [--text]   --text (or no display): alerts on standard output
// Exit status 0 when everything was installed.

#include <QApplication>

#include <cstdio>
#include <memory>

#include "ProgramSupport.h"
#include "TarvelleInstaller.h"

using namespace tarvelle::installer;

int main(int argc, char** argv) {
    const bool windows = wantsWindows(argc, argv);
    std::unique_ptr<QApplication> app;
    if (windows) app = std::make_unique<QApplication>(argc, argv);
    const auto alerts = makeAlerts(windows);

    const std::string payload = ownFolder();
    if (payload.empty()) {
        alerts->show({Alert::Style::Warning, "Installation failed.", "The installer cannot tell which folder it runs from.", "OK"});
        return 1;
    }
    // Not root: each step goes through pkexec and the payload's own helper.
    HelperVerbRunner runner(payload + "/tarvelle-priv");
    InstallerController controller({payload, &runner, alerts.get()});
    return controller.awakeFromNib();
}
