// The graph view drawn offscreen into a transparent image.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QImage>
#include <QPluginLoader>
#include <chrono>
#include <thread>

#include "SampleTraffic.h"
#include "rategraph/DataMonitorController.h"
#include "records/TarvelleStat.h"
#include "ui/TarvellePlugin.h"

using namespace tarvelle;
using namespace tarvelle::rategraph;

namespace {

constexpr std::int64_t kRate = 100;

TarvelleStat stat(std::uint64_t sent, std::uint64_t recv, std::uint64_t pSent = 0, std::uint64_t pRecv = 0) {
    ValueMap v;
    v["id"] = std::uint32_t{0x2a};
    v["bytes_send"] = sent;
    v["bytes_recv"] = recv;
    v["pckts_send"] = pSent;
    v["pckts_recv"] = pRecv;
    return TarvelleStat(v);
}

// A view of 200 x 100 whose ring holds one sample per interval: sent bytes
// rise by 1000 into slot 30, received bytes by 500 into slot 40.
struct TrafficFixture : ::testing::Test {
    std::uint64_t now = 1'000'000;
    RategraphSettings settings{.monitorLoop = std::chrono::milliseconds(10), .fadeStep = std::chrono::milliseconds(1)};

    void feed(DataMonitorView& view) {
        view.setRate(kRate);
        for (std::uint64_t i = 0; i < 50; ++i) {
            now = 1'000'000 + i * kRate;
            view.addSample(stat(i < 30 ? 100 : 1100, i < 40 ? 100 : 600, i, 2 * i));
        }
    }

    static QImage render(QWidget& w, QWidget::RenderFlags flags = QWidget::DrawChildren) {
        QImage image(w.size(), QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        w.render(&image, QPoint(), QRegion(), flags);
        return image;
    }
};

}  // namespace

TEST_F(TrafficFixture, BarsAndBaselinesHaveTheirColoursAtTheirPlaces) {
    DataMonitorView view(nullptr, settings, [this] { return now; });
    view.resize(200, 100);
    feed(view);
    const QImage image = render(view);
    EXPECT_EQ(view.scale(), 1200);  // the 1000-byte rise, 1.2-fold

    // Width 200: columns 4 wide, 7 spare pixels on the first 7 columns. The sent
    // rise is data column 29 (x 124), 83 high; the received one column 39 (x 164), 41 high.
    const QColor sent = image.pixelColor(125, 100 - 81 - 1);
    EXPECT_EQ(sent, QColor(255, 0, 0, 128));
    const QColor recv = image.pixelColor(165, 100 - 39 - 1);
    EXPECT_EQ(recv, QColor(0, 255, 0, 128));
    // Baseline: once under a bar's column, twice where neither series rose.
    EXPECT_EQ(image.pixelColor(125, 98), QColor(0, 0, 255, 128));
    EXPECT_EQ(image.pixelColor(2, 98).blue(), 255);
    EXPECT_NEAR(image.pixelColor(2, 98).alpha(), 191, 1);  // 0.75, rounded either way
    // Nothing else is painted.
    EXPECT_EQ(image.pixelColor(125, 50).alpha(), 0);
    EXPECT_EQ(image.pixelColor(125, 99).alpha(), 0);
    EXPECT_EQ(image.pixelColor(2, 10).alpha(), 0);
}

TEST_F(TrafficFixture, AStoppedViewDrawsNothingAndItsTimersEnd) {
    DataMonitorController monitor(0x2a, settings, [this] { return now; });
    DataMonitorView& view = *monitor.view();
    view.resize(200, 100);
    feed(view);
    EXPECT_TRUE(view.redrawTimer().isActive());
    EXPECT_EQ(view.redrawTimer().interval(), 1);  // 100 microseconds, at least a millisecond
    view.setRate(5'000'000);
    EXPECT_EQ(view.redrawTimer().interval(), 5000);
    monitor.stop();
    EXPECT_FALSE(view.redrawTimer().isActive());
    EXPECT_FALSE(monitor.window()->isVisible());
    const QImage image = render(view);
    for (int x = 0; x < image.width(); x += 7)
        for (int y = 0; y < image.height(); y += 3) ASSERT_EQ(image.pixelColor(x, y).alpha(), 0) << x << "," << y;
}

TEST_F(TrafficFixture, OverlayFadesInAndOut) {
    DataMonitorView view(nullptr, settings, [this] { return now; });
    view.resize(200, 100);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(&view, &enter);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (view.fadeAlpha() < 0.5f && std::chrono::steady_clock::now() < deadline) QApplication::processEvents();
    EXPECT_NEAR(view.fadeAlpha(), 0.51f, 0.001f);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&view, &leave);
    while (view.fadeAlpha() > 0.0f && std::chrono::steady_clock::now() < deadline) QApplication::processEvents();
    EXPECT_LE(view.fadeAlpha(), 0.0f);
    EXPECT_GT(view.fadeAlpha(), -0.03f);
}

