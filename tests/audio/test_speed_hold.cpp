#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "MultiplexAnalysis.h"
#include "AudioTestSupport.h"
#include "audio/PlaybackSpeedController.h"

namespace {

using audiotest::CapturedConfig;

constexpr int kFrames = 4096;
constexpr uint32_t kCapacity = 384000;  // FmBuff 1 s
constexpr double kPilotHz = 19000.0;

// The output buffer and the sound card around a controller, every value injected: per update the card
// wants kFrames, the controller answers how many input frames to read, the buffer gives what it holds
// (the rest is generated pilot, and the read counts as incomplete), and the writer adds what the scenario
// says. The pilot's frequency in the card's samples is 19 kHz times the resampler's step.
class PlayoutRig {
public:
    explicit PlayoutRig(CapturedConfig& config) {
        controller = std::make_unique<PlaybackSpeedController>(192000, *config);
        controller->setClock(&PlayoutRig::seconds, this);
    }

    // One update; returns the pilot frequency the step makes.
    double step(double arriving) {
        time += kFrames / audiotest::kMpxRate;
        const int n = controller->update(static_cast<uint32_t>(fill), kCapacity, kFrames, -1.0, -1.0, complete);
        EXPECT_GE(n, 0);
        const double taken = std::min(fill, static_cast<double>(std::max(n, 0)));
        complete = taken >= n;
        fill -= taken;
        fill = std::min(fill + arriving, static_cast<double>(kCapacity) - 1.0);
        // What append and read do to the resampler's positions, without computing the taps.
        Resample<2>& r = controller->resampler;
        r.writePos = (r.writePos + std::max(n, 0)) & Resample<2>::kRingMask;
        r.readPos += kFrames * static_cast<double>(r.step);
        if (r.readPos >= Resample<2>::kRingSize) {
            r.readPos -= Resample<2>::kRingSize;
        }
        return kPilotHz * static_cast<double>(r.step);
    }
    // Updates for the given seconds with the writer at `rate` times real time; the range of the pilot.
    void run(double secondsToRun, double rate, double& low, double& high) {
        const int updates = static_cast<int>(secondsToRun * audiotest::kMpxRate / kFrames);
        for (int k = 0; k < updates; ++k) {
            const double pilot = step(rate * kFrames);
            low = std::min(low, pilot);
            high = std::max(high, pilot);
        }
    }

    // The writer catching up after a hold-back: within the given seconds, the fill returns to `target`.
    void catchUp(double target, double secondsToRun, double& low, double& high) {
        const int updates = static_cast<int>(secondsToRun * audiotest::kMpxRate / kFrames);
        for (int k = 0; k < updates; ++k) {
            const double pilot = step(kFrames + std::max(0.0, target - fill) / static_cast<double>(updates - k));
            low = std::min(low, pilot);
            high = std::max(high, pilot);
        }
    }

    static int64_t seconds(void* self) {
        return 1'700'000'000 + static_cast<int64_t>(static_cast<PlayoutRig*>(self)->time);
    }

