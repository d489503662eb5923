// Cost of building the quantizer tables when a decoder is made, on the packet-processing thread.
//
// Cases, each for Quantizer<float, 1> and Quantizer<double, 1>:
//   Construct  the constructor alone, in storage allocated once: 6,819 chained multiplications, the
//              linear levels and the clearing of the unused entries.
//   CopyImage  the reference: copying a finished object's bytes, which is what holding the levels as
//              precomputed constants would cost at best.
//   CodecSet   what making a decoder costs: one quantizer in place plus two on the aligned heap under
//              shared pointers, as the codec state holds them.
// The budget is well under a millisecond per decoder for either precision. CodecSet also pays for the
// first touch of every fresh page of the three blocks (the unused band entries are cleared, so every page
// is touched); how much that costs depends on the machine and on whether malloc hands out recycled or
// new pages.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <cstdint>

#include <benchmark/benchmark.h>

#include "codec/tables/Quantizer.h"

namespace {

struct FreeStorage {
    void operator()(void* p) const { std::free(p); }
};
using Storage = std::unique_ptr<void, FreeStorage>;

template <typename Sample>
Storage allocateStorage() {
    void* p = std::aligned_alloc(64, sizeof(Quantizer<Sample, 1>));
    if (p != nullptr) std::memset(p, 0, sizeof(Quantizer<Sample, 1>));  // touch every page before timing
    return Storage(p);
}

template <typename Sample>
void BM_Construct(benchmark::State& state) {
    const Storage storage = allocateStorage<Sample>();
    if (!storage) {
        state.SkipWithError("out of memory");
        return;
    }
    for (auto _ : state) {
        auto* q = new (storage.get()) Quantizer<Sample, 1>(nullptr);
        benchmark::DoNotOptimize(q);
        benchmark::ClobberMemory();
        q->~Quantizer();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * sizeof(Quantizer<Sample, 1>));
}

template <typename Sample>
void BM_CopyImage(benchmark::State& state) {
    const Storage source = allocateStorage<Sample>();
    const Storage target = allocateStorage<Sample>();
    if (!source || !target) {
        state.SkipWithError("out of memory");
        return;
    }
    new (source.get()) Quantizer<Sample, 1>(nullptr);
    for (auto _ : state) {
        std::memcpy(target.get(), source.get(), sizeof(Quantizer<Sample, 1>));
        benchmark::DoNotOptimize(target.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * sizeof(Quantizer<Sample, 1>));
}

template <typename Sample>
struct CodecQuantizers {
    explicit CodecQuantizers(SonmarixInstanceConfig* config) : embedded(config) {
        for (auto& channel : channels) channel = std::make_shared<Quantizer<Sample, 1>>(config);
    }
    Quantizer<Sample, 1> embedded;
    std::shared_ptr<Quantizer<Sample, 1>> channels[2];
};

template <typename Sample>
void BM_CodecSet(benchmark::State& state) {
    for (auto _ : state) {
        auto set = std::make_unique<CodecQuantizers<Sample>>(nullptr);
        benchmark::DoNotOptimize(set.get());
        benchmark::ClobberMemory();
    }
}

void BM_Construct_Float(benchmark::State& state) { BM_Construct<float>(state); }
void BM_Construct_Double(benchmark::State& state) { BM_Construct<double>(state); }
void BM_CopyImage_Float(benchmark::State& state) { BM_CopyImage<float>(state); }
void BM_CopyImage_Double(benchmark::State& state) { BM_CopyImage<double>(state); }
void BM_CodecSet_Float(benchmark::State& state) { BM_CodecSet<float>(state); }
void BM_CodecSet_Double(benchmark::State& state) { BM_CodecSet<double>(state); }

BENCHMARK(BM_Construct_Float)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyImage_Float)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Construct_Double)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyImage_Double)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CodecSet_Float)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CodecSet_Double)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
