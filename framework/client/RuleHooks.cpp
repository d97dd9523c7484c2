/*
 * Keeps replaceable sources for boot time and random numbers behind one mutex, falling back to a
 * cached boot time and a locked random engine. The boot stamp and fresh ids are derived from
 * these. Setters swap the function under the lock, while readers copy it under the lock and call
 * it outside, so a hook can run while it is being replaced.
 */
#include "records/RuleHooks.h"

#include <cmath>
#include <mutex>
#include <random>

#include "client/Utilities.h"

namespace tarvelle {

namespace {

// The boot time does not change while the process runs: read it once.
std::optional<double> defaultBootTime() {
    // A function-local static is initialised once, even across threads; a missing boot time is
    // cached as none and never retried.
    static const std::optional<double> boot = []() -> std::optional<double> {
        const auto t = Utilities::bootTime();
        if (!t) return std::nullopt;
        return std::chrono::duration<double>(t->time_since_epoch()).count();
    }();
    return boot;
}

std::uint32_t defaultRandom() {
    static std::mutex lock;
    static std::mt19937 engine{std::random_device{}()};
    // Draws lie in 0..2^31-1.
    static std::uniform_int_distribution<std::uint32_t> dist(0, 0x7FFFFFFFu);
    std::lock_guard guard(lock);
    return dist(engine);
}

struct Hooks {
    std::mutex lock;
    BootTimeSource bootTime;
    RandomSource random;
};

Hooks& hooks() {
    static Hooks h;
    return h;
}

}  // namespace

void setBootTimeSource(BootTimeSource source) {
    std::lock_guard guard(hooks().lock);
    hooks().bootTime = std::move(source);
}

void setRandomSource(RandomSource source) {
    std::lock_guard guard(hooks().lock);
    hooks().random = std::move(source);
}

std::optional<double> hookedBootTime() {
    BootTimeSource source;
    {
        std::lock_guard guard(hooks().lock);
        source = hooks().bootTime;
    }
    // An empty function, including one set on purpose, means the default.
    return source ? source() : defaultBootTime();
}

std::uint32_t hookedRandom() {
    RandomSource source;
    {
        std::lock_guard guard(hooks().lock);
        source = hooks().random;
    }
    return source ? source() : defaultRandom();
}

std::uint32_t currentBootStamp() {
    const std::optional<double> boot = hookedBootTime();
    if (!boot || !std::isfinite(*boot)) return 0;
    // Seconds since the reference date, fraction dropped: boot at offset plus 12.7 gives 12.
    const double since = std::trunc(*boot - kReferenceDateOffset);
    // A clock set before 2001 or past the word's range gives no usable stamp.
    if (since < 0 || since > 4294967295.0) return 0;
    return static_cast<std::uint32_t>(since);
}

std::uint32_t freshUniqueId() {
    std::uint32_t id;
    // Redraws until the id is at least 2, so 0 and 1 never come out.
    do {
        id = hookedRandom();
    } while (id < 2);
    return id;
}

}  // namespace tarvelle
