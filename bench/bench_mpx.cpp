// Regenerating the multiplex on one core: each modulator variant fed decoded blocks of 4,096 samples
// (stereo programme on the zero-stuffed 192 kHz grid, pilot phase words, RDS through the regenerator)
// as the playout thread feeds it. One iteration is one second of multiplex (47 blocks, 192,512 samples).
//
// Counters:
//   x_realtime        seconds of multiplex per second of processing (goal: 8,192 variant >= 20,
//                     1,024 variant >= 40)
//   slowest_block_ms  the longest single block (process + RDS + read-out): a spike here is what makes a
//                     dropout on the playout thread. Wall time: on a loaded machine it includes preemption,
//                     so p99_block_ms is given beside it.
// The 8,192 variant runs as the stream selects it, with the refinement and masked clipping on; the
// stream decoder's per-bin gate is not linked here, so the refinement runs without it (the gate is a
// few multiplications per bin, small beside the transforms).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "fft/Fft.h"
#include "log/SonmarixInstanceConfig.h"
#include "mpx/MPXModulator.h"
#include "mpx/RdsGenerator.h"

namespace {

constexpr uint32_t kBlock = 4096;
constexpr int kBlocksPerSecond = 47;

template <int32_t N>
void regenerate(benchmark::State& state) {
    fftInitAllOrders();
    auto config = std::make_unique<SonmarixInstanceConfig>();
    config->runtime.frameVariant.store(N == 8192);
    auto modulator = std::make_unique<mpx::MPXModulator<N>>(config.get());
    modulator->setPilotEnabled(true);
    mpx::RdsGenerator generator(config.get());
    const size_t stride = kBlock + 16;
    std::vector<float> planes(stride * 5, 0.0f);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> programme(-0.4f, 0.4f);
    std::vector<float> rds(kBlock), out(kBlock), phase(kBlock);
    uint64_t ts = 0;
    double slowest = 0.0;
    std::vector<double> blockTimes;
    blockTimes.reserve(1 << 16);
    for (auto _ : state) {
        for (int b = 0; b < kBlocksPerSecond; ++b) {
            for (uint32_t i = 0; i < kBlock; i += 5) {
                planes[i] = programme(rng);
                planes[stride + i] = programme(rng);
                planes[3 * stride + i] = 0.01f;
                planes[4 * stride + i] = 0.01f;
            }
            const uint64_t end = ts + kBlock;
            const double encoder = std::fmod(19000.0 * static_cast<double>(end) / 192000.0, 1.0);
            mpx::RdsSection section;
            section.bitCount = 25;
            section.bits = 0x1555555u;
            section.phase = static_cast<float>(std::fmod(static_cast<double>(end) / (3072.0 / 19.0), 1.0) * 0.5);
            const auto start = std::chrono::steady_clock::now();
            modulator->process(ts, planes.data(), stride, kBlock, encoder, end, 1.0f);
            generator.generate(section, 0.045f, ts, kBlock);
            uint64_t t0 = 0;
            uint32_t n = 0;
            do {
                n = generator.take(rds.data(), &t0);
                modulator->addRdsSamples(rds.data(), n, t0, 1.0f);
                uint64_t outTs = 0;
                while (modulator->readOutput(out.data(), phase.data(), &outTs, kBlock) > 0) {
                    modulator->restartPending = false;
                }
            } while (n == kBlock);
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            slowest = std::max(slowest, took);
            if (blockTimes.size() < blockTimes.capacity()) {
                blockTimes.push_back(took);
            }
            ts = end;
        }
        benchmark::DoNotOptimize(out.data());
    }
    const double multiplexSeconds = static_cast<double>(kBlocksPerSecond) * kBlock / 192000.0;
    state.counters["x_realtime"] = benchmark::Counter(multiplexSeconds * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
    state.counters["slowest_block_ms"] = slowest * 1000.0;
    if (!blockTimes.empty()) {
        std::sort(blockTimes.begin(), blockTimes.end());
        state.counters["p99_block_ms"] = blockTimes[blockTimes.size() * 99 / 100] * 1000.0;
    }
}

BENCHMARK_TEMPLATE(regenerate, 8192)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(regenerate, 1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
