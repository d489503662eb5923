// The real FFT beside FFTW's single-precision plans made with FFTW_MEASURE, forward and inverse, at the
// orders the signal blocks use: the level this processor dispatches to, and each level from generic
// to Avx2 on its own (a level the processor lacks is skipped). The ratio counter is our time
// over FFTW's.

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "fft/Fft.h"
#include "fft/FftInternal.h"

namespace {

struct FftwPlans {
    float* in = nullptr;
    fftwf_complex* spectrum = nullptr;
    float* out = nullptr;
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;
};

std::vector<float> signal(int n) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n + 2);
    for (float& x : v) {
        x = dist(rng);
    }
    return v;
}

FftwPlans& fftwPlans(int order) {
    static std::map<int, FftwPlans> plans;
    FftwPlans& p = plans[order];
    if (p.forward == nullptr) {
        const int n = 1 << order;
        p.in = fftwf_alloc_real(n);
        p.out = fftwf_alloc_real(n);
        p.spectrum = fftwf_alloc_complex(n / 2 + 1);
        p.forward = fftwf_plan_dft_r2c_1d(n, p.in, p.spectrum, FFTW_MEASURE);
        p.inverse = fftwf_plan_dft_c2r_1d(n, p.spectrum, p.out, FFTW_MEASURE);
    }
    return p;
}

void BM_FftwForward(benchmark::State& state) {
    const int order = static_cast<int>(state.range(0));
    FftwPlans& p = fftwPlans(order);
    const std::vector<float> x = signal(1 << order);
    std::memcpy(p.in, x.data(), sizeof(float) * (1u << order));
    for (auto _ : state) {
        fftwf_execute(p.forward);
        benchmark::DoNotOptimize(p.spectrum);
    }
}

void BM_FftwInverse(benchmark::State& state) {
    const int order = static_cast<int>(state.range(0));
    FftwPlans& p = fftwPlans(order);
    const std::vector<float> x = signal(1 << order);
    std::memcpy(p.spectrum, x.data(), sizeof(float) * ((1u << order) + 2));
    for (auto _ : state) {
        // c2r destroys its input; the cost of restoring it is part of FFTW's in-place use as well.
        fftwf_execute(p.inverse);
        benchmark::DoNotOptimize(p.out);
    }
}

// Our time over FFTW's, measured in alternating short rounds so that both see the same load on a
// shared machine; the median of the per-round ratios. A smoke run (SONMARIX_BENCH_SMOKE set, as the test
// command does) only checks that the ratio is made: three rounds, where 41 take a minute and a half in a
// sanitized build.
template <typename Ours>
double pairedRatio(int order, bool forward, Ours&& ours) {
    FftwPlans& p = fftwPlans(order);
    const std::vector<float> x = signal(1 << order);
    const int reps = std::max(4, (1 << 20) >> order);
    const int rounds = std::getenv("SONMARIX_BENCH_SMOKE") != nullptr ? 3 : 41;
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        std::memcpy(p.in, x.data(), sizeof(float) * (1u << order));
        std::memcpy(p.spectrum, x.data(), sizeof(float) * ((1u << order) + 2));
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < reps; ++i) {
            fftwf_execute(forward ? p.forward : p.inverse);
        }
        const double reference = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < reps; ++i) {
            ours();
        }
        const double mine = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ratios.push_back(mine / reference);
    }
    std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
    return ratios[ratios.size() / 2];
}

// The level a benchmark runs: -1 the dispatched one, else a forced level (records built at it).
class BenchLevel {
public:
    explicit BenchLevel(int level) : forced(level >= 0) {
        if (forced) {
            cpuSetLevelForTesting(level);
        }
    }
    ~BenchLevel() {
        if (forced) {
            cpuSetLevelForTesting(-1);
        }
    }
    BenchLevel(const BenchLevel&) = delete;
    BenchLevel& operator=(const BenchLevel&) = delete;

private:
    bool forced;
};

int hostLevel() {
    CpuFeatureMask mask = 0;
    cpuDetectFeatures(&mask);
    CpuLevel level = kCpuLevelGeneric;
    cpuSelectLevel(mask, &level);
    return level;
}

template <bool kForward>
void BM_Sonmarix(benchmark::State& state) {
    const int order = static_cast<int>(state.range(0));
    const int level = static_cast<int>(state.range(1));
    if (level > hostLevel()) {
        state.SkipWithError("this processor lacks the level");
        return;
    }
    const BenchLevel running(level);
    int32_t specSize = 0;
    int32_t initSize = 0;
    int32_t workSize = 0;
    fftRealGetSize(order, kFftScaleInverse, 1, &specSize, &initSize, &workSize);
    auto* block = static_cast<uint8_t*>(alignedMalloc(specSize));
    auto* init = initSize > 0 ? static_cast<uint8_t*>(alignedMalloc(initSize)) : nullptr;
    FftRealSpec* spec = nullptr;
    fftRealInit(&spec, order, kFftScaleInverse, 1, block, init);
    alignedFree(init);
    auto* work = workSize > 0 ? static_cast<uint8_t*>(alignedMalloc(workSize)) : nullptr;
    auto* buf = static_cast<float*>(alignedMalloc(static_cast<int32_t>(sizeof(float) * ((1u << order) + 2))));
    const std::vector<float> x = signal(1 << order);
    std::memcpy(buf, x.data(), sizeof(float) * ((1u << order) + 2));
    auto run = [&] {
        if (kForward) {
            fftForwardRealToCcsInPlace(buf, spec, work);
        } else {
            fftInverseCcsToRealInPlace(buf, spec, work);
        }
        benchmark::DoNotOptimize(buf);
    };
    const double ratio = pairedRatio(order, kForward, run);
    for (auto _ : state) {
        run();
    }
    state.counters["ratio_to_fftw"] = ratio;
    state.counters["level"] = cpuCurrentLevel();
    alignedFree(buf);
    alignedFree(work);
    alignedFree(block);
}

void BM_SonmarixForward(benchmark::State& state) {
    BM_Sonmarix<true>(state);
}
void BM_SonmarixInverse(benchmark::State& state) {
    BM_Sonmarix<false>(state);
}

// (order, level): the dispatched level (-1), then generic (0), Sse2 (1), Ssse3 (2), Sse42 (3), Avx (4)
// and Avx2 (5).
void levelArgs(benchmark::internal::Benchmark* b) {
    for (int level : {-1, 0, 1, 2, 3, 4, 5}) {
        for (int order : {10, 12, 13, 16}) {
            b->Args({order, level});
        }
    }
}

}  // namespace

BENCHMARK(BM_FftwForward)->Arg(10)->Arg(12)->Arg(13)->Arg(16);
BENCHMARK(BM_SonmarixForward)->Apply(levelArgs);
BENCHMARK(BM_FftwInverse)->Arg(10)->Arg(12)->Arg(13)->Arg(16);
BENCHMARK(BM_SonmarixInverse)->Apply(levelArgs);

BENCHMARK_MAIN();
