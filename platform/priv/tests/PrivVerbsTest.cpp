#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "TestSupport.h"
#include "client/Paths.h"

using namespace tarvelle;
using namespace tarvelle::testing;
using ::testing::HasSubstr;

namespace {

class TarvellePrivTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(Paths::launchDaemonsDir());
        mPlist = Paths::launchDaemonsDir() + "/vantorial.tarvelle.test.plist";
        writeFile(mPlist, launchPlist("vantorial.tarvelle.test", {"/bin/true"}, false));
        mVictim = (mRoot.path() / "victim").string();
        writeFile(mVictim, "keep me");
    }
    RunResult priv(std::vector<std::string> args) {
        args.insert(args.begin(), TARVELLE_PRIV_BIN);
        return run(args);
    }
    // Its own pid comes first on standard output, and nothing else comes there.
    static void expectPidOnly(const RunResult& r) { EXPECT_EQ(r.out.size(), 4u); }

    TempRoot mRoot;
    std::string mPlist;
    std::string mVictim;
};

}  // namespace

TEST_F(TarvellePrivTest, RefusesAnythingOutsideItsVocabulary) {
    const std::string dir = Paths::launchDaemonsDir();
    fs::create_symlink(mVictim, dir + "/link.plist");
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"sh", "-c", "true"},
        {"LAUNCHCTL", "load", mPlist},
        {"launchctl", "load"},
        {"launchctl", "start", mPlist},
        {"launchctl", "load", mVictim},                            // outside the folder
        {"launchctl", "load", dir + "/../LaunchDaemons/vantorial.tarvelle.test.plist"},
        {"launchctl", "load", dir + "/link.plist"},                // a link out of the folder
        {"launchctl", "load", "vantorial.tarvelle.test.plist"},    // relative
        {"launchctl", "load", mPlist + ";touch " + mVictim + "2"},  // shell metacharacters
        {"launchctl", "load", "$(touch " + mVictim + "3)"},
        {"launchctl", "load", dir},                                // a folder
        {"kpeer", "start"},
        {"runflag", mPlist, "TRUE"},
        {"runflag", mVictim, "true"},
        {"kill", "-1", "0"},
        {"kill", "0", "0"},
        {"kill", "1", "0"},
        {"kill", "123", "999"},
        {"kill", "123"},
        {"authorize", "123", "deauth"},
        {"copy", mVictim, (mRoot.path() / "copied").string()},     // destination outside the layout
        {"copy", mVictim, Paths::supportDir() + "/../../copied"},
        {"remove", mVictim},
        {"remove", "relative/path"},
        {"mkdir", (mRoot.path() / "made").string()},
    };
    for (const auto& args : refused) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const auto r = priv(args);
        EXPECT_TRUE(r.exitedWith(2)) << r.status;
        EXPECT_THAT(r.err, HasSubstr("tarvelle-priv: refused: "));
        expectPidOnly(r);
    }
    EXPECT_EQ(readFile(mVictim), "keep me");
    EXPECT_FALSE(fs::exists(mVictim + "2"));
    EXPECT_FALSE(fs::exists(mVictim + "3"));
    EXPECT_FALSE(fs::exists(mRoot.path() / "copied"));
    EXPECT_FALSE(fs::exists(mRoot.path() / "made"));
}

TEST_F(TarvellePrivTest, InstallerStepsStayInTheLayout) {
    const std::string utilities = Paths::utilitiesDir();
    auto r = priv({"mkdir", utilities});
    EXPECT_TRUE(r.exitedWith(0)) << r.err;
    expectPidOnly(r);
    EXPECT_TRUE(fs::is_directory(utilities));

    // A file replaces the installed one; a folder is copied whole.
    writeFile(utilities + "/runflag", "old");
    EXPECT_TRUE(priv({"copy", mVictim, utilities + "/runflag"}).exitedWith(0));
    EXPECT_EQ(readFile(utilities + "/runflag"), "keep me");
    const std::string bundle = (mRoot.path() / "pkg/Tarvelle.bundle").string();
    writeFile(bundle + "/Contents/Info.plist", "info");
    EXPECT_TRUE(priv({"mkdir", Paths::pluginsDir()}).exitedWith(0));
    EXPECT_TRUE(priv({"copy", bundle, Paths::pluginsDir() + "/Tarvelle.bundle"}).exitedWith(0));
    EXPECT_EQ(readFile(Paths::pluginsDir() + "/Tarvelle.bundle/Contents/Info.plist"), "info");

    EXPECT_TRUE(priv({"remove", Paths::pluginsDir() + "/Tarvelle.bundle"}).exitedWith(0));
    EXPECT_FALSE(fs::exists(Paths::pluginsDir() + "/Tarvelle.bundle"));
    fs::create_directories(fs::path(Paths::polkitPolicyFile()).parent_path());  // polkit's own folder
    EXPECT_TRUE(priv({"copy", mVictim, Paths::polkitPolicyFile()}).exitedWith(0));
    EXPECT_TRUE(priv({"copy", mVictim, Paths::polkitPolicyFile() + ".extra"}).exitedWith(2));

    // A failing step fails the helper.
    r = priv({"copy", mVictim, Paths::rulesDir() + "/no/such/folder/file"});
    EXPECT_TRUE(r.exitedWith(1));
    EXPECT_THAT(r.err, HasSubstr("tarvelle-priv: copy failed"));
}

TEST_F(TarvellePrivTest, RunsTheInstalledToolsWithTheirArguments) {
    // Stand-ins that record how they were called.
    const std::string record = (mRoot.path() / "called").string();
    for (const auto& tool : {Paths::launchctlProgram(), Paths::runflagProgram(), Paths::authorizeProgram()})
        writeFile(tool, "#!/bin/sh\necho \"$0 $*\" >> " + record + "\nexit 0\n", 0755);

    for (const auto& args : std::vector<std::vector<std::string>>{{"launchctl", "load", mPlist},
                                                                   {"kpeer", "unload"},
                                                                   {"runflag", mPlist, "false"},
                                                                   {"authorize", "4321", "auth"}}) {
        const auto r = priv(args);
        EXPECT_TRUE(r.exitedWith(0)) << r.err;
        expectPidOnly(r);
    }
    EXPECT_EQ(readFile(record), Paths::launchctlProgram() + " load " + mPlist + "\n" +
                                    Paths::launchctlProgram() + " unload " + Paths::kpeerPlist() + "\n" +
                                    Paths::runflagProgram() + " " + mPlist + " false\n" +
                                    Paths::authorizeProgram() + " 4321 auth\n");

    // The tool's status is the helper's; a missing tool is a failure.
    writeFile(Paths::authorizeProgram(), "#!/bin/sh\nexit 3\n", 0755);
    EXPECT_TRUE(priv({"authorize", "1", "auth"}).exitedWith(3));
    fs::remove(Paths::runflagProgram());
    const auto r = priv({"runflag", mPlist, "true"});
    EXPECT_TRUE(r.exitedWith(1));
    EXPECT_THAT(r.err, HasSubstr("No such file"));
}
