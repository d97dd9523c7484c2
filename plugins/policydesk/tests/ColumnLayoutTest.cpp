// The rule table's column layout: restore, header menu, moves, resizes and the
// layout written at a plug-in disable.
#include <gtest/gtest.h>

#include <QAction>
#include <QHeaderView>
#include <QMenu>
#include <QTableView>

#include "support/PolicydeskTestSupport.h"
#include "RuleEditorController.h"
#include "RuleTableDataSource.h"

using namespace tarvelle;
using namespace tarvelle::test;

namespace {

// One saved column record as the preferences hold it; with no visible value the key is left out,
// and such a column comes back hidden.
QVariantMap entry(const QString& name, QVariant width, QVariant visible = {}) {
    QVariantMap m{{"name", name}, {"width", width}};
    if (visible.isValid()) m.insert("visible", visible);
    return m;
}

// The editor is woken only by start(), so a test can seed the preferences first.
class ColumnLayout : public ::testing::Test {
protected:
    AlertsAndDefaults defaults;
    Tarvelle client{fastSettings()};  // not started: no kernel here
    std::unique_ptr<TestHost> host = std::make_unique<TestHost>(client);
    std::unique_ptr<RuleEditorController> editor;

    // awakeFromNib reads the saved layout, so saveConn must come before this.
    void start() {
        editor = std::make_unique<RuleEditorController>(*host);
        editor->awakeFromNib();
    }
    // Disable (which writes the layout) and wake a new editor, as after a restart.
    void restart() {
        // The disable notification makes the live editor write its layout, so it must be posted
        // before the reset destroys the editor.
        PluginNotifications::instance().postPluginDisable();
        editor.reset();
        start();
    }
    // The Conn list is nested under "RuleEditor Table Columns", which sits under "RuleEditor"; the
    // extra maps let a test plant foreign keys at both levels.
    void saveConn(const QVariantList& conn, QVariantMap extraTop = {}, QVariantMap extraTable = {}) {
        extraTable.insert("Conn", conn);
        extraTop.insert("RuleEditor Table Columns", extraTable);
        host->preferences().setValue("RuleEditor", extraTop);
    }
    QVariantList savedConn() {
        return host->preferences().value("RuleEditor").toMap().value("RuleEditor Table Columns").toMap().value("Conn").toList();
    }
    QHeaderView* header() { return editor->ruleTable()->horizontalHeader(); }
    // Reads the header's section size at the model's column; recordWidth reads the editor's column
    // record instead and gives -1 for an unknown id.
    int width(const char* id) { return header()->sectionSize(RuleTableDataSource::columnOf(id)); }
    int recordWidth(const char* id) {
        for (const RuleTableColumn& c : editor->ruleColumns())
            if (c.isEqual(QString::fromLatin1(id))) return c.width();
        return -1;
    }
    // Finds a menu item by its text; a name not in kAll gives null and the test would crash on it.
    QAction* menuItem(const char* id) {
        for (QAction* a : editor->ruleContextMenu()->actions())
            if (a->text() == id) return a;
        return nullptr;
    }
    QStringList recordNames() {
        QStringList out;
        for (const RuleTableColumn& c : editor->ruleColumns()) out << c.name();
        return out;
    }
    // Drags a shown column as the user would: by its place among the shown columns.
    void dragShown(int from, int to) {
        // moveSection takes visual positions, and hidden sections lie between the shown ones. The
        // shown place is therefore mapped to a logical column and then to its visual index.
        const QStringList shown = editor->shownColumns();
        const int logical = RuleTableDataSource::columnOf(shown[from]);
        const int toLogical = RuleTableDataSource::columnOf(shown[to]);
        header()->moveSection(header()->visualIndex(logical), header()->visualIndex(toLogical));
    }
};

// All sixteen columns in record order when nothing is saved; the header menu lists them in this
// order too.
const QStringList kAll{"On",       "Address", "Action",  "Application", "Count", "Last",  "Created", "Unique ID",
                       "List",     "Logging", "Position", "Category",   "User",  "Group", "Rule ID", "Interface"};

TEST_F(ColumnLayout, NothingSavedShowsTheDefaultSix) {
    start();
    EXPECT_EQ(editor->shownColumns(), (QStringList{"On", "Address", "Action", "Application", "Count", "Last"}));
    const std::vector<int> widths{width("On"), width("Address"), width("Action"), width("Application"),
                                  width("Count"), width("Last")};
    EXPECT_EQ(widths, (std::vector<int>{22, 251, 55, 128, 47, 122}));
    const QList<QAction*> items = editor->ruleContextMenu()->actions();
    ASSERT_EQ(items.size(), 16);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(items[i]->text(), kAll[i]);
        EXPECT_EQ(items[i]->isChecked(), i < 6) << i;
    }
    EXPECT_EQ(editor->ruleContextMenu()->title(), "Rule Table Context Menu");
}

