#include <benchmark/benchmark.h>

#include "TypicalRule.h"

using namespace tarvelle;
using tarvelle::bench::typicalRule;

namespace {

// One rule encoded and decoded again, as the sender and the reader do.
void BM_RuleEncodeDecode(benchmark::State& state) {
    auto rule = typicalRule();
    for (auto _ : state) {
        Data wire = rule->serialize();
        TarvelleRule back;
        benchmark::DoNotOptimize(back.deserialize(wire, 4));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RuleEncodeDecode);

void BM_RuleEncode(benchmark::State& state) {
    auto rule = typicalRule();
    for (auto _ : state) {
        Data wire = rule->serialize();
        benchmark::DoNotOptimize(wire.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RuleEncode);

void BM_RuleDecode(benchmark::State& state) {
    const Data wire = typicalRule()->serialize();
    for (auto _ : state) {
        TarvelleRule back;
        benchmark::DoNotOptimize(back.deserialize(wire, 4));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RuleDecode);

}  // namespace
