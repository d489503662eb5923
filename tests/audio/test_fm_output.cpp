#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "AudioTestSupport.h"
#include "audio/FmOutputChain.h"
#include "audio/GpsSynchronisedOutput.h"
#include "audio/StreamSyncedSoundcardOutput.h"

namespace {

using audiotest::CapturedConfig;
using audiotest::FakeSampleSource;

TEST(Tilt, CoefficientsFollowTheRc) {
    Tilt tilt;
    tilt.sampleRate = 192000.0f;
    tilt.rc = 5.0f;
    tilt.updateCoefficients();
    EXPECT_FLOAT_EQ(tilt.combinedRc, -100000.0f);
    EXPECT_EQ(tilt.stage1Gain, 0.0);
    EXPECT_EQ(tilt.stage2Gain, 0.0);
    EXPECT_EQ(tilt.stage2Feedback, 0.0);

    tilt.rc = 0.5f;
    tilt.updateCoefficients();
    const double k = 1.0 / (1.0 / 192000.0 + 1.0);
    EXPECT_FLOAT_EQ(tilt.combinedRc, -100000.0f);
    EXPECT_EQ(tilt.stage1Gain, 0.0);
    EXPECT_NEAR(tilt.stage2Gain, k, 1e-12);
    EXPECT_NEAR(tilt.stage2Feedback, 1.0 - k, 1e-12);

    tilt.rc = -0.5f;
    tilt.state[3] = std::numeric_limits<double>::quiet_NaN();
    tilt.state[5] = 5e27;
    tilt.state[6] = -3.95e27;
    tilt.updateCoefficients();
    EXPECT_NEAR(tilt.stage2Feedback, -(1.0 - k), 1e-12);
    EXPECT_EQ(tilt.state[3], 0.0);
    EXPECT_EQ(tilt.state[5], 0.0);
    EXPECT_EQ(tilt.state[6], -3.9e27);
}

class FmOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        stream = std::make_unique<AudioCallbackProvider>(1, 192000);
        source = std::make_shared<FakeSampleSource>(1000.0);
        output = std::make_unique<StreamSyncedSoundcardOutput>(stream.get(), source, config.get());
    }

    // Runs one callback as the stream does: client, then the flags cleared.
    int64_t callback(std::vector<float>& block) {
        const int64_t stamp = output->onAudio(nullptr, block.data(), block.size());
        stream->isFirstCallback.store(false);
        stream->hasHadHickup.store(false);
        return stamp;
    }

    CapturedConfig config;
    std::unique_ptr<AudioCallbackProvider> stream;
    std::shared_ptr<FakeSampleSource> source;
    std::unique_ptr<StreamSyncedSoundcardOutput> output;
};

TEST_F(FmOutputTest, OutputStageAppliesVolumeAndReplacesInvalidSamples) {
    EXPECT_EQ(source->fillControl.load(), 1) << "the stream-clock output switches fill control on";
    struct Row {
        float volume;
        float gain;
    };
    const Row rows[] = {{1.5f, 1.0f}, {-0.2f, 0.0f}, {0.5f, 0.5f}, {std::numeric_limits<float>::quiet_NaN(), 0.0f}};
    for (const Row& row : rows) {
        config->settings.outputVolume.store(row.volume);
        std::vector<float> block = {0.5f, -1.0f};
        output->applyOutputStage(block.data(), 2);
        EXPECT_FLOAT_EQ(block[0], 0.5f * row.gain);
        EXPECT_FLOAT_EQ(block[1], -1.0f * row.gain);
    }
    config->settings.outputVolume.store(1.0f);
    config->settings.settingFlags[kFlagTiltCorrection].store(true);
    std::vector<float> block = {std::numeric_limits<float>::quiet_NaN(), 5e9f, 0.25f};
    output->applyOutputStage(block.data(), 3);
    EXPECT_EQ(block[0], 0.0f);
    EXPECT_EQ(block[1], 0.0f);
    EXPECT_EQ(block[2], 0.25f) << "at RC 5 the correction passes valid samples unchanged";

    // RC 0.5 switched on: a block of ones rises above 1 (the low-frequency boost).
    config->settings.tiltRc.store(0.5f);
    std::vector<float> ones(64, 1.0f);
    output->applyOutputStage(ones.data(), 64);
    EXPECT_EQ(ones[0], 1.0f);
    EXPECT_GT(ones[63], 1.0f);
}

