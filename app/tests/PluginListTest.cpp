/*
 * Tests the plug-in list model and the shell's loader against bundles built in a temporary folder:
 * which entries addPlugin and addPluginWithPath accept or refuse, names and versions read from
 * Info.plist, table cells and the autoload checkbox, the reasons a bundle fails to load, and, when
 * run as root, the ownership and location checks under trustOnly. QAbstractItemModelTester watches
 * each model for broken model rules and reports them as warnings. The root test is skipped for any
 * other user.
 */
#include <unistd.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include "AppTestSupport.h"
#include "TarvellePluginTableDataSource.h"
#include "TarvelleShell.h"
#include "client/TarvelleException.h"
#include "support/DeepPlists.h"

using namespace tarvelle;
using namespace tarvelle::test;
using Source = TarvellePluginTableDataSource;

namespace {

// Builds a plug-in entry from key/value pairs; a repeated key keeps its last value.
QVariantMap entry(std::initializer_list<std::pair<QString, QVariant>> values) {
    QVariantMap m;
    for (const auto& [k, v] : values) m.insert(k, v);
    return m;
}

class PluginListTest : public ::testing::Test {
protected:
    // Each test makes its bundles in its own temporary folder.
    test::TempDir mDir{"plugin-list"};
    fs::path dir() const { return mDir.path(); }
};

}  // namespace

TEST_F(PluginListTest, AddPluginTable) {
    const QString good = QString::fromStdString(goodBundle(dir(), "A"));
    fs::create_directories(dir() / "NoInfo.bundle/Contents");
    const QString noInfo = QString::fromStdString((dir() / "NoInfo.bundle").string());
    // An Info.plist nested 200,000 levels deep; adding its bundle is expected to be refused like
    // one without an Info.plist.
    tarvelle::test::writeFile(dir() / "Deep.bundle/Contents/Info.plist", tarvelle::test::nestedArraysXml(200000));
    const QString deep = QString::fromStdString((dir() / "Deep.bundle").string());

    Source src;
    QAbstractItemModelTester tester(&src, QAbstractItemModelTester::FailureReportingMode::Warning);
    QSignalSpy changes(&src, &Source::listChanged);

    // Run in order against one source: only the sixth case adds a row; the seventh names the same
    // path without the slash and must return row 0 without replacing the entry.
    const struct {
        const char* what;
        QVariantMap given;
        int row;
    } cases[] = {
        {"empty entry", {}, -1},
        {"no path", entry({{"name", "x"}}), -1},
        {"missing bundle", entry({{"path", good + "x"}}), -1},
        {"no Info.plist", entry({{"path", noInfo}}), -1},
        {"an Info.plist nested 200,000 levels deep", entry({{"path", deep}}), -1},
        {"new, its own autoload kept", entry({{"path", good + "/"}, {"autoload", "TRUE"}, {"status", "Loaded"}, {"extra", "1"}}), 0},
        {"listed path keeps its entry", entry({{"path", good}, {"autoload", "FALSE"}}), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(src.addPlugin(c.given), c.row);
    }
    // One row and one listChanged: refusals and the repeated path emit nothing.
    ASSERT_EQ(src.count(), 1);
    EXPECT_EQ(changes.count(), 1);
    const QVariantMap listed = src.pluginAtIndex(0);
    // The path loses its slash, name and version come from Info.plist, the given autoload and
    // unknown keys are kept, and the given status is reset to "Not Loaded".
    EXPECT_EQ(listed.value("path").toString(), good);  // the trailing "/" is gone
    EXPECT_EQ(listed.value("name").toString(), "A");
    EXPECT_EQ(listed.value("version").toString(), "2.1 (21)");
    EXPECT_EQ(listed.value("autoload").toString(), "TRUE");
    EXPECT_EQ(listed.value("status").toString(), "Not Loaded");
    EXPECT_EQ(listed.value("extra").toString(), "1");

    // addPluginWithPath: the same refusals, and a listed path in either spelling.
    for (const QString& refused : {QString(), good + "x", noInfo, good, good + "/"}) EXPECT_EQ(src.addPluginWithPath(refused), -1);
    // Appended at row 1 with its slash dropped and autoload defaulting to "FALSE".
    const QString second = QString::fromStdString(goodBundle(dir(), "B"));
    EXPECT_EQ(src.addPluginWithPath(second + "/"), 1);
    EXPECT_EQ(src.pluginAtIndex(1).value("path").toString(), second);
    EXPECT_EQ(src.pluginAtIndex(1).value("autoload").toString(), "FALSE");
    EXPECT_EQ(src.rowOfPath(second), 1);

    // Removal keeps the path index right; out of range does nothing.
    src.delPluginAtIndex(5);
    // Indexes 5 and -1 are out of range for two rows and must leave both.
    src.delPluginAtIndex(-1);
    EXPECT_EQ(src.count(), 2);
    // Deleting row 0 moves B to row 0 and rowOfPath must follow; A's path is no longer found and
    // index 1 gives an empty map.
    src.delPluginAtIndex(0);
    EXPECT_EQ(src.count(), 1);
    EXPECT_EQ(src.rowOfPath(second), 0);
    EXPECT_EQ(src.rowOfPath(good), -1);
    EXPECT_TRUE(src.pluginAtIndex(1).isEmpty());
    EXPECT_EQ(src.getArray().size(), 1);
}

// Expected rules: both versions join as "short (bundle)", either alone is used as is, an empty
// text counts as missing, and "Unknown" is used for a missing name or version.
TEST_F(PluginListTest, VersionAndNameFromInfoPlist) {
    const struct {
        const char* what;
        std::map<std::string, std::string> info;
        const char* name;
        const char* version;
    } cases[] = {
        {"both versions", {{"CFBundleName", "N"}, {"CFBundleShortVersionString", "1.2"}, {"CFBundleVersion", "34"}}, "N", "1.2 (34)"},
        {"short only", {{"CFBundleName", "N"}, {"CFBundleShortVersionString", "1.2"}}, "N", "1.2"},
        {"bundle version only", {{"CFBundleName", "N"}, {"CFBundleVersion", "34"}}, "N", "34"},
        {"empty short version", {{"CFBundleShortVersionString", ""}, {"CFBundleVersion", "34"}}, "Unknown", "34"},
        {"neither, empty name", {{"CFBundleName", ""}}, "Unknown", "Unknown"},
    };
    // i gives each case its own bundle name, V0, V1 and so on, so cases do not overwrite one
    // another.
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bundle = makeBundle(dir(), "V" + std::to_string(i++), c.info);
        QString name, version;
        ASSERT_TRUE(Source::readBundleInfo(QString::fromStdString(bundle), &name, &version));
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(version, c.version);
    }
}

