/*
 * Tests the installer and the uninstaller end to end. Each test builds a payload at version 1.0
 * and the machine's own folders, then runs InstallerController or TarvelleInstaller with a
 * RecordingRunner, which records each helper verb and carries it out on the file system, and
 * RecordingAlerts, which keeps the alerts. The tests check the order of the steps, the version
 * rule for the versioned items, how required, folder and further failures end a run, who joins the
 * peer's group, and how uninstall stops the jobs and removes the paths.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "support/ChildProcesses.h"
#include "InstallerTestSupport.h"
#include "TarvelleInstaller.h"
#include "Uninstaller.h"
#include "client/TarvelleException.h"

using namespace tarvelle;
using namespace tarvelle::installer;
using namespace tarvelle::test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;

namespace {

// The message of the final alert; kFailure is also the message of the running-peer alert.
const std::string kSuccess = "Installation completed successfully.";
const std::string kFailure = "Installation failed.";

class InstallerStepsTest : public ::testing::Test {
protected:
    void SetUp() override {
        makePayload(mPayload.path());
        makeMachineFolders();
    }
    // One run of the installer as its controller makes it; the exit status.
    int runInstaller() {
        // Cleared so that verbs.back() and shown[0] refer to this run only, even when a test runs
        // the installer twice.
        mRunner.verbs.clear();
        mAlerts.shown.clear();
        // A new controller on each run, sharing the fixture's runner and alerts.
        InstallerController controller({mPayload.path(), &mRunner, &mAlerts});
        return controller.awakeFromNib();
    }
    std::vector<std::string> alertMessages() const {
        std::vector<std::string> out;
        for (const auto& a : mAlerts.shown) out.push_back(a.message);
        return out;
    }
    // Empties the temporary root, as a machine Tarvelle was never installed on.
    void freshRoot() {
        // Only the entries are removed, so the root folder itself stays; the machine folders go
        // with them and are made again.
        for (const auto& entry : fs::directory_iterator(mRoot.path())) fs::remove_all(entry.path());
        makeMachineFolders();
    }
    bool copiedAny(const std::string& installed) const {
        const auto c = mRunner.copied();
        return std::find(c.begin(), c.end(), installed) != c.end();
    }

    tarvelle::test::TempRoot mRoot;
    tarvelle::test::TempDir mPayload{"tvt-payload"};
    RecordingRunner mRunner;
    RecordingAlerts mAlerts;
};

// Nothing installed yet, so every step has to copy its items.
TEST_F(InstallerStepsTest, FreshMachineGetsEveryItem) {
    EXPECT_EQ(runInstaller(), 0);
    ASSERT_THAT(alertMessages(), ElementsAre(kSuccess));
    EXPECT_EQ(mAlerts.shown[0].button, "OK");
    EXPECT_EQ(mAlerts.shown[0].style, Alert::Style::Informational);
    // Each payload file holds "packaged " plus its relative path, so a match shows it came from
    // the matching place in the payload.
    for (const auto& file : layoutFiles()) {
        SCOPED_TRACE(file);
        EXPECT_EQ(readFile(file), "packaged " + relative(file));
    }
    for (const auto& item : versionedItems()) EXPECT_EQ(TarvelleInstaller::bundleVersion(item), "1.0");
    EXPECT_TRUE(fs::is_directory(Paths::logsDir()));
    // The required steps in their order, before everything else; the plug-ins in theirs.
    const auto copied = mRunner.copied();
    // Copies 0, 2 and 3 to 7 are checked below: the peer, the frameworks, the four plug-in bundles
    // in pluginBundles order, then the rule file.
    ASSERT_GE(copied.size(), 8u);
    EXPECT_EQ(copied[0], Paths::kpeerProgram());
    EXPECT_EQ(copied[2], Paths::frameworksDir());
    EXPECT_EQ(std::vector<std::string>(copied.begin() + 3, copied.begin() + 7), pluginBundles());
    EXPECT_EQ(copied[7], Paths::ruleFile());
    // Every verb names its paths after "--"; the peer's group is made.
    for (const auto& v : mRunner.verbs) {
        // The group verb takes a uid or nothing, never "--".
        if (v[0] != "group") {
            EXPECT_EQ(v[1], "--") << v[0];
        }
    }
    // A bare group verb may come anywhere; one with a uid must be the last verb.
    EXPECT_TRUE(mRunner.ran({"group"}) || mRunner.verbs.back()[0] == "group");
}

TEST_F(InstallerStepsTest, SecondRunCopiesOnlyTheAlwaysItems) {
    ASSERT_EQ(runInstaller(), 0);
    // Changing the installed rules shows that the second run leaves an existing rule file alone.
    writeFile(Paths::ruleFile(), "the user's rules");
    ASSERT_EQ(runInstaller(), 0);
    EXPECT_THAT(alertMessages(), ElementsAre(kSuccess));
    // Installed and packaged versions are both 1.0, so neither the items nor their version lists
    // are copied.
    for (const auto& item : versionedItems()) {
        EXPECT_FALSE(copiedAny(item)) << item;
        EXPECT_FALSE(copiedAny(Paths::versionInfo(item))) << item;
    }
    EXPECT_FALSE(copiedAny(Paths::ruleFile()));
    EXPECT_EQ(readFile(Paths::ruleFile()), "the user's rules");
    // These are copied again on every run, whatever is installed.
    EXPECT_THAT(mRunner.copied(),
                IsSupersetOf({Paths::frameworksDir(), Paths::utilitiesDir() + "/tarvelled", Paths::daemonPlist(),
                              Paths::utilitiesDir() + "/whichprocd", Paths::whichprocdPlist(), Paths::uninstallerProgram(),
                              Paths::runflagProgram(), Paths::authorizeProgram(), Paths::privHelper(),
                              Paths::launchctlProgram(), Paths::polkitPolicyFile(), Paths::bootUnitFile(),
                              Paths::kpeerPlist(), Paths::appDesktopEntry(), Paths::agentDesktopEntry()}));
    EXPECT_THAT(mRunner.copied(), IsSupersetOf(pluginBundles()));
    // The logs folder is there now: not made again.
    EXPECT_FALSE(mRunner.ran({"mkdir", "--", Paths::logsDir()}));
}

// A versioned item is copied only when both version lists give a version and the two differ, in
// either direction.
TEST_F(InstallerStepsTest, VersionDecidesTheVersionedItems) {
    const struct {
        const char* what;
        std::string installed;  // version list beside the installed item; "-" for none
        std::string packaged;
        bool copied;
    } cases[] = {
        {"same version", "1.0", "1.0", false},
        {"older package", "2.0", "1.0", true},
        {"newer package", "1.0", "1.1", true},
        {"installed list without a version", "", "1.0", false},
        {"installed item without a list", "-", "1.0", false},
        {"package without a version", "1.0", "", false},
    };
    // The first run installs everything, so every case starts from installed items.
    ASSERT_EQ(runInstaller(), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& item : versionedItems()) {
            const std::string list = Paths::versionInfo(item);
            // "-" removes the list beside the installed item, which counts as having no version.
            if (c.installed == "-")
                fs::remove(list);
            else
                writeFile(list, versionList(c.installed));
            // The packaged list sits at the same relative place in the payload.
            writeFile(mPayload.path() + relative(list), versionList(c.packaged));
        }
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(runInstaller(), 0);
        const std::string log = ::testing::internal::GetCapturedStdout();
        for (const auto& item : versionedItems()) {
            EXPECT_EQ(copiedAny(item), c.copied) << item;
        }
        if (std::string(c.what) == "older package") {
            EXPECT_THAT(log, HasSubstr("replacing version 2.0 with the older 1.0"));
        }
    }
}

// A listener on the peer's socket makes the peer count as loaded.
TEST_F(InstallerStepsTest, RunningPeerStopsANewPeerInstallation) {
    FakePeerSocket peer;
    EXPECT_TRUE(Uninstaller::isKextLoaded());
    // The peer alert (button "Okay") is followed by the final failure alert, and no verb runs at
    // all.
    EXPECT_EQ(runInstaller(), 1);
    ASSERT_THAT(alertMessages(), ElementsAre(kFailure, kFailure));
    EXPECT_EQ(mAlerts.shown[0].informative,
              "The kernel extension needs to be installed but another version is already loaded. Can not proceed.");
    EXPECT_EQ(mAlerts.shown[0].button, "Okay");
    EXPECT_EQ(mAlerts.shown[1].button, "OK");
    EXPECT_TRUE(mRunner.verbs.empty());

    // With the same peer version installed, it is not replaced and the rest goes on.
    writeFile(Paths::kpeerProgram(), "installed peer");
    writeFile(Paths::versionInfo(Paths::kpeerProgram()), versionList("1.0"));
    EXPECT_EQ(runInstaller(), 0);
    EXPECT_FALSE(copiedAny(Paths::kpeerProgram()));
}

// Without a listener, connect fails.
TEST_F(InstallerStepsTest, NoPeerMeansNotLoaded) { EXPECT_FALSE(Uninstaller::isKextLoaded()); }

TEST_F(InstallerStepsTest, ExistingLogsFolderIsLeftAlone) {
    // A log already inside the folder must survive the run.
    writeFile(Paths::logsDir() + "/0000-0001/old.vtlog", "old log");
    ASSERT_EQ(runInstaller(), 0);
    EXPECT_FALSE(mRunner.ran({"mkdir", "--", Paths::logsDir()}));
    EXPECT_EQ(readFile(Paths::logsDir() + "/0000-0001/old.vtlog"), "old log");
}

// Each required step has its own reason code; when it fails, install throws and no later step
// runs.
TEST_F(InstallerStepsTest, FailedRequiredStepNamesItsReasonAndStopsThere) {
    const struct {
        std::string failingCopy;
        std::string reason;
    } cases[] = {
        {Paths::kpeerProgram(), "Something went wrong. [101]"},
        {Paths::frameworksDir(), "Something went wrong. [201]"},
        {pluginBundles()[1], "Something went wrong. [203]"},  // one bundle of four is enough
        {Paths::ruleFile(), "Something went wrong. [102]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        // A fresh root each time, so files from an earlier case cannot make a step skip its copy.
        freshRoot();
        RecordingRunner runner;
        // Only the copy whose destination is this case's path fails.
        runner.fails = [&](const std::vector<std::string>& v) { return v[0] == "copy" && v[3] == c.failingCopy; };
        RecordingAlerts alerts;
        // The installer is used directly so that its exception can be caught.
        TarvelleInstaller installer({mPayload.path(), &runner, &alerts});
        try {
            installer.install(nullptr);
            ADD_FAILURE() << "no exception";
        } catch (const InstallationException& e) {
            EXPECT_EQ(e.name(), "InstallationException");
            EXPECT_EQ(e.reason(), c.reason);
        }
        // Nothing after the failed step: no daemon, no helpers.
        const auto copied = runner.copied();
        EXPECT_EQ(std::count(copied.begin(), copied.end(), Paths::utilitiesDir() + "/tarvelled"), 0);
        EXPECT_FALSE(runner.ran({"group"}));
        // The plug-in step tries all four bundles before it fails.
        if (c.failingCopy == pluginBundles()[1]) {
            EXPECT_THAT(copied, IsSupersetOf(pluginBundles()));
        }

        // The controller turns it into the failure alert with the reason.
        InstallerController controller({mPayload.path(), &runner, &alerts});
        EXPECT_EQ(controller.awakeFromNib(), 1);
        ASSERT_FALSE(alerts.shown.empty());
        EXPECT_EQ(alerts.shown.back().message, kFailure);
        EXPECT_THAT(alerts.shown.back().informative, HasSubstr(c.reason));
    }
}

// A folder that cannot be made ends the run with its own alert and code: [-001] for most folders,
// [-003] for the rules folder, [-002] when the mkdir answered but no folder appeared.
TEST_F(InstallerStepsTest, FolderThatCannotBeMadeEndsTheRun) {
    const struct {
        std::string folder;
        std::string message;
        int failFromAttempt;  // 1: the first mkdir of the folder fails
    } cases[] = {
        {Paths::frameworksDir(), "Failed to create the '" + Paths::frameworksDir() + "/' directory'. [-001]", 1},
        {Paths::logsDir(), "Failed to create the '" + Paths::logsDir() + "/' directory'. [-001]", 1},
        {Paths::pluginsDir(), "Failed to create the '" + Paths::pluginsDir() + "/' directory'. [-001]", 1},
        {Paths::rulesDir(), "Failed to create the '" + Paths::rulesDir() + "/' directory'. [-003]", 1},
        {Paths::utilitiesDir(), "Failed to create the '" + Paths::utilitiesDir() + "/' directory'. [-001]", 1},
        // The daemon's step answered but made nothing: the helper daemon's own message.
        {Paths::utilitiesDir(), "Failed to create the '" + Paths::utilitiesDir() + "/' directory'. [-002]", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        freshRoot();
        RecordingRunner runner;
        int attempts = 0;
        // Matches only the mkdir of this case's folder.
        auto mine = [&](const std::vector<std::string>& v) { return v[0] == "mkdir" && v[2] == c.folder; };
        // Attempts are counted only for this folder; with failFromAttempt 2, the first mkdir gets
        // past fails and the second one fails.
        runner.fails = [&](const std::vector<std::string>& v) { return mine(v) && ++attempts >= c.failFromAttempt; };
        // Any mkdir of the folder that is not failed answers done but makes nothing, so the folder
        // never appears.
        runner.pretends = [&](const std::vector<std::string>& v) { return mine(v); };
        RecordingAlerts alerts;
        InstallerController controller({mPayload.path(), &runner, &alerts});
        EXPECT_EQ(controller.awakeFromNib(), 1);
        // The Quit alert ends the run, so no final alert follows it.
        ASSERT_EQ(alerts.shown.size(), 1u) << "no final alert after it";
        EXPECT_EQ(alerts.shown[0].message, "Create directory failed.");
        EXPECT_EQ(alerts.shown[0].informative, c.message);
        EXPECT_EQ(alerts.shown[0].button, "Quit");
        EXPECT_FALSE(runner.ran({"group"}));
    }
}

TEST_F(InstallerStepsTest, FailedFurtherStepsAreReported) {
    // The daemon binary and the boot unit fail to copy; the other steps go through.
    mRunner.fails = [](const std::vector<std::string>& v) {
        return v[0] == "copy" && (v[3].ends_with("/tarvelled") || v[3] == Paths::bootUnitFile());
    };
    EXPECT_EQ(runInstaller(), 1);
    ASSERT_THAT(alertMessages(), ElementsAre(kFailure));
    // The final alert names each failed further step, and only those.
    EXPECT_THAT(mAlerts.shown[0].informative, HasSubstr("background daemon"));
    EXPECT_THAT(mAlerts.shown[0].informative, HasSubstr("polkit policy and boot unit"));
    EXPECT_THAT(mAlerts.shown[0].informative, Not(HasSubstr("menu-bar agent")));
    // One failed command fails its step, but the rest of the step still ran.
    EXPECT_TRUE(copiedAny(Paths::daemonPlist()));
    EXPECT_TRUE(copiedAny(Paths::polkitPolicyFile()));
    // The later steps ran.
    EXPECT_TRUE(copiedAny(Paths::privHelper()));
}

// As root, only a plain, nonzero SUDO_UID is added to the group; otherwise the group verb is bare
// and the final alert gives the usermod command instead.
TEST_F(InstallerStepsTest, InstallingUserJoinsThePeersGroup) {
    const struct {
        const char* sudoUid;
        std::vector<std::string> verb;
        const char* note;
    } cases[] = {
        {"1000", {"group", "1000"}, "You were added to the group \"tarvelle\""},
        {nullptr, {"group"}, "usermod -a -G tarvelle USER"},
        {"0", {"group"}, "usermod -a -G tarvelle USER"},
        {"1000; rm -rf /", {"group"}, "usermod -a -G tarvelle USER"},
    };
    // As a user, installingUser answers the caller, so SUDO_UID would never be read.
    if (::geteuid() != 0) GTEST_SKIP() << "as a user, the installer always adds that user";
    // PKEXEC_UID is taken away so that only SUDO_UID decides.
    tarvelle::test::EnvOverride noPkexec("PKEXEC_UID", "");
    ::unsetenv("PKEXEC_UID");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sudoUid ? c.sudoUid : "none");
        tarvelle::test::EnvOverride sudo("SUDO_UID", c.sudoUid ? c.sudoUid : "");
        if (!c.sudoUid) ::unsetenv("SUDO_UID");
        ASSERT_EQ(runInstaller(), 0);
        // The group verb is the last verb of the run.
        EXPECT_EQ(mRunner.verbs.back(), c.verb);
        EXPECT_THAT(mAlerts.shown.back().informative, HasSubstr(c.note));
    }
}

TEST_F(InstallerStepsTest, UninstallStopsFirstThenRemovesEveryPath) {
    ASSERT_EQ(runInstaller(), 0);
    RecordingRunner runner;
    std::vector<std::string> failures;
    // Every installed path is there, so each stop and each removal runs.
    EXPECT_TRUE(Uninstaller::uninstall(runner, &failures));
    EXPECT_TRUE(failures.empty());
    // The two launchd jobs, then the peer, are stopped before anything is removed.
    ASSERT_GE(runner.verbs.size(), 3u);
    EXPECT_EQ(runner.verbs[0], (std::vector<std::string>{"launchctl", "unload", Paths::daemonPlist()}));
    EXPECT_EQ(runner.verbs[1], (std::vector<std::string>{"launchctl", "unload", Paths::whichprocdPlist()}));
    EXPECT_EQ(runner.verbs[2], (std::vector<std::string>{"kpeer", "unload"}));
    // The helper that a user's removals run through is removed last.
    EXPECT_EQ(runner.verbs.back(), (std::vector<std::string>{"remove", "--", Paths::supportDir()}));
    for (const auto& file : layoutFiles()) EXPECT_FALSE(fs::exists(file)) << file;
    for (const auto& path : Uninstaller::installedPaths()) EXPECT_FALSE(fs::exists(path)) << path;

    // Nothing left: nothing to stop or remove, and that is success.
    runner.verbs.clear();
    EXPECT_TRUE(Uninstaller::uninstall(runner));
    EXPECT_TRUE(runner.verbs.empty());
}

TEST_F(InstallerStepsTest, UninstallAnswersFailureWhenAnyStepFails) {
    ASSERT_EQ(runInstaller(), 0);
    RecordingRunner runner;
    // Only the removal of the support folder, the last path, fails.
    runner.fails = [](const std::vector<std::string>& v) { return v[0] == "remove" && v[2] == Paths::supportDir(); };
    std::vector<std::string> failures;
    EXPECT_FALSE(Uninstaller::uninstall(runner, &failures));
    // The failure is recorded, and the removals before it still went through.
    EXPECT_THAT(failures, ElementsAre("removing " + Paths::supportDir()));
    // The other paths were still removed, one by one.
    EXPECT_FALSE(fs::exists(Paths::stateDir()));
    EXPECT_FALSE(fs::exists(Paths::bootUnitFile()));
    RecordingAlerts alerts;
    // With the same runner, only the support folder is still there, so runUninstaller fails on it
    // again and names it in its alert.
    EXPECT_EQ(runUninstaller(runner, alerts), 1);
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].message, "Removal failed.");
    EXPECT_THAT(alerts.shown[0].informative, HasSubstr(Paths::supportDir()));
}

// A removal that answers success but leaves the path is no success.
TEST_F(InstallerStepsTest, UninstallFailsWhilePathsAreLeft) {
    ASSERT_EQ(runInstaller(), 0);
    RecordingRunner runner;
    // The state folder's removal answers success but leaves it in place.
    runner.pretends = [](const std::vector<std::string>& v) { return v[0] == "remove" && v[2] == Paths::stateDir(); };
    std::vector<std::string> failures;
    EXPECT_FALSE(Uninstaller::uninstall(runner, &failures));
    EXPECT_THAT(failures, ElementsAre("still there: " + Paths::stateDir()));
    // The paths after it are still removed, down to the support folder.
    EXPECT_FALSE(fs::exists(Paths::supportDir()));
}

}  // namespace
