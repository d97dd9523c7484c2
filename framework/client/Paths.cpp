/*
 * Spells every fixed location as a string built on demand. Tarvelle's own files go through
 * system(), which prefixes root(), so setting TARVELLE_ROOT moves the whole tree, e.g. "/tmp/t"
 * gives "/tmp/t/opt/tarvelle". The machine's own programs and /proc are returned as fixed absolute
 * paths. The account files and the open tool go through machineFile, where a non-empty variable
 * replaces the default. Nothing is cached; each call reads the environment again, so a changed
 * variable takes effect on the next call.
 */
#include "client/Paths.h"

#include <cstdio>
#include <cstdlib>

namespace tarvelle {

std::string Paths::root() {
    const char* r = std::getenv("TARVELLE_ROOT");
    std::string out = r ? r : "";
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    // A root of "/" becomes empty, so paths come out as "/opt/..." and not "//opt/...".
    return out == "/" ? "" : out;
}

// absolute must begin with '/', since root() never ends in one.
std::string Paths::system(const std::string& absolute) { return root() + absolute; }

std::string Paths::supportDir() { return system("/opt/tarvelle"); }
std::string Paths::frameworksDir() { return supportDir() + "/Frameworks"; }
std::string Paths::pluginsDir() { return supportDir() + "/Plugins"; }
std::string Paths::utilitiesDir() { return supportDir() + "/Utilities"; }
std::string Paths::extensionsDir() { return supportDir() + "/Extensions"; }
std::string Paths::applicationsDir() { return supportDir() + "/Applications"; }

std::string Paths::userPluginsDir() {
    const char* home = std::getenv("HOME");
    // This path is not under root(). With HOME unset it starts at "/.local".
    return std::string(home ? home : "") + "/.local/share/tarvelle/Plugins";
}

std::string Paths::stateDir() { return system("/var/lib/tarvelle"); }
std::string Paths::rulesDir() { return stateDir() + "/Rules"; }
std::string Paths::ruleFile() { return rulesDir() + "/tarvelle.vtrule"; }
std::string Paths::peerStampFile() { return rulesDir() + "/tarvelle.vtpeer"; }
std::string Paths::logsDir() { return system("/var/log/tarvelle"); }

std::string Paths::ruleLogDir(std::uint32_t created, std::uint32_t uniqueId) {
    // Two 8-digit hex numbers and the dash need 17 bytes with the terminator, within 24, e.g.
    // created 0x5f and uniqueId 3 give "0000005f-00000003".
    char name[24];
    std::snprintf(name, sizeof name, "%08x-%08x", created, uniqueId);
    return logsDir() + "/" + name;
}

std::string Paths::configDir() { return system("/etc/tarvelle"); }
std::string Paths::launchDaemonsDir() { return configDir() + "/LaunchDaemons"; }
std::string Paths::daemonPlist() { return launchDaemonsDir() + "/vantorial.tarvelle.daemon.plist"; }
std::string Paths::whichprocdPlist() { return launchDaemonsDir() + "/vantorial.tarvelle.whichprocd.plist"; }
std::string Paths::kpeerPlist() { return launchDaemonsDir() + "/vantorial.tarvelle.kpeer.plist"; }
std::string Paths::kpeerProgram() { return extensionsDir() + "/tarvelle-kpeer"; }
std::string Paths::mainApplication() { return applicationsDir() + "/Tarvelle"; }
std::string Paths::menubarAgent() { return utilitiesDir() + "/TarvelleMB"; }
std::string Paths::uninstallerProgram() { return utilitiesDir() + "/Uninstaller"; }
// The suffix is appended to the item path as given, e.g. mainApplication() gives
// ".../Applications/Tarvelle.Info.plist".
std::string Paths::versionInfo(const std::string& item) { return item + ".Info.plist"; }
std::string Paths::desktopEntriesDir() { return system("/usr/share/applications"); }
std::string Paths::appDesktopEntry() { return desktopEntriesDir() + "/vantorial.tarvelle.desktop"; }
std::string Paths::agentDesktopEntry() { return desktopEntriesDir() + "/vantorial.tarvelle.TarvelleMB.desktop"; }

std::string Paths::runDir() { return system("/run/tarvelle"); }
std::string Paths::controlSocket() { return runDir() + "/vantorial.tarvelle"; }
std::string Paths::kpeerTestControlSocket() { return runDir() + "/kpeer-control"; }
std::string Paths::kpeerSettingsFile() { return configDir() + "/kpeer.json"; }
std::string Paths::processPathSocket() { return runDir() + "/p2p.dg"; }
// The name is used as given; callers keep '/' out of it, as LaunchJobs::isRunning does.
std::string Paths::pidFile(const std::string& name) { return runDir() + "/" + name + ".pid"; }

namespace {
// A variable that replaces one machine file for tests; the default otherwise.
std::string machineFile(const char* variable, const std::string& name, const std::string& fallback) {
    const char* v = std::getenv(variable);
    // An empty variable counts as unset, so the machine's default is used.
    if (!v || !*v) return fallback;
    std::string out = v;
    // With a file name the variable names a folder, and trailing slashes are cut before the name
    // is joined. With an empty name, as for the open tool, the variable is the path itself.
    if (!name.empty()) {
        while (out.size() > 1 && out.back() == '/') out.pop_back();
        out += "/" + name;
    }
    return out;
}
}  // namespace

std::string Paths::passwdFile() { return machineFile("TARVELLE_ACCOUNTS_DIR", "passwd", "/etc/passwd"); }
std::string Paths::groupFile() { return machineFile("TARVELLE_ACCOUNTS_DIR", "group", "/etc/group"); }
std::string Paths::openTool() { return machineFile("TARVELLE_OPEN_TOOL", "", "/usr/bin/xdg-open"); }
// /proc is the live kernel view, so it is never moved under root().
std::string Paths::procDir() { return "/proc"; }
std::string Paths::privHelper() { return utilitiesDir() + "/tarvelle-priv"; }
std::string Paths::launchctlProgram() { return utilitiesDir() + "/tarvelle-launchctl"; }
std::string Paths::runflagProgram() { return utilitiesDir() + "/runflag"; }
std::string Paths::authorizeProgram() { return utilitiesDir() + "/authorize"; }
// pkexec, the account tools and systemctl are the machine's own programs, so root() is not
// prefixed.
std::string Paths::pkexecProgram() { return "/usr/bin/pkexec"; }
std::string Paths::groupaddProgram() { return "/usr/sbin/groupadd"; }
std::string Paths::usermodProgram() { return "/usr/sbin/usermod"; }
std::string Paths::polkitPolicyFile() {
    return system("/usr/share/polkit-1/actions/vantorial.tarvelle.priv.policy");
}
std::string Paths::bootUnitFile() { return system("/etc/systemd/system/tarvelle-launchctl-boot.service"); }
std::string Paths::bootUnitWantsLink() {
    return system("/etc/systemd/system/multi-user.target.wants/tarvelle-launchctl-boot.service");
}
std::string Paths::systemctlProgram() { return "/usr/bin/systemctl"; }

}  // namespace tarvelle
