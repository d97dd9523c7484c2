/*
 * Keeps the last kSlots counter samples on a grid of rate-microsecond intervals, timed by an
 * injected clock. add counts the whole intervals since the newest slot opened, fills or wipes the
 * skipped slots, advances the offset and writes the sample. snapshot copies the slots and offset
 * and adds the lag. Both run under one mutex; the rate is atomic and setRate does not take the
 * lock.
 */
#include "graph/SampleRing.h"

#include <algorithm>
#include <chrono>

namespace tarvelle::graph {

std::uint64_t monotonicMicros() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// mTime is read from mClock here, which works because mClock is declared before mTime; the first
// slot opens at construction.
SampleRing::SampleRing(Clock clock) : mClock(std::move(clock)), mTime(mClock()) {}

void SampleRing::setRate(std::int64_t micros) { mRate.store(std::max<std::int64_t>(micros, 1)); }

std::uint64_t SampleRing::stepsSince(std::uint64_t now) const {
    // A clock that went back counts as no time passed.
    if (now <= mTime) return 0;
    // Example: mTime 1000, rate 100, now 1350 gives 3 steps. The cap at kSlots means any longer
    // gap just wipes the ring.
    const std::uint64_t steps = (now - mTime) / static_cast<std::uint64_t>(rate());
    return std::min<std::uint64_t>(steps, kSlots);
}

void SampleRing::add(const Counters& sample) {
    std::lock_guard guard(mLock);
    const std::uint64_t now = mClock();
    const std::uint64_t steps = stepsSince(now);
    if (steps >= kSlots) {
        mSlots.fill(Counters{});
    } else if (steps >= 2) {
        // Received bytes climb linearly over the skipped intervals; a counter
        // that went down (a reset) gives no climb.
        const Counters& prev = mSlots[static_cast<std::size_t>(mOffset)];
        // Example: prev 300, sample 600, steps 3 gives inc 100. Integer division drops any
        // remainder.
        const std::uint64_t inc = sample.bytesRecv > prev.bytesRecv ? (sample.bytesRecv - prev.bytesRecv) / steps : 0;
        // Slots offset+1 … offset+steps−1 each copy their predecessor, so sent and packet counters
        // stay flat and only received bytes climb.
        for (std::uint64_t k = 1; k < steps; ++k) {
            const auto from = static_cast<std::size_t>((mOffset + k - 1) % kSlots);
            const auto to = static_cast<std::size_t>((mOffset + k) % kSlots);
            mSlots[to] = mSlots[from];
            mSlots[to].bytesRecv += inc;
        }
    }
    // With 0 steps the offset stays, so the sample below replaces the newest slot.
    mOffset = static_cast<int>((static_cast<std::uint64_t>(mOffset) + steps) % kSlots);
    mSlots[static_cast<std::size_t>(mOffset)] = sample;
    // mTime moves only when a new slot opens, so samples within one interval keep the grid.
    if (steps != 0 || mTime == 0) mTime = now;
}

SampleRing::Snapshot SampleRing::snapshot() const {
    std::lock_guard guard(mLock);
    Snapshot s;
    s.samples = mSlots;
    s.offset = mOffset;
    const std::uint64_t now = mClock();
    // Same division as stepsSince, but without the kSlots cap.
    s.lag = now > mTime ? (now - mTime) / static_cast<std::uint64_t>(rate()) : 0;
    return s;
}

}  // namespace tarvelle::graph
