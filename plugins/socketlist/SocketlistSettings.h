#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>

namespace tarvelle::socketlist {

// The application monitor's times, in one place so tests can shorten them
// and drive the wall clock.
struct SocketlistSettings {
    // How long a row whose last connection closed stays listed, at least.
    std::uint32_t idleLingerSeconds = 5;
    // One round of the update loop.
    std::chrono::milliseconds loopPeriod{1000};
    // Every this many rounds the idle rows are swept.
    int sweepEveryRounds = 5;
    // Wall-clock seconds since 1970.
    std::function<std::int64_t()> now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
};

}  // namespace tarvelle::socketlist
