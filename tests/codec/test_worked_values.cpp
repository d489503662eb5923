// The worked values of the stream format: windows, predictor adaptations, treble boost, gain control.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "CodecTestSupport.h"
#include "codec/GainControl.h"
#include "codec/LegacyDecoder.h"
#include "codec/PredictiveDecoder.h"
#include "codec/PredictorWindowTable.h"
#include "codec/Predictors.h"
#include "codec/PredictorsSimd.h"
#include "platform/Cpu.h"
#include "codec/TrebleBoost.h"

using namespace codec;

namespace {

// Checks codec results against fixed numbers: the window table, the predictors and their
// autocorrelation kernels, the treble boost, gain control and the dequantizer. The window table is
// also compared with a formula rebuilt here, where the helpers in the anonymous namespace supply
// the rule, the listed deviations and the distance in representable doubles. The other tests build
// their own state or history, run one component on it and read back its fields. Many comparisons
// are exact, so the order of floating-point operations in the tested code is part of what is
// fixed. Tests share no mutable state and can run in any order.
struct Exception {
    int window;
    int entry;
    double value;
};

// Entries whose stored double differs from the plain formula in its last bits, as window, entry,
// value. For example {3, 29} is h(3) with t = 3, or 0.54 - 0.46 * cos(6 * pi / 5), about 0.91215.
// The table must return these exact doubles, so the literals must keep their full digits.
constexpr Exception kStoredExceptions[] = {
    {3, 29, 0.9121478174124759},   {5, 1, 0.1876195561652701},    {5, 30, 0.1876195561652702},
    {8, 25, 0.9121478174124759},   {9, 28, 0.33496035634279264},  {9, 29, 0.20005589807849705},
    {10, 2, 0.17699536567765894},  {11, 5, 0.5056241569502449},   {12, 1, 0.09705804782001232},
    {12, 4, 0.32837008264367007},  {12, 23, 0.805272948172839},   {12, 28, 0.2260255541194191},
    {13, 4, 0.2935196743096615},   {13, 8, 0.7358584741199335},   {13, 9, 0.8332150352843972},
    {13, 28, 0.20467443138615082}, {14, 3, 0.1876195561652701},   {14, 10, 0.8556711534196174},
    {14, 28, 0.1876195561652702},  {15, 21, 0.798146050066696},   {15, 26, 0.32453211727809644},
    {15, 27, 0.24220230900035922}, {16, 5, 0.29667655524959724},  {16, 12, 0.889028736438684},
    {16, 20, 0.8215687519719249},  {16, 21, 0.7425813097165117},  {16, 27, 0.22307521722518425},
};

// Computes entry j of window t: a Hamming curve of length 2t cut in half, with the rising half at
// the start of the 32 entries, the falling half at the end and ones between. For t = 8 entries 0
// to 7 are h(0) to h(7), 8 to 23 are 1.0, and 24 to 31 are h(8) to h(15).
double ruleValue(int t, int j) {
    if (t == 0) {
        return 1.0;
    }
    const auto h = [t](int n) {
        const double a = (2.0 * M_PI * n) / (2 * t - 1);
        return 0.54 - (0.46 * std::cos(a));
    };
    if (j < 16) {
        return j < t ? h(j) : 1.0;
    }
    const int k = j - 16;
    // The falling half ends at entry 31 whatever t is: k = 15 gives h(2t - 1), where the cosine is
    // back at 1 and the value is 0.08. With t = 16 the first condition is never met, so no entry
    // of that window's second half is a plain one.
    return k <= 15 - t ? 1.0 : h(k - 16 + 2 * t);
}

// Counts the representable doubles between two values by subtracting their bit patterns as
// integers. This works for finite values of the same sign, which holds for the window entries, as
// they are all positive. The memcpy reads the bits without breaking the aliasing rules.
int64_t ulpDistance(double a, double b) {
    int64_t x;
    int64_t y;
    std::memcpy(&x, &a, 8);
    std::memcpy(&y, &b, 8);
    return x > y ? x - y : y - x;
}

}  // namespace

