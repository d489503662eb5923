/*
 * Checks the monitor path from both ends: a player that demodulates blocks into a stereo ring, and
 * the feed step that keeps a sound-card stream in line with the settings before passing samples
 * on. Input goes through write() into the demodulator, finished frames land at writeCount, and
 * take() removes them at readCount. Both counters run on as frame totals, and their difference is
 * the fill. The tests set counters, settings and the demodulator's input directly, then compare
 * exact positions. A write of zero samples serves as a way to apply settings or drain waiting
 * input without adding any.
 */
#include "playout/MonitoringPlayer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fft/Fft.h"
#include "log/SonmarixInstanceConfig.h"
#include "playout/MonitorOutputControl.h"
#include "support/CaptureSink.h"

namespace {

class MonitorPlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The FFT set-up comes before the player, which owns a demodulator; a failed assertion
        // here makes GoogleTest skip the test body.
        ASSERT_TRUE(fftInitAllOrders());
        config = std::make_unique<SonmarixInstanceConfig>([](SettingsPaths&) {});
        player = std::make_unique<MonitoringPlayer>(config.get(), 192000);
    }
    // Counts are in frames, so the buffer holds two floats for each. The capacity is the caller's
    // to supply and has to match the delay in force: 384,000 for 1 s at 192 kHz.
    std::vector<float> takeAll(uint32_t count, uint32_t capacity) {
        std::vector<float> stereo(2 * static_cast<size_t>(count));
        player->take(stereo.data(), count, capacity);
        return stereo;
    }
    // Declared before the player so that it is destroyed after it: the player is given only a raw
    // pointer to this object.
    std::unique_ptr<SonmarixInstanceConfig> config;
    std::unique_ptr<MonitoringPlayer> player;
};

// Capacity is twice the delay in frames, with the delay capped at 7.5 s and the result never below
// one. For example, 0.022 s x 192,000 x 2 = 8,448, while 10 s gives the same 2,880,000 as 7.5 s. A
// tiny, zero, negative or NaN delay ends at 1, so the ring is never empty.
TEST(MonitorRing, Capacity) {
    struct Case {
        float delay;
        uint32_t rate;
        uint32_t capacity;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const Case& c : {Case{1.0f, 192000, 384000}, Case{0.022f, 192000, 8448}, Case{7.5f, 192000, 2880000},
                          Case{10.0f, 192000, 2880000}, Case{1e-7f, 192000, 1}, Case{0.0f, 192000, 1},
                          Case{-1.0f, 192000, 1}, Case{nan, 192000, 1}, Case{1.0f, 48000, 96000}}) {
        EXPECT_EQ(MonitoringPlayer::ringCapacity(c.delay, c.rate), c.capacity) << c.delay << " " << c.rate;
    }
}

TEST_F(MonitorPlayerTest, StartsOneSecondBehindTheWriterOnSilence) {
    EXPECT_EQ(player->readCount.load(), 0u);
    EXPECT_EQ(player->writeCount.load(), 192000u);
    // Half of the 384,000-frame ring, which leaves as much room ahead of the writer as there is
    // silence behind it.
    EXPECT_EQ(player->fill(), 192000u);
    EXPECT_EQ(player->demodulator().sampleRate, 192000u);
    EXPECT_EQ(player->demodulator().audioBand.zeroStart, 816u);
    const std::vector<float> taken = takeAll(192000, 384000);
    for (float v : taken) {
        ASSERT_EQ(v, 0.0f);
    }
    EXPECT_EQ(player->readCount.load(), 192000u);
}

TEST_F(MonitorPlayerTest, ResyncPutsTheWriterHalfARingAhead) {
    // Moves the reader off zero so that the resync shows what it counts from: the reader's 5,000,
    // not the writer's old 192,000.
    takeAll(5000, 384000);
    player->write(nullptr, 0, true);
    EXPECT_EQ(player->writeCount.load(), 5000u + 192000u);
    // The cap applies here too: 7.5 s makes a ring of 2,880,000 frames, and half of it is
    // 1,440,000.
    config->settings.outputDelaySeconds = 10.0f;
    player->write(nullptr, 0, true);
    EXPECT_EQ(player->writeCount.load(), 5000u + 1440000u);
    // Without resync nothing moves.
    player->write(nullptr, 0, false);
    EXPECT_EQ(player->writeCount.load(), 5000u + 1440000u);
}