// Chunks of at most 4,096 frames, every request within the player's limit, and the stamp of the first.
TEST_F(FmOutputTest, CallbackReadsInChunksAndReturnsTheFirstStamp) {
    stream->isFirstCallback.store(true);
    std::vector<float> block(10000);
    EXPECT_EQ(callback(block), 0);
    EXPECT_EQ(source->calls.load(), 3);
    EXPECT_LE(source->largestRequest.load(), MpxSampleSource::kMaxRequest);
    EXPECT_TRUE(config.waitForLine("Resetting soundcard speed counter (isFirstCallback: true, hasHadHickup: false)"));
    // The first chunk's answer is 4,103 (the kernel's look-ahead), then the chunks keep the ring covered.
    EXPECT_EQ(source->taken.load(), 4103 + 4096 + 1808);
    // After the resampler's delay of six frames the output is the source's sine (step 1).
    for (size_t i = 0; i < 200; ++i) {
        const double expected = 0.5 * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 192000.0);
        ASSERT_NEAR(block[i], expected, 1e-5) << i;
    }

    std::vector<float> empty;
    const int64_t calls = source->calls.load();
    EXPECT_EQ(output->onAudio(nullptr, nullptr, 0), -1);
    EXPECT_EQ(source->calls.load(), calls);

    stream->hasHadHickup.store(true);
    std::vector<float> small(1024);
    callback(small);
    EXPECT_TRUE(config.waitForLine("(isFirstCallback: false, hasHadHickup: true)"));
}

// The card starts (and starts again after it was lost): the reader is placed one delay behind the writer,
// once per start; a placement of the reader makes the speed control learn the fill it leaves. Both FM
// outputs, whatever keeps their time: the GPS-synchronised one (two channels) without a GPS lock.
TEST(FmOutputs, EveryStartOfTheCardPlacesTheReaderBehindTheWriter) {
    for (const bool gps : {false, true}) {
        SCOPED_TRACE(gps ? "GPS-synchronised output" : "stream-synchronised output");
        CapturedConfig config;
        AudioCallbackProvider stream(gps ? 2 : 1, 192000);
        auto source = std::make_shared<FakeSampleSource>(1000.0);
        std::unique_ptr<MPXSoundcardOutput> output;
        PlaybackSpeedController* controller = nullptr;
        if (gps) {
            auto out = std::make_unique<GpsSyncedSoundcardOutput>(&stream, source, config.get());
            controller = &out->speedController;
            output = std::move(out);
        } else {
            auto out = std::make_unique<StreamSyncedSoundcardOutput>(&stream, source, config.get());
            controller = &out->speedController;
            output = std::move(out);
        }
        std::vector<float> block(8192 * static_cast<size_t>(stream.outputChannels));
        const auto callback = [&] {
            output->onAudio(nullptr, block.data(), 8192);
            stream.isFirstCallback.store(false);
            stream.hasHadHickup.store(false);
        };
        stream.isFirstCallback.store(true);
        callback();
        EXPECT_EQ(source->placementRequests.load(), 1);
        callback();
        EXPECT_EQ(source->placementRequests.load(), 1);
        EXPECT_FALSE(controller->learningReference);
        source->placements.fetch_add(1);
        callback();
        EXPECT_TRUE(controller->learningReference);
        stream.isFirstCallback.store(true);
        callback();
        EXPECT_EQ(source->placementRequests.load(), 2);
    }
}

// The card's callbacks come back after a gap: one longer than half the delay carries the fill out of the
// band the output keeps (or lets the writer lap the reader), and the reader is placed one delay behind the
// writer as at a start, with the gap said; a shorter one has the reader pass over the samples the card
// would have played, once the callbacks after it show that the card did not catch up. Both FM outputs, at
// delays of 0.5 s and 1 s.
TEST(FmOutputs, CallbacksBackAfterAGapTheBufferCouldNotCoverPlaceTheReaderBehindTheWriter) {
    struct Case {
        float delay;
        double gapSeconds;  // beyond the previous block's time
        bool placed;
    };
    const Case cases[] = {{0.5f, 0.043, false}, {0.5f, 0.2, false}, {0.5f, 0.3, true},  {0.5f, 1.0, true},
                          {1.0f, 0.4, false},   {1.0f, 0.6, true},  {1.0f, 1.0, true}, {1.0f, 4.0, true}};
    for (const bool gps : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(gps ? "GPS-synchronised" : "stream-synchronised") + " output, delay " +
                         std::to_string(c.delay) + " s, gap " + std::to_string(c.gapSeconds) + " s");
            CapturedConfig config;
            config.get()->settings.outputDelaySeconds.store(c.delay);
            AudioCallbackProvider stream(gps ? 2 : 1, 192000);
            auto source = std::make_shared<FakeSampleSource>(1000.0);
            std::unique_ptr<MPXSoundcardOutput> output;
            if (gps) {
                output = std::make_unique<GpsSyncedSoundcardOutput>(&stream, source, config.get());
            } else {
                output = std::make_unique<StreamSyncedSoundcardOutput>(&stream, source, config.get());
            }
            constexpr unsigned long kFrames = 8192;
            constexpr int64_t kPeriodNs = kFrames * 1'000'000'000LL / 192000;
            std::vector<float> block(kFrames * static_cast<size_t>(stream.outputChannels));
            int64_t at = 1'000'000'000;
            const auto callbackAt = [&](int64_t ns) {
                stream.lastCallbackNs.store(ns);
                output->onAudio(nullptr, block.data(), kFrames);
                stream.isFirstCallback.store(false);
                stream.hasHadHickup.store(false);
            };
            stream.isFirstCallback.store(true);
            callbackAt(at);
            for (int k = 0; k < 3; ++k) {
                callbackAt(at += kPeriodNs);
            }
            ASSERT_EQ(source->placementRequests.load(), 1);
            ASSERT_EQ(source->lastPlacementGap.load(), 0.0);
            callbackAt(at += kPeriodNs + static_cast<int64_t>(c.gapSeconds * 1e9));
            EXPECT_EQ(source->placementRequests.load(), c.placed ? 2 : 1);
            if (c.placed) {
                EXPECT_NEAR(source->lastPlacementGap.load(), c.gapSeconds, 1e-6);
            }
            // Callbacks on time again: no further placement; a gap the buffer covers is passed over once,
            // half a second after it.
            for (int k = 0; k < 14; ++k) {
                callbackAt(at += kPeriodNs);
            }
            EXPECT_EQ(source->placementRequests.load(), c.placed ? 2 : 1);
            EXPECT_EQ(source->skipRequests.load(), c.placed ? 0 : 1);
            if (!c.placed) {
                EXPECT_NEAR(static_cast<double>(source->skippedSamples.load()), c.gapSeconds * 192000.0, 1.0);
                EXPECT_NEAR(source->lastSkipSeconds.load(), c.gapSeconds, 1e-6);
            }
        }
    }
}

