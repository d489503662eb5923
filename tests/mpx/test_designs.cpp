/*
 * Checks the tables and filter designs of the multiplex chain against worked numbers: frame
 * windows, band masks, carrier table, RDS shaping, emphasis kernel and pilot ramp. Most tests
 * build a design directly and inspect its arrays, while a few also apply it to a simple spectrum
 * or frame. Expected indices follow from the bin width, the sample rate divided by the transform
 * size.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "MpxTestSupport.h"
#include "mpx/BandMask.h"
#include "mpx/CarrierTable.h"
#include "mpx/CompositeLimiter.h"
#include "mpx/Emphasis.h"
#include "mpx/FrameWindowTables.h"
#include "mpx/MPXModulator.h"

namespace {

using mpx::BandMask;
using mpx::FrameWindowTables;

// Total weight a sample gets after both windows. This product, not the synthesis window alone, has
// to sum to one where frames overlap.
float crossfade(const FrameWindowTables& w, int i) { return w.analysisWindow[i] * w.synthesisWindow[i]; }

TEST(FrameWindowTables, LongFrameSetValues) {
    const FrameWindowTables w(8192, 512);
    EXPECT_NEAR(w.analysisWindow[0], 2.3531e-6, 1e-9);
    EXPECT_FLOAT_EQ(w.analysisWindow[8191], w.analysisWindow[0]);
    EXPECT_NEAR(w.analysisWindow[511], 0.99999768, 1e-7);
    for (int i = 512; i < 7680; ++i) {
        ASSERT_EQ(w.analysisWindow[i], 1.0f) << i;
    }
    EXPECT_NEAR(crossfade(w, 0), 3.887e-10, 2e-12);
    EXPECT_NEAR(crossfade(w, 255), 0.4973769, 2e-7);
    EXPECT_NEAR(crossfade(w, 256), 0.5026231, 2e-7);
    EXPECT_NEAR(crossfade(w, 7935), 0.5026231, 2e-7);
    EXPECT_NEAR(crossfade(w, 7936), 0.4973769, 2e-7);
    EXPECT_NEAR(w.synthesisWindow[0], 1.652e-4, 1e-6);
    EXPECT_NEAR(w.synthesisWindow[255], 0.99782, 1e-5);
    EXPECT_NEAR(w.synthesisWindow[256], 1.00217, 1e-5);
    // The reciprocal of the crossfade is capped at 100,000, since 1 / 3.887e-10 at index 0 would
    // be huge. From index 10 the plain reciprocal shows: 1 / 0.4973769 = 2.0105 at index 255.
    for (int i = 0; i < 10; ++i) {
        EXPECT_FLOAT_EQ(w.inverseCrossfade[i], 100000.0f) << i;
    }
    EXPECT_NEAR(w.inverseCrossfade[10], 77452.0, 5.0);
    EXPECT_NEAR(w.inverseCrossfade[255], 2.0105, 1e-4);
    // The hop is 8192 - 512 = 7680, so index i of one frame overlaps index i + 7680 of the frame
    // before. At i = 255 the weights are 0.4973769 + 0.5026231 = 1.
    for (int i = 0; i < 512; ++i) {
        ASSERT_NEAR(crossfade(w, i) + crossfade(w, i + 7680), 1.0, 2.4e-7) << i;
        ASSERT_NEAR(w.analysisWindow[i] + w.analysisWindow[i + 7680], 1.0, 6e-8) << i;
    }
}

TEST(FrameWindowTables, ClipAndShortSets) {
    const FrameWindowTables clip(32768, 2048);
    EXPECT_NEAR(clip.analysisWindow[0], 1.4707e-7, 1e-10);
    EXPECT_NEAR(clip.analysisWindow[2], 3.6767e-6, 1e-9);
    EXPECT_NEAR(clip.analysisWindow[2047], 0.99999988, 1e-7);
    EXPECT_EQ(clip.analysisWindow[2048], 1.0f);
    EXPECT_EQ(clip.analysisWindow[30719], 1.0f);
    EXPECT_FLOAT_EQ(FrameWindowTables::normaliser(256), 0.61132365f);
    EXPECT_FLOAT_EQ(FrameWindowTables::normaliser(512), 0.61132103f);
    EXPECT_FLOAT_EQ(FrameWindowTables::normaliser(1024), 0.61132038f);
    // The 1,024-frame set is a whole raised-cosine window: the two halves overlap-add to one.
    const FrameWindowTables s(1024, 512);
    for (int i = 0; i < 512; ++i) {
        ASSERT_NEAR(crossfade(s, i) + crossfade(s, i + 512), 1.0, 2.4e-7) << i;
        ASSERT_NEAR(s.analysisWindow[i], std::pow(std::sin(3.14159265358979 * (i + 0.5) / 1024.0), 2.0), 1e-7);
    }
    // The monitor's set (4,096 / 1,024).
    const FrameWindowTables m(4096, 1024);
    EXPECT_NEAR(m.analysisWindow[0], 5.8827e-7, 1e-10);
    EXPECT_NEAR(m.analysisWindow[1023], 0.9999994, 1e-7);
    EXPECT_NEAR(m.synthesisWindow[511], 0.99891, 2e-5);
    EXPECT_NEAR(m.synthesisWindow[512], 1.00109, 2e-5);
    // The synthesis window rises above one past the middle of the taper because the crossfade is
    // steeper there than the analysis window. Clamping it to one would break the overlap sum.
    EXPECT_NEAR(m.synthesisWindow[660], 1.131234, 2e-5);
}

// The last three fields are float indices into an interleaved spectrum, two per bin, and are
// multiples of eight in this table. With 8192 points at 192 kHz a bin is 23.4375 Hz, so 16,500 Hz
// is bin 704, float 1408. An edge may also land slightly off: 2375 Hz at 46.875 Hz per bin is
// float 101.3, and 104 is expected.
struct MaskCase {
    const char* what;
    int points;
    int low;
    int high;
    int transition;
    uint32_t rate;
    float lambda;
    uint32_t unityStart;
    uint32_t unityEnd;
    uint32_t zeroStart;
};

TEST(BandMask, LimitsAndDecayAt192And96kHz) {
    const MaskCase cases[] = {
        {"modulator audio 8192", 8192, 0, 16500, 500, 192000, 0.8869000f, 0, 1408, 1632},
        {"clip mono 32768", 32768, 0, 16500, 150, 768000, 0.65393484f, 0, 1408, 1472},
        {"clip upper band", 32768, 21500, 54500, 150, 768000, 0.65393484f, 1840, 4648, 4720},
        {"modulator audio 1024", 1024, 0, 16500, 500, 192000, 0.308816f, 0, 176, 200},
        {"short clip mono 4096", 4096, 0, 16500, 150, 768000, 0.25f, 0, 176, 200},
        {"monitor audio 192k", 4096, 0, 16500, 500, 192000, 0.7818439f, 0, 704, 816},
        {"monitor pilot 192k", 4096, 18675, 19325, 150, 192000, 0.3919058f, 800, 824, 856},
        {"monitor rds 192k", 4096, 0, 2375, 150, 192000, 0.3919058f, 0, 104, 136},
        {"monitor audio 96k", 4096, 0, 16500, 500, 96000, 0.88690001f, 0, 1408, 1632},
        {"monitor pilot 96k", 4096, 18675, 19325, 150, 96000, 0.65393484f, 1592, 1648, 1720},
        {"monitor rds 96k", 4096, 0, 2375, 150, 96000, 0.65393484f, 0, 200, 272},
    };
    for (const MaskCase& c : cases) {
        SCOPED_TRACE(c.what);
        BandMask m(c.points, c.low, c.high, c.transition);
        m.design(c.rate);
        // The decay depends on the transition width relative to the bin width. The 8192-point mask
        // at 192 kHz and the 4096-point one at 96 kHz share 23.4375 Hz bins, so their 500 Hz
        // transitions give the same value.
        EXPECT_NEAR(m.decayPerBin(c.rate), c.lambda, 2e-6);
        EXPECT_EQ(m.unityStart, c.unityStart);
        EXPECT_EQ(m.unityEnd, c.unityEnd);
        EXPECT_EQ(m.zeroStart, c.zeroStart);
        for (uint32_t i = m.unityStart + 1; i < m.unityEnd; ++i) {
            ASSERT_EQ(m.gain[i], 1.0f) << i;
        }
    }
}

TEST(BandMask, EdgeGainsAndApplication) {
    BandMask audio(8192, 0, 16500, 500);
    audio.design(192000);
    EXPECT_NEAR(audio.gain[2 * 814], 1.846e-6, 2e-9);
    EXPECT_EQ(audio.gain[2 * 815], 0.0f);
    float g = 1.0f;
    // The skirt is geometric: bin 704 + j has the decay to the power j. The last non-zero bin is
    // 814, at j = 110, where 0.8869 to the 110th is about 1.85e-6.
    for (int j = 1; j <= 110; ++j) {
        g *= audio.decayPerBin(192000);
        ASSERT_FLOAT_EQ(audio.gain[2 * (704 + j)], g) << j;
    }
    // All-ones spectrum of the monitor's low mask: floats 0-705 stay 1, 706 = λ, 814 upwards 0.
    BandMask low(4096, 0, 16500, 500);
    low.design(192000);
    // 4098 floats hold bins 0 to 2048. Float 4096 is the real part of the Nyquist bin and 4097 its
    // imaginary part.
    std::vector<float> s(4098, 1.0f);
    low.apply(s.data());
    EXPECT_EQ(s[705], 1.0f);
    EXPECT_FLOAT_EQ(s[706], 0.78184390f);
    EXPECT_NEAR(s[812], 1.6923218e-6, 1e-11);
    EXPECT_EQ(s[814], 0.0f);
    EXPECT_EQ(s[4096], 0.0f);
    EXPECT_EQ(s[4097], 1.0f);  // never touched
    BandMask pilot(4096, 18675, 19325, 150);
    pilot.design(192000);
    std::fill(s.begin(), s.end(), 1.0f);
    pilot.apply(s.data());
    EXPECT_EQ(s[765], 0.0f);
    // This mask has a skirt on each side. From bin 398 down to 383 is fifteen steps, 0.3919 to the
    // 15th or about 7.9e-7; from bin 413 up to 427 is fourteen, about 2.0e-6.
    EXPECT_NEAR(s[766], 7.9018002e-7, 1e-12);
    EXPECT_EQ(s[800], 1.0f);
    EXPECT_NEAR(s[854], 2.0162497e-6, 1e-11);
    EXPECT_EQ(s[856], 0.0f);
    // A design at the same rate is a no-op; a transition below the bin width decays by 0.25; an upper
    // edge above Nyquist leaves no upper skirt.
    audio.gain[0] = 7.0f;
    // The 7 planted in gain[0] would be overwritten if this call designed the mask again.
    audio.design(192000);
    EXPECT_EQ(audio.gain[0], 7.0f);
    BandMask wide(4096, 0, 100000, 0);
    wide.design(192000);
    EXPECT_EQ(wide.decayPerBin(192000), 0.25f);
    EXPECT_EQ(wide.zeroStart, 4096u);
    BandMask aboveNyquist(4096, 100000, 120000, 150);  // the lower walk must stay inside the spectrum
    aboveNyquist.design(192000);
    EXPECT_EQ(aboveNyquist.zeroStart, 4096u);
}

TEST(BandMask, ClipStageStereoMerge) {
    mpx::FftWork fft;
    const mpx::CompositeLimiter limiter(8192, 192000, fft);
    const BandMask& stereo = limiter.mask(false);
    const BandMask& mono = limiter.mask(true);
    EXPECT_EQ(stereo.unityStart, 0u);
    EXPECT_EQ(stereo.unityEnd, 1408u);
    EXPECT_EQ(stereo.zeroStart, 4720u);
    EXPECT_EQ(mono.zeroStart, 1472u);
    EXPECT_NEAR(mono.gain[2 * 736], 1.251e-6, 2e-9);
    EXPECT_EQ(mono.gain[2 * 737], 0.0f);
    // Gap between the mono band and the upper band. Mono's skirt takes 32 bins, 704 to 736, and
    // the upper band's lower skirt likewise runs from 917 down to 885, leaving 737 to 884 at zero.
    for (int b = 737; b <= 884; ++b) {
        ASSERT_EQ(stereo.gain[2 * b], 0.0f) << b;
    }
    for (int b = 917; b <= 2326; ++b) {
        ASSERT_EQ(stereo.gain[2 * b], 1.0f) << b;
    }
    EXPECT_EQ(stereo.gain[2 * 2432], 0.0f);  // 57 kHz
    EXPECT_EQ(stereo.gain[2 * 811], 0.0f);   // 19 kHz
    // The weights are huge at both frame ends, though not equal there, and settle near one inside
    // the frame.
    EXPECT_NEAR(limiter.releaseWeight[0], 7.397e10, 1e8);
    EXPECT_NEAR(limiter.releaseWeight[511], 1.0000026, 2e-6);
    EXPECT_NEAR(limiter.releaseWeight[4000], 1.0, 1e-6);
    EXPECT_NEAR(limiter.releaseWeight[8191], 5.708e11, 1e9);
}

TEST(CarrierTable, EntriesAndInterpolation) {
    const mpx::CarrierTable t;
    EXPECT_EQ(t.rows[0].pilot19, 0.0f);
    EXPECT_EQ(t.rows[0].carrier38, 0.0f);
    EXPECT_EQ(t.rows[0].carrier57, 0.0f);
    EXPECT_EQ(t.rows[0].carrier38Shifted, 1.0f);
    EXPECT_EQ(t.rds57Cosine[0], 1.0f);
    // Row 1024 is a quarter of the 4096-step pilot cycle. The 19 kHz sine is at 90 degrees, the 38
    // kHz one at 180 and the 57 kHz one at 270, giving 1, 0 and -1.
    EXPECT_EQ(t.rows[1024].pilot19, 1.0f);
    EXPECT_NEAR(t.rows[1024].carrier38, 0.0f, 1e-15);
    EXPECT_EQ(t.rows[1024].carrier57, -1.0f);
    EXPECT_EQ(t.rows[1024].carrier38Shifted, -1.0f);
    EXPECT_NEAR(t.rds57Cosine[1024], 0.0f, 1e-15);
    EXPECT_FLOAT_EQ(t.rows[512].pilot19, 0.70710677f);
    EXPECT_NEAR(t.rows[4096].pilot19, 0.0f, 1e-15);
    // The rows continue past one full cycle, so a phase in the last step still has a following row
    // to blend with.
    EXPECT_FLOAT_EQ(t.rows[4097].pilot19, t.rows[1].pilot19);
    const float phases[4] = {0.0f, 0.25f, 0.5f / 4096.0f, 0.0f};
    float p19[4], p38[4], p57[4], p38s[4];
    mpx::synthesiseCarriers(t, phases, 3, false, p19, p38, p57, p38s);
    EXPECT_EQ(p19[0], 0.0f);
    EXPECT_EQ(p38s[0], 1.0f);
    EXPECT_EQ(p19[1], 1.0f);
    EXPECT_EQ(p57[1], -1.0f);
    EXPECT_EQ(p38s[1], -1.0f);
    // A phase of 0.5 / 4096 lies halfway between rows 0 and 1, so linear interpolation must give
    // their mean.
    EXPECT_FLOAT_EQ(p19[2], 0.5f * (t.rows[0].pilot19 + t.rows[1].pilot19));
    mpx::synthesiseCarriers(t, phases, 1, true, p19, p38, p57, p38s);
    // With the flag set, the 57 kHz carrier comes out as a cosine: 1 at phase zero, where the sine
    // form gives 0.
    EXPECT_EQ(p57[0], 1.0f);
}

TEST(RdsShaper, ResponseAtBothFrameSizes) {
    const mpx::RdsShaper longShaper(8192, 192000);
    EXPECT_FLOAT_EQ(longShaper.response[0], 0.70710677f);
    EXPECT_EQ(longShaper.activeFloats, 208u);
    EXPECT_NEAR(longShaper.response[100], 0.50514, 1e-5);
    EXPECT_NEAR(longShaper.response[200], 0.014614, 1e-6);
    // The response is 0.7071 * cos(pi * f / 4750), which reaches zero at 2375 Hz, or bin 101.33.
    // Bin 101 (float 202) is therefore the last non-zero one and bin 102 (float 204) must be
    // exactly zero.
    EXPECT_NEAR(longShaper.response[202], 0.0036537, 1e-7);
    EXPECT_EQ(longShaper.response[204], 0.0f);
    const mpx::RdsShaper shortShaper(1024, 192000);
    EXPECT_EQ(shortShaper.activeFloats, 32u);
    EXPECT_NEAR(shortShaper.response[2 * 12], 0.7071068 * std::cos(3.14159265 * 12 * 187.5 / 4750), 1e-6);
}

TEST(Emphasis, WorkedExampleAndTolerance) {
    mpx::FftWork fft;
    for (int order : {10, 13}) {
        SCOPED_TRACE(order);
        mpx::Emphasis<1, 1> e(order, 192000.0f, fft);
        e.timeConstantUs = 3.0f;
        EXPECT_TRUE(e.update());
        // The design key is the squared inverse of the corner frequency: (3 / 159154.94)^2 =
        // 3.553e-10.
        EXPECT_NEAR(e.lastTauSquared, 3.553058e-10, 1e-15);
        const int n = 1 << order;
        // 57 kHz is bin 304 at 187.5 Hz per bin and bin 2432 at 23.4375 Hz per bin.
        const int bin57 = order == 10 ? 304 : 2432;
        // 1.468 at the short size; the longer design lands within the 0.15 dB band of the sweep below.
        EXPECT_NEAR(std::hypot(e.kernel[2 * bin57], e.kernel[2 * bin57 + 1]), 1.468, order == 10 ? 0.002 : 0.025);
        EXPECT_NEAR(e.kernel[0], 1.0, 1e-5);
        // Same key: no design, kernel unchanged; a change too small for q: no design either.
        EXPECT_FALSE(e.update());
        const float kept = e.kernel[2 * bin57];
        e.timeConstantUs = std::nextafter(3.0f, 4.0f);
        // One float step up in the time constant may round to the same squared key. Only then is
        // update() called and expected to skip the design.
        if (static_cast<float>(std::pow(e.timeConstantUs / 159154.9375, 2)) == e.lastTauSquared) {
            EXPECT_FALSE(e.update());
        }
        EXPECT_EQ(e.kernel[2 * bin57], kept);
        for (float tau : {0.5f, 1.0f, 2.5f, 5.0f}) {
            e.timeConstantUs = tau;
            e.update();
            const double fc = 1e6 / (2 * 3.14159265358979 * tau);
            // Up to 60 kHz the kernel must follow a first-order boost, magnitude sqrt(1 + (f /
            // fc)^2) and phase atan(f / fc), within 0.15 dB and 2 degrees. For 3 µs, 57 kHz gives
            // the 1.468 checked above.
            for (int b = 1; b * 192000.0 / n <= 60000.0; ++b) {
                const double f = b * 192000.0 / n;
                const double mag = std::hypot(e.kernel[2 * b], e.kernel[2 * b + 1]);
                const double want = std::sqrt(1 + (f / fc) * (f / fc));
                ASSERT_NEAR(20 * std::log10(mag / want), 0.0, 0.15) << tau << " " << b;
                const double phase = std::atan2(e.kernel[2 * b + 1], e.kernel[2 * b]);
                ASSERT_NEAR(phase, std::atan(f / fc), 2.0 * 3.14159265358979 / 180.0) << tau << " " << b;
            }
        }
        // A constant frame passes unchanged.
        std::vector<float> frame(static_cast<size_t>(n) + 2, 0.25f);
        e.apply(frame.data());
        for (int i = 0; i < n; ++i) {
            ASSERT_NEAR(frame[i], 0.25f, 1e-5) << i;
        }
    }
}

TEST(Emphasis, WorkedCoefficients) {
    // τ = 3 µs at 192 kHz: the bilinear low-pass the kernel inverts.
    const float fc = 159154.94f / 3.0f;
    EXPECT_NEAR(fc, 53051.645, 0.01);
    // The divisor of 192000 * 8 places the design at eight times the sample rate, so 53051.645 *
    // pi / 1536000 = 0.1085.
    const double w = static_cast<double>(fc) * 3.14159265358979323846 / (192000.0 * 8.0);
    EXPECT_NEAR(w, 0.1085069, 1e-7);
    const double k = std::tan(w);
    EXPECT_NEAR(k, 0.1089348, 1e-7);
    EXPECT_NEAR(k / (k + 1), 0.0982337, 1e-7);
    EXPECT_NEAR((k - 1) / (k + 1), -0.8035325, 1e-7);
}

// The pilot ramps over the frame in which it is switched, by 1/N per sample, and holds its gain otherwise.
TEST(PilotGain, RampsOfBothFrameSizes) {
    std::vector<float> g(8192);
    mpx::buildPilotGain(g.data(), 8192, true, false, 0.09f);
    EXPECT_EQ(g[0], 0.0f);
    // 737 / 8192 is 0.08997, still under the target; 738 / 8192 would be 0.09009, so the ramp is
    // held at 0.09 from there. The slope is fixed, so a doubled target takes about twice as long.
    EXPECT_EQ(g[737], 737.0f / 8192.0f);
    EXPECT_EQ(g[738], 0.09f);
    mpx::buildPilotGain(g.data(), 8192, true, false, 0.18f);
    EXPECT_LT(g[1474], 0.18f);
    EXPECT_EQ(g[1475], 0.18f);
    mpx::buildPilotGain(g.data(), 8192, false, true, 0.09f);
    // Switching off keeps the full gain until the falling line (8192 - i) / 8192 drops below it,
    // at i = 7455. The frame ends on 1 / 8192, not zero; the next frame, off throughout, is zero.
    EXPECT_EQ(g[7454], 0.09f);
    EXPECT_EQ(g[7455], 737.0f / 8192.0f);
    EXPECT_EQ(g[8191], 1.0f / 8192.0f);
    mpx::buildPilotGain(g.data(), 8192, false, false, 0.09f);
    EXPECT_EQ(g[100], 0.0f);
    mpx::buildPilotGain(g.data(), 1024, true, false, 0.09f);
    // The slope follows the frame size: 92 / 1024 is 0.0898 and 93 / 1024 would pass 0.09. Only
    // the first 1024 entries of g are checked from here on.
    EXPECT_EQ(g[92], 92.0f / 1024.0f);
    EXPECT_EQ(g[93], 0.09f);
    mpx::buildPilotGain(g.data(), 1024, false, true, 0.09f);
    EXPECT_EQ(g[931], 0.09f);
    EXPECT_EQ(g[932], 92.0f / 1024.0f);
    EXPECT_EQ(g[1023], 1.0f / 1024.0f);
}

}  // namespace
