/*
 * Checks the files shipped in the data folder against the default Paths layout. These are three
 * launch-daemon property lists, the polkit policy and the boot unit. Each shipped file is found by
 * the base name of its installed path. The lists must be XML with the expected Label, a single
 * program argument and a RunAtLoad key. The policy and the unit are checked only by text search
 * for the helper path and the boot command.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/TestSupport.h"
#include "client/Paths.h"
#include "client/PlistFile.h"

using namespace tarvelle;
using namespace tarvelle::test;

namespace {

// Maps an installed path to the file of the same name in TARVELLE_DATA_DIR, so ".../x.plist"
// becomes "<data dir>/x.plist".
std::string shipped(const std::string& installedPath) {
    return std::string(TARVELLE_DATA_DIR) + "/" + fs::path(installedPath).filename().string();
}

}  // namespace

// The files the installer places must agree with the default layout of Paths.
TEST(DataFilesTest, ShippedFilesMatchTheLayout) {
    ::unsetenv("TARVELLE_ROOT");
    // Each list's expected label and sole program argument, built from Paths after TARVELLE_ROOT
    // is cleared, so they are the default installed locations.
    const struct {
        std::string plist;
        std::string label;
        std::string program;
    } jobs[] = {
        {Paths::daemonPlist(), "vantorial.tarvelle.daemon", Paths::utilitiesDir() + "/tarvelled"},
        {Paths::whichprocdPlist(), "vantorial.tarvelle.whichprocd", Paths::utilitiesDir() + "/whichprocd"},
        {Paths::kpeerPlist(), "vantorial.tarvelle.kpeer", Paths::kpeerProgram()},
    };
    for (const auto& job : jobs) {
        SCOPED_TRACE(job.plist);
        auto file = PlistFile::read(shipped(job.plist));
        ASSERT_TRUE(file);
        EXPECT_EQ(file->format(), PlistFile::Format::Xml);
        EXPECT_EQ(file->string("Label"), job.label);
        EXPECT_EQ(file->stringArray("ProgramArguments"), std::vector<std::string>{job.program});
        // RunAtLoad must be present; its value is not checked.
        ASSERT_TRUE(file->find("RunAtLoad"));
    }

    // A plain text search: the policy must define the action and give the privileged helper's
    // installed path as its exec.path annotation.
    const std::string policy = readFile(shipped(Paths::polkitPolicyFile()));
    EXPECT_NE(policy.find("<action id=\"vantorial.tarvelle.priv\">"), std::string::npos);
    EXPECT_NE(policy.find("<annotate key=\"org.freedesktop.policykit.exec.path\">" + Paths::privHelper() + "</annotate>"),
              std::string::npos);

    const std::string unit = readFile(shipped(Paths::bootUnitFile()));
    // The newlines on both sides make this match only a whole ExecStart line that runs launchctl
    // with boot.
    EXPECT_NE(unit.find("\nExecStart=" + Paths::launchctlProgram() + " boot\n"), std::string::npos);
}
