/*
 * Installs the firewall's parts by having a command runner copy each item from a payload tree that
 * mirrors the installed layout. install evaluates every verify check first, so no check sees files
 * the run itself copied, refuses when the kernel peer must change while one is loaded, and obtains
 * authorization. The core steps must then succeed or an InstallationException ends the run, while
 * later steps only record a failed part's name in mFurtherFailures and let the rest run; mNotes
 * collects advice for the final message. A folder that cannot be made shows an alert and throws
 * InstallerQuit.
 */
#include "TarvelleInstaller.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/Diagnostics.h"
#include "client/Paths.h"
#include "client/PlistFile.h"
#include "client/TarvelleException.h"
#include "Uninstaller.h"

namespace tarvelle::installer {

namespace fs = std::filesystem;

namespace {

bool exists(const std::string& path) {
    // lstat does not follow links, so a dangling symbolic link still counts as present.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Dotted numbers, compared part by part; only for the log line.
bool olderThan(const std::string& a, const std::string& b) {
    // i and j scan the strings separately, so parts line up by position: 1.10 against 1.9 compares
    // 10 with 9 and gives false; a side that has run out reads as 0, so 1.0 and 1 are equal.
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        unsigned long x = 0, y = 0;
        while (i < a.size() && a[i] != '.') x = x * 10 + static_cast<unsigned long>(a[i++] - '0');
        while (j < b.size() && b[j] != '.') y = y * 10 + static_cast<unsigned long>(b[j++] - '0');
        if (x != y) return x < y;
        ++i, ++j;
    }
    return false;
}

bool digitsOnly(const char* s) {
    // Null, empty, a sign or any other non-digit is rejected.
    if (!s || !*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

}  // namespace

std::string folderMessage(const std::string& folder, const char* code) {
    return "Failed to create the '" + folder + "/' directory'. [" + code + "]";
}

TarvelleInstaller::TarvelleInstaller(InstallerEnvironment environment) : mEnv(std::move(environment)) {}

bool TarvelleInstaller::isEffectivelyRoot() { return ::geteuid() == 0; }

TarvelleInstaller::AuthorizationRef* TarvelleInstaller::getAuthorization(const char* rightName) {
    return PrivilegedExec::getAuthorization(rightName);
}

bool TarvelleInstaller::directoryExists(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return false;
    // Cleared because readdir returns null both at the end and on error; only a set errno marks
    // the folder unreadable.
    errno = 0;
    const bool readable = ::readdir(dir) != nullptr || errno == 0;
    ::closedir(dir);
    return readable;
}

// installed must begin with the root; that prefix is cut off and the payload put in front, so with
// root /r and payload /p, /r/x maps to /p/x.
std::string TarvelleInstaller::packaged(const std::string& installed) const {
    // The payload holds every item where it sits below / once installed.
    const std::string root = Paths::root();
    return mEnv.payload + installed.substr(root.size());
}

bool TarvelleInstaller::copy(const std::string& installed) {
    const bool ok = mEnv.runner->run({"copy", "--", packaged(installed), installed});
    if (!ok) diag("install", "copying %s failed", installed.c_str());
    return ok;
}

bool TarvelleInstaller::makeFolder(const std::string& path) {
    return directoryExists(path) || mEnv.runner->run({"mkdir", "--", path});
}

bool TarvelleInstaller::createDirectory(const std::string& path, AuthorizationRef* /*authorization*/) {
    return mEnv.runner->run({"mkdir", "--", path});
}

void TarvelleInstaller::doErrorAndQuit(const std::string& message, const std::string& informative) {
    diag("doErrorAndQuit", "%s %s", message.c_str(), informative.c_str());
    mEnv.alerts->show({Alert::Style::Warning, message, informative, "Quit"});
    // The throw ends the whole install; the controller catches InstallerQuit and shows no further
    // alert.
    throw InstallerQuit(informative);
}

void TarvelleInstaller::folderOrQuit(const std::string& folder, const std::string& message,
                                     AuthorizationRef* authorization) {
    // Creation is tried only for a missing folder, and its failure quits with the given message.
    if (!directoryExists(folder) && !createDirectory(folder, authorization))
        doErrorAndQuit("Create directory failed.", message);
}

std::optional<std::string> TarvelleInstaller::bundleVersion(const std::string& item) {
    // A missing list, missing key or empty string yields no version, which versionDiffers treats
    // as unknown.
    const auto list = PlistFile::read(Paths::versionInfo(item));
    if (!list) return std::nullopt;
    auto version = list->string("CFBundleVersion");
    if (!version || version->empty()) return std::nullopt;
    return version;
}

// Missing: install. Otherwise only when both versions are known and differ
// (any difference counts; an older package is logged).
bool TarvelleInstaller::versionDiffers(const std::string& installed) const {
    if (!exists(installed)) return true;
    const auto have = bundleVersion(installed);
    const auto offered = bundleVersion(packaged(installed));
    // With either version unknown nothing is replaced, for example an installed item without a
    // version list.
    if (!have || !offered) {
        diag("verify", "%s: version unknown, left as it is", installed.c_str());
        return false;
    }
    if (*have == *offered) return false;
    // olderThan only decides whether to log; a package of any different version is installed.
    if (olderThan(*offered, *have))
        diag("verify", "%s: replacing version %s with the older %s", installed.c_str(), have->c_str(), offered->c_str());
    return true;
}

bool TarvelleInstaller::verifyKext() const { return versionDiffers(Paths::kpeerProgram()); }
bool TarvelleInstaller::verifyLogs() const { return !directoryExists(Paths::logsDir()); }
bool TarvelleInstaller::verifyRules() const { return !exists(Paths::ruleFile()); }
bool TarvelleInstaller::verifyAppl() const { return versionDiffers(Paths::mainApplication()); }
bool TarvelleInstaller::verifyMenubar() const { return versionDiffers(Paths::menubarAgent()); }

// Each step succeeds only when every command in it succeeded; it still runs
// the rest, so one failure does not leave the others out.
bool TarvelleInstaller::installKext(AuthorizationRef*) {
    // The program before its version list: a failed copy leaves the old version
    // recorded, so the next run tries again.
    return makeFolder(Paths::extensionsDir()) && copy(Paths::kpeerProgram()) &&
           copy(Paths::versionInfo(Paths::kpeerProgram()));
}

// The peer's launch list is no versioned program: put in place on every run,
// like the daemons' lists.
bool TarvelleInstaller::installKextList(AuthorizationRef*) {
    return makeFolder(Paths::launchDaemonsDir()) && copy(Paths::kpeerPlist());
}

bool TarvelleInstaller::installFmwk(AuthorizationRef* authorization) {
    // A frameworks folder that is missing and cannot be made quits the run before the copy.
    folderOrQuit(Paths::frameworksDir(), folderMessage(Paths::frameworksDir(), "-001"), authorization);
    return copy(Paths::frameworksDir());
}

bool TarvelleInstaller::installLogs(AuthorizationRef* authorization) {
    // verifyLogs has already found the folder missing, so it is created without a check; failure
    // quits.
    if (!createDirectory(Paths::logsDir(), authorization))
        doErrorAndQuit("Create directory failed.", folderMessage(Paths::logsDir(), "-001"));
    return true;
}

bool TarvelleInstaller::installPlugins(AuthorizationRef* authorization) {
    folderOrQuit(Paths::pluginsDir(), folderMessage(Paths::pluginsDir(), "-001"), authorization);
    bool ok = true;
    // ok comes last in the expression so every bundle is copied even after one fails; the result
    // is true only if all four copies succeeded.
    for (const char* name : {"Plugin (Socketlist)", "Plugin (Policydesk)", "Plugin (Rategraph)", "Plugin (Bytescope)"})
        ok = copy(Paths::pluginsDir() + "/" + name + ".bundle") && ok;
    return ok;
}

bool TarvelleInstaller::installRules(AuthorizationRef* authorization) {
    folderOrQuit(Paths::rulesDir(), folderMessage(Paths::rulesDir(), "-003"), authorization);
    // A rule file that appeared since verifyRules is kept rather than replaced.
    if (exists(Paths::ruleFile())) return true;
    return copy(Paths::ruleFile());
}

bool TarvelleInstaller::installDaemon(AuthorizationRef* authorization) {
    folderOrQuit(Paths::utilitiesDir(), folderMessage(Paths::utilitiesDir(), "-001"), authorization);
    // The program's result is kept aside so the launch list is still attempted; a failed folder
    // step skips only the list copy.
    bool ok = copy(Paths::utilitiesDir() + "/tarvelled");
    return makeFolder(Paths::launchDaemonsDir()) && copy(Paths::daemonPlist()) && ok;
}

bool TarvelleInstaller::installPid2Path(AuthorizationRef* authorization) {
    folderOrQuit(Paths::utilitiesDir(), folderMessage(Paths::utilitiesDir(), "-002"), authorization);
    bool ok = copy(Paths::utilitiesDir() + "/whichprocd");
    return makeFolder(Paths::launchDaemonsDir()) && copy(Paths::whichprocdPlist()) && ok;
}

bool TarvelleInstaller::installUninstaller(AuthorizationRef* authorization) {
    folderOrQuit(Paths::utilitiesDir(), folderMessage(Paths::utilitiesDir(), "-001"), authorization);
    return copy(Paths::uninstallerProgram());
}

bool TarvelleInstaller::installAppl(AuthorizationRef*) {
    return makeFolder(Paths::applicationsDir()) && copy(Paths::mainApplication()) &&
           copy(Paths::versionInfo(Paths::mainApplication()));
}

bool TarvelleInstaller::installMenubar(AuthorizationRef*) {
    // As in installKext, the version list follows the program, so a failed program copy leaves the
    // old version recorded.
    return copy(Paths::menubarAgent()) && copy(Paths::versionInfo(Paths::menubarAgent()));
}

// Every run: the version check is about the programs, not their menu entries.
bool TarvelleInstaller::installDesktopEntries(AuthorizationRef*) {
    const bool ok = copy(Paths::appDesktopEntry());
    // Both entries are copied whatever the other's result.
    return copy(Paths::agentDesktopEntry()) && ok;
}

bool TarvelleInstaller::installRunflag(AuthorizationRef*) { return copy(Paths::runflagProgram()); }
bool TarvelleInstaller::installAuthorize(AuthorizationRef*) { return copy(Paths::authorizeProgram()); }

bool TarvelleInstaller::installHelpers(AuthorizationRef*) {
    const bool ok = copy(Paths::launchctlProgram());
    return copy(Paths::privHelper()) && ok;
}

bool TarvelleInstaller::installSystemFiles(AuthorizationRef*) {
    const bool ok = copy(Paths::polkitPolicyFile());
    return copy(Paths::bootUnitFile()) && ok;
}

std::optional<unsigned> TarvelleInstaller::installingUser() {
    // Without effective root, the real user ID is the installing user.
    if (!isEffectivelyRoot()) return static_cast<unsigned>(::getuid());
    for (const char* variable : {"PKEXEC_UID", "SUDO_UID"}) {
        const char* value = std::getenv(variable);
        // PKEXEC_UID is tried before SUDO_UID; nine digits at most keeps the value within unsigned
        // range, and 0 is skipped, so a root caller yields no user.
        if (digitsOnly(value) && std::string(value).size() <= 9 && std::atol(value) != 0)
            return static_cast<unsigned>(std::atol(value));
    }
    return std::nullopt;
}

bool TarvelleInstaller::installGroup(AuthorizationRef*) {
    const auto user = installingUser();
    if (!user) {
        // With no user known, the group is set up without a member and a note tells how to add
        // one.
        mNotes.push_back(
            "Members of the group \"tarvelle\" may use the firewall; add a user with: usermod -a -G tarvelle USER");
        return mEnv.runner->run({"group"});
    }
    const bool ok = mEnv.runner->run({"group", std::to_string(*user)});
    if (ok) mNotes.push_back("You were added to the group \"tarvelle\"; it takes effect at your next login.");
    return ok;
}

void TarvelleInstaller::furtherStep(const char* name, bool ok) {
    if (ok) return;
    diag("install", "%s could not be installed", name);
    // The readable part name is what the controller lists in its failure alert.
    mFurtherFailures.push_back(name);
}

bool TarvelleInstaller::install(AuthorizationRef* authorization) {
    // Cleared so that a repeated call reports only its own run.
    mFurtherFailures.clear();
    mNotes.clear();
    // Every check before anything is copied.
    const bool kext = verifyKext(), fmwk = verifyFmwk(), logs = verifyLogs(), plugins = verifyPlugins(),
               rules = verifyRules(), daemon = verifyDaemon(), pid2path = verifyPid2Path(),
               uninstaller = verifyUninstaller(), appl = verifyAppl(), menubar = verifyMenubar();

    // A needed kernel peer replacement while one is loaded stops the run before authorization is
    // asked for.
    if (kext && Uninstaller::isKextLoaded()) {
        mEnv.alerts->show({Alert::Style::Warning, "Installation failed.",
                           "The kernel extension needs to be installed but another version is already loaded. Can not proceed.",
                           "Okay"});
        return false;
    }
    // The controller passes null, so one is requested here.
    if (!authorization) authorization = getAuthorization("system.privilege.admin");
    if (!authorization) {
        mEnv.alerts->show({Alert::Style::Warning, "Authorization failed.",
                           "Failed to get authorization to perform installation. Sorry.", "Okay"});
        return false;
    }

    // A false core step throws its coded reason, which the controller shows as the failure reason.
    auto required = [](bool ok, const char* reason) {
        if (!ok) throw InstallationException(reason);
    };
    // Core steps run in this order, and the first failure ends install, so no later step runs.
    if (kext) required(installKext(authorization), "Something went wrong. [101]");
    if (fmwk) required(installFmwk(authorization), "Something went wrong. [201]");
    if (logs) required(installLogs(authorization), "Something went wrong. [202]");
    if (plugins) required(installPlugins(authorization), "Something went wrong. [203]");
    if (rules) required(installRules(authorization), "Something went wrong. [102]");

    // From here a false result is recorded rather than thrown, though a folder that cannot be made
    // still quits through folderOrQuit.
    if (daemon) furtherStep("background daemon", installDaemon(authorization));
    if (pid2path) furtherStep("process-path helper daemon", installPid2Path(authorization));
    if (uninstaller) furtherStep("uninstaller", installUninstaller(authorization));
    if (appl) furtherStep("main application", installAppl(authorization));
    if (menubar) furtherStep("menu-bar agent", installMenubar(authorization));
    // These steps run on every install, whatever the version checks found.
    furtherStep("kernel peer's launch list", installKextList(authorization));
    furtherStep("menu entries", installDesktopEntries(authorization));
    furtherStep("runflag", installRunflag(authorization));
    furtherStep("authorize utility", installAuthorize(authorization));
    furtherStep("privileged helpers", installHelpers(authorization));
    furtherStep("polkit policy and boot unit", installSystemFiles(authorization));
    furtherStep("group \"tarvelle\"", installGroup(authorization));
    // True even with further failures; the caller must check furtherFailures.
    return true;
}

}  // namespace tarvelle::installer
