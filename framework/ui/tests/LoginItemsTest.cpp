/*
 * Tests LoginItems against a throwaway XDG config folder. Registering writes one desktop entry
 * under autostart and reading it back gives the program, while unregistering removes the file.
 * Exec quoting is checked by a round trip through quoteExec and parseExec. An entry the desktop
 * marked Hidden=true does not count until it is registered again.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QStringList>

#include "support/ChildProcesses.h"
#include "ui/LoginItems.h"

using tarvelle::LoginItems;
using namespace tarvelle::test;

TEST(LoginItemsTest, AutostartEntryRoundTripInTheConfigFolder) {
    TempDir config("xdg-config");
    // The entry's path is built from XDG_CONFIG_HOME, so pointing it at the temporary folder keeps
    // the user's own autostart folder out of the test.
    EnvOverride xdg("XDG_CONFIG_HOME", config.path());
    const QString file = QString::fromStdString(config.path()) + "/autostart/vantorial.tarvelle.TarvelleMB.desktop";
    EXPECT_EQ(LoginItems::autostartFile(), file);

    // The space forces the Exec value into quotes, as the text check below expects.
    const QString program = "/opt/tarvelle/Utilities/Tarvelle MB/TarvelleMB";
    EXPECT_FALSE(LoginItems::isRegistered());
    ASSERT_TRUE(LoginItems::registerItem(program));
    EXPECT_TRUE(LoginItems::isRegistered());
    EXPECT_TRUE(LoginItems::isRegistered(program));
    EXPECT_FALSE(LoginItems::isRegistered("/usr/bin/other"));
    EXPECT_EQ(LoginItems::registeredProgram(), program);

    QFile entry(file);
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(entry.readAll());
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("\nType=Application\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("\nExec=\"/opt/tarvelle/Utilities/Tarvelle MB/TarvelleMB\"\n")) << text.toStdString();

    // Registering again rewrites the one entry.
    ASSERT_TRUE(LoginItems::registerItem("/opt/tarvelle/Utilities/TarvelleMB"));
    EXPECT_EQ(LoginItems::registeredProgram(), "/opt/tarvelle/Utilities/TarvelleMB");

    ASSERT_TRUE(LoginItems::unregisterItem());
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_FALSE(LoginItems::isRegistered());
    EXPECT_TRUE(LoginItems::unregisterItem());  // nothing left to remove
    // An empty registration still unregisters successfully, and a relative program path is
    // refused.
    EXPECT_FALSE(LoginItems::registerItem("relative/TarvelleMB"));
}

TEST(LoginItemsTest, ExecQuotingFollowsTheDesktopEntryRules) {
    struct Case {
        QString arg, exec;
    };
    // The expected values are C++ literals. Outside quotes only % is doubled, as in 100% becoming
    // 100%%. Inside quotes, $, ` and " get two backslashes, a backslash becomes four, and a tab is
    // written as backslash-t.
    const Case cases[] = {
        {"/usr/bin/plain", "/usr/bin/plain"},
        {"/a b/c", "\"/a b/c\""},
        {"/x/$(touch y)", "\"/x/\\\\$(touch y)\""},
        {"/q/\"quoted\"", "\"/q/\\\\\"quoted\\\\\"\""},
        {"/b/back\\slash", "\"/b/back\\\\\\\\slash\""},
        {"/p/100%", "/p/100%%"},
        {"/t/tab\there", "\"/t/tab\\there\""},
        {"/g/`cmd`;&|<>", "\"/g/\\\\`cmd\\\\`;&|<>\""},
    };
    for (const Case& c : cases) {
        const QString exec = LoginItems::quoteExec({c.arg});
        EXPECT_EQ(exec, c.exec) << c.arg.toStdString();
        const auto back = LoginItems::parseExec(exec);
        ASSERT_TRUE(back) << exec.toStdString();
        EXPECT_EQ(*back, QStringList {c.arg}) << exec.toStdString();
    }
    // The field code %f is dropped from the parsed arguments.
    EXPECT_EQ(LoginItems::parseExec("prog \"a b\" c %f"), QStringList({"prog", "a b", "c"}));
    // An unclosed quote gives an empty optional, not a partial list.
    EXPECT_FALSE(LoginItems::parseExec("\"unclosed"));
}

TEST(LoginItemsTest, AnEntryTurnedOffByTheDesktopDoesNotCount) {
    TempDir config("xdg-config");
    EnvOverride xdg("XDG_CONFIG_HOME", config.path());
    ASSERT_TRUE(LoginItems::registerItem("/opt/tarvelle/Utilities/TarvelleMB"));
    QFile entry(LoginItems::autostartFile());
    ASSERT_TRUE(entry.open(QIODevice::Append));
    // This appends the Hidden=true key a desktop writes when the user turns an autostart entry
    // off.
    entry.write("Hidden=true\n");
    entry.close();
    EXPECT_FALSE(LoginItems::isRegistered());
    ASSERT_TRUE(LoginItems::registerItem("/opt/tarvelle/Utilities/TarvelleMB"));
    EXPECT_TRUE(LoginItems::isRegistered());
}
