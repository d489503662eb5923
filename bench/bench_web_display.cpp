// The display builders of the web interface: a full redraw of a 10 s wave, a scroll by 1/30 s, and one
// multiplex spectrum (beside FFTW's single-precision transform of the same window with the same rows),
// and the sample writer on the sound-card callback that fills their history. Goal: a full redraw under 20 ms.

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "codec/SampleHook.h"
#include "fft/Fft.h"
#include "params/ApplicationRoot.h"
#include "params/PDisplay.h"
#include "params/ParameterModel.h"
#include "mpx/BlackmanHarris.h"
#include "web/DisplayMpx.h"
#include "web/WaveDisplay.h"

namespace {

// Samples per second. A sample index divided by it gives seconds, so the 1'920'000 samples used
// below are 10 s.
constexpr float kRate = 192000.0f;

// A multiplex-like signal: programme, pilot, stereo subcarrier and RDS-like carrier with a little noise.
float mpxSample(int64_t i, std::mt19937& rng) {
    std::uniform_real_distribution<float> noise(-0.02f, 0.02f);
    // Wrapping the index every 10 s keeps t below 10, so float precision does not fall further as
    // the index grows. The tones are whole numbers of hertz and complete whole cycles in 10 s, so
    // the wrap leaves no jump.
    const auto t = static_cast<float>(i % 1920000) / kRate;
    const float audio = 0.35f * std::sin(6.2831853f * 440.0f * t) + 0.1f * std::sin(6.2831853f * 3100.0f * t);
    const float pilot = 0.09f * std::sin(6.2831853f * 19000.0f * t);
    const float stereo = 0.3f * std::sin(6.2831853f * 1000.0f * t) * std::sin(6.2831853f * 38000.0f * t);
    const float rds = 0.04f * std::sin(6.2831853f * 57000.0f * t);
    // The amplitudes add up to at most 0.35 + 0.1 + 0.09 + 0.3 + 0.04 + 0.02 = 0.9, so a sample
    // stays within ±1.
    return audio + pilot + stereo + rds + noise(rng);
}

// Owns the history, the parameters and the raster that the display benchmarks share. Member order
// matters: the hook is built from the ring and the history's address, and the wave and spectrum
// parameters point at the root and are destroyed before the model and root.
struct Setup {
    Setup() : ring(std::make_shared<SampleHistoryRing>(2'100'000)), hook(ring, &history) {
        fftInitAllOrders();
        root.model = model.get();
        wave = std::make_unique<PWave>(&root, model->clientText, 1, &history, nullptr, false, 10.0f, true, nullptr,
                                       nullptr, nullptr);
        mpx = std::make_unique<PMpx>(&root, model->clientText, 2, &history);
        // 2'000'000 samples are about 10.4 s: more than the 10 s a full redraw covers, and fewer
        // than the 2'100'000 the ring is built with.
        push(2'000'000);
    }
    // Synthesises the samples in blocks of at most 4096 and feeds them through the hook: 6400
    // becomes 4096 + 2304. A count of zero or less does nothing.
    void push(int32_t count) {
        std::vector<float> block(4096);
        while (count > 0) {
            const int32_t n = std::min<int32_t>(count, 4096);
            for (int32_t i = 0; i < n; ++i) {
                block[static_cast<size_t>(i)] = mpxSample(written + i, rng);
            }
            hook.processSamples(block.data(), n);
            // Carries the signal's position across blocks and calls, so that the next push
            // continues the tones without a break.
            written += n;
            count -= n;
        }
    }

    std::mt19937 rng{7};
    OldSamples history;
    std::shared_ptr<SampleHistoryRing> ring;
    InterfaceSampleHook hook;
    int64_t written = 0;
    ApplicationRoot root;
    std::unique_ptr<ParameterModel> model = std::make_unique<ParameterModel>();
    std::unique_ptr<PWave> wave;
    std::unique_ptr<PMpx> mpx;
    web::ColumnRaster raster;
    web::MpxAnalyser analyser;
};

// Built on the first call and kept until exit, because the library may run a benchmark function
// several times to settle its iteration count. Callers fetch it before their timed loop, so
// filling the history is not measured. Samples pushed by one benchmark stay there for the next.
Setup& setup() {
    static Setup s;
    return s;
}

void BM_WaveFullRedraw10s(benchmark::State& state) {
    Setup& s = setup();
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    for (auto _ : state) {
        benchmark::DoNotOptimize(web::buildWaveColumns(s.raster, 3, width, height, *s.wave, true));
    }
    // kIsRate divides the total by the measured time: a redraw of 20 ms would show as 96 million
    // samples per second.
    state.counters["samples"] = benchmark::Counter(1'920'000.0 * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WaveFullRedraw10s)->Args({2048, 600})->Args({1000, 300})->Unit(benchmark::kMillisecond);

// The plot alone over 10 s of samples: 0 silence, 1 a slow sine, 2 the multiplex-like signal.
void BM_WavePlot10s(benchmark::State& state) {
    Setup& s = setup();
    const auto kind = state.range(0);
    std::mt19937 rng(3);
    for (int32_t i = 0; i < 1'920'000; ++i) {
        // Writes straight into the shared raster's samples, bypassing the ring, so that only
        // plotting is measured. The slow sine has a period of about 62'800 samples, some 30 cycles
        // in the plot; the factor 32768 brings the ±1 signal to the 16-bit range.
        s.raster.samples[static_cast<size_t>(i)] =
            kind == 0 ? 0.0f : kind == 1 ? 20000.0f * std::sin(static_cast<float>(i) * 1e-4f) : 32768.0f * mpxSample(i, rng);
    }
    for (auto _ : state) {
        // At 2048 columns each one covers 937.5 samples, so column edges cannot all fall at equal
        // whole-sample steps.
        web::plotWaveColumns(s.raster, 2048, 600, 1'920'000, 0);
        benchmark::DoNotOptimize(s.raster.minRow[3][5]);
    }
}
BENCHMARK(BM_WavePlot10s)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_WaveScroll10s(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        // Synthesis costs sines and random numbers for each sample, so it is kept off the clock.
        // Each iteration needs new samples, or there would be nothing to scroll: 6400 of them are
        // about 6.8 of the 2048 columns.
        state.PauseTiming();
        s.push(6400);  // 1/30 s
        state.ResumeTiming();
        benchmark::DoNotOptimize(web::buildWaveColumns(s.raster, 4, 2048, 600, *s.wave, false));
    }
}
BENCHMARK(BM_WaveScroll10s)->Unit(benchmark::kMillisecond);

void BM_MpxBuild(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        benchmark::DoNotOptimize(web::buildMpxColumns(s.raster, s.analyser, 5, 1024, 300, *s.mpx));
    }
}
BENCHMARK(BM_MpxBuild)->Unit(benchmark::kMicrosecond);

