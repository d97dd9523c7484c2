#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvelle {

// Which way commands reach root. Tests pick a fake runner or the direct way so
// that nothing asks for a password and nothing needs root.
struct PrivilegedSettings {
    enum class Mode {
        Automatic,  // direct when the process already is root, otherwise through the helper
        Direct,     // check the verb and run it in this process
        Helper,     // runner + tarvelle-priv + verb
    };
    Mode mode = Mode::Automatic;
    // The program that starts the helper as root. Unset: TARVELLE_PRIV_RUNNER when
    // that is set (empty there means none), otherwise pkexec. Empty: the helper runs as it is.
    std::optional<std::string> runner;
    std::string helper;  // empty: the installed tarvelle-priv
};

// Commands run as root for the applications. Every argument vector is one verb
// of the privileged helper (see PrivVerbs.h), e.g. {"launchctl", "load", plist},
// {"kpeer", "unload"}, {"runflag", plist, "true"}, {"authorize", pid, "auth"}.
// The client class forwards its operations of the same names here.
// The process's authorization for privileged steps. polkit decides per verb and
// keeps what it keeps itself, so there is nothing to hold: the object only marks "obtained".
struct Authorization {};

class PrivilegedExec {
public:
    // The process's one authorization. polkit asks per verb of the helper: the
    // installer's verbs (copy, remove, mkdir) and group every time (auth_admin);
    // launchctl, kpeer, runflag, kill and authorize keep a granted authentication
    // for the asking program for a while (auth_admin_keep), each one granting the
    // others too, so one switch of the firewall asks once. Nothing needs to be
    // held here beyond its identity.
    using AuthorizationRef = Authorization;

    // How a privileged step ended. Refused: the authentication was refused or
    // cancelled, so nothing ran; a sequence stops there instead of asking again.
    enum class Outcome { Done, Failed, Refused };

    // getAuthorization: -- the right name is not used.
    static AuthorizationRef* getAuthorization(const char* rightName);
    // releaseAuthorization: -- keeps the authorization for later calls.
    static void releaseAuthorization(AuthorizationRef* authorization);

    // runAsRoot: -- true only when the verb ran and exited normally with status 0.
    static bool runAsRoot(const std::vector<std::string>& argv);
    // runAsRoot: telling a refused authentication from a failed command.
    static Outcome run(const std::vector<std::string>& argv);
    // launchctl load of a launch daemon's list; a job that already runs (its
    // pidfile says so) is left alone without asking for anything.
    static Outcome loadLaunchDaemon(const std::string& plistPath);
    // launchctl unload of a launch daemon's list.
    static Outcome unloadLaunchDaemon(const std::string& plistPath);
    // runNormally: -- runs argv[0] (no PATH search) without privileges and waits.
    // The child's pid, or -1 when none could be made; a child whose exec fails exits 127.
    static pid_t runNormally(const std::vector<std::string>& argv, int* waitStatus = nullptr);
    // killAsRoot: -- signal 15. Only a known job's process, as its pidfile records it.
    static bool killAsRoot(const std::string& pidText);
    // killAsRoot:withSignal:
    static bool killAsRoot(const std::string& pidText, std::int32_t signal);
    // setLaunchDaemon:runAtLoad: -- runflag on the list as root; false (and a log
    // line) when that failed.
    static bool setLaunchDaemon(const std::string& plistPath, bool runAtLoad);

    static bool isEffectivelyRoot();
    // actionVerifySetUidForFile:
    static bool actionVerifySetUidForFile(const std::string& path);

    static PrivilegedSettings settings();
    static void setSettings(const PrivilegedSettings& settings);
};

// The privileged steps of one user action (a switch of the firewall). Once an
// authentication was refused the steps after it are not tried, so the user is
// asked once; every step that did not succeed leaves its failure text.
class PrivilegedSequence {
public:
    // Runs the step unless an earlier one was refused; true when it succeeded.
    bool step(const std::function<PrivilegedExec::Outcome()>& run, const std::string& failureText);
    bool refused() const { return mRefused; }
    bool failed() const { return !mFailures.empty(); }
    // The failure texts, one a line.
    std::string failureText() const;

private:
    bool mRefused = false;
    std::vector<std::string> mFailures;
};

}  // namespace tarvelle
