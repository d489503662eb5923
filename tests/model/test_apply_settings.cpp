/*
 * Checks how the settings application turns decoder settings into configuration fields and calls
 * on the decoder. A test changes the settings, runs a pass and compares the recorded calls and the
 * configuration with what is expected. The applier remembers what it pushed in a cache, so many
 * tests run a first pass to get the start-up calls out of the way and then look only at the effect
 * of one change. Further tests cover switching off, which resets that cache, conversions at their
 * limits, stream keys, missing sources and calls from two threads.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "model/DecoderModelTestSupport.h"
#include "support/CaptureSink.h"

namespace {

using Calls = std::vector<std::string>;
using modeltest::RecordingTarget;

// Wires settings, recording target and applier together without a model. The order of the members
// matters: the target refers to the configuration inside settings, and the applier to both, so
// each is destroyed before what it refers to.
struct ApplyFixture {
    ApplyFixture() {
        const std::string home = dir.str();
        settings = std::make_unique<ModelCommon>([home](SettingsPaths& paths) { paths.initFrom(home.c_str(), "", nullptr); });
        target = std::make_unique<RecordingTarget>(*settings->config);
        applier = std::make_unique<DecoderSettingsApplier>(*settings->decoderSettings, *settings->config, *target);
    }

    Calls apply() {
        applier->applyNetworkSettings();
        // Taking the list also empties it, so the result of a later pass does not repeat earlier
        // calls.
        return target->take();
    }

    bool flag(SettingFlag f) { return out().settingFlags[f].load(); }
    // s() is the side a test writes, out() the side the applier pushes to. keyPresent is the
    // exception: it lives in the settings but is a result of the pass.
    DecoderSettings& s() { return *settings->decoderSettings; }
    InstanceSettings& out() { return settings->config->settings; }

    testsupport::TempDir dir;
    std::unique_ptr<SonmarixParameters> settings;
    std::unique_ptr<RecordingTarget> target;
    std::unique_ptr<DecoderSettingsApplier> applier;
};

// What a first pass with default settings calls, in order: the sound card, the port on source 1,
// and the switch-on last.
const Calls kStart = {"setSoundcard 0", "listen 1 8854", "enable 1"};

TEST(ApplySettings, FirstApplicationPushesWhatDiffersFromTheInitialCacheAndThenNothing) {
    ApplyFixture f;
    InstanceSettings& out = f.out();
    // Values whose defaults equal the initial cache are not pushed: marks show they stay untouched.
    out.forceOnLevel = -7.0f;
    out.allowOffLevel = -7.0f;
    out.dropoutWindowSeconds = -7.0f;
    out.secondsPerDropout = -7.0f;
    out.minimumDropouts = -7.0f;
    out.tiltRc = -7.0f;
    out.monitorVolume = -7.0f;
    out.backupRewindSeconds = -7;
    out.gpsSerialPort = -7;
    out.loopbackChannel[0] = -7;
    out.testToneType = -7;
    out.testToneHz = -7.0f;
    // Both switches are off in the settings, so a flag that is still true after the pass shows
    // that it was not written.
    out.settingFlags[kFlagMonitorOutput] = true;
    out.settingFlags[kFlagTestTone] = true;

    EXPECT_EQ(f.apply(), kStart);

    EXPECT_EQ(out.forceOnLevel.load(), -7.0f);
    EXPECT_EQ(out.allowOffLevel.load(), -7.0f);
    EXPECT_EQ(out.dropoutWindowSeconds.load(), -7.0f);
    EXPECT_EQ(out.secondsPerDropout.load(), -7.0f);
    EXPECT_EQ(out.minimumDropouts.load(), -7.0f);
    EXPECT_EQ(out.tiltRc.load(), -7.0f);
    EXPECT_EQ(out.monitorVolume.load(), -7.0f);
    EXPECT_EQ(out.backupRewindSeconds.load(), -7);
    EXPECT_EQ(out.gpsSerialPort.load(), -7);
    EXPECT_EQ(out.loopbackChannel[0].load(), -7);
    EXPECT_EQ(out.testToneType.load(), -7);
    EXPECT_EQ(out.testToneHz.load(), -7.0f);
    EXPECT_TRUE(out.settingFlags[kFlagMonitorOutput].load());
    EXPECT_TRUE(out.settingFlags[kFlagTestTone].load());
    // Values whose defaults differ from it are pushed.
    EXPECT_EQ(out.deemphasis.load(), 1);
    EXPECT_EQ(out.monitorDevice.load(), 0);
    EXPECT_EQ(out.backupTimeoutSeconds.load(), 60);
    EXPECT_EQ(out.outputDelaySeconds.load(), 1.0f);
    EXPECT_EQ(out.outputVolume.load(), 1.0f);
    EXPECT_EQ(out.gpsBaudRate.load(), 9600);
    EXPECT_FALSE(f.s().keyPresent);
    EXPECT_FALSE(f.flag(kFlagStreamProtection));

    // The setting is still 1 and so is the cache. The pass compares those two and does not read
    // the configuration back, so the 2 written here by hand survives.
    out.deemphasis = 2;
    EXPECT_EQ(f.apply(), Calls{});
    EXPECT_EQ(out.deemphasis.load(), 2);
}

TEST(ApplySettings, PortOutsideTheRangeLeavesTheSocketAndSwitchesTheChainOff) {
    ApplyFixture f;
    f.apply();
    // Above 65535, the highest port number. The pass makes no listen call and only switches off.
    f.s().streamPort = 70000;
    EXPECT_EQ(f.apply(), (Calls{"enable 0"}));
    // Switching off put the cache back: the next switch-on pushes everything again.
    EXPECT_EQ(f.applier->cache().streamPort, -1);
    f.s().streamPort = 8854;
    EXPECT_EQ(f.apply(), kStart);

    // The pass before switched the chain on again, so this checks the lower end of the range from
    // a running state.
    f.s().streamPort = -5;
    EXPECT_EQ(f.apply(), (Calls{"enable 0"}));
}

TEST(ApplySettings, SwitchingOffAndOnAgainChoosesTheSoundCardAgain) {
    ApplyFixture f;
    f.s().gpsSync = true;
    // With GPS on the output is rebuilt on the cached device first, the initial -2 at the start.
    const Calls start = {"setSoundcard -2", "setSoundcard 0", "listen 1 8854", "enable 1"};
    EXPECT_EQ(f.apply(), start);
    EXPECT_TRUE(f.flag(kFlagGpsEnabled));
    EXPECT_TRUE(f.flag(kFlagGpsSyncedOutput));
    f.s().decoderEnabled = false;
    EXPECT_EQ(f.apply(), (Calls{"enable 0"}));
    f.s().decoderEnabled = true;
    // Switching off reset the cached device to -2 too, so the whole start sequence comes again,
    // including the call with -2, although no device setting changed.
    EXPECT_EQ(f.apply(), start);
    EXPECT_EQ(f.apply(), Calls{});
}

TEST(ApplySettings, ToneKindAndFrequencyWaitForTheToneToBeSwitchedOn) {
    ApplyFixture f;
    f.apply();
    f.s().testToneFrequency = 1000.0f;
    f.s().testToneType = 9;
    f.apply();
    // The tone is still off, so the new frequency and kind are held back and the configuration
    // keeps 400 and 0.
    EXPECT_EQ(f.out().testToneHz.load(), 400.0f);
    EXPECT_EQ(f.out().testToneType.load(), 0);
    f.s().testToneOn = true;
    f.apply();
    EXPECT_TRUE(f.flag(kFlagTestTone));
    EXPECT_EQ(f.out().testToneHz.load(), 1000.0f);
    EXPECT_EQ(f.out().testToneType.load(), 9);
    // While the tone is on, a new frequency goes through in the next pass without switching off
    // and on.
    f.s().testToneFrequency = 2000.0f;
    f.apply();
    EXPECT_EQ(f.out().testToneHz.load(), 2000.0f);
}

struct RewindCase {
    float hours;
    int32_t seconds;
};

// Hours are multiplied by 3600 and rounded to the nearest second: 1.5 gives 5400, 0.0001 gives
// 0.36 and so 0, and 1/7200 gives 0.5 and so 1. Not-a-number becomes 0, as it has no integer
// value.
TEST(ApplySettings, RewindHoursBecomeWholeSeconds) {
    const RewindCase cases[] = {
        {24.0f, 86400},
        {0.0001f, 0},
        {1.5f, 5400},
        {1.0f / 7200.0f, 1},  // half a second rounds up
        {1e30f, INT_MAX},     // held to the int range rather than overflowing
        {-1e30f, INT_MIN},
        {std::nanf(""), 0},
    };
    for (const RewindCase& c : cases) {
        SCOPED_TRACE(c.hours);
        // A new fixture for each case, so that no cached value from the case before can suppress a
        // push.
        ApplyFixture f;
        f.s().backupRewindHours = c.hours;
        f.apply();
        EXPECT_EQ(f.out().backupRewindSeconds.load(), c.seconds);
    }
}

// Not-a-number compares unequal even to itself, so the cached value never matches the setting and
// each pass pushes it again. The 3 written in between shows the second push, because it gets
// overwritten.
TEST(ApplySettings, NotANumberIsPushedEveryTime) {
    ApplyFixture f;
    f.s().delaySeconds = std::nanf("");
    f.apply();
    EXPECT_TRUE(std::isnan(f.out().outputDelaySeconds.load()));
    f.out().outputDelaySeconds = 3.0f;
    f.apply();
    EXPECT_TRUE(std::isnan(f.out().outputDelaySeconds.load()));
}

// One setting and the flags it drives. Where a setting drives a single flag, alsoFlag repeats it;
// gpsSync is the one case here with two different flags.
struct SwitchCase {
    bool DecoderSettings::*setting;
    SettingFlag flag;
    SettingFlag alsoFlag;
};

TEST(ApplySettings, SwitchesFollowTheirSettings) {
    const SwitchCase cases[] = {
        {&DecoderSettings::demodOn, kFlagMonitorOutput, kFlagMonitorOutput},
        {&DecoderSettings::fileOnStreamDrop, kFlagMarkerOnStreamDrop, kFlagMarkerOnStreamDrop},
        {&DecoderSettings::fileOnStreamOk, kFlagMarkerOnStreamOk, kFlagMarkerOnStreamOk},
        {&DecoderSettings::gpsSync, kFlagGpsEnabled, kFlagGpsSyncedOutput},
        {&DecoderSettings::tiltOn, kFlagTiltCorrection, kFlagTiltCorrection},
        {&DecoderSettings::highTiltOn, kFlagHighTiltCorrection, kFlagHighTiltCorrection},
        {&DecoderSettings::backupForce, kFlagBackupForce, kFlagBackupForce},
        {&DecoderSettings::backupShortDrops, kFlagBackupOnShortDrops, kFlagBackupOnShortDrops},
        {&DecoderSettings::testToneOn, kFlagTestTone, kFlagTestTone},
        {&DecoderSettings::protectStream, kFlagStreamProtection, kFlagStreamProtection},
    };
    for (const SwitchCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.flag));
        ApplyFixture f;
        // Brings the cache in line with the defaults first, so the later passes show the change of
        // this one switch in both directions.
        f.apply();
        EXPECT_FALSE(f.flag(c.flag));
        f.s().*c.setting = true;
        f.apply();
        EXPECT_TRUE(f.flag(c.flag));
        EXPECT_TRUE(f.flag(c.alsoFlag));
        f.s().*c.setting = false;
        f.apply();
        EXPECT_FALSE(f.flag(c.flag));
        EXPECT_FALSE(f.flag(c.alsoFlag));
    }
}

TEST(ApplySettings, BackupPlayerRunsOnlyWithATimeoutAndAFile) {
    ApplyFixture f;
    f.s().backupOn = true;
    f.apply();
    // The timeout is at its default of 60 seconds, so the empty file name alone holds the player
    // back.
    EXPECT_FALSE(f.flag(kFlagBackupEnabled));
    std::strcpy(f.s().backupFile, "/srv/backup.wav");
    f.apply();
    EXPECT_TRUE(f.flag(kFlagBackupEnabled));
    EXPECT_EQ(f.out().backupFile.get(), "/srv/backup.wav");
    // The switch and the file stay set; a timeout of zero is enough to turn the player off.
    f.s().backupTimeout = 0.0f;
    f.apply();
    EXPECT_FALSE(f.flag(kFlagBackupEnabled));
    EXPECT_EQ(f.out().backupTimeoutSeconds.load(), 0);
}

TEST(ApplySettings, ProtectionFollowsTheSwitchAloneAndReportsWhetherAKeyIsLoaded) {
    ApplyFixture f;
    f.s().protectStream = true;
    f.apply();
    // Without a key the receiver drops every packet; it never falls back to accepting them unprotected.
    EXPECT_TRUE(f.flag(kFlagStreamProtection));
    EXPECT_FALSE(f.s().keyPresent);

    // Takes effect at once: keyPresent is already true below without another pass through apply().
    f.applier->applyStreamKey("00112233445566778899aabbccddeeff");
    EXPECT_EQ(f.out().nextStreamKey.get(), "00112233445566778899aabbccddeeff");
    EXPECT_TRUE(f.s().keyPresent);
    EXPECT_TRUE(f.flag(kFlagStreamProtection));

    // A current key alone counts as well.
    f.out().nextStreamKey.set("");
    f.out().streamKey.set("ffeeddccbbaa99887766554433221100");
    f.apply();
    EXPECT_TRUE(f.s().keyPresent);
    f.out().streamKey.set("");
    f.apply();
    EXPECT_FALSE(f.s().keyPresent);
}

TEST(ApplySettings, MulticastMembershipFollowsAddressAndInterface) {
    ApplyFixture f;
    f.apply();
    std::strcpy(f.s().multicastAddress, "239.1.2.3");
    // Only the membership differs from the cache, so the port and the sound card are not touched
    // again.
    EXPECT_EQ(f.apply(), (Calls{"subscribe 1 [239.1.2.3] []"}));
    EXPECT_EQ(f.apply(), Calls{});
    // A change of the interface alone repeats the subscription with the same group.
    std::strcpy(f.s().multicastNicText, "192.168.1.10");
    EXPECT_EQ(f.apply(), (Calls{"subscribe 1 [239.1.2.3] [192.168.1.10]"}));
    // An empty group is passed on like any other text (it leaves the group).
    f.s().multicastAddress[0] = '\0';
    EXPECT_EQ(f.apply(), (Calls{"subscribe 1 [] [192.168.1.10]"}));
}

TEST(ApplySettings, MissingSourceIsLoggedAndSkipped) {
    ApplyFixture f;
    auto capture = std::make_shared<testsupport::CaptureSink>(false);
    SonmarixLogger::Logger& logger = f.settings->logger();
    logger.addSink(capture);
    logger.enable();
    // Makes both source calls return false while they are still recorded. The id 7 differs from
    // the default 1, to show that calls and messages use the id the target reports.
    f.target->sourceExists = false;
    f.target->sourceId = 7;
    std::strcpy(f.s().multicastAddress, "239.1.2.3");
    // The failed subscription does not end the pass: listening is still tried, and the chain is
    // switched on all the same. The subscription comes before the port.
    EXPECT_EQ(f.apply(), (Calls{"setSoundcard 0", "subscribe 7 [239.1.2.3] []", "listen 7 8854", "enable 1"}));
    logger.stop();
    std::vector<std::string> errors;
    for (const SonmarixLogger::LogRecord& record : capture->captured()) {
        // Messages of other levels are ignored, so the comparison covers errors only, in the order
        // they were logged.
        if (record.level == SonmarixLogger::kError) {
            errors.emplace_back(record.text);
        }
    }
    EXPECT_EQ(errors, (std::vector<std::string>{"Attempted to change multicast property of non-existing destination 7\n",
                                                "Attempted to change listening port of non-existing destination 7\n"}));
}

TEST(ApplySettings, ValuesReachTheirConfigurationFields) {
    ApplyFixture f;
    DecoderSettings& s = f.s();
    s.deemphasis = 2;
    s.demodDevice = 5;
    s.demodVolume = 0.25f;
    std::strcpy(s.gpsDeviceName, "/dev/ttyUSB0");
    s.gpsDevice = 3;
    s.gpsBaud = 115200;
    s.measureLoopbackDelay = true;
    s.fmDevice = 4;
    s.delaySeconds = 2.5f;
    s.gpsDelay = 0.0005f;
    s.tiltRc = -0.000075f;
    s.highTiltRc = 0.5f;
    s.fmVolume = 0.75f;
    // The fraction is dropped here, not rounded: 30.9 becomes 30, unlike the rewind hours.
    s.backupTimeout = 30.9f;
    s.dropWindowSeconds = 300.0f;
    s.backupOnAbove = 0.25f;
    s.backupOffBelow = 0.2f;
    s.dropAddSeconds = 10.0f;
    s.minDropouts = 4.0f;
    s.streamPort = 9000;
    // Of all these values only the sound card and the port go out as calls; the others are written
    // to configuration fields and are checked below.
    EXPECT_EQ(f.apply(), (Calls{"setSoundcard 4", "listen 1 9000", "enable 1"}));
    InstanceSettings& out = f.out();
    EXPECT_EQ(out.deemphasis.load(), 2);
    EXPECT_EQ(out.monitorDevice.load(), 5);
    EXPECT_EQ(out.monitorVolume.load(), 0.25f);
    EXPECT_EQ(out.gpsDeviceName.get(), "/dev/ttyUSB0");
    EXPECT_EQ(out.gpsSerialPort.load(), 3);
    EXPECT_EQ(out.gpsBaudRate.load(), 115200);
    // One switch sets both channels: 1 while measuring, -1 when it is turned off again.
    EXPECT_EQ(out.loopbackChannel[0].load(), 1);
    EXPECT_EQ(out.loopbackChannel[1].load(), 1);
    EXPECT_EQ(out.outputDelaySeconds.load(), 2.5f);
    EXPECT_EQ(out.gpsDelaySeconds.load(), 0.0005f);
    EXPECT_EQ(out.tiltRc.load(), -0.000075f);
    EXPECT_EQ(out.highTiltRc.load(), 0.5f);
    EXPECT_EQ(out.outputVolume.load(), 0.75f);
    EXPECT_EQ(out.backupTimeoutSeconds.load(), 30);
    EXPECT_EQ(out.dropoutWindowSeconds.load(), 300.0f);
    EXPECT_EQ(out.forceOnLevel.load(), 0.25f);
    EXPECT_EQ(out.allowOffLevel.load(), 0.2f);
    EXPECT_EQ(out.secondsPerDropout.load(), 10.0f);
    EXPECT_EQ(out.minimumDropouts.load(), 4.0f);
    s.measureLoopbackDelay = false;
    f.apply();
    EXPECT_EQ(out.loopbackChannel[0].load(), -1);
    EXPECT_EQ(out.loopbackChannel[1].load(), -1);
    // A backup path longer than its field is cut to 260 characters.
    std::memset(s.backupFile, 'x', sizeof s.backupFile - 1);
    f.apply();
    EXPECT_EQ(out.backupFile.get(), std::string(260, 'x'));
}

// Two threads enter the applier 200 times each through different methods, sharing its cache and
// the settings.
TEST(ApplySettings, CallsFromSeveralThreadsDoNotOverlap) {
    ApplyFixture f;
    std::thread dialog([&] {
        for (int i = 0; i < 200; ++i) {
            f.applier->applyNetworkSettings();
        }
    });
    std::thread worker([&] {
        for (int i = 0; i < 200; ++i) {
            // Alternates between a key and an empty text, so the pending key keeps changing while
            // the other thread runs its passes. Setting it this way adds no entry to the call
            // list.
            f.applier->applyStreamKey(i % 2 == 0 ? "00112233445566778899aabbccddeeff" : "");
        }
    });
    // Both threads have to be finished before the list is taken, or late calls could be missed.
    dialog.join();
    worker.join();
    // Every value was pushed exactly once, whichever thread came first.
    EXPECT_EQ(f.target->take(), kStart);
}

}  // namespace