// Four columns; only AutoLoad is checkable and Name is not editable.
TEST_F(PluginListTest, TableCellsAndAutoLoadCheckbox) {
    Source src;
    QAbstractItemModelTester tester(&src, QAbstractItemModelTester::FailureReportingMode::Warning);
    src.addPluginWithPath(QString::fromStdString(goodBundle(dir(), "A")));
    ASSERT_EQ(src.rowCount(), 1);
    ASSERT_EQ(src.columnCount(), 4);
    EXPECT_EQ(src.data(src.index(0, Source::AutoLoad), Qt::CheckStateRole).toInt(), Qt::Unchecked);
    EXPECT_EQ(src.data(src.index(0, Source::Name)).toString(), "A");
    EXPECT_EQ(src.data(src.index(0, Source::Version)).toString(), "2.1 (21)");
    EXPECT_EQ(src.data(src.index(0, Source::Status)).toString(), "Not Loaded");
    EXPECT_FALSE(src.flags(src.index(0, Source::Name)) & Qt::ItemIsEditable);
    EXPECT_TRUE(src.flags(src.index(0, Source::AutoLoad)) & Qt::ItemIsUserCheckable);

    // The spy starts after the add, so it counts only the setData changes.
    QSignalSpy changes(&src, &Source::listChanged);
    EXPECT_TRUE(src.setData(src.index(0, Source::AutoLoad), Qt::Checked, Qt::CheckStateRole));
    EXPECT_EQ(src.pluginAtIndex(0).value("autoload").toString(), "TRUE");
    // Editing the name and setting a null check state are refused and change nothing; only the two
    // accepted toggles emit listChanged.
    EXPECT_FALSE(src.setData(src.index(0, Source::Name), "other", Qt::EditRole));
    EXPECT_FALSE(src.setData(src.index(0, Source::AutoLoad), QVariant(), Qt::CheckStateRole));
    EXPECT_EQ(src.pluginAtIndex(0).value("name").toString(), "A");
    EXPECT_TRUE(src.setData(src.index(0, Source::AutoLoad), Qt::Unchecked, Qt::CheckStateRole));
    EXPECT_EQ(src.pluginAtIndex(0).value("autoload").toString(), "FALSE");
    EXPECT_EQ(changes.count(), 2);  // each change is saved
}

