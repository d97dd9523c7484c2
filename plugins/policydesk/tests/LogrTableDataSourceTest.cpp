// The log viewer's rows: parsing of the reply text, cells and the reload that shows them.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>

#include "LogrTableDataSource.h"
#include "support/PolicydeskTestSupport.h"
#include "records/TarvelleLogr.h"

using namespace tarvelle;

namespace {

// Builds a record whose data is the raw text of a reply.
std::shared_ptr<TarvelleLogr> logr(std::string text) {
    auto l = std::make_shared<TarvelleLogr>();
    l->setData(std::move(text));
    return l;
}

// One parse case: a name used in failure messages, the input text and the rows expected from it.
struct ParseCase {
    const char* name;
    std::string text;
    std::vector<QStringList> rows;
};

// Taken together, these cases show the parsing rules. Lines end only at CRLF, and a bare LF stays
// inside a field. Lines with fewer than four tab-separated fields are dropped, while fields past
// the fifth are kept. A last line without its CRLF still counts.
TEST(LogrTableDataSource, KeepsLinesOfFourFieldsOrMoreInArrivalOrder) {
    const std::vector<ParseCase> cases = {
        {"five fields, then two, then the tail", "t1\tr1\tl1\tconnect\t/bin/a\r\nx\ty\r\n",
         {{"t1", "r1", "l1", "connect", "/bin/a"}}},
        {"four fields", "t\tr\tl\tclose\r\n", {{"t", "r", "l", "close"}}},
        {"an empty line first, two lines", "\r\nt2\tr\tl\tin\t/b\r\nt1\tr\tl\tout\t/a\r\n",
         {{"t2", "r", "l", "in", "/b"}, {"t1", "r", "l", "out", "/a"}}},
        {"more than five fields stay", "t\tr\tl\ta\t/p\textra\r\n", {{"t", "r", "l", "a", "/p", "extra"}}},
        {"a last line without its break", "t\tr\tl\ta\t/p", {{"t", "r", "l", "a", "/p"}}},
        {"a bare LF does not end a line", "t\tr\nx\tl\ta\r\n", {{"t", "r\nx", "l", "a"}}},
        {"damaged and short lines only", "\r\n\r\nnothing here\r\na\tb\tc\r\n", {}},
        {"no text", "", {}},
    };
    for (const ParseCase& c : cases) {
        LogrTableDataSource model;
        const auto record = logr(c.text);
        // addLogr returns the same record it was given.
        EXPECT_EQ(model.addLogr(record), record) << c.name;
        std::vector<QStringList> rows = model.getArray();
        EXPECT_EQ(rows, c.rows) << c.name;
    }
    // Replies append; no record changes nothing.
    LogrTableDataSource model;
    // Two records are added in order, and their lines are appended in that order.
    model.addLogr(logr("a\tb\tc\td\r\n"));
    model.addLogr(logr("e\tf\tg\th\r\n"));
    // A null record returns null and leaves the count at 2.
    EXPECT_EQ(model.addLogr(nullptr), nullptr);
    ASSERT_EQ(model.count(), 2);
    EXPECT_EQ(model.logrAtIndex(1).front(), "e");
}

// objectValue takes a column identifier and a row. An out-of-range row, whether 2 or -1, gives
// "<ack!>". An unknown identifier returns the identifier itself, and a four-field line gives ""
// for Application.
TEST(LogrTableDataSource, CellsByColumnIdentifier) {
    LogrTableDataSource model;
    model.addLogr(logr("Dec 16 10:00:00\t1.2.3.4:443\t10.0.0.2:5000\tconnect\t/usr/bin/curl\r\n"
                       "Dec 16 09:00:00\t1.2.3.4:80\t10.0.0.2:5001\tclose\r\n"));
    // The reload is what makes the added lines visible as table rows.
    model.reloadData();
    const struct {
        const char* column;
        int row;
        const char* value;
    } cells[] = {
        {"DateTime", 0, "Dec 16 10:00:00"}, {"Remote", 0, "1.2.3.4:443"}, {"Local", 0, "10.0.0.2:5000"},
        {"Action", 0, "connect"},           {"Application", 0, "/usr/bin/curl"},
        {"Application", 1, ""},  // a four-field line
        {"Remote", 2, "<ack!>"},            // the row after the last
        {"Remote", -1, "<ack!>"},           {"Other", 0, "Other"},  {"", 0, ""},
    };
    for (const auto& c : cells) EXPECT_EQ(model.objectValue(c.column, c.row), c.value) << c.column << " " << c.row;
    // The table reaches the same cells by index, and edits nothing.
    EXPECT_EQ(model.data(model.index(0, 4), Qt::DisplayRole), "/usr/bin/curl");
    EXPECT_EQ(model.headerData(0, Qt::Horizontal, Qt::UserRole), "DateTime");
    // Cells are not editable, and setData refuses changes.
    EXPECT_FALSE(model.flags(model.index(0, 0)) & Qt::ItemIsEditable);
    EXPECT_FALSE(model.setData(model.index(0, 0), "x", Qt::EditRole));
    EXPECT_EQ(model.objectValue("DateTime", 0), "Dec 16 10:00:00");
}

TEST(LogrTableDataSource, TheTableSeesRowsOnlyAtAReload) {
    LogrTableDataSource model;
    // The tester checks the model's consistency on every change and stops the test at the first
    // fault.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.addLogr(logr("a\tb\tc\td\r\ne\tf\tg\th\r\n"));
    EXPECT_EQ(model.count(), 2);
    // Added lines are counted in the list at once but do not become rows until reloadData.
    EXPECT_EQ(model.rowCount(), 0);
    model.reloadData();
    EXPECT_EQ(model.rowCount(), 2);

    // Rows taken out before the reload read as the missing row.
    model.delLogrAtIndex(-1);
    model.delLogrAtIndex(2);
    model.delLogrAtIndex(0);
    EXPECT_EQ(model.count(), 1);
    EXPECT_EQ(model.data(model.index(0, 0), Qt::DisplayRole), "e");
    // The table still has two rows, so row 1 no longer has an entry and reads as "<ack!>".
    EXPECT_EQ(model.data(model.index(1, 0), Qt::DisplayRole), "<ack!>");
    // delAll empties the list, but the row count drops to 0 only at the next reload.
    model.delAll();
    EXPECT_EQ(model.rowCount(), 2);
    model.reloadData();
    EXPECT_EQ(model.rowCount(), 0);
}

}  // namespace
