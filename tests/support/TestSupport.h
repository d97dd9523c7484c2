/*
 * Helpers that run a program as a child process and capture what it prints, plus small file
 * utilities for building test fixtures. run() starts argv with posix_spawn and sends stdout and
 * stderr into two unlinked scratch files made by scratchFd(). It waits for the child, polling when
 * given a limit and killing the child once the limit passes. It then reads both files back through
 * readFd(), which rewinds and closes each descriptor. writeFile, readFile, installTool and
 * launchPlist create the files a test expects to find.
 */
#pragma once

// Small helpers for tests that run our programs under a temporary TARVELLE_ROOT.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/TempRoot.h"

extern char** environ;

namespace tarvelle::test {

namespace fs = std::filesystem;

struct RunResult {
    // Stays -1 when posix_spawn fails, and WIFEXITED is false for -1, so exitedWith then returns
    // false for any code.
    int status = -1;  // wait status
    std::string out;
    std::string err;
    bool timedOut = false;  // killed after the limit given to run()
    bool exitedWith(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

inline std::string readFd(int fd) {
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

inline int scratchFd() {
    char name[] = "/tmp/tarvelle-out-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::unlink(name);
    return fd;
}

// Runs argv (no shell) with this process's environment and waits for it;
// with a limit, a program still running after it is killed.
inline RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds limit = {}) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int out = scratchFd(), err = scratchFd();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    RunResult result;
    pid_t pid;
    // posix_spawn does not search PATH, so args[0] must be a full or relative path to the program.
    if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // With no limit the wait blocks; with a limit, WNOHANG returns 0 while the child runs,
            // and the loop sleeps 5 ms between polls.
            const pid_t done = ::waitpid(pid, &result.status, limit.count() > 0 ? WNOHANG : 0);
            if (done == pid || (done < 0 && errno != EINTR)) break;
            if (done == 0 && std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid, SIGKILL);
                result.timedOut = true;
                // A zero limit makes the next waitpid block until the killed child is reaped, so
                // status always ends as a real wait status.
                limit = {};  // now wait for it to go
            } else if (done == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = readFd(out);
    result.err = readFd(err);
    return result;
}

inline void writeFile(const fs::path& path, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(path.parent_path());
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << text;
    }
    ::chmod(path.c_str(), mode);
}

inline std::string readFile(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Puts a built program where Paths expects the installed one.
inline void installTool(const std::string& built, const std::string& installed) {
    fs::create_directories(fs::path(installed).parent_path());
    fs::create_symlink(built, installed);
}

inline std::string launchPlist(const std::string& label, const std::vector<std::string>& args, bool runAtLoad) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        "\t<key>Label</key>\n\t<string>" + label + "</string>\n\t<key>ProgramArguments</key>\n\t<array>\n";
    for (const auto& a : args) xml += "\t\t<string>" + a + "</string>\n";
    xml += "\t</array>\n\t<key>RunAtLoad</key>\n\t<" + std::string(runAtLoad ? "true" : "false") + "/>\n</dict>\n</plist>\n";
    return xml;
}

}  // namespace tarvelle::test
