/*
 * Checks whether the kernel peer is running by connecting to its control socket, and removes an
 * installation through VerbRunner verbs. uninstall stops the two launchd jobs and the peer, each
 * only when its plist exists, then walks installedPaths in order and checks after each removal
 * that the path is really gone. A failed or ineffective step is logged, added to failures and
 * makes the result false, but the walk goes on. runUninstaller turns that result into one alert
 * and an exit status.
 */
#include "Uninstaller.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "InstallerAlerts.h"
#include "base/Diagnostics.h"
#include "client/Paths.h"

namespace tarvelle::installer {

bool Uninstaller::isKextLoaded() {
    const std::string path = Paths::controlSocket();
    sockaddr_un addr{};
    // sun_path is a fixed array and the copy below includes the terminating NUL, so a path of
    // sizeof sun_path bytes or more is reported as not loaded.
    if (path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Only a listener accepting the connection gives true; a missing socket, a refused connection
    // or a failed socket() all read as not loaded.
    const bool loaded = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return loaded;
}

// The boot unit is disabled before it goes, and the run folder (pidfiles and
// their locks) once the jobs are stopped. The support folder goes last: it
// holds the helper that a user's removals run through.
std::vector<std::string> Uninstaller::installedPaths() {
    return {Paths::daemonPlist(),       Paths::whichprocdPlist(), Paths::kpeerPlist(),
            Paths::stateDir(),          Paths::logsDir(),         Paths::configDir(),
            Paths::bootUnitWantsLink(), Paths::bootUnitFile(),    Paths::appDesktopEntry(),
            Paths::agentDesktopEntry(), Paths::polkitPolicyFile(), Paths::runDir(),
            Paths::supportDir()};
}

bool Uninstaller::uninstall(VerbRunner& runner, std::vector<std::string>* failures) {
    bool ok = true;
    // Answers whether the verb succeeded; a failure is logged, recorded under what and clears ok,
    // but the caller's loop still goes on.
    auto step = [&](const std::vector<std::string>& verb, const std::string& what) {
        if (runner.run(verb)) return true;
        diag("uninstall", "%s failed", what.c_str());
        if (failures) failures->push_back(what);
        ok = false;
        return false;
    };
    struct stat st {};
    // Stopped first, so nothing runs from the files being removed.
    for (const auto& plist : {Paths::daemonPlist(), Paths::whichprocdPlist()})
        if (::lstat(plist.c_str(), &st) == 0) step({"launchctl", "unload", plist}, "stopping " + plist);
    // The peer is unloaded only when its plist is still installed.
    if (::lstat(Paths::kpeerPlist().c_str(), &st) == 0) step({"kpeer", "unload"}, "stopping the kernel peer");
    for (const auto& path : installedPaths()) {
        // lstat does not follow links, so a link whose target is gone still counts as present; a
        // missing path is skipped as removed, and a failed remove was already recorded by step.
        if (::lstat(path.c_str(), &st) != 0 || !step({"remove", "--", path}, "removing " + path)) continue;
        // Success means it is gone, whatever the step answered.
        if (::lstat(path.c_str(), &st) != 0) continue;
        diag("uninstall", "%s is still there", path.c_str());
        if (failures) failures->push_back("still there: " + path);
        ok = false;
    }
    return ok;
}

int runUninstaller(VerbRunner& runner, AlertPresenter& alerts) {
    std::vector<std::string> failures;
    if (Uninstaller::uninstall(runner, &failures)) {
        alerts.show({Alert::Style::Informational, "Tarvelle has been removed.",
                     "The firewall's programs, rules and logs are gone. The group \"tarvelle\" stays, as it may have "
                     "other members: remove it with \"groupdel tarvelle\" when nothing else uses it. Each user's own "
                     "settings stay in ~/.config/vantorial.",
                     "OK"});
        return 0;
    }
    // Each failure goes on its own line, under the heading.
    std::string text = "These steps did not succeed:";
    for (const auto& f : failures) text += "\n" + f;
    alerts.show({Alert::Style::Warning, "Removal failed.", text, "OK"});
    return 1;
}

}  // namespace tarvelle::installer
