#include <benchmark/benchmark.h>

#include <cstring>

#include "records/TarvelleMesg.h"

using namespace tarvelle;

namespace {

std::shared_ptr<TarvelleMesg> sampleMessage() {
    auto m = std::make_shared<TarvelleMesg>();
    m->setAct1(Act1::kSocket);
    m->setAct2(Act2::kAuthorize);
    m->setArg1(7);
    m->setData(Data(64, 0x5A));
    return m;
}

// One message encoded and decoded again: what the sender and reader do per message.
void BM_MesgEncodeDecode(benchmark::State& state) {
    auto m = sampleMessage();
    for (auto _ : state) {
        Data wire = m->serialize();
        TarvelleMesg back{ValueMap{}};
        benchmark::DoNotOptimize(back.deserialize(wire, 4));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MesgEncodeDecode);

// The floor: copying the same serialized bytes twice (out and back in).
void BM_MemcpySameBytes(benchmark::State& state) {
    const Data wire = sampleMessage()->serialize();
    Data out(wire.size()), back(wire.size());
    for (auto _ : state) {
        std::memcpy(out.data(), wire.data(), wire.size());
        std::memcpy(back.data(), out.data(), out.size());
        benchmark::DoNotOptimize(back.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemcpySameBytes);

}  // namespace
