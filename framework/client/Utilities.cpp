/*
 * Process-wide helpers: a replaceable alert sink, file and directory checks, boot time from /proc
 * stat, local date formatting, parsing of bundles and /proc entries, service-name lookup, and a
 * fork/exec launcher. The only shared state is gAlerts. alerts() creates it lazily as a LogAlerts,
 * and doError and doErrorAndQuit always go through it. The time helpers chain: bootTime reads
 * bootTimeFromStat, and bootTimeSinceReferenceDate and uptime derive from it. runOpenWithArgument
 * forks and execs either the argument or the open tool, and learns of an exec failure through a
 * close-on-exec pipe.
 */
#include "client/Utilities.h"

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/Diagnostics.h"
#include "client/Paths.h"
#include "client/PropertyList.h"
#include "client/RegularFile.h"
#include "client/TarvelleException.h"

namespace tarvelle {

namespace {

// Bundles and /proc entries; a FIFO at a bundle's path must not hang the caller.
std::optional<std::string> readWholeFile(const std::string& path) {
    auto text = readRegularFile(path, Links::Follow, 16 * 1024 * 1024);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// gAlertsLock guards gAlerts. alerts() returns a copy of the pointer, so a sink replaced during a
// call stays alive until that call ends.
std::mutex gAlertsLock;
std::shared_ptr<Alerts> gAlerts;

}  // namespace

// ---- alerts

void LogAlerts::showError(const std::string& message, const std::string& informative) {
    diag("Tarvelle::doError", "%s %s", message.c_str(), informative.c_str());
}

void LogAlerts::showErrorAndQuit(const std::string& message, const std::string& informative) {
    diag("Tarvelle::doErrorAndQuit", "%s %s", message.c_str(), informative.c_str());
    // Only the main thread may run the exit handlers: from another thread they
    // would tear down objects that the main thread is still using.
    if (gettid() == getpid()) std::exit(EXIT_FAILURE);
    // _Exit runs no exit handlers, so pending stdio output is flushed by hand first.
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
}

void Utilities::setAlerts(std::shared_ptr<Alerts> alerts) {
    std::lock_guard lock(gAlertsLock);
    gAlerts = std::move(alerts);
}

std::shared_ptr<Alerts> Utilities::alerts() {
    std::lock_guard lock(gAlertsLock);
    // This also restores the default after setAlerts(nullptr).
    if (!gAlerts) gAlerts = std::make_shared<LogAlerts>();
    return gAlerts;
}

void Utilities::doErrorAndQuit(const std::string& message, const std::string& informative) {
    // The lock is already released here, so a sink may itself call setAlerts without deadlocking.
    alerts()->showErrorAndQuit(message, informative);
}

void Utilities::doError(const std::string& message, const std::string& informative) {
    alerts()->showError(message, informative);
}

// ---- files and directories

bool Utilities::directoryExists(const std::string& path) {
    if (path.empty()) return false;
    // closedir is the deleter; unique_ptr does not call it when opendir returned null.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), &closedir);
    // A regular file makes opendir fail and gives false. An opened directory whose first read
    // yields nothing also counts as absent.
    return dir && readdir(dir.get()) != nullptr;
}

bool Utilities::createDirectory(const std::string& path) {
    // mkdir makes only the last component; an existing path fails with EEXIST and gives false.
    if (path.empty() || mkdir(path.c_str(), 0700) != 0) return false;
    // A process running set-uid hands the folder to the user who started it;
    // the folder is usable either way, so a failure here is not reported.
    (void)!chown(path.c_str(), getuid(), getgid());
    return true;
}

bool Utilities::fileExists(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a dangling link gives false. Any file type counts as
    // existing.
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

// ---- time

std::optional<Utilities::Clock::time_point> Utilities::bootTimeFromStat(const std::string& statFile) {
    std::ifstream in(statFile);
    std::string line;
    while (std::getline(in, line)) {
        // rfind with position 0 is a prefix test for "btime ".
        if (line.rfind("btime ", 0) != 0) continue;
        char* end = nullptr;
        errno = 0;
        // Parsing starts past the six characters of "btime "; "btime 12345" yields 12345 seconds
        // after the epoch.
        const long long seconds = std::strtoll(line.c_str() + 6, &end, 10);
        // errno catches overflow, the end check catches a line with no digits, and zero or
        // negative values are rejected.
        if (errno != 0 || end == line.c_str() + 6 || seconds <= 0) return std::nullopt;
        return Clock::time_point(std::chrono::seconds(seconds));
    }
    // Reached when the file cannot be opened or has no btime line.
    return std::nullopt;
}

std::optional<Utilities::Clock::time_point> Utilities::bootTime() {
    return bootTimeFromStat(Paths::procDir() + "/stat");
}

std::optional<std::int64_t> Utilities::bootTimeSinceReferenceDate() {
    const auto boot = bootTime();
    if (!boot) return std::nullopt;
    // A boot at Unix second 978307260 gives 60.
    return std::chrono::duration_cast<std::chrono::seconds>(boot->time_since_epoch()).count() - kReferenceDateUnix;
}

double Utilities::uptime() {
    const auto boot = bootTime();
    if (!boot) return 0.0;
    const std::chrono::duration<double> since = Clock::now() - *boot;
    // The absolute value keeps the result positive if the clock is set earlier than the boot time.
    return since.count() < 0 ? -since.count() : since.count();
}

std::string Utilities::dateToString(Clock::time_point date) {
    static constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // floor rounds instants before the epoch downward. Then -1500 ms splits into -1 s and -500 ms,
    // and the correction below makes that -2 s and 500 ms.
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(date.time_since_epoch()).count();
    std::int64_t seconds = ms / 1000;
    std::int64_t milli = ms % 1000;
    if (milli < 0) {
        milli += 1000;
        --seconds;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local {};
    // An empty string is returned when the time cannot be converted to local time.
    if (!localtime_r(&t, &local)) return {};
    // The fixed month table keeps names English in every locale; % 12 keeps the index in range.
    return formatText("%02d %s %04d %02d:%02d:%02d.%03d", local.tm_mday, kMonths[local.tm_mon % 12],
                      local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(milli));
}

// ---- processes, ports and errors

std::optional<std::string> Utilities::getApplicationShortName(const std::string& path) {
    // The first ".app" anywhere counts: "/Apps/Foo.app/Contents/MacOS/Foo" gives "/Apps/Foo".
    const auto at = path.find(".app");
    if (at == std::string::npos || at == 0) return std::nullopt;
    return path.substr(0, at);
}

std::optional<std::string> Utilities::bundleIconFile(const std::string& path) {
    const auto shortName = getApplicationShortName(path);
    if (!shortName) return std::nullopt;
    const auto text = readWholeFile(*shortName + ".app/Contents/Info.plist");
    if (!text || text->empty()) return std::nullopt;
    const plist::Owned root = plist::parseDictionary(*text);
    if (!root) return std::nullopt;
    std::string icon = plist::stringValue(root.get(), "CFBundleIconFile").value_or(std::string());
    if (icon.empty()) return std::nullopt;
    // A name of "AppIcon" becomes "AppIcon.icns"; "AppIcon.icns" is left alone.
    if (icon.size() < 5 || icon.compare(icon.size() - 5, 5, ".icns") != 0) icon += ".icns";
    return *shortName + ".app/Contents/Resources/" + icon;
}

std::optional<int> Utilities::getParentProcessID(int pid) {
    if (pid <= 0) return std::nullopt;
    const auto text = readWholeFile(Paths::procDir() + "/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    const auto close = text->rfind(')');
    // The last ')' closes comm even when comm itself contains ')'.
    if (close == std::string::npos) return std::nullopt;
    char state = 0;
    int ppid = 0;
    // "42 (my (x)) S 1 ..." leaves " S 1 ..." after the last ')', giving state 'S' and ppid 1.
    if (std::sscanf(text->c_str() + close + 1, " %c %d", &state, &ppid) != 2) return std::nullopt;
    return ppid;
}

std::optional<std::string> Utilities::portToServiceName(int port) {
    if (port < 1 || port > 65535) return std::nullopt;
    std::vector<char> buffer(1024);
    for (;;) {
        struct servent entry {};
        struct servent* result = nullptr;
        // The port goes in network byte order; a null protocol matches an entry of any protocol.
        const int rc = getservbyport_r(htons(static_cast<std::uint16_t>(port)), nullptr, &entry, buffer.data(),
                                       buffer.size(), &result);
        // The buffer grows from 1 KiB, doubling up to 1 MiB, while the lookup reports ERANGE.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !result || !result->s_name) return std::nullopt;
        return std::string(result->s_name);
    }
}

std::string Utilities::getSocketErrorMessage(int error) {
    // This text covers every code not listed in the switch.
    const char* text = "an unknown error occurred";
    switch (error) {
        case 0: text = "socket closed"; break;
        case EINTR: text = "read was interrupted before any data arrived"; break;
        case EIO: text = "an i/o error occurred"; break;
        case EBADF: text = "bad file descriptor"; break;
        case EFAULT: text = "read buf points outside allocated address space"; break;
        case EINVAL: text = "the pointer associated with the file descriptor was negative"; break;
        case EAGAIN: text = "non-blocking io return"; break;
        default: break;
    }
    return std::string("Tarvelle::getSocketErrorMessage().. ") + text;
}

void Utilities::hexDump(const void*, std::size_t) {}

// ---- opening

bool Utilities::runOpenWithArgument(const std::string& argument) {
    static const char* kReason = "TarvelleController::runOpenWithArgument().. failed.";
    // An installed program is started itself (detached); anything else goes to
    // the desktop's open tool. The argument is only ever an argv entry.
    struct stat st {};
    // Only an absolute path to a regular file that the real user and group may execute counts as a
    // program; access checks the real ids.
    const bool program = !argument.empty() && argument.front() == '/' && stat(argument.c_str(), &st) == 0 &&
                         S_ISREG(st.st_mode) && access(argument.c_str(), X_OK) == 0;
    std::vector<std::string> args;
    // execv does no PATH search, so the open tool's path is used both as argv[0] and as the file
    // executed.
    if (!program) args.push_back(Paths::openTool());
    args.push_back(argument);
    std::vector<char*> argv;
    // The pointers refer into args, which outlives the exec in the child and the diagnostic in the
    // parent.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The child reports a failed exec through this close-on-exec pipe.
    int report[2];
    // Close-on-exec means a successful exec closes the write end, and the parent then reads
    // end-of-file instead of an errno.
    if (pipe2(report, O_CLOEXEC) != 0) throw RunOpenException(kReason);
    const pid_t pid = fork();
    if (pid < 0) {
        close(report[0]);
        close(report[1]);
        throw RunOpenException(kReason);
    }
    if (pid == 0) {
        close(report[0]);
        sigset_t none;
        sigemptyset(&none);
        // This clears any signal mask inherited from the parent, so the launched program does not
        // start with signals blocked.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (program) {
            // Double fork: the middle child exits at once so the parent's wait returns quickly.
            // The grandchild carries on detached and calls setsid to leave the parent's session.
            const pid_t grandchild = fork();
            if (grandchild < 0) {
                const int e = errno;
                (void)!write(report[1], &e, sizeof e);
                _exit(127);
            }
            if (grandchild > 0) _exit(0);
            setsid();
        }
        // For the open tool, the direct child execs and the parent waits for the tool's exit.
        execv(argv[0], argv.data());
        const int e = errno;
        (void)!write(report[1], &e, sizeof e);
        _exit(127);
    }
    // The parent drops its write end; otherwise the read below would never see end-of-file.
    close(report[1]);
    int execError = 0;
    ssize_t got;
    do {
        // The read returns 0 once every copy of the write end is closed by exec or exit, or
        // returns a full int when a child wrote an errno.
        got = read(report[0], &execError, sizeof execError);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    int status = 0;
    // Reaping the child keeps it from lingering as a zombie. In the program case, only the
    // short-lived middle child is waited for.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A full errno word means exec, or the grandchild fork, failed.
    if (got == static_cast<ssize_t>(sizeof execError)) {
        diag("Tarvelle::runOpenWithArgument", "cannot run %s: %s", argv[0], std::strerror(execError));
        throw RunOpenException(kReason);
    }
    // For a program this reflects only the middle child, which exits 0; for the open tool it is
    // the tool's own exit status.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace tarvelle
