#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "log/FileEventNotifier.h"
#include "log/Logger.h"
#include "log/Notification.h"
#include "platform/Event.h"

class SonmarixStandaloneController;
class SonmarixStatus;

// Base of the consumers of output samples.
class SampleHook {
public:
    virtual ~SampleHook() = default;
    // One block of output samples. Runs on the sound-card callback: must not lock, allocate or block.
    virtual void processSamples(const float* samples, int32_t count) {
        (void)samples;
        (void)count;
    }
};

// The changes of the settings that the settings file is to hold, counted in the process: a save knows which
// of them its text holds by the count read before the text was taken, and a stop knows whether the file
// holds every change the decoder answered. Counted after the change is made and before it is answered.
inline std::atomic<uint64_t>& settingsChangesMade() {
    static std::atomic<uint64_t> made{0};
    return made;
}
inline void noteSettingsChange() { settingsChangesMade().fetch_add(1); }

// A change that must reach the settings file at once. Raised from any thread but the sound-card callback's
// (the wake takes a lock for a moment); one saver waits for it and takes it.
class SaveSignal {
public:
    void raise() {
        noteSettingsChange();
        raised.store(true);
        wake.set();
    }
    // True once per raise (or run of raises) since the last take.
    bool take() { return raised.exchange(false); }
    // Waits for a raise or a nudge, without limit for a negative time-out; true when one came.
    bool wait(int timeoutMs) { return wake.wait(timeoutMs); }
    // Wakes the waiter without a change (its stop).
    void nudge() { wake.set(); }

private:
    std::atomic<bool> raised{false};
    platform::Event wake{false, false};
};

// A value that the settings code replaces while other threads read it: readers always get a whole copy,
// never a half-replaced one.
template <typename T>
class Guarded {
public:
    Guarded() = default;

    T get() const {
        std::lock_guard<std::mutex> lock(mutex);
        return value;
    }

    void set(T replacement) {
        std::unique_lock<std::mutex> lock(mutex);
        std::swap(value, replacement);
        lock.unlock();
        // the previous value is released outside the lock
    }

private:
    mutable std::mutex mutex;
    T value{};
};

using GuardedString = Guarded<std::string>;

// Indexes into InstanceSettings::settingFlags.
enum SettingFlag : int32_t {
    kFlagSpeedControl = 0,
    kFlagBackupEnabled = 1,
    kFlagTiltCorrection = 3,
    kFlagHighTiltCorrection = 4,
    kFlagTestTone = 5,
    kFlagStreamProtection = 6,
    kFlagGpsEnabled = 7,
    kFlagGpsSyncedOutput = 8,
    kFlagMonitorOutput = 9,
    kFlagMarkerOnStreamDrop = 10,
    kFlagMarkerOnStreamOk = 11,
    kFlagBackupForce = 12,
    kFlagOutputWriter = 15,
    kFlagBackupOnShortDrops = 18,
    kSettingFlagCount = 20,
};

