/*
 * Runs the privileged helper's verbs as root in one of two ways. The first spawns a runner (pkexec
 * unless the settings or TARVELLE_PRIV_RUNNER say otherwise) with the helper and the verb. The
 * second, used in Direct mode or when the process already is root, checks and executes the verb in
 * this process through PrivVerbs. On the helper path the child's first four bytes on standard
 * output tell a helper that really started from a runner that ended first, which is read as
 * refused authentication. The named operations only build verb vectors for run, and
 * PrivilegedSequence chains such steps, skipping the rest once one is refused.
 */
#include "client/Privileged.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/Diagnostics.h"
#include "client/LaunchJobs.h"
#include "client/Paths.h"
#include "client/PrivVerbs.h"

extern char** environ;

namespace tarvelle {

namespace {

// Process-wide settings; settings() hands out a copy, so one run works from a single consistent
// snapshot even if setSettings races with it.
std::mutex gSettingsLock;
PrivilegedSettings gSettings;

// The pointers point into argv's strings, so argv must outlive the result and stay unchanged; the
// trailing null ends the list as exec and posix_spawn require.
std::vector<char*> cArgs(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    out.reserve(argv.size() + 1);
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Retries a wait interrupted by a signal; answers the pid on success or -1 with errno from
// waitpid.
pid_t waitFor(pid_t pid, int* status) {
    pid_t r;
    do r = ::waitpid(pid, status, 0);
    while (r < 0 && errno == EINTR);
    return r;
}

// The explicit setting wins, then the environment. An environment value that is set but empty
// gives an empty runner, which means the helper is started without one.
std::string runnerOf(const PrivilegedSettings& s) {
    if (s.runner) return *s.runner;
    if (const char* env = std::getenv("TARVELLE_PRIV_RUNNER")) return env;
    return Paths::pkexecProgram();
}

// The helper's contract: it writes its own pid (4 bytes, host order) on standard
// output before anything else, then runs the verb; status 0 means the verb succeeded.
PrivilegedExec::Outcome runThroughHelper(const PrivilegedSettings& s, const std::vector<std::string>& verb) {
    using Outcome = PrivilegedExec::Outcome;
    std::vector<std::string> argv;
    const std::string runner = runnerOf(s);
    // With no runner the helper itself becomes argv[0].
    if (!runner.empty()) argv.push_back(runner);
    argv.push_back(s.helper.empty() ? Paths::privHelper() : s.helper);
    argv.insert(argv.end(), verb.begin(), verb.end());

    int pipeFds[2];
    // O_CLOEXEC keeps both ends out of the child; dup2 in the file actions installs a copy as its
    // stdout, and that copy does not carry the flag.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        diag("runAsRoot", "failed, %d", errno);
        return Outcome::Failed;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    auto args = cArgs(argv);
    pid_t child = -1;
    // posix_spawn does no PATH search, so the runner must be given as a path.
    const int err = ::posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (err != 0) {
        ::close(pipeFds[0]);
        diag("runAsRoot", "failed, %d", err);
        return Outcome::Failed;
    }

    // Reads at most four bytes, stopping early at end of file or an error; fewer than four means
    // the helper never wrote its pid.
    std::uint32_t reported = 0;
    size_t got = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&reported);
    while (got < sizeof reported) {
        const ssize_t n = ::read(pipeFds[0], bytes + got, sizeof reported - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(pipeFds[0]);

    // Our own child is always reaped, whatever the helper reported, so none is left behind.
    int status = 0;
    if (waitFor(child, &status) != child) {
        diag("runAsRoot", "failed, %d", errno);
        return Outcome::Failed;
    }
    if (got < sizeof reported) {
        // The runner ended before the helper ran: refused or cancelled authentication.
        diag("runAsRoot", "failed, %d", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        return Outcome::Refused;
    }
    // Only a helper running in the very process spawned here passes, so a helper started in some
    // other process, or other bytes written first, yields Failed.
    if (static_cast<pid_t>(reported) != child) {
        diag("runAsRoot", "helper reported process %u, not %d", reported, static_cast<int>(child));
        return Outcome::Failed;
    }
    // A command ended by a signal did not succeed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Outcome::Done : Outcome::Failed;
}

}  // namespace

PrivilegedSettings PrivilegedExec::settings() {
    std::lock_guard<std::mutex> lock(gSettingsLock);
    return gSettings;
}

void PrivilegedExec::setSettings(const PrivilegedSettings& settings) {
    std::lock_guard<std::mutex> lock(gSettingsLock);
    gSettings = settings;
}

PrivilegedExec::AuthorizationRef* PrivilegedExec::getAuthorization(const char* /*rightName*/) {
    static AuthorizationRef authorization;  // made once, even when threads race to it
    return &authorization;
}

void PrivilegedExec::releaseAuthorization(AuthorizationRef* /*authorization*/) {}

bool PrivilegedExec::runAsRoot(const std::vector<std::string>& argv) { return run(argv) == Outcome::Done; }

PrivilegedExec::Outcome PrivilegedExec::run(const std::vector<std::string>& argv) {
    // The returned pointer comes from a function-local static.
    if (!getAuthorization("vantorial.tarvelle.load")) return Outcome::Refused;
    const PrivilegedSettings s = settings();
    // Automatic goes direct only when the effective uid is 0; otherwise the helper and its runner
    // decide.
    const bool direct = s.mode == PrivilegedSettings::Mode::Direct ||
                        (s.mode == PrivilegedSettings::Mode::Automatic && isEffectivelyRoot());
    if (!direct) return runThroughHelper(s, argv);

    // The direct way accepts exactly what PrivVerbs::check accepts; a refusal there is a Failed
    // outcome, since Refused is kept for declined authentication.
    const auto checked = PrivVerbs::check(argv);
    if (!checked.verb) {
        diag("runAsRoot", "refused: %s", checked.refusal.c_str());
        return Outcome::Failed;
    }
    return PrivVerbs::execute(*checked.verb) == 0 ? Outcome::Done : Outcome::Failed;
}

PrivilegedExec::Outcome PrivilegedExec::loadLaunchDaemon(const std::string& plistPath) {
    // Nothing to start, so nothing to ask the user for.
    if (LaunchJobs::isRunning(plistPath)) return Outcome::Done;
    // The pidfile check above runs without privileges; only a job that is not running reaches the
    // runner.
    return run({"launchctl", "load", plistPath});
}

PrivilegedExec::Outcome PrivilegedExec::unloadLaunchDaemon(const std::string& plistPath) {
    return run({"launchctl", "unload", plistPath});
}

pid_t PrivilegedExec::runNormally(const std::vector<std::string>& argv, int* waitStatus) {
    if (argv.empty()) return -1;
    auto args = cArgs(argv);  // built before fork: the child only calls exec and _exit
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    waitFor(pid, &status);
    if (waitStatus) *waitStatus = status;
    return pid;
}

bool PrivilegedExec::killAsRoot(const std::string& pidText) { return killAsRoot(pidText, 15); }

bool PrivilegedExec::killAsRoot(const std::string& pidText, std::int32_t signal) {
    // The signal travels as decimal text, for example 9 becomes "9", for the helper's kill verb to
    // check.
    return runAsRoot({"kill", pidText, formatText("%d", signal)});
}

bool PrivilegedExec::setLaunchDaemon(const std::string& plistPath, bool runAtLoad) {
    const char* value = runAtLoad ? "true" : "false";
    const bool ok = runAsRoot({"runflag", plistPath, value});
    if (!ok) diag("setLaunchDaemon", "runflag %s %s failed", plistPath.c_str(), value);
    return ok;
}

bool PrivilegedExec::isEffectivelyRoot() { return ::geteuid() == 0; }

bool PrivilegedExec::actionVerifySetUidForFile(const std::string& path) {
    if (path.empty()) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    // Both conditions are required: the setuid bit and ownership by root. stat follows links, so
    // the target is what counts.
    return (st.st_mode & S_ISUID) != 0 && st.st_uid == 0;
}

bool PrivilegedSequence::step(const std::function<PrivilegedExec::Outcome()>& run, const std::string& failureText) {
    // Once refused, later steps are not run, yet each still records its failure text and counts as
    // refused.
    const PrivilegedExec::Outcome outcome = mRefused ? PrivilegedExec::Outcome::Refused : run();
    if (outcome == PrivilegedExec::Outcome::Done) return true;
    // Refused is sticky, while a plain failure lets the following steps run.
    mRefused = mRefused || outcome == PrivilegedExec::Outcome::Refused;
    mFailures.push_back(failureText);
    return false;
}

std::string PrivilegedSequence::failureText() const {
    std::string text;
    // Joins with newlines and no trailing newline, so {"a","b"} gives "a\nb" and no failures give
    // an empty text.
    for (const std::string& f : mFailures) text += (text.empty() ? "" : "\n") + f;
    return text;
}

}  // namespace tarvelle