// Each case gets a fresh TestHost named after its text, so one case's preferences never reach the
// next.
TEST_F(ColumnLayout, RestoreEdgeCases) {
    struct Case {
        const char* what;
        QVariantList saved;
        QStringList shown;
        std::vector<std::pair<const char*, int>> widths;
    };
    for (const Case& c : {
             // The expected lists show each accepted saved entry trading places with the record at
             // its place: Last at 0 swaps with On, which ends up last. Skipped entries (Bogus, the
             // bare 5) take no place, so Unique ID counts as first.
             Case{"only Last, shown, 200",
                  {entry("Last", 200, true)},
                  {"Last", "Address", "Action", "Application", "Count", "On"},
                  {{"Last", 200}, {"On", 22}}},
             Case{"width 0 keeps the default; no visible hides",
                  {entry("Address", 0, true), entry("Action", 80)},
                  {"Address", "On", "Application", "Count", "Last"},
                  {{"Address", 251}, {"Action", 80}}},
             Case{"unknown names are skipped",
                  {entry("Bogus", 10, true), entry("Unique ID", 95, true), QVariant(5)},
                  {"Unique ID", "Address", "Action", "Application", "Count", "Last", "On"},
                  {{"Unique ID", 95}}},
         }) {
        SCOPED_TRACE(c.what);
        host = std::make_unique<TestHost>(client, QString::fromLatin1(c.what).replace(' ', '_'));
        saveConn(c.saved);
        start();
        EXPECT_EQ(editor->shownColumns(), c.shown);
        for (const auto& [id, w] : c.widths) EXPECT_EQ(recordWidth(id), w) << id;
        EXPECT_EQ(editor->ruleContextMenu()->actions().size(), 16);
        editor.reset();
    }
}

TEST_F(ColumnLayout, HeaderMenuHidesAndAppendsAndTheListPlaceReturnsAfterRestart) {
    start();
    // Hiding and showing again appends Address at the right end of the shown columns, but its
    // record keeps its place, so after the restart it is second again.
    menuItem("Address")->trigger();
    EXPECT_FALSE(menuItem("Address")->isChecked());
    EXPECT_EQ(editor->shownColumns(), (QStringList{"On", "Action", "Application", "Count", "Last"}));
    menuItem("Address")->trigger();
    EXPECT_TRUE(menuItem("Address")->isChecked());
    EXPECT_EQ(editor->shownColumns(), (QStringList{"On", "Action", "Application", "Count", "Last", "Address"}));
    menuItem("Rule ID")->trigger();
    EXPECT_EQ(editor->shownColumns().back(), "Rule ID");
    // 71 is Rule ID's default width; it was never set here.
    EXPECT_EQ(width("Rule ID"), 71);
    EXPECT_EQ(recordNames(), kAll);  // records keep their places
    restart();
    EXPECT_EQ(editor->shownColumns(),
              (QStringList{"On", "Address", "Action", "Application", "Count", "Last", "Rule ID"}));
}

