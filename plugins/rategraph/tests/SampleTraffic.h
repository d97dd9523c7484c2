// Sample traffic for pictures of a graph window: a download in bursts with a
// steady trickle of requests, one statistics record per interval.
#pragma once

#include <QApplication>
#include <QEnterEvent>
#include <chrono>
#include <cstdint>

#include "rategraph/DataMonitorController.h"
#include "rategraph/DataMonitorView.h"
#include "records/TarvelleStat.h"

namespace tarvelle::test {

// Fills the view's whole ring; now is the clock the view was made with.
inline void feedSampleTraffic(rategraph::DataMonitorView& view, std::uint64_t& now, std::int64_t rate) {
    const std::uint64_t recvSteps[] = {900, 1400, 2600, 4100, 3000, 1200, 400, 2200, 5200, 3600, 1800};
    const std::uint64_t sendSteps[] = {300, 450, 500, 700, 650, 350, 200};
    std::uint64_t sent = 1000, recv = 1000;
    view.setRate(rate);
    for (std::uint64_t i = 0; i < 50; ++i) {
        now = 1'000'000 + i * static_cast<std::uint64_t>(rate);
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
}

// The window at picture size with sample traffic, the pointer over the graph
// and its overlay faded in.
inline rategraph::DataMonitorWindow& sampleGraphWindow(rategraph::DataMonitorController& monitor, std::uint64_t& now,
                                                       std::int64_t rate) {
    rategraph::DataMonitorWindow& win = *monitor.window();
    win.resize(260, 120);
    rategraph::DataMonitorView& view = *monitor.view();
    feedSampleTraffic(view, now, rate);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(&view, &enter);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (view.fadeAlpha() < 0.5f && std::chrono::steady_clock::now() < deadline) QApplication::processEvents();
    return win;
}

}  // namespace tarvelle::test
