/*
 * Drains a ring of finished tone samples and, whenever it runs dry, builds one more frame of N
 * samples, corrects and windows it, and overlap-adds it with an advance of kHop. Generator state
 * carries over from frame to frame, so neighbouring frames overlap on the same stretch of tone.
 * Settings are sampled once per frame, so a change takes hold at a frame boundary.
 */
#include "mpx/GeneratedToneBuffer.h"

#include <algorithm>

#include "log/SonmarixInstanceConfig.h"

namespace mpx {

template <int32_t N>
GeneratedToneBuffer<N>::GeneratedToneBuffer(SonmarixInstanceConfig* cfg)
    : config(cfg), calibrate(&generatorSettings), toneRing(cfg, "GeneratedToneBuffer", N), windowTables(N, 512),
      toneFrame(N + 32), fft(),
      emphasis(N == 8192 ? 13 : 10, static_cast<float>(cfg->runtime.mpxRate.load(std::memory_order_relaxed)), fft) {}

template <int32_t N>
void GeneratedToneBuffer<N>::read(float* out, uint32_t n) {
    uint32_t done = 0;
    // The body runs at least once and refills after the last sample too, so even a read of n = 0
    // on an empty ring makes a frame.
    do {
        const uint32_t m = std::min(toneRing.available(), n - done);
        done += toneRing.read(out + done, m, m);
        if (toneRing.available() == 0) {
            refill();
        }
    } while (done < n);
}

template <int32_t N>
void GeneratedToneBuffer<N>::refill() {
    float* frame = toneFrame.data();
    std::fill(frame, frame + N + 32, 0.0f);
    const InstanceSettings& settings = config->settings;
    if (settings.settingFlags[kFlagTestTone].load(std::memory_order_relaxed)) {
        generatorSettings.signalKind = settings.testToneType.load(std::memory_order_relaxed);
        generatorSettings.frequency = settings.testToneHz.load(std::memory_order_relaxed);
        generatorSettings.active = true;
        float savedPhase = 0.0f;
        float savedSweep = 0.0f;
        float savedRatio = 0.0f;
        for (int32_t i = 0; i < N; ++i) {
            // The next frame starts kHop samples after this one, so the state before sample kHop
            // is put back after the loop. For N = 1024 that is sample 512, and samples 512 to
            // 1,023 are generated again as the next frame's start.
            if (i == kHop) {
                savedPhase = calibrate.phase;
                savedSweep = calibrate.sweepFrequency;
                savedRatio = calibrate.sweepRatio;
            }
            frame[i] = calibrate.nextSample(192000.0f);
        }
        calibrate.phase = savedPhase;
        calibrate.sweepFrequency = savedSweep;
        calibrate.sweepRatio = savedRatio;
        for (int32_t i = 0; i < N; ++i) {
            frame[i] *= 3.0517578125e-05f;
        }
    }
    emphasis.applyIfOn(frame, settings.settingFlags[kFlagHighTiltCorrection].load(std::memory_order_relaxed),
                       settings.highTiltRc.load(std::memory_order_relaxed));
    applyFrameEnds(frame, windowTables.analysisWindow.data(), N, 512);
    applyFrameEnds(frame, windowTables.synthesisWindow.data(), N, 512);
    toneRing.writeOverlapAdd(frame, N, kHop);
}

template class GeneratedToneBuffer<1024>;
template class GeneratedToneBuffer<8192>;

}  // namespace mpx
