/*
 * Runs one installation and turns its outcome into a final alert and an exit status: 0 after a
 * success with no further failures, 1 otherwise.
 */
#include "TarvelleInstaller.h"

#include "base/Diagnostics.h"
#include "client/TarvelleException.h"

namespace tarvelle::installer {

int InstallerController::awakeFromNib() {
    TarvelleInstaller installer(mEnv);
    bool ok = false;
    std::string reason;
    try {
        ok = installer.install(nullptr);
    } catch (const InstallerQuit&) {
        return 1;  // its own alert has been shown
    } catch (const TarvelleException& e) {
        diag("awakeFromNib", "%s: %s", e.name().c_str(), e.reason().c_str());
        reason = e.reason();
    } catch (const std::exception& e) {
        diag("awakeFromNib", "%s", e.what());
        reason = e.what();
    }
    std::string extra;
    // Notes are appended only to the success alert.
    for (const auto& note : installer.notes()) extra += "\n\n" + note;
    // install returns true even when later steps failed, so success also needs an empty failure
    // list.
    if (ok && installer.furtherFailures().empty()) {
        mEnv.alerts->show({Alert::Style::Informational, "Installation completed successfully.",
                           "Installation appears to have completed successfully. Tarvelle has been placed in your "
                           "Applications directory. Feel free to move it." + extra,
                           "OK"});
        return 0;
    }
    std::string why = reason;
    // The list of failed parts replaces any exception reason; with neither, the alert carries only
    // the general text.
    if (!installer.furtherFailures().empty()) {
        why = "These parts could not be installed:";
        for (const auto& part : installer.furtherFailures()) why += "\n" + part;
    }
    mEnv.alerts->show({Alert::Style::Warning, "Installation failed.",
                       "Installation appears to have failed. I couldn't tell you why." + (why.empty() ? "" : "\n\n" + why),
                       "OK"});
    return 1;
}

}  // namespace tarvelle::installer