TEST(PredictorWindowTable, WorkedEntriesAndStoredExceptions) {
    const PredictorWindowTable& table = predictorWindowTable();
    // The two halves are listed separately because they are not bit-exact mirrors in double
    // precision: the sixth rising value is 0.7699999999999999 while its partner in the fall is
    // 0.7700000000000002. Replacing one list with the other reversed would fail.
    const double w8Rise[8] = {0.08000000000000002, 0.11976908948440362, 0.2321999210749252, 0.3978521825875242,
                              0.5880830931031206,  0.7699999999999999,  0.9121478174124757, 0.9899478963375506};
    const double w8Fall[8] = {0.9899478963375506, 0.9121478174124759,  0.7700000000000002,  0.588083093103121,
                              0.3978521825875243, 0.23219992107492515, 0.11976908948440357, 0.08000000000000002};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(table.rows[8][i], w8Rise[i]) << i;
        EXPECT_EQ(table.rows[8][24 + i], w8Fall[i]) << i;
        // Narrowing to float rounds away the last-bit differences between the halves, so here the
        // mirror is exact: entry 24 pairs with 7, and 31 with 0.
        EXPECT_EQ(table.floatRows[8][24 + i], table.floatRows[8][7 - i]) << "float halves mirror " << i;
    }
    const float w8Float[8] = {0.0799999982f, 0.119769089f, 0.232199922f, 0.397852182f,
                              0.588083088f,  0.769999981f, 0.91214782f,  0.989947915f};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(table.floatRows[8][i], w8Float[i]) << i;
    }
    const double w4[8] = {0.08000000000000002, 0.25319469114498255, 0.6423596296199047,  0.9544456792351128,
                          0.9544456792351128,  0.6423596296199048,  0.25319469114498266, 0.08000000000000002};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(table.rows[4][i], w4[i]);
        EXPECT_EQ(table.rows[4][28 + i], w4[4 + i]);
    }
    for (int j = 8; j < 24; ++j) {
        EXPECT_EQ(table.rows[8][j], 1.0);
    }
    for (int j = 0; j < 32; ++j) {
        EXPECT_EQ(table.rows[0][j], 1.0);
        EXPECT_EQ(table.rows[1][j], (j == 0 || j == 31) ? 0.08000000000000002 : 1.0);
    }
    // Window 16 is left out because its two halves meet in the middle: there entries 15 and 16 are
    // h(15) and h(16), not ones.
    for (int t = 0; t < 16; ++t) {
        EXPECT_EQ(table.rows[t][15], 1.0);
        EXPECT_EQ(table.rows[t][16], 1.0);
    }

    // Marks the entries already checked by exact value, so the sweep below can hold the others to
    // a limit of 1 ulp while the listed ones may be up to 4 away from the rule.
    bool isException[17][32] = {};
    for (const Exception& e : kStoredExceptions) {
        EXPECT_EQ(table.rows[e.window][e.entry], e.value) << "W_" << e.window << "[" << e.entry << "]";
        EXPECT_LE(ulpDistance(table.rows[e.window][e.entry], ruleValue(e.window, e.entry)), 4);
        isException[e.window][e.entry] = true;
    }
    // Away from the exceptions the table is the rule (the library cosine may be off by an ulp).
    for (int t = 0; t < 17; ++t) {
        for (int j = 0; j < 32; ++j) {
            EXPECT_EQ(table.floatRows[t][j], static_cast<float>(table.rows[t][j]));
            if (!isException[t][j]) {
                EXPECT_LE(ulpDistance(table.rows[t][j], ruleValue(t, j)), 1) << t << " " << j;
            }
        }
    }
}

TEST(DoubleChannelPredictor, WorkedExampleAFromSixteenSeeds) {
    DoubleChannelPredictor predictor;
    PredictorHistory<double> history;
    for (int k = 0; k < 16; ++k) {
        // Each seed is 0.25, so the history is a constant signal of 16 samples. A constant makes
        // the taps depend on the windowing and on the order of summation alone, which is why they
        // can be compared exactly.
        history.ring[k] = (160.0 - 128.0) / 128.0;
    }
    history.writePos = history.sampleCount = 16;
    predictor.adapt(history);
    const double expected[15] = {1.7877747291421424,   -0.2668885559962941,  -0.589501306176385,
                                 -0.35153995402843413, 0.07553413629867342,  0.30318700319297287,
                                 0.22945817016164302,  0.013480889331246824, -0.14095443218744785,
                                 -0.15197045431383352, -0.06496162992300453, 0.03830671224918743,
                                 0.10620815437045317,  0.11527327567992783,  -0.12522672137820268};
    for (int k = 0; k < 15; ++k) {
        // Taps are stored from index 1, so expected[0] belongs to coefficients[15][1] and
        // expected[14] to coefficients[15][15].
        EXPECT_EQ(predictor.coefficients[15][k + 1], expected[k]) << k;
    }
}

