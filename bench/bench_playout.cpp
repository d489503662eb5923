// The sound-card callback path of playout (SonmarixPlayer::getSamples for one 4,096-frame callback) and
// the playout thread's own work per decoded block apart from the modulator (taking the block out of the
// decoded ring, the block bookkeeping, the speed meter and the output buffer write). The real-time budget
// of a 4,096-frame callback at 192 kHz is 21.3 ms; the counter "budget%" gives the share one call takes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "codec/DecodedMpxBuffer.h"
#include "fft/Fft.h"
#include "log/SonmarixInstanceConfig.h"
#include "playout/SonmarixPlayer.h"
#include "playout/SpeedMeter.h"

namespace {

constexpr uint32_t kCallback = 4096;
constexpr double kBudgetSeconds = kCallback / 192000.0;

struct Rig {
    Rig() : config([](SettingsPaths&) {}) {
        fftInitAllOrders();
        config.settings.outputDelaySeconds.store(10.0f);  // room for a long run of callbacks between refills
        SonmarixPlayer::Options options;
        options.withMonitor = false;
        player = std::make_unique<SonmarixPlayer>(config, std::move(options));
        player->outputBuffer().setFillControl(false);
        player->applyResetParameters(0.09f, false);
        mpx.resize(kCallback);
        phase.resize(kCallback);
        for (uint32_t i = 0; i < kCallback; ++i) {
            mpx[i] = 0.5f * static_cast<float>(std::sin(i * 0.01));
            phase[i] = static_cast<float>(std::fmod(i * 19000.0 / 192000.0, 1.0));
        }
    }

    void writeChunk() {
        player->outputBuffer().write(written, mpx.data(), phase.data(), kCallback);
        written += kCallback;
    }

    SonmarixInstanceConfig config;
    std::unique_ptr<SonmarixPlayer> player;
    std::vector<float> mpx;
    std::vector<float> phase;
    uint64_t written = 0;
};

// Times getSamples alone; between calls `between` runs untimed (the writer's share, report delivery).
template <typename F>
void timeCallbacks(benchmark::State& state, Rig& rig, F between) {
    std::vector<float> out(kCallback);
    double total = 0.0;
    int64_t calls = 0;
    for (auto _ : state) {
        between(calls);
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(rig.player->getSamples(out.data(), kCallback));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
        ++calls;
    }
    state.counters["budget%"] = calls > 0 ? 100.0 * total / static_cast<double>(calls) / kBudgetSeconds : 0.0;
}

// Complete blocks: the buffer holds the data, the callback copies and clears entries and runs the
// statistics and the backup control.
void BM_GetSamplesFromBuffer(benchmark::State& state) {
    Rig rig;
    timeCallbacks(state, rig, [&rig](int64_t) {
        if (rig.player->outputBuffer().getFill() < 2 * kCallback) {
            for (int i = 0; i < 64; ++i) {
                rig.writeChunk();
            }
        }
    });
}
BENCHMARK(BM_GetSamplesFromBuffer)->UseManualTime();

// A dropout: every sample is continued pilot from the table.
void BM_GetSamplesPilotOnly(benchmark::State& state) {
    Rig rig;
    // The callback's reports are delivered now and then so that their queue never fills.
    timeCallbacks(state, rig, [&rig](int64_t calls) {
        if ((calls & 63) == 0) {
            rig.player->callbackReports().deliver();
        }
    });
}
BENCHMARK(BM_GetSamplesPilotOnly)->UseManualTime();

// The playout thread per decoded block of 4,000 samples, without the modulator: the copy of five planes
// out of the decoded ring, the gain history, the speed meter and the output buffer write of one chunk.
void BM_PlayoutBlockWithoutModulator(benchmark::State& state) {
    Rig rig;
    auto decoded = std::make_unique<DecodedMpxBuffer>();
    auto meter = std::make_unique<StreamSpeedMeter>();
    constexpr uint32_t kBlock = 4000;
    std::vector<float> values(kBlock / 5, 0.25f);
    std::vector<float> staging(5 * 16384);
    const std::array<float*, kMpxPlaneCount> planes{staging.data(), staging.data() + 16384, staging.data() + 2 * 16384,
                                                    staging.data() + 3 * 16384, staging.data() + 4 * 16384};
    float gains[12] = {1.0f};
    int gainIndex = 0;
    Timestamp ts = 0;
    for (auto _ : state) {
        decoded->writeBlock(ts, {values.data(), values.data(), values.data(), values.data(), values.data()}, kBlock / 5, 5);
        DecodedBlockInfo info;
        info.timestamp = ts;
        info.sampleCount = kBlock;
        info.endTimestamp = ts + kBlock;
        decoded->pushRecord(info);

        const auto start = std::chrono::steady_clock::now();
        DecodedBlockInfo taken;
        decoded->takeBlock(taken, planes, 16384);
        gains[gainIndex] = taken.gain;
        gainIndex = (gainIndex + 1) % 12;
        float level = 0.0f;
        for (float g : gains) {
            level = std::max(level, g);
        }
        benchmark::DoNotOptimize(level);
        meter->addBlock(static_cast<double>(static_cast<float>(taken.sampleCount) / 192000.0f), static_cast<int64_t>(ts),
                        false);
        benchmark::DoNotOptimize(meter->currentSpeed());
        rig.player->outputBuffer().write(ts, rig.mpx.data(), rig.phase.data(), kBlock);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ts += kBlock;
    }
}
BENCHMARK(BM_PlayoutBlockWithoutModulator)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