// Copies of the settings that the decoder threads read. The settings code stores one field at a time;
// a reader may see a new value of one field together with old values of others.
struct InstanceSettings {
    std::atomic<int32_t> spareInt0{320};
    std::atomic<int32_t> backupTimeoutSeconds{20};
    std::atomic<int32_t> spareInt1{0};
    std::atomic<int32_t> spareInt2{0};
    std::atomic<int32_t> spareInt3{0};
    std::atomic<int32_t> testToneType{0};
    std::atomic<int32_t> spareInt4{3};
    std::atomic<int32_t> deemphasis{0};  // 0 none, 1 50 us, 2 75 us
    std::atomic<int32_t> monitorDevice{-1};
    std::atomic<int32_t> backupRewindSeconds{0};
    std::atomic<int32_t> gpsSerialPort{-1};
    std::atomic<int32_t> gpsPulseChannel{0};
    std::atomic<int32_t> loopbackChannel[2]{-1, -1};  // input, output; both 1 while the loop-back is measured
    // Windows thread-priority values; the platform layer maps them.
    std::atomic<int32_t> priorityLowest{-2};
    std::atomic<int32_t> priorityNormal{0};
    std::atomic<int32_t> priorityAboveNormal{1};
    std::atomic<int32_t> priorityHighest{2};
    std::atomic<int32_t> spareInt5{0};
    std::atomic<int32_t> spareInt6{32};
    std::atomic<int32_t> spareInt7{0};
    std::atomic<int32_t> gpsBaudRate{9600};
    std::array<std::atomic<bool>, kSettingFlagCount> settingFlags{};
    std::atomic<float> tiltRc{5.0f};
    std::atomic<float> highTiltRc{0.0f};
    std::atomic<float> outputVolume{1.0f};
    std::atomic<float> outputDelaySeconds{1.0f};
    std::atomic<float> testToneHz{400.0f};
    std::atomic<float> spareFloat0{5.0f};
    std::atomic<float> monitorVolume{1.0f};
    std::atomic<float> gpsDelaySeconds{0.0f};
    std::atomic<int32_t> spareWord0{0};
    std::atomic<float> dropoutWindowSeconds{180.0f};
    std::atomic<float> forceOnLevel{25.0f};
    std::atomic<float> allowOffLevel{20.0f};
    std::atomic<float> secondsPerDropout{5.0f};
    std::atomic<float> minimumDropouts{2.5f};
    std::atomic<int32_t> spareWords[3]{0, 0, 0};
    GuardedString backupFile;
    // The stream keys are secrets: they never go to a log line or to standard output.
    GuardedString streamKey;
    GuardedString nextStreamKey;
    // Raised whenever the stream keys change: a key activated (or the key in use activated again, which
    // cancels a waiting one) and the waiting key that the encoder's packets take into use. A start after
    // a crash or a power cut must read the keys the station plays under, so the settings are saved at
    // once, not after the quiet period of other changes; whoever raises it never waits for the disk.
    SaveSignal streamKeysChanged;
    GuardedString gpsDeviceName;

    InstanceSettings() {
        settingFlags[kFlagSpeedControl].store(true, std::memory_order_relaxed);
        settingFlags[kFlagOutputWriter].store(true, std::memory_order_relaxed);
    }
};

// Rates, limits, time-outs and the parameters of the last reset packet.
struct InstanceRuntime {
    std::atomic<int32_t> spareRate{192000};
    std::atomic<int32_t> mpxRate{192000};  // stream time stamps count in it
    std::atomic<int32_t> spareInt0{1};
    std::atomic<int32_t> codecRate{38400};
    std::atomic<int32_t> markResamplerHalfLength{6};
    std::atomic<int32_t> logLimitMegabytes{4096};
    std::atomic<int32_t> streamBitrate{0};
    std::atomic<int32_t> streamVersion{-1};
    std::atomic<bool> spareFlags[6]{true, false, false, false, false, false};
    std::atomic<bool> frameVariant{false};
    std::atomic<bool> decodedBlockFlag{true};
    std::atomic<bool> singleChannel{false};
    std::atomic<float> defaultPilotGain{0.09f};
    std::atomic<float> spareGain{0.045f};
    std::atomic<float> streamRetrySeconds{1.0f};
    std::atomic<float> callbackWatchdogSeconds{5.0f};
    // A card whose callbacks have not come for this long takes no samples: what the writer then overwrites
    // is no overflow, and the card is shown stopped at once when its sound server has gone as well. Several
    // periods of the longest blocks a card calls back with (16,384 frames at 192 kHz).
    std::atomic<float> cardStoppedSeconds{0.5f};
    std::atomic<float> outputResetSeconds{10.0f};
    std::atomic<float> spareFloat0{-2.0f};
    std::atomic<float> pilotGain{-1.0f};
    std::atomic<float> rdsGain{-1.0f};
    GuardedString runtimeText;
};

inline constexpr int kArrivalSlotCount = 1024;

