/*
 * Tests the backup file player from file check to mixed output, and the statistics that judge
 * short drops in the signal. The player tests write a ramp file, build a player with short
 * intervals and call read() in the role of the audio callback, so the expected samples can be
 * computed from the number of samples played. Opening and checking files happens on the player's
 * own threads and is awaited; messages for the GUI appear after reports.deliver(). The short-drop
 * tests call updateShortDrops directly, without threads or files.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "PlayoutTestSupport.h"
#include "playout/BackupFilePlayer.h"
#include "playout/CallbackReports.h"
#include "playout/SoundFile.h"
#include "support/TempDir.h"

namespace {

using playouttest::TestConfig;
using playouttest::waitFor;
using playouttest::writeSoundFile;

BackupFilePlayer::Options fastOptions(std::string library = LibsndFileLoaderImplementation::kDefaultLibrary) {
    BackupFilePlayer::Options o;
    o.libraryName = std::move(library);
    o.controlIntervalMs = 50;
    o.readerPollMs = 2;
    return o;
}

// The members are built in this order and destroyed in reverse: reports refers to the
// configuration and so goes first. A player is a local of the test body and is gone before either
// of them.
class BackupPlayerTest : public ::testing::Test {
protected:
    void useFile(const std::string& path, bool enabled = true) {
        config->settings.backupFile.set(path);
        config->settings.settingFlags[kFlagBackupEnabled].store(enabled);
    }
    // One output block as the callback would hand it over, after waiting until the ring can serve it.
    std::vector<float> block(BackupFilePlayer& player, uint32_t n, float multiplex = 0.0f) {
        // An idle player need not fill the ring, so the wait ends at once for it. During a
        // fade-out isPlaying() still holds, and the wait for samples goes on.
        EXPECT_TRUE(waitFor([&] { return player.ringAvailable() >= n || (!player.isActive() && !player.isPlaying()); }));
        // read() mixes into the buffer in place, so it is filled with the multiplex first. With
        // multiplex 1.0, file sample 0.4 and gain 0.25 the result is 0.1 + 0.75 = 0.85; an idle
        // player leaves 1.0.
        std::vector<float> out(n, multiplex);
        player.read(out.data(), n);
        return out;
    }

    testsupport::TempDir dir;
    TestConfig config;
    CallbackReports reports{*config};
};

// name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct FormatCase {
    const char* name;
    int channels;
    int rate;
    bool accepted;
};

class BackupFileFormat : public BackupPlayerTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(BackupFileFormat, CheckFileAcceptsOnlyMono192k) {
    const FormatCase& c = GetParam();
    useFile(writeSoundFile(dir, "f.wav", c.channels, c.rate, 500));
    BackupFilePlayer player(*config, &reports, fastOptions());
    // Throws away what was logged while the player was built, so that the lines below belong to
    // the check.
    config.takeLines();
    EXPECT_EQ(player.checkFile(), c.accepted);
    const auto lines = config.takeLines();
    if (c.accepted) {
        EXPECT_TRUE(lines.empty());
    } else {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "4:Unsupported format for backup file, please provide a mono file at 192kHz samplerate "
                            "(provided: " + std::to_string(c.channels) + " ch " + std::to_string(c.rate) + " Hz)");
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, BackupFileFormat,
                         ::testing::Values(FormatCase{"Mono192k", 1, 192000, true},
                                           FormatCase{"Stereo192k", 2, 192000, false},
                                           FormatCase{"Mono48k", 1, 48000, false},
                                           FormatCase{"Stereo48k", 2, 48000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BackupPlayerTest, FadesInOverOneSecondAndLoopsTheFileSeamlessly) {
    useFile(writeSoundFile(dir, "loop.wav", 1, 192000, 500));
    BackupFilePlayer player(*config, &reports, fastOptions());
    player.start();
    EXPECT_TRUE(player.isActive());
    // A fade-in counts as active but not yet as playing.
    EXPECT_FALSE(player.isPlaying());
    // The multiplex is 1.0 throughout: during the fade, out = file * g + 1 * (1 - g).
    uint32_t played = 0;
    // The fade takes 192,000 samples. 46 blocks make 188,416 and 47 make 192,512, so the 47th is
    // the one in which it ends.
    for (int b = 1; b <= 47; ++b) {
        const auto out = block(player, 4096, 1.0f);
        // The odd step looks at nine samples of a block and falls on changing places of the
        // 500-frame loop.
        for (uint32_t i = 0; i < 4096; i += 511) {
            const uint32_t k = played + i;
            const float g = std::min(1.0f, static_cast<float>(k) / 192000.0f);
            const float file = static_cast<float>(k % 500) / 1000.0f;
            EXPECT_NEAR(out[i], file * g + (1.0f - g), 1e-5f) << "block " << b << " sample " << i;
        }
        if (b == 47) {
            // 188,416 + 3,584 = 192,000, the first sample at full gain. The file is at frame 0 of
            // its loop there, so the output is exactly 0 and nothing of the multiplex is left.
            EXPECT_EQ(out[3584], static_cast<float>((played + 3584) % 500) / 1000.0f);  // g reached 1
        }
        played += 4096;
    }
    EXPECT_TRUE(player.isPlaying());
    // Playing: the file alone, a loop of 500 samples without a gap; a block longer than the play buffer
    // is served in pieces.
    const auto out = block(player, 10000, 1.0f);
    for (uint32_t i = 0; i < 10000; ++i) {
        // No tolerance, since no mixing is left. The first sample expected is 192,512 % 500 = 12,
        // thus 0.012. ASSERT ends the test at the first mismatch instead of reporting thousands.
        ASSERT_EQ(out[i], static_cast<float>((played + i) % 500) / 1000.0f) << i;
    }
    reports.deliver();
    EXPECT_EQ(config.list.texts(), (std::vector<std::string>{"Started backup file player"}));
}

TEST_F(BackupPlayerTest, StopDuringFadeInReturnsAtOnceAndStartDuringFadeOutPlays) {
    useFile(writeSoundFile(dir, "loop.wav", 1, 192000, 48000));
    BackupFilePlayer player(*config, &reports, fastOptions());
    player.start();
    block(player, 4096, 1.0f);
    // Only 4,096 of the 192,000 fade samples have been played; a stop this early goes straight to
    // idle with no fade-out.
    player.stop();
    EXPECT_FALSE(player.isActive());
    EXPECT_FALSE(player.isPlaying());
    const auto untouched = block(player, 4096, 1.0f);
    EXPECT_EQ(untouched[100], 1.0f);
    // Now play fully, stop (fade-out), and start again while fading out.
    player.start();
    // The earlier fade was dropped, so the new start needs the full 47 blocks again.
    for (int b = 0; b < 47; ++b) {
        block(player, 4096, 1.0f);
    }
    ASSERT_TRUE(player.isPlaying());
    player.stop();
    // One block into the fade-out the player is still playing but no longer active, the reverse of
    // a fade-in.
    block(player, 4096, 1.0f);
    EXPECT_TRUE(player.isPlaying());
    EXPECT_FALSE(player.isActive());
    player.start();
    EXPECT_TRUE(player.isActive());
    // A start during the fade-out counts as playing at once, with no new fade-in to wait for.
    EXPECT_TRUE(player.isPlaying());
    reports.deliver();
    EXPECT_EQ(config.list.texts().size(), 5u);  // started, stopped, started, stopped, started
}

TEST_F(BackupPlayerTest, FadeOutEndsInIdleAndTheReaderClosesTheFile) {
    useFile(writeSoundFile(dir, "loop.wav", 1, 192000, 3000));
    BackupFilePlayer player(*config, &reports, fastOptions());
    player.start();
    for (int b = 0; b < 47; ++b) {
        block(player, 4096);
    }
    player.stop();
    // The fade-out is as long as the fade-in, so 47 blocks carry it past its end as well.
    for (int b = 0; b < 47; ++b) {
        block(player, 4096, 1.0f);
    }
    EXPECT_FALSE(player.isPlaying());
    const auto after = block(player, 4096, 1.0f);
    // Idle again: the multiplex passes through unchanged.
    EXPECT_EQ(after[0], 1.0f);
}

TEST_F(BackupPlayerTest, WrongFormatFoundByTheReaderRefusesLaterStartsOnce) {
    useFile(writeSoundFile(dir, "stereo.wav", 2, 48000, 500), /*enabled=*/false);
    BackupFilePlayer player(*config, &reports, fastOptions());
    player.start();
    // start() itself does not report the wrong format; the reader finds it when it opens the file,
    // so the error comes some time later.
    ASSERT_TRUE(waitFor([&] { return player.hasError(); }));
    player.stop();
    // Clears the records of the first failure, so that the count below covers the two refused
    // starts, which must give one line between them.
    config.takeLines();
    player.start();
    player.start();
    const auto lines = config.takeLines();
    EXPECT_EQ(config.countLines(lines, "4:Backup player start requested, but cannot start because player encountered "
                                       "an error before (see log)"),
              1u);
    reports.deliver();
    ASSERT_FALSE(config.list.texts().empty());
    // The GUI wording differs from the log line for the same fault, "single-channel" here against
    // "mono" there, so a change to one text does not carry over to the other.
    EXPECT_NE(config.list.texts()[0].find("please provide a single-channel file at 192kHz samplerate (provided: 2 ch "
                                          "48000 Hz)"),
              std::string::npos);
    EXPECT_EQ(config.list.texts().back(),
              "Backup player start requested, but cannot start because player encountered an error before (see log)");
}

