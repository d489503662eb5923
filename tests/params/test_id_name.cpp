/*
 * Checks the lookup from parameter id to name in both directions against one table of expected
 * pairs. The first test walks the table and expects each name, and a later one walks the whole id
 * space and expects "Unknown ID" wherever the table has no entry. A name added to the lookup
 * therefore needs a table row and a new count in both places that state 101. The remaining tests
 * fix the ids at the ends of the space, the numeric values of some constants and the stable
 * address of a returned text.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <string>

#include "params/IdName.h"

namespace {

// The ids this decoder registers and their names.
const std::map<int, std::string> kRegistered = {
    {153, "PARAM_DSO_Volume"},
    {461, "PARAM_fmoutputtilt_on"},
    {462, "PARAM_fmoutputtilt_rc"},
    {524, "PARAM_WebserverEnable"},
    {525, "PARAM_WebserverPort"},
    {4121, "PARAM_WebServer_Whitelist"},
    {4646, "PARAM_Qelv_Decoder_Enabled"},
    {4647, "PARAM_Qelv_Decoder_Port"},
    {4648, "PARAM_Qelv_Decoder_Delay"},
    {4649, "PARAM_Qelv_Decoder_BackupFile"},
    {4650, "PARAM_Qelv_Decoder_BackupTimeout"},
    {5256, "PARAM_fm_calibrate_hightilt_on"},
    {5257, "PARAM_fm_calibrate_hightilt_rc"},
    {5349, "PARAM_Qelv_PasswordProtectStream"},
    {5350, "PARAM_Qelv_Key"},
    {5889, "PARAM_Qelv_Decoder_SubscribeMulticastIP"},
    {6671, "PARAM_DEM_On"},
    {6672, "PARAM_DEM_DeeemphasisTime"},
    {6673, "PARAM_DEM_Device"},
    {6674, "PARAM_DEM_Volume"},
    {6675, "PARAM_Qelv_Decoder_BackupReset"},
    {6676, "PARAM_Qelv_FileNotifyReceivingNoStreamEnabled"},
    {6677, "PARAM_Qelv_FileNotifyReceivingStreamOkEnabled"},
    {6679, "PARAM_Qelv_gps_stamping_enabled"},
    {6759, "PARAM_Qelv_GpsNmeaDeviceSelection"},
    {6760, "PARAM_Qelv_GpsNmeaDeviceName"},
    {6885, "PARAM_Qelv_Decoder_GpsPreciseDelay"},
    {7395, "PARAM_Qelv_Decoder_SubscribeMulticastNIC"},
    {7731, "PARAM_Qelv_GpsMeasureReferenceDelay"},
    {7966, "PARAM_Qelv_Decoder_BackupPlayerForced"},
    {7967, "PARAM_Qelv_Decoder_BackupPlayerSilenceMeasureTime"},
    {7968, "PARAM_Qelv_Decoder_BackupPlayerSilenceOnAbove"},
    {7969, "PARAM_Qelv_Decoder_BackupPlayerSilenceOffBelow"},
    {7970, "PARAM_Qelv_Decoder_BackupPlayerSilenceMeasureAddSilenceSeconds"},
    {8097, "PARAM_Qelv_Decoder_BackupPlayerOn"},
    {8098, "PARAM_Qelv_Decoder_BackupPlayerSilenceHyst"},
    {8099, "PARAM_Qelv_Decoder_BackupPlayerSilenceMinimumNofDropouts"},
    {8213, "PARAM_Qelv_GpsNmeaDeviceBaudrate"},
    {9048, "NOSAVEPARAM_DSO_Device"},
    {10051, "ID_OPEN_WEB"},
    {10167, "ID_OPEN_SCFMTILT"},
    {10171, "ID_OPEN_FMSOUNDCARDTILT2"},
    {10172, "FMOUTPUT_WAVE2"},
    {10173, "FMOUTPUT_WAVE_DETILTED"},
    {10174, "PARAM_fmoutputtilt_tone_on"},
    {10175, "PARAM_fmoutputtilt_tone_square"},
    {10176, "PARAM_fmoutputtilt_tone_freq"},
    {10178, "ID_SUBLEVEL_GLOBAL"},
    {10184, "ID_SUBLEVEL_GLOBAL_WEB"},
    {10191, "ID_SUBLEVEL_SOUNDCARDS_FM"},
    {10251, "OUTPUT_FM_MPX"},
    {10252, "OUTPUT_FM_WAVE"},
    {10264, "ID_OPEN_FMOUTPUT"},
    {11030, "ID_SUBLEVEL_Qelv"},
    {11078, "NOSAVEPARAM_SWVERSION"},
    {11086, "ID_ARDUNE_KOEK_ERRORS"},
    {11159, "OUTPUT_QelvRECEIVER"},
    {11160, "ID_SUBLEVEL_Qelv_PHR"},
    {11283, "ID_OPEN_Qelv_SECURITY"},
    {11284, "NOSAVEPARAM_Qelv_Password"},
    {11285, "NOSAVEPARAM_Qelv_Password_Apply"},
    {11286, "NOSAVEPARAM_Qelv_Hash"},
    {11287, "NOSAVEPARAM_Qelv_Hash_Apply"},
    {11495, "ID_SUBLEVEL_SOUNDCARDS_DEMOD"},
    {11496, "ID_OPEN_Qelv_SIGNALCHECKS"},
    {11497, "ID_SUBLEVEL_Qelv_DEMODULATED"},
    {11498, "ID_OPEN_Qelv_GPS"},
    {11714, "PARAM_Qelv_FEEDBACK_STREAM_STATUS"},
    {11715, "PARAM_Qelv_FEEDBACK_AUDIO_PLAYING_NOW"},
    {11771, "NOSAVEPARAM_has_gps_lock"},
    {11791, "ID_OPEN_Qelv_SECURITY_TOP"},
    {11792, "ID_SUBLEVEL_Qelv_SECURITY"},
    {11793, "ID_OPEN_Qelv_GPS_DELAY"},
    {11794, "ID_OPEN_Qelv_GPS_NMEA_PPS"},
    {11795, "ID_OPEN_Qelv_GPS_SFN"},
    {11796, "ID_SUBLEVEL_Qelv_GPS"},
    {11797, "ID_SUBLEVEL_Qelv_PHR_STREAM"},
    {11798, "ID_OPEN_FMSOUNDCARD_DEVICE"},
    {11799, "ID_OPEN_FMSOUNDCARD_DEVICE_TOP"},
    {11801, "ID_SUBLEVEL_Qelv_PHR_TOP"},
    {11802, "ID_SUBLEVEL_Qelv_PHR_BACKUP"},
    {12124, "ID_OPEN_FM_EXTRA"},
    {12322, "ID_OPEN_IO_OUT_WAVE"},
    {12323, "ID_OPEN_IO_OUT_MPX"},
    {13023, "ID_OPEN_Qelv_GPS_STATUS"},
    {13024, "NOSAVEPARAM_has_nmea_timestamps"},
    {13025, "NOSAVEPARAM_has_nmea_timestamps_timestamp"},
    {13026, "NOSAVEPARAM_has_gps_1pps"},
    {13027, "NOSAVEPARAM_has_gps_1pps_speed"},
    {13028, "NOSAVEPARAM_has_gps_delay"},
    {13029, "NOSAVEPARAM_has_gps_delay_time"},
    {13030, "NOSAVEPARAM_has_gps_streamtime"},
    {13031, "NOSAVEPARAM_has_streamtime_timestamp"},
    {13032, "NOSAVEPARAM_gps_resampleInfo"},
    {13033, "NOSAVEPARAM_gps_bufferFillingInfo"},
    {13034, "NOSAVEPARAM_has_gps_no_lock"},
    {13185, "PARAM_Qelv_FEEDBACK_LOSSMEASUREMENT"},
    {13232, "ID_OPEN_WAVE_OUTPUT_QVRFP"},
    {13262, "ID_Qelv_HYSTERYSIS"},
    {13430, "ID_SUBLEVEL_Qelv_PHR_STREAM_METERBAR"},
    {13570, "ID_OPEN_SYSTEM_INFO"},
};

TEST(IdName, RegisteredIdsHaveExactlyTheirNames) {
    // A map drops a repeated key from its initializer list without notice, so this count catches a
    // row that reuses an id as well as a row that was added or lost. It asserts, since comparing
    // names against an incomplete table would prove little.
    ASSERT_EQ(kRegistered.size(), 101u);
    for (const auto& [id, name] : kRegistered) {
        // Wrapped in std::string so that characters are compared and not addresses. The id is
        // streamed because the loop would otherwise not show which row failed.
        EXPECT_EQ(std::string(IdName(id)), name) << id;
    }
}

// The two special ids sit just outside the range of ordinary ones: -1 below it and 13936 one past
// its last id, 13935. They are looked up by number and by constant, so a constant that drifts from
// its number fails here.
TEST(IdName, SpecialIds) {
    EXPECT_STREQ(IdName(-1), "ID_NONE");
    EXPECT_STREQ(IdName(13936), "ID_IDCOUNT");
    EXPECT_STREQ(IdName(ID_NONE), "ID_NONE");
    EXPECT_STREQ(IdName(ID_IDCOUNT), "ID_IDCOUNT");
}

TEST(IdName, EveryOtherValueIsUnknown) {
    // Values outside the id space, and ids inside the unnamed blocks.
    for (int id : {-2, 13937, INT_MIN, INT_MAX, 566, 819, 1005, 8253, 9999}) {
        EXPECT_STREQ(IdName(id), "Unknown ID") << id;
    }
    // Across the whole id space, nothing but the registered ids has a name here.
    int named = 0;
    // Stops before 13936, which has a name of its own and would fail the check for unnamed ids.
    for (int id = 0; id < 13936; ++id) {
        const char* name = IdName(id);
        // Null is ruled out for each id, so a caller can print the result without a check. Unnamed
        // ids get a text too.
        ASSERT_NE(name, nullptr);
        if (kRegistered.count(id) != 0) {
            // Counts table ids met inside the space. The names themselves are not compared here,
            // as the first test does that.
            ++named;
        } else {
            EXPECT_STREQ(name, "Unknown ID") << id;
        }
    }
    // Reaches 101 just when each table key lies between 0 and 13935. A key outside that range
    // would be missed by the loop and make the count too small.
    EXPECT_EQ(named, 101);
}

// Keeps the numbers behind the constants fixed, so that inserting an enum entry cannot shift the
// ones after it unnoticed. Having a constant does not imply having a name: 10387 is not in the
// table, so the sweep above expects "Unknown ID" for it.
TEST(IdName, EnumConstantsCarryTheFixedIds) {
    EXPECT_EQ(PARAM_WebserverPort, 525);
    EXPECT_EQ(ID_ARDUNE_KOEK_ERRORS, 11086);
    EXPECT_EQ(OUTPUT_QelvRECEIVER, 11159);
    EXPECT_EQ(ID_SAVE_TOTALINI, 10387);
    EXPECT_STREQ(IdName(PARAM_Qelv_Key), "PARAM_Qelv_Key");
    // The same text comes back on every call.
    EXPECT_EQ(IdName(525), IdName(525));
}

}  // namespace
