// The FM output's sound-card callback: one 1,024-frame callback of the stream-synchronised output
// (speed controller, player read, windowed-sinc resampling, output stage), against the callback's
// real-time budget of 1,024 / 192,000 s, beside libsamplerate resampling the same block.
#include <benchmark/benchmark.h>

#include <samplerate.h>

#include <cmath>
#include <memory>
#include <vector>

#include "audio/StreamSyncedSoundcardOutput.h"
#include "log/SonmarixInstanceConfig.h"
#include "playout/SonmarixPlayer.h"

namespace {

constexpr int kFrames = 1024;
constexpr double kBudgetSeconds = kFrames / 192000.0;

// The player as the FM output sees it, with its output buffer kept half full by a writer in the loop.
class PlayerSource final : public MpxSampleSource {
public:
    explicit PlayerSource(SonmarixPlayer& player) : player(player) {}
    int64_t getSamples(float* out, int count) override { return player.getSamples(out, static_cast<uint32_t>(count)); }
    double getStreamSpeed() const override { return player.getStreamSpeed(); }
    uint32_t getFill() const override { return player.outputBuffer().getFill(); }
    int32_t bufferSampleRate() const override { return 192000; }
    void setFillControl(bool on) override { player.outputBuffer().setFillControl(on); }

private:
    SonmarixPlayer& player;
};

// A source that only copies a prepared block: the cost of the output's own work.
class CopySource final : public MpxSampleSource {
public:
    CopySource() : block(8192) {
        for (size_t i = 0; i < block.size(); ++i) {
            block[i] = static_cast<float>(0.5 * std::sin(0.05 * static_cast<double>(i)));
        }
    }
    int64_t getSamples(float* out, int count) override {
        std::copy(block.begin(), block.begin() + count, out);
        return stamp += static_cast<uint32_t>(count);
    }
    double getStreamSpeed() const override { return 1.0004; }
    uint32_t getFill() const override { return 192000; }
    int32_t bufferSampleRate() const override { return 192000; }
    void setFillControl(bool) override {}

private:
    std::vector<float> block;
    int64_t stamp = 0;
};

void reportBudget(benchmark::State& state) {
    // Time per callback as a percentage of the callback's period.
    state.counters["budget_%"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBudgetSeconds / 100.0,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_CallbackOwnWork(benchmark::State& state) {
    SonmarixInstanceConfig config([](SettingsPaths&) {});
    AudioCallbackProvider stream(1, 192000);
    auto output = std::make_unique<StreamSyncedSoundcardOutput>(&stream, std::make_shared<CopySource>(), &config);
    std::vector<float> block(kFrames);
    output->onAudio(nullptr, block.data(), kFrames);  // the kernel build of the first update
    for (auto _ : state) {
        stream.lastCallbackNs.fetch_add(5'333'333);
        benchmark::DoNotOptimize(output->onAudio(nullptr, block.data(), kFrames));
        benchmark::ClobberMemory();
    }
    reportBudget(state);
}
BENCHMARK(BM_CallbackOwnWork)->Unit(benchmark::kMicrosecond);

// With the real player: every iteration the playout side writes one block and the callback reads it.
void BM_CallbackWithPlayer(benchmark::State& state) {
    SonmarixInstanceConfig config([](SettingsPaths&) {});
    auto player = std::make_unique<SonmarixPlayer>(config);
    if (!player->isUsable()) {
        state.SkipWithError("player not usable");
        return;
    }
    AudioCallbackProvider stream(1, 192000);
    auto output = std::make_unique<StreamSyncedSoundcardOutput>(&stream, std::make_shared<PlayerSource>(*player), &config);
    std::vector<float> mpx(kFrames);
    std::vector<float> phase(kFrames);
    for (int i = 0; i < kFrames; ++i) {
        mpx[static_cast<size_t>(i)] = static_cast<float>(0.4 * std::sin(0.05 * i));
        phase[static_cast<size_t>(i)] = static_cast<float>(i % 10) / 10.0f;
    }
    Timestamp ts = 0;
    for (int k = 0; k < 192; ++k) {  // one second ahead
        player->outputBuffer().write(ts, mpx.data(), phase.data(), kFrames);
        ts = timestampAdd(ts, kFrames);
    }
    std::vector<float> block(kFrames);
    output->onAudio(nullptr, block.data(), kFrames);
    for (auto _ : state) {
        player->outputBuffer().write(ts, mpx.data(), phase.data(), kFrames);
        ts = timestampAdd(ts, kFrames);
        stream.lastCallbackNs.fetch_add(5'333'333);
        benchmark::DoNotOptimize(output->onAudio(nullptr, block.data(), kFrames));
        benchmark::ClobberMemory();
    }
    reportBudget(state);
}
BENCHMARK(BM_CallbackWithPlayer)->Unit(benchmark::kMicrosecond);

// The reference: libsamplerate's fastest sinc converter on the same block at ratio 1 + 700 ppm.
void BM_LibsamplerateSincFastest(benchmark::State& state) {
    int error = 0;
    SRC_STATE* src = src_new(SRC_SINC_FASTEST, 1, &error);
    std::vector<float> in(kFrames + 16);
    std::vector<float> out(kFrames + 16);
    for (size_t i = 0; i < in.size(); ++i) {
        in[i] = static_cast<float>(0.5 * std::sin(0.05 * static_cast<double>(i)));
    }
    SRC_DATA data{};
    for (auto _ : state) {
        data.data_in = in.data();
        data.input_frames = kFrames + 1;
        data.data_out = out.data();
        data.output_frames = kFrames;
        data.src_ratio = 1.0 / 1.0007;
        data.end_of_input = 0;
        src_process(src, &data);
        benchmark::DoNotOptimize(out.data());
    }
    src_delete(src);
    reportBudget(state);
}
BENCHMARK(BM_LibsamplerateSincFastest)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
