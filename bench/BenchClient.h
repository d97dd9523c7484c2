// A client of the peer for the benchmarks: it retries its first connect and
// lets its receive queue grow, so a burst of replies is never cut; and the
// user's filter rule they insert.
#pragma once

#include <chrono>

#include "client/Tarvelle.h"
#include "records/TarvelleRule.h"

namespace tarvelle::bench {

inline ClientSettings clientSettings(std::chrono::milliseconds retryGap = std::chrono::milliseconds(1)) {
    ClientSettings s;
    s.connectRetries = 3;
    s.connectRetryGap = retryGap;
    s.recvQueueLimit = 1000000;
    return s;
}

inline RuleRef filterRule(std::uint32_t action) {
    auto r = TarvelleRule::build({.term = RuleTerm::kUser, .type = RuleType::kFilter, .action = action});
    r->ensureIdentity();
    return r;
}

}  // namespace tarvelle::bench
