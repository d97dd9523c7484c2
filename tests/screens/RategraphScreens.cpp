// A data-rate graph window with sample traffic and its overlay shown. The
// window belongs to its controller, so what is handed out is its picture.
#include <QApplication>
#include <QEnterEvent>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <chrono>

#include "ScreenRegistry.h"
#include "rategraph/DataMonitorController.h"
#include "records/TarvelleStat.h"

TARVELLE_SCREEN("rategraph-window") {
    using namespace tarvelle;
    using namespace tarvelle::rategraph;
    constexpr std::int64_t kRate = 100;
    std::uint64_t now = 1'000'000;
    RategraphSettings settings{.monitorLoop = std::chrono::milliseconds(10), .fadeStep = std::chrono::milliseconds(1)};
    DataMonitorController monitor(0x2a, settings, [&now] { return now; });
    DataMonitorWindow& win = *monitor.window();
    win.resize(260, 120);
    DataMonitorView& view = *monitor.view();
    view.setRate(kRate);
    // A download in bursts with a steady trickle of requests.
    const std::uint64_t recvSteps[] = {900, 1400, 2600, 4100, 3000, 1200, 400, 2200, 5200, 3600, 1800};
    const std::uint64_t sendSteps[] = {300, 450, 500, 700, 650, 350, 200};
    std::uint64_t sent = 1000, recv = 1000;
    for (std::uint64_t i = 0; i < 50; ++i) {
        now = 1'000'000 + i * kRate;
        sent += sendSteps[i % 7] * 100;
        recv += recvSteps[(i * 3) % 11] * 1000;
        ValueMap v;
        v["id"] = std::uint32_t{0x2a};
        v["bytes_send"] = sent;
        v["bytes_recv"] = recv;
        v["pckts_send"] = 3 * i;
        v["pckts_recv"] = 5 * i;
        view.addSample(TarvelleStat(v));
    }
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(&view, &enter);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (view.fadeAlpha() < 0.5f && std::chrono::steady_clock::now() < deadline) QApplication::processEvents();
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
