// ./scripts/run on the programs already built (TARVELLE_BUILD_DIR), in the
// TARVELLE_ROOT of the test, with the peer's real traffic left off.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/LaunchJobs.h"
#include "client/Paths.h"
#include "support/ChildProcesses.h"

namespace tarvelle::test {

class RunScript {
public:
    RunScript(const std::string& script, const std::string& buildDir, const std::string& logFile)
        : mBuild("TARVELLE_BUILD_DIR", buildDir), mLog(logFile) {
        mChild = std::make_unique<SpawnedChild>(script, std::vector<std::string>{script, "--netfilter", "off"}, mLog);
    }
    // Ends it as Ctrl-C would (SIGTERM: a program started in the background
    // may have SIGINT ignored, and bash then cannot catch it), when it still runs.
    ~RunScript() {
        if (running()) stop();
    }
    RunScript(const RunScript&) = delete;
    RunScript& operator=(const RunScript&) = delete;

    pid_t pid() const { return mChild->pid(); }
    std::string output() const {
        std::ifstream in(mLog);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Everything is started.
    bool ready(std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        return within(limit, [&] { return output().find("Ctrl-C stops everything.") != std::string::npos; });
    }
    bool running() const {
        if (mEnded) return false;
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    }
    // Signals it and waits: its wait status.
    int stop(int sig = SIGTERM) {
        ::kill(pid(), sig);
        return reap();
    }
    // Waits for its end: its wait status.
    int reap() {
        mEnded = true;
        return mChild->reap();
    }
    // Its child of this name (as /proc/PID/comm gives it), or 0.
    pid_t child(const std::string& name) const {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string dir = entry.path().string();
            std::ifstream comm(dir + "/comm"), stat(dir + "/stat");
            std::string c, line;
            if (!std::getline(comm, c) || c != name || !std::getline(stat, line)) continue;
            std::istringstream rest(line.substr(line.rfind(')') + 1));
            std::string state;
            pid_t parent = 0;
            if (rest >> state >> parent && parent == pid()) return static_cast<pid_t>(std::stol(entry.path().filename()));
        }
        return 0;
    }
    // The job of this label runs, as its pidfile records it.
    static bool jobRuns(const std::string& label) {
        const auto job = LaunchJobs::readPidfile(Paths::pidFile(label));
        return job && LaunchJobs::alive(*job);
    }

    template <class Cond>
    static bool within(std::chrono::milliseconds limit, Cond cond) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    EnvOverride mBuild;
    std::string mLog;
    std::unique_ptr<SpawnedChild> mChild;
    bool mEnded = false;
};

}  // namespace tarvelle::test
