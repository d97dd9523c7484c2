#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "client/Paths.h"

using tarvelle::Paths;

namespace {

class PathsTest : public testing::Test {
protected:
    void SetUp() override {
        const char* r = std::getenv("TARVELLE_ROOT");
        if (r) mSaved = r;
    }
    void TearDown() override {
        if (mSaved)
            setenv("TARVELLE_ROOT", mSaved->c_str(), 1);
        else
            unsetenv("TARVELLE_ROOT");
    }
    std::optional<std::string> mSaved;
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
        {"passwd", &Paths::passwdFile, "/etc/passwd"},
        {"group", &Paths::groupFile, "/etc/group"},
        {"open tool", &Paths::openTool, "/usr/bin/xdg-open"},
    };
    for (const char* root : {"", "/tmp/t1", "/tmp/t1/"}) {
        if (*root)
            setenv("TARVELLE_ROOT", root, 1);
        else
            unsetenv("TARVELLE_ROOT");
        const std::string prefix = *root ? "/tmp/t1" : "";
        for (const Case& c : cases) EXPECT_EQ(c.get(), prefix + c.path) << c.what << " under '" << root << "'";
        // The live process view is never relocated.
        EXPECT_EQ(Paths::procDir(), "/proc");
    }
}

TEST_F(PathsTest, RuleLogFolderIsZeroPaddedHex) {
    unsetenv("TARVELLE_ROOT");
    EXPECT_EQ(Paths::ruleLogDir(1, 255), "/var/log/tarvelle/00000001-000000ff");
    EXPECT_EQ(Paths::ruleLogDir(0xFFFFFFFFu, 0), "/var/log/tarvelle/ffffffff-00000000");
}
