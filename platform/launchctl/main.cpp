// tarvelle-launchctl: the launchd stand-in.
//   load PLIST     start the list's ProgramArguments detached; a running job is left alone
//   unload PLIST   stop it: SIGTERM, then SIGKILL after the grace time
//   boot           load every list in the launch-daemons folder whose RunAtLoad is true
// Pidfiles ("pid\nstart time\n") live in the run folder; the start time tells a
// running job from an unrelated process that got the same pid later.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/LaunchJobs.h"
#include "client/Paths.h"
#include "client/PlistFile.h"
#include "client/Result.h"

using tarvelle::Paths;
using tarvelle::PlistFile;
using tarvelle::Failure;
using tarvelle::Result;
namespace fs = std::filesystem;

namespace {

// How long a job has to end after SIGTERM. TARVELLE_LAUNCHCTL_GRACE_MS shortens it in tests.
std::chrono::milliseconds graceTime() {
    // Only a whole non-negative decimal is used. "200" gives 200 ms, while an empty value, "2s" or
    // "-1" fall back to the 5000 ms default.
    if (const char* env = std::getenv("TARVELLE_LAUNCHCTL_GRACE_MS")) {
        char* end = nullptr;
        const long ms = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && ms >= 0) return std::chrono::milliseconds(ms);
    }
    return std::chrono::milliseconds(5000);
}
// How long unload waits after SIGKILL before it reports that the job does not end.
constexpr auto kKillWait = std::chrono::seconds(5);
// Interval between liveness checks in waitGone.
constexpr auto kPoll = std::chrono::milliseconds(10);

// Returns 1 so that callers can hand the result straight back as their exit status.
int complain(const std::string& text) {
    std::fprintf(stderr, "tarvelle-launchctl: %s\n", text.c_str());
    return 1;
}

// The parts of a launch-daemon list that load, unload and boot act on.
struct Job {
    std::string label;
    std::vector<std::string> args;
    bool runAtLoad = false;
};

