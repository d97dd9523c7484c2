// installer: installs Tarvelle from the payload folder it sits in, then quits.
//   installer [--text]   --text (or no display): alerts on standard output
// Exit status 0 when everything was installed.

#include <cstdio>
#include <memory>

#include "ProgramSupport.h"
#include "TarvelleInstaller.h"

using namespace tarvelle::installer;

int main(int argc, char** argv) {
    const ProgramUi ui = startUi(argc, argv);
    AlertPresenter* alerts = ui.alerts.get();

    const std::string payload = ownFolder();
    if (payload.empty()) {
        alerts->show({Alert::Style::Warning, "Installation failed.", "The installer cannot tell which folder it runs from.", "OK"});
        return 1;
    }
    // Not root: each step goes through pkexec and the payload's own helper.
    HelperVerbRunner runner(payload + "/tarvelle-priv");
    InstallerController controller({payload, &runner, alerts});
    return controller.awakeFromNib();
}
