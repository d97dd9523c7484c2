// The real payload, installed as root into a temporary root, booted, checked
// and removed again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/ChildProcesses.h"
#include "support/TestSupport.h"
#include "Uninstaller.h"
#include "client/Paths.h"

using namespace tarvelle;
using namespace tarvelle::test;
using ::testing::HasSubstr;

namespace {

const char* kLabels[] = {"vantorial.tarvelle.kpeer", "vantorial.tarvelle.whichprocd", "vantorial.tarvelle.daemon"};

pid_t recordedPid(const char* label) {
    std::ifstream in(Paths::pidFile(label));
    long pid = 0;
    return (in >> pid) ? static_cast<pid_t>(pid) : 0;
}

template <class Condition>
bool waitFor(Condition condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

// Whatever a failed test left running is stopped.
struct StopJobsAtExit {
    ~StopJobsAtExit() {
        for (const char* label : kLabels)
            if (const pid_t pid = recordedPid(label); pid > 1 && running(pid)) ::kill(pid, SIGKILL);
    }
};

// Every installed item belongs to root and no one else may change it; folders
// and programs 0755, everything else 0644.
void expectRootsModes(const std::string& path) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, 0u) << path;
    EXPECT_EQ(st.st_gid, 0u) << path;
    if (S_ISLNK(st.st_mode)) return;
    const mode_t mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode) || (st.st_mode & S_IXUSR))
        EXPECT_EQ(mode, 0755u) << path;
    else
        EXPECT_EQ(mode, 0644u) << path;
}

TEST(RealInstallTest, PayloadInstallsBootsAndUninstalls) {
    if (::geteuid() != 0) GTEST_SKIP() << "installs as root (into a temporary root)";
    tarvelle::test::TempDir work("tvt-install");
    const std::string out = work / "out";
    auto r = run({TARVELLE_SOURCE_DIR "/scripts/package", TARVELLE_BUILD_DIR, out});
    ASSERT_TRUE(r.exitedWith(0)) << r.out << r.err;
    EXPECT_TRUE(fs::exists(out + "/tarvelle-" TARVELLE_VERSION ".tar.gz"));

    tarvelle::test::EnvOverride root("TARVELLE_ROOT", work / "root");
    tarvelle::test::EnvOverride sudo("SUDO_UID", "");
    ::unsetenv("SUDO_UID");
    ::unsetenv("PKEXEC_UID");
    // The machine's own folders, which its desktop, polkit and systemd packages make.
    for (const auto& file : {Paths::appDesktopEntry(), Paths::polkitPolicyFile(), Paths::bootUnitFile()})
        fs::create_directories(fs::path(file).parent_path());
    StopJobsAtExit stopJobs;

    r = run({out + "/payload/installer", "--text"}, std::chrono::seconds(120));
    ASSERT_TRUE(r.exitedWith(0)) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Installation completed successfully."));

    const std::vector<std::string> items = {
        Paths::kpeerProgram(), Paths::kpeerPlist(), Paths::frameworksDir() + "/libtarvelle-core.so.0",
        Paths::pluginsDir() + "/Plugin (Policydesk).bundle/Contents/Linux/Plugin (Policydesk).so",
        Paths::ruleFile(), Paths::logsDir(), Paths::utilitiesDir() + "/tarvelled", Paths::daemonPlist(),
        Paths::utilitiesDir() + "/whichprocd", Paths::whichprocdPlist(), Paths::uninstallerProgram(),
        Paths::mainApplication(), Paths::menubarAgent(), Paths::runflagProgram(), Paths::authorizeProgram(),
        Paths::privHelper(), Paths::launchctlProgram(), Paths::polkitPolicyFile(), Paths::bootUnitFile(),
        Paths::appDesktopEntry(), Paths::agentDesktopEntry()};
    for (const auto& item : items) EXPECT_TRUE(fs::exists(item)) << item;
    for (const auto& top : tarvelle::installer::Uninstaller::installedPaths()) {
        if (!fs::exists(fs::symlink_status(top))) continue;
        expectRootsModes(top);
        if (fs::is_directory(fs::symlink_status(top)))
            for (const auto& entry : fs::recursive_directory_iterator(top)) expectRootsModes(entry.path());
    }

    // The lists name /opt/tarvelle; under the temporary root they name its programs.
    for (const auto& list : {Paths::kpeerPlist(), Paths::whichprocdPlist(), Paths::daemonPlist()}) {
        std::string text = readFile(list);
        const std::string from = "<string>/opt/tarvelle/";
        text.replace(text.find(from), from.size(), "<string>" + Paths::supportDir() + "/");
        writeFile(list, text, 0644);
        r = run({Paths::runflagProgram(), list, "true"});
        ASSERT_TRUE(r.exitedWith(0)) << r.out << r.err;
    }
    // The installation passes the authorize checks (helpers and listed programs root's).
    r = run({Paths::authorizeProgram(), std::to_string(::getpid()), "auth"});
    EXPECT_TRUE(r.exitedWith(0)) << r.out << r.err;
    r = run({Paths::launchctlProgram(), "boot"}, std::chrono::seconds(60));
    ASSERT_TRUE(r.exitedWith(0)) << r.out << r.err;
    std::string clients;
    EXPECT_TRUE(waitFor([&] {
        clients = run({Paths::kpeerProgram(), "ctl", "clients"}, std::chrono::seconds(10)).out;
        return clients.find("tarvelled") != std::string::npos;
    })) << clients;
    EXPECT_TRUE(waitFor([] { return fs::exists(Paths::processPathSocket()); }));
    std::vector<pid_t> pids;
    for (const char* label : kLabels) {
        pids.push_back(recordedPid(label));
        EXPECT_TRUE(pids.back() > 1 && running(pids.back())) << label;
    }

    r = run({Paths::uninstallerProgram(), "--text"}, std::chrono::seconds(120));
    EXPECT_TRUE(r.exitedWith(0)) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Tarvelle has been removed."));
    for (size_t i = 0; i < pids.size(); ++i)
        EXPECT_TRUE(waitFor([&] { return pids[i] <= 1 || !running(pids[i]); })) << kLabels[i];
    for (const auto& path : tarvelle::installer::Uninstaller::installedPaths())
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    // Nothing of it stays but the run folder's leftovers and the machine's folders.
    for (const auto& entry : fs::recursive_directory_iterator(work / "root"))
        if (!entry.is_directory() && entry.path().string().find("/run/tarvelle/") == std::string::npos)
            ADD_FAILURE() << "left behind: " << entry.path();
}

}  // namespace