    std::unique_ptr<PlaybackSpeedController> controller;
    double time = 0.0;
    double fill = 0.5 * kCapacity;
    bool complete = true;
};

// The stream stops: the buffer drains for a second (a second of programme still plays), then only
// generated pilot plays. The speed that the flowing stream had set stays as it was, to the last bit,
// from a quarter of a second after the last arrival; before the fix the draining fill pulled the pilot
// 2 Hz down within a second.
TEST(SpeedHold, TheSpeedIsHeldWhenTheStreamStops) {
    CapturedConfig config;
    PlayoutRig rig(config);
    // A stream a little fast against the card: the fill sits above half and the controller speeds up.
    rig.fill = 0.56 * kCapacity;
    double low = 1e9, high = 0.0;
    rig.run(8.0, 1.0, low, high);
    ASSERT_FALSE(rig.controller->holding());
    const float before = rig.controller->resampler.step;
    EXPECT_GT(before, 1.0f) << "a fill above half speeds the playout up";
    // Stop. The gate closes once the arrivals show nothing coming for a while.
    for (int k = 0; k < 12; ++k) {
        rig.step(0.0);
    }
    ASSERT_TRUE(rig.controller->holding());
    const float held = rig.controller->resampler.step;
    EXPECT_NEAR(held, before, 2e-6f) << "the moments before the gate closed move the step by little";
    const int index = rig.controller->historyIndex;
    low = 1e9;
    high = 0.0;
    rig.run(3.0, 0.0, low, high);
    EXPECT_EQ(rig.fill, 0.0) << "drained into generated pilot";
    EXPECT_FALSE(rig.complete);
    EXPECT_EQ(rig.controller->resampler.step, held);
    EXPECT_EQ(rig.controller->historyIndex, index) << "nothing was measured";
    std::printf("held pilot %.4f .. %.4f Hz\n", low, high);
    // The stream comes back: the reader is moved to half a buffer behind the writer (one large arrival);
    // the burst is no measurement either, and once a second has flowed evenly the stream is followed.
    rig.fill = 0.5 * kCapacity;
    rig.complete = true;
    for (int k = 0; k < 40; ++k) {
        rig.step(kFrames);
        EXPECT_TRUE(rig.controller->holding()) << k;
    }
    rig.run(0.5, 1.0, low, high);
    EXPECT_FALSE(rig.controller->holding());
}

// 1 % of the packets lost and no recovery rows: at each loss the playout holds back until the buffer has
// drained to the gap, generated pilot plays in its place, then the writer catches up in a burst. None of
// this says anything about the clocks (which match here): the pilot stays at 19 kHz. Before the fix the
// fill's saw-tooth pulled the correction down to its limit, 10 Hz below.
TEST(SpeedHold, LostPacketsDoNotSteerTheSpeed) {
    CapturedConfig config;
    PlayoutRig rig(config);
    double low = 1e9, high = 0.0;
    rig.run(2.0, 1.0, low, high);
    for (int loss = 0; loss < 30; ++loss) {
        rig.run(0.4, 1.0, low, high);  // flowing
        const double level = rig.fill;
        rig.run(1.1, 0.0, low, high);  // held back while the buffer drains to the gap
        rig.run(0.1, 0.0, low, high);  // the lost packet's place (and beyond): generated pilot
        rig.catchUp(level, 0.1, low, high);  // the writer catches up: the fill is back where it was
    }
    std::printf("pilot %.4f .. %.4f Hz over 30 losses\n", low, high);
    EXPECT_GT(low, kPilotHz - 0.5);
    EXPECT_LT(high, kPilotHz + 0.5);
}

// A fill that stays off half (a stream that jittered into a full buffer, or clocks that differ with no
// speed measured yet) moves the correction to its limit: 1/9,500 for an output with a pilot, which keeps
// the pilot within 2 Hz of the clock ratio; the monitor output keeps 1/1,900.
TEST(SpeedHold, TheFillCorrectionKeepsThePilotWithinTwoHertz) {
    struct Row {
        bool fastResponse;
        double fillFraction;
        double expectedHz;
    };
    const Row rows[] = {
        {false, 0.9, kPilotHz * (1.0 + 1.0 / 9500.0)},
        {false, 0.1, kPilotHz / (1.0 + 1.0 / 9500.0)},
        {true, 0.9, kPilotHz * (1.0 + 1.0 / 1900.0)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "fast " << row.fastResponse << " fill " << row.fillFraction);
        CapturedConfig config;
        PlayoutRig rig(config);
        rig.controller->fastResponse = row.fastResponse;
        rig.fill = row.fillFraction * kCapacity;
        double low = 1e9, high = 0.0;
        rig.run(60.0, 1.0, low, high);
        const double last = kPilotHz * static_cast<double>(rig.controller->resampler.step);
        EXPECT_NEAR(last, row.expectedHz, 0.01);
        if (!row.fastResponse) {
            EXPECT_LE(high - kPilotHz, 2.0);
            EXPECT_GE(low - kPilotHz, -2.0);
        }
    }
}

// When each packet of 2,040 samples reaches the output buffer, for a stream at the card's rate: sent in
// bursts of `burst` (each leaves with its last packet), a share `lateRate` of them 30 ms late, and written
// in order (the playout holds back behind a late packet).
std::vector<double> packetWrites(double seconds, int burst, double lateRate) {
    std::mt19937 random(5);
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    const double packet = 2040.0 / audiotest::kMpxRate;
    std::vector<double> at;
    for (int k = 0; static_cast<double>(k) * packet < seconds; ++k) {
        at.push_back(static_cast<double>(k) * packet);
    }
    for (size_t k = 0; k < at.size(); k += static_cast<size_t>(burst)) {
        const size_t last = std::min(at.size(), k + static_cast<size_t>(burst)) - 1;
        for (size_t j = k; j < last; ++j) {
            at[j] = at[last];
        }
    }
    for (double& t : at) {
        t += chance(random) < lateRate ? 0.030 : 0.0;
    }
    for (size_t k = 1; k < at.size(); ++k) {
        at[k] = std::max(at[k], at[k - 1]);
    }
    return at;
}

// A stream whose mean rate is the card's, on time or in bursts with late packets, and a reader placed half
// a buffer behind the writer at a card cycle (8,192 frames, two updates) while more or less of the stream
// had arrived since the writer's request. Where the fill then settles says nothing about the clocks: the
// pilot stays within 0.5 Hz of 19 kHz. Before the fix the fill's distance from half (the placement's
// moment and the arrival pattern) turned into up to +1.6 Hz.
TEST(SpeedHold, ArrivalJitterAndThePlacementsMomentDoNotMoveThePilot) {
    struct Row {
        const char* name;
        int burst;
        double lateRate;
        double placedAbove;  // stream written between the writer's request and the read that honoured it
    };
    const Row rows[] = {
        {"on time", 1, 0.0, 0.0},
        {"on time, a card cycle written before the placement", 1, 0.0, 8192.0},
        {"bursts of 8, 3 in 10 late", 8, 0.3, 0.0},
        {"bursts of 8, 3 in 10 late, a burst written before the placement", 8, 0.3, 16320.0},
    };
    constexpr double kSeconds = 80.0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CapturedConfig config;
        PlayoutRig rig(config);
        const std::vector<double> writes = packetWrites(kSeconds + 1.0, row.burst, row.lateRate);
        size_t next = 0;
        bool placed = false;
        double low = 1e9, high = 0.0;
        while (rig.time < kSeconds) {
            double arrived = 0.0;
            for (; next < writes.size() && writes[next] <= rig.time; ++next) {
                arrived += 2040.0;
            }
            if (!placed) {
                if (arrived == 0.0) {
                    rig.time += 2.0 * kFrames / audiotest::kMpxRate;
                    continue;
                }
                rig.fill = 0.5 * kCapacity + row.placedAbove;
                rig.controller->sourceRepositioned();
                placed = true;
            } else {
                rig.fill += arrived;
            }
            const double pilot = rig.step(0.0);
            rig.step(0.0);
            if (rig.time > 20.0) {
                low = std::min(low, pilot);
                high = std::max(high, pilot);
            }
        }
        std::printf("%s: pilot %.3f .. %.3f Hz, fill %.4f, target %.4f\n", row.name, low, high,
                    rig.fill / kCapacity, static_cast<double>(rig.controller->fillTarget()));
        EXPECT_GT(low, kPilotHz - 0.5);
        EXPECT_LT(high, kPilotHz + 0.5);
    }
}

