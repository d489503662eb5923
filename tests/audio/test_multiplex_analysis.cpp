#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "MultiplexAnalysis.h"

namespace {

using namespace audiotest;

// A synthetic multiplex as the modulator makes it: 1 kHz left, 3 kHz right at half scale, 90 % of the
// multiplex; pilot 0.09 sin(t), difference on sin(2t). Each field is one way a played-out multiplex can
// go wrong.
struct Fault {
    const char* name;
    double ratio = 1.0;           // every frequency stretched (the resampler's ratio)
    double pilotHzError = 0.0;    // the pilot alone off frequency
    double subcarrierShift = 0.0; // the 38 kHz subcarrier's phase against twice the pilot's, rad
    size_t dropAt = 0;            // one sample lost here (0: none)
    size_t silenceAt = 0;         // 0.05 s of silence from here (0: none)
    size_t pilotSlipAt = 0;       // the pilot's phase jumps by 0.5 rad here (0: none)
};

std::vector<float> multiplex(const Fault& f, size_t length) {
    std::vector<float> x;
    x.reserve(length + 1);
    for (size_t k = 0; x.size() < length; ++k) {
        if (f.dropAt != 0 && k == f.dropAt) {
            continue;
        }
        const double t = static_cast<double>(k) / kMpxRate * f.ratio;
        const double theta = 2.0 * kAnalysisPi * (kPilotHz + f.pilotHzError) * t + 0.7 +
                             (f.pilotSlipAt != 0 && k >= f.pilotSlipAt ? 0.5 : 0.0);
        const double left = 0.5 * std::sin(2.0 * kAnalysisPi * 1000.0 * t);
        const double right = 0.5 * std::sin(2.0 * kAnalysisPi * 3000.0 * t + 1.0);
        const double mono = 0.5 * (left + right);
        const double side = 0.5 * (left - right);
        double v = 0.9 * (mono + side * std::sin(2.0 * theta + f.subcarrierShift)) + 0.09 * std::sin(theta);
        if (f.silenceAt != 0 && k >= f.silenceAt && k < f.silenceAt + 9600) {
            v = 0.0;
        }
        x.push_back(static_cast<float>(v));
    }
    return x;
}

// The checks of the end-to-end test pass a sound multiplex, even stretched as far as the speed control
// goes, and fail each fault: the verdicts of every limit, per fault.
TEST(MultiplexAnalysis, LimitsPassASoundMultiplexAndCatchEachFault) {
    constexpr size_t kLength = 2 * 192000;
    const Fault faults[] = {
        {.name = "sound"},
        {.name = "stretched 700 ppm", .ratio = 1.0007},
        {.name = "pilot 30 Hz off", .pilotHzError = 30.0},
        {.name = "pilot 190 Hz off", .pilotHzError = 190.0},
        {.name = "subcarrier 0.5 rad off", .subcarrierShift = 0.5},
        {.name = "one sample lost", .dropAt = 250000},
        {.name = "50 ms of silence", .silenceAt = 200000},
        {.name = "pilot slipped", .pilotSlipAt = 150000},
    };
    struct Verdict {
        bool level, offset, turn, tones, leak, lock;
    };
    const Verdict expected[] = {
        {true, true, true, true, true, true},     // sound
        {true, true, true, true, true, true},     // stretched
        {false, false, true, true, true, false},  // 30 Hz: offset and level; the pilot drifts off the tone
        {false, true, true, false, false, false}, // 190 Hz: the offset aliases, but the level falls
        {true, true, true, true, false, true},    // subcarrier
        {true, true, false, true, true, true},    // lost sample: the phase turns (both move alike)
        {false, true, false, false, true, false}, // silence: no pilot, no phase, no tones
        {true, true, false, true, true, false},   // slip
    };
    for (size_t i = 0; i < std::size(faults); ++i) {
        SCOPED_TRACE(faults[i].name);
        const std::vector<float> x = multiplex(faults[i], kLength);
        const PilotTrack track = trackPilot(x, 0, kLength / PilotTrack::kBlock);
        const PilotSummary p = summarisePilot(track);
        const ProgrammeSummary s = summariseProgramme(x, track);
        EXPECT_EQ(p.lowest > kPilotLevelLow && p.highest < kPilotLevelHigh, expected[i].level) << p.lowest;
        EXPECT_EQ(p.worstOffset < kPilotOffsetLimitHz, expected[i].offset) << p.worstOffset;
        EXPECT_EQ(p.worstTurn < kPhaseTurnLimit, expected[i].turn) << p.worstTurn;
        EXPECT_EQ(s.weakest > kToneLevelLow, expected[i].tones) << s.weakest;
        EXPECT_EQ(s.worstLeak < kLeakLimit, expected[i].leak) << s.worstLeak;
        EXPECT_EQ(s.worstLockMove < kLockMoveLimit, expected[i].lock) << s.worstLockMove;
    }
}

}  // namespace
