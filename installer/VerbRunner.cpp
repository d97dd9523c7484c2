/*
 * Passes each verb to PrivilegedExec::runAsRoot, using the helper that the constructor chose.
 */
#include "VerbRunner.h"

#include "client/Privileged.h"

namespace tarvelle::installer {

// The setting is process-wide, so every later runAsRoot uses this helper.
HelperVerbRunner::HelperVerbRunner(std::string helper) {
    PrivilegedSettings settings = PrivilegedExec::settings();
    settings.helper = std::move(helper);
    PrivilegedExec::setSettings(settings);
}

bool HelperVerbRunner::run(const std::vector<std::string>& verb) { return PrivilegedExec::runAsRoot(verb); }

}  // namespace tarvelle::installer
