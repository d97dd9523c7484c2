#pragma once
// What the installer and the uninstaller programs share: where they run from and
// whether they show windows.

#include <QApplication>

#include <memory>
#include <string>

#include "InstallerAlerts.h"

namespace tarvelle::installer {

// The folder of the running program, from /proc/self/exe; never the working
// folder, argv[0] or the environment. Empty when unknown.
std::string ownFolder();

// Windows when a display is there and "--text" was not given; text otherwise.
bool wantsWindows(int argc, char** argv);
std::unique_ptr<AlertPresenter> makeAlerts(bool windows);

// The application (only when windows are shown) and the alerts of one run.
struct ProgramUi {
    std::unique_ptr<QApplication> app;
    std::unique_ptr<AlertPresenter> alerts;
};
ProgramUi startUi(int& argc, char** argv);

}  // namespace tarvelle::installer