TEST(DoubleChannelPredictor, WorkedExampleBFullWindow) {
    DoubleChannelPredictor predictor;
    PredictorHistory<double> history;
    for (int k = 0; k < 128; ++k) {
        // Gives values from -1.0 up to 127/128: k = 0 is -1.0 and k = 1 is (37 - 128) / 128 =
        // -0.7109375. Seven steps advance by 259, which is 3 modulo 256, so the signal nearly
        // repeats every 7 samples. That shows in the expected taps, where tap 7 is about 1.02 and
        // the others are small.
        history.ring[k] = static_cast<double>((37 * k) % 256 - 128) / 128.0;
    }
    // With the ring full, a write position of 0 makes ring[0] the oldest sample and ring[127] the
    // newest.
    history.writePos = 0;
    history.sampleCount = 500;
    predictor.adapt(history);
    EXPECT_EQ(predictor.coefficients[1][1], 0.25922224930369797);
    const double expected[15] = {0.03366056819332422,  -0.10288281771300697, -0.1399608416800002,
                                 -0.1321616400828834,  -0.09488294090913137, -0.023493139453641936,
                                 1.0229022716644178,   -0.06017710813764001, 0.029596403810913333,
                                 0.062125274476295206, 0.053830220395918976, 0.01604493860916937,
                                 0.013240789737220609, -0.21420905928246758, -0.031068648012706437};
    for (int k = 0; k < 15; ++k) {
        EXPECT_EQ(predictor.coefficients[15][k + 1], expected[k]) << k;
    }
    // The count is compared unsigned: a huge count is a full window too.
    DoubleChannelPredictor again;
    // Read as a signed 32-bit number this count would be negative and look like an almost empty
    // history. The fresh predictor must produce the same bits in every row of the coefficients,
    // not just in the last one.
    history.sampleCount = 0x80000000u;
    again.adapt(history);
    EXPECT_EQ(std::memcmp(again.coefficients, predictor.coefficients, sizeof(predictor.coefficients)), 0);
}

// Silence has zero energy, so a solver that divided by it would give NaN. NaN never compares
// equal, so these checks rule it out as well as stray nonzero taps. Each sample count is one more
// than the number of taps checked: 12 for 11, 16 for 15, 4 for 3 and 6 for 5.
TEST(Predictors, SilentHistoriesGiveZeroTaps) {
    FloatChannelPredictor f;
    PredictorHistory<float> hf;
    hf.writePos = hf.sampleCount = 12;
    f.adapt(hf);
    DoubleChannelPredictor d;
    PredictorHistory<double> hd;
    hd.writePos = hd.sampleCount = 16;
    d.adapt(hd);
    QuadraturePredictor<float> qf;
    PredictorHistory<float> hqf;
    hqf.writePos = hqf.sampleCount = 4;
    qf.adapt(hqf);
    QuadraturePredictor<double> qd;
    PredictorHistory<double> hqd;
    hqd.writePos = hqd.sampleCount = 6;
    qd.adapt(hqd);
    for (int j = 1; j <= 11; ++j) EXPECT_EQ(f.coefficients[11][j], 0.0f);
    for (int j = 1; j <= 15; ++j) EXPECT_EQ(d.coefficients[15][j], 0.0);
    for (int j = 1; j <= 3; ++j) EXPECT_EQ(qf.coefficients[3][j], 0.0f);
    for (int j = 1; j <= 5; ++j) EXPECT_EQ(qd.coefficients[5][j], 0.0);
}

// The running sums of the full window must follow the window exactly as a rebuild would, up to the
// rounding of the split form, and the split form is what the first full window already uses.
TEST(FloatChannelPredictor, RunningSumsTrackTheWindowAcrossTheRingWrap) {
    FloatChannelPredictor running;
    PredictorHistory<float> history;
    history.writePos = history.sampleCount = 12;
    uint32_t seed = 1;
    // A small linear congruential generator keeps the run repeatable. The shift leaves 24 bits, so
    // the cast cannot turn negative and the samples lie from 0 up to just under 0.5.
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(static_cast<int32_t>(seed >> 8) % 20000) / 40000.0f;
    };
    for (int k = 0; k < 12; ++k) history.ring[k] = next();
    // The count starts at 12 and reaches 320 at i = 308, where the write position wraps to 0 for
    // the first time. A thousand steps pass the wrap three times, so errors that build up in the
    // running sums have time to show.
    for (int i = 0; i < 1000; ++i) {
        running.adapt(history);
        if (history.sampleCount >= 320) {
            FloatChannelPredictor rebuilt;
            PredictorHistory<float> copy = history;
            // The flag is set on a copy, after the running predictor has adapted. Setting it on
            // the shared history would make the running predictor rebuild too, and the comparison
            // would no longer test its incremental path.
            copy.refreshAll = true;
            rebuilt.adapt(copy);
            for (int j = 1; j <= 11; ++j) {
                EXPECT_NEAR(running.coefficients[11][j], rebuilt.coefficients[11][j], 2e-3f) << i << " " << j;
            }
            // The flag is still set while the window fills and must be cleared once a full window
            // has been taken in. If it stayed set, the running side would rebuild on every step
            // and match trivially.
            EXPECT_FALSE(history.refreshAll);
        } else {
            EXPECT_TRUE(history.refreshAll);
        }
        // The sample goes into the slot at the write position before that position moves on. In a
        // full ring this slot holds the oldest sample, so the window slides by exactly one.
        history.ring[history.writePos] = next();
        history.writePos = (history.writePos + 1) % 320;
        ++history.sampleCount;
    }
}

