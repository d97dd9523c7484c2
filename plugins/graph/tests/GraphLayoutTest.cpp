/*
 * Checks GraphLayout's pure functions on fixed inputs: column widths, the autoscale step, byte and
 * packet texts, the rate from a statistics frequency, the peak rise in a snapshot, the bars drawn
 * from a snapshot, and the change from y-up to y-down boxes.
 */
#include <gtest/gtest.h>

#include <limits>

#include "graph/GraphLayout.h"

using namespace tarvelle::graph;
using Kind = GraphLayout::Kind;

TEST(GraphLayoutTest, ColumnsShareTheWidthAndKeepTheSparePixels) {
    struct Case {
        double width;
        unsigned w, r, half;
    } cases[] = {{130, 2, 33, 1}, {130.9, 2, 33, 1}, {520, 10, 39, 5}, {49, 1, 0, 0}, {0, 0, 0, 0}, {-4, 0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        const auto col = GraphLayout::columns(c.width);
        EXPECT_EQ(col.w, c.w);
        EXPECT_EQ(col.r, c.r);
        EXPECT_EQ(col.half, c.half);
    }
}

TEST(GraphLayoutTest, AutoscaleShrinksStepByStepToOneAndGrowsPastThePeak) {
    // Each step is three quarters of the scale, rounded down, from kInitialScale (75 = 100 · 3/4,
    // then 56, 42 …), and it never drops below 1.
    const std::int64_t expected[] = {75, 56, 42, 31, 23, 17, 12, 9, 6, 4, 3, 2, 1, 1, 1};
    std::int64_t scale = GraphLayout::kInitialScale;
    for (std::int64_t e : expected) {
        scale = GraphLayout::nextScale(scale, 0);
        EXPECT_EQ(scale, e);
    }
    // When the peak reaches the scale, the new scale is the peak times 6/5. A peak of half the
    // scale or more keeps the scale.
    EXPECT_EQ(GraphLayout::nextScale(100, 100), 120);
    EXPECT_EQ(GraphLayout::nextScale(100, 1000), 1200);
    EXPECT_EQ(GraphLayout::nextScale(100, 50), 100);  // not below half: unchanged
    EXPECT_EQ(GraphLayout::nextScale(100, 49), 75);
    // Beyond 32 bits, and the largest counter rise there is.
    EXPECT_EQ(GraphLayout::nextScale(100, 4'000'000'000ull), 4'800'000'000ll);
    EXPECT_EQ(GraphLayout::nextScale(100, std::numeric_limits<std::uint64_t>::max()),
              std::numeric_limits<std::int64_t>::max());
}

// Byte texts divide by 1024 per unit and keep two decimals. Below 1024 the unit is empty but the
// space remains.
TEST(GraphLayoutTest, ByteAndPacketTexts) {
    struct Case {
        std::uint64_t v;
        const char* text;
    } cases[] = {{0, "0.00 "},
                 {512, "512.00 "},
                 {1023, "1023.00 "},
                 {1024, "1.00 KB"},
                 {1536, "1.50 KB"},
                 {1048576, "1.00 MB"},
                 {1073741824, "1.00 GB"},
                 {1099511627776ull, "1.00 TB"},
                 {3 * 1099511627776ull / 2, "1.50 TB"}};
    for (const Case& c : cases) EXPECT_EQ(GraphLayout::hrByteCount(c.v), c.text) << c.v;
    EXPECT_EQ(GraphLayout::hrPcktCount(0), "0");
    EXPECT_EQ(GraphLayout::hrPcktCount(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
}

// The frequency is in seconds. Values below 1 are taken as one second, and large values are capped
// at kMaxRate microseconds.
TEST(GraphLayoutTest, RateFromStatFreqIsPositiveAndFitsATimer) {
    struct Case {
        std::int64_t statFreq, rate;
    } cases[] = {{0, 1'000'000},
                 {1, 1'000'000},
                 {5, 5'000'000},
                 {-1, 1'000'000},
                 {std::numeric_limits<std::uint32_t>::max(), GraphLayout::kMaxRate},
                 {std::numeric_limits<std::int64_t>::max(), GraphLayout::kMaxRate}};
    for (const Case& c : cases) EXPECT_EQ(GraphLayout::rateFromStatFreq(c.statFreq), c.rate) << c.statFreq;
}

// peak is the largest rise between neighbouring slots, from the oldest (offset + 1) up to but not
// into the newest. Rises that start from a zero slot are skipped. Bytes and packets both count.
TEST(GraphLayoutTest, PeakSkipsZeroStartsAndTheNewestSlot) {
    SampleRing::Snapshot s;
    s.offset = 10;
    // Oldest is slot 11; the newest (10) takes no part.
    s.samples[20] = {.bytesSend = 0};
    s.samples[21] = {.bytesSend = 5000};  // rise from 0: not counted
    s.samples[30] = {.pcktsRecv = 4};
    s.samples[31] = {.pcktsRecv = 9};  // packets count too
    s.samples[9] = {.bytesRecv = 100};
    s.samples[10] = {.bytesRecv = 100000};
    EXPECT_EQ(GraphLayout::peak(s), 5u);
    s.samples[40] = {.bytesRecv = 10};
    s.samples[41] = {.bytesRecv = 30};
    EXPECT_EQ(GraphLayout::peak(s), 20u);
}

TEST(GraphLayoutTest, AnEmptyGraphIsBaselinesThatSpanTheWidth) {
    // lag shifts the graph: only 48 − lag columns have data, and each of those draws two bars. For
    // example, lag 3 gives 45 × 2 + 3 = 93 bars.
    for (std::uint64_t lag : {0ull, 3ull, 48ull, 1000ull}) {
        SCOPED_TRACE(lag);
        SampleRing::Snapshot s;
        s.lag = lag;
        const auto bars = GraphLayout::bars(s, 130, 66, 100);
        const std::size_t data = lag < 48 ? 48 - lag : 0;
        ASSERT_EQ(bars.size(), 2 * data + (48 - data));
        double right = 0;
        for (const auto& b : bars) {
            EXPECT_EQ(b.kind, Kind::Baseline);
            EXPECT_EQ(b.box.y, 1);
            EXPECT_EQ(b.box.height, 1);
            // A box's right edge plus one pixel of gap must reach the full width.
            right = std::max(right, b.box.x + b.box.width + 1);
        }
        // Every spare pixel is used: the last column ends at the right edge.
        EXPECT_EQ(right, 130);
    }
}

TEST(GraphLayoutTest, RisesDrawBarsAtTheirHeightInTheirColumn) {
    SampleRing::Snapshot s;
    // Offset 0 makes slot 1 the oldest and slot 0 the newest.
    s.offset = 0;
    // Oldest slot 1 ... newest 0; data column j uses slot 2 + j.
    for (auto& c : s.samples) c = {.bytesSend = 100, .bytesRecv = 100};
    s.samples[5].bytesSend = 150;   // column 3: sent rises by 50
    for (int i = 6; i < 50; ++i) s.samples[static_cast<std::size_t>(i)].bytesSend = 150;
    s.samples[10].bytesRecv = 200;  // column 8: received rises by 100
    for (int i = 11; i < 50; ++i) s.samples[static_cast<std::size_t>(i)].bytesRecv = 200;
    const auto bars = GraphLayout::bars(s, 520, 100, 100);
    // 48 columns, each with a sent and a received bar.
    ASSERT_EQ(bars.size(), 96u);
    // Width 520: w 10, half 5, 39 spare pixels spread over the first columns.
    const auto& sent = bars[2 * 3];
    EXPECT_EQ(sent.kind, Kind::Sent);
    // With 39 spare pixels, each of the first 39 columns is 11 pixels apart: column 3 starts at 1
    // + 33 = 34, column 8 at 89.
    EXPECT_EQ(sent.box, (Box{1 + 3 * 11, 50 - 5, 10, 5}));
    const auto& recv = bars[2 * 8 + 1];
    EXPECT_EQ(recv.kind, Kind::Received);
    EXPECT_EQ(recv.box, (Box{1 + 8 * 11, 100 - 5, 10, 5}));
    EXPECT_EQ(bars[2 * 3 + 1].kind, Kind::Baseline);
    EXPECT_EQ(bars[2 * 8].kind, Kind::Baseline);
    // A tiny rise still shows above the baseline.
    s.samples[5].bytesSend = 101;
    for (int i = 6; i < 50; ++i) s.samples[static_cast<std::size_t>(i)].bytesSend = 101;
    // Bar 6 is column 3's sent bar. Its bottom stays on the baseline row at y 1.
    EXPECT_EQ(GraphLayout::bars(s, 520, 100, 100)[6].box.y, 1);
}

TEST(GraphLayoutTest, YUpBoxesTurnIntoYDownOnes) {
    // Within height h, a box's y becomes h − y − box height: 66 − 1 − 1 = 64, and 100 − 45 − 5 =
    // 50. A single y becomes h − y.
    EXPECT_EQ(toYDown(Box{1, 1, 2, 1}, 66), (Box{1, 64, 2, 1}));
    EXPECT_EQ(toYDown(Box{5, 45, 10, 5}, 100), (Box{5, 50, 10, 5}));
    EXPECT_EQ(toYDown(15, 66), 51);
}