// Each broken bundle must throw LoadPluginException with a reason and a detail naming what was
// found; file and library faults give "Null Plugin Bundle.", a library with another interface
// "Null Plugin Class.", and none is added to the shell.
TEST_F(PluginListTest, LoaderReasons) {
    const fs::path d = dir();
    const std::string noLibrary = makeBundle(d, "NoLibrary", {{"CFBundleName", "x"}});
    // CFBundleExecutable "../../evil" points outside the bundle; the loader must refuse it before
    // loading anything.
    const std::string escaping = makeBundle(d, "Escaping", {{"CFBundleExecutable", "../../evil"}}, GOOD_PLUGIN_BUNDLE);
    const std::string garbage = makeBundle(d, "Garbage", {{"CFBundleName", "x"}});
    // A file with the library's name that is not a loadable shared object.
    tarvelle::test::writeFile(fs::path(garbage) / "Contents/Linux/Garbage.so", "not a library");
    // The library from FOREIGN_PLUGIN_BUNDLE loads but offers a different interface.
    const std::string foreign =
        makeBundle(d, "Foreign", {{"CFBundleExecutable", "Foreign"}}, FOREIGN_PLUGIN_BUNDLE);

    TarvelleShell shell;
    const struct {
        const char* what;
        std::string path;
        const char* reason;
        const char* detail;  // part of what was found
    } cases[] = {
        {"no bundle", (d / "Absent.bundle").string(), "Null Plugin Bundle.", "Absent.bundle/Contents/Info.plist"},
        {"no library file", noLibrary, "Null Plugin Bundle.", "No library file"},
        {"executable name leaves the bundle", escaping, "Null Plugin Bundle.", "names no file inside the bundle"},
        {"library does not load", garbage, "Null Plugin Bundle.", "Garbage.so"},
        {"another interface", foreign, "Null Plugin Class.", "offers no Tarvelle plug-in"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            shell.loadPlugin(QString::fromStdString(c.path));
            ADD_FAILURE() << "loaded";
        } catch (const LoadPluginException& e) {
            EXPECT_EQ(e.name(), "LoadPluginException");
            EXPECT_EQ(e.reason(), c.reason);
            EXPECT_NE(e.detail().find(c.detail), std::string::npos) << e.detail();
        }
    }
    EXPECT_EQ(shell.count(), 0u);

    // A good bundle loads even with a trailing slash, and its "loads" property is expected to read
    // 1 after this single load.
    TarvellePlugin* plugin = shell.loadPlugin(QString::fromStdString(goodBundle(d, "Good")) + "/");
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->name(), "Good");
    EXPECT_TRUE(plugin->isLoaded());
    EXPECT_EQ(plugin->property("loads").toInt(), 1);
    EXPECT_EQ(shell.count(), 1u);
}

// A root process loads only root's bundles from the installed folder: what it
// runs must be no user's to change.
TEST_F(PluginListTest, AsRootOnlyRootsBundlesInTheTrustedFolderLoad) {
    // The checks compare files owned by root with files owned by another user, which only root can
    // arrange.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the bundles must belong to root";
    const fs::path installed = dir() / "Plugins";
    const fs::path home = dir() / "home";
    fs::create_directories(installed);
    fs::create_directories(home);
    constexpr uid_t kUser = 65534;
    auto chownAll = [](const fs::path& top) {
        ASSERT_EQ(::chown(top.c_str(), kUser, kUser), 0);
        // lchown re-owns a symbolic link itself rather than its target.
        for (const auto& e : fs::recursive_directory_iterator(top)) ASSERT_EQ(::lchown(e.path().c_str(), kUser, kUser), 0);
    };

    const std::string userOwned = goodBundle(installed, "UserOwned");
    chownAll(userOwned);
    const std::string groupWritable = goodBundle(installed, "GroupWritable");
    // Only the library gains group write; every file stays root's.
    fs::permissions(fs::path(groupWritable) / "Contents/Linux/GroupWritable.so", fs::perms::group_write,
                    fs::perm_options::add);
    // A root-owned link inside the bundle to a library the user may change.
    const std::string linked = makeBundle(installed, "Linked", {{"CFBundleExecutable", "Linked"}});
    const std::string usersLibrary = goodBundle(home, "Library") + "/Contents/Linux/Library.so";
    chownAll(home);
    fs::create_directories(fs::path(linked) / "Contents/Linux");
    fs::create_symlink(usersLibrary, fs::path(linked) / "Contents/Linux/Linked.so");
    const std::string outside = goodBundle(dir(), "Outside");
    const std::string installedGood = goodBundle(installed, "Good");

    TarvelleShell shell;
    // From here the shell loads only from the installed folder, and only root's files.
    shell.trustOnly(QString::fromStdString(installed.string()));
    const struct {
        const char* what;
        std::string path;
        const char* detail;  // part of the refusal; none: it loads
    } cases[] = {
        {"a user's bundle in the folder", userOwned, "not owned by root"},
        {"a library others may change", groupWritable, "writable by group or others"},
        {"a link to a user's library", linked, "not owned by root"},
        {"a bundle outside the folder", outside, "lies outside it"},
        {"a bundle in a user's home folder", goodBundle(home, "Mine"), "not owned by root"},
        {"root's bundle in the folder", installedGood, nullptr},
    };
    // refusal must be empty for the loadable bundle and contain the detail otherwise; loadPlugin
    // must then throw with "Null Plugin Bundle." and the same detail.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = QString::fromStdString(c.path);
        if (!c.detail) {
            EXPECT_EQ(shell.refusal(path), QString());
            EXPECT_NE(shell.loadPlugin(path), nullptr);
            continue;
        }
        EXPECT_TRUE(shell.refusal(path).contains(QString::fromLatin1(c.detail))) << shell.refusal(path).toStdString();
        try {
            shell.loadPlugin(path);
            ADD_FAILURE() << "loaded";
        } catch (const LoadPluginException& e) {
            EXPECT_EQ(e.reason(), "Null Plugin Bundle.");
            EXPECT_NE(e.detail().find(c.detail), std::string::npos) << e.detail();
        }
    }
    // Only root's bundle in the folder loaded, so the shell holds one plug-in.
    EXPECT_EQ(shell.count(), 1u);
}
