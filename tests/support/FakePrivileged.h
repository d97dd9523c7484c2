// The privileged runner (pkexec) replaced, through TARVELLE_PRIV_RUNNER, by a
// script that records each verb as one line and then answers as the helper
// would: its pid first, status 0. A test may make chosen verbs fail, be refused
// (the runner ends before the helper ran, as when the password is cancelled) or
// take a while.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/LaunchJobs.h"
#include "client/Paths.h"
#include "client/Privileged.h"
#include "support/ChildProcesses.h"
#include "support/TestSupport.h"

namespace tarvelle::test {

class FakePrivileged {
public:
    explicit FakePrivileged(const std::filesystem::path& dir)
        : mLog((dir / "priv.log").string()),
          mFail((dir / "priv.fail").string()),
          mRefuse((dir / "priv.refuse").string()),
          mSlow((dir / "priv.slow").string()),
          mRunner("TARVELLE_PRIV_RUNNER", (dir / "fake-runner").string()) {
        const auto listed = [](const std::string& file) {
            return "[ -f '" + file + "' ] && grep -qxF \"$*\" '" + file + "'";
        };
        // The runner is handed the helper's path first, then the verb.
        writeFile(dir / "fake-runner",
                  "#!/bin/sh\nshift\necho \"$*\" >> '" + mLog + "'\n" + listed(mRefuse) + " && exit 126\n" +
                      listed(mSlow) + " && sleep \"$(head -n1 '" + mSlow + ".for')\"\n" +
                      "perl -e 'print pack(\"L\", $ARGV[0])' $$\n" + listed(mFail) + " && exit 1\nexit 0\n",
                  0755);
        mSaved = PrivilegedExec::settings();
        PrivilegedSettings s;
        s.mode = PrivilegedSettings::Mode::Helper;
        PrivilegedExec::setSettings(s);
    }
    ~FakePrivileged() { PrivilegedExec::setSettings(mSaved); }
    FakePrivileged(const FakePrivileged&) = delete;
    FakePrivileged& operator=(const FakePrivileged&) = delete;

    std::vector<std::string> verbs() const {
        std::vector<std::string> out;
        std::ifstream in(mLog);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // The verbs logged after the first `from`.
    std::vector<std::string> verbsSince(std::size_t from) const {
        auto all = verbs();
        return {all.begin() + static_cast<long>(std::min(from, all.size())), all.end()};
    }
    void clear() { std::ofstream(mLog, std::ios::trunc); }

    // The verbs (as logged) that fail, are refused or are slow from now on; none: all go through.
    void failOn(const std::vector<std::string>& verbs) const { list(mFail, verbs); }
    void refuseOn(const std::vector<std::string>& verbs) const { list(mRefuse, verbs); }
    void slowOn(const std::vector<std::string>& verbs, std::chrono::milliseconds time) const {
        std::ofstream(mSlow + ".for") << time.count() / 1000.0 << "\n";
        list(mSlow, verbs);
    }

private:
    static void list(const std::string& file, const std::vector<std::string>& verbs) {
        std::ofstream out(file, std::ios::trunc);
        for (const std::string& v : verbs) out << v << "\n";
    }

    std::string mLog, mFail, mRefuse, mSlow;
    EnvOverride mRunner;
    PrivilegedSettings mSaved;
};

// tarvelled and whichprocd recorded as running jobs, as the launchd stand-in
// records them (their lists and pidfiles); this process stands in for both.
inline bool recordDaemonsRunning() {
    const auto self = LaunchJobs::Running{::getpid(), LaunchJobs::startTime(::getpid()).value_or(0)};
    std::filesystem::create_directories(Paths::runDir());
    for (const auto& [plist, label] : {std::pair{Paths::daemonPlist(), "vantorial.tarvelle.daemon"},
                                       std::pair{Paths::whichprocdPlist(), "vantorial.tarvelle.whichprocd"}}) {
        writeFile(plist, launchPlist(label, {"/bin/true"}, false));
        if (!LaunchJobs::writePidfile(Paths::pidFile(label), self)) return false;
    }
    return true;
}

}  // namespace tarvelle::test