TEST(LegacyPredictor, ChannelWorkedPredictions) {
    LegacyPredictor<16> predictor;
    PredictorHistory<double> h;
    for (int i = 0; i < 16; ++i) h.ring[i] = 0.3;
    // On a constant signal the starting point must not matter. Position 21 lies beyond the 16
    // filled slots and must act like 21 - 16 = 5.
    for (uint32_t p : {0u, 5u, 21u}) {
        h.writePos = p;
        EXPECT_EQ(predictor.predict(h), 0.29314639489244654);
    }
    // The prediction must follow the ring order. With position 0 the newest sample is ring[15] =
    // -1, so the alternation continues with a positive value; with position 9 the newest is
    // ring[8] = 1 and the sign flips.
    for (int i = 0; i < 16; ++i) h.ring[i] = (i % 2 == 0) ? 1.0 : -1.0;
    h.writePos = 0;
    EXPECT_EQ(predictor.predict(h), 0.9771546496414902);
    h.writePos = 9;
    EXPECT_EQ(predictor.predict(h), -0.9771546496414902);
    // A steady ramp whose newest sample is already 1.5 gives exactly 1.5, and its negative gives
    // -1.5. The infinite oldest sample further down stops at the same magnitude.
    for (int i = 0; i < 16; ++i) h.ring[i] = 0.1 * i;
    h.writePos = 0;
    EXPECT_EQ(predictor.predict(h), 1.5);
    for (int i = 0; i < 16; ++i) h.ring[i] = -0.1 * i;
    EXPECT_EQ(predictor.predict(h), -1.5);
    for (int i = 0; i < 16; ++i) h.ring[i] = 0.0;
    EXPECT_EQ(predictor.predict(h), 0.0);
    h.ring[0] = INFINITY;  // the oldest sample
    EXPECT_EQ(predictor.predict(h), -1.5);
    // The first infinity is removed so that only one is present. In the middle of the window it
    // must yield plain 0.0, not NaN and not the limit value.
    h.ring[0] = 0.0;
    h.ring[7] = INFINITY;
    EXPECT_EQ(predictor.predict(h), 0.0);
}

TEST(LegacyPredictor, QuadratureWorkedPredictions) {
    LegacyPredictor<6> predictor;
    PredictorHistory<double> h;
    for (int i = 0; i < 6; ++i) h.ring[i] = 1.0;
    EXPECT_EQ(predictor.predict(h), 0.8540281399302287);
    // Alternating, newest (ring[5] with writePos 0) -1.
    for (int i = 0; i < 6; ++i) h.ring[i] = (i % 2 == 0) ? 1.0 : -1.0;
    EXPECT_NEAR(predictor.predict(h), 0.85403, 1e-5);
    // With a single nonzero sample every product of two different samples is zero. There is no
    // correlation to predict from, so the result is 0.0 even though the newest sample is 0.7.
    for (int i = 0; i < 6; ++i) h.ring[i] = 0.0;
    h.ring[5] = 0.7;  // only the newest
    EXPECT_EQ(predictor.predict(h), 0.0);
}

// The filter multiplies the block in place, so a block of ones comes back as the window itself.
// The two halves differ from about the eighth digit, 0.402405295 against 0.402405227, so the
// second half cannot be replaced by a mirror of the first.
TEST(HammingWindowFilter, AppliedToOnesGivesTheWindow) {
    HammingWindowFilter<6> six;
    double block[16];
    std::fill(block, block + 6, 1.0);
    six.apply(block);
    const double expected6[6] = {0.08695652173913043, 0.40240529503511346, 0.9128121370854585,
                                 0.9128120826638263,  0.40240522700807324, 0.08695652173913043};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(block[i], expected6[i]);
    float f[6] = {1, 1, 1, 1, 1, 1};
    six.apply(f);
    EXPECT_EQ(f[1], 0.4024052917957306f);
    HammingWindowFilter<16> sixteen;
    EXPECT_EQ(sixteen.window[7], 0.9900239161823106);
    EXPECT_EQ(sixteen.window[8], 0.9900238889714945);
    // Both sizes sample the same curve at n / (size - 1): 3/15 equals 1/5 and 12/15 equals 4/5, so
    // these entries must agree to the last bit.
    EXPECT_EQ(sixteen.window[3], expected6[1]);
    EXPECT_EQ(sixteen.window[12], expected6[4]);
}

