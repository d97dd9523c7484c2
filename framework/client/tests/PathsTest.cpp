/*
 * Checks where Paths puts files: the defaults, their move under TARVELLE_ROOT with or without a
 * trailing slash, the machine files that never move, and the account-file and open-tool overrides.
 * It also checks the rule log folder name. The fixture saves the three variables and clears the
 * two overrides before each test. Afterwards it restores the saved values and unsets the rest, so
 * tests cannot leak settings into each other.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "client/Paths.h"

using tarvelle::Paths;

namespace {

class PathsTest : public testing::Test {
protected:
    // Variables unset before the test are not saved, so TearDown unsets them again.
    void SetUp() override {
        for (const char* name : kVariables)
            if (const char* v = std::getenv(name)) mSaved[name] = v;
        unsetenv("TARVELLE_ACCOUNTS_DIR");
        unsetenv("TARVELLE_OPEN_TOOL");
    }
    void TearDown() override {
        for (const char* name : kVariables) {
            if (mSaved.count(name))
                setenv(name, mSaved[name].c_str(), 1);
            else
                unsetenv(name);
        }
    }
    static constexpr const char* kVariables[] = {"TARVELLE_ROOT", "TARVELLE_ACCOUNTS_DIR", "TARVELLE_OPEN_TOOL"};
    std::map<std::string, std::string> mSaved;
};

}  // namespace

TEST_F(PathsTest, DefaultsAndRootPrefix) {
    struct Case {
        const char* what;
        std::string (*get)();
        const char* path;
    };
    const Case cases[] = {
        {"support", &Paths::supportDir, "/opt/tarvelle"},
        {"plug-ins", &Paths::pluginsDir, "/opt/tarvelle/Plugins"},
        {"utilities", &Paths::utilitiesDir, "/opt/tarvelle/Utilities"},
        {"rule file", &Paths::ruleFile, "/var/lib/tarvelle/Rules/tarvelle.vtrule"},
        {"logs", &Paths::logsDir, "/var/log/tarvelle"},
        {"daemon plist", &Paths::daemonPlist, "/etc/tarvelle/LaunchDaemons/vantorial.tarvelle.daemon.plist"},
        {"kpeer", &Paths::kpeerProgram, "/opt/tarvelle/Extensions/tarvelle-kpeer"},
        {"control socket", &Paths::controlSocket, "/run/tarvelle/vantorial.tarvelle"},
        {"process-path socket", &Paths::processPathSocket, "/run/tarvelle/p2p.dg"},
        {"kernel peer test control", &Paths::kpeerTestControlSocket, "/run/tarvelle/kpeer-control"},
        {"kernel peer settings", &Paths::kpeerSettingsFile, "/etc/tarvelle/kpeer.json"},
    };
    // Three roots: unset, and one folder with and without a trailing slash. Both forms must give
    // the /tmp/t1 prefix with no doubled slash.
    for (const char* root : {"", "/tmp/t1", "/tmp/t1/"}) {
        if (*root)
            setenv("TARVELLE_ROOT", root, 1);
        else
            unsetenv("TARVELLE_ROOT");
        const std::string prefix = *root ? "/tmp/t1" : "";
        for (const Case& c : cases) EXPECT_EQ(c.get(), prefix + c.path) << c.what << " under '" << root << "'";
        // The machine's own files are never relocated.
        EXPECT_EQ(Paths::procDir(), "/proc");
        EXPECT_EQ(Paths::passwdFile(), "/etc/passwd");
        EXPECT_EQ(Paths::groupFile(), "/etc/group");
        EXPECT_EQ(Paths::openTool(), "/usr/bin/xdg-open");
        EXPECT_EQ(Paths::pkexecProgram(), "/usr/bin/pkexec");
    }
}

TEST_F(PathsTest, TestsReplaceTheAccountFilesAndOpenToolByTheirOwnVariables) {
    // The root is set to show that the override paths are used as given, not put under it. The
    // trailing slash of the accounts folder is not doubled.
    setenv("TARVELLE_ROOT", "/tmp/t1", 1);
    setenv("TARVELLE_ACCOUNTS_DIR", "/tmp/accounts/", 1);
    setenv("TARVELLE_OPEN_TOOL", "/tmp/fake-open", 1);
    EXPECT_EQ(Paths::passwdFile(), "/tmp/accounts/passwd");
    EXPECT_EQ(Paths::groupFile(), "/tmp/accounts/group");
    EXPECT_EQ(Paths::openTool(), "/tmp/fake-open");
    unsetenv("TARVELLE_ACCOUNTS_DIR");
    unsetenv("TARVELLE_OPEN_TOOL");
    // With the override gone the passwd file is the machine's own again, even though TARVELLE_ROOT
    // is still set.
    EXPECT_EQ(Paths::passwdFile(), "/etc/passwd");
}

TEST_F(PathsTest, RuleLogFolderIsZeroPaddedHex) {
    unsetenv("TARVELLE_ROOT");
    // Each id is written as eight lowercase hex digits, zero padded: 1 becomes 00000001, and 255
    // becomes 000000ff.
    EXPECT_EQ(Paths::ruleLogDir(1, 255), "/var/log/tarvelle/00000001-000000ff");
    EXPECT_EQ(Paths::ruleLogDir(0xFFFFFFFFu, 0), "/var/log/tarvelle/ffffffff-00000000");
}
