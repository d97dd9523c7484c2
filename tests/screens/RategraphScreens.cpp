// A data-rate graph window with sample traffic and its overlay shown. The
// window belongs to its controller, so what is handed out is its picture.
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <chrono>

#include "SampleTraffic.h"
#include "ScreenRegistry.h"
#include "rategraph/DataMonitorController.h"

TARVELLE_SCREEN("rategraph-window") {
    using namespace tarvelle;
    using namespace tarvelle::rategraph;
    constexpr std::int64_t kRate = 100;
    std::uint64_t now = 1'000'000;
    RategraphSettings settings{.monitorLoop = std::chrono::milliseconds(10), .fadeStep = std::chrono::milliseconds(1)};
    DataMonitorController monitor(0x2a, settings, [&now] { return now; });
    DataMonitorWindow& win = test::sampleGraphWindow(monitor, now, kRate);
    // Drawn over a desktop-grey backdrop, so the translucent window reads as it would on screen.
    QImage image(win.size(), QImage::Format_ARGB32);
    image.fill(QColor(0x80, 0x80, 0x80));
    win.render(&image, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
    auto* shot = new QLabel;
    shot->setObjectName(QStringLiteral("mMonitorWin"));
    shot->setPixmap(QPixmap::fromImage(image));
    shot->setFixedSize(image.size());
    return shot;
}
