#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "PlayoutTestSupport.h"
#include "codec/DecodedMpxBuffer.h"
#include "fft/Fft.h"
#include "net/BlockDecoder.h"
#include "net/SonmarixReceiver.h"
#include "playout/PlayoutThread.h"
#include "playout/SonmarixPlayer.h"
#include "support/TempDir.h"

namespace {

using playouttest::TestConfig;

class NoDecoder final : public BlockDecoder {
public:
    void reset(const StreamPacket&, DecodingContext&) override {}
    void decodePacket(const StreamPacket&, DecodingContext&) override {}
};

constexpr uint32_t kBlock = 4000;  // 800 decoded values per channel on the 192 kHz grid
constexpr uint32_t kCallback = 4096;
constexpr double kPilotStep = 19000.0 / 192000.0;

// The whole of subsystem 12 between a decoded ring and a sound card: the test writes decoded blocks as the
// stream decoder would, the receiver's playout thread plays them, and the test pulls blocks as the sound
// card does. Stream time and sound-card time advance together, as on a live stream.
class PlayoutEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fftInitAllOrders());
        config->settings.outputDelaySeconds.store(0.1f);  // capacity 38,400: the reader trails by 19,200
        config->runtime.frameVariant.store(false);         // the 1,024-sample modulator
        decoded = std::make_unique<DecodedMpxBuffer>();
        player = std::make_shared<SonmarixPlayer>(*config, playouttest::testPlayerOptions([this] { return now; }));
        ASSERT_TRUE(player->isUsable());
        playout = std::make_unique<PlayoutThread>(*config, player, *decoded);
        playout->holdBackMicros = 200;
        receiver = std::make_unique<SonmarixReceiver>(*config, decoder, playout.get());
        player->playbackCallback = [this](Timestamp t, uint32_t n, bool complete) {
            receiver->onSamplesPlayed(t, n, complete);
        };
        player->applyResetParameters(0.09f, false);
        // Its trace lines on every write would crowd the bounded log queue; the buffer tests cover it.
        player->outputBuffer().setFillControl(false);
        receiver->start();
    }

    void TearDown() override {
        if (receiver) {
            receiver->stop();
        }
        receiver.reset();
        playout.reset();
        player.reset();
    }

    // Writes the decoded block at ts (a 1 kHz tone in channel 1, silence elsewhere) and queues its record.
    void pushBlock(Timestamp ts, uint32_t count = kBlock) {
        std::vector<float> ch1(count / 5);
        std::vector<float> zeros(count / 5, 0.0f);
        for (uint32_t i = 0; i < ch1.size(); ++i) {
            ch1[i] = toneAmplitude *
                     static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(ts + 5 * i) / 192000.0));
        }
        decoded->writeBlock(ts, {ch1.data(), zeros.data(), zeros.data(), zeros.data(), zeros.data()}, count / 5, 5);
        DecodedBlockInfo info;
        info.timestamp = ts;
        info.sampleCount = count;
        info.pilotPhase = static_cast<float>(std::fmod(static_cast<double>(ts) * kPilotStep, 1.0));
        info.endTimestamp = timestampAdd(ts, count);
        info.flag1 = true;
        info.gain = blockGain;
        info.rds.phase = rdsPhase;
        info.receiveTime = static_cast<uint64_t>(now);
        ASSERT_TRUE(decoded->pushRecord(info));
        ++pushed;
        receiver->wakePlayout();
    }

    // Keeps the stream lead blocks ahead of the sound card (skipping blocks while dropping), then waits
    // until the playout thread has taken everything it can.
    void produce(bool dropping) {
        while (streamTime < pulled + kLead) {
            if (!dropping) {
                pushBlock(streamTime);
            }
            streamTime += kBlock;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        const auto settled = [this] {
            // Every block queued so far was played, or the playout holds back at a gap until the sound
            // card runs short. Once a callback has come up short it jumps the gap as soon as its thread
            // runs: until it has played a block since, the test waits for it, or the card's next
            // callbacks would come before the jump however long its thread waited for a CPU.
            Timestamp head = 0;
            const bool waiting = decoded->peekTimestamp(head);
            const uint64_t queued = decoded->queuedCount();
            const bool jumpDue = playedAtShortCallback >= 0 &&
                                 playout->blocksPlayed() <= static_cast<uint64_t>(playedAtShortCallback);
            return playout->blocksPlayed() + queued == pushed &&
                   (!waiting || (head != playout->expected() && !jumpDue));
        };
        while (!settled() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    // One sound-card callback.
    int64_t pull(std::vector<float>& out) {
        out.assign(kCallback, 0.0f);
        const int64_t ts = player->getSamples(out.data(), kCallback);
        playedAtShortCallback = ts < 0 ? static_cast<int64_t>(playout->blocksPlayed()) : -1;
        pulled += kCallback;
        now += static_cast<int64_t>(1e9 * kCallback / 192000.0);
        return ts;
    }

    // Amplitude of the 19 kHz component of x[from, to) and the rms of what is left.
    static std::pair<double, double> pilotFit(const std::vector<float>& x, uint32_t from, uint32_t to) {
        double s = 0;
        double c = 0;
        for (uint32_t i = from; i < to; ++i) {
            s += x[i] * std::sin(2 * M_PI * i * kPilotStep);
            c += x[i] * std::cos(2 * M_PI * i * kPilotStep);
        }
        const double n = to - from;
        const double a = 2 * s / n;
        const double b = 2 * c / n;
        double residual = 0;
        for (uint32_t i = from; i < to; ++i) {
            const double r = x[i] - a * std::sin(2 * M_PI * i * kPilotStep) - b * std::cos(2 * M_PI * i * kPilotStep);
            residual += r * r;
        }
        return {std::hypot(a, b), std::sqrt(residual / n)};
    }

    static constexpr uint64_t kLead = 24000;
    // The 1 kHz tone's amplitude in channel 1 and the stream gain of the blocks pushed from now on.
    float toneAmplitude = 0.2f;
    float blockGain = 1.0f;
    // Where the blocks' RDS bit boundary lies (0: at the block end).
    float rdsPhase = 0.0f;

    TestConfig config;
    NoDecoder decoder;
    std::unique_ptr<DecodedMpxBuffer> decoded;
    std::shared_ptr<SonmarixPlayer> player;
    std::unique_ptr<PlayoutThread> playout;
    std::unique_ptr<SonmarixReceiver> receiver;
    int64_t now = 1'000'000'000;
    uint64_t streamTime = 0;
    uint64_t pulled = 0;
    uint64_t pushed = 0;
    // The blocks played when the last callback came up short, or -1 after a complete one.
    int64_t playedAtShortCallback = -1;
};

TEST_F(PlayoutEndToEnd, TimestampsContinuePilotBridgesALostBlockAndBackupTakesOverAndHandsBack) {
    std::vector<float> out;
    // --- a clean stream: once the delay has passed, every block is complete and the timestamps follow on.
    int64_t last = -1;
    int complete = 0;
    for (int i = 0; i < 30; ++i) {
        produce(false);
        const int64_t ts = pull(out);
        if (ts >= 0 && i >= 10) {  // past the start-up, where the reader meets the first data
            if (last >= 0) {
                EXPECT_EQ(ts, last + kCallback) << "callback " << i;
            }
            last = ts;
            ++complete;
        }
    }
    EXPECT_GE(complete, 15);
    config.takeLines();

    // --- one block is lost: the playout holds back, the reader runs dry and continues the pilot, the
    // playout then jumps the gap once.
    produce(false);
    const uint64_t lostAt = streamTime;
    streamTime += kBlock;  // the lost block
    bool sawIncomplete = false;
    for (int i = 0; i < 12; ++i) {
        produce(false);
        const int64_t ts = pull(out);
        if (ts < 0 && !sawIncomplete) {
            sawIncomplete = true;
            // The tail of this block is pilot alone, at the stream's pilot gain.
            const auto [amplitude, residual] = pilotFit(out, kCallback - 1024, kCallback);
            EXPECT_NEAR(amplitude, 0.09, 0.005);
            EXPECT_LT(residual, 0.002);
        }
    }
    EXPECT_TRUE(sawIncomplete);
    // The short blocks permitted the jump: the playout takes the whole queue.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (decoded->queuedCount() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    auto lines = config.takeLines();
    EXPECT_EQ(config.countLines(lines, "3:Buffer empty: had to jump from " + std::to_string(lostAt) + " to " +
                                           std::to_string(lostAt + kBlock)),
              1u)
        << ::testing::PrintToString(lines);
    ASSERT_EQ(config.status->losses.size(), 1u);
    EXPECT_EQ(config.status->losses[0].first, lostAt);

    // Back in step: complete blocks with timestamps that follow on again.
    last = -1;
    int completeAfter = 0;
    for (int i = 0; i < 10; ++i) {
        produce(false);
        const int64_t ts = pull(out);
        if (ts >= 0) {
            if (last >= 0) {
                EXPECT_EQ(ts, last + kCallback);
            }
            last = ts;
            ++completeAfter;
        }
    }
    EXPECT_GE(completeAfter, 8);

    // --- the stream stops for 1.5 s: after the backup time-out of 1 s the backup file player starts and
    // fades in; when the stream returns it hands back.
    testsupport::TempDir dir;
    const std::string file = playouttest::writeSoundFile(dir, "backup.wav", 1, 192000, 20000);
    config->settings.backupFile.set(file);
    config->settings.backupTimeoutSeconds.store(1);
    config->settings.settingFlags[kFlagBackupEnabled].store(true);
    for (int i = 0; i < 70; ++i) {  // 70 x 4,096 samples = 1.49 s
        produce(true);
        const int64_t ts = pull(out);
        if (i >= 10) {
            EXPECT_LT(ts, 0);  // what was buffered is played first
        }
        if (i == 40) {
            EXPECT_FALSE(player->backupPlayer().isActive());  // 0.85 s: not yet
        }
    }
    EXPECT_TRUE(player->backupPlayer().isActive());
    // The stream returns: the first complete block hands the output back (the reader first catches up
    // with the time the dropout took).
    for (int i = 0; i < 40 && player->backupPlayer().isActive(); ++i) {
        produce(false);
        pull(out);
    }
    EXPECT_FALSE(player->backupPlayer().isActive());
    player->callbackReports().deliver();
    const auto texts = config.list.texts();
    ASSERT_GE(texts.size(), 2u) << ::testing::PrintToString(texts);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Started backup file player"),
              texts.end());
    EXPECT_EQ(texts.back(), "Stopped backup file player");
}

bool waitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Blocks are played strictly in timestamp order: a gap holds the playout back until the missing block
// arrives (no jump while the output side has not run short), and timestamps wrap at 2^32.
TEST_F(PlayoutEndToEnd, HoldsBackAtAGapAndFollowsTheWrap) {
    pushBlock(0, 1600);
    ASSERT_TRUE(waitUntil([this] { return playout->blocksPlayed() == 1; }));
    pushBlock(3200, 1600);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(playout->blocksPlayed(), 1u);
    EXPECT_EQ(playout->expected(), 1600u);
    pushBlock(1600, 1600);
    ASSERT_TRUE(waitUntil([this] { return playout->blocksPlayed() == 3; }));
    EXPECT_EQ(playout->expected(), 4800u);
    // A move to just before the wrap: the next block is reached by a silent jump.
    receiver->moveOutputToTimestamp(4'294'966'296u);
    pushBlock(4'294'966'296u, 1600);
    ASSERT_TRUE(waitUntil([this] { return playout->blocksPlayed() == 4; }));
    EXPECT_EQ(playout->expected(), 600u);
    pushBlock(600, 1600);
    ASSERT_TRUE(waitUntil([this] { return playout->blocksPlayed() == 5; }));
    EXPECT_EQ(playout->expected(), 2200u);
    EXPECT_EQ(config.countLines(config.takeLines(), "had to jump"), 0u);
    EXPECT_TRUE(config.status->losses.empty());
    // Once the stream plays in step after the move, a gap is a loss again, told as such.
    pushBlock(5400, 1600);
    receiver->onSamplesPlayed(2200, 0, false);  // the sound card ran short
    ASSERT_TRUE(waitUntil([this] { return playout->blocksPlayed() == 6; }));
    EXPECT_EQ(config.countLines(config.takeLines(), "3:Buffer empty: had to jump from 2200 to 5400"), 1u);
    ASSERT_EQ(config.status->losses.size(), 1u);
    EXPECT_EQ(config.status->losses[0].first, 2200u);
}

// A switch of the modulator variant restarts the other modulator at the next block, whose RDS input then
// lags or leads the restart by a bit boundary: the two blocks of the switch say nothing about RDS
// alignment. Afterwards a real misalignment (a short block whose bit boundary lies before the last one)
// is reported again.
TEST_F(PlayoutEndToEnd, VariantSwitchKeepsRdsAlignmentQuietForTwoBlocks) {
    std::vector<float> out;
    rdsPhase = 0.25f;  // every boundary 40 samples before its block's end
    for (int i = 0; i < 12; ++i) {
        produce(false);
        pull(out);
    }
    config.takeLines();
    config->runtime.frameVariant.store(true);
    for (int i = 0; i < 12; ++i) {
        produce(false);
        pull(out);
    }
    auto lines = config.takeLines();
    EXPECT_EQ(config.countLines(lines, "in modulator (expected 0), resetting"), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(config.countLines(lines, "RDS block"), 0u) << ::testing::PrintToString(lines);

    // A block of 20 samples whose boundary lies 73 samples before its end: the generator starts afresh
    // there, and the modulator meets RDS input 40 samples ahead of what it expected.
    rdsPhase = 0.45f;
    pushBlock(streamTime, 20);
    streamTime += 20;
    rdsPhase = 0.25f;
    for (int i = 0; i < 4; ++i) {
        produce(false);
        pull(out);
    }
    lines = config.takeLines();
    EXPECT_EQ(config.countLines(lines, "3:Priming RDS block"), 1u) << ::testing::PrintToString(lines);
}

// The limiter's level for a block is the largest stream gain of the last 12 blocks: a lower gain takes
// hold only once it has lasted 12 blocks, so a single quieter block does not squeeze what follows.
TEST_F(PlayoutEndToEnd, LimiterLevelIsTheLargestOfTheLastTwelveGains) {
    std::vector<float> out;
    toneAmplitude = 0.9f;  // a composite peak of about 0.95 with the pilot
    for (int i = 0; i < 12; ++i) {
        produce(false);
        pull(out);
    }
    produce(false);
    const uint64_t lowFrom = streamTime;  // blocks from here on carry gain 0.3
    blockGain = 0.3f;
    float peakBefore = 1.0f;  // the smallest peak of the blocks 1 to 10 after the change
    float peakAfter = 0.0f;   // the largest peak from block 12 on
    int seen = 0;
    for (int i = 0; i < 24; ++i) {
        produce(false);
        const int64_t ts = pull(out);
        if (ts < 0) {
            continue;
        }
        for (uint32_t j = 0; j < kCallback; j += 512) {
            float peak = 0.0f;
            for (uint32_t q = j; q < j + 512; ++q) {
                peak = std::max(peak, std::fabs(out[q]));
            }
            const double block = (static_cast<double>(ts + j) - static_cast<double>(lowFrom)) / kBlock;
            if (block >= 1.0 && block + 512.0 / kBlock <= 10.0) {
                peakBefore = std::min(peakBefore, peak);
                ++seen;
            } else if (block >= 12.0) {
                peakAfter = std::max(peakAfter, peak);
            }
        }
    }
    ASSERT_GT(seen, 40);
    EXPECT_GT(peakBefore, 0.9f);
    EXPECT_GT(peakAfter, 0.25f);
    EXPECT_LT(peakAfter, 0.31f);
}

}  // namespace
