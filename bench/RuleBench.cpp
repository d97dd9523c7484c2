/*
 * Measures the cost of one fully populated test rule going through serialize and deserialize: the
 * round trip, each half alone, and the heap a decoded rule keeps. DoNotOptimize and ClobberMemory
 * stop the optimiser from dropping the encoded bytes or the result of decoding. Every decode
 * passes 4 as the second argument, as the reader is said to do. The heap figure comes from the
 * difference in mallinfo2().uordblks, the bytes currently allocated, taken around decoding and
 * keeping 1000 rules.
 */
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <vector>

#include "support/TestRules.h"

using namespace tarvelle;
using tarvelle::test::fullRule;

namespace {

// One rule encoded and decoded again, as the sender and the reader do.
void BM_RuleEncodeDecode(benchmark::State& state) {
    auto rule = fullRule();
    for (auto _ : state) {
        Data wire = rule->serialize();
        // A new rule each iteration, so every decode starts from an empty object and its
        // destruction is timed too.
        TarvelleRule back;
        benchmark::DoNotOptimize(back.deserialize(wire, 4));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RuleEncodeDecode);

void BM_RuleEncode(benchmark::State& state) {
    auto rule = fullRule();
    for (auto _ : state) {
        Data wire = rule->serialize();
        benchmark::DoNotOptimize(wire.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RuleEncode);

void BM_RuleDecode(benchmark::State& state) {
    const Data wire = fullRule()->serialize();
    for (auto _ : state) {
        TarvelleRule back;
        benchmark::DoNotOptimize(back.deserialize(wire, 4));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RuleDecode);

// Heap held by one decoded rule: many rules decoded and kept, the heap in use
// measured before and after.
void BM_RuleDecodeHeap(benchmark::State& state) {
    constexpr int kHeld = 1000;
    const Data wire = fullRule()->serialize();
    double perRule = 0;
    for (auto _ : state) {
        std::vector<std::shared_ptr<TarvelleRule>> held;
        // Reserving before the first reading keeps the vector's own growth out of the per-rule
        // figure.
        held.reserve(kHeld);
        const std::size_t before = mallinfo2().uordblks;
        for (int i = 0; i < kHeld; ++i) {
            auto r = std::make_shared<TarvelleRule>();
            r->deserialize(wire, 4);
            held.push_back(std::move(r));
        }
        // Only make_shared and deserialize allocate between the two readings, so the difference
        // divided by 1000 is the heap per kept rule.
        perRule = static_cast<double>(mallinfo2().uordblks - before) / kHeld;
        benchmark::DoNotOptimize(held.data());
    }
    state.counters["heap_per_rule"] = perRule;
    state.counters["wire_bytes"] = static_cast<double>(wire.size());
}
BENCHMARK(BM_RuleDecodeHeap)->Iterations(20);

}  // namespace