// Smallest arrival margin per slot and kind; a minimum is only meaningful while its flag is set.
struct ArrivalSlot {
    std::atomic<bool> has0{false};
    std::atomic<int32_t> min0{0};
    std::atomic<bool> has1{false};
    std::atomic<int32_t> min1{0};
    std::atomic<bool> has2{false};
    std::atomic<int32_t> min2{0};
    std::atomic<bool> flag{false};
    std::atomic<int32_t> value{0};
};

struct ArrivalStatistics {
    std::atomic<uint64_t> referenceTime{0};
    std::atomic<uint64_t> newestSlotTime{0};
    std::atomic<bool> marginRecorded{false};
    // 0 nothing received since the start, 1 packets arrive, 2 no packets, 3 datagrams arrive that do not
    // decrypt with the stream key
    std::atomic<int32_t> streamState{0};
    // Set while the stream protection judges the datagrams to come under another key; the count of the
    // datagrams it could not decrypt tells whether they still come.
    std::atomic<bool> keyMismatch{false};
    std::atomic<uint64_t> undecryptedDatagrams{0};
    std::atomic<int32_t> arrivalRecorded{0};
    std::array<ArrivalSlot, kArrivalSlotCount> slots{};
    std::atomic<int32_t> newestSlot{0};
};

// The GPS-synchronised output's status record, copied whole.
struct GpsStatusSnapshot {
    bool nmeaOk = false;
    bool pulsesOk = false;
    bool pulsesMatchNmea = false;
    bool pulsesReliable = false;
    bool pulseLevelOk = false;
    int32_t lockState = 0;
    bool loopbackDelayLock = false;
    bool streamHasGps = false;
    float pulseInterval = 0.0f;
    float loopbackDelaySeconds = 0.0f;
    float secondsSinceReferenceBurst = 3600.0f;
    float referenceBurstSeconds = 0.0f;
    uint32_t timeOfDayAtPulse = 0;
    uint32_t nmeaTimeOfDay = 0;
    // Seconds until the lock by the rule that declares it; kNoLockEstimate where nothing tells when it comes.
    int32_t secondsRemaining = 0;
    uint32_t markSecond = 0;
    uint32_t latestStreamSecond = 0;
    float speedRatioShown = 0.0f;
    float bufferFillSeconds = 0.0f;
    // How late the stream's marks came after their pulses, as the card sees them (the most of the recent
    // ones), and the lowest Delay plus GPS precise delay that locks with them and the card as they are: the
    // marks' lateness or the frames the card takes at a time, whichever is more, and the I/O loopback delay.
    // 0: not known yet.
    float markLateSeconds = 0.0f;
    float leastDelaySeconds = 0.0f;
};

static_assert(sizeof(GpsStatusSnapshot) == 17 * 4);

constexpr int32_t kNoLockEstimate = -1;

// Whether a Delay plus GPS precise delay lies below the lowest that locks with the stream and the card as
// the record found them (a locked output's does not, whatever the estimate).
inline bool delayBelowLeast(const GpsStatusSnapshot& status, float delaySeconds) {
    return status.lockState != 1 && status.leastDelaySeconds > 0.0f && delaySeconds < status.leastDelaySeconds;
}

// What the stream carries of GPS time, as packet processing finds it in the packets it takes: whether a
// GPS mark came within the last two seconds of stream time, and the latest marked second. Judged in
// stream time, so that a moment in which the decoder's own threads do not run reads as no stream without
// marks.
struct StreamGpsTime {
    std::atomic<bool> marked{false};
    std::atomic<uint32_t> latestSecond{0};
};

// The FM output's sound card as its stream last found it. The "playing now" status the GUIs show is the
// card's own state whenever the card does not play: packets that still arrive say nothing about the card.
enum class CardState : int32_t { Closed = 0, Playing = 1, Lost = 2 };

// Values of the "playing now" status beyond the playout's own (0 nothing played yet, 1 the stream,
// 2 silence): the card went away while it played, the card the settings name is not offered, or it is
// not listed yet because the sound library did not answer the listing (a frozen sound server is not
// called missing).
inline constexpr int32_t kPlayingNowCardLost = 3;
inline constexpr int32_t kPlayingNowCardNotFound = 4;
inline constexpr int32_t kPlayingNowCardNotListedYet = 5;