TEST_F(FmOutputTest, TestToneReadsOneForOneWithoutResampling) {
    config->settings.settingFlags[kFlagTestTone].store(true);
    std::vector<float> block(5000);
    callback(block);
    EXPECT_EQ(source->taken.load(), 5000);
    for (size_t i = 0; i < block.size(); i += 97) {
        const double expected = 0.5 * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 192000.0);
        ASSERT_NEAR(block[i], expected, 1e-6) << i;
    }
}

// A source with nothing to give still fills the block; the result and lastReadValid report it.
TEST_F(FmOutputTest, EmptySourceStillFillsTheBlock) {
    auto silent = std::make_shared<SilentSampleSource>();
    StreamSyncedSoundcardOutput quiet(stream.get(), silent, config.get());
    std::vector<float> block(4096, 7.0f);
    EXPECT_EQ(quiet.onAudio(nullptr, block.data(), block.size()), -1);
    EXPECT_FALSE(quiet.lastReadValid);
    for (float v : block) {
        ASSERT_EQ(v, 0.0f);
    }
}

TEST(FmOutputChainChoice, StreamClockAndGpsChainsHaveTheirStreamsAndFillControl) {
    CapturedConfig config;
    auto source = std::make_shared<FakeSampleSource>();
    FmOutputChain plain = buildFmOutputChain(3, false, *config, source);
    ASSERT_TRUE(plain.stream && plain.output);
    EXPECT_EQ(plain.stream->outputChannels, 1);
    EXPECT_EQ(plain.stream->sampleRate, 192000u);
    EXPECT_EQ(plain.stream->direction, StreamDirection::Output);
    EXPECT_EQ(plain.stream->deviceIndex.load(), 3);
    EXPECT_NE(dynamic_cast<StreamSyncedSoundcardOutput*>(plain.output.get()), nullptr);
    EXPECT_EQ(source->fillControl.load(), 1);

    FmOutputChain gps = buildFmOutputChain(4, true, *config, source);
    ASSERT_TRUE(gps.stream && gps.output);
    EXPECT_EQ(gps.stream->outputChannels, 2);
    EXPECT_EQ(gps.stream->sampleRate, 192000u);
    EXPECT_EQ(gps.stream->direction, StreamDirection::Duplex);
    EXPECT_NE(dynamic_cast<GpsSyncedSoundcardOutput*>(gps.output.get()), nullptr);
    EXPECT_EQ(source->fillControl.load(), 0);
}

TEST(DeferredNoticesTest, PostsInOrderAndDropsWhenFull) {
    CapturedConfig config;
    DeferredNotices notices;
    for (int i = 0; i < DeferredNotices::kSlots + 3; ++i) {
        notices.defer(kNotificationKindWarning, kNotifyIdNone, 0, "message {}", i);
    }
    notices.postPending(config->notifications);
    const auto entries = config.list.taken();
    ASSERT_EQ(entries.size(), static_cast<size_t>(DeferredNotices::kSlots));
    EXPECT_NE(entries.front().first.find("message 0"), std::string::npos);
    EXPECT_NE(entries.back().first.find("message 15"), std::string::npos);
    notices.defer(kNotificationKindWarning, kNotifyIdStreamSpeed, kNotifyIdStreamSpeed, "again");
    notices.postPending(config->notifications);
    EXPECT_EQ(config.list.taken().size(), static_cast<size_t>(DeferredNotices::kSlots) + 1);
}

}  // namespace
