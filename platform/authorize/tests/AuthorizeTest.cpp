/*
 * Runs the built authorize program, with each test holding a fresh TempRoot, and checks both its
 * command-line handling and its report on installed items. install() lays down every folder, the
 * helper scripts and a daemon property list that names its own program. The second test starts
 * from a clean report, then breaks four different items. It expects one line naming each item and
 * its problem, and a count of four.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "support/TestSupport.h"
#include "client/Paths.h"

using namespace tarvelle;
using namespace tarvelle::test;

namespace {

class AuthorizeTest : public ::testing::Test {
protected:
    // A complete installation under the temporary root, every item root's and 0755/0644.
    void install() {
        // create_directories honours the umask, so each folder is set to 0755 explicitly.
        // Otherwise a umask such as 0002 would leave group-writable folders that authorize would
        // report.
        for (const auto& dir : {Paths::supportDir(), Paths::utilitiesDir(), Paths::extensionsDir(), Paths::launchDaemonsDir()}) {
            fs::create_directories(dir);
            ::chmod(dir.c_str(), 0755);
        }
        ::chmod(mRoot.path().c_str(), 0755);
        for (const auto& program : {Paths::privHelper(), Paths::launchctlProgram(), Paths::runflagProgram(),
                                    Paths::authorizeProgram(), Paths::kpeerProgram(), daemonProgram()})
            writeFile(program, "#!/bin/sh\n", 0755);
        // The list's ProgramArguments names daemonProgram(), which authorize then checks as well,
        // so that program must exist with safe ownership and mode.
        writeFile(Paths::daemonPlist(), launchPlist("vantorial.tarvelle.daemon", {daemonProgram()}, false));
    }
    std::string daemonProgram() { return Paths::utilitiesDir() + "/tarvelled"; }
    // Defaults to a valid command line; the binary's path is put in front as argv[0].
    RunResult authorize(std::vector<std::string> args = {"1234", "auth"}) {
        args.insert(args.begin(), TARVELLE_AUTHORIZE_BIN);
        return run(args);
    }

    TempRoot mRoot;
};

}  // namespace

TEST_F(AuthorizeTest, CommandLineIsChecked) {
    // Each case breaks one rule: no arguments, a missing verb, the wrong verb, a non-digit pid, a
    // ten-digit pid, and an extra argument.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"1234"}, {"1234", "deauth"}, {"12a4", "auth"}, {"1234567890", "auth"}, {"1", "auth", "x"}}) {
        const auto r = authorize(args);
        EXPECT_TRUE(r.exitedWith(1));
        EXPECT_NE(r.err.find("usage"), std::string::npos);
    }
}

TEST_F(AuthorizeTest, ReportsEachUnsafeOrMissingHelper) {
    // Files created by anyone but root would all be reported as not owned by root, so the test
    // needs to run as root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs files owned by root";
    install();
    auto r = authorize();
    EXPECT_TRUE(r.exitedWith(0)) << r.out;

    ::chmod(Paths::runflagProgram().c_str(), 0775);                 // group-writable helper
    // Gives the program named by the daemon list an owner other than root, which authorize only
    // sees through the list's ProgramArguments.
    ASSERT_EQ(::chown(daemonProgram().c_str(), 65534, 0), 0);       // program named by a property list
    ::chmod(Paths::launchDaemonsDir().c_str(), 0777);               // folder anyone may fill
    fs::remove(Paths::kpeerProgram());
    r = authorize();
    EXPECT_TRUE(r.exitedWith(1));
    EXPECT_NE(r.out.find(Paths::runflagProgram() + ": writable by group or others"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(daemonProgram() + ": not owned by root"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(Paths::launchDaemonsDir() + ": writable by group or others"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(Paths::kpeerProgram() + ": missing"), std::string::npos) << r.out;
    // Four distinct problems, and the summary uses the plural form.
    EXPECT_NE(r.out.find("4 problems"), std::string::npos) << r.out;
}
