#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "MpxTestSupport.h"
#include "log/Notification.h"
#include "mpx/PilotPhaseTracker.h"

namespace {

using mpx::PilotPhaseTracker;

class RecordingList : public GuiErrorList {
public:
    void addMessage(const char* text, int) override { messages.emplace_back(text); }
    bool replaceMessage(int, const char*, int) override { return false; }
    std::vector<std::string> messages;
};

int64_t fakeNow = 0;
int64_t fakeClock() { return fakeNow; }

struct Fixture {
    Fixture() : config(mpxtest::makeConfig()), tracker(config.get(), 192000.0, &fakeClock) {
        config->notifications.attach(&list);
        fakeNow = 5'000'000'000;
    }
    // One block as an encoder whose pilot runs at 19 kHz + offset would send it: the phase word at the
    // block's end, quantised to 16 bits.
    double block(double offsetHz, uint32_t count) {
        const uint64_t end = ts + count;
        const double encoder = std::fmod((19000.0 + offsetHz) * static_cast<double>(end) / 192000.0 + 0.3, 1.0);
        const double word = std::round(encoder * 65535.0) / 65535.0;
        phases.resize(count);
        tracker.track(ts, expected, phases.data(), count, static_cast<double>(static_cast<float>(word)), end);
        ts = end;
        expected = end;
        fakeNow += static_cast<int64_t>(count) * 1'000'000'000 / 192000;
        // Remaining phase error at the block end.
        double e = encoder - tracker.carrierPhase;
        e -= std::round(e);
        return e;
    }
    std::unique_ptr<SonmarixInstanceConfig> config;
    RecordingList list;
    PilotPhaseTracker tracker;
    std::vector<float> phases;
    uint64_t ts = 0;
    uint64_t expected = 0;
};

TEST(PilotPhaseTracker, SingleBlockRules) {
    Fixture f;
    // Error 0: every sample advances by exactly the nominal step.
    f.tracker.carrierPhase = 0.0;
    std::vector<float> ph(1000);
    f.tracker.track(0, 0, ph.data(), 1000, std::fmod(1000 * 19000.0 / 192000.0, 1.0), 1000);
    for (int i = 0; i < 1000; ++i) {
        const float x = static_cast<float>(i * (19000.0 / 192000.0));
        ASSERT_EQ(ph[i], x - static_cast<float>(static_cast<int>(x))) << i;
    }
    EXPECT_EQ(f.tracker.phaseWrapMode, 2);
    // A raw error of 0.3: bad, correction clamped to 2 Hz, mode forward.
    const double start = f.tracker.carrierPhase;
    const double target = std::fmod(start + 1000 * 19000.0 / 192000.0 + 0.3, 1.0);
    f.tracker.track(1000, 1000, ph.data(), 1000, target, 2000);
    EXPECT_EQ(f.tracker.phaseWrapMode, 0);
    EXPECT_EQ(f.tracker.badBlockScore, 1);
    const double moved = std::fmod(start + 1000 * (19000.0 / 192000.0 + 2.0 / 192000.0), 1.0);
    EXPECT_NEAR(f.tracker.carrierPhase, moved, 1e-9);
    // Forward mode folds -0.2 to 0.8: bad again, mode kept.
    const double target2 = std::fmod(f.tracker.carrierPhase + 1000 * 19000.0 / 192000.0 - 0.2 + 1.0, 1.0);
    f.tracker.track(2000, 2000, ph.data(), 1000, target2, 3000);
    EXPECT_EQ(f.tracker.phaseWrapMode, 0);
    EXPECT_EQ(f.tracker.badBlockScore, 2);
    // Count 0 writes nothing and keeps the phase.
    const double kept = f.tracker.carrierPhase;
    f.tracker.track(3000, 3000, ph.data(), 0, 0.5, 3100);
    EXPECT_EQ(f.tracker.carrierPhase, kept);
}

TEST(PilotPhaseTracker, NearestFoldingOfHalfTurns) {
    for (double raw : {0.5, -0.5}) {
        Fixture f;
        std::vector<float> ph(1000);
        // Duration 0: the prediction is the carrier phase itself (0), so the raw error is exact.
        f.tracker.carrierPhase = raw < 0 ? 0.5 : 0.0;
        f.tracker.track(0, 0, ph.data(), 1000, raw < 0 ? 0.0 : 0.5, 0);
        // +0.5 folds to -0.5 (slow down: backward), -0.5 to +0.5 (forward).
        EXPECT_EQ(f.tracker.phaseWrapMode, raw > 0 ? 1 : 0) << raw;
    }
}

struct OffsetCase {
    double offsetHz;
    int blocks;
    float extraOffsetHz;
    const char* announced;  // last "Compensating" notification, or null
};

// The state the tracker reaches against encoders off 19 kHz: 0 Hz stays in the base range; 3 Hz widens in
// 0.5 Hz steps until it pulls in, then announces; 9 Hz needs the widest range but one.
TEST(PilotPhaseTracker, EncoderOffsetsStateTable) {
    const OffsetCase cases[] = {
        {0.0, 3000, 0.0f, nullptr},
        {3.0, 16000, 2.0f, "Compensating for a 4 Hz offset."},
        {9.0, 40000, 8.0f, "Compensating for a 10 Hz offset."},
    };
    for (const OffsetCase& c : cases) {
        SCOPED_TRACE(c.offsetHz);
        Fixture f;
        double e = 0.0;
        for (int b = 0; b < c.blocks; ++b) {
            e = f.block(c.offsetHz, 512);
        }
        EXPECT_EQ(f.tracker.extraOffsetHz, c.extraOffsetHz);
        EXPECT_FALSE(f.tracker.rangeAnnouncePending);
        EXPECT_FALSE(f.tracker.tooFarReported);
        EXPECT_EQ(f.tracker.phaseWrapMode, 2);
        // Locked: the carrier meets the encoder's phase at the block end.
        EXPECT_LT(std::fabs(e), 1e-3);
        if (c.announced == nullptr) {
            EXPECT_TRUE(f.list.messages.empty());
        } else {
            ASSERT_FALSE(f.list.messages.empty());
            EXPECT_NE(f.list.messages.back().find(c.announced), std::string::npos) << f.list.messages.back();
        }
    }
}

TEST(PilotPhaseTracker, TooFarOffIsReportedOnce) {
    Fixture f;
    for (int b = 0; b < 24000; ++b) {
        f.block(15.0, 512);
    }
    EXPECT_TRUE(f.tracker.tooFarReported);
    EXPECT_GE(f.tracker.extraOffsetHz, 8.0f);
    int tooFar = 0;
    for (const std::string& m : f.list.messages) {
        tooFar += m.find("Pilot frequency is too far off from 19 kHz to compensate.") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(tooFar, 1);
}

TEST(PilotPhaseTracker, SuppressionEndsOnAGoodBlockAfterOneSecond) {
    Fixture f;
    f.tracker.suppressWarnings();
    f.block(0.0, 512);
    EXPECT_TRUE(f.tracker.phaseShiftWarningSuppressed);
    fakeNow += 1'000'000'000;
    for (int b = 0; b < 200; ++b) {
        f.block(0.0, 512);
    }
    EXPECT_FALSE(f.tracker.phaseShiftWarningSuppressed);
}

// A phase word that is not a number (or infinite) counts as no error: the block runs at the nominal step,
// and the carrier stays a number for the blocks that follow.
TEST(PilotPhaseTracker, NonFinitePhaseCountsAsNoError) {
    for (double phase : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        SCOPED_TRACE(phase);
        Fixture f;
        f.tracker.carrierPhase = 0.25;
        std::vector<float> ph(1000);
        f.tracker.track(0, 0, ph.data(), 1000, phase, 1000);
        for (int i = 0; i < 1000; ++i) {
            const float x = static_cast<float>(0.25 + i * (19000.0 / 192000.0));
            ASSERT_EQ(ph[i], x - static_cast<float>(static_cast<int>(x))) << i;
        }
        EXPECT_NEAR(f.tracker.carrierPhase, std::fmod(0.25 + 1000 * 19000.0 / 192000.0, 1.0), 1e-9);
        EXPECT_EQ(f.tracker.badBlockScore, 0);
        EXPECT_EQ(f.tracker.phaseWrapMode, 2);
        // The next real phase words pull the carrier in as usual.
        f.ts = 1000;
        f.expected = 1000;
        double e = 1.0;
        for (int b = 0; b < 3000; ++b) {
            e = f.block(0.0, 512);
        }
        EXPECT_TRUE(std::isfinite(f.tracker.carrierPhase));
        EXPECT_LT(std::fabs(e), 1e-3);
    }
}

// Years of blocks: every block counter stops at its top, on bad blocks and on good ones alike.
TEST(PilotPhaseTracker, BlockCountersStopAtTheirTop) {
    struct Case {
        const char* name;
        double error;  // turns, against the carrier's prediction
    };
    const Case cases[] = {{"bad block", 0.3}, {"good block", 0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.tracker.extraOffsetHz = 8.0f;  // the widest range: nothing left to widen
        f.tracker.tooFarReported = true;
        f.tracker.badBlockScore = INT32_MAX;
        f.tracker.blocksSinceRangeChange = INT32_MAX;
        f.tracker.blocksSinceShiftWarning = INT32_MAX;
        f.tracker.carrierPhase = 0.0;
        std::vector<float> ph(1000);
        const double target = std::fmod(1000 * 19000.0 / 192000.0 + c.error, 1.0);
        f.tracker.track(0, 0, ph.data(), 1000, target, 1000);
        EXPECT_EQ(f.tracker.blocksSinceRangeChange, INT32_MAX);
        if (c.error != 0.0) {
            EXPECT_EQ(f.tracker.badBlockScore, INT32_MAX);
        } else {
            EXPECT_EQ(f.tracker.badBlockScore, INT32_MAX - 1);
            EXPECT_EQ(f.tracker.blocksSinceShiftWarning, INT32_MAX);
        }
        EXPECT_EQ(f.tracker.extraOffsetHz, 8.0f);
    }
}

}  // namespace
