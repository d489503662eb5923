#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>

#include "AudioTestSupport.h"
#include "audio/PlaybackSpeedController.h"
#include "playout/SpeedMeter.h"
#include "audio/StreamSyncedSoundcardOutput.h"
#include "net/SonmarixReceiver.h"

namespace {

using audiotest::CapturedConfig;

struct FakeCalendar {
    int64_t seconds = 1'700'000'000;
    static int64_t read(void* self) { return static_cast<FakeCalendar*>(self)->seconds; }
};

class SpeedControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        controller = std::make_unique<PlaybackSpeedController>(192000, *config);
        controller->setClock(&FakeCalendar::read, &calendar);
    }

    CapturedConfig config;
    FakeCalendar calendar;
    std::unique_ptr<PlaybackSpeedController> controller;
};

TEST_F(SpeedControllerTest, FirstUpdateBuildsTheKernelAndCoversTheChunk) {
    EXPECT_FLOAT_EQ(controller->slowGain, 0.001f);
    EXPECT_FLOAT_EQ(controller->fastGain, 0.001f);
    EXPECT_TRUE(controller->kernelDirty);
    EXPECT_EQ(controller->update(192000, 384000, 4096, -1.0, -1.0, true), 4103);
    EXPECT_EQ(controller->resampler.halfLength, 6);
    EXPECT_FLOAT_EQ(controller->resampler.step, 1.0f);
    EXPECT_FALSE(controller->kernelDirty);
}

// Appending exactly the answer and reading the chunk leaves between H + 0.5 and H + 1.5 frames.
TEST_F(SpeedControllerTest, TheAnswerAlwaysLetsTheChunkBeMade) {
    std::vector<float> in(8192, 0.25f);
    std::vector<float> out(4096);
    const double speeds[] = {1.0, 1.0007, 0.9993, 1.0004};
    for (int round = 0; round < 200; ++round) {
        const int n = controller->update(150000 + round * 100, 384000, 4096, speeds[round % 4], 1.0, true);
        ASSERT_GE(n, 0);
        ASSERT_LE(n, MpxSampleSource::kMaxRequest);
        controller->resampler.writeMono(in.data(), n);
        ASSERT_EQ(controller->resampler.readMono(out.data(), 4096), 4096) << "round " << round;
        const double left = controller->resampler.backlog();
        EXPECT_GT(left, -0.5 - 1e-3);
        EXPECT_LE(left, 1.5 + 1e-3);
    }
}

TEST_F(SpeedControllerTest, SpeedWarningsAreEdgeTriggeredAndDeferredToAPoster) {
    struct Row {
        double streamSpeed;
        const char* expectedNew;  // null: nothing new
    };
    const Row rows[] = {
        {1.0005, nullptr},
        {1.00053, "Incoming stream is too fast or too slow: 1.00053x"},
        {1.001, nullptr},
        {1.0, "Incoming stream speed is now OK: 1x"},
        {0.0, "Incoming stream is too fast or too slow: 0x"},
        {-1.0, "Incoming stream speed is now OK: -1x"},
    };
    size_t posted = 0;
    for (const Row& row : rows) {
        controller->update(192000, 384000, 1024, row.streamSpeed, 1.0, true);
        controller->notices.postPending(config->notifications);
        const auto entries = config.list.taken();
        if (row.expectedNew == nullptr) {
            EXPECT_EQ(entries.size(), posted) << row.streamSpeed;
        } else {
            ASSERT_EQ(entries.size(), posted + 1) << row.streamSpeed;
            EXPECT_NE(entries.back().first.find(row.expectedNew), std::string::npos) << entries.back().first;
        }
        posted = entries.size();
    }
    controller->update(192000, 384000, 1024, 1.0, 0.99, true);
    controller->update(192000, 384000, 1024, 1.0, 1.0, true);
    controller->notices.postPending(config->notifications);
    EXPECT_TRUE(config.list.contains("Soundcard playback rate is too fast or too slow: 0.99x the requested speed"));
    EXPECT_TRUE(config.list.contains("Soundcard playback rate is now OK: 1x the requested speed"));
    EXPECT_TRUE(config.waitForLine("Soundcard playback rate is now OK"));
}

