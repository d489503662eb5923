/*
 * Changes parameters of a full decoder model and checks what the walks over its tree carry into
 * the settings, the status block and the receiver. The copy walk moves parameter values into
 * fields, and a commit is that copy followed by applying the settings to the recording target. The
 * derived walks refresh what depends on other values, such as the interface address, the off
 * threshold and the shown loss. Much here rests on change marks: a walk that takes a mark uses it
 * up, so which walk runs first, and what was walked before, decides what a later one does.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "model/DecoderModelTestSupport.h"

namespace {

using modeltest::DecoderFixture;

const char* const kCopyKey1 = "00112233445566778899aabbccddeeff";
const char* const kCopyKey2 = "ffeeddccbbaa99887766554433221100";

// A row names a parameter, the text it is given and a check on the field where the value must
// arrive. The checks run after one copy of all rows, so a parameter bound to the field of another
// row is likely to spoil that row's check too.
struct CopyCase {
    int id;
    const char* text;  // set as the settings file would set it
    std::function<void(DecoderFixture&)> check;
};

TEST(SettingsCopy, EveryBoundParameterReachesItsField) {
    DecoderFixture f;
    // Both are references into the fixture, and the lambdas capture them by reference, so a check
    // sees the fields as they are after the copy and not as they were when the table was built.
    DecoderSettings& s = f.values();
    const ModelStatusBlock& st = f.model->gpsStatus;
    // Choices are given by the name the file stores and arrive as ids: "75" becomes 2, "COM3"
    // becomes 3 and "Card B (JACK)" becomes 3. A new row needs a text that differs from the
    // parameter's start value, or its check passes without any copy.
    const CopyCase cases[] = {
        {PARAM_WebserverEnable, "0", [](DecoderFixture& x) { EXPECT_FALSE(x.settings->webEnabled.load()); }},
        {PARAM_WebserverPort, "0", [](DecoderFixture& x) { EXPECT_EQ(x.settings->webPort.load(), 0); }},
        {PARAM_WebServer_Whitelist, "10.0.0.0/8", [](DecoderFixture& x) { EXPECT_EQ(x.settings->whitelistText(), "10.0.0.0/8"); }},
        {NOSAVEPARAM_DSO_Device, "Card B (JACK)", [&](DecoderFixture&) { EXPECT_EQ(s.fmDevice, 3); }},
        {PARAM_DSO_Volume, "0.5", [&](DecoderFixture&) { EXPECT_EQ(s.fmVolume, 0.5f); }},
        {PARAM_fmoutputtilt_tone_on, "1", [&](DecoderFixture&) { EXPECT_TRUE(s.testToneOn); }},
        {PARAM_fmoutputtilt_tone_square, "Sawtooth with pause", [&](DecoderFixture&) { EXPECT_EQ(s.testToneType, 9); }},
        {PARAM_fmoutputtilt_tone_freq, "1000", [&](DecoderFixture&) { EXPECT_EQ(s.testToneFrequency, 1000.0f); }},
        {PARAM_fmoutputtilt_on, "1", [&](DecoderFixture&) { EXPECT_TRUE(s.tiltOn); }},
        {PARAM_fmoutputtilt_rc, "-0.000075", [&](DecoderFixture&) { EXPECT_EQ(s.tiltRc, -0.000075f); }},
        {PARAM_fm_calibrate_hightilt_on, "1", [&](DecoderFixture&) { EXPECT_TRUE(s.highTiltOn); }},
        {PARAM_fm_calibrate_hightilt_rc, "0.25", [&](DecoderFixture&) { EXPECT_EQ(s.highTiltRc, 0.25f); }},
        {PARAM_DEM_On, "1", [&](DecoderFixture&) { EXPECT_TRUE(s.demodOn); }},
        {PARAM_DEM_DeeemphasisTime, "75", [&](DecoderFixture&) { EXPECT_EQ(s.deemphasis, 2); }},
        {PARAM_DEM_Device, "Card B (JACK)", [&](DecoderFixture&) { EXPECT_EQ(s.demodDevice, 3); }},
        {PARAM_DEM_Volume, "0.25", [&](DecoderFixture&) { EXPECT_EQ(s.demodVolume, 0.25f); }},
        {PARAM_Qelv_Decoder_Enabled, "0", [&](DecoderFixture&) { EXPECT_FALSE(s.decoderEnabled); }},
        {PARAM_Qelv_Decoder_Port, "9000", [&](DecoderFixture&) { EXPECT_EQ(s.streamPort, 9000); }},
        {PARAM_Qelv_Decoder_SubscribeMulticastIP, "239.1.2.3", [&](DecoderFixture&) { EXPECT_STREQ(s.multicastAddress, "239.1.2.3"); }},
        {PARAM_Qelv_Decoder_SubscribeMulticastNIC, "eth0",
         [&](DecoderFixture&) {
             EXPECT_EQ(s.multicastNic, static_cast<int32_t>(0xC0A8010Au));
             EXPECT_STREQ(s.multicastNicText, "192.168.1.10");
         }},
        {PARAM_Qelv_Decoder_Delay, "2.5", [&](DecoderFixture&) { EXPECT_EQ(s.delaySeconds, 2.5f); }},
        {PARAM_Qelv_Decoder_BackupPlayerOn, "1", [&](DecoderFixture&) { EXPECT_TRUE(s.backupOn); }},
        {PARAM_Qelv_Decoder_BackupFile, "/srv/b.wav", [&](DecoderFixture&) { EXPECT_STREQ(s.backupFile, "/srv/b.wav"); }},
        {PARAM_Qelv_Decoder_BackupTimeout, "30", [&](DecoderFixture&) { EXPECT_EQ(s.backupTimeout, 30.0f); }},
        {PARAM_Qelv_Decoder_BackupReset, "12", [&](DecoderFixture&) { EXPECT_EQ(s.backupRewindHours, 12.0f); }},
        {PARAM_Qelv_Decoder_BackupPlayerForced, "1", [&](DecoderFixture&) { EXPECT_TRUE(s.backupForce); }},
        {PARAM_Qelv_Decoder_BackupPlayerSilenceHyst, "1", [&](DecoderFixture&) { EXPECT_TRUE(s.backupShortDrops); }},
        {PARAM_Qelv_Decoder_BackupPlayerSilenceMeasureTime, "300", [&](DecoderFixture&) { EXPECT_EQ(s.dropWindowSeconds, 300.0f); }},
        {PARAM_Qelv_Decoder_BackupPlayerSilenceMeasureAddSilenceSeconds, "10", [&](DecoderFixture&) { EXPECT_EQ(s.dropAddSeconds, 10.0f); }},
        {PARAM_Qelv_Decoder_BackupPlayerSilenceOnAbove, "0.3", [&](DecoderFixture&) { EXPECT_EQ(s.backupOnAbove, 0.3f); }},
        {PARAM_Qelv_Decoder_BackupPlayerSilenceOffBelow, "0.2", [&](DecoderFixture&) { EXPECT_EQ(s.backupOffBelow, 0.2f); }},
        {PARAM_Qelv_Decoder_BackupPlayerSilenceMinimumNofDropouts, "4", [&](DecoderFixture&) { EXPECT_EQ(s.minDropouts, 4.0f); }},
        {PARAM_Qelv_gps_stamping_enabled, "1", [&](DecoderFixture&) { EXPECT_TRUE(s.gpsSync); }},
        {PARAM_Qelv_GpsNmeaDeviceSelection, "COM3", [&](DecoderFixture&) { EXPECT_EQ(s.gpsDevice, 3); }},
        {PARAM_Qelv_GpsNmeaDeviceName, "/dev/ttyUSB0", [&](DecoderFixture&) { EXPECT_STREQ(s.gpsDeviceName, "/dev/ttyUSB0"); }},
        {PARAM_Qelv_GpsNmeaDeviceBaudrate, "115200", [&](DecoderFixture&) { EXPECT_EQ(s.gpsBaud, 115200); }},
        {PARAM_Qelv_Decoder_GpsPreciseDelay, "0.0005", [&](DecoderFixture&) { EXPECT_EQ(s.gpsDelay, 0.0005f); }},
        {PARAM_Qelv_GpsMeasureReferenceDelay, "1", [&](DecoderFixture&) { EXPECT_TRUE(s.measureLoopbackDelay); }},
        {NOSAVEPARAM_has_gps_lock, "1", [&](DecoderFixture&) { EXPECT_TRUE(st.gpsLock); }},
        {NOSAVEPARAM_has_gps_no_lock, "lock text", [&](DecoderFixture&) { EXPECT_STREQ(st.gpsLockText, "lock text"); }},
        {NOSAVEPARAM_has_gps_streamtime, "1", [&](DecoderFixture&) { EXPECT_TRUE(st.streamTimeLock); }},
        {NOSAVEPARAM_has_streamtime_timestamp, "12:00:00", [&](DecoderFixture&) { EXPECT_STREQ(st.streamTimeText, "12:00:00"); }},
        {NOSAVEPARAM_has_nmea_timestamps, "1", [&](DecoderFixture&) { EXPECT_TRUE(st.nmeaLock); }},
        {NOSAVEPARAM_has_nmea_timestamps_timestamp, "12:00:01", [&](DecoderFixture&) { EXPECT_STREQ(st.nmeaText, "12:00:01"); }},
        {NOSAVEPARAM_has_gps_1pps, "1", [&](DecoderFixture&) { EXPECT_TRUE(st.ppsLock); }},
        {NOSAVEPARAM_has_gps_1pps_speed, "Every 192000.0 samples", [&](DecoderFixture&) { EXPECT_STREQ(st.ppsText, "Every 192000.0 samples"); }},
        {NOSAVEPARAM_has_gps_delay, "1", [&](DecoderFixture&) { EXPECT_TRUE(st.loopbackLock); }},
        {NOSAVEPARAM_has_gps_delay_time, "125.00 us", [&](DecoderFixture&) { EXPECT_STREQ(st.loopbackText, "125.00 us"); }},
        {NOSAVEPARAM_gps_resampleInfo, "100.0012 %", [&](DecoderFixture&) { EXPECT_STREQ(st.resampleText, "100.0012 %"); }},
        {NOSAVEPARAM_gps_bufferFillingInfo, "1.00 seconds", [&](DecoderFixture&) { EXPECT_STREQ(st.bufferFillText, "1.00 seconds"); }},
        {PARAM_Qelv_PasswordProtectStream, "1", [&](DecoderFixture&) { EXPECT_TRUE(s.protectStream); }},
        {PARAM_Qelv_Key, kCopyKey1, [&](DecoderFixture&) { EXPECT_STREQ(s.streamKeyText, kCopyKey1); }},
        {NOSAVEPARAM_Qelv_Password, "correct horse", [&](DecoderFixture&) { EXPECT_STREQ(s.passwordText, "correct horse"); }},
        {NOSAVEPARAM_Qelv_Hash, "0123", [&](DecoderFixture&) { EXPECT_STREQ(s.newKeyText, "0123"); }},
        {PARAM_Qelv_FileNotifyReceivingNoStreamEnabled, "1", [&](DecoderFixture&) { EXPECT_TRUE(s.fileOnStreamDrop); }},
        {PARAM_Qelv_FileNotifyReceivingStreamOkEnabled, "1", [&](DecoderFixture&) { EXPECT_TRUE(s.fileOnStreamOk); }},
    };
    for (const CopyCase& c : cases) {
        // An id that is not in the tree stops the test here, before the null pointer is used.
        ASSERT_NE(f.param(c.id), nullptr) << c.id;
        // The float checks compare exactly, so "0.3" has to be parsed to the very float that the
        // literal 0.3f stands for.
        f.param(c.id)->setFromText(0, c.text);
    }
    f.copy();
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(IdName(c.id));
        c.check(f);
    }
}

TEST(SettingsCopy, RepeatedCopyWritesValuesAgainButTextsOnlyAfterAChange) {
    DecoderFixture f;
    f.setText(PARAM_Qelv_Decoder_BackupFile, "/srv/b.wav");
    f.floatParam(PARAM_DSO_Volume)->setValue(0.5f);
    f.copy();
    // Other code writes the fields in between.
    std::strcpy(f.values().backupFile, "other");
    // Numbers are written at every copy, so this 9 goes back to 0.5. Texts are written only when
    // their parameter has changed, so those put in here stay. Code that writes a number field
    // directly loses its value at the next copy.
    f.values().fmVolume = 9.0f;
    f.settings->setWhitelist("127.0.0.1");
    // The text is empty while the choice is "Automatic", so setting its first character makes it
    // "x"; this counts on a zero byte in the second place.
    f.values().multicastNicText[0] = 'x';
    f.settings->config->settings.nextStreamKey.set("untouched");
    f.copy();
    EXPECT_STREQ(f.values().backupFile, "other");
    EXPECT_EQ(f.values().fmVolume, 0.5f);
    EXPECT_EQ(f.settings->whitelistText(), "127.0.0.1");
    EXPECT_STREQ(f.values().multicastNicText, "x");
    EXPECT_EQ(f.settings->config->settings.nextStreamKey.get(), "untouched");
    // Setting a text to the text it has is no change either.
    f.setText(PARAM_WebServer_Whitelist, "127.0.0.1 10.0.0.0/8 172.16.0.0/12 192.168.0.0/16");
    f.copy();
    EXPECT_EQ(f.settings->whitelistText(), "127.0.0.1");
}

// An empty address is the expected result for a choice that stands for no particular interface, or
// for one that cannot be found.
struct InterfaceChoice {
    const char* choice;
    const char* address;
};

TEST(SettingsCopy, InterfaceChoiceResolvesItsAddress) {
    const InterfaceChoice cases[] = {
        {"eth0", "192.168.1.10"},
        {"lo", "127.0.0.1"},
        {"Automatic", ""},
        {"gone0", ""},  // saved for an interface that is no longer there
    };
    for (const InterfaceChoice& c : cases) {
        SCOPED_TRACE(c.choice);
        DecoderFixture f;
        // From another choice, so that the choice under test is a change (the tree starts on "Automatic").
        f.param(PARAM_Qelv_Decoder_SubscribeMulticastNIC)->setFromText(0, std::strcmp(c.choice, "lo") == 0 ? "eth0" : "lo");
        f.copy();
        // Shows whether the second copy writes the field at all. For "Automatic" and "gone0" it
        // has to empty the text; leaving it alone would keep the address of an interface no longer
        // chosen.
        std::strcpy(f.values().multicastNicText, "stale");
        f.param(PARAM_Qelv_Decoder_SubscribeMulticastNIC)->setFromText(0, c.choice);
        f.copy();
        EXPECT_STREQ(f.values().multicastNicText, c.address);
    }
    // The last of several interfaces with the same name wins; names are compared over 32 characters.
    DecoderModelInputs inputs = modeltest::standardInputs();
    const std::string longName(40, 'n');
    inputs.interfaces = {{"br0", "10.0.0.1"}, {longName, "10.0.0.2"}, {"br0", "10.0.0.3"}};
    DecoderFixture twins(inputs);
    twins.param(PARAM_Qelv_Decoder_SubscribeMulticastNIC)->setFromText(0, "br0");
    twins.copy();
    EXPECT_STREQ(twins.values().multicastNicText, "10.0.0.3");
    twins.model->interfaces[1].name = longName.substr(0, 32) + "different";
    twins.param(PARAM_Qelv_Decoder_SubscribeMulticastNIC)->setFromText(0, longName.c_str());
    twins.copy();
    EXPECT_STREQ(twins.values().multicastNicText, "10.0.0.2");
}

TEST(SettingsCopy, WhicheverWalkRunsFirstResolvesTheInterface) {
    DecoderFixture f;
    f.param(PARAM_Qelv_Decoder_SubscribeMulticastNIC)->setFromText(0, "eth0");
    WalkArgs args = f.model->prepareWalk();
    // The derived walk resolves the address text too and uses up the change. The copy that follows
    // finds no change and leaves "kept" alone.
    f.model->refreshDerivedState(*f.settings, args);
    EXPECT_STREQ(f.values().multicastNicText, "192.168.1.10");
    std::strcpy(f.values().multicastNicText, "kept");
    f.copy();
    EXPECT_STREQ(f.values().multicastNicText, "kept");
    EXPECT_EQ(f.values().multicastNic, static_cast<int32_t>(0xC0A8010Au));
}

TEST(SettingsCopy, AChangedSavedKeyGoesToTheReceiverOnce) {
    DecoderFixture f;
    SonmarixInstanceConfig& config = *f.settings->config;
    // A first copy without any edit hands over no key and makes no call, so the calls seen later
    // come from the edits below.
    f.copy();
    EXPECT_EQ(config.settings.nextStreamKey.get(), "");
    EXPECT_EQ(f.target->take(), std::vector<std::string>{});

    // Two edits between walks reach the receiver once, with the last text.
    f.setText(PARAM_Qelv_Key, kCopyKey2);
    f.setText(PARAM_Qelv_Key, kCopyKey1);
    f.copy();
    EXPECT_EQ(config.settings.nextStreamKey.get(), kCopyKey1);
    EXPECT_STREQ(f.values().streamKeyText, kCopyKey1);
    // Handing the key over applies the settings again.
    EXPECT_EQ(f.target->take(), (std::vector<std::string>{"setSoundcard 0", "listen 1 8854", "enable 1"}));
    EXPECT_TRUE(f.values().keyPresent);

    // Stands for a write from elsewhere, such as the receiver moving on from the key it was given.
    // A copy without a new edit must not put the saved key back in its place.
    config.settings.nextStreamKey.set("promoted");
    f.copy();
    EXPECT_EQ(config.settings.nextStreamKey.get(), "promoted");

    // Emptying the key is a change as well.
    f.setText(PARAM_Qelv_Key, "");
    f.copy();
    // The empty text replaces "promoted", so removing the saved key also takes back a key that was
    // still waiting.
    EXPECT_EQ(config.settings.nextStreamKey.get(), "");
    EXPECT_STREQ(f.values().streamKeyText, "");
}

TEST(SettingsCopy, CommitCopiesThenApplies) {
    DecoderFixture f;
    f.intParam(PARAM_Qelv_Decoder_Port)->setValue(9000);
    f.commit();
    EXPECT_EQ(f.values().streamPort, 9000);
    // The listen call has port 9000 only because the copy runs before the settings are applied;
    // the other way round it would still be 8854. take() hands out the recorded calls and clears
    // them, so the empty list after the second commit shows that unchanged settings are not
    // applied again.
    EXPECT_EQ(f.target->take(), (std::vector<std::string>{"setSoundcard 0", "listen 1 9000", "enable 1"}));
    f.commit();
    EXPECT_EQ(f.target->take(), std::vector<std::string>{});
}

TEST(SettingsCopy, DerivedWalksWriteNoSettings) {
    DecoderFixture f;
    f.setText(PARAM_Qelv_Decoder_BackupFile, "/srv/b.wav");
    f.setText(PARAM_Qelv_Key, kCopyKey1);
    f.intParam(PARAM_Qelv_Decoder_Port)->setValue(9000);
    f.boolParam(NOSAVEPARAM_has_gps_lock)->setValue(true);
    WalkArgs args = f.model->prepareWalk();
    f.model->refreshDerivedState(*f.settings, args);
    // A walk changes the arguments it is given, as the checks on position and page below show, so
    // they are prepared again before each walk.
    args = f.model->prepareWalk();
    f.model->refreshDerivedStateAfterChange(*f.settings, args);
    EXPECT_EQ(args.position, 104);
    EXPECT_STREQ(args.page.name, "Ardune Sonmarix Decoder");
    // The edits are still held in the parameters alone: the fields keep their start values, such
    // as port 8854, until a copy runs. Were the derived walks to use up the marks of these texts,
    // the copy at the end would skip the backup file.
    EXPECT_STREQ(f.values().backupFile, "");
    EXPECT_STREQ(f.values().streamKeyText, "");
    EXPECT_EQ(f.values().streamPort, 8854);
    EXPECT_FALSE(f.model->gpsStatus.gpsLock);
    EXPECT_EQ(f.settings->config->settings.nextStreamKey.get(), "");
    // The texts still count as changed for the copy that follows.
    f.copy();
    EXPECT_STREQ(f.values().backupFile, "/srv/b.wav");
}

// Both thresholds are set before a first walk, the off threshold to a fixed 0.2, and offBelow
// replaces that before the second. afterChange picks the kind of the second walk, and expectedOff
// is what the off threshold must hold after it.
struct LimitCase {
    const char* name;
    float onAbove;
    float offBelow;  // set after the first walk
    bool afterChange;
    float expectedOff;
};

TEST(SettingsCopy, BackupOffThresholdIsHeldBelowTheOnThresholdAfterAChange) {
    const LimitCase cases[] = {
        {"raised above the on threshold", 0.25f, 0.3f, true, 0.25f},
        {"raised to the on threshold", 0.25f, 0.25f, true, 0.25f},
        {"below the on threshold", 0.25f, 0.1f, true, 0.1f},
        {"the plain walk never clips", 0.25f, 0.3f, false, 0.3f},
        // A value that is not a number is refused: the on threshold keeps its default.
        {"a missing number on the on threshold", std::nanf(""), 0.1f, true, 0.1f},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        DecoderFixture f;
        PFloat* onAbove = f.floatParam(PARAM_Qelv_Decoder_BackupPlayerSilenceOnAbove);
        PFloat* offBelow = f.floatParam(PARAM_Qelv_Decoder_BackupPlayerSilenceOffBelow);
        // For the row with the NaN this call changes nothing. The row then depends on the start
        // value of the on threshold not being below 0.1, as the 0.1 given to the off threshold
        // would be clipped otherwise.
        onAbove->setValue(c.onAbove);
        offBelow->setValue(0.2f);
        WalkArgs args = f.model->prepareWalk();
        // Takes the marks of both thresholds, so that the second walk sees only the change made to
        // the off threshold after this point.
        f.model->refreshDerivedStateAfterChange(*f.settings, args);
        offBelow->setValue(c.offBelow);
        args = f.model->prepareWalk();
        // The after-change walk takes the mark of the off threshold and clips it if needed.
        // Clipping 0.3 to 0.25 is a change of its own and marks the value again, so the corrected
        // number can still be noticed. A value of 0.25 or 0.1 stays as set and ends without a
        // mark.
        if (c.afterChange) {
            f.model->refreshDerivedStateAfterChange(*f.settings, args);
        } else {
            f.model->refreshDerivedState(*f.settings, args);
        }
        if (std::isnan(c.expectedOff)) {
            EXPECT_TRUE(std::isnan(offBelow->value()));
        } else {
            EXPECT_EQ(offBelow->value(), c.expectedOff);
        }
        // The plain walk leaves the change for the next after-change walk.
        EXPECT_EQ(offBelow->takeValueChanged(ClientSlot::kSummary), !c.afterChange || c.expectedOff != c.offBelow);
        // The copy takes the threshold as the walk left it and does not clip by itself: 0.25 for
        // the row clipped from 0.3, but 0.3 where only the plain walk ran.
        f.copy();
        if (!std::isnan(c.expectedOff)) {
            EXPECT_EQ(f.values().backupOffBelow, c.expectedOff);
        }
    }
    // Lowering the on threshold below an unchanged off threshold leaves both.
    DecoderFixture f;
    PFloat* onAbove = f.floatParam(PARAM_Qelv_Decoder_BackupPlayerSilenceOnAbove);
    PFloat* offBelow = f.floatParam(PARAM_Qelv_Decoder_BackupPlayerSilenceOffBelow);
    onAbove->setValue(0.25f);
    offBelow->setValue(0.2f);
    WalkArgs args = f.model->prepareWalk();
    f.model->refreshDerivedStateAfterChange(*f.settings, args);
    // The off threshold of 0.2 is now above the on threshold of 0.1, yet it stays. The limit is
    // applied when the off threshold changes, not when the on threshold does, so code that reads
    // both must not count on their order.
    onAbove->setValue(0.1f);
    args = f.model->prepareWalk();
    f.model->refreshDerivedStateAfterChange(*f.settings, args);
    EXPECT_EQ(onAbove->value(), 0.1f);
    EXPECT_EQ(offBelow->value(), 0.2f);
}

TEST(SettingsCopy, MeasuredLossIsShownAtEveryWalkAndMarkedOnlyWhenItMoves) {
    DecoderFixture f;
    PFloat* loss = f.floatParam(PARAM_Qelv_FEEDBACK_LOSSMEASUREMENT);
    // Takes a mark that may be left from building the tree, so the next one can only come from the
    // walk below.
    loss->takeValueChanged(ClientSlot::kSummary);
    // This value goes the other way from most: the walk brings it from the configuration into the
    // parameter, where it is shown.
    f.settings->config->backupLossLevel = 0.125f;
    WalkArgs args = f.model->prepareWalk();
    f.model->refreshDerivedState(*f.settings, args);
    EXPECT_EQ(loss->value(), 0.125f);
    EXPECT_TRUE(loss->takeValueChanged(ClientSlot::kSummary));
    f.copy();
    // The copy meets the same 0.125 again. A value that has not moved sets no mark, although it is
    // looked at in every walk.
    EXPECT_FALSE(loss->takeValueChanged(ClientSlot::kSummary));
    // The window changes the factor of both thresholds and of the loss, once.
    f.floatParam(PARAM_Qelv_Decoder_BackupPlayerSilenceMeasureTime)->setValue(300.0f);
    f.copy();
    // The measuring time of 300 becomes the factor by which the loss is displayed. The loss itself
    // is still 0.125, but what is shown changes with the factor, so the parameter has to be marked
    // as changed all the same.
    EXPECT_EQ(loss->displayFactor, 300.0f);
    EXPECT_TRUE(loss->takeValueChanged(ClientSlot::kSummary));
    EXPECT_EQ(f.floatParam(PARAM_Qelv_Decoder_BackupPlayerSilenceOffBelow)->displayFactor, 300.0f);
    // With the same measuring time the factor stays 300, so a further copy must not mark the loss
    // again; otherwise it would count as changed after every copy.
    f.copy();
    EXPECT_FALSE(loss->takeValueChanged(ClientSlot::kSummary));
}

}  // namespace
