#include "model/StatusTexts.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include "model/SonmarixParameters.h"
#include "params/IdName.h"
#include "params/PBool.h"
#include "params/PString.h"

namespace {

constexpr int kTextCapacity = ModelStatusBlock::kTextSize - 1;
static_assert(kTextCapacity == 64);

// The uptime display is not part of the decoder's tree; a model that registers one gets it filled.
constexpr int kUptimeDisplayId = 12262;

constexpr int64_t kSecondsPerDay = 86400;
// Two times of day agree when the later one is at most this many seconds ahead (never behind).
constexpr int64_t kMatchWindowSeconds = 5;

// Pulses this far from one every 192,000 samples are probably real but not trusted yet.
constexpr float kPulseIntervalLow = 191500.0f;
constexpr float kPulseIntervalHigh = 192500.0f;
constexpr float kInitialEstimateRangeSeconds = 5.0f;

constexpr const char* kNothingToSync = "Nothing to sync to, fallback to non-GPS behavior";

// Bounded like the 64-byte formatter the texts were made for: at most 63 characters, always terminated.
template <typename... Args>
void formatText(char (&text)[ModelStatusBlock::kTextSize], const char* format, Args... args) {
    std::snprintf(text, kTextCapacity, format, args...);
}

// A fixed text; every one fits.
void copyText(char (&text)[ModelStatusBlock::kTextSize], const char* fixed) {
    std::snprintf(text, sizeof text, "%s", fixed);
}

// The difference is taken on the clock face, so that a pair on both sides of midnight still matches (a
// plain unsigned 32-bit difference does not wrap at a whole number of days).
bool withinMatchWindow(uint32_t later, uint32_t earlier) {
    const int64_t difference = static_cast<int64_t>(later) - static_cast<int64_t>(earlier);
    const int64_t day = kSecondsPerDay;
    return ((difference % day) + day) % day < kMatchWindowSeconds;
}

// A time of day as h:mm:ss; the hours are not reduced to one day.
void formatTimeOfDay(char (&text)[ModelStatusBlock::kTextSize], uint32_t t, const char* suffix) {
    formatText(text, "%d:%02d:%02d%s", static_cast<int>(t / 3600), static_cast<int>(t / 60 % 60),
               static_cast<int>(t % 60), suffix);
}

const char* resampleSuffix(int32_t syncState) {
    switch (syncState) {
        case 1: return "";
        case 2: return " (course adjustment)";
        case 3: return " (course adjustment, nearly there)";
        case 4: return " (fine adjustment, nearly there)";
        default: return " (?\?\?)";
    }
}

const char* pulseSuffix(const GpsStatusSnapshot& status) {
    if (status.pulsesReliable) {
        return "";
    }
    const float interval = status.pulseInterval;
    if (interval >= kPulseIntervalLow && interval <= kPulseIntervalHigh) {
        return " (waiting to see if they are reliable)";
    }
    return " (expected 192000.0, bad input?)";
}

void setLamp(DecoderModel& model, int id, bool on) {
    Param* p = model.getParam(id);
    if (p != nullptr && p->kind == ParamKind::kBool) {
        static_cast<PBool*>(p)->setValue(on);
    }
}

void setText(DecoderModel& model, int id, char* text) {
    Param* p = model.getParam(id);
    if (p != nullptr && (p->kind == ParamKind::kText || p->kind == ParamKind::kDisplayText)) {
        static_cast<TextParam*>(p)->setValue(text);
    }
}

int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Taken on the first call that finds the uptime display; kept for the life of the process.
std::atomic<int64_t> uptimeStart{0};
std::atomic<bool> uptimeStarted{false};

void updateUptime(DecoderModel& model) {
    Param* p = model.getParam(kUptimeDisplayId);
    if (p == nullptr || (p->kind != ParamKind::kText && p->kind != ParamKind::kDisplayText)) {
        return;
    }
    const int64_t now = steadyNanos();
    if (!uptimeStarted.exchange(true)) {
        uptimeStart.store(now);
    }
    char text[24] = {};
    formatUptime((now - uptimeStart.load()) / 1'000'000'000, text);
    static_cast<TextParam*>(p)->setValue(text);
}

}  // namespace

void formatUptime(int64_t seconds, char (&text)[24]) {
    const int64_t days = seconds / 86400;
    std::snprintf(text, sizeof text, "%d day%s, %d:%02d:%02d", static_cast<int>(days), days == 1 ? "" : "s",
                  static_cast<int>(seconds / 3600 % 24), static_cast<int>(seconds / 60 % 60),
                  static_cast<int>(seconds % 60));
    text[sizeof text - 1] = '\0';
}

void formatGpsStatusBlock(const GpsStatusSnapshot& status, ModelStatusBlock& block, float delaySeconds) {
    block.nmeaLock = status.nmeaOk;
    block.gpsLock = status.lockState == 1;
    block.loopbackLock = status.loopbackDelayLock;
    block.ppsLock = status.pulsesOk;
    block.streamTimeLock = status.streamHasGps;

    // Without NMEA sentences, pulses or a GPS time in the stream the readouts say so: the times and the
    // estimate the output keeps are then its initial zeros, which read as midnight and as a lock at hand.
    if (!status.nmeaOk) {
        copyText(block.nmeaText, "No NMEA data");
    } else if (withinMatchWindow(status.nmeaTimeOfDay, status.timeOfDayAtPulse)) {
        formatTimeOfDay(block.nmeaText, status.timeOfDayAtPulse, "");
    } else {
        formatTimeOfDay(block.nmeaText, status.nmeaTimeOfDay, " (not matched to pulse)");
    }

    // What the lock lacks, in the words and the order of the no-lock notification, so that the two agree;
    // without a GPS time in the stream there is nothing to lock to, whatever the estimate says.
    const char* missing[3] = {};
    int missingCount = 0;
    if (!status.nmeaOk) {
        missing[missingCount++] = "no NMEA data";
    }
    if (!status.pulsesOk) {
        missing[missingCount++] = "no pulses";
    }
    if (!status.streamHasGps) {
        missing[missingCount++] = "no GPS time in the stream";
    }
    if (block.gpsLock) {
        block.gpsLockText[0] = '\0';
    } else if (missingCount > 0) {
        formatText(block.gpsLockText, "%s%s%s%s%s", missing[0], missingCount > 1 ? ", " : "",
                   missingCount > 1 ? missing[1] : "", missingCount > 2 ? ", " : "", missingCount > 2 ? missing[2] : "");
        block.gpsLockText[0] = 'N';
    } else if (delayBelowLeast(status, delaySeconds)) {
        // No estimate comes true: the stream's marks come too late for the Delay, or the card takes more
        // at a time than the Delay leaves.
        formatText(block.gpsLockText, "Delay below the lowest that locks: %.3f s",
                   static_cast<double>(status.leastDelaySeconds));
    } else if (status.secondsRemaining < 0) {
        copyText(block.gpsLockText, "No estimate");
    } else {
        formatText(block.gpsLockText, "%d seconds remaining (estimated)", status.secondsRemaining);
    }

    if (!block.ppsLock) {
        copyText(block.ppsText, "No pulses");
    } else {
        formatText(block.ppsText, "Every %.1f samples%s", static_cast<double>(status.pulseInterval),
                   pulseSuffix(status));
    }

    if (!status.streamHasGps) {
        copyText(block.streamTimeText, "No GPS time in the stream");
    } else if (withinMatchWindow(status.latestStreamSecond, status.markSecond)) {
        formatTimeOfDay(block.streamTimeText, status.markSecond, "");
    } else {
        formatTimeOfDay(block.streamTimeText, status.latestStreamSecond, " (not yet matched to local GPS)");
    }

    // The products are single precision, as the status record holds them.
    if (!block.loopbackLock && status.secondsSinceReferenceBurst < kInitialEstimateRangeSeconds) {
        formatText(block.loopbackText, "Initial estimate %.1f ms",
                   static_cast<double>(status.referenceBurstSeconds * 1000.0f));
    } else if (status.loopbackDelaySeconds == 0.0f) {
        copyText(block.loopbackText, "No info");
    } else {
        // The model's texts and the pages are UTF-8, like the unit of the precise-delay slider.
        formatText(block.loopbackText, "%.2f \u00b5s", static_cast<double>(status.loopbackDelaySeconds * 1000000.0f));
    }

    if (status.lockState == 0) {
        copyText(block.resampleText, kNothingToSync);
        copyText(block.bufferFillText, "No sync");
    } else {
        formatText(block.resampleText, "%.4f %%%s", static_cast<double>(status.speedRatioShown * 100.0f),
                   resampleSuffix(status.lockState));
        formatText(block.bufferFillText, "%.2f seconds", static_cast<double>(status.bufferFillSeconds));
    }
}

void formatGpsSyncOff(ModelStatusBlock& block) {
    block.nmeaLock = false;
    block.gpsLock = false;
    block.loopbackLock = false;
    block.ppsLock = false;
    block.streamTimeLock = false;
    for (char(*text)[ModelStatusBlock::kTextSize] : {&block.nmeaText, &block.gpsLockText, &block.ppsText,
                                                      &block.streamTimeText, &block.loopbackText, &block.resampleText,
                                                      &block.bufferFillText}) {
        copyText(*text, kGpsSyncOffText);
    }
}

void updateStatusTexts(DecoderModel& model, SonmarixParameters& settings) {
    updateUptime(model);

    ModelStatusBlock& block = model.gpsStatus;
    // Without GPS synchronisation no GPS output runs, and its last (or never written) record says nothing
    // about this decoder.
    if (settings.decoderSettings != nullptr && settings.decoderSettings->gpsSync) {
        // The GPS output publishes its record lock-free; the copy here comes from the status object's store,
        // which the audio callback never waits for. What the stream carries is told as the stream is now,
        // also while no GPS output runs (no card since the start).
        const GpsStatusSnapshot status = settings.config ? withStreamOfNow(*settings.config, settings.config->gpsStatus.get())
                                                         : GpsStatusSnapshot{};
        formatGpsStatusBlock(status, block, settings.config ? delayInUse(*settings.config) : 0.0f);
    } else {
        formatGpsSyncOff(block);
    }

    setLamp(model, NOSAVEPARAM_has_nmea_timestamps, block.nmeaLock);
    setText(model, NOSAVEPARAM_has_nmea_timestamps_timestamp, block.nmeaText);
    setLamp(model, NOSAVEPARAM_has_gps_lock, block.gpsLock);
    setText(model, NOSAVEPARAM_has_gps_no_lock, block.gpsLockText);
    setLamp(model, NOSAVEPARAM_has_gps_1pps, block.ppsLock);
    setText(model, NOSAVEPARAM_has_gps_1pps_speed, block.ppsText);
    setLamp(model, NOSAVEPARAM_has_gps_delay, block.loopbackLock);
    setLamp(model, NOSAVEPARAM_has_gps_streamtime, block.streamTimeLock);
    setText(model, NOSAVEPARAM_has_streamtime_timestamp, block.streamTimeText);
    setText(model, NOSAVEPARAM_has_gps_delay_time, block.loopbackText);
    setText(model, NOSAVEPARAM_gps_resampleInfo, block.resampleText);
    setText(model, NOSAVEPARAM_gps_bufferFillingInfo, block.bufferFillText);
}
