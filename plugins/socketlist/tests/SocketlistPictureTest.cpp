/*
 * Builds the sample monitor window and checks its four rows and its status line. It then grabs the
 * window into a pixmap and saves it as a PNG under SOCKETLIST_PICTURE_DIR; a failed save fails the
 * test.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPixmap>
#include <QTableView>

#include <memory>

#include "ApplTableModel.h"
#include "SocketlistSamples.h"

// Renders the sample window to the build folder, for a look at the layout.
TEST(SocketlistPictureTest, SampleWindowRenders) {
    std::unique_ptr<QWidget> window(tarvelle::test::sampleMonitorWindow());
    window->show();
    auto* table = window->findChild<QTableView*>("mMainTbl");
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->model()->rowCount(), 4);
    EXPECT_EQ(window->findChild<QLabel*>("mMainInfoTxt")->text(), "4 applications and 5 connections");
    const QPixmap picture = window->grab();
    EXPECT_FALSE(picture.isNull());
    EXPECT_TRUE(picture.save(QStringLiteral(SOCKETLIST_PICTURE_DIR "/socketlist-window.png")));
}
