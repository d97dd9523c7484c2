/*
 * Tests two functions from the application chooser. desktopExecProgram picks the program word out
 * of a desktop entry's Exec value. resolveApplication turns a chosen file, link, desktop entry or
 * .app bundle into the path of the program that would run, or returns an error. The first test is
 * a table of Exec strings. The second builds a temporary tree through the Chosen fixture, then
 * checks each choice's resolved path or, when there is none, a phrase in the error.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "ApplicationChooser.h"
#include "support/ChildProcesses.h"

namespace tarvelle {
namespace {

namespace fs = std::filesystem;

// Field codes such as %u are skipped, quoted words are unescaped and %% stays as one percent sign;
// an unclosed quote, text stuck to a closing quote, nothing but field codes, empty input or an
// empty quoted word give nullopt.
TEST(ApplicationChooser, DesktopExecProgramWord) {
    struct Case {
        const char* exec;
        std::optional<std::string> program;
    } cases[] = {
        {"firefox %u", "firefox"},
        {"/usr/bin/gimp-2.10 %U", "/usr/bin/gimp-2.10"},
        {"%F /usr/bin/after-code", "/usr/bin/after-code"},
        {"\"/opt/My App/run\" --flag", "/opt/My App/run"},
        {"\"/opt/q\\\"uote\\$d\" x", "/opt/q\"uote$d"},
        {"/opt/My\\sApp/run", "/opt/My"},  // the string escape comes first: a space
        {"\"/opt/back\\\\\\\\slash\"", "/opt/back\\slash"},
        {"  /usr/bin/padded   -x", "/usr/bin/padded"},
        {"/usr/bin/100%%", "/usr/bin/100%"},
        {"\"/opt/unclosed", std::nullopt},
        {"\"/opt/a\"b", std::nullopt},
        {"%u %f", std::nullopt},
        {"", std::nullopt},
        {"\"\" x", std::nullopt},
    };
    // The four backslashes of the back-slash case end as one: the string escape halves them to
    // two, then quoted-word unescaping halves them again.
    for (const Case& c : cases) EXPECT_EQ(desktopExecProgram(c.exec), c.program) << c.exec;
}

class Chosen : public ::testing::Test {
protected:
    test::TempDir dir{"chooser"};
    // Links in the temporary folder's own path are resolved too.
    std::string at(const std::string& name) const { return (fs::canonical(dir.path()) / name).string(); }
    // Creates any missing parent folders and returns the canonical full path; mode 0755 lets the
    // file count as a runnable program.
    std::string file(const std::string& name, const std::string& text, bool executable = false) {
        const std::string p = at(name);
        fs::create_directories(fs::path(p).parent_path());
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // chmod and before any resolve.
        std::ofstream(p) << text;
        if (executable) ::chmod(p.c_str(), 0755);
        return p;
    }
    // Info.plist is written only for a non-empty text, so NoList.app has none.
    std::string bundle(const std::string& name, const std::string& plist) {
        fs::create_directories(at(name + "/Contents"));
        if (!plist.empty()) file(name + "/Contents/Info.plist", plist);
        return at(name);
    }
    // A minimal property list whose only key, CFBundleExecutable, names the bundle's program.
    static std::string infoPlist(const std::string& executable) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleExecutable</key><string>" + executable + "</string></dict></plist>\n";
    }
};

TEST_F(Chosen, ResolvesToTheProgramThatRuns) {
    const std::string tool = file("bin/tool", "#!/bin/sh\n", true);
    fs::create_symlink(tool, at("bin/tool-link"));
    const std::string plain = file("notes.txt", "text");
    file("apps/ok.desktop", "[Desktop Entry]\nName=Tool\nExec = tool --new-window %U\n");
    // The Exec in the earlier [Desktop Action x] group and the "# c" line must be passed over;
    // only the [Desktop Entry] group's quoted tool path counts.
    file("apps/full.desktop", "# c\n[Desktop Action x]\nExec=/bin/false\n[Desktop Entry]\nExec=\"" + tool + "\" %f\n");
    file("apps/missing.desktop", "[Desktop Entry]\nExec=no-such-program-here\n");
    // The only Exec sits outside [Desktop Entry], hence "no Exec line".
    file("apps/noexec.desktop", "[Desktop Entry]\nName=x\n[Other]\nExec=/bin/true\n");
    file("apps/relative.desktop", "[Desktop Entry]\nExec=./tool\n");
    file("apps/codes.desktop", "[Desktop Entry]\nExec=%u\n");
    bundle("Good.app", infoPlist("good"));
    file("Good.app/Contents/MacOS/good", "", true);
    bundle("Linux.app", infoPlist("lin"));
    file("Linux.app/Contents/Linux/lin", "", true);
    // A bundle with no plist, no CFBundleExecutable key or an unparsable plist resolves to the
    // bundle folder itself.
    bundle("NoList.app", "");
    bundle("NoEntry.app", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict></dict></plist>");
    bundle("Broken.app", "not a property list");
    // A program name with a slash or "a..b" is refused as "not a plain file name".
    bundle("Slash.app", infoPlist("../../bin/sh"));
    bundle("Dots.app", infoPlist("a..b"));
    fs::create_directories(at("folder"));
    // The search path for bare program names, which is how ok.desktop's "tool" is found and
    // missing.desktop's name is not.
    const QString path = QString::fromStdString(at("bin"));

    struct Case {
        std::string chosen;
        std::optional<std::string> program;
        const char* error = "";  // part of the message when none
    } cases[] = {
        {tool, tool},
        {at("bin/tool-link"), tool},  // links resolved
        {plain, plain},
        {at("apps/ok.desktop"), tool},
        {at("apps/full.desktop"), tool},
        {at("apps/missing.desktop"), std::nullopt, "not in the program search path"},
        {at("apps/noexec.desktop"), std::nullopt, "no Exec line"},
        {at("apps/relative.desktop"), std::nullopt, "not a full path"},
        {at("apps/codes.desktop"), std::nullopt, "names no program"},
        {at("Good.app"), at("Good.app/Contents/MacOS/good")},
        {at("Good.app/"), at("Good.app/Contents/MacOS/good")},
        {at("Linux.app"), at("Linux.app/Contents/Linux/lin")},
        {at("NoList.app"), at("NoList.app")},
        {at("NoEntry.app"), at("NoEntry.app")},
        {at("Broken.app"), at("Broken.app")},
        {at("Slash.app"), std::nullopt, "not a plain file name"},
        {at("Dots.app"), std::nullopt, "not a plain file name"},
        {at("folder"), std::nullopt, "is a folder"},
        {at("gone"), std::nullopt, "does not exist"},
        {"", std::nullopt, "No file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen);
        const ResolvedApplication r = resolveApplication(c.chosen, path);
        EXPECT_EQ(r.path, c.program);
        if (!c.program) {
            // The expected text only needs to appear somewhere in the message.
            EXPECT_TRUE(r.error.contains(QString::fromLatin1(c.error))) << r.error.toStdString();
        }
    }
}

}  // namespace
}  // namespace tarvelle