// The factor is 1 for ratios up to 1 and then falls steadily towards 40/121, about 0.33. The ratio
// 1e30 shows that the limit is reached without overflow or NaN.
TEST(AdaptiveTrebleBoost, LiftCurveAndWeights) {
    EXPECT_EQ(highBandWeight, 1.8181817531585693f);
    EXPECT_EQ(envelopeInputWeight, 0.009999990463256836f);
    EXPECT_EQ(AdaptiveTrebleBoost::liftFactor(0.5f), 1.0f);
    EXPECT_EQ(AdaptiveTrebleBoost::liftFactor(1.0f), 1.0f);
    EXPECT_NEAR(AdaptiveTrebleBoost::liftFactor(2.0f), 0.9157f, 1e-4);
    EXPECT_NEAR(AdaptiveTrebleBoost::liftFactor(4.0f), 0.7405f, 1e-4);
    EXPECT_NEAR(AdaptiveTrebleBoost::liftFactor(10.0f), 0.5367f, 1e-4);
    EXPECT_NEAR(AdaptiveTrebleBoost::liftFactor(100.0f), 0.3545f, 1e-4);
    EXPECT_NEAR(AdaptiveTrebleBoost::liftFactor(1e30f), 40.0f / 121.0f, 1e-4);
}

TEST(AdaptiveTrebleBoost, SinesAfterOneSecond) {
    struct Case {
        double frequency;
        double lift;
        double peak;
    };
    for (const Case c : {Case{1000, 1.0, 0.5}, Case{10000, 0.394, 1.53}, Case{15000, 0.342, 2.28}}) {
        AdaptiveTrebleBoost boost;
        // One second at 38400 samples per second lets the envelopes settle; the 400 samples after
        // it are the ones measured.
        std::vector<float> x(38400 + 400);
        for (size_t i = 0; i < x.size(); ++i) {
            x[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * c.frequency * static_cast<double>(i) / 38400.0));
        }
        std::vector<float> y = x;
        boost.process(y.data(), 38400);
        // Recomputes the factor from the envelopes left by the first call, before the second call
        // moves them. The lower bound of 0.001 keeps the reciprocal finite when the band envelope
        // is near zero.
        const float r = 1.0f / std::max(boost.bandEnvelope, 0.001f);
        const float lift = AdaptiveTrebleBoost::liftFactor((r * highBandWeight) * boost.highEnvelope);
        boost.process(y.data() + 38400, 400);
        float peak = 0.0f;
        float deviation = 0.0f;
        // A smaller factor goes with a stronger output: at 10000 the factor is 0.394 and the input
        // peak of 0.5 grows to 1.53, at 15000 it is 0.342 and the peak is 2.28. At 1000 the factor
        // is 1 and the signal must pass almost untouched, which the deviation from x checks.
        for (size_t i = 38400; i < y.size(); ++i) {
            peak = std::max(peak, std::fabs(y[i]));
            deviation = std::max(deviation, std::fabs(y[i] - x[i]));
        }
        EXPECT_NEAR(lift, c.lift, 0.01) << c.frequency;
        EXPECT_NEAR(peak, c.peak, 0.03) << c.frequency;
        if (c.frequency == 1000) {
            EXPECT_LT(deviation, 1e-6f);
        }
    }
}

TEST(AdaptiveTrebleBoost, SplittingARunChangesNothingAndTheGuardResets) {
    std::vector<float> x(3000);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(0.4 * std::sin(0.9 * i) + 0.2 * std::sin(0.05 * i));
    AdaptiveTrebleBoost whole;
    AdaptiveTrebleBoost split;
    std::vector<float> a = x;
    std::vector<float> b = x;
    whole.process(a.data(), 3000);
    // The pieces of 7, 0, 1993 and 1000 samples add up to 3000. All filter and envelope state must
    // carry over between calls, and an empty call must leave it as it was, or the outputs would
    // stop being equal.
    split.process(b.data(), 7);
    split.process(b.data() + 7, 0);
    split.process(b.data() + 7, 1993);
    split.process(b.data() + 2000, 1000);
    EXPECT_EQ(a, b);

    AdaptiveTrebleBoost guarded;
    guarded.previousInput = 5e27f;
    guarded.highPass.outputs[1] = -3.95e27;
    guarded.bandPass.inputs[2] = NAN;
    guarded.bandEnvelope = 3.95e27f;
    // The guard works on the stored state, so a call with no samples and a null pointer is enough
    // to trigger it. The 5e27 and the NaN planted above go back to zero.
    guarded.process(nullptr, 0);
    EXPECT_EQ(guarded.previousInput, 0.0f);
    EXPECT_EQ(guarded.highPass.outputs[1], -3.9e27);
    EXPECT_EQ(guarded.bandPass.inputs[2], 0.0);
    EXPECT_EQ(guarded.bandEnvelope, 3.95e27f);
}

