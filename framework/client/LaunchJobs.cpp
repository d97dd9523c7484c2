/*
 * Reads and writes pidfiles that record a running launch job as its pid and its process start
 * time. It also checks a record against /proc. isRunning runs the whole chain: it reads the
 * property list's Label, takes the pidfile named after it, and compares the recorded start time
 * with the live one from /proc/PID/stat. A pid that now belongs to another process has a different
 * start time, so it does not count as the job.
 */
#include "client/LaunchJobs.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "client/Paths.h"
#include "client/PlistFile.h"

namespace tarvelle {

std::optional<unsigned long long> LaunchJobs::startTime(pid_t pid) {
    std::ifstream in(Paths::procDir() + "/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    // The name in parentheses may hold blanks and parentheses itself.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    std::vector<std::string> fields;  // fields[0] is the state (field 3)
    while (rest >> field) fields.push_back(field);
    // fields[19] is field 22, the start time. A zombie ("Z") or dead ("X") process counts as gone
    // even though its stat file still exists.
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
    return std::strtoull(fields[19].c_str(), nullptr, 10);
}

std::optional<LaunchJobs::Running> LaunchJobs::readPidfile(const std::string& path) {
    std::ifstream in(path);
    long pid = 0;
    unsigned long long start = 0;
    // A pid of 0, a negative pid or pid 1 is refused, so a damaged pidfile never names init.
    if (!(in >> pid >> start) || pid <= 1) return std::nullopt;
    return Running{static_cast<pid_t>(pid), start};
}

bool LaunchJobs::writePidfile(const std::string& path, const Running& job) {
    // The temp file sits beside the target, so the rename stays within one filesystem and replaces
    // the file in one step.
    const std::string temp = path + ".new";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << job.pid << "\n" << job.start << "\n";
        if (!out.flush()) return false;
    }
    return std::rename(temp.c_str(), path.c_str()) == 0;
}

bool LaunchJobs::alive(const Running& job) {
    const auto start = startTime(job.pid);
    return start && *start == job.start;
}

std::optional<std::string> LaunchJobs::label(const std::string& plistPath) {
    const auto list = PlistFile::read(plistPath);
    if (!list) return std::nullopt;
    return list->string("Label");
}

bool LaunchJobs::isRunning(const std::string& plistPath) {
    const auto name = label(plistPath);
    // A Label that is empty or holds '/' is refused, so the pidfile path cannot leave the run
    // folder.
    if (!name || name->empty() || name->find('/') != std::string::npos) return false;
    const auto job = readPidfile(Paths::pidFile(*name));
    return job && alive(*job);
}

}  // namespace tarvelle