TEST_F(BackupPlayerTest, ControlThreadChecksARenamedFileOnceItIsStable) {
    const std::string good = writeSoundFile(dir, "good.wav", 1, 192000, 500);
    const std::string bad = writeSoundFile(dir, "bad.wav", 2, 192000, 500);
    useFile(good);
    BackupFilePlayer player(*config, &reports, fastOptions());
    // Nobody calls start() or checkFile() here: the player has to notice the new path by itself,
    // and a good file must clear the error again.
    config->settings.backupFile.set(bad);
    ASSERT_TRUE(waitFor([&] { return player.hasError(); }));
    config->settings.backupFile.set(good);
    ASSERT_TRUE(waitFor([&] { return !player.hasError(); }));
}

TEST_F(BackupPlayerTest, WithoutTheLibraryEveryOpenFailsWithItsText) {
    useFile(writeSoundFile(dir, "loop.wav", 1, 192000, 500));
    BackupFilePlayer player(*config, &reports, fastOptions("libsndfile-not-installed.so.9"));
    EXPECT_FALSE(player.checkFile());
    EXPECT_FALSE(player.checkFile());
    const auto lines = config.takeLines();
    // Two of the three come from the calls above, the third from the player itself. A failed open
    // is thus logged anew each time, unlike a refused start.
    EXPECT_EQ(config.countLines(lines, "5:Failed to open backup file: Libsndfile not available"), 3u);

    SoundFile file("libsndfile-not-installed.so.9");
    EXPECT_TRUE(file.close());  // nothing open
}

