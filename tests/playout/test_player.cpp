/*
 * Checks a SonmarixPlayer from the sound card's side: a test puts samples into the output buffer,
 * pulls blocks with getSamples and looks at the returned timestamp, the block's contents and the
 * backup player's state. The fixture builds a new player for each test, on settings the test can
 * still change and on a clock that moves only when the test moves it, so time-outs are exact to
 * the nanosecond. Several tests first pull zero samples, which settles the output delay before any
 * data is written. The restart test takes the longer path, from the modulator through
 * feedOutputChunk into the buffer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "PlayoutTestSupport.h"
#include "codec/SampleHook.h"
#include "fft/Fft.h"
#include "playout/SonmarixPlayer.h"

namespace {

using playouttest::TestConfig;

// Fills a block with one value, so a single sample of the output shows which of two tone buffers
// was played.
class ConstantTone final : public ToneSource {
public:
    explicit ConstantTone(float value) : value(value) {}
    void read(float* out, uint32_t n) override { std::fill(out, out + n, value); }
    float value;
};

class PlayerTest : public ::testing::Test {
protected:
    // The player's clock and its callback capture this fixture, so a test steers time by changing
    // now and finds every reported block in reported. A failed assertion here keeps the test body
    // from running.
    void SetUp() override {
        ASSERT_TRUE(fftInitAllOrders());
        config->settings.outputDelaySeconds.store(0.125f);
        player = std::make_unique<SonmarixPlayer>(*config, playouttest::testPlayerOptions([this] { return now; }));
        player->outputBuffer().setFillControl(false);
        player->playbackCallback = [this](Timestamp t, uint32_t n, bool complete) {
            reported.push_back({t, n, complete});
        };
    }

    // Writes count samples at ts straight into the output buffer, as the chunk feed would.
    void writeSamples(Timestamp ts, uint32_t count) {
        // A constant 0.25 makes samples from the output buffer easy to tell from a tone or from a
        // pilot.
        std::vector<float> mpx(count, 0.25f);
        std::vector<float> phase(count, 0.0f);
        player->outputBuffer().write(ts, mpx.data(), phase.data(), count);
    }

    struct Report {
        Timestamp t;
        uint32_t n;
        bool complete;
    };
    // Declared before the player, which is built on this configuration: members are destroyed in
    // reverse order, so the player goes first.
    TestConfig config;
    // Nanoseconds, read by the player through the lambda given in SetUp.
    int64_t now = 0;
    std::unique_ptr<SonmarixPlayer> player;
    std::vector<Report> reported;
};

TEST_F(PlayerTest, FreshPlayerState) {
    EXPECT_TRUE(player->isUsable());
    EXPECT_TRUE(player->useModulator8192.load());
    EXPECT_EQ(player->quietRdsBlocks, 0);
    EXPECT_EQ(player->getStreamSpeed(), -1.0);
    // A timestamp of -1 marks an entry that has not been written; the restart test searches by the
    // same mark.
    EXPECT_EQ(player->outputBuffer().entry(0).timestamp, -1);
    EXPECT_EQ(player->outputBuffer().entry(5'759'999).timestamp, -1);
}

TEST_F(PlayerTest, CompleteBlockReturnsItsTimestampAndReportsThePosition) {
    std::vector<float> out(8000);
    player->getSamples(out.data(), 0);  // settles the delay; count 0 is complete and changes no statistic
    EXPECT_EQ(player->backupPlayer().shortDrops.dropCredit, 0.0f);
    writeSamples(0, 8192);
    EXPECT_EQ(player->getSamples(out.data(), 4096), 0);
    EXPECT_EQ(out[0], 0.25f);
    // The zero-sample call is reported too, so the 4,096-sample block is the second report. It
    // leaves 4,096 of the 8,192 written samples, too few for the 8,000 asked for next.
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_TRUE(reported[1].complete);
    EXPECT_EQ(reported[1].n, 4096u);
    // A short block: -1, reported incomplete.
    EXPECT_EQ(player->getSamples(out.data(), 8000), -1);
    EXPECT_FALSE(reported.back().complete);
}

// The buffer holds 8,192 samples for a block of 4,096, so the -1 comes from the forced backup and
// not from a shortage.
TEST_F(PlayerTest, ForcedBackupStartsAtOnceAndEveryBlockReturnsMinusOne) {
    config->settings.settingFlags[kFlagBackupEnabled].store(true);
    config->settings.settingFlags[kFlagBackupForce].store(true);
    std::vector<float> out(4096);
    player->getSamples(out.data(), 0);
    writeSamples(0, 8192);
    EXPECT_EQ(player->getSamples(out.data(), 4096), -1);
    EXPECT_TRUE(player->backupPlayer().isActive());
}

TEST_F(PlayerTest, DropoutStartsTheBackupAfterItsTimeoutAndACompleteBlockStopsIt) {
    config->settings.settingFlags[kFlagBackupEnabled].store(true);
    config->settings.backupTimeoutSeconds.store(2);
    std::vector<float> out(4096);
    now = 1'000'000'000;
    player->getSamples(out.data(), 4096);  // empty: the dropout timer starts
    // One nanosecond short of the 2 s time-out, so the backup must still be off; the single
    // nanosecond added next reaches the limit exactly and starts it.
    now += 1'999'999'999;
    player->getSamples(out.data(), 4096);
    EXPECT_FALSE(player->backupPlayer().isActive());
    now += 1;
    player->getSamples(out.data(), 4096);
    EXPECT_TRUE(player->backupPlayer().isActive());
    writeSamples(0, 100000);
    // Even a block of zero samples counts as complete once data is there, which is enough to stop
    // the backup.
    player->getSamples(out.data(), 0);
    EXPECT_FALSE(player->backupPlayer().isActive());
}

TEST_F(PlayerTest, ShortDropRuleHoldsWithoutStartingWhenBackupIsDisabled) {
    config->settings.settingFlags[kFlagBackupOnShortDrops].store(true);
    config->settings.dropoutWindowSeconds.store(100.0f);
    config->settings.secondsPerDropout.store(1.0f);
    config->settings.forceOnLevel.store(0.3f);
    config->settings.allowOffLevel.store(0.2f);
    // 31 s of silence in a window of 100 s gives a loss level of 0.31, just above the force-on
    // level of 0.3. The rule therefore holds and the block returns -1, yet the backup stays off
    // because its own flag is not set.
    player->backupPlayer().shortDrops.silenceSeconds = 31.0f;
    player->backupPlayer().shortDrops.dropTally = 3.0f;
    player->backupPlayer().shortDrops.dropCredit = 1.0f;
    player->backupPlayer().shortDrops.lastWindow = 100.0f;
    player->backupPlayer().shortDrops.lastAllowance = 1.0f;
    std::vector<float> out(16);
    EXPECT_EQ(player->getSamples(out.data(), 0), -1);  // complete, but forceOn
    EXPECT_FALSE(player->backupPlayer().isActive());
    EXPECT_NEAR(config->backupLossLevel.load(), 0.31f, 1e-6f);
}

TEST_F(PlayerTest, TestToneReplacesTheWholeBlockFromTheActiveVariantsBuffer) {
    // The first buffer belongs to the 1,024-sample modulator and the second to the 8,192-sample
    // one, which a fresh player uses: hence 0.8 at first, and 0.1 once useModulator8192 is
    // cleared.
    player->setToneBuffers(std::make_unique<ConstantTone>(0.1f), std::make_unique<ConstantTone>(0.8f));
    config->settings.settingFlags[kFlagTestTone].store(true);
    // The first hook sees the block from the output buffer, the second the block that goes out.
    auto before = std::make_shared<SampleHistoryRing>(65536);
    auto after = std::make_shared<SampleHistoryRing>(65536);
    config->sampleHooks[3] = std::make_shared<InterfaceSampleHook>(before);
    config->sampleHooks[4] = std::make_shared<InterfaceSampleHook>(after);
    std::vector<float> out(5000);  // longer than the backup player's buffer: served in pieces
    player->getSamples(out.data(), 0);
    writeSamples(0, 8192);
    player->getSamples(out.data(), 5000);
    EXPECT_EQ(out[0], 0.8f);
    EXPECT_EQ(out[4999], 0.8f);
    // The rings hold samples scaled by 32,768, so 0.25 is stored as 8,192.
    EXPECT_EQ(before->samples.load()[0], 0.25f * 32768.0f);
    EXPECT_EQ(after->samples.load()[0], 0.8f * 32768.0f);
    config->sampleHooks[3].reset();
    config->sampleHooks[4].reset();
    player->useModulator8192.store(false);
    player->getSamples(out.data(), 100);
    EXPECT_EQ(out[0], 0.1f);
}

TEST_F(PlayerTest, RestartFadeStartsFromTheBarePilot) {
    // Drive the 1,024-sample modulator with silent planes until it has output, then feed one chunk.
    player->useModulator8192.store(false);
    player->applyResetParameters(0.09f, false);
    auto& modulator = player->modulator1024();
    modulator.setPilotEnabled(true);
    std::vector<float> planes(5 * 4096, 0.0f);
    std::vector<float> rds(4096, 0.0f);
    for (uint64_t ts = 0; ts < 4 * 4096; ts += 4096) {
        // The pilot advances 19000/192000 of a turn per sample, and fmod keeps the phase within
        // one turn, so it runs on unbroken from one block of 4,096 to the next.
        modulator.process(ts, planes.data(), 4096, 4096, std::fmod(ts * 19000.0 / 192000.0, 1.0), ts + 4096, 1.0f);
        modulator.addRdsSamples(rds.data(), 4096, ts, 1.0f);
    }
    // Discards the lines logged so far, so that the count below covers only what feedOutputChunk
    // logs.
    config.takeLines();
    player->feedOutputChunk();
    EXPECT_FALSE(modulator.restartPending);
    const uint32_t w = player->outputBuffer().writePosition();
    ASSERT_GT(w, 0u);
    // The first sample written is the pilot alone at its phase: 0.09 sin(2 pi phase) from the table.
    uint32_t first = 0;
    // Skips entries still marked -1. The loop has no bound of its own and relies on the chunk
    // having been written.
    while (player->outputBuffer().entry(first).timestamp < 0) {
        ++first;
    }
    const auto e = player->outputBuffer().entry(first);
    EXPECT_NEAR(e.mpx, 0.09f * std::sin(2.0 * M_PI * e.phase), 1e-4f);
    const auto lines = config.takeLines();
    EXPECT_EQ(config.countLines(lines, "2:Stream reset - Resuming playback"), 1u);
    // The restart is announced once: a second chunk must not log it again.
    player->feedOutputChunk();
    EXPECT_EQ(config.countLines(config.takeLines(), "Stream reset"), 0u);
}

}  // namespace

namespace {

// Nothing is written to the output buffer here, so the tone has to fill a block that would
// otherwise come up short. The peak must be above silence and within full scale.
TEST_F(PlayerTest, BuiltInToneBuffersPlayTheTestTone) {
    config->settings.settingFlags[kFlagTestTone].store(true);
    std::vector<float> out(8192, 0.0f);
    player->getSamples(out.data(), 8192);
    float peak = 0.0f;
    for (float v : out) {
        ASSERT_TRUE(std::isfinite(v));
        peak = std::max(peak, std::fabs(v));
    }
    EXPECT_GT(peak, 0.001f);
    EXPECT_LE(peak, 1.0f);
}

}  // namespace
