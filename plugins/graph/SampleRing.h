// The last N samples of one rule's counters, one slot per sample interval.
// Owner: the graph view; add runs on the kernel client's processor thread,
// snapshot on the main thread, each under the ring's lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace tarvelle::graph {

// Cumulative counters of one statistics record (absent counters read 0).
struct Counters {
    std::uint64_t bytesSend = 0;
    std::uint64_t pcktsSend = 0;
    std::uint64_t bytesRecv = 0;
    std::uint64_t pcktsRecv = 0;
    bool operator==(const Counters&) const = default;
};

// Microseconds of a monotonic clock: the slot grid must not follow wall-clock steps.
std::uint64_t monotonicMicros();

class SampleRing {
public:
    static constexpr int kSlots = 50;
    static constexpr std::int64_t kInitialRate = 200'000;  // microseconds until a rule sets it

    using Clock = std::function<std::uint64_t()>;
    using Slots = std::array<Counters, kSlots>;

    struct Snapshot {
        Slots samples{};
        int offset = 0;          // newest slot
        std::uint64_t lag = 0;   // whole intervals since the newest slot opened
    };

    explicit SampleRing(Clock clock = monotonicMicros);

    // Places a sample by the time elapsed since the newest slot opened.
    void add(const Counters& sample);
    Snapshot snapshot() const;

    // Sample interval in microseconds; values below 1 are taken as 1.
    void setRate(std::int64_t micros);
    std::int64_t rate() const { return mRate.load(); }

private:
    std::uint64_t stepsSince(std::uint64_t now) const;

    const Clock mClock;
    std::atomic<std::int64_t> mRate{kInitialRate};
    mutable std::mutex mLock;
    Slots mSlots{};
    int mOffset = 0;
    std::uint64_t mTime = 0;  // when the newest slot opened
};

}  // namespace tarvelle::graph
