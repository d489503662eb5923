/*
 * Checks the pass that derives from the settings which rows of the decoder's parameter tree are
 * enabled, and the display factors, measured loss, fixed attributes and interface text it brings
 * up to date. The tests write switches, numbers or text into a fixture, run refresh and read the
 * rows back. A row may depend on one that comes later, so refresh has to settle what a single walk
 * leaves behind. Change marks are kept per client slot, and tests that check them clear the old
 * ones first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "model/DecoderModelTestSupport.h"

namespace {

using modeltest::DecoderFixture;

// Rows the pass leaves alone: the levels, the line breaks and the error list.
const std::set<int> kNotVisited = {5, 6, 11, 17, 33, 39, 40, 65, 66, 90, 104};

// What the pass enables with the settings' defaults (decoder and web interface on, everything else off,
// no key, nothing typed).
std::map<int, bool> defaultEnabled() {
    // Visited rows start as enabled, and those that need a switch, a key or typed text are cleared
    // afterwards. A visited row missing from both lists below is thus expected to be on, for
    // example 63 or 95.
    std::map<int, bool> on;
    for (int n = 1; n <= 104; ++n) {
        if (kNotVisited.count(n) == 0) {
            on[n] = true;
        }
    }
    for (const int n : {20, 21, 24, 26, 36, 37, 38, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 91, 92, 93, 94, 96, 98}) {
        on[n] = false;
    }
    for (int n = 71; n <= 89; ++n) {
        on[n] = false;
    }
    return on;
}

// One set of inputs and the rows it moves. setup runs on a fresh fixture before refresh, and
// changes is laid over defaultEnabled, so listing a row at its default value does no harm.
struct Scenario {
    const char* name;
    std::function<void(DecoderFixture&)> setup;
    std::map<int, bool> changes;  // rows whose state differs from the defaults
};

std::map<int, bool> range(int first, int last, bool value, std::map<int, bool> more = {}) {
    // Rows already in more keep their value, and rows the pass skips get no entry: 44 to 103 with
    // false, and 95 to 98 given as true, yields those four true, nothing for 65, 66 and 90, and
    // false for the rest.
    for (int n = first; n <= last; ++n) {
        if (kNotVisited.count(n) == 0 && more.count(n) == 0) {
            more[n] = value;
        }
    }
    return more;
}

TEST(GuiStatePass, EnablesEachRowFromTheSwitchesItDependsOn) {
    const Scenario scenarios[] = {
        {"defaults", [](DecoderFixture&) {}, {}},
        {"web interface off", [](DecoderFixture& f) { f.boolParam(PARAM_WebserverEnable)->setValue(false); },
         {{9, false}, {10, false}}},
        {"test tone, tilt, high tilt and monitor on",
         [](DecoderFixture& f) {
             for (const int id : {PARAM_fmoutputtilt_tone_on, PARAM_fmoutputtilt_on, PARAM_fm_calibrate_hightilt_on,
                                  PARAM_DEM_On}) {
                 f.boolParam(id)->setValue(true);
             }
         },
         {{20, true}, {21, true}, {24, true}, {26, true}, {36, true}, {37, true}, {38, true}}},
        // Everything of the stream, backup, GPS, security and signal-check rows goes off, except the two
        // entry fields and the buttons whose field holds text.
        {"decoder off",
         [](DecoderFixture& f) {
             f.boolParam(PARAM_Qelv_Decoder_Enabled)->setValue(false);
             // GPS, backup and key are switched on here so that rows they would enable, such as
             // 71, 52 and 91, show that the decoder switch overrules them.
             f.boolParam(PARAM_Qelv_gps_stamping_enabled)->setValue(true);
             f.boolParam(PARAM_Qelv_Decoder_BackupPlayerOn)->setValue(true);
             f.values().keyPresent = true;
             std::strcpy(f.values().passwordText, "secret");
             std::strcpy(f.values().newKeyText, "00112233445566778899aabbccddeeff");
         },
         range(44, 103, false, {{95, true}, {96, true}, {97, true}, {98, true}})},
        {"backup on without a file", [](DecoderFixture& f) { f.boolParam(PARAM_Qelv_Decoder_BackupPlayerOn)->setValue(true); },
         {{52, true}}},
        {"backup on with a file",
         [](DecoderFixture& f) {
             f.boolParam(PARAM_Qelv_Decoder_BackupPlayerOn)->setValue(true);
             f.setText(PARAM_Qelv_Decoder_BackupFile, "/srv/backup.wav");
         },
         range(52, 57, true)},
        {"short drops rule on",
         [](DecoderFixture& f) {
             f.boolParam(PARAM_Qelv_Decoder_BackupPlayerOn)->setValue(true);
             f.setText(PARAM_Qelv_Decoder_BackupFile, "/srv/backup.wav");
             f.boolParam(PARAM_Qelv_Decoder_BackupPlayerSilenceHyst)->setValue(true);
         },
         range(52, 62, true)},
        {"short drops rule on but no file",
         [](DecoderFixture& f) {
             // The backup switch alone enables row 52, a file name adds 53 to 57, and this rule
             // adds 58 to 62 only when the file name is there too.
             f.boolParam(PARAM_Qelv_Decoder_BackupPlayerOn)->setValue(true);
             f.boolParam(PARAM_Qelv_Decoder_BackupPlayerSilenceHyst)->setValue(true);
         },
         {{52, true}}},
        {"a dropout threshold at 0 hides the measured loss",
         [](DecoderFixture& f) { f.floatParam(PARAM_Qelv_Decoder_BackupPlayerSilenceOffBelow)->setValue(0.0f); },
         {{63, false}}},
        {"GPS on with the custom device name",
         [](DecoderFixture& f) { f.boolParam(PARAM_Qelv_gps_stamping_enabled)->setValue(true); },
         range(71, 89, true, {{81, false}, {83, false}, {85, false}, {86, false}, {87, false}})},
        {"GPS on with a serial port",
         [](DecoderFixture& f) {
             f.boolParam(PARAM_Qelv_gps_stamping_enabled)->setValue(true);
             f.enumParam(PARAM_Qelv_GpsNmeaDeviceSelection)->setValue(3);
         },
         range(71, 89, true, {{72, false}, {81, false}, {83, false}, {85, false}, {86, false}, {87, false}})},
        {"GPS locked with every status",
         [](DecoderFixture& f) {
             // The flags add 81, 83, 85, 86 and 87 to what GPS alone enables and turn 79 off.
             for (const int id : {PARAM_Qelv_gps_stamping_enabled, NOSAVEPARAM_has_gps_lock, NOSAVEPARAM_has_gps_streamtime,
                                  NOSAVEPARAM_has_nmea_timestamps, NOSAVEPARAM_has_gps_1pps,
                                  PARAM_Qelv_GpsMeasureReferenceDelay, NOSAVEPARAM_has_gps_delay}) {
                 f.boolParam(id)->setValue(true);
             }
         },
         range(71, 89, true, {{79, false}})},
        {"GPS status without GPS", [](DecoderFixture& f) { f.boolParam(NOSAVEPARAM_has_gps_streamtime)->setValue(true); },
         {}},
        {"a stream key is loaded", [](DecoderFixture& f) { f.values().keyPresent = true; },
         {{91, true}, {92, true}, {93, true}}},
        {"protection on with a key",
         [](DecoderFixture& f) {
             f.values().keyPresent = true;
             // A loaded key enables 91 to 93 but not 94, which comes on with this switch. The next
             // case reaches the same four rows without a key.
             f.boolParam(PARAM_Qelv_PasswordProtectStream)->setValue(true);
         },
         {{91, true}, {92, true}, {93, true}, {94, true}}},
        // Protection without a key drops every packet, so its switch stays within reach.
        {"protection on without a key",
         [](DecoderFixture& f) { f.boolParam(PARAM_Qelv_PasswordProtectStream)->setValue(true); },
         {{91, true}, {92, true}, {93, true}, {94, true}}},
        {"password and key typed",
         [](DecoderFixture& f) {
             std::strcpy(f.values().passwordText, "secret");
             // Four digits are enough for the button, so the pass does not wait for a key as long
             // as the one in the decoder off case.
             std::strcpy(f.values().newKeyText, "0011");
         },
         {{96, true}, {98, true}}},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        DecoderFixture f;
        s.setup(f);
        f.refresh();
        // Rows a scenario does not name are checked against their defaults, so a switch that moves
        // a row outside its own group fails too.
        std::map<int, bool> expected = defaultEnabled();
        for (const auto& [n, on] : s.changes) {
            expected[n] = on;
        }
        for (const auto& [n, on] : expected) {
            EXPECT_EQ(f.node(n)->enabled, on) << "row " << n;
        }
    }
}

// A walk visits the rows in order, and the security headings read the protection switch further
// down. When a key appears, the first walk enables the switch after the headings were set from its
// old state, and a later walk in the same refresh catches up.
TEST(GuiStatePass, RowsThatReadALaterRowSettleWithinOneRefresh) {
    DecoderFixture f;
    f.refresh();
    EXPECT_FALSE(f.param(ID_OPEN_Qelv_SECURITY_TOP)->enabled);
    // One pass alone leaves the security headings behind the switch they follow, which comes after them.
    f.values().keyPresent = true;
    WalkArgs args = f.model->prepareWalk();
    refreshDecoderTree(*f.model, *f.settings, args);
    EXPECT_TRUE(f.param(PARAM_Qelv_PasswordProtectStream)->enabled);
    EXPECT_FALSE(f.param(ID_OPEN_Qelv_SECURITY_TOP)->enabled);
    EXPECT_FALSE(f.param(ID_OPEN_Qelv_SECURITY)->enabled);
    EXPECT_EQ(args.position, 104);
    EXPECT_STREQ(args.page.name, "Ardune Sonmarix Decoder");
    EXPECT_EQ(args.mode, -1);
    // Taking the key away and refreshing turns the switch off again, so the last check starts from
    // a settled state and not from what the single walk left.
    f.values().keyPresent = false;
    f.refresh();
    f.values().keyPresent = true;
    f.refresh();
    EXPECT_TRUE(f.param(ID_OPEN_Qelv_SECURITY_TOP)->enabled);
    EXPECT_TRUE(f.param(ID_OPEN_Qelv_SECURITY)->enabled);
}

TEST(GuiStatePass, UnchangedStateMarksNothing) {
    DecoderFixture f;
    f.refresh();
    for (Param* p : f.model->params) {
        for (bool& b : p->enabledChanged) {
            b = false;
        }
        // Reading a value mark also clears it, so this call drops the marks of the first refresh.
        // Otherwise they would look like changes made by the second one.
        p->takeValueChanged(ClientSlot::kSummary);
    }
    f.root.changed = false;
    f.refresh();
    for (Param* p : f.model->params) {
        EXPECT_FALSE(p->enabledChanged[ClientSlot::kSummary]) << p->id;
        EXPECT_FALSE(p->takeValueChanged(ClientSlot::kSummary)) << p->id;
    }
    EXPECT_FALSE(f.root.changed.load());
    // A change of one switch marks the rows that follow it, for every client.
    f.boolParam(PARAM_fmoutputtilt_on)->setValue(true);
    f.refresh();
    Param* rc = f.param(PARAM_fmoutputtilt_rc);
    EXPECT_TRUE(rc->enabled);
    EXPECT_EQ(std::count(std::begin(rc->enabledChanged), std::end(rc->enabledChanged), true), ClientSlot::kCount);
}

TEST(GuiStatePass, MeasurementWindowSetsTheDropoutDisplayFactorsOnce) {
    DecoderFixture f;
    f.refresh();
    const int followers[] = {PARAM_Qelv_Decoder_BackupPlayerSilenceOnAbove, PARAM_Qelv_Decoder_BackupPlayerSilenceOffBelow,
                             PARAM_Qelv_FEEDBACK_LOSSMEASUREMENT};
    for (const int id : followers) {
        f.param(id)->takeValueChanged(ClientSlot::kSummary);
    }
    f.floatParam(PARAM_Qelv_Decoder_BackupPlayerSilenceMeasureTime)->setValue(300.0f);
    f.refresh();
    for (const int id : followers) {
        SCOPED_TRACE(id);
        EXPECT_EQ(f.floatParam(id)->displayFactor, 300.0f);
        EXPECT_TRUE(f.param(id)->takeValueChanged(ClientSlot::kSummary));
        // Taking the mark of kSummary leaves that of slot 0 in place, so one client's read does
        // not hide the change from another.
        EXPECT_TRUE(f.param(id)->valueChanged[0]);
    }
    // The same 300 again leaves the display factors as they are, so the followers get no new mark.
    f.floatParam(PARAM_Qelv_Decoder_BackupPlayerSilenceMeasureTime)->setValue(300.0f);
    f.refresh();
    for (const int id : followers) {
        EXPECT_FALSE(f.param(id)->takeValueChanged(ClientSlot::kSummary));
    }
}

TEST(GuiStatePass, ShowsTheMeasuredLossAndAssertsTheFixedAttributesAgain) {
    DecoderFixture f;
    // The loss level has to travel from config into its parameter. The attributes below are set to
    // other values first, and the same refresh must put the fixed ones back, such as width 100 to
    // 50 and secondWidth 50 to 400.
    f.settings->config->backupLossLevel = 0.05f;
    f.param(PARAM_fmoutputtilt_tone_on)->width = 100;
    f.param(OUTPUT_QelvRECEIVER)->secondWidth = 50;
    f.param(PARAM_Qelv_Key)->setEditable(true);
    f.param(NOSAVEPARAM_Qelv_Password)->setPersistent(true);
    f.param(ID_OPEN_WAVE_OUTPUT_QVRFP)->setActive(false);
    f.refresh();
    EXPECT_EQ(f.floatParam(PARAM_Qelv_FEEDBACK_LOSSMEASUREMENT)->value(), 0.05f);
    EXPECT_EQ(f.param(PARAM_fmoutputtilt_tone_on)->width, 50);
    EXPECT_EQ(f.param(OUTPUT_QelvRECEIVER)->secondWidth, 400);
    EXPECT_FALSE(f.param(PARAM_Qelv_Key)->isEditable(-1));
    EXPECT_FALSE(f.param(NOSAVEPARAM_Qelv_Password)->isPersistent());
    EXPECT_TRUE(f.param(ID_OPEN_WAVE_OUTPUT_QVRFP)->active);
    // The layout mode decides the tilt constant's width.
    f.model->walkMode = 5;
    f.refresh();
    EXPECT_EQ(f.param(PARAM_fmoutputtilt_rc)->width, 50);
}

TEST(GuiStatePass, ResolvesTheMulticastInterfaceOnlyWhenTheChoiceChanged) {
    DecoderFixture f;
    PEnum* nic = f.enumParam(PARAM_Qelv_Decoder_SubscribeMulticastNIC);
    // The first part of the address sits in the top byte: C0, A8, 01, 0A are 192, 168, 1, 10. The
    // number exceeds the largest int, so the cast stores it as a negative value with the same
    // bits.
    nic->setValue(static_cast<int>(0xC0A8010Au));
    f.refresh();
    EXPECT_STREQ(f.values().multicastNicText, "192.168.1.10");
    // This marker is no address, so resolving the unchanged choice again would visibly overwrite
    // it.
    std::strcpy(f.values().multicastNicText, "kept");
    f.refresh();
    EXPECT_STREQ(f.values().multicastNicText, "kept");
    nic->setValue(0);
    f.refresh();
    EXPECT_STREQ(f.values().multicastNicText, "");
}

}  // namespace
