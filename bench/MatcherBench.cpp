// The peer's rule matching in process: one event against N typical rules,
// the deciding rule last or no rule matching, through the plain walk over the
// records and through the table's compiled forms; a new installation's initial
// rules; and the heap one held rule costs in the peer's table.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <fstream>

#include "RuleTable.h"
#include "daemon/RuleFile.h"
#include "support/TestRules.h"

using namespace tarvelle;
using namespace tarvelle::kpeer;

namespace {

// Rules naming no application are told apart by their remote port, or all on
// one port by their remote address, or on any port by their remote address
// (no index narrows those: every rule is visited).
enum Shape {
    kLastMatches,
    kNoneMatches,
    kLastMatchesNoApplications,
    kNoneMatchesNoApplications,
    kLastMatchesNoApplicationsByAddress,
    kNoneMatchesNoApplicationsByAddress,
    kLastMatchesNoApplicationsAnyPort,
    kNoneMatchesNoApplicationsAnyPort,
};

bool namesNoApplication(Shape shape) { return shape >= kLastMatchesNoApplications; }
bool lastMatches(Shape shape) {
    return shape == kLastMatches || shape == kLastMatchesNoApplications || shape == kLastMatchesNoApplicationsByAddress ||
           shape == kLastMatchesNoApplicationsAnyPort;
}

// As the peer holds it: decoded from the wire.
RuleRef decoded(const TarvelleRule& rule) {
    auto back = std::make_shared<TarvelleRule>();
    back->deserialize(const_cast<TarvelleRule&>(rule).serialize(), 4);
    return back;
}

// Rule i names its own application; with no applications, its own remote
// port or address. The event meets the last rule's port or address, or none.
void fill(RuleTable& table, std::size_t n, Shape shape) {
    for (std::size_t i = 0; i < n; ++i) {
        auto rule = test::fullRule();
        const std::string name = "app" + std::to_string(i);
        const bool last = i + 1 == n && lastMatches(shape);
        if (namesNoApplication(shape)) {
            rule->setApplication(std::nullopt);
            auto c = std::dynamic_pointer_cast<TarvelleConn>(std::get<CodableRef>((*rule->connection())[0]));
            if (shape == kLastMatchesNoApplications || shape == kNoneMatchesNoApplications) {
                c->port()->setStringValue(std::to_string(last ? 443 : 1000 + i));
            } else {
                c->addr()->setStringValue(last ? "10.0.0.7" : "10.1." + std::to_string(i / 250) + "." +
                                                                  std::to_string(i % 250 + 1));
                if (shape >= kLastMatchesNoApplicationsAnyPort) c->port()->setStringValue("*");
            }
        } else {
            auto appl = std::dynamic_pointer_cast<TarvelleAppl>(std::get<CodableRef>((*rule->application())[0]));
            appl->setAppls(List{ListItem{"/usr/bin/" + name}, ListItem{"/usr/lib/" + name + "/" + name}});
        }
        table.insert(decoded(*rule), kPositionEnd, 1, 0);
    }
}

SocketEvent eventFor(std::size_t n, Shape shape) {
    SocketEvent e;
    e.direction = SockDirection::kOutgoing;
    e.proto = 6;
    e.remoteAddr = 0x0A000007;  // 10.0.0.7
    e.remotePort = 443;
    e.pid = 4242;
    e.uid = 1000;
    e.gids = {1000};
    e.interface = "eth0";
    e.path = shape == kNoneMatches ? "/usr/bin/nothing" : "/usr/bin/app" + std::to_string(n - 1);
    return e;
}

const DnsAddresses kDns = {{"updates.example.org", {0x0A0000FE}}};

void BM_MatchPlainWalk(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto shape = static_cast<Shape>(state.range(1));
    RuleTable table;
    fill(table, n, shape);
    const SocketEvent e = eventFor(n, shape);
    for (auto _ : state) {
        const RuleEntry* decider = nullptr;
        for (const RuleEntry& entry : table.entries()) {
            const TarvelleRule& r = *entry.rule;
            if (r.u32ForKey("onoff") != 1 || r.u32ForKey("list") != 2 || r.u32ForKey("type") != 2) continue;
            if (!ruleCoversEvent(r, e, e.gids, kDns)) continue;
            if (r.u32ForKey("action") != RuleAction::kNone) {
                decider = &entry;
                break;
            }
        }
        benchmark::DoNotOptimize(decider);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_MatchCompiled(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto shape = static_cast<Shape>(state.range(1));
    RuleTable table;
    fill(table, n, shape);
    SocketEvent e = eventFor(n, shape);
    RuleMatch m = table.match(e, kDns);
    if ((m.decider != nullptr) != lastMatches(shape)) state.SkipWithError("wrong decision");
    for (auto _ : state) benchmark::DoNotOptimize(table.match(e, kDns));
    state.SetItemsProcessed(state.iterations());
}

// The initial rules: a user's program passes the system accounts' rule (1001
// user ids) on its way to the Ask rule; root's is decided there.
void BM_MatchInitialRules(benchmark::State& state) {
    RuleTable table;
    for (RuleRef& rule : RuleFile(TARVELLE_INITIAL_RULES_DIR).read().rules) table.insert(rule, kPositionEnd, 1, 0);
    SocketEvent e = eventFor(1, kNoneMatches);
    e.uid = static_cast<std::uint32_t>(state.range(0));
    if (!table.match(e, kDns).decider) state.SkipWithError("no rule decides");
    for (auto _ : state) benchmark::DoNotOptimize(table.match(e, kDns));
    state.SetItemsProcessed(state.iterations());
}

void matcherArgs(benchmark::internal::Benchmark* b) {
    for (int shape : {kLastMatches, kNoneMatches, kLastMatchesNoApplications, kNoneMatchesNoApplications,
                      kLastMatchesNoApplicationsByAddress, kNoneMatchesNoApplicationsByAddress,
                      kLastMatchesNoApplicationsAnyPort, kNoneMatchesNoApplicationsAnyPort})
        for (int n : {10, 100, 1000, 10000}) b->Args({n, shape});
    b->ArgNames({"rules", "shape"});
}

// Large blocks (the table's arrays) are mapped apart from the heap: both count.
std::size_t heapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// 10,000 typical rules as the peer keeps them; heap and RSS above the empty
// table. The decoded records' own share is heap_bytes_per_record; the rest of
// heap_bytes_per_rule is the table's (compiled forms, index, entries).
void BM_PeerMemoryPerRule(benchmark::State& state) {
    constexpr std::size_t kRules = 10000;
    const Data wire = test::fullRule()->serialize();
    for (auto _ : state) {
        ::malloc_trim(0);
        const std::size_t heap = heapInUse(), rss = residentBytes();
        {
            std::vector<RuleRef> records;
            for (std::size_t i = 0; i < kRules; ++i) {
                records.push_back(std::make_shared<TarvelleRule>());
                records.back()->deserialize(wire, 4);
                records.back()->setRuleId(0);
            }
            const std::size_t heapRecords = heapInUse();
            RuleTable table;
            for (RuleRef& rule : records) table.insert(std::move(rule), kPositionEnd, 1, 0);
            records.clear();
            SocketEvent e = eventFor(1, kLastMatches);
            benchmark::DoNotOptimize(table.match(e, kDns));  // the index is part of what the peer holds
            state.counters["heap_bytes_per_record"] = static_cast<double>(heapRecords - heap) / kRules;
            state.counters["heap_bytes_per_rule"] = static_cast<double>(heapInUse() - heap) / kRules;
            state.counters["rss_bytes_per_rule"] = static_cast<double>(residentBytes() - rss) / kRules;
            state.counters["wire_bytes_per_rule"] = static_cast<double>(wire.size());
        }
    }
}

}  // namespace

BENCHMARK(BM_MatchPlainWalk)->Apply(matcherArgs);
BENCHMARK(BM_MatchCompiled)->Apply(matcherArgs);
BENCHMARK(BM_MatchInitialRules)->Arg(1000)->Arg(0)->ArgName("uid");
BENCHMARK(BM_PeerMemoryPerRule)->Iterations(1)->Unit(benchmark::kMillisecond);
