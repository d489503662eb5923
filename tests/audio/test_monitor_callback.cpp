/*
 * Drives the monitor callback without a sound card: the tests call audioCallback themselves and
 * check the interleaved stereo it writes. Frames leave the player's ring through take, pass a
 * resampler whose pace the speed controller sets, and end up in the caller's buffer. The distance
 * between writeCount and readCount is what the ring holds, so the tests set these counters
 * directly to make it empty, nearly empty or readable a second time. The config has to exist
 * before the player, and both of them and the stream before the callback.
 */
#include "audio/MonitorCallback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "audio/SoundcardStream.h"
#include "fft/Fft.h"
#include "log/SonmarixInstanceConfig.h"
#include "playout/MonitoringPlayer.h"

namespace {

class MonitorCallbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fftInitAllOrders());
        config = std::make_unique<SonmarixInstanceConfig>([](SettingsPaths&) {});
        player = std::make_unique<MonitoringPlayer>(config.get(), 192000);
        stream = std::make_unique<AudioCallbackProvider>(2, 192000);
        callback = std::make_unique<MonitorCallback>(*player, *stream, *config);
    }
    std::vector<float> play(unsigned long frames) {
        // Prefilled with 99, a value no test expects, so that a sample the callback leaves
        // unwritten cannot pass for silence.
        std::vector<float> out(2 * frames, 99.0f);
        EXPECT_EQ(callback->audioCallback(nullptr, out.data(), frames), -1);
        return out;
    }
    // Fills ring positions [from, to) with a left-only ramp and raises the write count.
    void fillLeftOnly(uint64_t from, uint64_t to) {
        // The ramp adds at most 999 × 1e-7, so the level stays between 0.25 and 0.2501, inside the
        // 0.001 tolerance of the level checks.
        for (uint64_t p = from; p < to; ++p) {
            player->place(p, 0.25f + 1e-7f * static_cast<float>(p % 1000), 0.0f, 384000);
        }
        player->writeCount = to;
    }
    // Members are destroyed in reverse order, so the callback goes before the three objects it was
    // built from, and the player before its config.
    std::unique_ptr<SonmarixInstanceConfig> config;
    std::unique_ptr<MonitoringPlayer> player;
    std::unique_ptr<AudioCallbackProvider> stream;
    std::unique_ptr<MonitorCallback> callback;
};

TEST_F(MonitorCallbackTest, ZeroFramesTouchNothing) {
    std::vector<float> out(2, 5.0f);
    EXPECT_EQ(callback->audioCallback(nullptr, out.data(), 0), -1);
    EXPECT_EQ(out[0], 5.0f);
    EXPECT_EQ(callback->speedController.logCounter, 0u);
    EXPECT_EQ(player->readCount.load(), 0u);
}

TEST_F(MonitorCallbackTest, TenThousandFramesAreThreeChunksWithOneUpdateEach) {
    play(10000);
    // 10,000 frames split into 4,096 + 4,096 + 1,808.
    EXPECT_EQ(callback->speedController.logCounter, 3u);
    // The controller's first chunk takes a little more than the chunk, to fill the resampler's look-ahead.
    const uint64_t taken = player->readCount.load();
    EXPECT_GT(taken, 10000u);
    EXPECT_LT(taken, 10000u + 64u);
}

TEST_F(MonitorCallbackTest, UnderrunPlaysSilenceAndTakesNothing) {
    player->writeCount = 0;  // nothing in the ring
    const std::vector<float> out = play(4096);
    for (float v : out) {
        ASSERT_EQ(v, 0.0f);
    }
    EXPECT_EQ(player->readCount.load(), 0u);
    // A fill smaller than the take: that chunk is silent and the next chunk of the same call asks again.
    player->writeCount = 100;
    play(8192);
    EXPECT_EQ(player->readCount.load(), 0u);
    // One update from the first call and two from the 8,192 frames: the controller runs for a
    // chunk even when the ring cannot serve it.
    EXPECT_EQ(callback->speedController.logCounter, 3u);
}

TEST_F(MonitorCallbackTest, TheSecondOfSilenceIsTakenChunkByChunkThenSilenceWithoutTaking) {
    uint64_t last = 0;
    for (int i = 0; i < 46; ++i) {  // 46 × 4,096 = 188,416 frames of the 192,000 silent ones
        const std::vector<float> out = play(4096);
        for (float v : out) {
            ASSERT_EQ(v, 0.0f);
        }
        // Silence in the output looks the same as an underrun; only the rising read count shows
        // that entries were really taken.
        EXPECT_GT(player->readCount.load(), last);
        last = player->readCount.load();
    }
    // About 3,584 silent frames remain, less than a full chunk, so these calls bring the ring to
    // the point where a take is refused.
    for (int i = 0; i < 3; ++i) {
        play(4096);
    }
    EXPECT_LE(player->readCount.load(), 192000u);
    const uint64_t stuck = player->readCount.load();
    play(4096);
    EXPECT_EQ(player->readCount.load(), stuck);
}

