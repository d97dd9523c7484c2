#pragma once
// Puts every deliverable and the kernel peer in place from the payload folder
// the installer runs from, through the privileged helper's installer verbs,
// and then quits. Owner: the main thread; every step waits for its commands.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "InstallerAlerts.h"
#include "VerbRunner.h"
#include "client/Privileged.h"

namespace tarvelle::installer {

// A "Create directory failed." alert was answered: the installer ends at once,
// without its final alert.
struct InstallerQuit : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct InstallerEnvironment {
    std::string payload;        // the installer's own folder, the copies' sources
    VerbRunner* runner = nullptr;
    AlertPresenter* alerts = nullptr;
};

// The installer's operations, on one object: the payload, the helper and the
// alerts belong to the run.
class TarvelleInstaller {
public:
    using AuthorizationRef = PrivilegedExec::AuthorizationRef;

    explicit TarvelleInstaller(InstallerEnvironment environment);

    // install: -- true when it went through; false after one of its own alerts.
    // Throws InstallationException when a required step fails.
    bool install(AuthorizationRef* authorization);

    bool verifyKext() const;
    bool verifyFmwk() const { return true; }
    bool verifyLogs() const;
    bool verifyPlugins() const { return true; }
    bool verifyRules() const;
    bool verifyDaemon() const { return true; }
    bool verifyPid2Path() const { return true; }
    bool verifyUninstaller() const { return true; }
    bool verifyAppl() const;
    bool verifyMenubar() const;

    bool installKext(AuthorizationRef* authorization);
    bool installFmwk(AuthorizationRef* authorization);
    bool installLogs(AuthorizationRef* authorization);
    bool installPlugins(AuthorizationRef* authorization);
    bool installRules(AuthorizationRef* authorization);
    bool installDaemon(AuthorizationRef* authorization);
    bool installPid2Path(AuthorizationRef* authorization);
    bool installUninstaller(AuthorizationRef* authorization);
    bool installAppl(AuthorizationRef* authorization);
    bool installMenubar(AuthorizationRef* authorization);
    bool installRunflag(AuthorizationRef* authorization);
    bool installAuthorize(AuthorizationRef* authorization);
    // The pieces beside the versioned programs, put in place on every run.
    bool installKextList(AuthorizationRef* authorization);
    bool installDesktopEntries(AuthorizationRef* authorization);
    // The Linux layer's own pieces: the helper and the launchd stand-in, the
    // polkit policy and the boot unit, and the peer's socket group.
    bool installHelpers(AuthorizationRef* authorization);
    bool installSystemFiles(AuthorizationRef* authorization);
    bool installGroup(AuthorizationRef* authorization);

    static bool isEffectivelyRoot();
    static AuthorizationRef* getAuthorization(const char* rightName);
    static bool directoryExists(const std::string& path);
    bool createDirectory(const std::string& path, AuthorizationRef* authorization);
    [[noreturn]] void doErrorAndQuit(const std::string& message, const std::string& informative);

    // What install: could not put in place beyond the required steps, by name.
    const std::vector<std::string>& furtherFailures() const { return mFurtherFailures; }
    // Lines for the final alert (how to join the group when nobody was added).
    const std::vector<std::string>& notes() const { return mNotes; }

    // The user install: adds to the group: the caller when not root, else
    // PKEXEC_UID or SUDO_UID; none when root ran it directly.
    static std::optional<unsigned> installingUser();

    // "CFBundleVersion" of an item's version list; none when missing or empty.
    static std::optional<std::string> bundleVersion(const std::string& item);

private:
    std::string packaged(const std::string& installed) const;
    bool copy(const std::string& installed);
    bool makeFolder(const std::string& path);
    bool versionDiffers(const std::string& installed) const;
    // Makes the folder when it cannot be listed; the alert ends the run otherwise.
    void folderOrQuit(const std::string& folder, const std::string& message, AuthorizationRef* authorization);
    void furtherStep(const char* name, bool ok);

    InstallerEnvironment mEnv;
    std::vector<std::string> mFurtherFailures;
    std::vector<std::string> mNotes;
};

// Runs the installation once and shows its result; the exit status of the run.
class InstallerController {
public:
    explicit InstallerController(InstallerEnvironment environment) : mEnv(std::move(environment)) {}
    // awakeFromNib
    int awakeFromNib();

private:
    InstallerEnvironment mEnv;
};

// The folder messages and the failure reasons of the steps.
std::string folderMessage(const std::string& folder, const char* code);

}  // namespace tarvelle::installer