TEST_F(TrafficFixture, DraggingTheGripResizesTheWindowAndElsewhereMovesIt) {
    DataMonitorWindow win(settings, [this] { return now; });
    win.setGeometry(300, 300, 200, 100);
    win.show();
    DataMonitorView& view = *win.view();
    ASSERT_EQ(view.size(), QSize(200, 100));
    const auto mouse = [&](QEvent::Type type, QPointF local, Qt::MouseButtons buttons) {
        QMouseEvent e(type, local, view.mapToGlobal(local), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                      buttons, Qt::NoModifier);
        QApplication::sendEvent(&view, &e);
    };
    mouse(QEvent::MouseButtonPress, QPointF(195, 95), Qt::LeftButton);
    EXPECT_TRUE(view.liveResize());
    mouse(QEvent::MouseMove, QPointF(215, 105), Qt::LeftButton);
    EXPECT_EQ(win.geometry(), QRect(300, 300, 220, 110));  // top left stays
    mouse(QEvent::MouseButtonRelease, QPointF(215, 105), Qt::NoButton);
    EXPECT_FALSE(view.liveResize());

    mouse(QEvent::MouseButtonPress, QPointF(20, 20), Qt::LeftButton);
    EXPECT_FALSE(view.liveResize());
    const QPoint before = win.pos();
    // The view moves with its window, so each event is given where the pointer now is on it.
    QMouseEvent move(QEvent::MouseMove, QPointF(20, 20), QPointF(view.mapToGlobal(QPointF(20, 20)) + QPointF(7, -5)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &move);
    EXPECT_EQ(win.pos(), before + QPoint(7, -5));
}

// A picture of a graph window with sample traffic and its overlay, for the
// window pictures.
TEST_F(TrafficFixture, GraphWindowPicture) {
    DataMonitorController monitor(0x2a, settings, [this] { return now; });
    DataMonitorWindow& win = test::sampleGraphWindow(monitor, now, kRate);
    QImage image = render(win, QWidget::DrawWindowBackground | QWidget::DrawChildren);
    EXPECT_TRUE(image.save(QStringLiteral(SCREEN_OUT_DIR "/rategraph-window.png")));
    EXPECT_GT(image.pixelColor(1, 1).alpha(), 0);  // the translucent background
}

TEST(RategraphBundleTest, LoadsAsAPluginNamedDataMonitor) {
    QPluginLoader loader(QStringLiteral(RATEGRAPH_PLUGIN_PATH));
    auto* plugin = qobject_cast<TarvellePlugin*>(loader.instance());
    ASSERT_NE(plugin, nullptr) << loader.errorString().toStdString();
    EXPECT_EQ(plugin->name(), "Data Monitor");
    EXPECT_EQ(plugin->version(), "1.0.0");
    EXPECT_FALSE(plugin->unloadPlugin());
}