// The sound-card callback's share: one output block into the history ring that the displays read.
void BM_HistoryWriter(benchmark::State& state) {
    const auto block = static_cast<int32_t>(state.range(0));
    // A ring and hook of its own, so that the writes leave the shared history alone.
    OldSamples history;
    InterfaceSampleHook hook(std::make_shared<SampleHistoryRing>(2'100'000), &history);
    std::vector<float> samples(static_cast<size_t>(block));
    std::mt19937 rng(5);
    for (int32_t i = 0; i < block; ++i) {
        samples[static_cast<size_t>(i)] = mpxSample(i, rng);
    }
    for (auto _ : state) {
        hook.processSamples(samples.data(), block);
        benchmark::ClobberMemory();
    }
    state.counters["samples"] =
        benchmark::Counter(static_cast<double>(block) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HistoryWriter)->Arg(256)->Arg(4096)->Unit(benchmark::kNanosecond);

// The same window, transform and rows with FFTW's measured plan: the reference for the spectrum's cost.
void BM_MpxRowsFftw(benchmark::State& state) {
    // At 192 kHz a bin is 23.4375 Hz wide. The transform yields 4097 bins, of which the 2645 used
    // below reach just under 62 kHz.
    constexpr int kN = 8192;
    float* in = fftwf_alloc_real(kN);
    fftwf_complex* out = fftwf_alloc_complex(kN / 2 + 1);
    // Planning with FFTW_MEASURE overwrites both arrays, so the signal is kept in a separate
    // vector and copied in only afterwards.
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(kN, in, out, FFTW_MEASURE);
    std::vector<float> samples(kN);
    std::mt19937 rng(7);
    for (int i = 0; i < kN; ++i) {
        samples[static_cast<size_t>(i)] = 32768.0f * mpxSample(i, rng);
    }
    // The display's own window block, sized by one analysis of this length.
    web::MpxAnalyser analyser;
    std::vector<float> sizing(kN + 2, 0.0f);
    std::vector<float> sizingRows(2645);
    analyser.binRows(sizing.data(), kN, 300, sizingRows.data());
    // A reference into the analyser, which must therefore live as long as the loop uses the
    // window.
    const mpx::BlackmanHarris& window = analyser.windowBlock();
    std::vector<float> mags(2645);
    std::vector<float> rows(2645);
    for (auto _ : state) {
        // The window is applied in place, so the input must be restored each time; otherwise it
        // would be multiplied in again on every iteration.
        std::copy(samples.begin(), samples.end(), in);
        window.applyWindow(in);
        fftwf_execute(plan);
        for (int k = 0; k < 2645; ++k) {
            mags[static_cast<size_t>(k)] = 0.5f * std::sqrt(out[k][0] * out[k][0] + out[k][1] * out[k][1]);
            // Adds the two bins below to each bin; bin 0 stands alone and bin 1 has one neighbour.
            // This reads magnitudes already stored by earlier passes, so k must ascend.
            const float sum = mags[static_cast<size_t>(k)] + (k > 0 ? mags[static_cast<size_t>(k - 1)] : 0.0f) +
                              (k > 1 ? mags[static_cast<size_t>(k - 2)] : 0.0f);
            // Row 0 is the top, reached at a sum of 1.1e8 or more; a tenth of that lands near row
            // 66.7. The tiny addend keeps the logarithm finite for a sum of zero, which is clamped
            // to 2 and then limited to row 298.9.
            rows[static_cast<size_t>(k)] =
                std::min(298.9f, 300.0f * std::clamp(-0.0965098813f * std::log(sum / 1.1e8f + 1e-35f), 0.0f, 2.0f));
        }
        benchmark::DoNotOptimize(rows.data());
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
}
BENCHMARK(BM_MpxRowsFftw)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
