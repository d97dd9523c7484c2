#pragma once

#include <string>
#include <vector>

#include "VerbRunner.h"

namespace tarvelle::installer {

// Tells whether the kernel peer runs, and removes the installation.
class Uninstaller {
public:
    // True when the peer's socket accepts a connection (closed at once).
    static bool isKextLoaded();

    // Stops both daemons and the peer, then removes every installed path, one
    // at a time, each waited for. True only when all of it succeeded and none
    // of the paths is left; a path that is already missing counts as removed.
    // failures names what did not succeed and what is still there.
    static bool uninstall(VerbRunner& runner, std::vector<std::string>* failures = nullptr);

    // What uninstall removes, in order.
    static std::vector<std::string> installedPaths();
};

// The uninstaller program's run: removes, then says how it went. Exit status.
int runUninstaller(VerbRunner& runner, class AlertPresenter& alerts);

}  // namespace tarvelle::installer
