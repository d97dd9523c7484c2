// The real package, installed as root into a temporary root, booted, checked
// and removed again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "RealInstall.h"
#include "Uninstaller.h"
#include "client/Paths.h"

using namespace tarvelle;
using namespace tarvelle::test;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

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
    RealInstall install;
    ASSERT_TRUE(install.unpacked.exitedWith(0)) << install.unpacked.err;
    RealInstall::makeMachineFolders();

    auto r = install.install();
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

    ASSERT_TRUE((r = install.boot()).exitedWith(0)) << r.out << r.err;
    // The installation passes the authorize checks (helpers and listed programs root's).
    r = run({Paths::authorizeProgram(), std::to_string(::getpid()), "auth"});
    EXPECT_TRUE(r.exitedWith(0)) << r.out << r.err;
    std::string clients;
    EXPECT_TRUE(RealInstall::waitFor([&] {
        clients = run({Paths::kpeerProgram(), "ctl", "clients"}, std::chrono::seconds(10)).out;
        return clients.find("tarvelled") != std::string::npos;
    })) << clients;
    EXPECT_TRUE(RealInstall::waitFor([] { return fs::exists(Paths::processPathSocket()); }));
    std::vector<pid_t> pids;
    for (const char* label : RealInstall::kLabels) {
        pids.push_back(RealInstall::recordedPid(label));
        EXPECT_TRUE(pids.back() > 1 && running(pids.back())) << label;
    }
    // Start at boot switched on, as the README tells the user (the same link by
    // hand where the machine has no systemctl).
    if (fs::exists(Paths::systemctlProgram())) {
        r = run({Paths::systemctlProgram(), "--root=" + install.root(), "enable", "tarvelle-launchctl-boot"});
        ASSERT_TRUE(r.exitedWith(0)) << r.out << r.err;
    } else {
        fs::create_directories(fs::path(Paths::bootUnitWantsLink()).parent_path());
        fs::create_symlink("/etc/systemd/system/tarvelle-launchctl-boot.service", Paths::bootUnitWantsLink());
    }
    ASSERT_TRUE(fs::is_symlink(Paths::bootUnitWantsLink()));

    r = run({Paths::uninstallerProgram(), "--text"}, std::chrono::seconds(120));
    EXPECT_TRUE(r.exitedWith(0)) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Tarvelle has been removed."));
    EXPECT_THAT(r.out, HasSubstr("groupdel tarvelle"));
    EXPECT_THAT(r.out, HasSubstr("~/.config/vantorial"));
    for (size_t i = 0; i < pids.size(); ++i)
        EXPECT_TRUE(RealInstall::waitFor([&] { return pids[i] <= 1 || !running(pids[i]); }))
            << RealInstall::kLabels[i];
    for (const auto& path : tarvelle::installer::Uninstaller::installedPaths())
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    // Nothing of it stays but the machine's own folders: no link to the removed
    // unit, no pidfile or lock in the run folder.
    for (const auto& entry : fs::recursive_directory_iterator(install.root()))
        if (!entry.is_directory()) ADD_FAILURE() << "left behind: " << entry.path();
}

// Every piece that is missing is put in place on every run, whatever the
// versions say, and success means all of it is there.
TEST(RealInstallTest, MissingMenuFolderFailsUntilItIsThereThenTheEntriesAreInstalled) {
    if (::geteuid() != 0) GTEST_SKIP() << "installs as root (into a temporary root)";
    RealInstall install;
    ASSERT_TRUE(install.unpacked.exitedWith(0)) << install.unpacked.err;
    RealInstall::makeMachineFolders();
    fs::remove_all(Paths::desktopEntriesDir());

    auto r = install.install();
    EXPECT_TRUE(r.exitedWith(1)) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Installation failed."));
    EXPECT_THAT(r.out, HasSubstr("menu entries"));
    EXPECT_THAT(r.out, Not(HasSubstr("main application")));
    EXPECT_TRUE(fs::exists(Paths::mainApplication()));

    fs::create_directories(Paths::desktopEntriesDir());
    r = install.install();
    EXPECT_TRUE(r.exitedWith(0)) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Installation completed successfully."));
    EXPECT_TRUE(fs::is_regular_file(Paths::appDesktopEntry()));
    EXPECT_TRUE(fs::is_regular_file(Paths::agentDesktopEntry()));
}

}  // namespace
