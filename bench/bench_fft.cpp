// The real FFT of the chosen processor level beside FFTW's single-precision plans made with FFTW_MEASURE,
// forward and inverse, at the orders the signal blocks use. The ratio counter is our time over FFTW's.

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "fft/Fft.h"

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
// shared machine; the median of the per-round ratios.
template <typename Ours>
double pairedRatio(int order, bool forward, Ours&& ours) {
    FftwPlans& p = fftwPlans(order);
    const std::vector<float> x = signal(1 << order);
    const int reps = std::max(4, (1 << 20) >> order);
    std::vector<double> ratios;
    for (int round = 0; round < 41; ++round) {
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

template <bool kForward>
void BM_Sonmarix(benchmark::State& state) {
    const int order = static_cast<int>(state.range(0));
    fftInitAllOrders();
    const FftRealSpec* spec = fftSpecByOrder[order];
    auto* work = static_cast<uint8_t*>(alignedMalloc(fftMaxWorkBufferSize));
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
    state.counters["level"] = cpuLevelIndex.load();
    alignedFree(buf);
    alignedFree(work);
}

void BM_SonmarixForward(benchmark::State& state) {
    BM_Sonmarix<true>(state);
}
void BM_SonmarixInverse(benchmark::State& state) {
    BM_Sonmarix<false>(state);
}

}  // namespace

BENCHMARK(BM_FftwForward)->Arg(10)->Arg(12)->Arg(13)->Arg(16);
BENCHMARK(BM_SonmarixForward)->Arg(10)->Arg(12)->Arg(13)->Arg(16);
BENCHMARK(BM_FftwInverse)->Arg(10)->Arg(12)->Arg(13)->Arg(16);
BENCHMARK(BM_SonmarixInverse)->Arg(10)->Arg(12)->Arg(13)->Arg(16);

BENCHMARK_MAIN();
