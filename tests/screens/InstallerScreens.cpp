// The installer's alerts: the result of a run and the folder failure that ends it.
#include <QMessageBox>

#include "InstallerAlerts.h"
#include "ScreenRegistry.h"

using tarvelle::installer::Alert;
using tarvelle::installer::makeAlertBox;

TARVELLE_SCREEN("installer-success") {
    // Each box is built from a style, a message, the informative text and the button title;
    // success uses the informational style and OK.
    return makeAlertBox({Alert::Style::Informational, "Installation completed successfully.",
                         "Installation appears to have completed successfully. Tarvelle has been placed in your "
                         "Applications directory. Feel free to move it.\n\nYou were added to the group \"tarvelle\"; "
                         "it takes effect at your next login.",
                         "OK"});
}

TARVELLE_SCREEN("installer-failure") {
    // The parts that failed follow a blank line, one per line.
    return makeAlertBox({Alert::Style::Warning, "Installation failed.",
                         "Installation appears to have failed. I couldn't tell you why.\n\nThese parts could not be "
                         "installed:\nbackground daemon\npolkit policy and boot unit",
                         "OK"});
}

TARVELLE_SCREEN("installer-create-directory-failed") {
    // This box's single button reads Quit, not OK.
    return makeAlertBox({Alert::Style::Warning, "Create directory failed.",
                         "Failed to create the '/opt/tarvelle/Frameworks/' directory'. [-001]", "Quit"});
}
