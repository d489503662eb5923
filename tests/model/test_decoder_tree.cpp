/*
 * Pins down the decoder's parameter tree: its nodes, their order, labels, defaults, layout and
 * option lists, and what a save and a load make of them. Two tables in build order drive the broad
 * tests, which fetch a node by its 1-based position and compare it with the row of the same
 * number. The remaining tests look parameters up by id and check single behaviours such as
 * masking, display factors and choices outside their list. Every test builds its own fixture, so
 * no parameter value carries over from one to the next. Where the build itself is under test, the
 * fixture takes other inputs or a function that edits the settings first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <map>
#include <string>
#include <vector>

#include "model/DecoderModelTestSupport.h"
#include "model/IniFile.h"
#include "model/SettingsFile.h"
#include "params/PDisplay.h"
#include "params/PErrorList.h"

namespace {

using modeltest::DecoderFixture;

// The decoder's tree as the product defines it: build position, widget kind, id, settings key, display
// name (the settings file's key), page (the settings file's section), whether it is saved, and its
// default as given by the settings' defaults ("on"/"off" for switches; null where there is none).
struct ExpectedNode {
    // Position in the build order, counted from 1, as f.node() takes it. It is the one thing that
    // tells rows 17, 39 and 65 apart, since these line breaks share ID_NONE.
    int number;
    // Written as a plain number and not as a ParamKind name, so that renumbering a kind fails the
    // test.
    int kind;
    int id;
    // The number that the id constant must have. Comparing the tree with the constant alone would
    // not notice a renumbered constant, because both sides would move together.
    int idValue;
    // For value kinds an empty string is an expectation too: row 19, the test tone switch, must
    // have neither a key nor a name.
    const char* key;
    const char* name;
    // Filled in for headings and displays as well, but compared for value kinds only.
    const char* page;
    // Cannot be read off the name of the id: NOSAVEPARAM_DSO_Device is saved, while
    // PARAM_fmoutputtilt_tone_on is not.
    bool saved;
    // Read according to the kind. For a choice it is the id of the option, not its text: the
    // de-emphasis time has "1" here and appears in the settings file as "50". Null skips the row,
    // whereas an empty string is a real default that demands an empty text.
    const char* defaultValue;
};

// Row n has to describe node n. A node inserted in the middle therefore shifts the number of every
// row after it, here and in kExpectedLabels, and also changes the totals of 104 nodes and 101
// indexed ids that the tests state.
const ExpectedNode kExpectedTree[] = {
    {1, 40, ID_OPEN_SYSTEM_INFO, 13570, "", "", "Web interface", false, nullptr},
    {2, 40, ID_OPEN_WAVE_OUTPUT_QVRFP, 13232, "", "", "Web interface", false, nullptr},
    {3, 40, ID_OPEN_FMOUTPUT, 10264, "", "", "Web interface", false, nullptr},
    {4, 16, NOSAVEPARAM_SWVERSION, 11078, "SWVER", "Software version", "Web interface", false, nullptr},
    {5, 14, ID_SUBLEVEL_GLOBAL, 10178, "", "", "Web interface", false, nullptr},
    {6, 14, ID_SUBLEVEL_GLOBAL_WEB, 10184, "", "", "Web interface", false, nullptr},
    {7, 40, ID_OPEN_WEB, 10051, "", "", "Web interface", false, nullptr},
    {8, 2, PARAM_WebserverEnable, 524, "WebEnab", "Enable web interface", "Web interface", true, "on"},
    {9, 10, PARAM_WebserverPort, 525, "WebPort", "Port", "Web interface", true, "8080"},
    {10, 16, PARAM_WebServer_Whitelist, 4121, "WebWhite", "Whitelist", "Web interface", true,
     "127.0.0.1 10.0.0.0/8 172.16.0.0/12 192.168.0.0/16"},
    {11, 14, ID_SUBLEVEL_SOUNDCARDS_FM, 10191, "", "", "FM output sound card", false, nullptr},
    {12, 40, ID_OPEN_FMSOUNDCARD_DEVICE_TOP, 11799, "", "", "FM output sound card", false, nullptr},
    {13, 40, ID_OPEN_FM_EXTRA, 12124, "", "", "FM output sound card", false, nullptr},
    {14, 40, ID_OPEN_FMSOUNDCARD_DEVICE, 11798, "", "", "FM output sound card", false, nullptr},
    {15, 11, NOSAVEPARAM_DSO_Device, 9048, "ScFmDevi", "Device ID", "FM output sound card", true, "0"},
    {16, 4, PARAM_DSO_Volume, 153, "ScFmVol", "Volume", "FM output sound card", true, "1.0"},
    {17, 41, ID_NONE, -1, "", "", "FM output sound card", false, nullptr},
    {18, 40, ID_OPEN_FMSOUNDCARDTILT2, 10171, "", "", "FM output sound card", false, nullptr},
    {19, 2, PARAM_fmoutputtilt_tone_on, 10174, "", "", "FM output sound card", false, "off"},
    {20, 11, PARAM_fmoutputtilt_tone_square, 10175, "", "", "FM output sound card", false, "0"},
    {21, 3, PARAM_fmoutputtilt_tone_freq, 10176, "", "", "FM output sound card", false, "400"},
    {22, 40, ID_OPEN_SCFMTILT, 10167, "", "", "FM output sound card", false, nullptr},
    {23, 2, PARAM_fmoutputtilt_on, 461, "ScFmTiEn", "Tilt correction - Enabled", "FM output sound card", true, "off"},
    {24, 7, PARAM_fmoutputtilt_rc, 462, "ScFmRc", "Tilt correction - RC", "FM output sound card", true, "5.0"},
    {25, 2, PARAM_fm_calibrate_hightilt_on, 5256, "ScFmTiHE", "High tilt correction - Enabled", "FM output sound card", true, "off"},
    {26, 3, PARAM_fm_calibrate_hightilt_rc, 5257, "ScFmTiHT", "High tilt correction - RC", "FM output sound card", true, "0"},
    {27, 40, ID_OPEN_IO_OUT_WAVE, 12322, "", "", "FM output sound card", false, nullptr},
    {28, 40, ID_OPEN_IO_OUT_MPX, 12323, "", "", "FM output sound card", false, nullptr},
    {29, 21, OUTPUT_FM_WAVE, 10252, "", "", "FM output sound card", false, nullptr},
    {30, 23, OUTPUT_FM_MPX, 10251, "", "", "FM output sound card", false, nullptr},
    {31, 21, FMOUTPUT_WAVE2, 10172, "", "", "FM output sound card", false, nullptr},
    {32, 21, FMOUTPUT_WAVE_DETILTED, 10173, "", "", "FM output sound card", false, nullptr},
    {33, 14, ID_SUBLEVEL_SOUNDCARDS_DEMOD, 11495, "", "", "Demodulated output sound card", false, nullptr},
    {34, 40, ID_SUBLEVEL_Qelv_DEMODULATED, 11497, "", "", "Demodulated output sound card", false, nullptr},
    {35, 2, PARAM_DEM_On, 6671, "ScDmOn", "Demodulate output", "Demodulated output sound card", true, "off"},
    {36, 11, PARAM_DEM_DeeemphasisTime, 6672, "FmDmSec", "De-emphasis time", "Demodulated output sound card", true, "1"},
    {37, 11, PARAM_DEM_Device, 6673, "ScDmDevi", "Device ID", "Demodulated output sound card", true, "0"},
    {38, 4, PARAM_DEM_Volume, 6674, "ScDmVol", "Volume", "Demodulated output sound card", true, "1.0"},
    {39, 41, ID_NONE, -1, "", "", "Demodulated output sound card", false, nullptr},
    {40, 14, ID_SUBLEVEL_Qelv, 11030, "", "", "Ardune Sonmarix Decoder", false, nullptr},
    {41, 40, ID_SUBLEVEL_Qelv_PHR, 11160, "", "", "Ardune Sonmarix Decoder", false, nullptr},
    {42, 40, ID_SUBLEVEL_Qelv_PHR_STREAM_METERBAR, 13430, "", "", "Ardune Sonmarix Decoder", false, nullptr},
    {43, 2, PARAM_Qelv_Decoder_Enabled, 4646, "QelvOn", "Ardune Sonmarix Enabled", "Ardune Sonmarix Decoder", true, "on"},
    {44, 10, PARAM_Qelv_Decoder_Port, 4647, "QelvPort", "Ardune Sonmarix Port", "Ardune Sonmarix Decoder", true, "8854"},
    {45, 16, PARAM_Qelv_Decoder_SubscribeMulticastIP, 5889, "QelvMIP", "Subscribe to multicast IP", "Ardune Sonmarix Decoder", true, ""},
    {46, 11, PARAM_Qelv_Decoder_SubscribeMulticastNIC, 7395, "QelvMNIC", "Subscribe to multicast NIC", "Ardune Sonmarix Decoder", true, "0"},
    {47, 3, PARAM_Qelv_Decoder_Delay, 4648, "FmBuff", "Delay", "Ardune Sonmarix Decoder", true, "1.0"},
    {48, 40, ID_SUBLEVEL_Qelv_PHR_STREAM, 11797, "", "", "Ardune Sonmarix Decoder", false, nullptr},
    {49, 40, ID_SUBLEVEL_Qelv_PHR_TOP, 11801, "", "", "Ardune Sonmarix Decoder", false, nullptr},
    {50, 40, ID_SUBLEVEL_Qelv_PHR_BACKUP, 11802, "", "", "Ardune Sonmarix Decoder", false, nullptr},
    {51, 2, PARAM_Qelv_Decoder_BackupPlayerOn, 8097, "BaOn", "Backup file player enabled", "Ardune Sonmarix Decoder", true, "off"},
    {52, 16, PARAM_Qelv_Decoder_BackupFile, 4649, "BaF", "Backup file", "Ardune Sonmarix Decoder", true, ""},
    {53, 3, PARAM_Qelv_Decoder_BackupTimeout, 4650, "BaTm", "Backup timeout", "Ardune Sonmarix Decoder", true, "60"},
    {54, 3, PARAM_Qelv_Decoder_BackupReset, 6675, "BaRestTm", "Backup reset", "Ardune Sonmarix Decoder", true, "0"},
    {55, 2, PARAM_Qelv_Decoder_BackupPlayerForced, 7966, "BaForce", "Backup play file now", "Ardune Sonmarix Decoder", true, "off"},
    {56, 40, ID_Qelv_HYSTERYSIS, 13262, "", "", "Ardune Sonmarix Decoder", false, nullptr},
    {57, 2, PARAM_Qelv_Decoder_BackupPlayerSilenceHyst, 8098, "BaSilOn", "Backup short drops behavior on", "Ardune Sonmarix Decoder", true, "off"},
    {58, 3, PARAM_Qelv_Decoder_BackupPlayerSilenceMeasureTime, 7967, "BaSilMT", "Backup dropout measurement time", "Ardune Sonmarix Decoder", true, "180"},
    {59, 3, PARAM_Qelv_Decoder_BackupPlayerSilenceMeasureAddSilenceSeconds, 7970, "BaSilMA", "Backup dropout measurement add dropout seconds", "Ardune Sonmarix Decoder", true, "5"},
    {60, 3, PARAM_Qelv_Decoder_BackupPlayerSilenceOnAbove, 7968, "BaSilOnA", "Backup turn on for dropout measurement above", "Ardune Sonmarix Decoder", true, "25"},
    {61, 3, PARAM_Qelv_Decoder_BackupPlayerSilenceOffBelow, 7969, "BaSilOfB", "Backup turn off for dropout measurement below", "Ardune Sonmarix Decoder", true, "20"},
    {62, 3, PARAM_Qelv_Decoder_BackupPlayerSilenceMinimumNofDropouts, 8099, "BaSilMDr", "Backup do not turn on if fewer dropouts", "Ardune Sonmarix Decoder", true, "2.5"},
    {63, 3, PARAM_Qelv_FEEDBACK_LOSSMEASUREMENT, 13185, "", "", "Ardune Sonmarix Decoder", false, nullptr},
    {64, 51, OUTPUT_QelvRECEIVER, 11159, "", "", "Ardune Sonmarix Decoder", false, nullptr},
    {65, 41, ID_NONE, -1, "", "", "Ardune Sonmarix Decoder", false, nullptr},
    {66, 14, ID_SUBLEVEL_Qelv_GPS, 11796, "", "", "Ardune Sonmarix Decoder", false, nullptr},
    {67, 40, ID_OPEN_Qelv_GPS_SFN, 11795, "", "", "Ardune Sonmarix Decoder", false, nullptr},
    {68, 40, ID_OPEN_Qelv_GPS, 11498, "", "", "Ardune Sonmarix Decoder", false, nullptr},
    {69, 2, PARAM_Qelv_gps_stamping_enabled, 6679, "QelvGPEn", "Enable GPS synchronization", "Ardune Sonmarix Decoder", true, "off"},
    {70, 40, ID_OPEN_Qelv_GPS_NMEA_PPS, 11794, "", "", "Ardune Sonmarix Decoder", false, nullptr},
    {71, 11, PARAM_Qelv_GpsNmeaDeviceSelection, 6759, "QelGPSSe", "Ardune Sonmarix GPS NMEA device", "Ardune Sonmarix Decoder", true, "-1"},
    {72, 16, PARAM_Qelv_GpsNmeaDeviceName, 6760, "QelGPSDe", "Ardune Sonmarix GPS NMEA device name", "Ardune Sonmarix Decoder", true, ""},
    {73, 11, PARAM_Qelv_GpsNmeaDeviceBaudrate, 8213, "QelGPSBa", "Ardune Sonmarix GPS NMEA device baud rate", "Ardune Sonmarix Decoder", true, "9600"},
    {74, 40, ID_OPEN_Qelv_GPS_DELAY, 11793, "", "", "Ardune Sonmarix Decoder", false, nullptr},
    {75, 3, PARAM_Qelv_Decoder_GpsPreciseDelay, 6885, "GpsDelay", "GPS precise delay", "Ardune Sonmarix Decoder", true, "0"},
    {76, 2, PARAM_Qelv_GpsMeasureReferenceDelay, 7731, "GpsRefDl", "Measure I/O reference delay", "Ardune Sonmarix Decoder", true, "off"},
    {77, 40, ID_OPEN_Qelv_GPS_STATUS, 13023, "", "", "Ardune Sonmarix Decoder", false, nullptr},
    {78, 2, NOSAVEPARAM_has_gps_lock, 11771, "", "", "Ardune Sonmarix Decoder", false, nullptr},
    {79, 16, NOSAVEPARAM_has_gps_no_lock, 13034, "", "", "Ardune Sonmarix Decoder", false, nullptr},
    {80, 2, NOSAVEPARAM_has_gps_streamtime, 13030, "", "", "Ardune Sonmarix Decoder", false, nullptr},
    {81, 16, NOSAVEPARAM_has_streamtime_timestamp, 13031, "", "", "Ardune Sonmarix Decoder", false, nullptr},
    {82, 2, NOSAVEPARAM_has_nmea_timestamps, 13024, "", "", "Ardune Sonmarix Decoder", false, nullptr},
    {83, 16, NOSAVEPARAM_has_nmea_timestamps_timestamp, 13025, "", "", "Ardune Sonmarix Decoder", false, nullptr},
    {84, 2, NOSAVEPARAM_has_gps_1pps, 13026, "", "", "Ardune Sonmarix Decoder", false, nullptr},
    {85, 16, NOSAVEPARAM_has_gps_1pps_speed, 13027, "", "", "Ardune Sonmarix Decoder", false, nullptr},
    {86, 2, NOSAVEPARAM_has_gps_delay, 13028, "", "", "Ardune Sonmarix Decoder", false, nullptr},
    {87, 16, NOSAVEPARAM_has_gps_delay_time, 13029, "", "", "Ardune Sonmarix Decoder", false, nullptr},
    {88, 16, NOSAVEPARAM_gps_resampleInfo, 13032, "", "", "Ardune Sonmarix Decoder", false, nullptr},
    {89, 16, NOSAVEPARAM_gps_bufferFillingInfo, 13033, "", "", "Ardune Sonmarix Decoder", false, nullptr},
    {90, 14, ID_SUBLEVEL_Qelv_SECURITY, 11792, "", "", "Ardune Sonmarix Decoder", false, nullptr},
    {91, 40, ID_OPEN_Qelv_SECURITY_TOP, 11791, "", "", "Ardune Sonmarix Decoder", false, nullptr},
    {92, 40, ID_OPEN_Qelv_SECURITY, 11283, "", "", "Ardune Sonmarix Decoder", false, nullptr},
    {93, 2, PARAM_Qelv_PasswordProtectStream, 5349, "QelvPWP", "Password protect stream", "Ardune Sonmarix Decoder", true, "off"},
    {94, 16, PARAM_Qelv_Key, 5350, "QelvPWKe", "Stream hash key", "Ardune Sonmarix Decoder", true, ""},
    {95, 16, NOSAVEPARAM_Qelv_Password, 11284, "QelvPW", "Password (unsaved)", "Ardune Sonmarix Decoder", false, ""},
    {96, 30, NOSAVEPARAM_Qelv_Password_Apply, 11285, "", "", "Ardune Sonmarix Decoder", false, nullptr},
    {97, 16, NOSAVEPARAM_Qelv_Hash, 11286, "QelvKE", "Hash key (unsaved)", "Ardune Sonmarix Decoder", false, ""},
    {98, 30, NOSAVEPARAM_Qelv_Hash_Apply, 11287, "", "", "Ardune Sonmarix Decoder", false, nullptr},
    {99, 40, ID_OPEN_Qelv_SIGNALCHECKS, 11496, "", "", "Ardune Sonmarix Decoder", false, nullptr},
    {100, 2, PARAM_Qelv_FileNotifyReceivingNoStreamEnabled, 6676, "QelvSCNS", "Write file on stream drop", "Ardune Sonmarix Decoder", true, "off"},
    {101, 2, PARAM_Qelv_FileNotifyReceivingStreamOkEnabled, 6677, "QelvSCSO", "Write file on stream ok", "Ardune Sonmarix Decoder", true, "off"},
    {102, 8, PARAM_Qelv_FEEDBACK_STREAM_STATUS, 11714, "", "", "Ardune Sonmarix Decoder", false, nullptr},
    {103, 8, PARAM_Qelv_FEEDBACK_AUDIO_PLAYING_NOW, 11715, "", "", "Ardune Sonmarix Decoder", false, nullptr},
    {104, 50, ID_ARDUNE_KOEK_ERRORS, 11086, "", "", "Ardune Sonmarix Decoder", false, nullptr},
};

// Selects the rows whose key, display name and page are compared. Headings, breaks, buttons and
// displays end in the default branch and are checked for kind, id and persistence at most. A newly
// added value kind has to be listed here, or its names would go unchecked without any failure.
bool isValueKind(int kind) {
    switch (kind) {
        case ParamKind::kBool:
        case ParamKind::kFloat:
        case ParamKind::kFloatDb:
        case ParamKind::kTilt:
        case ParamKind::kInt:
        case ParamKind::kDec:
        case ParamKind::kEnum:
        case ParamKind::kText:
            return true;
        default:
            return false;
    }
}

TEST(DecoderTree, BuildsEveryNodeInOrderWithItsIdKeyNameAndPage) {
    DecoderFixture f;
    // A row dropped from the table would simply not be checked, so the size of the table is tested
    // as well as the size of the tree.
    ASSERT_EQ(std::size(kExpectedTree), 104u);
    ASSERT_EQ(f.model->params.size(), 104u);
    // The count is kept apart from the vector, so the two have to agree.
    EXPECT_EQ(f.model->paramCount, 104);
    for (const ExpectedNode& e : kExpectedTree) {
        // Adds the row number to every failure message in this pass; without it a failure would
        // not tell which of the 104 rows it belongs to.
        SCOPED_TRACE(e.number);
        ASSERT_EQ(e.id, e.idValue);
        Param* p = f.node(e.number);
        // Has to stop the test on failure, because the lines below dereference the pointer.
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->kind, e.kind);
        EXPECT_EQ(p->id, e.id);
        // The breaks share the id -1, so a lookup by id cannot lead to a particular one. Position,
        // kind and id are all there is to compare.
        if (e.id == ID_NONE) {
            continue;
        }
        // Lookup by id and by position must end at the same object. This also catches two nodes
        // built with the same id, since the lookup can return only one of them.
        EXPECT_EQ(f.model->getParam(e.id), p);
        EXPECT_EQ(p->isPersistent(), e.saved);
        if (isValueKind(e.kind)) {
            EXPECT_STREQ(p->key(), e.key);
            EXPECT_STREQ(p->displayName(0), e.name);
            EXPECT_STREQ(p->pageName(), e.page);
        }
    }
    EXPECT_EQ(f.model->params.back()->id, ID_ARDUNE_KOEK_ERRORS);
    // The line breaks are in the list but not in the index.
    int indexed = 0;
    // The index maps an id to a position in the list, and a negative entry stands for an id
    // without a node. The 104 nodes less the three breaks leave 101 entries.
    for (const int position : f.model->index) {
        indexed += position >= 0 ? 1 : 0;
    }
    EXPECT_EQ(indexed, 101);
    // The value -1 is also ID_NONE, so asking for it gives null and not one of the breaks.
    EXPECT_EQ(f.model->getParam(-1), nullptr);
    EXPECT_EQ(f.model->getParam(ID_IDCOUNT), nullptr);
}

// The label variants of each row that has any, longest first (a heading's title, a level's labels).
struct ExpectedLabels {
    // The same build position as in ExpectedNode.
    int number;
    // The bar separates the caption from the printf-style format of the value: "Port|%d" is shown
    // as "Port|8080". A heading has no bar, and "|%s" is a value without a caption.
    std::vector<std::string> variants;
};

// Rows 29 to 32, 64 and 104 are left out on purpose: a missing number means that the node must
// have no label at all. The breaks 17, 39 and 65 are missing too, but the test passes over them.
const ExpectedLabels kExpectedLabels[] = {
    {1, {"System info"}},
    {2, {"Output"}},
    {3, {"Output signal"}},
    {4, {"Software version|%s"}},
    {5, {"Main"}},
    {6, {"Web interface"}},
    {7, {"Web"}},
    {8, {"Enable web interface|%s"}},
    {9, {"Port|%d"}},
    {10, {"Whitelist|%s"}},
    {11, {"FM Output", "FM Out"}},
    {12, {"FM Output"}},
    {13, {"Unusual FM settings"}},
    {14, {"FM Output"}},
    {15, {"Device ID|%s"}},
    {16, {"Volume (MPX level)|%+.2f dB (%.1f%%)", "Volume|%+.2f dB (%.1f%%)"}},
    {18, {"Test signals"}},
    {19, {"Generate test tone|%s", "Test tone|%s", "Test tn|%s"}},
    {20, {"|%s"}},
    {21, {"Frequency|%6.1f Hz", "Freq|%6.1f Hz"}},
    {22, {"FM Tilt correction"}},
    {23, {"Correction enabled|%s"}},
    {24, {"RC|%s"}},
    {25, {"High frequency dropoff|%s"}},
    {26, {"RC|%.3f"}},
    {27, {"Output scope"}},
    {28, {"Output spectrum"}},
    {33, {"Demodulated Output", "Demodulated Output"}},
    {34, {"Demodulated output"}},
    {35, {"Demodulate output|%s"}},
    {36, {"De-emphasis time|%s"}},
    {37, {"Device ID|%s"}},
    {38, {"Volume|%+.2f dB (%.1f%%)"}},
    {40, {"Qelv"}},
    {41, {"Qelv"}},
    {42, {"Stream"}},
    {43, {"Qelv Enabled|%s"}},
    {44, {"Port|%d"}},
    {45, {"Subscribe to multicast IP|%s"}},
    {46, {"Multicast NIC|%s"}},
    {47, {"Delay|%.3f sec"}},
    {48, {"Stream"}},
    {49, {"Stream"}},
    {50, {"Backup Player"}},
    {51, {"Backup file player|%s"}},
    {52, {"Backup file|%s"}},
    {53, {"Backup timeout|%.0f sec"}},
    {54, {"Backup rewind to start after|%.2f hours"}},
    {55, {"Play backup file now|%s"}},
    {56, {"Short drops detection settings"}},
    {57, {"Also go to backup player after many short drops|%s"}},
    {58, {"Measure dropouts over|%.0f seconds"}},
    {59, {"Act as if each dropout lasts at least|%.0f seconds"}},
    {60, {"Force backup player on above|%.1f seconds silence"}},
    {61, {"Allow turning backup player off below|%.1f seconds silence"}},
    {62, {"Minimum number of dropouts to enable backup|%.1f"}},
    {63, {"Measured loss|%.1f seconds silence"}},
    {66, {"GPS"}},
    {67, {"GPS SFN"}},
    {68, {"SFN synchronization"}},
    {69, {"Enable GPS synchronization|%s"}},
    {70, {"NMEA"}},
    {71, {"GPS NMEA device|%s", "NMEA device|%s"}},
    {72, {"Name|%s"}},
    {73, {"Baudrate|%s"}},
    {74, {"Delay"}},
    {75, {"GPS precise delay|%.1f µs", "GPS|+%.1f µs"}},
    {76, {"Measure I/O loopback delay|%s"}},
    {77, {"Status"}},
    {78, {"GPS lock|%s"}},
    {79, {"|%s"}},
    {80, {"Stream time|%s"}},
    {81, {"Stream GPS data|%s"}},
    {82, {"GPS NMEA lock|%s"}},
    {83, {"GPS NMEA data|%s"}},
    {84, {"GPS pulse lock|%s"}},
    {85, {"GPS 1 PPS pulses|%s"}},
    {86, {"I/O loopback delay lock|%s"}},
    {87, {"I/O loopback delay|%s"}},
    {88, {"Resample factor|%s"}},
    {89, {"Current buffer filling|%s"}},
    {90, {"Security"}},
    {91, {"Password Protected Stream"}},
    {92, {"Password protect stream"}},
    {93, {"Password protect stream|%s", "Protect stream|%s"}},
    {94, {"Active hash|%s", "Active|%s"}},
    {95, {"New password|%s", "Password|%s", "Pwd|%s"}},
    {96, {"Password to hash|"}},
    {97, {"New hash|%s", "Hash|%s"}},
    {98, {"Activate hash|"}},
    {99, {"Signal checks"}},
    {100, {"Create file on stream drop|%s"}},
    {101, {"Create file on stream ok|%s"}},
    {102, {"Feedback: Stream status|%d"}},
    {103, {"Feedback: Playing now|%d"}},
};

TEST(DecoderTree, EveryRowCarriesItsLabelVariants) {
    DecoderFixture f;
    // Reading a map with a number it does not hold yields an empty list, which is just what a row
    // without labels has to match.
    std::map<int, std::vector<std::string>> expected;
    for (const ExpectedLabels& e : kExpectedLabels) {
        expected[e.number] = e.variants;
    }
    // Runs over all positions and not over the table, so a label on a node that should have none
    // is found as well.
    for (int number = 1; number <= 104; ++number) {
        SCOPED_TRACE(number);
        const LabelList& labels = f.node(number)->labels;
        std::vector<std::string> actual;
        // Only the first count entries of text are read; count is what tells how many variants the
        // node has.
        for (int i = 0; i < labels.count; ++i) {
            actual.emplace_back(labels.text[i]);
        }
        // Breaks carry one empty variant of their own.
        if (f.node(number)->kind == ParamKind::kBreak) {
            continue;
        }
        EXPECT_EQ(actual, expected[number]);
    }
}

TEST(DecoderTree, StartsFromTheSettingsDefaults) {
    DecoderFixture f;
    for (const ExpectedNode& e : kExpectedTree) {
        // Null leaves the row out; an empty string goes on to the comparison.
        if (e.defaultValue == nullptr) {
            continue;
        }
        SCOPED_TRACE(e.number);
        Param* p = f.node(e.number);
        const std::string d = e.defaultValue;
        // The kind from the table chooses the cast, and static_cast checks nothing at run time. It
        // is the first test of this file that compares these kinds with the real nodes.
        switch (e.kind) {
            case ParamKind::kBool:
                EXPECT_EQ(static_cast<PBool*>(p)->value(), d == "on");
                break;
            case ParamKind::kDec:
                EXPECT_EQ(static_cast<PDec*>(p)->value(), std::stoll(d));
                break;
            case ParamKind::kText:
                EXPECT_STREQ(static_cast<TextParam*>(p)->value(), d.c_str());
                break;
            case ParamKind::kFloat:
            case ParamKind::kFloatDb:
            case ParamKind::kTilt:
                // Plain equality is enough, since the defaults in the table, such as 2.5 or 400,
                // have exact float values. All three float kinds are read through PFloat.
                EXPECT_EQ(static_cast<PFloat*>(p)->value(), std::stof(d));
                break;
            case ParamKind::kEnum: {
                auto* choice = static_cast<PEnum*>(p);
                // The default names an option by its id and not by its place in the list: the
                // default baud rate is the id 9600.
                const int id = std::stoi(d);
                bool listed = false;
                for (int i = 0; i < choice->optionCount; ++i) {
                    listed = listed || choice->options[i].id == id;
                }
                if (listed) {
                    EXPECT_EQ(choice->value(), id);
                } else {
                    // Outside its list: kept as not in the list, with an empty text.
                    EXPECT_TRUE(choice->notDetected);
                    EXPECT_STREQ(choice->valueText(0), "");
                }
                break;
            }
            default:
                // A kind that is given a default in the table needs a case above; without one its
                // row fails here instead of being passed over.
                ADD_FAILURE() << "no default expected for kind " << e.kind;
        }
    }
    // The version row has no default in the table, so its text is checked separately.
    EXPECT_STREQ(f.textParam(NOSAVEPARAM_SWVERSION)->value(), "1.2.3");
}

TEST(DecoderTree, FreshTreeSavesExactlyItsSavedParametersInFourSections) {
    DecoderFixture f;
    const std::string file = f.dir.str() + "/fresh.ini";
    ASSERT_EQ(f.model->saveSettings(file.c_str(), *f.settings), 0);
    IniMap map;
    ASSERT_TRUE(readIniFile(file.c_str(), map));
    // Names are grouped by section on both sides, so a missing key, an extra key and a key written
    // under the wrong page all make the comparison fail.
    std::map<std::string, std::set<std::string>> expected;
    for (const ExpectedNode& e : kExpectedTree) {
        if (e.saved) {
            expected[e.page].insert(e.name);
        }
    }
    size_t total = 0;
    std::map<std::string, std::set<std::string>> written;
    for (const auto& [section, keys] : map) {
        for (const auto& [key, value] : keys) {
            written[section].insert(key);
            ++total;
        }
    }
    EXPECT_EQ(total, 39u);
    EXPECT_EQ(written, expected);
    // Asserted before the lookups with [], which on a standard map would add a missing section
    // instead of reporting it.
    ASSERT_EQ(map.size(), 4u);
    // The four sections add up to the total: 3 + 6 + 4 + 26 = 39.
    EXPECT_EQ(map["Web interface"].size(), 3u);
    EXPECT_EQ(map["FM output sound card"].size(), 6u);
    EXPECT_EQ(map["Demodulated output sound card"].size(), 4u);
    EXPECT_EQ(map["Ardune Sonmarix Decoder"].size(), 26u);
    EXPECT_EQ(map["Ardune Sonmarix Decoder"]["Ardune Sonmarix Port"], "8854");
    EXPECT_EQ(map["Web interface"]["Whitelist"], "127.0.0.1 10.0.0.0/8 172.16.0.0/12 192.168.0.0/16");
    // Choices are written as the text of the option: the default id 1 becomes "50", the GPS
    // device's -1 becomes "Other input", and the interface's 0 becomes "Automatic".
    EXPECT_EQ(map["Demodulated output sound card"]["De-emphasis time"], "50");
    EXPECT_EQ(map["Ardune Sonmarix Decoder"]["Ardune Sonmarix GPS NMEA device"], "Other input");
    EXPECT_EQ(map["Ardune Sonmarix Decoder"]["Subscribe to multicast NIC"], "Automatic");
    EXPECT_EQ(map["FM output sound card"]["Device ID"], "Card A (ALSA)");
    // The dropout thresholds keep their defaults above the slider's range.
    EXPECT_EQ(map["Ardune Sonmarix Decoder"]["Backup turn on for dropout measurement above"], "25");
    EXPECT_EQ(map["Ardune Sonmarix Decoder"]["Backup turn off for dropout measurement below"], "20");
}

TEST(DecoderTree, DropoutThresholdsAreNotClampedAndShowSecondsOfTheWindow) {
    DecoderFixture f;
    PFloat* onAbove = f.floatParam(PARAM_Qelv_Decoder_BackupPlayerSilenceOnAbove);
    PFloat* offBelow = f.floatParam(PARAM_Qelv_Decoder_BackupPlayerSilenceOffBelow);
    PFloat* loss = f.floatParam(PARAM_Qelv_FEEDBACK_LOSSMEASUREMENT);
    EXPECT_EQ(onAbove->value(), 25.0f);
    EXPECT_EQ(offBelow->value(), 20.0f);
    // The default of 25 is fifty times this maximum. The range must therefore not be applied when
    // the tree is built, or the value read back and saved would be 0.5.
    EXPECT_EQ(onAbove->maximum, 0.5f);
    for (PFloat* p : {onAbove, offBelow, loss}) {
        // The factor equals the default measuring time of 180 seconds, so a threshold is held as a
        // share of that window: a value of 0.25 is shown as 0.25 * 180 = 45.0 seconds.
        EXPECT_EQ(p->displayFactor, 180.0f);
    }
    EXPECT_STREQ(onAbove->minText, "off");
    // The measured loss is pure feedback: it is not written to the file, not open to editing and
    // has nothing to revert to.
    EXPECT_FALSE(loss->isPersistent());
    EXPECT_FALSE(loss->isEditable(-1));
    EXPECT_FALSE(loss->isRevertable());
    PFloat* rewind = f.floatParam(PARAM_Qelv_Decoder_BackupReset);
    // The default is 0, the lowest value, where a fixed text replaces the formatted number:
    // "always" appears instead of "0.00 hours".
    EXPECT_STREQ(rewind->labelText(0, 0), "Backup rewind to start after|always");
    EXPECT_EQ(f.floatParam(PARAM_Qelv_Decoder_GpsPreciseDelay)->displayFactor, 1000000.0f);
}

TEST(DecoderTree, LabelsAreFormattedAsUtf8Texts) {
    DecoderFixture f;
    EXPECT_STREQ(f.param(PARAM_WebServer_Whitelist)->labelText(0, 0), "Whitelist|127.0.0.1 10.0.0.0/8 172.16.0.0/12 192.168.0.0/16");
    EXPECT_STREQ(f.param(PARAM_WebserverPort)->labelText(0, 0), "Port|8080");
    // The bytes C2 B5 are the micro sign in UTF-8. The s can follow the escape directly because it
    // is not a hexadecimal digit; a letter from a to f would be read as part of the escape.
    EXPECT_STREQ(f.param(PARAM_Qelv_Decoder_GpsPreciseDelay)->labelText(0, 0), "GPS precise delay|0.0 \xC2\xB5s");
    f.floatParam(PARAM_Qelv_Decoder_GpsPreciseDelay)->setValue(0.00002f);
    // The second argument picks the variant, with 0 as the longest, so 1 gives the short form with
    // its plus sign. The value is held in seconds and shown in microseconds: 0.00002 * 1000000 =
    // 20.0.
    EXPECT_STREQ(f.param(PARAM_Qelv_Decoder_GpsPreciseDelay)->labelText(0, 1), "GPS|+20.0 \xC2\xB5s");
    f.floatParam(PARAM_fmoutputtilt_rc)->setValue(0.000075f);
    // The label of this row only has %s, so the number, the sign and the unit come from the
    // parameter's own text: 0.000075 seconds is shown as +75 microseconds.
    EXPECT_STREQ(f.param(PARAM_fmoutputtilt_rc)->labelText(0, 0), "RC|+75 \xC2\xB5s");
    EXPECT_STREQ(f.param(PARAM_DEM_DeeemphasisTime)->labelText(0, 0), "De-emphasis time|50 \xC2\xB5s");
    EXPECT_STREQ(f.param(PARAM_fmoutputtilt_tone_on)->labelText(0, 2), "Test tn|NO");
    EXPECT_STREQ(f.param(PARAM_Qelv_FEEDBACK_STREAM_STATUS)->labelText(0, 0), "Feedback: Stream status|0");
    // A heading has no bar in its stored variant, but the formatted label still ends with one,
    // followed by an empty value.
    EXPECT_STREQ(f.param(ID_OPEN_Qelv_SECURITY_TOP)->labelText(0, 0), "Password Protected Stream|");
    EXPECT_STREQ(f.param(NOSAVEPARAM_Qelv_Hash_Apply)->labelText(0, 0), "Activate hash|");
    EXPECT_EQ(f.param(ID_SUBLEVEL_SOUNDCARDS_FM)->labels.count, 2);
    EXPECT_EQ(f.param(ID_SUBLEVEL_Qelv_GPS)->treeLevel(), 2);
    EXPECT_EQ(f.param(ID_SUBLEVEL_GLOBAL)->treeLevel(), 0);
}

TEST(DecoderTree, SecretsNeverReachABrowser) {
    DecoderFixture f;
    f.setText(PARAM_Qelv_Key, "00112233445566778899aabbccddeeff");
    f.setText(NOSAVEPARAM_Qelv_Password, "hunter2");
    f.setText(NOSAVEPARAM_Qelv_Hash, "ffeeddccbbaa99887766554433221100");
    // Only the last four characters of the key stay readable; the ones before them are replaced by
    // stars.
    EXPECT_STREQ(f.textParam(PARAM_Qelv_Key)->guiValueText(0), "****************************eeff");
    // The typed password and the typed hash are sent as empty texts and not as stars, so not even
    // their length goes out.
    EXPECT_STREQ(f.textParam(NOSAVEPARAM_Qelv_Password)->guiValueText(0), "");
    EXPECT_STREQ(f.textParam(NOSAVEPARAM_Qelv_Hash)->guiValueText(0), "");
    // The label must use the hidden text as well: nothing follows the bar although a password is
    // set.
    EXPECT_STREQ(f.param(NOSAVEPARAM_Qelv_Password)->labelText(0, 0), "New password|");
    // The settings file still gets the saved key itself.
    EXPECT_STREQ(f.param(PARAM_Qelv_Key)->valueText(0), "00112233445566778899aabbccddeeff");
    EXPECT_FALSE(f.param(PARAM_Qelv_Key)->isEditable(-1));
}

TEST(DecoderTree, LayoutOfDisplaysAndFixedAttributes) {
    DecoderFixture f;
    EXPECT_TRUE(f.param(ID_OPEN_WAVE_OUTPUT_QVRFP)->active);
    // The tone switch and the choice beside it take 50 each, which adds up to the 100 that the
    // tilt value takes alone.
    EXPECT_EQ(f.param(PARAM_fmoutputtilt_tone_on)->width, 50);
    EXPECT_EQ(f.param(PARAM_fmoutputtilt_tone_square)->width, 50);
    EXPECT_EQ(f.param(PARAM_fmoutputtilt_rc)->width, 100);
    EXPECT_EQ(f.param(PARAM_fm_calibrate_hightilt_on)->width, 50);
    EXPECT_EQ(f.param(OUTPUT_FM_MPX)->secondWidth, 100);
    EXPECT_EQ(f.param(OUTPUT_QelvRECEIVER)->secondWidth, 400);
    EXPECT_EQ(f.param(NOSAVEPARAM_has_gps_lock)->width, 50);
    // The port is a saved parameter and still neither revertable nor part of a preset, so being
    // saved implies neither of the two.
    EXPECT_FALSE(f.param(PARAM_WebserverPort)->isRevertable());
    EXPECT_FALSE(f.param(PARAM_WebserverPort)->isPresetParam());
    EXPECT_FALSE(f.param(PARAM_Qelv_GpsNmeaDeviceSelection)->isRevertable());
    EXPECT_TRUE(f.param(PARAM_Qelv_Decoder_Delay)->isRevertable());
    auto* wave = static_cast<PWave*>(f.param(OUTPUT_FM_WAVE));
    auto* wave2 = static_cast<PWave*>(f.param(FMOUTPUT_WAVE2));
    auto* detilted = static_cast<PWave*>(f.param(FMOUTPUT_WAVE_DETILTED));
    // Addresses are compared: the display has to read the fixture's own history and not a copy,
    // which would stop following it.
    EXPECT_EQ(wave->source, &f.outputHistory);
    EXPECT_EQ(wave2->clientOffset, 1);
    EXPECT_EQ(wave->clientOffset, 0);
    EXPECT_EQ(detilted->source, &f.detiltedHistory);
    // The detilted wave reads a history of its own but follows the second wave, a node of the same
    // tree that is built just before it (rows 31 and 32).
    EXPECT_EQ(detilted->follows, wave2);
    EXPECT_EQ(wave->value(), 0.025f);
    // The spectrum has a different kind, 23 instead of 21, yet the cast to PWave requires its
    // class to be PWave or derived from it.
    EXPECT_EQ(static_cast<PWave*>(f.param(OUTPUT_FM_MPX))->source, &f.outputHistory);
    auto* receiver = static_cast<PQelvReceiver*>(f.param(OUTPUT_QelvRECEIVER));
    // The receiver display points straight at the arrival statistics in the configuration, so the
    // configuration has to outlive the tree.
    EXPECT_EQ(receiver->history, &f.settings->config->arrivalStats);
    EXPECT_EQ(f.model->errorList(), f.param(ID_ARDUNE_KOEK_ERRORS));
}

TEST(DecoderTree, OptionListsComeFromTheMachine) {
    DecoderFixture f;
    ASSERT_EQ(f.model->nicOptions.size(), 3u);
    EXPECT_EQ(f.model->nicOptions[0].name, "Automatic");
    EXPECT_EQ(f.model->nicOptions[1].name, "eth0");
    // The id of an interface is its IPv4 address with the first byte on top: C0 A8 01 0A is
    // 192.168.1.10. As an int this one is negative, because the top bit is set, so the sign of an
    // id says nothing about whether an interface was chosen.
    EXPECT_EQ(f.model->nicOptions[1].id, static_cast<int>(0xC0A8010Au));
    EXPECT_EQ(f.model->nicOptions[2].name, "lo");
    EXPECT_EQ(f.enumParam(PARAM_Qelv_Decoder_SubscribeMulticastNIC)->optionCount, 3);
    EXPECT_EQ(f.enumParam(NOSAVEPARAM_DSO_Device)->optionCount, 2);

    DecoderModelInputs bare;
    // The added mark proves that the hook was called. It uses front(), which needs at least one
    // entry, so the placeholder for an empty list has to be in place before the sorting step.
    bare.sortDevices = [](std::vector<OptionEntry>& options) { options.front().label += " (sorted)"; };
    DecoderFixture none(bare);
    ASSERT_EQ(none.model->nicOptions.size(), 1u);
    ASSERT_EQ(none.model->deviceOptions.size(), 1u);
    // The placeholder's id is -1 while the default device is 0. The default is therefore not found
    // in the list, which is why the choice reports notDetected below.
    EXPECT_EQ(none.model->deviceOptions[0].id, -1);
    // The hook changed the label only, so the name stays without the mark.
    EXPECT_EQ(none.model->deviceOptions[0].name, "No sound cards found");
    EXPECT_EQ(none.model->deviceOptions[0].label, "No sound cards found (sorted)");
    // The device choice keeps its default outside the list, and the tree is whole.
    EXPECT_TRUE(none.enumParam(NOSAVEPARAM_DSO_Device)->notDetected);
    EXPECT_EQ(none.model->paramCount, 104);
}

// A multicast interface saved as an empty text or as the no-option number (what files and pages of
// earlier versions hold for a choice outside the list) loads as "Automatic", the interface such a text
// subscribes on, and is saved as "Automatic".
TEST(DecoderTree, BlankInterfaceTextsLoadAsAutomatic) {
    // The last text has trailing blanks, so blanks after the number must not keep it from being
    // recognised.
    for (const std::string saved : {"", "-9999", "-9999  "}) {
        SCOPED_TRACE(saved);
        DecoderFixture f;
        PEnum* choice = f.enumParam(PARAM_Qelv_Decoder_SubscribeMulticastNIC);
        const std::string input = f.dir.str() + "/input.ini";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before it is loaded. Binary mode keeps the line ends as written.
        std::ofstream(input, std::ios::binary) << "[Ardune Sonmarix Decoder]\nSubscribe to multicast NIC=" << saved << "\n";
        ASSERT_TRUE(f.model->loadSettings(input.c_str(), *f.settings));
        EXPECT_FALSE(choice->notDetected);
        // 0 is the id of "Automatic". The choice has to be a real option again, not an unlisted
        // one with a matching text.
        EXPECT_EQ(choice->value(), 0);
        EXPECT_STREQ(choice->displayText(), "Automatic");
        // The line end is part of the text searched for, so anything written after the name would
        // fail.
        EXPECT_NE(serializeIni(*f.model, ID_SAVE_TOTALINI, false).find("Subscribe to multicast NIC=Automatic\n"),
                  std::string::npos);
    }
}

// A name the machine does not list is kept and written back; whatever it holds (a line break, a
// backslash, more characters than are kept) comes back from the saved file as it was saved.
TEST(DecoderTree, UnlistedNamesComeBackFromTheSavedFile) {
    // Joined by a carriage return, the two parts make 40 + 1 + 90 = 131 characters, which covers
    // the line break and the excess length in one value.
    const std::string a40(40, 'a');
    const std::string b90(90, 'b');
    struct Case {
        const char* section;
        const char* key;
        int id;
        // The last case ends in a backslash and the letter r, not in a carriage return. Writing a
        // real carriage return in the same form without also marking the backslash would mix the
        // two up on loading.
        std::string value;
    } cases[] = {
        {"Demodulated output sound card", "Device ID", PARAM_DEM_Device, a40 + "\r" + b90},
        {"Ardune Sonmarix Decoder", "Subscribe to multicast NIC", PARAM_Qelv_Decoder_SubscribeMulticastNIC,
         a40 + "\r" + b90},
        {"Demodulated output sound card", "Device ID", PARAM_DEM_Device, "\\Device\\NPF_{1}\\r"},
    };
    for (const Case& c : cases) {
        DecoderFixture f;
        const std::string input = f.dir.str() + "/input.ini";
        const std::string saved = f.dir.str() + "/saved.ini";
        // The value goes into the file unescaped, so the loader meets a bare carriage return in
        // the middle of a line and single backslashes.
        std::ofstream(input, std::ios::binary) << "[" << c.section << "]\n" << c.key << "=" << c.value << "\n";
        ASSERT_TRUE(f.model->loadSettings(input.c_str(), *f.settings)) << c.key;
        // Makes sure that the text was taken as an unlisted name; a listed option would not
        // exercise the kept text at all.
        ASSERT_TRUE(f.enumParam(c.id)->notDetected) << c.key;
        // What is kept may be shorter than the value in the file, so the later checks compare with
        // this text and not with c.value.
        const std::string kept = f.param(c.id)->valueText(0);
        const std::string first = serializeIni(*f.model, ID_SAVE_TOTALINI, false);
        std::ofstream(saved, std::ios::binary | std::ios::trunc) << first;
        ASSERT_TRUE(f.model->loadSettings(saved.c_str(), *f.settings)) << c.key;
        EXPECT_EQ(f.param(c.id)->valueText(0), kept) << c.key;
        // The second save has to match the first one in every byte. If escaping were applied again
        // to an escaped text, or the name cut once more, the file would change with each save.
        EXPECT_EQ(serializeIni(*f.model, ID_SAVE_TOTALINI, false), first) << c.key;
    }
}

struct InterfaceCase {
    // Holds an option id: 0 for "Automatic", otherwise the address as a number, so 0x7F000001 is
    // 127.0.0.1.
    int32_t initialChoice;
    // The empty string means that no particular interface is chosen.
    const char* expectedAddress;
};

TEST(DecoderTree, InitialInterfaceChoiceResolvesItsAddress) {
    const InterfaceCase cases[] = {
        {-1, ""},                                    // outside the list: no particular interface
        {0, ""},                                     // "Automatic"
        {static_cast<int32_t>(0xC0A8010Au), "192.168.1.10"},
        {static_cast<int32_t>(0x7F000001u), "127.0.0.1"},
    };
    for (const InterfaceCase& c : cases) {
        SCOPED_TRACE(c.initialChoice);
        // The function edits the settings before the model is built from them, so the choice is an
        // initial value and not a later change.
        DecoderFixture f(modeltest::standardInputs(), [&](SonmarixParameters& s) {
            s.decoderSettings->multicastNic = c.initialChoice;
            // A wrong text is planted so that the build has to write in all four cases, including
            // those where the right result is empty.
            std::strcpy(s.decoderSettings->multicastNicText, "stale");
        });
        EXPECT_STREQ(f.values().multicastNicText, c.expectedAddress);
        // The build consumed the change, so a walk leaves the text alone.
        std::strcpy(f.values().multicastNicText, "kept");
        // A change still pending here would replace "kept" with the resolved address.
        f.refresh();
        EXPECT_STREQ(f.values().multicastNicText, "kept");
    }
}

TEST(DecoderTree, BuildReadsTheSettingsAsInitialValues) {
    // The values differ from the defaults, for instance 9090 against 8080, 5000 against 8854 and
    // 4800 against 9600, so a build that used fixed defaults instead of the settings would fail.
    DecoderFixture f(modeltest::standardInputs(), [](SonmarixParameters& s) {
        s.webEnabled = false;
        s.webPort = 9090;
        s.setWhitelist("127.0.0.1");
        s.decoderSettings->streamPort = 5000;
        std::strcpy(s.decoderSettings->backupFile, "/srv/backup.wav");
        s.decoderSettings->gpsBaud = 4800;
        // The feedback rows take their first values from the statistics in the configuration, not
        // from the decoder settings: streamState gives the stream status and arrivalRecorded gives
        // the playing state.
        s.config->arrivalStats.streamState = 2;
        s.config->arrivalStats.arrivalRecorded = 1;
        // 0.125 has an exact binary form, so the comparison below can be exact. With the factor of
        // 180 it would be shown as 22.5 seconds.
        s.config->backupLossLevel = 0.125f;
    });
    EXPECT_FALSE(f.boolParam(PARAM_WebserverEnable)->value());
    EXPECT_EQ(f.intParam(PARAM_WebserverPort)->value(), 9090);
    EXPECT_STREQ(f.textParam(PARAM_WebServer_Whitelist)->value(), "127.0.0.1");
    EXPECT_EQ(f.intParam(PARAM_Qelv_Decoder_Port)->value(), 5000);
    EXPECT_STREQ(f.textParam(PARAM_Qelv_Decoder_BackupFile)->value(), "/srv/backup.wav");
    EXPECT_EQ(f.enumParam(PARAM_Qelv_GpsNmeaDeviceBaudrate)->value(), 4800);
    EXPECT_EQ(f.intParam(PARAM_Qelv_FEEDBACK_STREAM_STATUS)->value(), 2);
    EXPECT_EQ(f.intParam(PARAM_Qelv_FEEDBACK_AUDIO_PLAYING_NOW)->value(), 1);
    EXPECT_EQ(f.floatParam(PARAM_Qelv_FEEDBACK_LOSSMEASUREMENT)->value(), 0.125f);
}

}  // namespace