TEST_F(SpeedControllerTest, PausesResetTheSteeringAndOutOfRangeRatiosAreIgnored) {
    controller->update(192000, 384000, 1024, -1.0, -1.0, true);
    controller->update(384000, 384000, 1024, -1.0, -1.0, true);
    EXPECT_FLOAT_EQ(controller->levelHistory[1], 2.0f);
    calendar.seconds += 10;
    controller->update(384000, 384000, 1024, -1.0, -1.0, true);
    EXPECT_FLOAT_EQ(controller->levelHistory[1], 2.0f) << "10 s keeps the histories";
    calendar.seconds += 11;
    controller->update(192000, 384000, 1024, -1.0, -1.0, true);
    EXPECT_FLOAT_EQ(controller->levelHistory[1], 1.0f) << "11 s resets them";
    calendar.seconds -= 2;
    controller->update(192000, 384000, 1024, -1.0, -1.0, true);
    EXPECT_FLOAT_EQ(controller->fillHistory[0], 0.5f) << "a clock stepped back resets them";

    // A ratio of 2.5 is ignored: with a half-full buffer the step stays 1.
    controller->update(192000, 384000, 1024, 2.5, 1.0, true);
    EXPECT_FLOAT_EQ(controller->resampler.step, 1.0f);
    // An empty buffer that delivered nothing is no measurement: the speed and the histories stay. The
    // fill counts as the last arrival left it: a buffer that ran dry with nothing arriving reads as the
    // fill before, one that then receives counts as what it received.
    const int index = controller->historyIndex;
    controller->update(0, 384000, 1024, -1.0, -1.0, false);
    EXPECT_TRUE(controller->holding());
    EXPECT_EQ(controller->historyIndex, index);
    EXPECT_FLOAT_EQ(controller->resampler.step, 1.0f);
    controller->update(0, 384000, 1024, -1.0, -1.0, true);
    EXPECT_FLOAT_EQ(controller->fillHistory[controller->historyIndex - 1], 0.5f);
    controller->update(9600, 384000, 1024, -1.0, -1.0, true);
    EXPECT_FLOAT_EQ(controller->fillHistory[controller->historyIndex - 1], 0.025f);
}

// The fast-response law of the monitor output: P 1.2 with y above and below half.
TEST_F(SpeedControllerTest, FastResponseGainFollowsTheMeanLevel) {
    controller->fastResponse = true;
    controller->update(192000, 384000, 1024, -1.0, -1.0, true);  // kernel and steering reset
    std::fill(std::begin(controller->levelHistory), std::end(controller->levelHistory), 1.2f);
    // y = 1.3 and 1023 entries of 1.2: P just above 1.2, F = 1 + 0.004 x 0.2 = 1.0008, clamped.
    controller->levelHistory[controller->historyIndex] = 1.2f;
    controller->update(static_cast<uint32_t>(0.65 * 384000), 384000, 1024, -1.0, -1.0, true);
    EXPECT_NEAR(controller->correctionHistory[controller->historyIndex - 1], 1.0f + 1.0f / 1900.0f, 1e-7);
    // The fill counts as an arrival leaves it: the lower fill of the second case arrives from below.
    controller = std::make_unique<PlaybackSpeedController>(192000, *config);
    controller->setClock(&FakeCalendar::read, &calendar);
    controller->fastResponse = true;
    controller->update(static_cast<uint32_t>(0.4 * 384000), 384000, 1024, -1.0, -1.0, true);
    std::fill(std::begin(controller->levelHistory), std::end(controller->levelHistory), 1.2f);
    controller->update(static_cast<uint32_t>(0.45 * 384000), 384000, 1024, -1.0, -1.0, true);
    EXPECT_NEAR(controller->correctionHistory[controller->historyIndex - 1], 1.0002f, 2e-6);
}

