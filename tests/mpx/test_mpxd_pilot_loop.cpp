/*
 * Feeds the pilot phase loop synthetic pilots, silence and NaN, and compares its phase and
 * frequency with values known in closed form. Phases are in turns, the loop frequency in radians
 * per sample. The loop works in place: run reads samples from its first buffer, leaves the
 * predicted phase of the following sample there and writes the present phase to the second, so the
 * input must be filled again before each call. State carries over between calls, so samples must
 * arrive in time order. runFrames feeds whole frames; tests that watch the frequency move pass one
 * sample at a time.
 */
#include "mpx/MPXDPilotLoop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "mpx/test_mpxd_support.h"

namespace {

using mpxdtest::kRate;
using mpxdtest::kTwoPi;
using mpxdtest::turnDistance;

using mpx::MPXDPilotLoop;

// At 192 kHz this is 16 ms, the frame in which the settling limits below are counted.
constexpr uint32_t kHop = 3072;

// The quadrature scale is zero until setSampleRate has run, so no loop may process samples before
// it. Phase and frequency still read zero afterwards.
MPXDPilotLoop freshLoop() {
    MPXDPilotLoop loop;
    loop.setSampleRate(192000);
    return loop;
}

// A pilot A·sin(ψ), ψ = 2π f n / rate + ψ0, with its true phase in turns.
struct SinePilot {
    double frequency;
    double amplitude;
    double startTurns;
    // Wrapping before the sine is taken keeps its argument within one circle however large n
    // grows. At 19 kHz each sample adds 19000 / 192000 = 0.0989583 turn.
    double turns(uint64_t n) const { return std::fmod(startTurns + frequency * static_cast<double>(n) / kRate, 1.0); }
    float sample(uint64_t n) const { return static_cast<float>(amplitude * std::sin(kTwoPi * turns(n))); }
};

struct LoopRun {
    std::vector<float> phase;  // pilotPhase per sample
    std::vector<float> next;   // predicted phase of the following sample
    std::vector<float> frequencyAtFrameEnd;
};

// The source receives an index that runs on across frames: frame 1 begins at sample 3,072, so the
// pilot has no phase jump where two calls meet.
template <typename Source>
LoopRun runFrames(MPXDPilotLoop& loop, const Source& source, int frames) {
    LoopRun run;
    std::vector<float> block(kHop);
    std::vector<float> phases(kHop);
    for (int f = 0; f < frames; ++f) {
        for (uint32_t i = 0; i < kHop; ++i) {
            block[i] = source(static_cast<uint64_t>(f) * kHop + i);
        }
        loop.run(block.data(), phases.data(), kHop);
        run.phase.insert(run.phase.end(), phases.begin(), phases.end());
        // By now block holds the predictions and no longer the samples it was filled with.
        run.next.insert(run.next.end(), block.begin(), block.end());
        run.frequencyAtFrameEnd.push_back(loop.frequency);
    }
    return run;
}

TEST(MPXDPilotLoop, ConstantsAndQuadratureScaleAt192k) {
    const MPXDPilotLoop loop = freshLoop();
    // The reciprocal, 1.1649555, is 2·sin(2π·19000/192000): the amplitude of the difference
    // between samples two apart in a unit 19 kHz sine. The frequency limits are 2π·18000/192000
    // and 2π·20000/192000.
    EXPECT_FLOAT_EQ(loop.quadratureScale, 0.8584019f);
    EXPECT_FLOAT_EQ(1.0f / loop.quadratureScale, 1.1649555f);
    EXPECT_EQ(loop.minFrequency, 0.58904862f);
    EXPECT_EQ(loop.maxFrequency, 0.65449846f);
    EXPECT_EQ(loop.radiansToTurns, 0.15915494f);
    EXPECT_EQ(loop.phase, 0.0f);
    EXPECT_EQ(loop.frequency, 0.0f);
}

// The frequency starts at zero, below the permitted range, so the lower limit decides the result
// whatever the size or sign of the sample. Equality is exact because the result is the limit
// itself.
TEST(MPXDPilotLoop, FirstSampleRaisesFrequencyExactlyToTheLowerLimit) {
    for (float x : {0.0f, 1.0f, -0.7f, 1000.0f}) {
        MPXDPilotLoop loop = freshLoop();
        float sample = x;
        float phase = 0.0f;
        loop.run(&sample, &phase, 1);
        EXPECT_EQ(loop.frequency, 0.58904862f) << x;
    }
}

// Each lock tolerance belongs to its own set-up; they are not merged into one looser test.
TEST(MPXDPilotLoop, Locks19kSineFromSample1300WithinAThousandthThenATenThousandth) {
    // One pair of limits for amplitudes from 0.01 to 50 means that locking must not depend on the
    // pilot level.
    for (double amplitude : {0.01, 0.09, 1.0, 50.0}) {
        for (double start : {0.0, 0.3, 0.77}) {
            MPXDPilotLoop loop = freshLoop();
            const SinePilot pilot{19000.0, amplitude, start};
            const LoopRun run = runFrames(loop, [&](uint64_t n) { return pilot.sample(n); }, 3);
            double worstFirst = 0.0;
            double worstLater = 0.0;
            // Index 1299 is the 1,300th sample. Errors up to index 3071 count towards the limit of
            // 0.001 turn (0.36 degrees), those from 3072 on towards 0.0001.
            for (uint64_t n = 1299; n < run.phase.size(); ++n) {
                const double d = turnDistance(run.phase[n], pilot.turns(n));
                (n < kHop ? worstFirst : worstLater) = std::max(n < kHop ? worstFirst : worstLater, d);
            }
            EXPECT_LT(worstFirst, 0.001) << amplitude << " " << start;
            EXPECT_LT(worstLater, 0.0001) << amplitude << " " << start;
        }
    }
}

TEST(MPXDPilotLoop, CosinePilotAnywhereIn18100To19900HzLocksBeforeSample2000) {
    for (double f : {18100.0, 18500.0, 18990.0, 19100.0, 19500.0, 19900.0}) {
        for (double theta0 : {0.0, 2.0}) {
            MPXDPilotLoop loop = freshLoop();
            auto theta = [&](uint64_t n) { return kTwoPi * f * static_cast<double>(n) / kRate + theta0; };
            const LoopRun run =
                runFrames(loop, [&](uint64_t n) { return static_cast<float>(0.3 * std::cos(theta(n))); }, 2);
            // Pulled in from 18 kHz, the loop is within a thousandth of a turn by sample 2,000 everywhere in
            // the range; the last digit of accuracy takes a few hundred samples more at the upper edge
            // (about 2,300 at 19.9 kHz).
            double settling = 0.0;
            double worstPhase = 0.0;
            double worstNext = 0.0;
            for (uint64_t n = 1999; n < run.phase.size(); ++n) {
                // The loop reports the phase of a sine, and cos θ = sin(θ + π/2), so a quarter
                // turn is added: θ = 0 must read 0.25.
                const double expected = std::fmod((theta(n) + kTwoPi / 4.0) / kTwoPi, 1.0);
                const double expectedNext = std::fmod((theta(n + 1) + kTwoPi / 4.0) / kTwoPi, 1.0);
                const double d = turnDistance(run.phase[n], expected);
                // Indices 1999 to 2499 only have to meet the looser limit, and their predictions
                // are not judged.
                if (n < 2500) {
                    settling = std::max(settling, d);
                    continue;
                }
                worstPhase = std::max(worstPhase, d);
                worstNext = std::max(worstNext, turnDistance(run.next[n], expectedNext));
            }
            EXPECT_LT(settling, 1e-3) << f;
            EXPECT_LT(worstPhase, 1e-4) << f;
            EXPECT_LT(worstNext, 1e-4) << f;
            // Radians per sample become hertz through rate / 2π; 0.2 Hz is about 6.5e-6 radian per
            // sample.
            const double hzError = (run.frequencyAtFrameEnd.back() - kTwoPi * f / kRate) * kRate / kTwoPi;
            EXPECT_LT(std::fabs(hzError), 0.2) << f;
        }
    }
}

TEST(MPXDPilotLoop, PredictedPhaseIsOneFrequencyStepAheadAndEveryPhaseInRange) {
    MPXDPilotLoop loop = freshLoop();
    const SinePilot pilot{19000.0, 1.0, 0.1};
    std::vector<float> block(kHop);
    std::vector<float> phases(kHop);
    for (uint32_t i = 0; i < kHop; ++i) {
        block[i] = pilot.sample(i);
    }
    // Sample by sample, so that the frequency used for each prediction can be seen.
    for (uint32_t i = 0; i < kHop; ++i) {
        loop.run(&block[i], &phases[i], 1);
        const double step = loop.frequency * loop.radiansToTurns;
        // The bounds are 18000 / 192000 and 20000 / 192000 turn; the extra 1e-7 absorbs
        // single-precision rounding.
        EXPECT_GE(step, 0.09375 - 1e-7);
        EXPECT_LE(step, 0.1041667 + 1e-7);
        // The sum may pass one turn while the prediction is wrapped: phase 0.95 plus step 0.1
        // gives 1.05, which has to match 0.05.
        EXPECT_LT(turnDistance(block[i], phases[i] + step), 1e-6) << i;
        EXPECT_GE(phases[i], 0.0f);
        EXPECT_LT(phases[i], 1.0f);
        EXPECT_GE(block[i], 0.0f);
        EXPECT_LT(block[i], 1.0f);
    }
}

// Exact equality needs all loop state to survive the call boundary, and whatever is done to the
// state at the end of a call must leave ordinary values unchanged to the last bit.
TEST(MPXDPilotLoop, TwoFramesGiveExactlyOneUninterruptedPass) {
    const SinePilot pilot{19030.0, 0.2, 0.4};
    MPXDPilotLoop split = freshLoop();
    MPXDPilotLoop whole = freshLoop();
    const LoopRun a = runFrames(split, [&](uint64_t n) { return pilot.sample(n); }, 2);
    std::vector<float> block(2 * kHop);
    std::vector<float> phases(2 * kHop);
    for (uint32_t i = 0; i < 2 * kHop; ++i) {
        block[i] = pilot.sample(i);
    }
    whole.run(block.data(), phases.data(), 2 * kHop);
    for (uint32_t i = 0; i < 2 * kHop; ++i) {
        ASSERT_EQ(a.phase[i], phases[i]) << i;
        ASSERT_EQ(a.next[i], block[i]) << i;
    }
    EXPECT_EQ(split.phase, whole.phase);
    EXPECT_EQ(split.frequency, whole.frequency);
}

TEST(MPXDPilotLoop, SilenceDrivesTheFrequencyToTheTopAndAPilotRelocksWithinAFrame) {
    MPXDPilotLoop loop = freshLoop();
    std::vector<float> block(kHop, 0.0f);
    std::vector<float> phases(kHop);
    // The value kHop stands for "not reached yet", so a loop that never gets to the top fails the
    // upper bound below.
    uint32_t reachedTop = kHop;
    for (uint32_t i = 0; i < kHop; ++i) {
        loop.run(&block[i], &phases[i], 1);
        if (loop.frequency == loop.maxFrequency && reachedTop == kHop) {
            reachedTop = i;
        }
    }
    EXPECT_GT(reachedTop, 1500u);
    EXPECT_LT(reachedTop, 2100u);
    EXPECT_EQ(loop.frequency, loop.maxFrequency);
    // A pilot returns: locked again within the next frame.
    const SinePilot pilot{19000.0, 0.09, 0.6};
    // The source is shifted by one hop because the silent frame came first: run.phase[n] belongs
    // to pilot sample n + 3072. The first of the two frames is left for pulling in and only the
    // second is checked.
    const LoopRun run = runFrames(
        loop, [&](uint64_t n) { return pilot.sample(n + kHop); }, 2);
    for (uint64_t n = kHop; n < 2 * kHop; ++n) {
        ASSERT_LT(turnDistance(run.phase[n], pilot.turns(n + kHop)), 0.001) << n;
    }
}

TEST(MPXDPilotLoop, PilotOutsideTheRangeHoldsTheNearerLimit) {
    struct Case {
        double hz;
        float limit;
    };
    const MPXDPilotLoop reference = freshLoop();
    for (const Case& c : {Case{17900.0, reference.minFrequency}, Case{20100.0, reference.maxFrequency},
                          Case{17000.0, reference.minFrequency}}) {
        MPXDPilotLoop loop = freshLoop();
        const SinePilot pilot{c.hz, 1.0, 0.0};
        std::vector<float> block(kHop);
        std::vector<float> phases(kHop);
        // Both start values lie outside the permitted range, so the first sample replaces them.
        float lowest = 10.0f;
        float highest = 0.0f;
        for (int frame = 0; frame < 4; ++frame) {
            for (uint32_t i = 0; i < kHop; ++i) {
                block[i] = pilot.sample(frame * kHop + i);
                loop.run(&block[i], &phases[i], 1);
                lowest = std::min(lowest, loop.frequency);
                highest = std::max(highest, loop.frequency);
            }
        }
        EXPECT_GE(lowest, loop.minFrequency) << c.hz;
        EXPECT_LE(highest, loop.maxFrequency) << c.hz;
        // At 17 kHz only the range is asserted, not the value at which the frequency ends.
        if (c.hz != 17000.0) {
            EXPECT_EQ(loop.frequency, c.limit) << c.hz;
        }
    }
}

TEST(MPXDPilotLoop, NotANumberPoisonsTheRestOfTheFrameThenTheGuardRestarts) {
    MPXDPilotLoop loop = freshLoop();
    const SinePilot pilot{19000.0, 1.0, 0.0};
    std::vector<float> block(kHop);
    std::vector<float> phases(kHop);
    for (uint32_t i = 0; i < kHop; ++i) {
        block[i] = pilot.sample(i);
    }
    block[1000] = std::numeric_limits<float>::quiet_NaN();
    loop.run(block.data(), phases.data(), kHop);
    EXPECT_FALSE(std::isnan(phases[999]));
    for (uint32_t i = 1000; i < kHop; ++i) {
        ASSERT_TRUE(std::isnan(phases[i])) << i;
        ASSERT_TRUE(std::isnan(block[i])) << i;
    }
    // The state is replaced by the end of the call, although the outputs from sample 1000 on stay
    // NaN. The next frame therefore starts from phase zero at the lower frequency limit.
    EXPECT_EQ(loop.phase, 0.0f);
    EXPECT_EQ(loop.frequency, loop.minFrequency);

    // A NaN among the last two samples is carried into the next frame through the history.
    for (uint32_t i = 0; i < kHop; ++i) {
        block[i] = pilot.sample(kHop + i);
    }
    // Restarting phase and frequency does not clear the stored input samples, so a NaN in the last
    // position already spoils the first output of the following frame.
    block[kHop - 1] = std::numeric_limits<float>::quiet_NaN();
    loop.run(block.data(), phases.data(), kHop);
    for (uint32_t i = 0; i < kHop; ++i) {
        block[i] = pilot.sample(2 * kHop + i);
    }
    loop.run(block.data(), phases.data(), kHop);
    EXPECT_TRUE(std::isnan(phases[0]));
    EXPECT_EQ(loop.phase, 0.0f);
}

TEST(MPXDPilotLoop, StateGuard) {
    struct Case {
        float in;
        float out;
    };
    const float inf = std::numeric_limits<float>::infinity();
    for (const Case& c : {Case{0.5f, 0.5f}, Case{-3.95e27f, -3.9e27f}, Case{3.99e27f, 3.99e27f},
                          Case{4e27f, 0.0f}, Case{-4e27f, 0.0f}, Case{inf, 0.0f}, Case{-inf, 0.0f},
                          Case{std::numeric_limits<float>::quiet_NaN(), 0.0f}}) {
        EXPECT_EQ(MPXDPilotLoop::guardState(c.in), c.out) << c.in;
    }
}

}  // namespace