TEST(GainControl, BitrateConfigurationWorkedTable) {
    auto config = codectest::quietConfig();
    auto q1 = std::make_unique<Quantizer<float, 1>>(config.get());
    auto q2 = std::make_unique<Quantizer<float, 1>>(config.get());
    struct Case {
        uint32_t bitrate;
        bool bit6;
        bool extension;
        bool single;
        int32_t band;
        float floor;
        uint32_t result;
    };
    // In every row the result is the band plus 5. With single set, a bitrate of 80 gives the same
    // band and floor as 160 without it, and 160 the same as 320.
    const Case cases[] = {
        {320, false, false, false, 2, 0.283872843f, 7},  {128, false, false, false, 2, 0.283872843f, 7},
        {160, true, false, false, 0, 1.33554864f, 5},    {256, true, false, false, 1, 0.517963886f, 6},
        {256, true, true, false, 1, 0.545855224f, 6},    {576, false, false, false, 5, 0.0311678052f, 10},
        {688, false, false, false, 6, 0.0131019559f, 11}, {1000, false, false, false, 7, 0.00159014447f, 12},
        {1000, false, false, true, 7, 5.02145951e-07f, 12}, {160, false, false, true, 2, 0.283872843f, 7},
        {80, true, false, true, 0, 1.33554864f, 5},
    };
    for (const Case& c : cases) {
        StreamCodecState state;
        // The two starting gains lie on either side of every floor in the table, so one call shows
        // both that a low gain is raised and that a high one is kept.
        state.floatCodec.steps[0].gain = 0.0f;
        state.floatCodec.steps[1].gain = 100.0f;
        const uint32_t result = configureFloatCodec(c.bitrate, c.bit6, c.extension, 37, 700, c.single, state, *q1, *q2);
        EXPECT_EQ(result, c.result) << c.bitrate;
        EXPECT_EQ(state.floatCodec.steps[0].band, c.band) << c.bitrate;
        EXPECT_EQ(state.floatCodec.steps[1].band, c.band) << c.bitrate;
        EXPECT_EQ(q1->gainFloor, c.floor) << c.bitrate;
        EXPECT_EQ(q2->gainFloor, c.floor) << c.bitrate;
        EXPECT_EQ(state.floatCodec.steps[0].gain, c.floor) << "raised to the floor";
        EXPECT_EQ(state.floatCodec.steps[1].gain, 100.0f) << "never lowered";
        EXPECT_EQ(q1->minStep, c.extension ? 0.001129150390625f : 0x1p-15f);
        EXPECT_EQ(state.extensionBitrate, 700u);
    }
    // The requested extension bitrate of 700 was stored unchanged above, even in rows without the
    // extension. Here 1500 is cut to 1000 and 0 becomes 320.
    StreamCodecState state;
    configureFloatCodec(500, false, true, 1, 1500, false, state, *q1, *q2);
    EXPECT_EQ(state.extensionBitrate, 1000u);
    configureFloatCodec(500, false, true, 1, 0, false, state, *q1, *q2);
    EXPECT_EQ(state.extensionBitrate, 320u);
    // h = 319 takes the cubic correction; 320 does not.
    EXPECT_NE(floatGainFloor(319, false), floatGainFloor(319, true));
    EXPECT_EQ(floatGainFloor(320, false), floatGainFloor(320, true));

    auto d1 = std::make_unique<Quantizer<double, 1>>(config.get());
    auto d2 = std::make_unique<Quantizer<double, 1>>(config.get());
    StreamCodecState ds;
    EXPECT_EQ(configureDoubleCodec(576, true, ds, *d1, *d2), 12u);
    EXPECT_EQ(ds.doubleCodec.steps[0].band, 7);
    EXPECT_EQ(ds.extensionBitrate, 160u);
    // The same state is configured again, so values left from the first call must be replaced: the
    // extension flag is cleared and its bitrate goes from 160 to 320. The requested 200 is stored
    // as 320 and gets band 2, as 320 does in the float table.
    EXPECT_EQ(configureDoubleCodec(200, false, ds, *d1, *d2), 7u);
    EXPECT_EQ(ds.doubleCodec.steps[1].band, 2);
    EXPECT_EQ(ds.bitrate, 320u);
    EXPECT_EQ(ds.extensionBitrate, 320u);
    EXPECT_FALSE(ds.rateExtension);
}

// The table holds powers of two in steps of 1/64, and the gain factor is two to its argument,
// split into a whole exponent and a table index. For -0.5 that is -1 + 32/64, hence 0.5 *
// kPowerTable[32]; 0.859375 is 55/64. Huge arguments of either sign must still give finite
// factors.
TEST(GainControl, PowerTableAndFactors) {
    EXPECT_EQ(kPowerTable[0], 1.0f);
    EXPECT_EQ(kPowerTable[64], 2.0f);
    EXPECT_EQ(kPowerTable[65], 2.0217786f);
    EXPECT_EQ(floatGainFactor(-0.5f), 0.5f * kPowerTable[32]);
    EXPECT_EQ(floatGainFactor(3.0f), 8.0f);
    EXPECT_NEAR(floatGainFactor(0.859375f), 1.815, 1e-3);
    EXPECT_NEAR(doubleGainFactor(0.859375), 1.815, 1e-3);
    EXPECT_EQ(doubleGainFactor(3.0), 8.0);
    EXPECT_TRUE(std::isfinite(floatGainFactor(1e9f)));
    EXPECT_TRUE(std::isfinite(floatGainFactor(-1e9f)));
}