TEST_F(MonitorPlayerTest, DeemphasisFollowsTheSettingAndRebuildsOnlyOnChange) {
    mpx::MPXD& d = player->demodulator();
    config->settings.deemphasis = 1;
    player->write(nullptr, 0, false);
    EXPECT_EQ(d.deemphasisMode, 1);
    // A 50 µs first-order roll-off at 3,000 Hz gives 1 / sqrt(1 + 0.9425²) = 0.7277; with 4,096
    // points across 192 kHz, 3,000 Hz is entry 64.
    EXPECT_NEAR(d.deemphasisTable[64], 0.7277f, 1e-4);
    config->settings.deemphasis = 2;
    player->write(nullptr, 0, false);
    EXPECT_EQ(d.deemphasisMode, 2);
    // The same sum with 75 µs at 15,000 Hz, entry 320: 1 / sqrt(1 + 7.069²) = 0.1401.
    EXPECT_NEAR(d.deemphasisTable[320], 0.1401f, 1e-4);
    d.deemphasisTable[100] = 9.0f;  // a rebuild would overwrite it
    player->write(nullptr, 0, false);
    EXPECT_EQ(d.deemphasisTable[100], 9.0f);
    config->settings.deemphasis = 5;  // unknown: none
    player->write(nullptr, 0, false);
    EXPECT_EQ(d.deemphasisMode, 0);
    EXPECT_NEAR(d.deemphasisTable[100], 1.0f, 1.2e-7f);
    // Even without de-emphasis the table is not flat throughout: this entry, just past the middle
    // of 4,096, stays zero.
    EXPECT_EQ(d.deemphasisTable[2049], 0.0f);
}

TEST_F(MonitorPlayerTest, EachWriteDrainsTheDemodulatorIntoTheRing) {
    std::vector<float> mpx(4096);
    for (size_t i = 0; i < mpx.size(); ++i) {
        // A tone of about 306 Hz at 192 kHz, so that the frames compared below are not mere
        // silence.
        mpx[i] = 0.25f * std::sin(0.01f * static_cast<float>(i));
    }
    // 1,000 waiting plus a block of 4,096: one block, 3,072 frames, 2,024 left waiting.
    player->demodulator().inputBuffer.write(mpx.data(), 1000);
    player->write(mpx.data(), 4096, false);
    EXPECT_EQ(player->writeCount.load(), 192000u + 3072u);
    EXPECT_EQ(player->demodulator().inputBuffer.available(), 2024u);
    // n = 0 still moves finished frames: 2,024 + 3,072 waiting make one more block.
    player->demodulator().inputBuffer.write(mpx.data(), 3072);
    player->write(nullptr, 0, false);
    EXPECT_EQ(player->writeCount.load(), 192000u + 6144u);

    // The frames land at the write position, left and right as the demodulator made them.
    mpx::MPXD reference(nullptr);
    // The reference takes the same samples in the same order but in one write, so a match also
    // shows that the split into writes does not matter. It gets no setting from the config, so
    // exact equality needs the fixture's default de-emphasis to equal a new demodulator's.
    reference.setSampleRate(192000);
    std::vector<float> fed(1000 + 4096 + 3072);
    std::copy(mpx.begin(), mpx.begin() + 1000, fed.begin());
    std::copy(mpx.begin(), mpx.end(), fed.begin() + 1000);
    std::copy(mpx.begin(), mpx.begin() + 3072, fed.begin() + 5096);
    reference.inputBuffer.write(fed.data(), static_cast<uint32_t>(fed.size()));
    std::vector<mpx::MPXDFrame> frames(4096);
    std::vector<float> expected;
    // Pulls until no whole block is left: 8,168 samples give two blocks of 3,072 frames and leave
    // 2,024 waiting.
    for (uint32_t c; (c = reference.pullFrames(frames.data(), 4096)) > 0;) {
        for (uint32_t i = 0; i < c; ++i) {
            expected.push_back(frames[i].left);
            expected.push_back(frames[i].right);
        }
    }
    ASSERT_EQ(expected.size(), 2u * 6144u);
    const std::vector<float> taken = takeAll(192000 + 6144, 384000);
    for (size_t i = 0; i < expected.size(); ++i) {
        // The first 192,000 frames taken are the initial silence, two floats each, so the
        // demodulated audio starts at float 384,000.
        ASSERT_EQ(taken[2 * 192000 + i], expected[i]) << i;
    }
}

TEST_F(MonitorPlayerTest, TakenEntriesReadAsSilenceAfterwards) {
    // Position 192,000 is the first one after the initial silence. The write count is then set by
    // hand to 192,001 so that the fill covers this one frame.
    player->place(192000, 0.5f, -0.25f, 384000);
    player->writeCount = 192001;
    std::vector<float> stereo = takeAll(192001, 384000);
    EXPECT_EQ(stereo[2 * 192000], 0.5f);
    EXPECT_EQ(stereo[2 * 192000 + 1], -0.25f);
    // A resync that puts the writer back reads the same slot again: it was cleared when taken.
    player->readCount = 192000;
    stereo = takeAll(1, 384000);
    EXPECT_EQ(stereo[0], 0.0f);
    EXPECT_EQ(stereo[1], 0.0f);
}

