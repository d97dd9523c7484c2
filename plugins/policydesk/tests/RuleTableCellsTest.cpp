// The Application cell and the pop-up cells of the rule table.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QImage>
#include <QPainter>
#include <QStandardItemModel>
#include <QStyleOptionViewItem>

#include "support/PolicydeskTestSupport.h"
#include "RuleTableCells.h"

using namespace tarvelle;

namespace {

// A single-colour 64 by 64 icon, so drawn pixels can be matched exactly against the colour.
QIcon solid(QColor color) {
    QPixmap p(64, 64);
    p.fill(color);
    return QIcon(p);
}

// The loader records each path it is asked for. Only the last path is remembered, so a repeat is
// skipped, but a path seen before another one, such as firefox after the tool, is loaded again.
TEST(ApplicationCell, LoadsAnIconOnlyWhenThePathChanges) {
    std::vector<QString> loaded;
    RuleTableApplicationCell cell(nullptr, [&loaded](const QString& path) {
        loaded.push_back(path);
        return solid(Qt::red);
    });
    for (const char* path : {"/usr/bin/firefox", "/usr/bin/firefox", "*", "/opt/Tool.app/Contents/Linux/tool",
                             "/opt/Tool.app/Contents/Linux/tool", "/usr/bin/firefox"})
        cell.setObjectValue(QString::fromLatin1(path));
    EXPECT_EQ(loaded, (std::vector<QString>{"/usr/bin/firefox", "*", "/opt/Tool.app/Contents/Linux/tool",
                                            "/usr/bin/firefox"}));
    // The shown name is the last path component; fullName keeps the whole path.
    EXPECT_EQ(cell.getApplNameAsString(), "firefox");
    EXPECT_EQ(cell.fullName(), "/usr/bin/firefox");
    // The loaded icon is scaled to 17 by 17, whatever the 64-pixel source.
    EXPECT_EQ(cell.icon().size(), QSize(17, 17));
    cell.setObjectValue("*");
    EXPECT_EQ(cell.getApplNameAsString(), "*");
}

TEST(ApplicationCell, DrawsTheIconAtTheLeftAndTheName20PointsRight) {
    RuleTableApplicationCell cell(nullptr, [](const QString&) { return solid(Qt::red); });
    // A long run of wide letters guarantees dark text pixels across the 20 to 120 band.
    cell.setObjectValue("/usr/bin/wwwwwwwwwwww");
    QImage image(200, 20, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QStyleOptionViewItem option;
    option.palette.setColor(QPalette::Text, Qt::black);
    {
        QPainter painter(&image);
        cell.drawInteriorWithFrame(&painter, QRect(0, 0, 200, 20), option);
    }
    // Pixel (8, 10) falls inside the 17-pixel icon drawn at the left.
    EXPECT_EQ(QColor(image.pixel(8, 10)), QColor(Qt::red));
    // Red has qGray (11*255 + 16*0 + 5*0) / 32 = 87, which is under 100, so icon pixels are
    // excluded by colour to leave only text.
    auto darkIn = [&image](int from, int to) {
        for (int x = from; x < to; ++x)
            for (int y = 0; y < image.height(); ++y)
                if (qGray(image.pixel(x, y)) < 100 && QColor(image.pixel(x, y)) != QColor(Qt::red)) return true;
        return false;
    };
    // Columns 17 to 19 lie between the icon's right edge and the name, which starts at x 20.
    EXPECT_FALSE(darkIn(17, 20));  // nothing between icon and name
    EXPECT_TRUE(darkIn(20, 120));
}

TEST(PopUpCell, ShowsTheIndexedTitleAndCommitsTheChosenIndex) {
    // The titles are indexed 0 to 4, so the stored value 2 is shown as "Ask".
    RuleTablePopUpCell cell({"Allow", "Deny", "Ask", "Magic", "None"});
    QStandardItemModel model(1, 1);
    model.setData(model.index(0, 0), 2, Qt::EditRole);
    auto editor = std::unique_ptr<QWidget>(cell.createEditor(nullptr, {}, model.index(0, 0)));
    auto* box = qobject_cast<QComboBox*>(editor.get());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->count(), 5);
    cell.setEditorData(box, model.index(0, 0));
    EXPECT_EQ(box->currentText(), "Ask");
    box->setCurrentIndex(1);
    // The model receives the chosen index, 1, not its title.
    cell.setModelData(box, &model, model.index(0, 0));
    EXPECT_EQ(model.data(model.index(0, 0), Qt::EditRole), 1);
}

}  // namespace
