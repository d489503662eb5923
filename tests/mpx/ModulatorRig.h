/*
 * Feeds synthetic stereo and RDS to a modulator block by block and collects its output. Each block
 * is placed on an absolute sample clock and processed, then its RDS samples are passed over in
 * chunks, with the output read after each chunk. Results accumulate across blocks in mpx and
 * phase, so a test can examine the joined signal.
 */
#pragma once

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "MpxTestSupport.h"
#include "mpx/MPXModulator.h"
#include "mpx/RdsGenerator.h"

namespace mpxtest {

// Drives one modulator variant as the playout thread does: decoded blocks (five planes on the
// zero-stuffed 192 kHz grid), the block's RDS through the regenerator, then the output read.
template <int32_t N>
class ModulatorRig {
public:
    using Signal = std::function<double(double seconds)>;

    explicit ModulatorRig(bool longFrameMode = false)
        : config(makeConfig()), modulator(std::make_unique<mpx::MPXModulator<N>>(config.get())),
          generator(config.get()) {
        config->runtime.frameVariant.store(longFrameMode);
        modulator->setPilotEnabled(true);
        modulator->setBinGainStage(&referenceGate, nullptr);
    }

    // One block of `count` samples starting at `ts`; the encoder's pilot runs at 19 kHz + offset with
    // phase `phase0` at timestamp 0.
    void block(uint32_t count, const Signal& left, const Signal& right, const mpx::RdsSection& rds = {},
               double offsetHz = 0.0, double phase0 = 0.25, float rdsGain = 0.045f, float level = 1.0f) {
        const size_t stride = count + 16;
        planes.assign(stride * 5, 0.0f);
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t t = ts + i;
            // The test uses the absolute timestamp, not i, so the 38.4 kHz sample positions carry
            // on across blocks: with ts = 8192 the first filled index is 3, at 8195.
            if (t % 5 == 0) {
                const double s = static_cast<double>(t) / 192000.0;
                planes[i] = static_cast<float>(left(s));
                planes[stride + i] = static_cast<float>(right(s));
            }
        }
        const uint64_t end = ts + count;
        // Pilot phase in cycles at the block's end, next rounded to steps of 1/65535. With no
        // offset, end = 8192 gives 810.667 + 0.25 cycles, so 0.91667, which becomes 60074/65535.
        const double encoder = std::fmod((19000.0 + offsetHz) * static_cast<double>(end) / 192000.0 + phase0, 1.0);
        const float word = static_cast<float>(std::round(encoder * 65535.0) / 65535.0);
        modulator->process(ts, planes.data(), stride, count, static_cast<double>(word), end, level);
        generator.generate(rds, rdsGain, ts, count);
        drain(level);
        ts = static_cast<uint32_t>(end);
    }

    void drain(float level) {
        float chunk[4096];
        uint64_t t0 = 0;
        uint32_t n = 0;
        // A full chunk may have more behind it; a short or empty one ends the loop. The body runs
        // at least once, so output is read even when no RDS samples come.
        do {
            n = generator.take(chunk, &t0);
            modulator->addRdsSamples(chunk, n, t0, level);
            read();
        } while (n == 4096);
    }

    void read() {
        float m[4096];
        float p[4096];
        uint64_t t = 0;
        uint32_t n = 0;
        while ((n = modulator->readOutput(m, p, &t, 4096)) > 0) {
            if (mpx.empty()) {
                firstTimestamp = t;
            }
            reads.push_back({t, n});
            modulator->restartPending = false;
            mpx.insert(mpx.end(), m, m + n);
            phase.insert(phase.end(), p, p + n);
        }
    }

    // The modulator and generator are built from config's raw pointer, so config must stay
    // declared before them: it is then constructed first and destroyed last.
    std::unique_ptr<SonmarixInstanceConfig> config;
    std::unique_ptr<mpx::MPXModulator<N>> modulator;
    mpx::RdsGenerator generator;
    std::vector<float> planes;
    std::vector<float> mpx;
    std::vector<float> phase;
    uint64_t ts = 0;
    uint64_t firstTimestamp = 0;
    struct Read {
        uint64_t timestamp;
        uint32_t count;
    };
    std::vector<Read> reads;
};

}  // namespace mpxtest