TEST(GainControl, VersionThreeBudgetExample) {
    auto config = codectest::quietConfig();
    auto q1 = std::make_unique<Quantizer<float, 1>>(config.get());
    auto q2 = std::make_unique<Quantizer<float, 1>>(config.get());
    q1->gainFloor = q2->gainFloor = 0.01f;
    StreamCodecState state;
    state.version = 3;
    state.bitrate = 320;
    state.floatCodec.steps[0].gain = 1.0f;
    state.floatCodec.steps[1].gain = 1.0f;
    // The budget is 320 * 8333 / 1000 = 2666 whole bits and the 400 bytes spend 3200, a difference
    // of 534. Having overspent, the step gain is raised by the factor for 550/640 = 0.859375,
    // about 1.815.
    updateFloatGains(8333, 400, 640, 1.0f, 640, state, *q1, *q2);
    EXPECT_EQ(state.bitReservoir, -534);
    const float factor = floatGainFactor(550.0f / 640.0f);
    EXPECT_EQ(state.floatCodec.steps[0].gain, factor);
    EXPECT_NEAR(factor, 1.815f, 1e-3);
    // n = 0 leaves the gains alone.
    updateFloatGains(0, 10, 0, 0.0f, 0, state, *q1, *q2);
    EXPECT_EQ(state.floatCodec.steps[1].gain, factor);
    // Silence at the minimum step with a factor below 1: unchanged.
    StreamCodecState quiet;
    quiet.version = 3;
    quiet.bitrate = 320;
    quiet.floatCodec.steps[0].gain = 1.0f;
    // Here 100 bytes are 800 bits, well under the budget of 2666, so the factor would shrink the
    // gain. A separate state keeps the reservoir of the first example out of this case.
    updateFloatGains(8333, 100, 640, 0.0f, 640, quiet, *q1, *q2);
    EXPECT_EQ(quiet.floatCodec.steps[0].gain, 1.0f);
}

TEST(GainControl, LegacyStepControlExample) {
    StreamCodecState state;
    state.bitrate = 100;
    state.doubleCodec.steps[0].gain = 1.0;
    state.doubleCodec.steps[1].gain = 2.0;
    // The budget is 100 * 10000 / 1000 = 1000 bits and 150 bytes spend 1200, so the reservoir
    // becomes 200. Both steps grow by the same 0.4, an addition and not a scaling. The next call
    // spends only 800 bits, giving -200 and a smaller step.
    updateLegacyStepScales(10000, 150, 1.0f, 1920, state);
    EXPECT_EQ(state.bitReservoir, 200);
    EXPECT_NEAR(state.doubleCodec.steps[0].gain, 1.4, 1e-12);
    EXPECT_NEAR(state.doubleCodec.steps[1].gain, 2.4, 1e-12);
    state.bitReservoir = 0;
    updateLegacyStepScales(10000, 100, 1.0f, 1920, state);
    EXPECT_EQ(state.bitReservoir, -200);
    EXPECT_NEAR(state.doubleCodec.steps[0].gain, 1.2, 1e-12);
    // Each call falls 920 bits short of the budget, so the first would already take the reservoir
    // from -200 to -1120. It must stop at -1000, and the step must stop at zero instead of going
    // negative.
    for (int i = 0; i < 20; ++i) updateLegacyStepScales(10000, 10, 1.0f, 1920, state);
    EXPECT_EQ(state.bitReservoir, -1000);
    EXPECT_EQ(state.doubleCodec.steps[0].gain, 0.0);
    // A packet without budget changes no step.
    state.doubleCodec.steps[0].gain = 0.5;
    updateLegacyStepScales(0, 10, 1.0f, 0, state);
    EXPECT_EQ(state.doubleCodec.steps[0].gain, 0.5);
}

