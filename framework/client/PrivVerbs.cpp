#include "client/PrivVerbs.h"

#include <signal.h>
#include <spawn.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>

#include "base/Diagnostics.h"
#include "client/Paths.h"
#include "client/PlistFile.h"
#include "client/Result.h"

extern char** environ;

namespace tarvelle {

namespace fs = std::filesystem;

namespace {

PrivVerbs::Checked refuse(std::string why) { return {std::nullopt, std::move(why)}; }

// Arguments go to programs that run as root; keep them to plain path characters
// so that no later shell or parser could read anything into them.
bool plainText(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == '@' || c == ',' ||
                        c == ':' || c == '=';
        if (!ok) return false;
    }
    return true;
}

// A path operand of the installer's verbs: the bundle names hold spaces and
// parentheses. Printable ASCII only; the operand never meets a shell, and it is
// checked against the layout after normalisation.
bool pathText(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

// a is b or lies below it; both already resolved.
bool under(const std::string& a, const std::string& b) {
    return a == b || (a.size() > b.size() && a.compare(0, b.size(), b) == 0 && a[b.size()] == '/');
}

bool inside(const fs::path& resolved, const std::string& root) {
    std::error_code ec;
    const fs::path r = fs::weakly_canonical(root, ec);
    if (ec || r.empty() || r == "/") return false;
    return under(resolved.string(), r.string());
}

// The path with every link on its way resolved but the last name kept as it
// is, so that a link in the layout is replaced or removed itself, never what it
// points to.
std::optional<fs::path> resolvedParent(const fs::path& path, std::error_code& ec) {
    const fs::path parent = fs::weakly_canonical(path.parent_path(), ec);
    if (ec) return std::nullopt;
    return parent / path.filename();
}

// The resolved form of an absolute, already normal path inside one of roots.
// With keepLast the last name is not followed (removals, copy destinations).
Result<std::string> layoutPath(const std::string& arg, const std::vector<std::string>& roots, bool mustExist,
                               bool keepLast = false) {
    if (arg.empty() || arg == "/") return Failure{"not a path inside the installed layout: \"" + arg + "\""};
    if (arg.front() != '/' || fs::path(arg).lexically_normal().string() != arg || arg.back() == '/') {
        return Failure{"not an absolute, normal path: " + arg};
    }
    std::error_code ec;
    std::optional<fs::path> resolved;
    if (keepLast)
        resolved = resolvedParent(arg, ec);
    else
        resolved = mustExist ? fs::canonical(arg, ec) : fs::weakly_canonical(arg, ec);
    if (ec || !resolved) return Failure{arg + ": " + ec.message()};
    for (const auto& root : roots) {
        std::error_code rootEc;
        const auto r = keepLast ? resolvedParent(root, rootEc) : std::optional<fs::path>(fs::weakly_canonical(root, rootEc));
        if (rootEc || !r || r->empty() || *r == "/") continue;
        if (under(resolved->string(), r->string())) return resolved->string();
    }
    return Failure{"outside the installed layout: " + arg};
}

Result<std::string> daemonPlist(const std::string& arg) {
    auto path = layoutPath(arg, {Paths::launchDaemonsDir()}, true);
    if (!path) return path;
    std::error_code ec;
    if (!fs::is_regular_file(*path, ec)) return Failure{"not a property list file: " + arg};
    return path;
}

std::vector<std::string> installedLayout() {
    return {Paths::supportDir(),       Paths::stateDir(),        Paths::logsDir(),
            Paths::configDir(),        Paths::polkitPolicyFile(), Paths::bootUnitFile(),
            Paths::appDesktopEntry(),  Paths::agentDesktopEntry()};
}

// What an uninstallation removes beyond the copied layout: what the running
// jobs left in the run folder, and the boot unit's enablement.
std::vector<std::string> removableLayout() {
    auto out = installedLayout();
    out.push_back(Paths::runDir());
    out.push_back(Paths::bootUnitWantsLink());
    return out;
}

// Disables the boot unit with systemctl where there is one, so every link its
// enablement made goes; the wants link is removed by the caller all the same.
void disableBootUnit() {
    if (::access(Paths::systemctlProgram().c_str(), X_OK) != 0) return;
    const std::string root = Paths::root().empty() ? "/" : Paths::root();
    const int status = PrivVerbs::runCommand({Paths::systemctlProgram(), "--root=" + root, "--quiet", "disable",
                                              fs::path(Paths::bootUnitFile()).filename().string()});
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::fprintf(stderr, "tarvelle-priv: systemctl disable did not succeed; removing the link itself\n");
}

// Why a file with this status is no file for root to trust; nullptr when it is fine.
const char* ownershipProblem(const struct stat& st) {
    if (st.st_uid != 0) return "not owned by root";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by group or others";
    return nullptr;
}

// Trust protects root from files that others could change. Run by anyone else
// the helper can do nothing its caller could not, so a user's own layout (a
// TARVELLE_ROOT of theirs, as ./scripts/run makes) is taken as it is.
std::string jobTrustProblem(const std::string& path, std::string* resolved) {
    if (::geteuid() == 0) return PrivVerbs::trustProblem(path, resolved);
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    if (ec) return path + ": " + ec.message();
    if (resolved) *resolved = real.string();
    return {};
}

// The jobs that may be loaded, unloaded and signalled: their lists' paths.
std::vector<std::string> knownJobLists() { return {Paths::daemonPlist(), Paths::whichprocdPlist(), Paths::kpeerPlist()}; }

struct KnownJob {
    std::string plist;
    std::string label;    // the list's file name without ".plist"
    std::string program;  // ProgramArguments[0] without links
};

// A known job whose list and program are trusted; why not otherwise.
Result<KnownJob> knownJob(const std::string& plistArg) {
    const auto lists = knownJobLists();
    if (std::find(lists.begin(), lists.end(), plistArg) == lists.end()) {
        return Failure{"not the property list of a known job: " + plistArg};
    }
    KnownJob job{plistArg, fs::path(plistArg).stem().string(), {}};
    std::string resolved;
    if (auto problem = jobTrustProblem(plistArg, &resolved); !problem.empty()) return Failure{problem};
    std::error_code ec;
    auto file = fs::is_regular_file(resolved, ec) ? PlistFile::read(resolved) : nullptr;
    if (!file) return Failure{"not a readable property list: " + plistArg};
    if (file->string("Label") != job.label) return Failure{plistArg + ": Label is not " + job.label};
    const auto args = file->stringArray("ProgramArguments");
    if (!args || args->empty() || args->front().empty() || args->front().front() != '/') {
        return Failure{plistArg + ": ProgramArguments must start with an absolute program path"};
    }
    if (auto problem = jobTrustProblem(args->front(), &job.program); !problem.empty()) {
        return Failure{plistArg + ": its program " + problem};
    }
    if (!fs::is_regular_file(job.program, ec)) {
        return Failure{plistArg + ": its program is not a file: " + args->front()};
    }
    return job;
}

// Empty when pid is a known job's process as its trusted pidfile records it, still
// running the job's program; otherwise why not.
std::string runningJobProblem(pid_t pid) {
    for (const auto& list : knownJobLists()) {
        const auto job = knownJob(list);
        if (!job) continue;
        const std::string pidfile = Paths::pidFile(job->label);
        std::string resolved;
        if (!jobTrustProblem(pidfile, &resolved).empty()) continue;
        std::error_code ec;
        if (!fs::is_regular_file(resolved, ec)) continue;
        std::ifstream in(resolved);
        long recorded = 0;
        if (!(in >> recorded) || recorded != pid) continue;
        // The pid may have been taken by another process since the job ended.
        const fs::path exe = fs::read_symlink(Paths::procDir() + "/" + std::to_string(pid) + "/exe", ec);
        if (ec) return formatText("process %d of %s: %s", static_cast<int>(pid), job->label.c_str(), ec.message().c_str());
        // An installation may have replaced the program under the running job.
        if (exe == job->program || exe == job->program + " (deleted)") return {};
        return formatText("process %d is not %s's program %s but %s", static_cast<int>(pid), job->label.c_str(),
                          job->program.c_str(), exe.c_str());
    }
    return formatText("process %d is not recorded as a running job", static_cast<int>(pid));
}

// The installer's payload: the folder of the running program, never anything the
// caller names. Why not when it cannot be trusted.
Result<std::string> payloadFolder() {
    std::error_code ec;
    const std::string self = fs::read_symlink(Paths::procDir() + "/self/exe", ec).string();
    if (ec || self.empty() || self.front() != '/' || self.ends_with(" (deleted)")) {
        return Failure{"the running program's own path is unknown"};
    }
    const std::string folder = fs::path(self).parent_path().string();
    if (auto problem = PrivVerbs::trustProblem(folder); !problem.empty()) {
        return Failure{"the payload folder cannot be trusted: " + problem};
    }
    return folder;
}

// The source of a copy: an item below the payload folder, trusted, and for a
// folder every entry in it too. Answers its path without links.
Result<std::string> payloadSource(const std::string& arg) {
    if (arg.front() != '/' || fs::path(arg).lexically_normal().string() != arg) {
        return Failure{"not an absolute, normal path: " + arg};
    }
    const auto payload = payloadFolder();
    if (!payload) return payload;
    std::string source;
    // Links inside are copied as links.
    if (auto problem = PrivVerbs::treeTrustProblem(arg, &source); !problem.empty()) return Failure{problem};
    if (source == *payload || !inside(source, *payload)) {
        return Failure{"not in the installer's payload folder " + *payload + ": " + arg};
    }
    return source;
}

std::optional<long> decimal(const std::string& s, size_t maxDigits) {
    if (s.empty() || s.size() > maxDigits) return std::nullopt;
    long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

bool isLoadWord(const std::string& s) { return s == "load" || s == "unload"; }

// The peer's socket group.
constexpr const char* kSocketGroup = "tarvelle";

// Owner root and the installation's modes: 0755 for folders and programs, 0644
// for everything else; nothing writable by group or others. Links stay links.
bool settleOne(const fs::path& item, bool folder) {
    struct stat st {};
    if (::lstat(item.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return ::geteuid() != 0 || ::lchown(item.c_str(), 0, 0) == 0;
    const mode_t mode = folder || S_ISDIR(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) ? 0755 : 0644;
    if (::geteuid() == 0 && ::lchown(item.c_str(), 0, 0) != 0) return false;
    return ::chmod(item.c_str(), mode) == 0;
}

std::string settleTree(const fs::path& top) {
    if (!settleOne(top, false)) return top.string() + ": " + std::strerror(errno);
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(top, ec))) return {};
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (!settleOne(it->path(), false)) return it->path().string() + ": " + std::strerror(errno);
    return ec ? top.string() + ": " + ec.message() : std::string();
}

// Puts a copy of source at dest without a moment where a broken item is
// installed: the copy is made beside dest, the old item renamed away, the copy
// renamed into place and only then the old item removed. On failure the
// installed item stays as it was. A file is renamed straight over the old one,
// so a running program keeps its file. Empty, or why it failed.
std::string replaceItem(const fs::path& source, const fs::path& dest) {
    std::error_code ec;
    const std::string tag = std::to_string(::getpid());
    const fs::path fresh = dest.parent_path() / ("." + dest.filename().string() + ".new-" + tag);
    const fs::path old = dest.parent_path() / ("." + dest.filename().string() + ".old-" + tag);
    fs::remove_all(fresh, ec);
    fs::remove_all(old, ec);
    ec.clear();
    const bool folder = fs::is_directory(source, ec);
    if (folder)
        fs::copy(source, fresh, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    else if (!ec)
        fs::copy(source, fresh, fs::copy_options::copy_symlinks, ec);
    std::string problem = ec ? ec.message() : settleTree(fresh);
    if (problem.empty()) {
        const auto present = fs::symlink_status(dest, ec);
        ec.clear();  // a missing dest is no failure
        const bool swap = fs::exists(present) && (folder || fs::is_directory(present));
        if (swap) fs::rename(dest, old, ec);
        if (!ec) fs::rename(fresh, dest, ec);
        if (ec) {
            problem = ec.message();
            std::error_code ignored;
            if (swap && !fs::exists(fs::symlink_status(dest, ignored))) fs::rename(old, dest, ignored);
        }
    }
    std::error_code ignored;
    fs::remove_all(fresh, ignored);
    fs::remove_all(old, ignored);
    return problem;
}

int failed(const char* what, const std::string& detail) {
    std::fprintf(stderr, "tarvelle-priv: %s failed: %s\n", what, detail.c_str());
    return 1;
}

}  // namespace

const char* PrivVerbs::usage() {
    return "verbs: launchctl load|unload PLIST, kpeer load|unload, runflag PLIST true|false, "
           "kill PID SIGNAL, authorize PID auth, copy -- SOURCE DEST, remove -- PATH, mkdir -- PATH, group [UID]";
}

PrivVerbs::Checked PrivVerbs::check(const std::vector<std::string>& args) {
    if (args.empty()) return refuse("no verb given");
    // The installer's verbs take path operands after "--"; those may hold the
    // blanks and parentheses of the bundle names. Everything else stays plain.
    const bool pathVerb = args[0] == "copy" || args[0] == "remove" || args[0] == "mkdir";
    const size_t operands = pathVerb && args.size() > 1 && args[1] == "--" ? 2 : args.size();
    for (size_t i = 0; i < args.size(); ++i)
        if (!(i < operands ? plainText(args[i]) : pathText(args[i])))
            return refuse("argument with a character that is not allowed: \"" + args[i] + "\"");
    if (pathVerb && operands != 2) return refuse("usage: " + args[0] + " -- PATH...: \"--\" before the paths");

    const std::string& verb = args[0];
    const size_t n = args.size() - 1;
    PrivVerb out;

    if (verb == "launchctl") {
        if (n != 2 || !isLoadWord(args[1])) return refuse("usage: launchctl load|unload PLIST");
        const auto job = knownJob(args[2]);
        if (!job) return refuse(job.error());
        out.argv = {Paths::launchctlProgram(), args[1], job->plist};
    } else if (verb == "kpeer") {
        if (n != 1 || !isLoadWord(args[1])) return refuse("usage: kpeer load|unload");
        const auto job = knownJob(Paths::kpeerPlist());
        if (!job) return refuse(job.error());
        out.argv = {Paths::launchctlProgram(), args[1], job->plist};
    } else if (verb == "runflag") {
        if (n != 2 || (args[2] != "true" && args[2] != "false")) return refuse("usage: runflag PLIST true|false");
        auto plist = daemonPlist(args[1]);
        if (!plist) return refuse(plist.error());
        out.argv = {Paths::runflagProgram(), *plist, args[2]};
    } else if (verb == "kill") {
        if (n != 2) return refuse("usage: kill PID SIGNAL");
        const auto pid = decimal(args[1], 9);
        const auto sig = decimal(args[2], 3);
        // 0, 1 and negative numbers would reach process groups, init or every process.
        if (!pid || *pid <= 1) return refuse("not a single process id: " + args[1]);
        if (!sig || *sig > SIGRTMAX) return refuse("not a signal number: " + args[2]);
        if (auto problem = runningJobProblem(static_cast<pid_t>(*pid)); !problem.empty()) return refuse(problem);
        out.kind = PrivVerb::Kind::Kill;
        out.pid = static_cast<pid_t>(*pid);
        out.signal = static_cast<int>(*sig);
    } else if (verb == "authorize") {
        if (n != 2 || !decimal(args[1], 9) || args[2] != "auth") return refuse("usage: authorize PID auth");
        out.argv = {Paths::authorizeProgram(), args[1], args[2]};
    } else if (verb == "copy") {
        if (n != 3) return refuse("usage: copy -- SOURCE DEST");
        auto dest = layoutPath(args[3], installedLayout(), false, true);
        if (!dest) return refuse(dest.error());
        const auto source = payloadSource(args[2]);
        if (!source) return refuse(source.error());
        out.kind = PrivVerb::Kind::Copy;
        out.argv = {*source, *dest};
    } else if (verb == "remove" || verb == "mkdir") {
        if (n != 2) return refuse("usage: " + verb + " -- PATH");
        auto path = verb == "remove" ? layoutPath(args[2], removableLayout(), false, true)
                                     : layoutPath(args[2], installedLayout(), false);
        if (!path) return refuse(path.error());
        out.kind = verb == "remove" ? PrivVerb::Kind::Remove : PrivVerb::Kind::MakeDir;
        out.argv = {*path};
    } else if (verb == "group") {
        // The peer's socket group, and the installing user as its member. Under
        // pkexec only the user who asked may be added.
        if (n > 1) return refuse("usage: group [UID]");
        out.kind = PrivVerb::Kind::Group;
        out.pid = -1;
        if (n == 1) {
            const auto uid = decimal(args[1], 9);
            if (!uid) return refuse("not a user id: " + args[1]);
            if (const char* asker = std::getenv("PKEXEC_UID"); asker && std::string(asker) != args[1])
                return refuse("only the user who asked may be added: " + args[1]);
            const passwd* pw = ::getpwuid(static_cast<uid_t>(*uid));
            if (!pw || *uid == 0) return refuse("no such user, or root: " + args[1]);
            out.argv = {pw->pw_name};
            out.pid = static_cast<pid_t>(*uid);
        }
    } else {
        return refuse("unknown verb \"" + verb + "\"");
    }
    return {std::move(out), {}};
}

std::string PrivVerbs::installedItemProblem(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? "missing" : std::strerror(errno);
    const char* problem = ownershipProblem(st);
    return problem ? problem : "";
}

std::string PrivVerbs::trustProblem(const std::string& path, std::string* resolved) {
    if (path.empty() || path.front() != '/') return "not an absolute path: " + path;
    constexpr int kMaxLinks = 40;
    int links = 0;
    std::deque<std::string> todo;
    for (const auto& part : fs::path(path).relative_path()) todo.push_back(part.string());
    fs::path at = "/";
    struct stat st {};
    if (::lstat("/", &st) != 0) return std::string("/: ") + std::strerror(errno);
    auto folderProblem = [](const struct stat& s) -> const char* {
        if (!S_ISDIR(s.st_mode)) return "not a folder";
        if (s.st_uid == 0 && (s.st_mode & S_ISVTX)) return nullptr;
        return ownershipProblem(s);
    };
    if (const char* problem = todo.empty() ? ownershipProblem(st) : folderProblem(st)) return "/: " + std::string(problem);
    while (!todo.empty()) {
        const std::string name = todo.front();
        todo.pop_front();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            at = at.parent_path();
            continue;
        }
        const fs::path next = at / name;
        if (::lstat(next.c_str(), &st) != 0) return next.string() + ": " + (errno == ENOENT ? "missing" : std::strerror(errno));
        if (S_ISLNK(st.st_mode)) {
            // A link in a trusted folder can only be replaced by root; it must be root's
            // all the same, as a link a user made before the folder was locked is not.
            if (st.st_uid != 0) return next.string() + ": a link not owned by root";
            if (++links > kMaxLinks) return path + ": too many links";
            std::error_code ec;
            const fs::path target = fs::read_symlink(next, ec);
            if (ec) return next.string() + ": " + ec.message();
            if (target.is_absolute()) at = "/";
            std::deque<std::string> parts;
            for (const auto& part : target.relative_path()) parts.push_back(part.string());
            todo.insert(todo.begin(), parts.begin(), parts.end());
            continue;
        }
        const bool last = std::all_of(todo.begin(), todo.end(), [](const std::string& n) { return n.empty() || n == "."; });
        if (const char* problem = last ? ownershipProblem(st) : folderProblem(st)) return next.string() + ": " + problem;
        at = next;
    }
    if (resolved) *resolved = at.string();
    return {};
}

std::string PrivVerbs::treeTrustProblem(const std::string& path, std::string* resolved) {
    std::string top;
    if (auto problem = trustProblem(path, &top); !problem.empty()) return problem;
    std::error_code ec;
    if (fs::is_directory(top, ec)) {
        for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) != 0) return it->path().string() + ": " + std::strerror(errno);
            // Only root could have placed a link in a trusted folder.
            if (S_ISLNK(st.st_mode)) continue;
            if (const char* problem = ownershipProblem(st)) return it->path().string() + ": " + problem;
        }
        if (ec) return path + ": " + ec.message();
    }
    if (resolved) *resolved = top;
    return {};
}