// The label becomes part of the pidfile path, so only letters, digits, '.', '_' and '-' are
// allowed, and a leading dot is refused. "a.b-c_1" passes, while "x/../y" and ".x" fail.
bool plainLabel(const std::string& s) {
    if (s.empty() || s.front() == '.') return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

Result<Job> readJob(const std::string& path) {
    std::string unreadable;
    auto plist = PlistFile::read(path, &unreadable);
    // The reason filled in by PlistFile::read is passed on unchanged.
    if (!plist) return Failure{unreadable};
    Job job;
    auto label = plist->string("Label");
    if (!label || !plainLabel(*label)) return Failure{path + ": missing or unusable Label"};
    auto args = plist->stringArray("ProgramArguments");
    // execv does no PATH search, so a relative first argument such as "sleep" is refused here
    // rather than failing at exec time.
    if (!args || args->empty() || args->front().empty() || args->front().front() != '/')
        return Failure{path + ": ProgramArguments must start with an absolute program path"};
    job.label = *label;
    job.args = *args;
    job.runAtLoad = plist->boolReading("RunAtLoad");
    return job;
}

using Running = tarvelle::LaunchJobs::Running;
using tarvelle::LaunchJobs;

// Serialises loads and unloads of one label (boot and an application may race).
class LabelLock {
public:
    // The lock is taken on a side file "<pidfile>.lock" rather than on the pidfile. Unload unlinks
    // the pidfile, and a lock held on an unlinked file would not stop the next load from creating
    // and locking a new one.
    explicit LabelLock(const std::string& pidfile) {
        mFd = ::open((pidfile + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (mFd >= 0) {
            // Blocks until the exclusive lock is held, retrying when a signal interrupts the wait.
            while (::flock(mFd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    // Closing the descriptor drops the flock, so the lock lasts exactly as long as this object.
    ~LabelLock() {
        if (mFd >= 0) ::close(mFd);
    }
    LabelLock(const LabelLock&) = delete;
    LabelLock& operator=(const LabelLock&) = delete;
    bool ok() const { return mFd >= 0; }

private:
    int mFd = -1;
};

// Reads exactly size bytes, retrying on EINTR and on short reads. End of file or an error before
// that returns false.
bool readAll(int fd, void* buffer, size_t size) {
    auto* p = static_cast<char*>(buffer);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, p + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Double fork: the job is not our child, leads its own session and keeps
// nothing of ours open. Answers its pid, or why not.
Result<pid_t> startDetached(const Job& job) {
    // Built before forking. The pointers refer into job.args, and the array ends with the null
    // that execv requires.
    std::vector<char*> argv;
    for (const auto& a : job.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int report[2];
    // The pipe carries the report: the middle process writes the job's pid, and the job writes its
    // errno only if execv fails. O_CLOEXEC closes the job's copy on a successful exec, so the
    // parent then sees end of file right after the pid.
    if (::pipe2(report, O_CLOEXEC) != 0) return Failure{std::strerror(errno)};
    const pid_t middle = ::fork();
    if (middle < 0) {
        Failure failure{std::strerror(errno)};
        ::close(report[0]);
        ::close(report[1]);
        return failure;
    }
    // The middle process forks the job and exits at once. The job is then reparented away from
    // this program, which only ever waits for the middle process.
    if (middle == 0) {
        const pid_t jobPid = ::fork();
        if (jobPid < 0) ::_exit(1);
        if (jobPid > 0) {
            // The parent never inspects this exit status; what matters is whether the pid arrived
            // in the pipe.
            ssize_t n = ::write(report[1], &jobPid, sizeof jobPid);
            ::_exit(n == static_cast<ssize_t>(sizeof jobPid) ? 0 : 1);
        }
        // Its own session and process group, so unload can signal the job with its children.
        ::setsid();
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // An ignored or blocked signal would survive exec, so the mask is emptied and every
        // disposition is reset to its default.
        for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
        if (::chdir("/") != 0) ::_exit(127);
        // The job's standard streams go to /dev/null; if that cannot be opened they stay as
        // inherited.
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (null > 2) ::close(null);
        }
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execv(argv[0], argv.data());
        // Reached only when execv failed.
        const int err = errno;
        ssize_t n = ::write(report[1], &err, sizeof err);
        (void)n;
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    // Reaps the middle process. Once it has exited, the pid is already in the pipe, unless its
    // fork failed.
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    pid_t pid = -1;
    // First read: the pid, which is missing only if the middle process failed. The second read
    // blocks until the job either execs (end of file, so execFailed is false) or writes the errno
    // of a failed execv.
    const bool havePid = readAll(report[0], &pid, sizeof pid);
    int execError = 0;
    const bool execFailed = havePid && readAll(report[0], &execError, sizeof execError);
    ::close(report[0]);
    if (!havePid) return Failure{"could not start a process"};
    if (execFailed) return Failure{job.args.front() + ": " + std::strerror(execError)};
    return pid;
}

// The label lock is taken before the pidfile is examined, so two concurrent loads of one label
// cannot both find it stopped and both start it.
int load(const std::string& plistPath) {
    const auto job = readJob(plistPath);
    if (!job) return complain(job.error());
    std::error_code ec;
    // Errors here are ignored; a missing run folder surfaces when the lock file cannot be created.
    fs::create_directories(Paths::runDir(), ec);
    const std::string pidfile = Paths::pidFile(job->label);
    LabelLock lock(pidfile);
    if (!lock.ok()) return complain(pidfile + ": " + std::strerror(errno));

    // A pidfile whose recorded process is not alive according to LaunchJobs::alive counts as stale
    // and is replaced below.
    if (const auto running = LaunchJobs::readPidfile(pidfile); running && LaunchJobs::alive(*running)) {
        std::printf("tarvelle-launchctl: %s already running, pid %d\n", job->label.c_str(), running->pid);
        return 0;
    }
    const auto pid = startDetached(*job);
    if (!pid) return complain(job->label + ": " + pid.error());
    // No start time for the new pid means the process is already gone.
    const auto start = LaunchJobs::startTime(*pid);
    // A job that already ended leaves no pidfile behind.
    if (!start) {
        ::unlink(pidfile.c_str());
        return complain(job->label + ": ended at once");
    }
    // The pidfile records the pid together with its start time, which later liveness checks
    // compare against.
    if (!LaunchJobs::writePidfile(pidfile, {*pid, *start})) return complain(pidfile + ": cannot be written");
    std::printf("tarvelle-launchctl: %s started, pid %d\n", job->label.c_str(), *pid);
    return 0;
}

// Polls every kPoll until the job is no longer alive or the limit passes. Returns true once the
// job has ended; a zero limit gives a single check.
bool waitGone(const Running& job, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (LaunchJobs::alive(job)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(kPoll);
    }
    return true;
}

// Uses the negative pid to reach the whole process group. If that call fails, the job's own pid is
// signalled instead.
void signalJob(const Running& job, int sig) {
    // The job leads its own process group: its children get the signal too.
    if (::kill(-job.pid, sig) != 0) ::kill(job.pid, sig);
}

// Without a pidfile, unload reports "not running" and exits 0. Otherwise it signals only a job
// that is alive, and removes the pidfile unless the job survives SIGKILL.
int unload(const std::string& plistPath) {
    const auto job = readJob(plistPath);
    if (!job) return complain(job.error());
    const std::string pidfile = Paths::pidFile(job->label);
    // This check comes before LabelLock, whose O_CREAT would otherwise leave a new .lock file for
    // a label that was never loaded.
    if (!fs::exists(pidfile)) {
        std::printf("tarvelle-launchctl: %s not running\n", job->label.c_str());
        return 0;
    }
    LabelLock lock(pidfile);
    // A stale pidfile, such as one whose start time does not match, leads to "not running" with no
    // signal sent; the pidfile is removed below all the same.
    const auto running = LaunchJobs::readPidfile(pidfile);
    if (running && LaunchJobs::alive(*running)) {
        signalJob(*running, SIGTERM);
        if (!waitGone(*running, graceTime())) {
            signalJob(*running, SIGKILL);
            if (!waitGone(*running, kKillWait)) return complain(job->label + ": does not end");
        }
        std::printf("tarvelle-launchctl: %s stopped\n", job->label.c_str());
    } else {
        std::printf("tarvelle-launchctl: %s not running\n", job->label.c_str());
    }
    ::unlink(pidfile.c_str());
    return 0;
}

// Lists only regular .plist files, in sorted order. A list that cannot be read counts as a
// failure; RunAtLoad lists go through load, which leaves running jobs alone, so booting twice
// starts nothing new.
int boot() {
    std::error_code ec;
    std::vector<std::string> plists;
    for (const auto& entry : fs::directory_iterator(Paths::launchDaemonsDir(), ec))
        if (entry.path().extension() == ".plist" && entry.is_regular_file(ec)) plists.push_back(entry.path().string());
    // Checked after the loop, so a folder that cannot be listed gives status 1 with nothing
    // started.
    if (ec) return complain(Paths::launchDaemonsDir() + ": " + ec.message());
    std::sort(plists.begin(), plists.end());
    int failures = 0;
    for (const auto& plist : plists) {
        const auto job = readJob(plist);
        if (!job) {
            complain(job.error());
            ++failures;
        } else if (job->runAtLoad && load(plist) != 0) {
            ++failures;
        }
    }
    // One failing list does not stop the rest; the status is 1 if any list failed.
    return failures == 0 ? 0 : 1;
}

}  // namespace

// Usage errors exit with 2, apart from the status 1 of a verb that fails.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "load") return load(args[1]);
    if (args.size() == 2 && args[0] == "unload") return unload(args[1]);
    if (args.size() == 1 && args[0] == "boot") return boot();
    std::fprintf(stderr, "usage: tarvelle-launchctl load|unload PLIST | boot\n");
    return 2;
}
