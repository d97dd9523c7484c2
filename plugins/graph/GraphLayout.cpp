/*
 * Turns a snapshot of the sample ring into the rectangles of one draw, an autoscale step and
 * display texts. The counters are cumulative, so peak and bars both work on the rise between
 * neighbouring slots. columns splits the width into kColumns equal columns plus spare pixels,
 * which bars spreads over its columns. peak and nextScale produce the scale that bars divides the
 * view height by.
 */
#include "graph/GraphLayout.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>

namespace tarvelle::graph {

Box toYDown(const Box& b, double viewHeight) { return Box{b.x, viewHeight - b.y - b.height, b.width, b.height}; }

double toYDown(double y, double viewHeight) { return viewHeight - y; }

namespace {

// NaN and non-positive values give 0; values past the unsigned range saturate.
unsigned truncated(double v) {
    if (!(v > 0)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<unsigned>::max())) return std::numeric_limits<unsigned>::max();
    return static_cast<unsigned>(v);
}

// A zero divisor gives 0.
unsigned ceilDiv(unsigned a, unsigned b) { return b == 0 ? 0 : (a + b - 1) / b; }

// The rise from prev to cur when prev is not 0 and cur is larger.
bool rise(std::uint64_t prev, std::uint64_t cur, std::uint64_t& d) {
    // A previous value of 0 counts as no rise.
    if (prev == 0 || cur <= prev) return false;
    d = cur - prev;
    return true;
}

}  // namespace

GraphLayout::Columns GraphLayout::columns(double viewWidth) {
    // One pixel is reserved on the left, where bars starts at x 1. A width below 1 counts as 1 and
    // gives zero-width columns.
    const unsigned wi = std::max(truncated(viewWidth), 1u);
    Columns c;
    c.w = (wi - 1) / kColumns;
    c.r = (wi - 1) % kColumns;
    c.half = c.w / 2;
    return c;
}

std::uint64_t GraphLayout::peak(const SampleRing::Snapshot& s) {
    std::uint64_t best = 0;
    constexpr int n = SampleRing::kSlots;
    // Walks the n - 2 neighbour pairs starting one slot past offset.
    for (int i = 1; i < n - 1; ++i) {
        const Counters& prev = s.samples[static_cast<std::size_t>((s.offset + i) % n)];
        const Counters& cur = s.samples[static_cast<std::size_t>((s.offset + i + 1) % n)];
        for (auto field : {&Counters::bytesSend, &Counters::pcktsSend, &Counters::bytesRecv, &Counters::pcktsRecv}) {
            std::uint64_t d = 0;
            if (rise(prev.*field, cur.*field, d)) best = std::max(best, d);
        }
    }
    return best;
}

std::int64_t GraphLayout::nextScale(std::int64_t scale, std::uint64_t peak) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // Scales below 1 are treated as 1.
    scale = std::max<std::int64_t>(scale, 1);
    // At scale 100, a peak of 100 grows the scale to 120, a peak of 40 (below 50) shrinks it to
    // 75, and a peak of 60 keeps 100.
    if (peak >= static_cast<std::uint64_t>(scale)) {
        const double grown = static_cast<double>(peak) * 1.2;
        // 2^63 is the first double past the range.
        return grown >= 9223372036854775808.0 ? kMax : std::max<std::int64_t>(static_cast<std::int64_t>(grown), 1);
    }
    // With scale 1, scale / 2 is 0, so the scale never shrinks below 1.
    if (peak < static_cast<std::uint64_t>(scale / 2))
        return std::max<std::int64_t>(static_cast<std::int64_t>(static_cast<double>(scale) * 0.75), 1);
    return scale;
}