// The sound server is killed and the card comes back 11 s later: meanwhile the writer went on and lapped
// the reader, and the fill that the lapse left (anything from empty to full) is what the card's first
// update sees, before the read that places the reader half a buffer behind the writer. The card takes a
// cycle of 8,192 frames (two updates) at once; the stream arrives between cycles, in bursts of eight
// packets. The speed hold learns where the fill settles from the placement on, and the pilot stays at
// 19 kHz. Before the fix the fill before the placement stood as the last arrival until the next one and
// was averaged into the target, and the arrivals of that update (the lapse's fill against the one before
// the card stopped) into the flow judgement: the pilot came out 0.09 to 0.27 Hz low at this delay of 1 s
// (the same fill error is ten times as many frames, and Hz, at 10 s), and the fill correction, which
// takes about 1,000 s to close a gap, keeps such an error for many minutes.
TEST(SpeedHold, TheFillARestartLeavesIsNotLearned) {
    struct Row {
        const char* name;
        double leftByLapse;  // fill fraction the card's first update sees
        int burst;
    };
    const Row rows[] = {
        {"lapse left it 95 % full, packets on time", 0.95, 1},
        {"lapse left it 95 % full, bursts of 8", 0.95, 8},
        {"lapse left it 5 % full, bursts of 8", 0.05, 8},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CapturedConfig config;
        PlayoutRig rig(config);
        const std::vector<double> writes = packetWrites(120.0, row.burst, 0.0);
        size_t next = 0;
        const auto arrivals = [&](double until) {
            double arrived = 0.0;
            for (; next < writes.size() && writes[next] <= until; ++next) {
                arrived += 2040.0;
            }
            return arrived;
        };
        // One card cycle: two updates at the same moment, then what arrived during the cycle.
        const auto cycle = [&] {
            const double pilot = rig.step(0.0);
            rig.step(0.0);
            rig.fill += arrivals(rig.time);
            return pilot;
        };
        rig.controller->sourceRepositioned();
        while (rig.time < 30.0) {
            cycle();
        }
        // 11 s without the card; the stream goes on.
        const double lapse = 11.0;
        rig.time += lapse;
        arrivals(rig.time);
        rig.fill = row.leftByLapse * kCapacity;
        rig.step(0.0);  // the first update, before the read that places the reader
        rig.fill = 0.5 * kCapacity - kFrames;
        rig.controller->sourceRepositioned();
        rig.step(0.0);
        rig.fill += arrivals(rig.time);
        const double back = rig.time;
        double low = 1e9, high = 0.0;
        while (rig.time < back + 40.0) {
            const double pilot = cycle();
            if (rig.time > back + 10.0) {
                low = std::min(low, pilot);
                high = std::max(high, pilot);
            }
        }
        std::printf("%s: target %.5f, pilot %.3f .. %.3f Hz\n", row.name,
                    static_cast<double>(rig.controller->fillTarget()), low, high);
        // No clock difference to correct here: what is left is the ripple of the arrival pattern.
        EXPECT_GT(low, kPilotHz - 0.06);
        EXPECT_LT(high, kPilotHz + 0.06);
    }
}

