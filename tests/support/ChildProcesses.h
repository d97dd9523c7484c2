#pragma once
// Small helpers for tests that need real processes and private folders.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace tarvelle::test {

// A fresh folder under the temporary directory, removed with everything in it.
class TempDir {
public:
    explicit TempDir(const char* prefix = "tvt") {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        mPath = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(mPath, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return mPath; }
    std::string operator/(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

// Sets an environment variable for the life of the object.
class EnvOverride {
public:
    EnvOverride(const char* name, const std::string& value) : mName(name) {
        if (const char* old = ::getenv(name)) mOld = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvOverride() {
        if (mOld)
            ::setenv(mName.c_str(), mOld->c_str(), 1);
        else
            ::unsetenv(mName.c_str());
    }
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    std::string mName;
    std::optional<std::string> mOld;
};

// A child that runs `program` with the given argv (argv[0] included). The
// constructor returns once exec has happened; the destructor kills and reaps.
// stdoutFile, when given, receives the child's standard output.
class SpawnedChild {
public:
    SpawnedChild(const std::string& program, const std::vector<std::string>& argv,
                 const std::string& stdoutFile = {}) {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        const int out = stdoutFile.empty() ? -1 : ::open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        mPid = ::fork();
        if (mPid < 0) throw std::runtime_error("fork failed");
        if (mPid == 0) {
            if (out >= 0) ::dup2(out, STDOUT_FILENO);
            ::execv(program.c_str(), args.data());
            const int err = errno;
            (void)!::write(fds[1], &err, sizeof err);
            ::_exit(127);
        }
        ::close(fds[1]);
        if (out >= 0) ::close(out);
        int err = 0;
        ssize_t n;
        do n = ::read(fds[0], &err, sizeof err);
        while (n < 0 && errno == EINTR);
        ::close(fds[0]);
        if (n > 0) {
            reap();
            throw std::runtime_error("exec failed: " + program);
        }
    }
    ~SpawnedChild() {
        if (mPid > 0) {
            ::kill(mPid, SIGCONT);
            ::kill(mPid, SIGKILL);
            reap();
        }
    }
    SpawnedChild(const SpawnedChild&) = delete;
    SpawnedChild& operator=(const SpawnedChild&) = delete;

    pid_t pid() const { return mPid; }

    // Waits for the child to end; its wait status.
    int reap() {
        int status = 0;
        while (::waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
        }
        mPid = -1;
        return status;
    }

private:
    pid_t mPid = -1;
};

// Running and not a zombie (a stopped job still counts as running).
inline bool running(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// A process that has ended and been reaped: its id names no process.
inline pid_t endedProcessId() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return pid;
}

// An ended child not yet reaped (a zombie); reaped by the destructor.
class Zombie {
public:
    Zombie() {
        mPid = ::fork();
        if (mPid == 0) ::_exit(0);
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(mPid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
    }
    ~Zombie() {
        int status;
        ::waitpid(mPid, &status, 0);
    }
    Zombie(const Zombie&) = delete;
    Zombie& operator=(const Zombie&) = delete;
    pid_t pid() const { return mPid; }

private:
    pid_t mPid;
};

}  // namespace tarvelle::test
