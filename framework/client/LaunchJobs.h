#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace tarvelle {

// The launchd stand-in's record of a running job: a pidfile in the run folder
// named after the job's Label, holding "pid\nstart time\n". The start time
// (field 22 of /proc/PID/stat) tells the job from an unrelated process that got
// the same pid later. tarvelle-launchctl writes these; the applications read
// them to leave a running job alone.
class LaunchJobs {
public:
    struct Running {
        pid_t pid = 0;
        unsigned long long start = 0;
    };

    // The process's start time; none when it is gone or a zombie.
    static std::optional<unsigned long long> startTime(pid_t pid);
    static std::optional<Running> readPidfile(const std::string& path);
    // Written beside and renamed into place, so a reader never sees half of it.
    static bool writePidfile(const std::string& path, const Running& job);
    static bool alive(const Running& job);
    // The list's Label; none when it cannot be read.
    static std::optional<std::string> label(const std::string& plistPath);
    // The job of this property list runs now, as its pidfile records it.
    static bool isRunning(const std::string& plistPath);
};

}  // namespace tarvelle