// The run-time block that every decoder thread reads: settings copies, rates and priorities, the stream
// parameters, the arrival statistics, the GPS status, and the process-wide logger, notification ring and
// marker-file notifier. Made once at start-up and kept for the life of the process.
class SonmarixInstanceConfig {
public:
    // pathsInit lets a caller choose where the marker files go; the settings paths are used otherwise.
    explicit SonmarixInstanceConfig(FileEventNotifier::PathsInit pathsInit = {});
    ~SonmarixInstanceConfig();
    SonmarixInstanceConfig(const SonmarixInstanceConfig&) = delete;
    SonmarixInstanceConfig& operator=(const SonmarixInstanceConfig&) = delete;

    SonmarixLogger::Logger& logger() { return mainLogger; }

    std::shared_ptr<SonmarixStatus> getStatus() const { return status; }

    // Queues a marker-file event when the user has switched that file on.
    void postFileEvent(FileEvent event);

    InstanceSettings settings;
    InstanceRuntime runtime;
    SonmarixLogger::Logger mainLogger;
    NotificationRing notifications;
    // Installed before the threads that call them start; slot 3 takes the output samples, slot 5 the GPS
    // pulse detector's.
    std::array<std::shared_ptr<SampleHook>, 6> sampleHooks;
    std::atomic<SonmarixStandaloneController*> controller{nullptr};
    // Set once by the settings object before any thread takes a copy.
    std::shared_ptr<SonmarixStatus> status;
    FileEventNotifier fileNotifier;
    std::array<int32_t, 2> fileEventFlag{kFlagMarkerOnStreamDrop, kFlagMarkerOnStreamOk};
    // Applied by every thread creator before the priority, when not 0.
    std::atomic<uint64_t> threadAffinityMask{0};
    ArrivalStatistics arrivalStats;
    // Written by the FM output's sound-card supervisor only (never by its callback).
    std::atomic<CardState> fmCardState{CardState::Closed};
    Guarded<GpsStatusSnapshot> gpsStatus;
    StreamGpsTime streamGpsTime;
    std::atomic<float> backupLossLevel{0.0f};
};

// The Delay plus GPS precise delay that a GPS-locked output plays by.
inline float delayInUse(const SonmarixInstanceConfig& config) {
    return config.settings.outputDelaySeconds.load(std::memory_order_relaxed) +
           config.settings.gpsDelaySeconds.load(std::memory_order_relaxed);
}

// The GPS status record with its stream part as the stream is now: the stream carries GPS time while its
// packets arrive (the packet watchdog's verdict) and marks come with them. The no-lock report and the
// readouts both take the stream's part from here, card or no card, so that they tell the same.
inline GpsStatusSnapshot withStreamOfNow(const SonmarixInstanceConfig& config, GpsStatusSnapshot record) {
    record.streamHasGps = config.streamGpsTime.marked.load(std::memory_order_acquire) &&
                          config.arrivalStats.streamState.load(std::memory_order_relaxed) == 1;
    record.latestStreamSecond = config.streamGpsTime.latestSecond.load(std::memory_order_acquire);
    return record;
}

// The "playing now" status as the GUIs show it: the playout's value while the FM card plays, else what
// the card is (closed: 0, nothing is played), with namedCardMissing for a card the settings name and the
// sound system does not offer, which while listingUnsettled (the library did not answer the listing) is
// not listed yet rather than missing.
inline int32_t playingNowStatus(const SonmarixInstanceConfig& config, bool namedCardMissing, bool listingUnsettled) {
    switch (config.fmCardState.load(std::memory_order_relaxed)) {
        case CardState::Playing: return config.arrivalStats.arrivalRecorded.load(std::memory_order_relaxed);
        case CardState::Lost: return kPlayingNowCardLost;
        case CardState::Closed: break;
    }
    if (!namedCardMissing) {
        return 0;
    }
    return listingUnsettled ? kPlayingNowCardNotListedYet : kPlayingNowCardNotFound;
}