TEST(LegacyLevels, CountsAndEscapeWidthsPerBitrate) {
    struct Case {
        uint32_t bitrate;
        int32_t m;
        uint32_t count;
        uint32_t width;
    };
    // The escape width is the number of bits needed to index all levels: 512 levels still fit in 9
    // bits, 930 need 10. The pair 95 and 96 sits on a boundary between turnover points. Ending
    // with 10 after 1000 shows that a rebuild in the same object leaves nothing of the larger
    // table in the count.
    const Case cases[] = {{64, 1, 18, 5},   {95, 1, 18, 5},   {96, 2, 28, 5},    {160, 4, 48, 6},  {224, 8, 85, 7},
                          {288, 16, 154, 8}, {352, 32, 280, 9}, {416, 64, 512, 9}, {480, 128, 930, 10},
                          {576, 256, 1679, 11}, {1000, 256, 1679, 11}, {10, 1, 18, 5}};
    auto levels = std::make_unique<LegacyLevels>();
    for (const Case& c : cases) {
        buildLegacyLevels(c.bitrate, *levels);
        EXPECT_EQ(levels->turnoverPoint, c.m) << c.bitrate;
        EXPECT_EQ(levels->count, c.count) << c.bitrate;
        EXPECT_EQ(levels->escapeWidth, c.width) << c.bitrate;
    }
    buildLegacyLevels(64, *levels);
    // With a turnover of 1 the checked levels are powers of two: index 2 is 2, index 3 is 4 and
    // index 17, the last of 18, is 2 to the 16th.
    EXPECT_EQ(levels->levels[2], 2.0);
    EXPECT_EQ(levels->levels[3], 4.0);
    EXPECT_EQ(levels->levels[17], 65536.0);
    buildLegacyLevels(576, *levels);
    EXPECT_NEAR(levels->levels[1678], 65450.15, 0.01);
}

TEST(FloatDecoder, DequantizesAboveTheTurnoverWithTheLevelInterval) {
    auto config = codectest::quietConfig();
    auto decoder = std::make_unique<FloatDecoder>(config.get(), false);
    auto state = std::make_unique<StreamCodecState>();
    state->floatCodec.steps[0].band = 0;
    float entry = 0;
    // Above 3 the levels grow by a factor of 1.42: 3 * 1.42 = 4.26 and 4.26 * 1.42 = 6.0492. Code
    // -5 therefore decodes to -6.0492 steps, and the recorded entry is the gap to the level below,
    // 1.7892 steps, which stays positive for a negative code.
    const float v = decoder->finishChannelSample(kChannel1, *state, SamplePlan<float>{0.0f, 0.01f}, -5, entry);
    EXPECT_EQ(v, -6.0492f * 0.01f);
    EXPECT_EQ(entry, (6.0492f - 4.26f) * 0.01f);
    EXPECT_NEAR(entry, 0.017892f, 1e-7);
    // |u| = T is linear and records the plain step.
    decoder->finishChannelSample(kChannel1, *state, SamplePlan<float>{0.0f, 0.01f}, 3, entry);
    EXPECT_EQ(entry, 0.01f);
    // The double decoder rounds the lower level to single precision first.
    auto dd = std::make_unique<DoubleDecoder>(config.get(), false);
    double dentry = 0;
    dd->finishChannelSample(kChannel1, *state, SamplePlan<double>{0.0, 1.0}, 4, dentry);
    EXPECT_EQ(dentry, 4.26 - 3.0);
    dd->finishChannelSample(kChannel1, *state, SamplePlan<double>{0.0, 1.0}, 5, dentry);
    EXPECT_EQ(dentry, 6.049199999999999 - static_cast<double>(static_cast<float>(4.26)));
}

TEST(PredictorKernels, VectorFormsGiveTheScalarPartialSums) {
    // Sixteen zeros sit in front of the signal so that a kernel may read x[m - lag] for m < lag,
    // at most 15 places back, without leaving the buffer. Those products are zero, which is why
    // the reference can start at m = lag.
    std::vector<double> buffer(16 + 128, 0.0);
    double* x = buffer.data() + 16;
    uint32_t seed = 7;
    for (int i = 0; i < 128; ++i) {
        seed = seed * 1103515245u + 12345u;
        x[i] = static_cast<double>(static_cast<int32_t>(seed >> 4) % 100000) / 70000.0;
    }
    double reference[16];
    for (int lag = 0; lag < 16; ++lag) {
        double s[4] = {0, 0, 0, 0};
        // Lanes are chosen by the absolute index m, so for lag 5 the first product goes to lane 1.
        // Floating-point addition is not associative, so this grouping and the left-to-right sum
        // of the lanes must both be kept for the memcmp to match.
        for (int m = lag; m < 128; ++m) s[m % 4] = s[m % 4] + x[m] * x[m - lag];
        reference[lag] = ((s[0] + s[1]) + s[2]) + s[3];
    }
    double sse[16];
    autocorrelate4LanesSse2(x, sse, 16, 127);
    EXPECT_EQ(std::memcmp(sse, reference, sizeof(reference)), 0);
    // Running the AVX2 form on a processor without those instructions would crash the test, so it
    // is only compared where they are present.
    if (platform::cpuHasAvx2()) {
        double avx[16];
        autocorrelate4LanesAvx2(x, avx, 16, 127);
        EXPECT_EQ(std::memcmp(avx, reference, sizeof(reference)), 0);
    }
}
