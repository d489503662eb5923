// The monitor demodulator on one core: one second of a stereo multiplex with pilot and RDS, and the
// pilot loop alone (the strictly sequential part: a sine, a cosine and an arctangent per sample).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "fft/Fft.h"
#include "mpx/MPXD.h"
#include "mpx/MPXDPilotLoop.h"

namespace {

constexpr uint32_t kRate = 192000;
constexpr double kTwoPi = 6.283185307179586;

std::vector<float> stereoMultiplex(uint32_t samples) {
    std::vector<float> x(samples);
    for (uint32_t n = 0; n < samples; ++n) {
        const double t = static_cast<double>(n) / kRate;
        const double psi = kTwoPi * 19000.0 * t;
        const double l = 0.4 * std::sin(kTwoPi * 1000.0 * t);
        const double r = 0.3 * std::sin(kTwoPi * 3100.0 * t);
        x[n] = static_cast<float>((l + r) / 2 + 0.09 * std::sin(psi) + (l - r) / 2 * std::sin(2 * psi) +
                                  0.03 * std::sin(kTwoPi * 1187.5 * t) * std::sin(3 * psi));
    }
    return x;
}

// One second of multiplex fed in playout-sized chunks and drained as the monitoring player does.
void BM_MPXD_OneSecond(benchmark::State& state) {
    fftInitAllOrders();
    auto d = std::make_unique<mpx::MPXD>(nullptr);
    d->setSampleRate(kRate);
    d->setDeemphasis(static_cast<int32_t>(state.range(0)));
    const std::vector<float> x = stereoMultiplex(kRate);
    std::vector<mpx::MPXDFrame> frames(4096);
    for (auto _ : state) {
        for (uint32_t start = 0; start < kRate; start += 4096) {
            const uint32_t n = std::min<uint32_t>(4096, kRate - start);
            d->inputBuffer.write(x.data() + start, n);
            while (d->pullFrames(frames.data(), 4096) > 0) {
            }
        }
        benchmark::DoNotOptimize(frames.data());
    }
    // Seconds of multiplex per second of processing: the real-time ratio.
    state.counters["realtime_x"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
    state.SetItemsProcessed(state.iterations() * kRate);
}
BENCHMARK(BM_MPXD_OneSecond)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_MPXD_PilotLoopPerSample(benchmark::State& state) {
    mpx::MPXDPilotLoop loop;
    loop.setSampleRate(kRate);
    std::vector<float> pilot(3072);
    std::vector<float> source(3072);
    std::vector<float> phase(3072);
    for (uint32_t n = 0; n < source.size(); ++n) {
        source[n] = static_cast<float>(0.09 * std::sin(kTwoPi * 19000.0 * n / kRate));
    }
    for (auto _ : state) {
        pilot = source;
        loop.run(pilot.data(), phase.data(), 3072);
        benchmark::DoNotOptimize(phase.data());
    }
    state.SetItemsProcessed(state.iterations() * 3072);
    state.counters["ns_per_sample"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 3072, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MPXD_PilotLoopPerSample);

}  // namespace

BENCHMARK_MAIN();
