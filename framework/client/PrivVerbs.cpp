#include "client/PrivVerbs.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "client/Diagnostics.h"
#include "client/Paths.h"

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

bool inside(const fs::path& resolved, const std::string& root) {
    std::error_code ec;
    const fs::path r = fs::weakly_canonical(root, ec);
    if (ec || r.empty()) return false;
    const std::string a = resolved.string(), b = r.string();
    return a == b || (a.size() > b.size() && a.compare(0, b.size(), b) == 0 && a[b.size()] == '/');
}

// The resolved form of an absolute, already normal path inside one of roots.
std::optional<std::string> layoutPath(const std::string& arg, const std::vector<std::string>& roots,
                                      bool mustExist, std::string* why) {
    if (arg.front() != '/' || fs::path(arg).lexically_normal().string() != arg) {
        *why = "not an absolute, normal path: " + arg;
        return std::nullopt;
    }
    std::error_code ec;
    const fs::path resolved = mustExist ? fs::canonical(arg, ec) : fs::weakly_canonical(arg, ec);
    if (ec) {
        *why = arg + ": " + ec.message();
        return std::nullopt;
    }
    for (const auto& root : roots)
        if (inside(resolved, root)) return resolved.string();
    *why = "outside the installed layout: " + arg;
    return std::nullopt;
}

std::optional<std::string> daemonPlist(const std::string& arg, std::string* why) {
    auto path = layoutPath(arg, {Paths::launchDaemonsDir()}, true, why);
    if (!path) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(*path, ec)) {
        *why = "not a property list file: " + arg;
        return std::nullopt;
    }
    return path;
}

std::vector<std::string> installedLayout() {
    return {Paths::supportDir(),       Paths::rulesDir(),        Paths::logsDir(),
            Paths::launchDaemonsDir(), Paths::polkitPolicyFile(), Paths::bootUnitFile()};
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

int failed(const char* what, const std::string& detail) {
    std::fprintf(stderr, "tarvelle-priv: %s failed: %s\n", what, detail.c_str());
    return 1;
}

}  // namespace

const char* PrivVerbs::usage() {
    return "verbs: launchctl load|unload PLIST, kpeer load|unload, runflag PLIST true|false, "
           "kill PID SIGNAL, authorize PID auth, copy SOURCE DEST, remove PATH, mkdir PATH";
}

PrivVerbs::Checked PrivVerbs::check(const std::vector<std::string>& args) {
    if (args.empty()) return refuse("no verb given");
    for (const auto& a : args)
        if (!plainText(a)) return refuse("argument with a character that is not allowed: \"" + a + "\"");

    const std::string& verb = args[0];
    const size_t n = args.size() - 1;
    std::string why;
    PrivVerb out;

    if (verb == "launchctl") {
        if (n != 2 || !isLoadWord(args[1])) return refuse("usage: launchctl load|unload PLIST");
        auto plist = daemonPlist(args[2], &why);
        if (!plist) return refuse(why);
        out.argv = {Paths::launchctlProgram(), args[1], *plist};
    } else if (verb == "kpeer") {
        if (n != 1 || !isLoadWord(args[1])) return refuse("usage: kpeer load|unload");
        out.argv = {Paths::launchctlProgram(), args[1], Paths::kpeerPlist()};
    } else if (verb == "runflag") {
        if (n != 2 || (args[2] != "true" && args[2] != "false")) return refuse("usage: runflag PLIST true|false");
        auto plist = daemonPlist(args[1], &why);
        if (!plist) return refuse(why);
        out.argv = {Paths::runflagProgram(), *plist, args[2]};
    } else if (verb == "kill") {
        if (n != 2) return refuse("usage: kill PID SIGNAL");
        const auto pid = decimal(args[1], 9);
        const auto sig = decimal(args[2], 3);
        // 0, 1 and negative numbers would reach process groups, init or every process.
        if (!pid || *pid <= 1) return refuse("not a single process id: " + args[1]);
        if (!sig || *sig > SIGRTMAX) return refuse("not a signal number: " + args[2]);
        out.kind = PrivVerb::Kind::Kill;
        out.pid = static_cast<pid_t>(*pid);
        out.signal = static_cast<int>(*sig);
    } else if (verb == "authorize") {
        if (n != 2 || !decimal(args[1], 9) || args[2] != "auth") return refuse("usage: authorize PID auth");
        out.argv = {Paths::authorizeProgram(), args[1], args[2]};
    } else if (verb == "copy") {
        if (n != 2) return refuse("usage: copy SOURCE DEST");
        if (args[1].front() != '/' || fs::path(args[1]).lexically_normal().string() != args[1])
            return refuse("not an absolute, normal path: " + args[1]);
        std::error_code ec;
        const fs::path source = fs::canonical(args[1], ec);
        if (ec) return refuse(args[1] + ": " + ec.message());
        auto dest = layoutPath(args[2], installedLayout(), false, &why);
        if (!dest) return refuse(why);
        out.kind = PrivVerb::Kind::Copy;
        out.argv = {source.string(), *dest};
    } else if (verb == "remove" || verb == "mkdir") {
        if (n != 1) return refuse("usage: " + verb + " PATH");
        auto path = layoutPath(args[1], installedLayout(), false, &why);
        if (!path) return refuse(why);
        out.kind = verb == "remove" ? PrivVerb::Kind::Remove : PrivVerb::Kind::MakeDir;
        out.argv = {*path};
    } else {
        return refuse("unknown verb \"" + verb + "\"");
    }
    return {std::move(out), {}};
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
    case PrivVerb::Kind::Kill:
        if (::kill(verb.pid, verb.signal) != 0) return failed("kill", std::strerror(errno));
        return 0;
    case PrivVerb::Kind::Copy: {
        const fs::path source = verb.argv[0], dest = verb.argv[1];
        if (fs::is_directory(source, ec)) {
            // As cp -R after rm -rf: the folder at dest becomes a copy of source.
            fs::remove_all(dest, ec);
            if (!ec) fs::copy(source, dest, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        } else {
            // Aside and renamed, so that a running program's file is replaced, not rewritten.
            const fs::path aside = dest.parent_path() / ("." + dest.filename().string() + ".new");
            fs::remove(aside, ec);
            fs::copy(source, aside, fs::copy_options::copy_symlinks, ec);
            if (!ec) fs::rename(aside, dest, ec);
            if (ec) {
                std::error_code ignored;
                fs::remove(aside, ignored);
            }
        }
        if (ec) return failed("copy", ec.message());
        return 0;
    }
    case PrivVerb::Kind::Remove:
        fs::remove_all(verb.argv[0], ec);
        if (ec) return failed("remove", ec.message());
        return 0;
    case PrivVerb::Kind::MakeDir:
        fs::create_directories(verb.argv[0], ec);
        if (ec) return failed("mkdir", ec.message());
        return 0;
    }
    return 1;
}

}  // namespace tarvelle
