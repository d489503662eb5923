#pragma once

// Symbolic names of parameter ids. The ids double as the widget ids of the web interface's update
// records, so their values are fixed.

// The ids this decoder registers, in ascending order: X(name, id).
#define SONMARIX_REGISTERED_PARAM_IDS(X) \
    X(PARAM_DSO_Volume, 153) \
    X(PARAM_fmoutputtilt_on, 461) \
    X(PARAM_fmoutputtilt_rc, 462) \
    X(PARAM_WebserverEnable, 524) \
    X(PARAM_WebserverPort, 525) \
    X(PARAM_WebServer_Whitelist, 4121) \
    X(PARAM_Qelv_Decoder_Enabled, 4646) \
    X(PARAM_Qelv_Decoder_Port, 4647) \
    X(PARAM_Qelv_Decoder_Delay, 4648) \
    X(PARAM_Qelv_Decoder_BackupFile, 4649) \
    X(PARAM_Qelv_Decoder_BackupTimeout, 4650) \
    X(PARAM_fm_calibrate_hightilt_on, 5256) \
    X(PARAM_fm_calibrate_hightilt_rc, 5257) \
    X(PARAM_Qelv_PasswordProtectStream, 5349) \
    X(PARAM_Qelv_Key, 5350) \
    X(PARAM_Qelv_Decoder_SubscribeMulticastIP, 5889) \
    X(PARAM_DEM_On, 6671) \
    X(PARAM_DEM_DeeemphasisTime, 6672) \
    X(PARAM_DEM_Device, 6673) \
    X(PARAM_DEM_Volume, 6674) \
    X(PARAM_Qelv_Decoder_BackupReset, 6675) \
    X(PARAM_Qelv_FileNotifyReceivingNoStreamEnabled, 6676) \
    X(PARAM_Qelv_FileNotifyReceivingStreamOkEnabled, 6677) \
    X(PARAM_Qelv_gps_stamping_enabled, 6679) \
    X(PARAM_Qelv_GpsNmeaDeviceSelection, 6759) \
    X(PARAM_Qelv_GpsNmeaDeviceName, 6760) \
    X(PARAM_Qelv_Decoder_GpsPreciseDelay, 6885) \
    X(PARAM_Qelv_Decoder_SubscribeMulticastNIC, 7395) \
    X(PARAM_Qelv_GpsMeasureReferenceDelay, 7731) \
    X(PARAM_Qelv_Decoder_BackupPlayerForced, 7966) \
    X(PARAM_Qelv_Decoder_BackupPlayerSilenceMeasureTime, 7967) \
    X(PARAM_Qelv_Decoder_BackupPlayerSilenceOnAbove, 7968) \
    X(PARAM_Qelv_Decoder_BackupPlayerSilenceOffBelow, 7969) \
    X(PARAM_Qelv_Decoder_BackupPlayerSilenceMeasureAddSilenceSeconds, 7970) \
    X(PARAM_Qelv_Decoder_BackupPlayerOn, 8097) \
    X(PARAM_Qelv_Decoder_BackupPlayerSilenceHyst, 8098) \
    X(PARAM_Qelv_Decoder_BackupPlayerSilenceMinimumNofDropouts, 8099) \
    X(PARAM_Qelv_GpsNmeaDeviceBaudrate, 8213) \
    X(NOSAVEPARAM_DSO_Device, 9048) \
    X(ID_OPEN_WEB, 10051) \
    X(ID_OPEN_SCFMTILT, 10167) \
    X(ID_OPEN_FMSOUNDCARDTILT2, 10171) \
    X(FMOUTPUT_WAVE2, 10172) \
    X(FMOUTPUT_WAVE_DETILTED, 10173) \
    X(PARAM_fmoutputtilt_tone_on, 10174) \
    X(PARAM_fmoutputtilt_tone_square, 10175) \
    X(PARAM_fmoutputtilt_tone_freq, 10176) \
    X(ID_SUBLEVEL_GLOBAL, 10178) \
    X(ID_SUBLEVEL_GLOBAL_WEB, 10184) \
    X(ID_SUBLEVEL_SOUNDCARDS_FM, 10191) \
    X(OUTPUT_FM_MPX, 10251) \
    X(OUTPUT_FM_WAVE, 10252) \
    X(ID_OPEN_FMOUTPUT, 10264) \
    X(ID_SUBLEVEL_Qelv, 11030) \
    X(NOSAVEPARAM_SWVERSION, 11078) \
    X(ID_ARDUNE_KOEK_ERRORS, 11086) \
    X(OUTPUT_QelvRECEIVER, 11159) \
    X(ID_SUBLEVEL_Qelv_PHR, 11160) \
    X(ID_OPEN_Qelv_SECURITY, 11283) \
    X(NOSAVEPARAM_Qelv_Password, 11284) \
    X(NOSAVEPARAM_Qelv_Password_Apply, 11285) \
    X(NOSAVEPARAM_Qelv_Hash, 11286) \
    X(NOSAVEPARAM_Qelv_Hash_Apply, 11287) \
    X(ID_SUBLEVEL_SOUNDCARDS_DEMOD, 11495) \
    X(ID_OPEN_Qelv_SIGNALCHECKS, 11496) \
    X(ID_SUBLEVEL_Qelv_DEMODULATED, 11497) \
    X(ID_OPEN_Qelv_GPS, 11498) \
    X(PARAM_Qelv_FEEDBACK_STREAM_STATUS, 11714) \
    X(PARAM_Qelv_FEEDBACK_AUDIO_PLAYING_NOW, 11715) \
    X(NOSAVEPARAM_has_gps_lock, 11771) \
    X(ID_OPEN_Qelv_SECURITY_TOP, 11791) \
    X(ID_SUBLEVEL_Qelv_SECURITY, 11792) \
    X(ID_OPEN_Qelv_GPS_DELAY, 11793) \
    X(ID_OPEN_Qelv_GPS_NMEA_PPS, 11794) \
    X(ID_OPEN_Qelv_GPS_SFN, 11795) \
    X(ID_SUBLEVEL_Qelv_GPS, 11796) \
    X(ID_SUBLEVEL_Qelv_PHR_STREAM, 11797) \
    X(ID_OPEN_FMSOUNDCARD_DEVICE, 11798) \
    X(ID_OPEN_FMSOUNDCARD_DEVICE_TOP, 11799) \
    X(ID_SUBLEVEL_Qelv_PHR_TOP, 11801) \
    X(ID_SUBLEVEL_Qelv_PHR_BACKUP, 11802) \
    X(ID_OPEN_FM_EXTRA, 12124) \
    X(ID_OPEN_IO_OUT_WAVE, 12322) \
    X(ID_OPEN_IO_OUT_MPX, 12323) \
    X(ID_OPEN_Qelv_GPS_STATUS, 13023) \
    X(NOSAVEPARAM_has_nmea_timestamps, 13024) \
    X(NOSAVEPARAM_has_nmea_timestamps_timestamp, 13025) \
    X(NOSAVEPARAM_has_gps_1pps, 13026) \
    X(NOSAVEPARAM_has_gps_1pps_speed, 13027) \
    X(NOSAVEPARAM_has_gps_delay, 13028) \
    X(NOSAVEPARAM_has_gps_delay_time, 13029) \
    X(NOSAVEPARAM_has_gps_streamtime, 13030) \
    X(NOSAVEPARAM_has_streamtime_timestamp, 13031) \
    X(NOSAVEPARAM_gps_resampleInfo, 13032) \
    X(NOSAVEPARAM_gps_bufferFillingInfo, 13033) \
    X(NOSAVEPARAM_has_gps_no_lock, 13034) \
    X(PARAM_Qelv_FEEDBACK_LOSSMEASUREMENT, 13185) \
    X(ID_OPEN_WAVE_OUTPUT_QVRFP, 13232) \
    X(ID_Qelv_HYSTERYSIS, 13262) \
    X(ID_SUBLEVEL_Qelv_PHR_STREAM_METERBAR, 13430) \
    X(ID_OPEN_SYSTEM_INFO, 13570)

enum ParamId : int {
#define SONMARIX_PARAM_ID_ENUM(name, value) name = value,
    SONMARIX_REGISTERED_PARAM_IDS(SONMARIX_PARAM_ID_ENUM)
#undef SONMARIX_PARAM_ID_ENUM
    // The whole settings tree, as a range for the settings file code.
    ID_SAVE_TOTALINI = 10387,
    // The number of ids and the size of the model's index.
    ID_IDCOUNT = 13936,
    // Carried by items that have no id of their own.
    ID_NONE = -1,
};

// The symbolic name of an id: the registered ids above by their names, 13936 "ID_IDCOUNT", -1 "ID_NONE",
// and "Unknown ID" for every other value. Never null; static text; any thread.
const char* IdName(int id);
