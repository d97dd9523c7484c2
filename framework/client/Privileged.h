#pragma once

#include <sys/types.h>

#include <cstdint>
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
    // install and load verbs (copy, remove, mkdir, launchctl, kpeer) every time
    // (auth_admin); runflag, kill and authorize keep a granted authentication for a
    // while (auth_admin_keep). Nothing needs to be held here beyond its identity.
    using AuthorizationRef = Authorization;

    // getAuthorization: -- the right name is not used.
    static AuthorizationRef* getAuthorization(const char* rightName);
    // releaseAuthorization: -- keeps the authorization for later calls.
    static void releaseAuthorization(AuthorizationRef* authorization);

    // runAsRoot: -- true only when the verb ran and exited normally with status 0.
    static bool runAsRoot(const std::vector<std::string>& argv);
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

}  // namespace tarvelle
