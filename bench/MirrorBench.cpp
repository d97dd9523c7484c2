// The daemon's rule mirror with thousands of rules: the merge of a rule file
// into it (the kernel lacks every rule; the client is not running, so nothing
// is sent) and a start-up listing placed rule by rule.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "support/TestRules.h"
#include "daemon/TarvelleDaemon.h"
#include "support/DaemonPeer.h"

using namespace tarvelle;
using namespace tarvelle::test;

namespace {

// The first listing is an hour away, and the waits for queue room and for last replies are zero.
DaemonSettings idleSettings() {
    DaemonSettings s;
    s.firstListingDelay = std::chrono::hours(1);
    s.queueRoomWait = std::chrono::milliseconds(0);
    s.lastReplyWait = std::chrono::milliseconds(0);
    return s;
}

// The client gets a single connect attempt with a 1 ms gap.
ClientSettings idleClient() {
    ClientSettings cs;
    cs.connectRetries = 1;
    cs.connectRetryGap = std::chrono::milliseconds(1);
    return cs;
}

// A user-term allow rule for one application, with a fixed created time. The caller gives each
// rule its own unique id.
RuleRef leanRule(std::uint32_t uniqueId) {
    auto r = TarvelleRule::build({.term = RuleTerm::kUser, .action = RuleAction::kAllow, .application = "/a"});
    r->setCreated(1000);
    r->setUniqueId(uniqueId);
    return r;
}

// Writes n records to the rule file once, and each iteration times only loadRulesFromDisk on a
// fresh daemon. Construction, teardown and the size check are paused. A mirror that holds anything
// other than n rules stops the run.
void BM_MirrorMergeRuleFile(benchmark::State& state) {
    DaemonRoot root;
    const auto n = static_cast<std::uint32_t>(state.range(0));
    std::vector<Data> records;
    // Lean rules (no connection entries), so 5,000 stay within the reader's size limit.
    for (std::uint32_t i = 0; i < n; ++i) records.push_back(record(leanRule(i + 1)));
    std::filesystem::create_directories(Paths::rulesDir());
    writeFile(Paths::ruleFile(), ruleFileBytes(RuleFile::kVersion, records));
    for (auto _ : state) {
        state.PauseTiming();
        Tarvelle client(idleClient());
        auto daemon = std::make_unique<TarvelleDaemon>(client, idleSettings(), Paths::rulesDir());
        state.ResumeTiming();
        daemon->loadRulesFromDisk();
        state.PauseTiming();
        const bool lost = daemon->rulesSnapshot().size() != n;
        daemon.reset();
        if (lost) {
            state.SkipWithError("rules lost");
            break;
        }
        state.ResumeTiming();
    }
    // For n 5000 over 4 iterations, that is 20000 items.
    state.SetItemsProcessed(static_cast<std::int64_t>(n * state.iterations()));
}
BENCHMARK(BM_MirrorMergeRuleFile)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each iteration clears the mirror under its lock with timing paused, then feeds the n select
// replies one at a time through the listing callback.
void BM_MirrorStartupListing(benchmark::State& state) {
    DaemonRoot root;
    const auto n = static_cast<std::uint32_t>(state.range(0));
    std::vector<TransRef> listing;
    // Every reply carries transaction 8 with success, each with a typical rule whose numbers run
    // from 1 to n.
    for (std::uint32_t i = 0; i < n; ++i)
        listing.push_back(std::make_shared<RuleTrans>(peerMesg(8, Act1::kRule, Act2::kSelect, Act3::kSuccess),
                                                      typicalRule(1000, i + 1, i + 1)));
    Tarvelle client(idleClient());
    auto daemon = std::make_unique<TarvelleDaemon>(client, idleSettings(), Paths::rulesDir());
    for (auto _ : state) {
        state.PauseTiming();
        {
            std::lock_guard guard(daemon->rulesLock());
            daemon->rules().clear();
        }
        state.ResumeTiming();
        for (const TransRef& t : listing) daemon->loadRulesSelectCallback(t, nullptr);
    }
    // Checked once after the loop, on the mirror the last iteration built.
    if (daemon->rulesSnapshot().size() != n) state.SkipWithError("rules lost");
    state.SetItemsProcessed(static_cast<std::int64_t>(n * state.iterations()));
}
BENCHMARK(BM_MirrorStartupListing)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