// Producer at 192,000 x (1 + e), consumer at 192,000, both speed meters in the loop and every clock
// injected. The meters first fill their windows (the stream and the card have run before the playout
// is followed here); from then on the fill must stay in the calm band of the output buffer and move
// towards half. Near 700 ppm the total speed limit (about 737 ppm) leaves the fill correction only a few
// tens of ppm, so the return is slow there; it must not move away.
TEST(SpeedControlClosedLoop, FillStaysNearHalfAndReturnsTowardsItForDriftsUpTo700ppm) {
    CapturedConfig config;
    constexpr int kFrames = 4096;
    constexpr double kRate = 192000.0;
    constexpr uint32_t kCapacity = 384000;  // FmBuff 1 s
    struct Row {
        double drift;
        double startFraction;
    };
    const Row rows[] = {{700e-6, 0.42}, {-700e-6, 0.58}, {0.0, 0.5}};
    for (const Row& row : rows) {
        const double e = row.drift;
        SCOPED_TRACE(testing::Message() << "drift " << e << " start " << row.startFraction);
        FakeCalendar calendar;
        auto controller = std::make_unique<PlaybackSpeedController>(192000, *config);
        controller->setClock(&FakeCalendar::read, &calendar);
        auto streamMeter = std::make_unique<StreamSpeedMeter>();
        auto cardMeter = std::make_unique<SoundcardSpeedMeter>();

        double fill = row.startFraction * kCapacity;
        const double blockInterval = kFrames / (kRate * (1.0 + e));  // local seconds per stream block
        double nextArrival = 0.0;
        bool following = false;
        int followed = 0;
        double seen = row.startFraction;
        double minFraction = 1.0;
        double maxFraction = 0.0;
        for (int k = 0; followed < 120000; ++k) {  // about 43 minutes of followed playout
            const double now = k * kFrames / kRate;
            while (nextArrival <= now) {
                streamMeter->addBlock(static_cast<double>(static_cast<float>(kFrames) / 192000.0f),
                                      static_cast<int64_t>(nextArrival * 1e9), false);
                fill += following ? kFrames : 0;
                nextArrival += blockInterval;
            }
            cardMeter->addBlock(kFrames / kRate, static_cast<int64_t>(now * 1e9), false);
            const double streamSpeed = streamMeter->currentSpeed();
            const double cardSpeed = cardMeter->currentSpeed();
            following = following || (streamSpeed > 0 && cardSpeed > 0);
            if (!following) {
                continue;
            }
            ++followed;
            calendar.seconds = 1'700'000'000 + static_cast<int64_t>(now);
            // The fill as the controller sees it, right after the producer's blocks.
            seen = fill / kCapacity;
            minFraction = std::min(minFraction, seen);
            maxFraction = std::max(maxFraction, seen);
            const int n =
                controller->update(static_cast<uint32_t>(fill), kCapacity, kFrames, streamSpeed, cardSpeed, true);
            ASSERT_GE(n, 0);
            ASSERT_LE(n, MpxSampleSource::kMaxRequest);
            fill -= n;
            // What append and read do to the positions, without computing the taps.
            Resample<2>& r = controller->resampler;
            r.writePos = (r.writePos + n) & Resample<2>::kRingMask;
            r.readPos += kFrames * static_cast<double>(r.step);
            if (r.readPos >= Resample<2>::kRingSize) {
                r.readPos -= Resample<2>::kRingSize;
            }
        }
        const double startDeviation = std::fabs(row.startFraction - 0.5);
        const double endDeviation = std::fabs(seen - 0.5);
        std::printf("drift %+4.0f ppm, start %.2f: fill %.4f ... %.4f, end %.4f\n", e * 1e6, row.startFraction,
                    minFraction, maxFraction, seen);
        EXPECT_GT(minFraction, 0.30);
        EXPECT_LT(maxFraction, 0.70);
        if (startDeviation == 0.0) {
            EXPECT_LT(endDeviation, 0.01);
        } else {
            EXPECT_LT(endDeviation, startDeviation * 0.8);
        }
    }
}

TEST(SpeedMeter, FirstSpeedAfterBothWindowsAndTheRatioOfClockAndStream) {
    auto meter = std::make_unique<SpeedMeter<256>>();
    int64_t clock = 0;
    int first = -1;
    for (int block = 1; block <= 128 + 2 * 256 + 10; ++block) {
        clock += 10'000'000;  // every 10.0 ms
        meter->addBlock(0.0101, clock, false);
        const double speed = meter->currentSpeed();
        if (speed > 0 && first < 0) {
            first = block;
            EXPECT_NEAR(speed, 1.01, 1e-9);
        }
    }
    EXPECT_EQ(first, 128 + 2 * 256 - 1);
    meter->reset();
    EXPECT_EQ(meter->getSpeed(), -1.0);
    EXPECT_EQ(meter->lastClockNs, clock);
    // An on-time block advances the clock by its own length.
    meter->addBlock(0.5, clock, true);
    EXPECT_EQ(meter->lastClockNs, clock + 500'000'000);
}

TEST(SoundcardCapacity, FollowsTheDelayWithinItsBounds) {
    EXPECT_EQ(outputBufferDelaySpan(1.0f, 192000), 384000u);
    EXPECT_EQ(outputBufferDelaySpan(0.0f, 192000), 1u);
    EXPECT_EQ(outputBufferDelaySpan(20.0f, 192000), 5760000u);
}

}  // namespace
