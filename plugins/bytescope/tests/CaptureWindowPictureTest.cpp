// The capture window with sample traffic draws its table and the selected
// stream's dump. TARVELLE_SCREENS_DIR, when set, receives the picture.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>

#include "SampleCaptureWindow.h"
#include "StreamMonitorDataView.h"

using namespace tarvelle::bytescope;

TEST(CaptureWindowPictureTest, SampleWindowShowsTheSelectedDump) {
    auto screen = std::make_unique<tarvelle::test::SampleCaptureWindowScreen>();
    screen->show();
    QApplication::processEvents();
    StreamMonitorController& c = screen->controller();
    ASSERT_EQ(c.shownView(), c.stream(0));
    const QImage picture = screen->grab().toImage();
    ASSERT_FALSE(picture.isNull());

    // Both tints of the selected exchange are on screen.
    bool green = false, red = false;
    for (int y = 0; y < picture.height(); y += 2)
        for (int x = 0; x < picture.width(); x += 2) {
            const QColor p = picture.pixelColor(x, y);
            green |= p.red() == 176 && p.green() == 245 && p.blue() == 176;
            red |= p.red() == 245 && p.green() == 176 && p.blue() == 176;
        }
    EXPECT_TRUE(green);
    EXPECT_TRUE(red);

    const QString dir = qEnvironmentVariable("TARVELLE_SCREENS_DIR");
    if (!dir.isEmpty()) {
        EXPECT_TRUE(picture.save(QDir(dir).filePath("bytescope-capture-window.png")));
    }
}