int PrivVerbs::runCommand(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int err = ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (err != 0) {
        errno = err;
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

int PrivVerbs::execute(const PrivVerb& verb) {
    std::error_code ec;
    switch (verb.kind) {
    case PrivVerb::Kind::Exec: {
        const int status = runCommand(verb.argv);
        if (status < 0) return failed(verb.argv[0].c_str(), std::strerror(errno));
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return failed(verb.argv[0].c_str(), formatText("ended by signal %d", WTERMSIG(status)));
    }
    case PrivVerb::Kind::Kill: {
        // Held by descriptor and checked again, so a pid taken over after the check
        // gets no signal: the descriptor still names the process that was checked.
        const int process = static_cast<int>(::syscall(SYS_pidfd_open, verb.pid, 0));
        if (process < 0) return failed("kill", std::strerror(errno));
        const std::string problem = runningJobProblem(verb.pid);
        const int sent = problem.empty() ? ::syscall(SYS_pidfd_send_signal, process, verb.signal, nullptr, 0) : -1;
        const int err = errno;
        ::close(process);
        if (!problem.empty()) return failed("kill", problem);
        if (sent != 0) return failed("kill", std::strerror(err));
        return 0;
    }
    case PrivVerb::Kind::Copy: {
        const std::string problem = replaceItem(verb.argv[0], verb.argv[1]);
        if (!problem.empty()) return failed("copy", problem);
        return 0;
    }
    case PrivVerb::Kind::Remove: {
        std::error_code ignored;
        const auto link = resolvedParent(Paths::bootUnitWantsLink(), ignored);
        if (link && *link == verb.argv[0]) disableBootUnit();
        fs::remove_all(verb.argv[0], ec);
        if (ec) return failed("remove", ec.message());
        return 0;
    }
    case PrivVerb::Kind::MakeDir: {
        // Every folder it makes gets root and 0755, whatever the caller's umask.
        std::vector<fs::path> made;
        for (fs::path at = verb.argv[0]; !at.empty() && at != at.root_path() && !fs::exists(fs::symlink_status(at, ec));
             at = at.parent_path())
            made.push_back(at);
        fs::create_directories(verb.argv[0], ec);
        if (ec) return failed("mkdir", ec.message());
        for (const auto& folder : made) settleOne(folder, true);
        return 0;
    }
    case PrivVerb::Kind::Group: {
        if (!::getgrnam(kSocketGroup)) {
            const int status = runCommand({Paths::groupaddProgram(), "--system", "--", kSocketGroup});
            if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
                return failed("group", formatText("%s --system %s did not succeed", Paths::groupaddProgram().c_str(), kSocketGroup));
        }
        if (verb.argv.empty()) return 0;
        const int status = runCommand({Paths::usermodProgram(), "--append", "--groups", kSocketGroup, "--", verb.argv[0]});
        if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return failed("group", formatText("adding %s to %s did not succeed", verb.argv[0].c_str(), kSocketGroup));
        return 0;
    }
    }
    return 1;
}

}  // namespace tarvelle
