/*
 * Drives SampleRing with a hand-moved clock and a 100-microsecond rate. The tests check where add
 * places samples, how skipped slots are filled or wiped, how a step back of the clock is handled,
 * and what snapshot reports as lag.
 */
#include <gtest/gtest.h>

#include <limits>

#include "graph/SampleRing.h"

using namespace tarvelle::graph;

namespace {

constexpr std::int64_t kRate = 100;

// A ring on a clock the test moves by hand.
struct RingFixture : ::testing::Test {
    std::uint64_t now = 1000;
    // now must be declared before ring: the ring's constructor reads the clock, which opens its
    // first slot at 1000.
    SampleRing ring{[this] { return now; }};
    RingFixture() { ring.setRate(kRate); }

    const Counters& slot(const SampleRing::Snapshot& s, int k) const {
        // Folds negative and large k into 0…49. For example, k −1 gives (−1 + 50) % 50 = 49.
        return s.samples[static_cast<std::size_t>((k % SampleRing::kSlots + SampleRing::kSlots) % SampleRing::kSlots)];
    }
};

}  // namespace

TEST_F(RingFixture, ThreeIntervalsLaterTheSkippedSlotsClimbInReceivedBytesOnly) {
    ring.add({.bytesSend = 10, .pcktsSend = 1, .bytesRecv = 300, .pcktsRecv = 2});
    now += 3 * kRate;
    // Three intervals: slots 1 and 2 copy slot 0 and add (600 − 300) / 3 = 100 received bytes
    // each, giving 400 and 500.
    ring.add({.bytesSend = 40, .pcktsSend = 4, .bytesRecv = 600, .pcktsRecv = 5});
    const auto s = ring.snapshot();
    EXPECT_EQ(s.offset, 3);
    EXPECT_EQ(slot(s, 1), (Counters{10, 1, 400, 2}));
    EXPECT_EQ(slot(s, 2), (Counters{10, 1, 500, 2}));
    EXPECT_EQ(slot(s, 3), (Counters{40, 4, 600, 5}));
    EXPECT_EQ(s.lag, 0u);
}

TEST_F(RingFixture, ACounterThatWentDownFillsTheGapFlat) {
    ring.add({.bytesRecv = 300});
    now += 3 * kRate;
    // The received count fell, so the climb is 0 and the skipped slots copy 300.
    ring.add({.bytesRecv = 100});
    const auto s = ring.snapshot();
    EXPECT_EQ(slot(s, 1).bytesRecv, 300u);
    EXPECT_EQ(slot(s, 2).bytesRecv, 300u);
    EXPECT_EQ(slot(s, 3).bytesRecv, 100u);
}

TEST_F(RingFixture, FiftyOrMoreIntervalsWipeTheRingAndFortyNineDoNot) {
    struct Case {
        std::uint64_t gap;
        bool wiped;
    } cases[] = {{49, false}, {50, true}, {51, true}, {std::numeric_limits<std::uint64_t>::max() / 2 / kRate, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gap);
        ring.add({.bytesSend = 7, .bytesRecv = 7});
        const int before = ring.snapshot().offset;
        now += c.gap * kRate;
        ring.add({.bytesSend = 9, .bytesRecv = 9});
        const auto s = ring.snapshot();
        ASSERT_GE(s.offset, 0);
        ASSERT_LT(s.offset, SampleRing::kSlots);
        EXPECT_EQ(slot(s, s.offset).bytesSend, 9u);
        // The slot after the old newest one was filled from it, or wiped.
        EXPECT_EQ(slot(s, before + 1).bytesSend, c.wiped ? 0u : 7u);
        EXPECT_EQ(slot(s, s.offset - 1).bytesSend, c.wiped ? 0u : 7u);
    }
}

TEST_F(RingFixture, ASampleWithinTheIntervalReplacesTheNewestAndKeepsTheGrid) {
    ring.add({.bytesSend = 1});
    now += kRate / 2;
    // At 1050 only half an interval has passed, so this sample overwrites slot 0.
    ring.add({.bytesSend = 2});
    auto s = ring.snapshot();
    EXPECT_EQ(s.offset, 0);
    EXPECT_EQ(slot(s, 0).bytesSend, 2u);
    // The slot still opened at the first sample: one interval after it is the next slot.
    now += kRate / 2;
    // At 1100, (1100 − 1000) / 100 = 1 step, counted from the first sample's time.
    ring.add({.bytesSend = 3});
    s = ring.snapshot();
    EXPECT_EQ(s.offset, 1);
    EXPECT_EQ(slot(s, 0).bytesSend, 2u);
}

TEST_F(RingFixture, AClockStepBackStaysInTheNewestSlot) {
    now += 5 * kRate;
    ring.add({.bytesSend = 1});
    EXPECT_EQ(ring.snapshot().offset, 5);
    // 1500 − 1000 = 500, which is before mTime 1500, so stepsSince gives 0.
    now -= 10 * kRate;  // before the newest slot opened
    ring.add({.bytesSend = 2});
    const auto s = ring.snapshot();
    EXPECT_EQ(s.offset, 5);
    EXPECT_EQ(slot(s, 5).bytesSend, 2u);
    EXPECT_EQ(s.lag, 0u);
}

TEST_F(RingFixture, LagCountsWholeIntervalsSinceTheNewestSlotAndRateIsNeverBelowOne) {
    ring.add({});
    // 750 microseconds at rate 100 give 7 whole intervals.
    now += 7 * kRate + kRate / 2;
    EXPECT_EQ(ring.snapshot().lag, 7u);
    ring.setRate(0);
    EXPECT_EQ(ring.rate(), 1);
    ring.setRate(-5);
    EXPECT_EQ(ring.rate(), 1);
}
