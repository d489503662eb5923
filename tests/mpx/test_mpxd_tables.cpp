// The demodulator's fixed tables as its four descriptions quote them: masks, windows, loop constants,
// carrier products and de-emphasis gains.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "mpx/MPXD.h"

namespace {

using mpx::MPXD;

// Masks, windows and loop constants are read from the object's fields, and the masks are only
// filled in by setSampleRate, so the rate is set before the object is handed out.
std::unique_ptr<MPXD> demodulatorAt(uint32_t rate) {
    auto d = std::make_unique<MPXD>(nullptr);
    d->setSampleRate(rate);
    return d;
}

// Positions count floats, not bins. A spectrum holds two floats per bin, so position 704 is bin
// 352.
struct Limits {
    uint32_t unityStart;
    uint32_t unityEnd;
    uint32_t zeroStart;
};

void expectLimits(const mpx::BandMask& m, Limits l, const char* what) {
    EXPECT_EQ(m.unityStart, l.unityStart) << what;
    EXPECT_EQ(m.unityEnd, l.unityEnd) << what;
    EXPECT_EQ(m.zeroStart, l.zeroStart) << what;
}

TEST(MPXDTables, MaskLimitsAt192kAnd96k) {
    const auto d = demodulatorAt(192000);
    // At 192 kHz a bin of the 4,096-point frame is 46.875 Hz wide, so the audio limit 704 is bin
    // 352 at 16,500 Hz.
    expectLimits(d->audioBand, {0, 704, 816}, "audio");
    expectLimits(d->pilotBand, {800, 824, 856}, "pilot");
    expectLimits(d->rdsBand, {0, 104, 136}, "rds");
    EXPECT_FLOAT_EQ(d->audioBand.decayPerBin(192000), 0.78184390f);
    EXPECT_FLOAT_EQ(d->pilotBand.decayPerBin(192000), 0.39190584f);
    EXPECT_FLOAT_EQ(d->rdsBand.decayPerBin(192000), 0.39190584f);

    const auto h = demodulatorAt(96000);
    // Bins are half as wide at 96 kHz: position 1408 is bin 704, again 16,500 Hz. The same
    // transition covers more bins, so the decay per bin lies nearer to one.
    expectLimits(h->audioBand, {0, 1408, 1632}, "audio 96k");
    expectLimits(h->pilotBand, {1592, 1648, 1720}, "pilot 96k");
    expectLimits(h->rdsBand, {0, 200, 272}, "rds 96k");
    EXPECT_FLOAT_EQ(h->audioBand.decayPerBin(96000), 0.88690001f);
    EXPECT_FLOAT_EQ(h->pilotBand.decayPerBin(96000), 0.65393484f);
}

TEST(MPXDTables, MaskGainsPerBin) {
    const auto d = demodulatorAt(192000);
    struct Gain {
        const mpx::BandMask* mask;
        uint32_t bin;
        float gain;
    };
    // Outside the unity range the gain falls by the decay factor with each bin. Audio bin 406 is
    // 54 bins past the last unity bin 352, and 0.7818439 to the power 54 is 1.69e-6. The pilot
    // mask falls on both sides: bin 383 is 15 bins below 398, and bin 428 is 15 above 413, so both
    // carry 7.9e-7.
    const Gain table[] = {
        {&d->audioBand, 0, 1.0f},           {&d->audioBand, 352, 1.0f},
        {&d->audioBand, 353, 0.7818439f},   {&d->audioBand, 406, 1.6923218e-6f},
        {&d->audioBand, 407, 0.0f},         {&d->pilotBand, 382, 0.0f},
        {&d->pilotBand, 383, 7.9018002e-7f}, {&d->pilotBand, 397, 0.3919058f},
        {&d->pilotBand, 398, 1.0f},         {&d->pilotBand, 413, 1.0f},
        {&d->pilotBand, 414, 0.39190584f},  {&d->pilotBand, 427, 2.0162497e-6f},
        {&d->pilotBand, 428, 7.9018002e-7f}, {&d->rdsBand, 51, 1.0f},
        {&d->rdsBand, 52, 0.39190584f},     {&d->rdsBand, 66, 7.9018002e-7f},
        {&d->rdsBand, 67, 0.0f},
    };
    for (const Gain& g : table) {
        // Real and imaginary part share one gain, so a mask changes the magnitude of a bin but not
        // its phase.
        EXPECT_FLOAT_EQ(g.mask->gain[2 * g.bin], g.gain) << g.bin;
        EXPECT_FLOAT_EQ(g.mask->gain[2 * g.bin + 1], g.gain) << g.bin;
    }
}

TEST(MPXDTables, MasksAppliedToAllOnes) {
    const auto d = demodulatorAt(192000);
    struct Run {
        const mpx::BandMask* mask;
        uint32_t first;
        uint32_t last;
        float value;
    };
    // Ranges are float positions with both ends included. The pilot table still holds 7.9e-7 at
    // bin 428, yet the result is zero from float 856 on, because apply clears from zeroStart
    // instead of using the table there. Clearing stops after float 4096, the real part of the last
    // bin; float 4097 is left as it was, hence the final 1.0 for each mask.
    const Run runs[] = {
        {&d->audioBand, 0, 705, 1.0f},         {&d->audioBand, 706, 706, 0.78184390f},
        {&d->audioBand, 812, 813, 1.6923218e-6f}, {&d->audioBand, 814, 4096, 0.0f},
        {&d->audioBand, 4097, 4097, 1.0f},     {&d->pilotBand, 0, 765, 0.0f},
        {&d->pilotBand, 766, 767, 7.9018002e-7f}, {&d->pilotBand, 796, 827, 1.0f},
        {&d->pilotBand, 854, 855, 2.0162497e-6f}, {&d->pilotBand, 856, 4096, 0.0f},
        {&d->pilotBand, 4097, 4097, 1.0f},     {&d->rdsBand, 0, 103, 1.0f},
        {&d->rdsBand, 104, 104, 0.39190584f},  {&d->rdsBand, 132, 133, 7.9018002e-7f},
        {&d->rdsBand, 134, 4096, 0.0f},        {&d->rdsBand, 4097, 4097, 1.0f},
    };
    for (const Run& r : runs) {
        // The mask is applied in place, so each range starts from a new spectrum of ones.
        std::vector<float> spectrum(MPXD::kFrameFloats, 1.0f);
        r.mask->apply(spectrum.data());
        for (uint32_t i = r.first; i <= r.last; ++i) {
            ASSERT_FLOAT_EQ(spectrum[i], r.value) << "float " << i;
        }
    }
}

TEST(MPXDTables, SecondDesignForTheSameRateChangesNothing) {
    auto d = demodulatorAt(192000);
    // The copy is taken before the marker is written, so that the designed value can be put back
    // at the end.
    const std::vector<float> before(d->pilotBand.gain.data(), d->pilotBand.gain.data() + 4097);
    d->pilotBand.gain[800] = 5.0f;  // a design would overwrite it
    d->setSampleRate(192000);
    EXPECT_EQ(d->pilotBand.gain[800], 5.0f);
    d->pilotBand.gain[800] = before[800];
}

TEST(MPXDTables, WindowValues) {
    const auto d = demodulatorAt(192000);
    const float* a = d->overlapWindow.analysisWindow.data();
    const float* s = d->overlapWindow.synthesisWindow.data();
    // Columns a and s are the two windows at i, c is their product, and tail is the product at
    // 3072 + i. The last two add up to one: at 256, 0.06162963 + 0.9383703.
    struct Row {
        int i;
        float a;
        float s;
        float c;
        float tail;
    };
    const Row rows[] = {
        {100, 0.02357918f, 0.1143473f, 0.002696216f, 0.9973037f},
        {256, 0.1469894f, 0.4192795f, 0.06162963f, 0.9383703f},
        {511, 0.4992330f, 0.9989092f, 0.4986884f, 0.5013115f},
        {512, 0.5007670f, 1.001088f, 0.5013116f, 0.4986884f},
        {660, 0.7199971f, 1.131234f, 0.8144854f, 0.1855146f},
        {768, 0.8540953f, 1.099580f, 0.9391461f, 0.06085390f},
        {1023, 0.9999994f, 1.000001f, 1.000000f, 3.71e-11f},
    };
    for (const Row& r : rows) {
        EXPECT_NEAR(a[r.i], r.a, 2e-7) << r.i;
        EXPECT_NEAR(s[r.i], r.s, 2e-6) << r.i;
        EXPECT_NEAR(a[r.i] * s[r.i], r.c, 2e-7) << r.i;
        // The tail at 1023 is about 3.7e-11, which the usual tolerance could not tell from zero,
        // so small values get a much tighter one.
        EXPECT_NEAR(a[3072 + r.i] * s[3072 + r.i], r.tail, r.tail < 1e-6f ? 1e-12 : 2e-7) << r.i;
    }
    EXPECT_NEAR(a[0], 5.882741e-7f, 1e-12);
    EXPECT_NEAR(a[1], 5.2945e-6f, 1e-10);
    EXPECT_NEAR(a[0] * s[0], 3.7107e-11f, 1e-14);
    EXPECT_NEAR(a[1] * s[1], 1.5593e-9f, 1e-12);
    EXPECT_NEAR(s[1], 2.9451e-4f, 1e-8);
    // The window ends follow the single-precision recipe (angle formed in float, cosine in double): the
    // float angle near zero coarsens the first entries, so s[0] is 6.3078e-5 and not the 6.17e-5 of exact
    // arithmetic, which it still meets within 3%.
    EXPECT_NEAR(s[0], 6.3078e-5f, 1e-9);
    EXPECT_NEAR(s[0], 6.17e-5f, 0.03 * 6.17e-5);
    EXPECT_NEAR(s[4095], 6.3078e-5f, 1e-9);
    EXPECT_NEAR(s[1023], 1.0000006f, 1e-6);

    float peak = 0.0f;
    int peakAt = -1;
    for (int k = 0; k < 4096; ++k) {
        // The analysis window must mirror exactly, while the synthesis window may differ by
        // rounding.
        ASSERT_EQ(a[4095 - k], a[k]) << k;
        ASSERT_NEAR(s[4095 - k], s[k], 1e-6) << k;
        ASSERT_GT(a[k], 0.0f);
        // With a hop of 3,072 only the outer 1,024 samples at each end overlap a neighbour. The
        // middle 2,048 belong to one frame alone and must pass with a gain of exactly one.
        if (k >= 1024 && k < 3072) {
            ASSERT_EQ(a[k], 1.0f);
            ASSERT_EQ(s[k], 1.0f);
        }
        if ((k >= 512 && k < 1024) || (k >= 3072 && k < 3584)) {
            ASSERT_GT(s[k], 1.0f) << k;
        }
        // Position k of one frame falls on position 3072 + k of the frame before it. Their window
        // products must add up to one, or the output level would ripple at each frame joint.
        if (k < 1024) {
            ASSERT_NEAR(a[k] * s[k] + a[3072 + k] * s[3072 + k], 1.0f, 2e-7) << k;
        }
        if (s[k] > peak) {
            peak = s[k];
            peakAt = k;
        }
    }
    EXPECT_NEAR(peak, 1.131234f, 1e-6);
    // The peak occurs twice, since 4095 - 660 = 3435. The two halves may differ in the last
    // digits, so either position can win the strict comparison.
    EXPECT_TRUE(peakAt == 660 || peakAt == 3435) << peakAt;
    EXPECT_NEAR(s[3435], 1.131234f, 1e-6);
}

// Values straight after construction, before a rate is known: masks and de-emphasis table are
// still zero, and setSampleRate then supplies the loop constants.
TEST(MPXDTables, ConstructedState) {
    MPXD d(nullptr);
    EXPECT_EQ(d.sampleRate, 0u);
    EXPECT_EQ(d.pilotLoop.quadratureScale, 0.0f);
    EXPECT_EQ(d.audioBand.designRate, 0u);
    EXPECT_EQ(d.pilotBand.gain[800], 0.0f);
    EXPECT_FALSE(d.rdsUsesCosine);
    EXPECT_EQ(d.deemphasisMode, 0);
    EXPECT_EQ(d.inputHopCopy[0], 1.0f);
    // Starts at 1 because entry 0 is the one that holds 1.0.
    for (uint32_t i = 1; i < MPXD::kHop; ++i) {
        ASSERT_EQ(d.inputHopCopy[i], 0.0f);
    }
    for (uint32_t i = 0; i < MPXD::kDeemphasisEntries; ++i) {
        ASSERT_EQ(d.deemphasisTable[i], 0.0f);
    }
    EXPECT_EQ(d.inputBuffer.capacity(), 192000u);
    EXPECT_EQ(d.pilotReconstructionBuffer.capacity(), 4096u);
    d.setSampleRate(192000);
    EXPECT_FLOAT_EQ(d.pilotLoop.quadratureScale, 0.8584019f);
}

// Carrier products at exact table points and between them.
TEST(MPXDTables, CarrierProducts) {
    auto d = demodulatorAt(192000);
    d->pilotPresent = true;
    struct Case {
        float phase;
        float diff;  // factor on the windowed sample
        float quad;
        float rdsSin;
        float rdsCos;
        double tolerance;
    };
    // With phase p the factors are 2·sin(4πp) and 2·cos(4πp) for difference and quadrature,
    // sin(6πp) and cos(6πp) for RDS. At p = 0.125 that gives 2 and 0 for the first pair, 0.7071
    // and -0.7071 for the second. The 2.4492937e-16 entries are rounding residue of a sine at a
    // multiple of π; a tolerance of 1e-22 demands that residue and would reject a true zero.
    const Case cases[] = {
        {0.0f, 0.0f, 2.0f, 0.0f, 1.0f, 0.0},
        {0.125f, 2.0f, 2.4492937e-16f, 0.70710677f, -0.70710677f, 1e-22},
        {0.25f, 2.4492937e-16f, -2.0f, -1.0f, -2.4492937e-16f, 1e-22},
        // Half-way between entries 0 and 1: the mean of the two.
        {0.5f / 4096.0f, static_cast<float>(std::sin(4.0 * M_PI / 4096.0)),
         static_cast<float>(1.0 + std::cos(4.0 * M_PI / 4096.0)), static_cast<float>(0.5 * std::sin(6.0 * M_PI / 4096.0)),
         static_cast<float>(0.5 * (1.0 + std::cos(6.0 * M_PI / 4096.0))), 2e-7},
    };
    for (const Case& c : cases) {
        for (uint32_t n = 0; n < MPXD::kHop; ++n) {
            d->pilotPhase[n] = c.phase;
        }
        // The products overwrite their input, so the frames are set to one again for each case.
        // The quadrature frame needs no filling, because it is formed from the difference input.
        for (uint32_t n = 0; n < MPXD::kFrameLength; ++n) {
            d->differenceFrame[n] = 1.0f;
            d->rdsSineFrame[n] = 1.0f;
            d->rdsCosineFrame[n] = 1.0f;
        }
        d->pilotLoop.frequency = 0.0f;  // the extrapolated positions keep the phase
        d->demodulateProducts();
        // Positions up to 3071 use measured phases; 3072 and 4095 lie in the extrapolated part of
        // the frame.
        for (uint32_t n : {0u, 1000u, 3071u, 3072u, 4095u}) {
            EXPECT_NEAR(d->differenceFrame[n], c.diff, c.tolerance) << c.phase << " " << n;
            EXPECT_NEAR(d->quadratureFrame[n], c.quad, c.tolerance) << c.phase << " " << n;
            EXPECT_NEAR(d->rdsSineFrame[n], c.rdsSin, c.tolerance) << c.phase << " " << n;
            EXPECT_NEAR(d->rdsCosineFrame[n], c.rdsCos, c.tolerance) << c.phase << " " << n;
        }
    }
    // Without a pilot the difference and quadrature products are silent; RDS keeps its products.
    d->pilotPresent = false;
    for (uint32_t n = 0; n < MPXD::kFrameLength; ++n) {
        d->differenceFrame[n] = 1.0f;
        d->rdsSineFrame[n] = 1.0f;
    }
    d->demodulateProducts();
    for (uint32_t n : {0u, 3071u, 4095u}) {
        EXPECT_EQ(d->differenceFrame[n], 0.0f) << n;
        EXPECT_EQ(d->quadratureFrame[n], 0.0f) << n;
        // The phases still come from the last case, half an entry above zero, which gives the mean
        // of entries 0 and 1 of the sine.
        EXPECT_NEAR(d->rdsSineFrame[n], 0.5f * std::sin(6.0 * M_PI / 4096.0), 2e-7) << n;
    }
}

TEST(MPXDTables, ExtrapolatedPhasesWrapAndNotANumberStaysInsideTheTable) {
    auto d = demodulatorAt(192000);
    d->pilotPresent = true;
    // Only the last of these phases matters for the extrapolation, which continues from sample
    // 3,071.
    for (uint32_t n = 0; n < MPXD::kHop; ++n) {
        d->pilotPhase[n] = 0.95f;
    }
    // A step of 0.1 turn: sample 3,072 at 1.05 − 1.0 = 0.04999995, sample 3,073 at 0.14999995.
    d->pilotLoop.frequency = 0.1f / d->pilotLoop.radiansToTurns;
    const float step = d->pilotLoop.frequency * d->pilotLoop.radiansToTurns;
    // Formed in single precision and in this order so that the expected positions round in the
    // same way as the float phases.
    const float p3072 = (0.95f + step) - 1.0f;
    const float p3073 = p3072 + step;
    EXPECT_NEAR(p3072, 0.04999995f, 1e-7);
    EXPECT_NEAR(p3073, 0.14999995f, 1e-7);
    for (uint32_t n = 0; n < MPXD::kFrameLength; ++n) {
        d->differenceFrame[n] = 1.0f;
        d->rdsSineFrame[n] = 1.0f;
        d->rdsCosineFrame[n] = 1.0f;
    }
    d->demodulateProducts();
    // Linear interpolation between 4,096 entries per turn is off by at most about 2.4e-6 for this
    // product, which the tolerance of 1e-5 covers.
    EXPECT_NEAR(d->differenceFrame[3072], 2.0 * std::sin(4.0 * M_PI * p3072), 1e-5);
    EXPECT_NEAR(d->differenceFrame[3073], 2.0 * std::sin(4.0 * M_PI * p3073), 1e-5);

    // 19 kHz from 0.95: 1.0489583 − 1 = 0.048958302 at sample 3,072.
    d->pilotLoop.frequency = 2.0f * 3.14159274f * 19000.0f / 192000.0f;
    EXPECT_NEAR(d->pilotLoop.frequency * d->pilotLoop.radiansToTurns, 0.09895833f, 1e-8);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The last measured phase is the start of the extrapolation, so a NaN here has to reach all
    // 1,024 positions after it as well as its own.
    d->pilotPhase[MPXD::kHop - 1] = nan;
    // This is the largest float below one. Times 4096 it gives 4095.99976, so the lookup
    // interpolates from entry 4095 to the one after it. Entry 4095 alone would give about -0.0061
    // and miss the 2e-3 tolerance below.
    d->pilotPhase[10] = 0.99999994f;
    for (uint32_t n = 0; n < MPXD::kFrameLength; ++n) {
        d->differenceFrame[n] = 1.0f;
        d->rdsSineFrame[n] = 1.0f;
        d->rdsCosineFrame[n] = 1.0f;
    }
    d->demodulateProducts();
    EXPECT_NEAR(d->differenceFrame[10], 0.0f, 2e-3);
    for (uint32_t n = MPXD::kHop - 1; n < MPXD::kFrameLength; ++n) {
        ASSERT_TRUE(std::isnan(d->differenceFrame[n])) << n;
        ASSERT_TRUE(std::isnan(d->quadratureFrame[n])) << n;
    }
    // The sample just before the NaN keeps its own phase, so the damage must not spread backwards.
    EXPECT_FALSE(std::isnan(d->differenceFrame[MPXD::kHop - 2]));
}

TEST(MPXDTables, DeemphasisGains) {
    // Filled with 7 so that an entry the builder fails to write cannot pass for a zero or a gain.
    std::vector<float> table(MPXD::kDeemphasisEntries, 7.0f);
    struct Gain {
        int32_t mode;
        uint32_t bin;
        float gain;
    };
    // The gains follow 1 / sqrt(1 + (2πfτ)²), with τ = 50 µs for mode 1 and 75 µs for mode 2. Bin
    // 320 is 15 kHz: 2πfτ = 4.712 for 50 µs, which gives 0.20758.
    const Gain gains[] = {
        {1, 0, 1.0f},      {1, 21, 0.95536f}, {1, 64, 0.72773f}, {1, 320, 0.20758f}, {1, 2048, 0.03314f},
        {2, 0, 1.0f},      {2, 21, 0.90715f}, {2, 64, 0.57749f}, {2, 320, 0.14008f}, {2, 2048, 0.02210f},
        {0, 2048, 1.0f},   {5, 2048, 1.0f},   {-1, 320, 1.0f},
    };
    for (const Gain& g : gains) {
        // Modes other than 1 and 2 are turned into 0 here, before the call, so the builder itself
        // never sees 5 or -1.
        mpx::buildDeemphasisTable(table.data(), g.mode == 1 || g.mode == 2 ? g.mode : 0, 192000);
        EXPECT_NEAR(table[g.bin], g.gain, 1e-5) << g.mode << " " << g.bin;
        // Entries past the last bin are padding and must be written as zero.
        for (uint32_t i = MPXD::kDeemphasisBins; i < MPXD::kDeemphasisEntries; ++i) {
            ASSERT_EQ(table[i], 0.0f);
        }
    }
    // −13.66 dB at 15 kHz for 50 µs, −17.07 dB for 75 µs.
    mpx::buildDeemphasisTable(table.data(), 1, 192000);
    EXPECT_NEAR(20.0 * std::log10(table[320]), -13.66, 0.01);
    mpx::buildDeemphasisTable(table.data(), 2, 192000);
    EXPECT_NEAR(20.0 * std::log10(table[320]), -17.07, 0.01);
    // Mode 0 is one to within a unit in the last place.
    mpx::buildDeemphasisTable(table.data(), 0, 192000);
    for (uint32_t i = 0; i < MPXD::kDeemphasisBins; ++i) {
        ASSERT_NEAR(table[i], 1.0f, 1.2e-7f) << i;
    }
}

// Setting mode 2 first makes the fallback visible: an ignored call with 5 would leave 0.14008 at
// bin 320, whereas the table has to be rebuilt flat and the stored mode has to read 0.
TEST(MPXDTables, SetDeemphasisTreatsUnknownModesAsNone) {
    auto d = demodulatorAt(192000);
    d->setDeemphasis(2);
    EXPECT_EQ(d->deemphasisMode, 2);
    EXPECT_NEAR(d->deemphasisTable[320], 0.14008f, 1e-5);
    d->setDeemphasis(5);
    EXPECT_EQ(d->deemphasisMode, 0);
    EXPECT_NEAR(d->deemphasisTable[320], 1.0f, 1.2e-7f);
}

}  // namespace
