#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "model/DecoderModelTestSupport.h"
#include "model/StatusTexts.h"

namespace {

using modeltest::DecoderFixture;

// A status in which every text takes its plain form: locked, pulses reliable, times matched.
GpsStatusSnapshot lockedStatus() {
    GpsStatusSnapshot s;
    s.nmeaOk = true;
    s.pulsesOk = true;
    s.pulsesReliable = true;
    s.lockState = 1;
    s.loopbackDelayLock = true;
    s.streamHasGps = true;
    s.pulseInterval = 192000.0f;
    s.loopbackDelaySeconds = 0.000125f;
    s.timeOfDayAtPulse = 43200;
    s.nmeaTimeOfDay = 43200;
    s.markSecond = 43190;
    s.latestStreamSecond = 43191;
    s.speedRatioShown = 1.000012f;
    s.bufferFillSeconds = 1.5f;
    return s;
}

// The output's record, and the stream as packet processing finds it: carrying that record's GPS time.
void reportStatus(SonmarixInstanceConfig& config, const GpsStatusSnapshot& status) {
    config.gpsStatus.set(status);
    config.streamGpsTime.marked.store(status.streamHasGps);
    config.streamGpsTime.latestSecond.store(status.latestStreamSecond);
    config.arrivalStats.streamState.store(1);
}

struct TextCase {
    const char* name;
    std::function<void(GpsStatusSnapshot&)> change;
    char (ModelStatusBlock::*text)[ModelStatusBlock::kTextSize];
    const char* expected;
};

class StatusTextTable : public testing::TestWithParam<TextCase> {};

TEST_P(StatusTextTable, FormatsTheText) {
    const TextCase& c = GetParam();
    GpsStatusSnapshot status = lockedStatus();
    c.change(status);
    ModelStatusBlock block;
    // Stale texts from an earlier call must not leak into the new ones.
    std::memset(block.*(c.text), 'x', ModelStatusBlock::kTextSize - 1);
    formatGpsStatusBlock(status, block, 1.0f);
    // Bytes: the micro sign is its UTF-8 pair.
    EXPECT_EQ(std::string(block.*(c.text)), std::string(c.expected)) << c.name;
}

using B = ModelStatusBlock;
auto none = [](GpsStatusSnapshot&) {};

// clang-format off
INSTANTIATE_TEST_SUITE_P(, StatusTextTable, testing::Values(
    // The resampling factor and buffer, by synchronisation state.
    TextCase{"state 0 resample", [](auto& s) { s.lockState = 0; }, &B::resampleText,
             "Nothing to sync to, fallback to non-GPS behavior"},
    TextCase{"state 0 buffer", [](auto& s) { s.lockState = 0; }, &B::bufferFillText, "No sync"},
    TextCase{"state 1 resample", none, &B::resampleText, "100.0012 %"},
    TextCase{"state 1 buffer", none, &B::bufferFillText, "1.50 seconds"},
    TextCase{"state 2", [](auto& s) { s.lockState = 2; s.speedRatioShown = 1.0f; }, &B::resampleText,
             "100.0000 % (course adjustment)"},
    TextCase{"state 3", [](auto& s) { s.lockState = 3; s.speedRatioShown = 1.0f; }, &B::resampleText,
             "100.0000 % (course adjustment, nearly there)"},
    TextCase{"state 4", [](auto& s) { s.lockState = 4; s.speedRatioShown = 1.0f; }, &B::resampleText,
             "100.0000 % (fine adjustment, nearly there)"},
    TextCase{"state 7", [](auto& s) { s.lockState = 7; s.speedRatioShown = 1.0f; }, &B::resampleText,
             "100.0000 % (?\?\?)"},
    TextCase{"state -1", [](auto& s) { s.lockState = -1; s.speedRatioShown = 1.0f; }, &B::resampleText,
             "100.0000 % (?\?\?)"},
    // No-lock text.
    TextCase{"locked: no remaining time", none, &B::gpsLockText, ""},
    TextCase{"remaining time", [](auto& s) { s.lockState = 2; s.secondsRemaining = 42; }, &B::gpsLockText,
             "42 seconds remaining (estimated)"},
    // Where nothing tells when the lock comes (the marks came after their samples were due), no figure: the
    // readout said "-2147483648 seconds remaining (estimated)".
    TextCase{"no estimate", [](auto& s) { s.lockState = 2; s.secondsRemaining = kNoLockEstimate; }, &B::gpsLockText,
             "No estimate"},
    // The Delay in use (1 s here) against the lowest that locks: no estimate comes true below it.
    TextCase{"delay below the lowest", [](auto& s) { s.lockState = 2; s.secondsRemaining = 42; s.leastDelaySeconds = 1.25f; },
             &B::gpsLockText, "Delay below the lowest that locks: 1.250 s"},
    TextCase{"delay above the lowest", [](auto& s) { s.lockState = 2; s.secondsRemaining = 42; s.leastDelaySeconds = 0.5f; },
             &B::gpsLockText, "42 seconds remaining (estimated)"},
    TextCase{"locked below the lowest", [](auto& s) { s.leastDelaySeconds = 1.25f; }, &B::gpsLockText, ""},
    // Nothing connected: what is missing, not an estimate of 0 seconds, in the words of the no-lock
    // notification.
    TextCase{"no input", [](auto& s) { s = GpsStatusSnapshot{}; }, &B::gpsLockText,
             "No NMEA data, no pulses, no GPS time in the stream"},
    TextCase{"no nmea", [](auto& s) { s.lockState = 0; s.nmeaOk = false; }, &B::gpsLockText, "No NMEA data"},
    TextCase{"no pulses for the lock", [](auto& s) { s.lockState = 0; s.pulsesOk = false; }, &B::gpsLockText,
             "No pulses"},
    TextCase{"no stream time for the lock", [](auto& s) { s.lockState = 2; s.streamHasGps = false; }, &B::gpsLockText,
             "No GPS time in the stream"},
    TextCase{"no pulses, no stream time", [](auto& s) { s.lockState = 0; s.pulsesOk = false; s.streamHasGps = false; },
             &B::gpsLockText, "No pulses, no GPS time in the stream"},
    TextCase{"no nmea time", [](auto& s) { s = GpsStatusSnapshot{}; }, &B::nmeaText, "No NMEA data"},
    TextCase{"no stream time", [](auto& s) { s = GpsStatusSnapshot{}; }, &B::streamTimeText,
             "No GPS time in the stream"},
    // Pulses.
    TextCase{"pulses reliable", [](auto& s) { s.pulseInterval = 190000.0f; }, &B::ppsText, "Every 190000.0 samples"},
    TextCase{"waiting", [](auto& s) { s.pulsesReliable = false; }, &B::ppsText,
             "Every 192000.0 samples (waiting to see if they are reliable)"},
    TextCase{"range low end", [](auto& s) { s.pulsesReliable = false; s.pulseInterval = 191500.0f; }, &B::ppsText,
             "Every 191500.0 samples (waiting to see if they are reliable)"},
    TextCase{"range high end", [](auto& s) { s.pulsesReliable = false; s.pulseInterval = 192500.0f; }, &B::ppsText,
             "Every 192500.0 samples (waiting to see if they are reliable)"},
    TextCase{"bad input", [](auto& s) { s.pulsesReliable = false; s.pulseInterval = 190000.0f; }, &B::ppsText,
             "Every 190000.0 samples (expected 192000.0, bad input?)"},
    TextCase{"not a number", [](auto& s) { s.pulsesReliable = false; s.pulseInterval = std::nanf(""); }, &B::ppsText,
             "Every nan samples (expected 192000.0, bad input?)"},
    TextCase{"no pulses", [](auto& s) { s.pulsesOk = false; }, &B::ppsText, "No pulses"},
    // NMEA time against the pulse time: only 0 to 4 seconds ahead match.
    TextCase{"nmea 4 s ahead", [](auto& s) { s.nmeaTimeOfDay = 43204; }, &B::nmeaText, "12:00:00"},
    TextCase{"nmea 5 s ahead", [](auto& s) { s.nmeaTimeOfDay = 43205; }, &B::nmeaText,
             "12:00:05 (not matched to pulse)"},
    TextCase{"nmea 1 s behind", [](auto& s) { s.nmeaTimeOfDay = 43199; }, &B::nmeaText,
             "11:59:59 (not matched to pulse)"},
    // Both sides of midnight (the pulse before, the sentence after) still match.
    TextCase{"nmea across midnight", [](auto& s) { s.timeOfDayAtPulse = 86399; s.nmeaTimeOfDay = 1; }, &B::nmeaText,
             "23:59:59"},
    TextCase{"hours past one day", [](auto& s) { s.timeOfDayAtPulse = 90000; s.nmeaTimeOfDay = 90000; },
             &B::nmeaText, "25:00:00"},
    // Stream time against the matched stream time.
    TextCase{"stream matched", none, &B::streamTimeText, "11:59:50"},
    TextCase{"stream not matched", [](auto& s) { s.latestStreamSecond = 43195; }, &B::streamTimeText,
             "11:59:55 (not yet matched to local GPS)"},
    TextCase{"stream across midnight", [](auto& s) { s.markSecond = 86398; s.latestStreamSecond = 0; },
             &B::streamTimeText, "23:59:58"},
    TextCase{"stream behind", [](auto& s) { s.latestStreamSecond = 43189; }, &B::streamTimeText,
             "11:59:49 (not yet matched to local GPS)"},
    // Loop-back delay.
    TextCase{"measured delay", none, &B::loopbackText, "125.00 \u00b5s"},
    TextCase{"initial estimate", [](auto& s) { s.loopbackDelayLock = false; s.secondsSinceReferenceBurst = 3.0f;
                                               s.referenceBurstSeconds = 0.0123f; },
             &B::loopbackText, "Initial estimate 12.3 ms"},
    TextCase{"estimate range not below 5", [](auto& s) { s.loopbackDelayLock = false; s.secondsSinceReferenceBurst = 5.0f; },
             &B::loopbackText, "125.00 \u00b5s"},
    TextCase{"no estimate yet", [](auto& s) { s.loopbackDelayLock = false; s.secondsSinceReferenceBurst = 3600.0f;
                                              s.loopbackDelaySeconds = 0.0f; },
             &B::loopbackText, "No info"},
    TextCase{"locked ignores estimate", [](auto& s) { s.secondsSinceReferenceBurst = 3.0f; }, &B::loopbackText,
             "125.00 \u00b5s"}));
// clang-format on

TEST(StatusTexts, LampsFollowTheRecord) {
    GpsStatusSnapshot status = lockedStatus();
    ModelStatusBlock block;
    formatGpsStatusBlock(status, block, 1.0f);
    EXPECT_TRUE(block.gpsLock && block.nmeaLock && block.ppsLock && block.loopbackLock && block.streamTimeLock);

    status = GpsStatusSnapshot{};
    formatGpsStatusBlock(status, block, 1.0f);
    EXPECT_FALSE(block.gpsLock || block.nmeaLock || block.ppsLock || block.loopbackLock || block.streamTimeLock);
    // Only state 1 is the lock; the adjustment states are not.
    status.lockState = 4;
    formatGpsStatusBlock(status, block, 1.0f);
    EXPECT_FALSE(block.gpsLock);
}

TEST(StatusTexts, LongTextsAreCutTo63Characters) {
    GpsStatusSnapshot status = lockedStatus();
    status.pulsesReliable = false;
    status.pulseInterval = 3.0e38f;
    ModelStatusBlock block;
    formatGpsStatusBlock(status, block, 1.0f);
    EXPECT_EQ(std::strlen(block.ppsText), 63u);
    EXPECT_EQ(std::string(block.ppsText).rfind("Every 3", 0), 0u);
}

TEST(StatusTexts, UptimeText) {
    const struct {
        long long seconds;
        const char* text;
    } cases[] = {
        {0, "0 days, 0:00:00"},
        {86400 + 3600 + 61, "1 day, 1:01:01"},
        {2 * 86400 + 23 * 3600 + 59 * 60 + 59, "2 days, 23:59:59"},
        {2147483647LL * 86400, "2147483647 days, 0:00:0"},  // cut to 23 characters
    };
    for (const auto& c : cases) {
        char text[24];
        formatUptime(c.seconds, text);
        EXPECT_STREQ(text, c.text) << c.seconds;
    }
}

// The displays of the decoder's tree get the record the running output reported, and only a changed one
// is marked for the browsers.
TEST(StatusTexts, DisplaysShowTheReportedStatusAndMarkOnlyChanges) {
    DecoderFixture f;
    f.settings->decoderSettings->gpsSync = true;
    reportStatus(*f.settings->config, lockedStatus());
    const int ids[] = {NOSAVEPARAM_has_nmea_timestamps, NOSAVEPARAM_has_nmea_timestamps_timestamp,
                       NOSAVEPARAM_has_gps_lock,        NOSAVEPARAM_has_gps_no_lock,
                       NOSAVEPARAM_has_gps_1pps,        NOSAVEPARAM_has_gps_1pps_speed,
                       NOSAVEPARAM_has_gps_delay,       NOSAVEPARAM_has_gps_streamtime,
                       NOSAVEPARAM_has_streamtime_timestamp, NOSAVEPARAM_has_gps_delay_time,
                       NOSAVEPARAM_gps_resampleInfo,    NOSAVEPARAM_gps_bufferFillingInfo};
    constexpr int kClient = 5;
    for (const int id : ids) {
        ASSERT_NE(f.param(id), nullptr) << id;
        f.param(id)->takeClientChanged(kClient);
    }

    updateStatusTexts(*f.model, *f.settings);
    for (const int id : ids) {
        // Locked: the no-lock text stays as empty as it was built.
        EXPECT_EQ(f.param(id)->takeClientChanged(kClient), id != NOSAVEPARAM_has_gps_no_lock) << id;
    }
    EXPECT_TRUE(f.boolParam(NOSAVEPARAM_has_gps_lock)->value());
    EXPECT_STREQ(f.textParam(NOSAVEPARAM_gps_resampleInfo)->value(), "100.0012 %");
    EXPECT_STREQ(f.textParam(NOSAVEPARAM_has_gps_delay_time)->value(), "125.00 \u00b5s");
    EXPECT_STREQ(f.model->gpsStatus.nmeaText, "12:00:00");

    // Unchanged record: nothing is marked.
    updateStatusTexts(*f.model, *f.settings);
    for (const int id : ids) {
        EXPECT_FALSE(f.param(id)->takeClientChanged(kClient)) << id;
    }

    // Losing the lock changes exactly the displays that depend on it.
    GpsStatusSnapshot lost = lockedStatus();
    lost.lockState = 0;
    lost.secondsRemaining = 12;
    reportStatus(*f.settings->config, lost);
    updateStatusTexts(*f.model, *f.settings);
    EXPECT_TRUE(f.param(NOSAVEPARAM_has_gps_lock)->takeClientChanged(kClient));
    EXPECT_TRUE(f.param(NOSAVEPARAM_has_gps_no_lock)->takeClientChanged(kClient));
    EXPECT_TRUE(f.param(NOSAVEPARAM_gps_resampleInfo)->takeClientChanged(kClient));
    EXPECT_TRUE(f.param(NOSAVEPARAM_gps_bufferFillingInfo)->takeClientChanged(kClient));
    EXPECT_FALSE(f.param(NOSAVEPARAM_has_nmea_timestamps_timestamp)->takeClientChanged(kClient));
    EXPECT_FALSE(f.param(NOSAVEPARAM_has_gps_1pps)->takeClientChanged(kClient));
    EXPECT_FALSE(f.boolParam(NOSAVEPARAM_has_gps_lock)->value());
    EXPECT_STREQ(f.textParam(NOSAVEPARAM_has_gps_no_lock)->value(), "12 seconds remaining (estimated)");
    EXPECT_STREQ(f.textParam(NOSAVEPARAM_gps_bufferFillingInfo)->value(), "No sync");
}

// With GPS synchronisation off, a record the GPS output left behind is not shown: every readout says that
// synchronisation is off and every lamp is dark.
TEST(StatusTexts, GpsSyncOffHidesTheLastRecord) {
    DecoderFixture f;
    reportStatus(*f.settings->config, lockedStatus());
    f.settings->decoderSettings->gpsSync = false;
    updateStatusTexts(*f.model, *f.settings);
    for (const int id : {NOSAVEPARAM_has_nmea_timestamps_timestamp, NOSAVEPARAM_has_gps_no_lock,
                         NOSAVEPARAM_has_gps_1pps_speed, NOSAVEPARAM_has_streamtime_timestamp,
                         NOSAVEPARAM_has_gps_delay_time, NOSAVEPARAM_gps_resampleInfo,
                         NOSAVEPARAM_gps_bufferFillingInfo}) {
        EXPECT_STREQ(f.textParam(id)->value(), kGpsSyncOffText) << id;
    }
    for (const int id : {NOSAVEPARAM_has_nmea_timestamps, NOSAVEPARAM_has_gps_lock, NOSAVEPARAM_has_gps_1pps,
                         NOSAVEPARAM_has_gps_delay, NOSAVEPARAM_has_gps_streamtime}) {
        EXPECT_FALSE(f.boolParam(id)->value()) << id;
    }
}

// The settings copy after a status update writes the same texts back into the block (they travel
// through the displays, which the copy reads).
TEST(StatusTexts, SettingsCopyKeepsTheStatusTexts) {
    DecoderFixture f;
    f.settings->decoderSettings->gpsSync = true;
    reportStatus(*f.settings->config, lockedStatus());
    updateStatusTexts(*f.model, *f.settings);
    const ModelStatusBlock before = f.model->gpsStatus;
    f.copy();
    EXPECT_STREQ(f.model->gpsStatus.ppsText, before.ppsText);
    EXPECT_STREQ(f.model->gpsStatus.loopbackText, before.loopbackText);
    EXPECT_EQ(f.model->gpsStatus.gpsLock, before.gpsLock);
}

}  // namespace
