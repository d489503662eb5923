/*
 * Steps a tone generator one sample at a time at 192 kHz and checks its waveforms against computed
 * values, limits or other kinds, then checks the buffer that serves the same tones as overlapping,
 * windowed frames. The generator tests work on a scale of about 32,767 and often read the
 * generator's phase or sweep frequency after a sample to decide what that sample must be. The
 * buffer tests select the tone through the shared config, scale by 1/32768, and use the count left
 * ready after a read to pin down how many frames were made.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "MpxTestSupport.h"
#include "mpx/Calibrate.h"
#include "mpx/FrameWindowTables.h"
#include "mpx/GeneratedToneBuffer.h"

namespace {

using mpx::Calibrate;
using mpx::CalibrateSettings;

// A fresh generator per call starts from the same state, so the results of two calls can be
// compared for exact equality. The settings are static and overwritten by each call, but the
// returned samples are already computed by then.
std::vector<float> samples(int kind, float frequency, int count, Calibrate* reuse = nullptr) {
    static CalibrateSettings settings;
    settings.signalKind = kind;
    settings.frequency = frequency;
    Calibrate local(&settings);
    Calibrate& c = reuse != nullptr ? *reuse : local;
    std::vector<float> out(static_cast<size_t>(count));
    for (float& v : out) {
        v = c.nextSample(192000.0f);
    }
    return out;
}

TEST(Calibrate, SinesAndFixedFrequencies) {
    // The phase advances before the sample is formed: the first value is sin(2π · 1000/192000) ·
    // 32767, about 1072, not 0.
    EXPECT_FLOAT_EQ(samples(0, 1000.0f, 1)[0], 32767.0f * std::sin(6.2831855f * (1000.0f / 192000.0f)));
    // Kind 3 ignores the frequency: 480 samples are exactly one period of 400 Hz.
    const std::vector<float> k3 = samples(3, 1000.0f, 481);
    // Index 479 is the 480th sample, where 480 · 400/192000 makes one whole turn. A slip of one
    // sample would give about 429, far outside the tolerance of 2.
    EXPECT_NEAR(k3[479], 0.0f, 2.0f);
    for (float v : k3) {
        ASSERT_LE(std::fabs(v), 32767.0f);
    }
    // Kinds above 12 and negative kinds are a sine at the frequency.
    EXPECT_EQ(samples(13, 1000.0f, 5), samples(0, 1000.0f, 5));
    EXPECT_EQ(samples(-1, 1000.0f, 5), samples(0, 1000.0f, 5));
    // Frequency 0 holds the phase still.
    const std::vector<float> still = samples(0, 0.0f, 3);
    EXPECT_EQ(still[0], still[2]);
}

TEST(Calibrate, SquareForms) {
    // 100 Hz smooth square: flat at exactly 32,767 and -32,768.
    {
        CalibrateSettings s;
        s.signalKind = 1;
        s.frequency = 100.0f;
        Calibrate c(&s);
        // 1,920 samples are one full period at 100 Hz. The phase ranges below leave 0.03 of a
        // turn, about 58 samples, free on either side of each edge.
        for (int i = 0; i < 1920; ++i) {
            const float v = c.nextSample(192000.0f);
            if (c.phase > 0.03f && c.phase < 0.47f) {
                ASSERT_EQ(v, 32767.0f) << i;
            }
            if (c.phase > 0.53f && c.phase < 0.97f) {
                ASSERT_EQ(v, -32768.0f) << i;
            }
        }
    }
    // 1 kHz: band-limited, clamped to full scale outside the transitions.
    {
        const std::vector<float> sq = samples(1, 1000.0f, 192);
        int full = 0;
        for (float v : sq) {
            ASSERT_LE(std::fabs(v), 32767.0f);
            full += std::fabs(v) == 32767.0f ? 1 : 0;
        }
        EXPECT_GT(full, 100);
    }
    // 4,800 Hz and above: a plain sine.
    EXPECT_EQ(samples(1, 4800.0f, 8), samples(0, 4800.0f, 8));
    // Kind 2 at 5 Hz: hard edges.
    for (float v : samples(2, 5.0f, 40000)) {
        ASSERT_EQ(std::fabs(v), 32767.0f);
    }
}

TEST(Calibrate, SawtoothsAgreeAndPause) {
    const std::vector<float> a = samples(9, 100.0f, 1920);
    const std::vector<float> b = samples(10, 100.0f, 1920);
    EXPECT_EQ(a, b);
    CalibrateSettings s;
    s.signalKind = 9;
    s.frequency = 100.0f;
    Calibrate c(&s);
    for (int i = 0; i < 1920; ++i) {
        const float v = c.nextSample(192000.0f);
        // The first tenth of each period is silent, 192 of the 1,920 samples here.
        if (c.phase <= 0.1f) {
            ASSERT_EQ(v, 0.0f) << i;
        }
        ASSERT_LE(std::fabs(v), 32767.0f);
    }
}

// The sweeps start at 400 Hz and turn at their limits after the times the exponential rate gives.
TEST(Calibrate, SweepTimings) {
    struct Case {
        int kind;
        float high;
        double firstRiseSeconds;
    };
    for (const Case& k : {Case{11, 60000.0f, 8.34}, Case{12, 80000.0f, 10.25}}) {
        SCOPED_TRACE(k.kind);
        CalibrateSettings s;
        s.signalKind = k.kind;
        Calibrate c(&s);
        c.nextSample(192000.0f);
        EXPECT_EQ(c.sweepFrequency, 400.0f);
        EXPECT_FLOAT_EQ(c.sweepRatio, 1.0f + 0.5f / 192000.0f);
        // Starts at 1 because one sample has already been drawn. The loop ends only once the
        // frequency has gone past the limit, so the sweep must overshoot before it turns.
        int64_t n = 1;
        while (c.sweepFrequency <= k.high) {
            c.nextSample(192000.0f);
            ++n;
        }
        EXPECT_NEAR(static_cast<double>(n) / 192000.0, k.firstRiseSeconds, 0.05);
        c.reset();
        c.nextSample(192000.0f);
        EXPECT_EQ(c.sweepFrequency, 400.0f);
    }
}

TEST(GeneratedToneBuffer, FadeInThenGeneratorSamples) {
    auto config = mpxtest::makeConfig();
    config->settings.settingFlags[kFlagTestTone].store(true);
    config->settings.testToneType.store(0);
    config->settings.testToneHz.store(1000.0f);
    mpx::GeneratedToneBuffer<1024> a(config.get());
    std::vector<float> out(4096);
    a.read(out.data(), 4096);
    // Frames of 1,024 overlap by 512, so each yields 512 samples. Nine frames give 4,608, and 512
    // remain after 4,096 are read.
    EXPECT_EQ(a.ready(), 512u);
    CalibrateSettings s;
    s.frequency = 1000.0f;
    Calibrate reference(&s);
    const mpx::FrameWindowTables w(1024, 512);
    for (int i = 0; i < 4096; ++i) {
        const float want = reference.nextSample(192000.0f) * 3.0517578125e-05f;
        // The first 512 samples have no earlier frame to overlap with, so both windows' product
        // shows as a fade-in. Later, the overlapping products must add up to 1.
        const float gain = i < 512 ? w.analysisWindow[i] * w.synthesisWindow[i] : 1.0f;
        ASSERT_NEAR(out[i], want * gain, 2e-6f) << i;
    }
    mpx::GeneratedToneBuffer<8192> b(config.get());
    b.read(out.data(), 4096);
    EXPECT_EQ(b.ready(), 3584u);
    b.read(out.data(), 4096);
    // The hop is 8192 - 512 = 7,680: the 3,584 left over plus one more frame, less the 4,096 read,
    // leaves 7,168.
    EXPECT_EQ(b.ready(), 7680u - 512u);
    // n = 0 on an empty ring makes one frame and copies nothing.
    mpx::GeneratedToneBuffer<1024> fresh(config.get());
    fresh.read(out.data(), 0);
    EXPECT_EQ(fresh.ready(), 512u);
}

TEST(GeneratedToneBuffer, ToneOffFadesOutAndFullScaleLevels) {
    auto config = mpxtest::makeConfig();
    config->settings.settingFlags[kFlagTestTone].store(true);
    config->settings.testToneType.store(1);
    config->settings.testToneHz.store(100.0f);
    // The long frame's middle is not weighted, so its flat bottom is exact.
    mpx::GeneratedToneBuffer<8192> b(config.get());
    std::vector<float> out(8192);
    b.read(out.data(), 8192);
    float low = 0.0f;
    for (float v : out) {
        low = std::min(low, v);
    }
    EXPECT_EQ(low, -1.0f);  // the smooth square's flat bottom
    mpx::GeneratedToneBuffer<1024> a(config.get());
    a.read(out.data(), 4096);
    config->settings.settingFlags[kFlagTestTone].store(false);
    a.read(out.data(), 2048);
    // The first 512 samples were ready before the switch and the next 512 carry the last tone
    // frame's fading tail, so exact silence is required only from 1,024 on.
    for (int i = 1024; i < 2048; ++i) {
        ASSERT_EQ(out[i], 0.0f) << i;
    }
}

}  // namespace
