#pragma once
// The real package, unpacked from its tarball as root (as the README tells a
// user) into a temporary folder and installed into a temporary root there.
// Needs root, the packaged build (TARVELLE_TEST_PACKAGE, TARVELLE_VERSION) and
// the ctest fixture that makes it. Jobs the installation started are stopped
// at the end.

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/ChildProcesses.h"
#include "support/TestSupport.h"
#include "client/Paths.h"

namespace tarvelle::test {

class RealInstall {
public:
    static constexpr const char* kLabels[] = {"vantorial.tarvelle.kpeer", "vantorial.tarvelle.whichprocd",
                                              "vantorial.tarvelle.daemon"};

    RealInstall() {
        // The installer adds the user sudo or pkexec ran it for to the group; nobody here.
        ::unsetenv("SUDO_UID");
        ::unsetenv("PKEXEC_UID");
        unpacked = run({"/bin/tar", "-xzf", tarball(), "-C", mWork.path()}, std::chrono::seconds(120));
    }
    ~RealInstall() {
        for (const char* label : kLabels)
            if (const pid_t pid = recordedPid(label); pid > 1 && running(pid)) ::kill(pid, SIGKILL);
    }
    RealInstall(const RealInstall&) = delete;
    RealInstall& operator=(const RealInstall&) = delete;

    static std::string tarball() { return TARVELLE_TEST_PACKAGE "/tarvelle-" TARVELLE_VERSION ".tar.gz"; }
    std::string payload() const { return mWork / "tarvelle-" TARVELLE_VERSION; }
    std::string root() const { return mWork / "root"; }
    const std::string& work() const { return mWork.path(); }

    // The folders the machine itself has: desktop menus, polkit, systemd.
    static void makeMachineFolders() {
        for (const auto& file : {Paths::appDesktopEntry(), Paths::polkitPolicyFile(), Paths::bootUnitFile()})
            fs::create_directories(fs::path(file).parent_path());
    }

    RunResult install() const { return run({payload() + "/installer", "--text"}, std::chrono::seconds(120)); }

    // The lists name /opt/tarvelle: pointed at the temporary root's programs,
    // switched to RunAtLoad, and started as the boot unit would.
    RunResult boot() const {
        for (const auto& list : {Paths::kpeerPlist(), Paths::whichprocdPlist(), Paths::daemonPlist()}) {
            std::string text = readFile(list);
            const std::string from = "<string>/opt/tarvelle/";
            text.replace(text.find(from), from.size(), "<string>" + Paths::supportDir() + "/");
            writeFile(list, text, 0644);
            const RunResult r = run({Paths::runflagProgram(), list, "true"});
            if (!r.exitedWith(0)) return r;
        }
        return run({Paths::launchctlProgram(), "boot"}, std::chrono::seconds(60));
    }

    static pid_t recordedPid(const char* label) {
        std::ifstream in(Paths::pidFile(label));
        long pid = 0;
        return (in >> pid) ? static_cast<pid_t>(pid) : 0;
    }

    template <class Condition>
    static bool waitFor(Condition condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return condition();
    }

    RunResult unpacked;

private:
    TempDir mWork{"tvt-install"};
    EnvOverride mRoot{"TARVELLE_ROOT", mWork / "root"};
    EnvOverride mSudo{"SUDO_UID", ""};
    EnvOverride mPkexec{"PKEXEC_UID", ""};
};

}  // namespace tarvelle::test
