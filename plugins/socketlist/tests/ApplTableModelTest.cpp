/*
 * Checks that the application table model shows only what the data source held at its last
 * reloadData call. Sockets are grouped by process path into rows that carry a connection count,
 * and icons come from the loader given to the source. Applications that were deleted or aged out
 * leave only after the next reload. The tester watches every signal and index the model produces
 * while the test runs.
 */
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QPixmap>

#include "ApplTableModel.h"
#include "SocketFixtures.h"

using namespace tarvelle::socketlist;
using tarvelle::test::ManualClock;
using tarvelle::test::sock;

TEST(ApplTableModelTest, ShowsTheSnapshotOfEachReload) {
    ManualClock clock;
    // The loader returns a red 64×64 image for the one path and a null image for any other path,
    // so the plain row has to fall back to the generic icon.
    AM_ApplTableDataSource source(clock.settings(), [](const QString& path) {
        if (path != "/usr/bin/red") return QImage();
        QImage image(64, 64, QImage::Format_ARGB32);
        image.fill(Qt::red);
        return image;
    });
    ApplTableModel model(source);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    EXPECT_EQ(model.rowCount(), 0);

    source.addSock(*sock("/usr/bin/red"));
    source.addSock(*sock("/usr/bin/red"));
    source.addSock(*sock("/usr/bin/plain"));
    // Rows the view has not been told about yet are not shown.
    EXPECT_EQ(model.rowCount(), 0);
    model.reloadData();
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.data(model.index(0), Qt::DisplayRole), "/usr/bin/red");
    EXPECT_EQ(model.data(model.index(0), ApplTableModel::StatusRole), "2 connections");
    EXPECT_EQ(model.data(model.index(1), ApplTableModel::StatusRole), "1 connection");
    EXPECT_FALSE(model.flags(model.index(0)) & Qt::ItemIsEditable);

    const QPixmap red = model.data(model.index(0), Qt::DecorationRole).value<QPixmap>();
    // The 64×64 image comes back scaled to a 30×30 pixmap, and its centre pixel keeps the loader's
    // red.
    EXPECT_EQ(red.size(), QSize(30, 30));
    EXPECT_EQ(red.toImage().pixelColor(15, 15), QColor(Qt::red));
    // No icon of its own: the generic one, still drawn.
    EXPECT_FALSE(model.data(model.index(1), Qt::DecorationRole).value<QPixmap>().isNull());

    source.delSock(*sock("/usr/bin/plain"));
    // The clock moves 5 seconds before delOldAppls runs, so the plain application, with no sockets
    // left, is removed and only red stays after the reload.
    clock.advance(5);
    source.delOldAppls();
    model.reloadData();
    EXPECT_EQ(model.rowCount(), 1);
    source.delAll();
    model.reloadData();
    EXPECT_EQ(model.rowCount(), 0);
    // An index past the last row gives an invalid value, not stale data.
    EXPECT_FALSE(model.data(model.index(0), Qt::DisplayRole).isValid());
}
