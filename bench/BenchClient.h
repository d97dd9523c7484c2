// A client of the peer for the benchmarks: it retries its first connect and
// lets its receive queue grow, so a burst of replies is never cut.
#pragma once

#include <chrono>

#include "client/Tarvelle.h"

namespace tarvelle::bench {

inline ClientSettings clientSettings(std::chrono::milliseconds retryGap = std::chrono::milliseconds(1)) {
    ClientSettings s;
    s.connectRetries = 3;
    s.connectRetryGap = retryGap;
    s.recvQueueLimit = 1000000;
    return s;
}

}  // namespace tarvelle::bench