// The sound card's meter answers -1 after a reset: that is no measured rate, so it does not announce
// the card as back; the first measured rate inside the band does, and is the rate printed.
TEST(SpeedHold, TheCardIsBackWithTheRateMeasured) {
    CapturedConfig config;
    auto controller = std::make_unique<PlaybackSpeedController>(192000, *config);
    struct Row {
        double cardSpeed;
        const char* expectedNew;  // null: nothing new
    };
    const Row rows[] = {
        {1.0002, nullptr},
        {0.99, "Soundcard playback rate is too fast or too slow: 0.99x the requested speed"},
        {-1.0, nullptr},
        {-1.0, nullptr},
        {1.0003, "Soundcard playback rate is now OK: 1.0003x the requested speed"},
        {1.0, nullptr},
    };
    size_t posted = 0;
    for (const Row& row : rows) {
        controller->update(192000, 384000, 1024, 1.0, row.cardSpeed, true);
        controller->notices.postPending(config->notifications);
        const auto entries = config.list.taken();
        if (row.expectedNew == nullptr) {
            EXPECT_EQ(entries.size(), posted) << row.cardSpeed;
        } else {
            ASSERT_EQ(entries.size(), posted + 1) << row.cardSpeed;
            EXPECT_NE(entries.back().first.find(row.expectedNew), std::string::npos) << entries.back().first;
        }
        posted = entries.size();
    }
    EXPECT_TRUE(config.waitForLine("Soundcard playback rate is now OK: 1.0003x the requested speed"));
    EXPECT_EQ(config.count("-1x the requested speed"), 0);
}

}  // namespace