// The feed's monitor step.
class RecordingStream : public MonitorStream {
public:
    bool isEnabled() const override { return enabled; }
    int32_t deviceIndex() const override { return index; }
    void start() override {
        enabled = true;
        ++starts;
        // Keeps the index as it was at the start, which shows whether a device change came before
        // or after it; the final index alone could not tell.
        startedOn = index;
    }
    void stop() override {
        enabled = false;
        ++stops;
    }
    void changeDevice(int32_t i) override {
        index = i;
        // Counts calls even when the index stays the same, so a needless change to the current
        // device shows up.
        ++changes;
    }
    bool enabled = false;
    int32_t index = 0;
    int starts = 0;
    int stops = 0;
    int changes = 0;
    // A value that no case uses as a device index, so it can only mean that start() was not
    // called.
    int32_t startedOn = -100;
};

TEST_F(MonitorPlayerTest, FeedKeepsTheStreamInStepWithTheSettings) {
    struct Case {
        bool on;
        bool enabled;
        int32_t streamIndex;
        int32_t setting;
        int starts, stops, changes;
        int32_t indexAfter;
        bool written;
        // The device the stream was started on (-100: not started).
        int32_t startedOn;
    };
    // Each row gives the switch, the stream's state and index, and the chosen device, then the
    // expected calls. The setting matters only when it is switched on and not negative: the last
    // row asks for device 7, yet the stopped stream keeps index 2.
    const Case cases[] = {
        {true, false, 0, -1, 0, 0, 0, 0, true, -100},  // negative index: stays stopped, still demodulated
        {true, false, 2, 2, 1, 0, 0, 2, true, 2},      // started on its own device
        {true, false, -1, 3, 1, 0, 1, 3, true, 3},     // built before the settings: given the device, then started
        {true, true, 2, 5, 0, 0, 1, 5, true, -100},    // running, moved
        {true, true, 2, -1, 0, 0, 0, 2, true, -100},   // running, negative index keeps the device
        {true, true, 2, 2, 0, 0, 0, 2, true, -100},    // nothing to do
        {false, true, 2, 2, 0, 1, 0, 2, false, -100},  // switched off: stopped, nothing demodulated
        {false, false, 2, 7, 0, 0, 0, 2, false, -100},
    };
    std::vector<float> chunk(100, 0.0f);
    for (const Case& c : cases) {
        RecordingStream stream;
        stream.enabled = c.enabled;
        stream.index = c.streamIndex;
        config->settings.settingFlags[kFlagMonitorOutput] = c.on;
        config->settings.monitorDevice = c.setting;
        // The player is shared by the cases and its input piles up, so each case measures only its
        // own increase. Six cases and the call without a stream add 700 samples in all, too few
        // for a block to be taken out and upset the difference.
        const uint32_t before = player->demodulator().inputBuffer.available();
        feedMonitorOutput(*config, &stream, *player, chunk.data(), 100, false);
        EXPECT_EQ(stream.starts, c.starts) << c.on << " " << c.setting;
        EXPECT_EQ(stream.stops, c.stops) << c.on << " " << c.setting;
        EXPECT_EQ(stream.changes, c.changes) << c.on << " " << c.setting;
        EXPECT_EQ(stream.index, c.indexAfter) << c.on << " " << c.setting;
        EXPECT_EQ(stream.startedOn, c.startedOn) << c.on << " " << c.setting;
        EXPECT_EQ(player->demodulator().inputBuffer.available() - before, c.written ? 100u : 0u);
    }
    // Without a sound-card layer the demodulator is still fed.
    config->settings.settingFlags[kFlagMonitorOutput] = true;
    const uint32_t before = player->demodulator().inputBuffer.available();
    feedMonitorOutput(*config, nullptr, *player, chunk.data(), 100, false);
    EXPECT_EQ(player->demodulator().inputBuffer.available() - before, 100u);
}

// Builds its own config so that the sink is attached and the logger enabled before the player
// exists; a record logged while the player is built would count too.
TEST(MonitorFeed, LogsTheDeviceChangeOnce) {
    ASSERT_TRUE(fftInitAllOrders());
    auto config = std::make_unique<SonmarixInstanceConfig>([](SettingsPaths&) {});
    auto capture = std::make_shared<testsupport::CaptureSink>(false);
    config->logger().addSink(capture);
    config->logger().enable();
    MonitoringPlayer player(config.get(), 192000);
    RecordingStream stream;
    stream.enabled = true;
    stream.index = 2;
    config->settings.settingFlags[kFlagMonitorOutput] = true;
    config->settings.monitorDevice = 5;
    std::vector<float> chunk(64, 0.0f);
    // The first pass moves the stream from 2 to 5; the other two find it already there and must
    // neither move it nor log again.
    for (int i = 0; i < 3; ++i) {
        feedMonitorOutput(*config, &stream, player, chunk.data(), 64, false);
    }
    // Gives waitFor() a second record to wait for, logged after the last feed, before the captured
    // records are read.
    config->logger().log(1, SonmarixLogger::kInfo, "{}", "end");
    ASSERT_TRUE(capture->waitFor(2));
    const auto records = capture->captured();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(std::string(records[0].text), "Changing soundcard to index 5\n");
    EXPECT_EQ(records[0].level, SonmarixLogger::kInfo);
    EXPECT_EQ(stream.changes, 1);
    config->logger().stop();
}

}  // namespace
