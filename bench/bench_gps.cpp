// One callback of the GPS-synchronised output (4,096 frames at 192,000 frames per second, a budget of
// 21.3 ms) on its two paths: the GPS-aligned fill (with the loop-back measurement on) and the
// speed-controlled fallback. The pulse input carries one pulse per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "audio/GpsSynchronisedOutput.h"
#include "fft/Fft.h"
#include "log/SonmarixInstanceConfig.h"

namespace {

// Two interleaved channels, matching the 2 * kFrames buffers passed to onAudio.
class BenchStream final : public AudioCallbackProvider {
public:
    BenchStream() : AudioCallbackProvider(2, 192000) {}
};

class BenchSource final : public MpxSampleSource {
public:
    int64_t getSamples(float* out, int count) override {
        for (int i = 0; i < count; ++i) {
            // 0.0327249 is 2 * pi / 192, a 1 kHz tone at 192,000 samples per second. The modulo
            // wraps after one whole cycle, so the tone stays continuous and the float argument
            // stays small.
            out[i] = 0.5f * std::sin(static_cast<float>((next + i) % 192) * 0.0327249f);
        }
        // Returns the position of the block's first sample: two reads of 4096 return 0 and then
        // 4096.
        const int64_t first = next;
        next += count;
        return first;
    }
    double getStreamSpeed() const override { return -1.0; }
    uint32_t getFill() const override { return 96000; }
    int32_t bufferSampleRate() const override { return 192000; }
    void setFillControl(bool) override {}
    int64_t next = 0;
};

void runCallbacks(benchmark::State& state, bool aligned) {
    fftInitAllOrders();
    static SonmarixInstanceConfig config([](SettingsPaths&) {});
    // The config is static and shared by both benchmarks, so both channels are set on every run;
    // otherwise one path would inherit the other's setting.
    config.settings.loopbackChannel[0].store(aligned ? 1 : -1);
    config.settings.loopbackChannel[1].store(aligned ? 1 : -1);
    BenchStream stream;
    auto source = std::make_shared<BenchSource>();
    auto marks = std::make_shared<GpsMarkRing>();
    auto output = std::make_unique<GpsSyncedSoundcardOutput>(&stream, source, &config);
    output->setStreamGpsMarks(marks);
    constexpr uint32_t kFrames = 4096;
    std::vector<float> in(2 * kFrames);
    std::vector<float> out(2 * kFrames);
    uint64_t frame = 0;
    for (auto _ : state) {
        for (uint32_t i = 0; i < kFrames; ++i) {
            // The pulse is high for the first 19200 of every 192000 frames, 0.1 s, and so spans
            // several callbacks. Filling this input is inside the timed loop.
            in[2 * i] = (frame + i) % 192000 < 19200 ? 0.8f : 0.0f;
            in[2 * i + 1] = 0.01f * static_cast<float>((frame + i) % 7);
        }
        if (aligned) {
            // Held in the aligned fill: steady pulses matched to NMEA and fresh marks.
            output->pulseIntervalAverage.reset(1.0, 192000.0, 0);
            // Set again before each callback, so that whatever the previous onAudio left in this
            // state cannot move the run off the aligned path.
            output->lockStatus.pulsesReliable = true;
            output->lockStatus.pulsesMatchNmea = true;
            output->framesWithMarks = 2 * 192000;
            output->framesSinceMark = 0;
            // The mark lies two seconds ahead of the current frame: frame 4096 stores second 2
            // with timestamp 388096.
            marks->store(static_cast<uint32_t>(frame / 192000 + 2), static_cast<Timestamp>(frame + 2 * 192000), 0.0);
        }
        output->onAudio(in.data(), out.data(), kFrames);
        benchmark::DoNotOptimize(out.data());
        frame += kFrames;
    }
    // Items are frames, so items per second divided by 192,000 gives the real-time factor.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFrames);
}

void BM_GpsCallbackAligned(benchmark::State& state) { runCallbacks(state, true); }
// Here the mark ring stays empty and both loop-back channels are -1.
void BM_GpsCallbackSpeedControlled(benchmark::State& state) { runCallbacks(state, false); }

BENCHMARK(BM_GpsCallbackAligned)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GpsCallbackSpeedControlled)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
