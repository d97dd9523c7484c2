// The stream monitor's capture window: 10,000 packets of 1 KiB appended to
// one window (just under its default 10 MiB limit), and the heap it holds.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <QApplication>
#include <QTableView>
#include <memory>
#include <vector>

#include "StreamMonitorController.h"
#include "StreamMonitorDataView.h"
#include "records/TarvellePckt.h"

namespace {

using tarvelle::Data;
using tarvelle::TarvellePckt;
using tarvelle::ValueMap;
using tarvelle::bytescope::StreamMonitorController;

// Makes one QApplication for the whole process, on the offscreen platform so no display is needed.
// The variable is set before construction because Qt picks its platform then, and argc, argv and
// the app are static because QApplication keeps using argc and argv for as long as it lives. If
// another instance already exists, it is reused.
void ensureApplication() {
    if (QApplication::instance()) return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "tarvelle-bench";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
}

// Every packet has the same id 7 that the controller below is made with, and the same two
// endpoints. Direction alternates with the index, time rises by one per packet, and payload byte k
// of packet i is (k + i) mod 256. For example, packet 3 has byte 0 = 3 and byte 254 = 1.
std::vector<std::shared_ptr<TarvellePckt>> packets(std::size_t count, std::size_t size) {
    std::vector<std::shared_ptr<TarvellePckt>> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        ValueMap v;
        v["id"] = std::uint32_t{7};
        v["loc_addr"] = std::uint32_t{0x0A000002};
        v["loc_port"] = std::uint32_t{50000};
        v["rem_addr"] = std::uint32_t{0x5DB8D822};
        v["rem_port"] = std::uint32_t{443};
        v["direction"] = std::uint32_t(i % 2 ? 8 : 2);
        v["time"] = std::uint64_t{1700000000000000} + i;
        Data d(size);
        for (std::size_t k = 0; k < size; ++k) d[k] = static_cast<std::uint8_t>(k + i);
        v["data"] = d;
        out.push_back(std::make_shared<TarvellePckt>(v));
    }
    return out;
}

// Only the appends of packets 1 to 9999 and one event pass are timed. Creating the window, adding
// the first packet, selecting its row, and tearing the window down all run with timing paused.
void BM_CaptureWindowAppend10kOf1KiB(benchmark::State& state) {
    ensureApplication();
    const auto input = packets(10000, 1024);
    std::size_t held = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // uordblks is the heap in use, read before the controller exists, so held includes the
        // controller and its widgets as well as the packets.
        const std::size_t before = mallinfo2().uordblks;
        auto window = std::make_unique<StreamMonitorController>(7);
        // The first packet goes in before the row is selected, so the socket table has a row 0 to
        // select.
        window->addData(*input[0]);
        // The stream is shown, so the view grows and follows as a user sees it.
        window->window()->findChild<QTableView*>("mSocketTbl")->selectRow(0);
        QApplication::processEvents();
        state.ResumeTiming();
        for (std::size_t i = 1; i < input.size(); ++i) window->addData(*input[i]);
        QApplication::processEvents();  // one repaint of what is in view
        state.PauseTiming();
        // This is overwritten on each iteration, so the counter reports the last iteration's
        // figure.
        held = mallinfo2().uordblks - before;
        benchmark::DoNotOptimize(window->bytes());
        window.reset();
        QApplication::processEvents();
        state.ResumeTiming();
    }
    state.counters["held_MiB"] = static_cast<double>(held) / 1048576.0;
    // 10000 × 1024 / 1048576 = 9.765625 MiB of raw payload, to set against held_MiB.
    state.counters["payload_MiB"] = 10000.0 * 1024.0 / 1048576.0;
    state.SetItemsProcessed(state.iterations() * 10000);
    state.SetBytesProcessed(state.iterations() * 10000 * 1024);
}
BENCHMARK(BM_CaptureWindowAppend10kOf1KiB)->Unit(benchmark::kMillisecond);

// Scrolling through a full window: one page of dump lines drawn from the payload.
void BM_CaptureWindowPaintOnePage(benchmark::State& state) {
    ensureApplication();
    const auto input = packets(10000, 1024);
    tarvelle::bytescope::StreamMonitorDataView view;
    for (const auto& p : input) view.addPckt(*p);
    // One page is a 600-pixel band across the full width of the view.
    QImage page(view.width(), 600, QImage::Format_RGB32);
    int top = 0;
    for (auto _ : state) {
        // Draws only the band of the view that starts at top, placed at the image's origin.
        view.render(&page, {}, QRegion(0, top, view.width(), 600));
        // Steps by 6007 through the scrollable range so successive pages differ. With a height of
        // 10600 the range is 10000, giving tops 0, 6007, 2014, 8021. The max(1, …) keeps the
        // modulus positive when the view is 600 pixels or shorter.
        top = (top + 6007) % std::max(1, view.height() - 600);
    }
}
BENCHMARK(BM_CaptureWindowPaintOnePage)->Unit(benchmark::kMicrosecond);

}  // namespace
