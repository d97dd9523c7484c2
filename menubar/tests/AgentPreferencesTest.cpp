// The agent's preference defaults and the activate-at-start-up state.
#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>
#include <fstream>

#include "menubar/AgentPreferences.h"
#include "support/ChildProcesses.h"
#include "ui/Preferences.h"

using namespace tarvelle;
using namespace tarvelle::menubar;

// writeMissingDefaults writes a default only for a key that is still absent.
TEST(AgentPreferencesTest, FirstStartWritesTheTenDefaults) {
    QTemporaryDir dir;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
    Preferences prefs(QStringLiteral("TarvelleMB"));
    prefs.setValue(PrefKey::kAutoTimeout, 45);  // a value of the user's stays
    writeMissingDefaults(prefs);

    // Each of the ten keys with the value expected after the call; autoAnswerTimeoutTrans expects
    // the user's 45, not its default.
    const std::map<QString, QVariant> expected = {
        {"playSoundForConnTrans", true},     {"playSoundForAuthTrans", true},
        {"geocodeAddrForAuthTrans", true},   {"reverseDnsForAuthTrans", true},
        {"autoAnswerEnabledTrans", false},   {"autoAnswerActionTrans", "Allow"},
        {"autoAnswerTimeoutTrans", 45},      {"autoAnswerRememberEnabledTrans", false},
        {"autoAnswerRememberActionTrans", "Forever"}, {"showIconInMenubarTrans", true}};
    // The map above must grow with the defaults: a default added without an entry here fails this
    // count.
    EXPECT_EQ(preferenceDefaults().size(), 10u);
    for (const auto& [key, value] : expected) {
        EXPECT_TRUE(prefs.contains(key)) << key.toStdString();
        // Comparing as text matches bools and ints whatever type the settings store hands back.
        EXPECT_EQ(prefs.value(key).toString(), value.toString()) << key.toStdString();
    }
    // Reads the stored keys back as typed fields, so the user's 45 shows as autoTimeout.
    const PrefValues v = readPreferences(prefs);
    EXPECT_FALSE(v.autoEnabled);
    EXPECT_EQ(v.autoTimeout, 45);
    EXPECT_TRUE(v.showIcon);
}

TEST(AgentPreferencesTest, ActivateStateFromBothLaunchDaemons) {
    test::TempDir dir;
    // Writes a minimal plist; a null runAtLoad leaves the RunAtLoad key out entirely.
    auto plist = [&](const std::string& name, const char* runAtLoad) {
        const std::string path = dir / name;
        std::ofstream out(path);
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>Label</key><string>x</string>";
        if (runAtLoad) out << "<key>RunAtLoad</key><" << runAtLoad << "/>";
        out << "</dict></plist>\n";
        return path;
    };
    const std::string on = plist("on.plist", "true");
    const std::string off = plist("off.plist", "false");
    const std::string noKey = plist("nokey.plist", nullptr);
    const std::string missing = dir / "missing.plist";
    // state is 1 when both lists run at load, 0 when neither does, -1 when they disagree; a
    // missing file or a missing key counts as off, so {noKey, off} gives 0 and {on, missing} gives
    // -1.
    struct Case {
        std::string daemon, whichprocd;
        int state;
    } cases[] = {{on, on, 1},      {off, off, 0},     {on, off, -1},     {off, on, -1},
                 {on, missing, -1}, {missing, missing, 0}, {noKey, off, 0}, {on, noKey, -1}};
    // Prints both paths on failure, since several cases share the same state.
    for (const Case& c : cases)
        EXPECT_EQ(activateAtStartupState(c.daemon, c.whichprocd), c.state) << c.daemon << " " << c.whichprocd;
}