TEST_F(ColumnLayout, MovesFollowTheShownColumnsAndHiddenRecordsKeepTheirPlaces) {
    start();
    dragShown(2, 0);  // Action to the front
    EXPECT_EQ(editor->shownColumns().front(), "Action");
    EXPECT_EQ(recordNames().mid(0, 3), (QStringList{"Action", "On", "Address"}));

    // A column shown again stands at the right end; dragged beside On it follows On.
    menuItem("Unique ID")->trigger();
    // Unique ID, shown seventh, lands before Address. Its record moves to just after On, while the
    // hidden records keep their order.
    dragShown(6, 2);
    EXPECT_EQ(editor->shownColumns(),
              (QStringList{"Action", "On", "Unique ID", "Address", "Application", "Count", "Last"}));
    EXPECT_EQ(recordNames(), (QStringList{"Action", "On", "Unique ID", "Address", "Application", "Count", "Last",
                                          "Created", "List", "Logging", "Position", "Category", "User", "Group",
                                          "Rule ID", "Interface"}));
    // Moved to the right end: after the last shown one.
    dragShown(0, 6);
    EXPECT_EQ(recordNames().indexOf("Action"), recordNames().indexOf("Last") + 1);

    // Moves and toggles change only the editor's records until a disable writes them.
    EXPECT_FALSE(host->preferences().contains("RuleEditor"));  // written at disable only
    PluginNotifications::instance().postPluginDisable();
    const QVariantList conn = savedConn();
    ASSERT_EQ(conn.size(), 16);
    EXPECT_EQ(conn.front().toMap().value("name"), "On");
}

TEST_F(ColumnLayout, ResizesStoreWholeWidths) {
    start();
    header()->resizeSection(RuleTableDataSource::columnOf("Address"), 300);
    // A fractional width is stored whole: 100.7 becomes 100, cut rather than rounded.
    editor->actionRuleTableColumnDidSize("Count", 100.7);
    menuItem("Last")->trigger();  // hiding is no resize
    EXPECT_FALSE(host->preferences().contains("RuleEditor"));
    PluginNotifications::instance().postPluginDisable();
    const QVariantList conn = savedConn();
    ASSERT_EQ(conn.size(), 16);
    // Conn is in record order, so index 1 is Address and index 5 is Last. Last was hidden, so it
    // keeps its width 122 with visible false.
    EXPECT_EQ(conn[1].toMap(), entry("Address", 300, true));
    EXPECT_EQ(conn[4].toMap(), entry("Count", 100, true));
    EXPECT_EQ(conn[5].toMap(), entry("Last", 122, false));
}

TEST_F(ColumnLayout, WritingKeepsForeignKeys) {
    // The "Window" key and the "Data" table entry belong to neither the editor nor Conn, and the
    // write must leave them in place.
    saveConn({entry("Last", 200, true)}, {{"Window", "kept"}}, {{"Data", QVariantList{1, 2}}});
    start();
    PluginNotifications::instance().postPluginDisable();
    const QVariantMap top = host->preferences().value("RuleEditor").toMap();
    EXPECT_EQ(top.value("Window"), "kept");
    const QVariantMap table = top.value("RuleEditor Table Columns").toMap();
    EXPECT_EQ(table.value("Data"), (QVariantList{1, 2}));
    const QVariantList conn = table.value("Conn").toList();
    ASSERT_EQ(conn.size(), 16);
    // The saved Last took place 0 and On moved to place 5, the swap seen in the restore cases.
    EXPECT_EQ(conn[0].toMap(), entry("Last", 200, true));
    EXPECT_EQ(conn[5].toMap(), entry("On", 22, true));
    // Read back as written.
    editor.reset();
    start();
    // A second wake reads the written list back to the same shown order.
    EXPECT_EQ(editor->shownColumns(), (QStringList{"Last", "Address", "Action", "Application", "Count", "On"}));
}

}  // namespace
