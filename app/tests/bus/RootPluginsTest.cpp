// The main application run as root with a HOME a user owns: the user's
// plug-in folder and preferences must not get the user's code run as root.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <QSettings>
#include <QVariantList>
#include <QVariantMap>

#include "AppTestSupport.h"
#include "kernel/PeerControl.h"
#include "support/KernelPeerProcess.h"
#include "support/Waits.h"

using namespace tarvelle;
using namespace tarvelle::test;
using json = nlohmann::json;

namespace {

constexpr uid_t kUser = 65534;

void giveToUser(const fs::path& top) {
    ASSERT_EQ(::chown(top.c_str(), kUser, kUser), 0);
    for (const auto& e : fs::recursive_directory_iterator(top)) ASSERT_EQ(::lchown(e.path().c_str(), kUser, kUser), 0);
}

std::string fileText(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool registered(const std::string& name) {
    auto a = kpeer::controlRequest(Paths::kpeerTestControlSocket(), {{"cmd", "clients"}});
    if (!a) return false;
    for (const json& c : (*a)["clients"])
        if (c.value("name", "") == name) return true;
    return false;
}

}  // namespace

TEST(RootPluginsTest, AsRootOnlyTheInstalledPluginsRun) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the application must run as root";
    KernelPeerProcess peer(KPEER_PATH);
    const fs::path root = peer.root().path();
    const fs::path home = root / "home/ann";
    const fs::path config = home / ".config";
    const fs::path ran = root / "plug-in code ran";

    // Root's bundle in the installed folder; the user's in the user's folder and,
    // placed there by the user, in the installed folder too.
    const fs::path installed = root / "opt/tarvelle/Plugins";
    const std::string roots = goodBundle(installed, "Plugin (Installed)");
    const std::string mine = goodBundle(home / ".local/share/tarvelle/Plugins", "Plugin (Mine)");
    const std::string planted = goodBundle(installed, "Plugin (Planted)");
    ASSERT_NO_FATAL_FAILURE(giveToUser(planted));
    {
        // The user's preferences ask for all three at start.
        QSettings prefs(QString::fromStdString((config / "vantorial/Tarvelle.conf").string()), QSettings::IniFormat);
        prefs.setValue("isFirstStart", "FALSE");
        prefs.setValue("autoCheckForUpdateTrans", false);
        prefs.setValue("disableVtfwOnQuitTrans", false);
        QVariantList plugins;
        for (const std::string& path : {mine, planted, roots})
            plugins << QVariantMap{{"path", QString::fromStdString(path)}, {"autoload", "TRUE"}};
        prefs.setValue("plugins", plugins);
    }
    ASSERT_NO_FATAL_FAILURE(giveToUser(home));

    EnvOverride homeEnv("HOME", home.string());
    EnvOverride configEnv("XDG_CONFIG_HOME", config.string());
    EnvOverride runner("TARVELLE_PRIV_RUNNER", "");  // no privileged step reaches out
    EnvOverride note("TARVELLE_TEST_PLUGIN_RAN", ran.string());
    SpawnedChild shell(TARVELLE_SHELL_BIN, {TARVELLE_SHELL_BIN}, (root / "shell.log").string());
    ASSERT_TRUE(eventually([] { return registered("tarvelle"); }, 30000ms)) << fileText(root / "shell.log");

    // Root's bundle runs; once it has, the start has passed over the others.
    ASSERT_TRUE(eventually([&] { return fileText(ran).find("Plugin (Installed)") != std::string::npos; }, 30000ms))
        << fileText(root / "shell.log");
    const std::string log = fileText(root / "shell.log");
    EXPECT_EQ(fileText(ran).find("Plugin (Mine)"), std::string::npos) << fileText(ran);
    EXPECT_EQ(fileText(ran).find("Plugin (Planted)"), std::string::npos) << fileText(ran);
    for (const std::string& passed : {mine, planted})
        EXPECT_NE(log.find("autoload of " + passed + " passed over"), std::string::npos) << log;
    ::kill(shell.pid(), SIGTERM);
}
