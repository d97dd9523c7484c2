/*
 * Decides how an installer program talks to its user, with windows and a QApplication or with text
 * alerts, and finds the folder of the running executable.
 */
#include "ProgramSupport.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tarvelle::installer {

std::string ownFolder() {
    std::error_code ec;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    // A relative target or one the kernel marks as deleted gives no usable folder, so the empty
    // string is returned.
    if (ec || self.empty() || self.front() != '/' || self.ends_with(" (deleted)")) return {};
    return std::filesystem::path(self).parent_path().string();
}

bool wantsWindows(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--text") == 0) return false;
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    // A variable that is set but empty counts as absent: DISPLAY set to an empty string with
    // neither other variable gives text.
    return (display && *display) || (wayland && *wayland) || (platform && *platform);
}

std::unique_ptr<AlertPresenter> makeAlerts(bool windows) {
    if (windows) return std::make_unique<WindowAlerts>();
    return std::make_unique<TextAlerts>();
}

ProgramUi startUi(int& argc, char** argv) {
    const bool windows = wantsWindows(argc, argv);
    ProgramUi ui;
    // Only a windowed run gets a QApplication.
    if (windows) ui.app = std::make_unique<QApplication>(argc, argv);
    ui.alerts = makeAlerts(windows);
    return ui;
}

}  // namespace tarvelle::installer
