// Where the throughput graph puts its columns, how it scales and how it writes
// numbers. Coordinates here are y-up from the bottom left of the view, as the
// graph is laid out; toYDown turns them into a painter's y-down coordinates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "graph/SampleRing.h"

namespace tarvelle::graph {

struct Box {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Box&) const = default;
};

// The one conversion from the graph's y-up coordinates to y-down ones.
Box toYDown(const Box& b, double viewHeight);
double toYDown(double y, double viewHeight);

class GraphLayout {
public:
    static constexpr int kColumns = SampleRing::kSlots - 2;
    static constexpr std::int64_t kInitialScale = 100;
    static constexpr std::int64_t kSecond = 1'000'000;
    // A timer cannot wait longer than INT32_MAX milliseconds.
    static constexpr std::int64_t kMaxRate = std::int64_t{2'147'483'647} * 1000;

    struct Columns {
        unsigned w = 0;     // column width
        unsigned r = 0;     // spare pixels
        unsigned half = 0;  // bar thickness
    };
    static Columns columns(double viewWidth);

    // Largest rise between neighbouring slots, oldest to the one before the
    // newest, over all four counters; 0 when none rose.
    static std::uint64_t peak(const SampleRing::Snapshot& s);
    // One autoscale step; never overflows and never gets below 1.
    static std::int64_t nextScale(std::int64_t scale, std::uint64_t peak);

    enum class Kind { Sent, Received, Baseline };
    struct Bar {
        Kind kind;
        Box box;  // y-up
        bool operator==(const Bar&) const = default;
    };
    // Every rectangle of one draw, in drawing order.
    static std::vector<Bar> bars(const SampleRing::Snapshot& s, double viewWidth, double viewHeight,
                                 std::int64_t scale);

    // "%.2lf %s" with the largest binary unit the value reaches ("" below 1024).
    static std::string hrByteCount(std::uint64_t v);
    static std::string hrPcktCount(std::uint64_t v);

    // A rule's statistics frequency in seconds as a sample interval in
    // microseconds: 0 (or less) is one second; the result always fits a timer.
    static std::int64_t rateFromStatFreq(std::int64_t statFreq);
};

}  // namespace tarvelle::graph