TEST(SoundFile, MissingFileGivesTheSystemText) {
    SoundFile file;
    EXPECT_FALSE(file.open("/nonexistent/backup.wav"));
    // 2 is ENOENT on Linux, whose system text is the one expected below.
    EXPECT_EQ(file.systemError, 2);
    EXPECT_EQ(file.errorText(), "No such file or directory");
}

TEST(ShortDrops, OneIncompleteBlockAfterACleanRun) {
    ShortDropStats stats;
    ShortDropSettings settings;
    float fraction = 0.0f;
    // 1,000 complete blocks of 4,096 / 192,000 = 0.02133 s each, about 21 s without a drop, leave
    // the credit at exactly 1.
    for (int i = 0; i < 1000; ++i) {
        updateShortDrops(stats, true, 4096, 192000, settings, fraction);
    }
    EXPECT_EQ(stats.dropCredit, 1.0f);
    updateShortDrops(stats, false, 4096, 192000, settings, fraction);
    // The incomplete block costs four times its own length: 1 - 4 * 0.021333 = 0.91467.
    EXPECT_NEAR(stats.dropCredit, 0.91467f, 1e-5f);
    EXPECT_NEAR(stats.silenceSeconds, 0.44788f, 1e-5f);
    EXPECT_NEAR(stats.silenceAtLastDrop, 0.44788f, 1e-5f);
    EXPECT_NEAR(stats.dropTally, 0.42663f, 1e-5f);
    EXPECT_NEAR(stats.dropTally / 5.0f, 0.085326f, 1e-6f);
    // The fraction is the silence relative to the window of 180 s: 0.44788 / 180 = 0.0024882.
    EXPECT_NEAR(fraction, 0.0024882f, 1e-7f);
    // A block of 0 samples changes nothing.
    const ShortDropStats before = stats;
    updateShortDrops(stats, true, 0, 192000, settings, fraction);
    EXPECT_EQ(stats.dropCredit, before.dropCredit);
    EXPECT_EQ(stats.silenceSeconds, before.silenceSeconds);
    EXPECT_EQ(stats.dropTally, before.dropTally);
    // A window lowered to a third scales what was gathered; raising it back changes nothing.
    settings.window = 60.0f;
    // A block of 0 samples adds no time but still applies the changed window: 0.44788 becomes
    // 0.14929.
    updateShortDrops(stats, true, 0, 192000, settings, fraction);
    EXPECT_NEAR(stats.silenceSeconds, before.silenceSeconds / 3.0f, 1e-6f);
    EXPECT_NEAR(stats.dropTally, before.dropTally / 3.0f, 1e-6f);
    settings.window = 180.0f;
    // Taken after the scaling, as this is the value that must survive the return to 180 s.
    const ShortDropStats third = stats;
    updateShortDrops(stats, true, 0, 192000, settings, fraction);
    EXPECT_EQ(stats.silenceSeconds, third.silenceSeconds);
}