TEST_F(MonitorCallbackTest, LeftOnlyInputSoundsOnlyOnEvenSamples) {
    fillLeftOnly(0, 384000);
    play(4096);  // the controller's start, partly from the zeroed resampler ring
    const std::vector<float> out = play(4096);
    bool leftSounds = false;
    for (size_t i = 0; i < out.size(); i += 2) {
        ASSERT_EQ(out[i + 1], 0.0f) << i;
        // Guards against a callback that plays nothing, which would satisfy the right-channel
        // check as well.
        leftSounds = leftSounds || out[i] != 0.0f;
    }
    EXPECT_TRUE(leftSounds);
    // Resampled at a ratio near one, a steady level stays that level.
    EXPECT_NEAR(out[4000], 0.25f, 0.001f);
}

TEST_F(MonitorCallbackTest, TakenEntriesAreClearedSoThatAResyncPlaysSilence) {
    fillLeftOnly(0, 384000);
    play(4096);
    const uint64_t read = player->readCount.load();
    std::vector<float> again(2 * read);
    // Winding the read count back to 0 makes take return the very positions the callback has just
    // consumed.
    player->readCount = 0;
    player->take(again.data(), static_cast<uint32_t>(read), 384000);
    for (float v : again) {
        ASSERT_EQ(v, 0.0f);
    }
}

TEST_F(MonitorCallbackTest, Volume) {
    struct Case {
        float volume;
        float factor;
    };
    // Volumes are limited to 0 to 1 and NaN counts as 0: 1.5 plays at 0.25, 0.5 at 0.125, and -0.2
    // and NaN are silent.
    for (const Case& c : {Case{1.5f, 1.0f}, Case{-0.2f, 0.0f}, Case{0.5f, 0.5f},
                          Case{std::numeric_limits<float>::quiet_NaN(), 0.0f}, Case{1.0f, 1.0f}}) {
        // Each case needs a fresh ring and controller. The old objects go first, users before what
        // they use, because SetUp replaces the config first and would otherwise destroy it under a
        // living player.
        callback.reset();
        stream.reset();
        player.reset();
        config.reset();
        SetUp();
        fillLeftOnly(0, 384000);
        config->settings.monitorVolume = c.volume;
        play(4096);
        const std::vector<float> out = play(4096);
        const float expected = 0.25f * c.factor;
        EXPECT_NEAR(out[4000], expected, 0.001f) << c.volume;
    }
}

TEST_F(MonitorCallbackTest, TinyDelayGivesAOneEntryRing) {
    // 1e-9 s at 192,000 frames a second is 0.000192 frames, so the ring size cannot simply be the
    // truncated product.
    config->settings.outputDelaySeconds = 1e-9f;
    player->writeCount = 0;
    const std::vector<float> out = play(256);
    for (float v : out) {
        ASSERT_EQ(v, 0.0f);
    }
}

// The playout thread writes while the card's callback thread reads: the ring's entries and counters are
// the only shared state (run under ThreadSanitizer in CI).
TEST_F(MonitorCallbackTest, WriterAndCallbackOnTwoThreads) {
    config->settings.outputDelaySeconds = 0.05f;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::vector<float> chunk(4096);
        // 24 × 4,096 = 98,304 samples are several times what a 0.05 s delay needs, so positions
        // wrap while both threads run. Only the first write is a resync.
        for (uint64_t c = 0; c < 24; ++c) {
            for (uint32_t i = 0; i < chunk.size(); ++i) {
                const double t = static_cast<double>(c * chunk.size() + i) / 192000.0;
                chunk[i] = static_cast<float>(0.2 * std::sin(6.283185307179586 * 1000.0 * t));
            }
            player->write(chunk.data(), static_cast<uint32_t>(chunk.size()), c == 0);
        }
        done = true;
    });
    std::vector<float> out(2 * 1024);
    // Collected in a flag and checked after the join: a fatal assertion in the loop would return
    // with the writer still joinable, and destroying such a thread terminates the program.
    bool finite = true;
    int calls = 0;
    // At least eight calls are made even if the writer finishes before the first one.
    while (!done.load() || calls < 8) {
        EXPECT_EQ(callback->audioCallback(nullptr, out.data(), 1024), -1);
        for (float v : out) {
            finite = finite && std::isfinite(v);
        }
        ++calls;
    }
    writer.join();
    EXPECT_TRUE(finite);
    EXPECT_GT(player->readCount.load(), 0u);
}

}  // namespace