std::vector<GraphLayout::Bar> GraphLayout::bars(const SampleRing::Snapshot& s, double viewWidth, double viewHeight,
                                                std::int64_t scale) {
    constexpr int n = SampleRing::kSlots;
    constexpr unsigned c = kColumns;
    const Columns col = columns(viewWidth);
    const unsigned hi = truncated(viewHeight);
    // Pixels per counted unit, height divided by scale.
    const float unit = static_cast<float>(hi) / static_cast<float>(std::max<std::int64_t>(scale, 1));
    unsigned r = col.r;
    double x = 1;
    std::vector<Bar> out;
    const auto baseline = [&](unsigned e) {
        // A baseline is one pixel high at y 1 and spans its column plus extra pixels, minus one.
        out.push_back({Kind::Baseline, Box{x, 1, static_cast<double>(col.w + e) - 1, 1}});
    };
    const auto series = [&](Kind kind, std::uint64_t prev, std::uint64_t cur, unsigned e) {
        std::uint64_t d = 0;
        if (!rise(prev, cur, d)) {
            baseline(e);
            return;
        }
        const unsigned h = truncated(static_cast<double>(unit * static_cast<float>(d)));
        // A bar is half thick and its top sits at h, but never below half + 1. With w 6, half is
        // 3, so a tiny rise still draws at y 1, height 3.
        const unsigned top = std::max(h, col.half + 1);
        out.push_back({kind, Box{x, static_cast<double>(top - col.half), static_cast<double>(col.w),
                                 static_cast<double>(col.half)}});
    };

    // The newest lag slots, capped at c, draw as trailing baselines after the data columns.
    const unsigned lag = static_cast<unsigned>(std::min<std::uint64_t>(s.lag, c));
    const unsigned data = c - lag;
    const Counters* prev = &s.samples[static_cast<std::size_t>((s.offset + 1) % n)];
    for (unsigned j = 0; j < data; ++j) {
        const Counters& cur = s.samples[static_cast<std::size_t>((s.offset + lag + 2 + j) % n)];
        // Spreads the spare pixels over the remaining data columns. r 5 over 3 columns gives 2, 2
        // and then 1.
        const unsigned e = ceilDiv(r, data - j);
        r -= e;
        series(Kind::Sent, prev->bytesSend, cur.bytesSend, e);
        series(Kind::Received, prev->bytesRecv, cur.bytesRecv, e);
        prev = &cur;
        x += col.w + e;
    }
    for (unsigned k = 0; k < lag; ++k) {
        unsigned e = 0;
        // Lag columns take spare pixels only when there are no data columns at all.
        if (data == 0) {
            e = ceilDiv(r, c - k);
            r -= e;
        }
        baseline(e);
        x += col.w + e;
    }
    return out;
}

std::string GraphLayout::hrByteCount(std::uint64_t v) {
    struct Unit {
        std::uint64_t threshold;
        const char* name;
    };
    static constexpr Unit kUnits[] = {
        {std::uint64_t{1} << 40, "TB"}, {std::uint64_t{1} << 30, "GB"}, {std::uint64_t{1} << 20, "MB"}, {1024, "KB"}};
    double value = static_cast<double>(v);
    const char* unit = "";
    // Units are checked largest first, and the first threshold reached wins. 1536 gives "1.50 KB",
    // while 1023 gives "1023.00 " with an empty unit.
    for (const Unit& u : kUnits)
        if (v >= u.threshold) {
            value /= static_cast<double>(u.threshold);
            unit = u.name;
            break;
        }
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %s", value, unit);
    return text;
}

std::string GraphLayout::hrPcktCount(std::uint64_t v) {
    char text[32];
    // PRIu64 prints the 64-bit value in full with any platform's printf.
    std::snprintf(text, sizeof text, "%" PRIu64, v);
    return text;
}

std::int64_t GraphLayout::rateFromStatFreq(std::int64_t statFreq) {
    if (statFreq <= 0) return kSecond;
    // The check happens before multiplying, so the product cannot overflow: 2147483 and above
    // answer kMaxRate, and 5 gives 5,000,000.
    if (statFreq >= kMaxRate / kSecond) return kMaxRate;
    return statFreq * kSecond;
}

}  // namespace tarvelle::graph