TEST(ShortDrops, VerdictTable) {
    struct Row {
        bool ruleOn;
        float silence;
        float tally;
        ShortDropVerdict verdict;
    };
    // W 100, A 1 (dropCount = tally), on 0.3, off 0.2, minimum 2.5.
    const Row rows[] = {{false, 50.0f, 10.0f, ShortDropVerdict::release}, {true, 31.0f, 3.0f, ShortDropVerdict::forceOn},
                        {true, 31.0f, 2.0f, ShortDropVerdict::hold},       {true, 25.0f, 1.7f, ShortDropVerdict::hold},
                        {true, 25.0f, 1.6f, ShortDropVerdict::release},    {true, 10.0f, 9.0f, ShortDropVerdict::release}};
    for (const Row& row : rows) {
        ShortDropStats stats;
        stats.dropCredit = 1.0f;
        stats.silenceSeconds = row.silence;
        stats.dropTally = row.tally;
        stats.silenceAtLastDrop = 0.0f;
        // Filled by position: rule switch, window, A, on limit, off limit, minimum.
        ShortDropSettings settings{row.ruleOn, 100.0f, 1.0f, 0.3f, 0.2f, 2.5f};
        float fraction = 0.0f;
        // With 0 samples no time passes, so the verdict rests on the values set in the row.
        EXPECT_EQ(updateShortDrops(stats, true, 0, 192000, settings, fraction), row.verdict)
            << row.silence << " " << row.tally;
    }
}

// Whether a start plays the file from its first frame or goes on where the last play stopped: a rewind
// time of 0 always starts over (whatever the system clock did), a pause of at least the rewind time
// starts over, a shorter one goes on, and a rewind time of 86,399 s or more (the 24 hours of the
// setting) never starts over.
TEST_F(BackupPlayerTest, RewindRuleDecidesOnTheLengthOfThePause) {
    struct Case {
        int32_t rewindSeconds;
        int64_t pauseTicks;
        bool startsOver;
    };
    // The clock counts in ticks of 100 ns.
    constexpr int64_t kSecond = 10'000'000;
    const Case cases[] = {
        {0, 0, true},
        {0, -60 * kSecond, true},  // the system clock was set back meanwhile
        {3600, 3600 * kSecond - 1, false},
        {3600, 3600 * kSecond, true},
        {86398, 86398 * kSecond, true},
        {86399, 100 * 86400 * kSecond, false},
    };
    // 4,096 is no multiple of 1,000, so going on (frame 96 of the loop) and starting over (frame
    // 0) give different samples.
    useFile(writeSoundFile(dir, "loop.wav", 1, 192000, 1000));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rewindSeconds << " s, pause " << c.pauseTicks);
        config->settings.backupRewindSeconds.store(c.rewindSeconds);
        // Declared before the player, whose threads read both through the function below, so they
        // outlive it. The start value is large enough for the negative pause to stay above zero.
        std::atomic<int64_t> clock{5'000'000 * kSecond};
        std::atomic<int> clockReads{0};
        BackupFilePlayer::Options options = fastOptions();
        options.systemClock = [&] {
            ++clockReads;
            return clock.load();
        };
        BackupFilePlayer player(*config, &reports, options);
        player.start();
        // Far less than the fade length, so the stop below leads to idle directly.
        block(player, 4096);
        // Stopped during the fade-in: idle at once; the reader closes the file and notes the stop time.
        const int before = clockReads.load();
        player.stop();
        ASSERT_TRUE(waitFor([&] { return clockReads.load() > before; }));
        clock += c.pauseTicks;
        player.start();
        // Fading in from a silent multiplex: out[i] = file[p + i] * i / 192000, the file holding
        // (k % 1000) / 1000 at frame k; p is 0 after a rewind and 4,096 where the first play stopped.
        const auto out = block(player, 4096);
        // The position follows what was played, even if the reader had already fetched further
        // frames.
        const uint32_t p = c.startsOver ? 0 : 4096;
        for (uint32_t i : {1u, 517u, 1999u, 4095u}) {
            const float g = static_cast<float>(i) / 192000.0f;
            // At i = 517 starting over gives 0.517 * 517 / 192,000 = 0.00139, going on gives 0.613
            // * 517 / 192,000 = 0.00165, far apart for this tolerance.
            EXPECT_NEAR(out[i], static_cast<float>((p + i) % 1000) / 1000.0f * g, 1e-6f) << "sample " << i;
        }
        player.stop();
    }
}

}  // namespace
