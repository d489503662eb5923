/*
 * Pushes changed decoder settings into the run-time configuration and the decoder target, by
 * comparing the settings block with a cache of the values last pushed. The public calls that
 * change something end in one locked pass, which walks the settings in a fixed order, updates a
 * cache entry and then stores or sends the value. Plain values become relaxed atomic stores or
 * text sets in the configuration; sound card, multicast, port and enable changes are calls on the
 * target. The enable request comes last, after the other values of the pass are in place, and
 * switching off resets the cache. Key changes reach the configuration or the target before the
 * pass, because the pass works out from the loaded keys whether one is present.
 */
#include "model/DecoderSettingsApplier.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "log/SonmarixInstanceConfig.h"
#include "log/StreamKeyText.h"
#include "params/Labels.h"
#include "params/ParamFacets.h"

namespace {

// Each character limit is one less than the size of its cache array (65, 261 and 257), which
// leaves room for the terminating zero. Change a limit and its array together.
constexpr int kMulticastCompareChars = 64;
constexpr int kBackupFileChars = 260;
constexpr int kGpsDeviceNameChars = 256;
constexpr uint32_t kHighestPort = 65535;
constexpr float kSecondsPerHour = 3600.0f;

// A float counts as changed also when either side is not a number, so a NaN is always pushed.
bool differs(float a, float b) { return !(a == b); }

// The comparison stops at the first terminating zero or after chars characters, so bytes left
// behind a shorter text do not count as a change.
bool textDiffers(const char* a, const char* b, size_t chars) { return std::strncmp(a, b, chars) != 0; }

// Relaxed order makes the single store atomic but orders nothing around it: a reader on another
// thread may see one flag of a pass before an earlier one.
void setFlag(SonmarixInstanceConfig& config, SettingFlag flag, bool on) {
    config.settings.settingFlags[flag].store(on, std::memory_order_relaxed);
}

}  // namespace

DecoderSettingsApplier::DecoderSettingsApplier(DecoderSettings& settings, SonmarixInstanceConfig& config,
                                               DecoderApplyTarget& target)
    : settings(settings), config(config), target(target) {}

// The mutex is not recursive and stays held while the pass calls the target, so a target method
// must not call back into this class on the same thread.
void DecoderSettingsApplier::applyNetworkSettings() {
    std::lock_guard<std::mutex> lock(cacheMutex);
    applyLocked();
}

// A null text counts as an empty one. The next key is set before the pass and outside the cache
// lock, so that the pass already sees it when it updates keyPresent.
void DecoderSettingsApplier::applyStreamKey(const char* text) {
    // The key in use (a start makes the saved key the key in use, unless the file keeps another beside
    // it) does not wait for itself.
    std::string saved = text != nullptr ? std::string(text) : std::string();
    if (sameStreamKey(saved, config.settings.streamKey.get())) {
        saved.clear();
    }
    config.settings.nextStreamKey.set(saved);
    applyNetworkSettings();
}

// The target judges the text first; on a refusal no pass runs, so other pending setting changes
// wait for the next one.
bool DecoderSettingsApplier::setNextStreamKey(const std::string& text, std::string& fault) {
    if (!target.setNextStreamKey(text, fault)) {
        return false;
    }
    applyNetworkSettings();
    return true;
}

std::string DecoderSettingsApplier::deriveStreamKey(const std::string& password) {
    std::string key = target.deriveStreamKey(password);
    applyNetworkSettings();
    return key;
}

// The copy is made before the lock is released, so it holds the entries of a finished pass, never
// a half-updated one.
AppliedSettingsCache DecoderSettingsApplier::cache() const {
    std::lock_guard<std::mutex> lock(cacheMutex);
    return applied;
}

// The order matters where a step reads a cache entry that an earlier step set (the GPS switch uses the
// cached FM device, the backup switch the cached timeout and file, the enable step the cached port).
void DecoderSettingsApplier::applyLocked() {
    DecoderSettings& s = settings;
    InstanceSettings& out = config.settings;
    AppliedSettingsCache& c = applied;
    constexpr auto relaxed = std::memory_order_relaxed;

    if (s.demodOn != c.demodOn) {
        c.demodOn = s.demodOn;
        setFlag(config, kFlagMonitorOutput, c.demodOn);
    }
    if (s.deemphasis != c.deemphasis) {
        c.deemphasis = s.deemphasis;
        out.deemphasis.store(c.deemphasis, relaxed);
    }
    if (s.demodDevice != c.demodDevice) {
        c.demodDevice = s.demodDevice;
        out.monitorDevice.store(c.demodDevice, relaxed);
    }
    if (differs(s.demodVolume, c.demodVolume)) {
        c.demodVolume = s.demodVolume;
        out.monitorVolume.store(c.demodVolume, relaxed);
    }
    if (differs(s.backupRewindHours, c.backupRewindHours)) {
        c.backupRewindHours = s.backupRewindHours;
        // Adding 0.5 before truncating rounds to the nearest second: 0.5 hours gives 1800.5 and is
        // stored as 1800, and a product just under a whole second still reaches it.
        out.backupRewindSeconds.store(truncateToInt32(c.backupRewindHours * kSecondsPerHour + 0.5f), relaxed);
    }
    if (s.fileOnStreamDrop != c.fileOnStreamDrop) {
        c.fileOnStreamDrop = s.fileOnStreamDrop;
        setFlag(config, kFlagMarkerOnStreamDrop, c.fileOnStreamDrop);
    }
    if (s.fileOnStreamOk != c.fileOnStreamOk) {
        c.fileOnStreamOk = s.fileOnStreamOk;
        setFlag(config, kFlagMarkerOnStreamOk, c.fileOnStreamOk);
    }
    if (s.gpsSync != c.gpsSync) {
        c.gpsSync = s.gpsSync;
        setFlag(config, kFlagGpsSyncedOutput, c.gpsSync);
        setFlag(config, kFlagGpsEnabled, c.gpsSync);
        // The output is rebuilt for the new clock on the device chosen so far.
        target.setSoundcard(c.fmDevice);
    }
    if (textDiffers(s.gpsDeviceName, c.gpsDeviceName, kGpsDeviceNameChars)) {
        copyBounded(c.gpsDeviceName, sizeof c.gpsDeviceName, s.gpsDeviceName, kGpsDeviceNameChars);
        out.gpsDeviceName.set(std::string(c.gpsDeviceName));
    }
    if (s.gpsDevice != c.gpsDevice) {
        c.gpsDevice = s.gpsDevice;
        out.gpsSerialPort.store(c.gpsDevice, relaxed);
    }
    if (s.gpsBaud != c.gpsBaud) {
        c.gpsBaud = s.gpsBaud;
        out.gpsBaudRate.store(c.gpsBaud, relaxed);
    }
    if (s.measureLoopbackDelay != c.measureLoopbackDelay) {
        c.measureLoopbackDelay = s.measureLoopbackDelay;
        const int32_t mode = c.measureLoopbackDelay ? 1 : -1;
        out.loopbackChannel[0].store(mode, relaxed);
        out.loopbackChannel[1].store(mode, relaxed);
    }
    // When GPS synchronisation and the device change in the same pass, setSoundcard runs twice:
    // first with the old device, then here with the new one.
    if (s.fmDevice != c.fmDevice) {
        c.fmDevice = s.fmDevice;
        target.setSoundcard(c.fmDevice);
    }
    if (differs(s.delaySeconds, c.delaySeconds)) {
        c.delaySeconds = s.delaySeconds;
        out.outputDelaySeconds.store(c.delaySeconds, relaxed);
    }
    if (differs(s.gpsDelay, c.gpsDelay)) {
        c.gpsDelay = s.gpsDelay;
        out.gpsDelaySeconds.store(c.gpsDelay, relaxed);
    }
    if (s.tiltOn != c.tiltOn) {
        c.tiltOn = s.tiltOn;
        setFlag(config, kFlagTiltCorrection, c.tiltOn);
    }
    if (differs(s.tiltRc, c.tiltRc)) {
        c.tiltRc = s.tiltRc;
        out.tiltRc.store(c.tiltRc, relaxed);
    }
    if (s.highTiltOn != c.highTiltOn) {
        c.highTiltOn = s.highTiltOn;
        setFlag(config, kFlagHighTiltCorrection, c.highTiltOn);
    }
    if (differs(s.highTiltRc, c.highTiltRc)) {
        c.highTiltRc = s.highTiltRc;
        out.highTiltRc.store(c.highTiltRc, relaxed);
    }
    if (differs(s.fmVolume, c.fmVolume)) {
        c.fmVolume = s.fmVolume;
        out.outputVolume.store(c.fmVolume, relaxed);
    }
    if (differs(s.backupTimeout, c.backupTimeout)) {
        c.backupTimeout = s.backupTimeout;
        out.backupTimeoutSeconds.store(truncateToInt32(c.backupTimeout), relaxed);
    }
    if (textDiffers(s.backupFile, c.backupFile, kBackupFileChars)) {
        copyBounded(c.backupFile, sizeof c.backupFile, s.backupFile, kBackupFileChars);
        out.backupFile.set(std::string(c.backupFile));
    }
    applyMulticast();
    // Reads the timeout and file entries updated above, so it must stay below those steps. With
    // the switch on and a timeout of 60, an empty file name gives false; naming a file later turns
    // it true in that same pass. A timeout that is not a number also gives false.
    const bool backupActive = s.backupOn && c.backupTimeout > 0.0f && c.backupFile[0] != '\0';
    if (backupActive != c.backupActive) {
        c.backupActive = backupActive;
        setFlag(config, kFlagBackupEnabled, c.backupActive);
    }
    if (s.backupForce != c.backupForce) {
        c.backupForce = s.backupForce;
        setFlag(config, kFlagBackupForce, c.backupForce);
    }
    if (s.backupShortDrops != c.backupShortDrops) {
        c.backupShortDrops = s.backupShortDrops;
        setFlag(config, kFlagBackupOnShortDrops, c.backupShortDrops);
    }
    if (differs(s.dropWindowSeconds, c.dropWindowSeconds)) {
        c.dropWindowSeconds = s.dropWindowSeconds;
        out.dropoutWindowSeconds.store(c.dropWindowSeconds, relaxed);
    }
    if (differs(s.backupOnAbove, c.backupOnAbove)) {
        c.backupOnAbove = s.backupOnAbove;
        out.forceOnLevel.store(c.backupOnAbove, relaxed);
    }
    if (differs(s.backupOffBelow, c.backupOffBelow)) {
        c.backupOffBelow = s.backupOffBelow;
        out.allowOffLevel.store(c.backupOffBelow, relaxed);
    }
    if (differs(s.dropAddSeconds, c.dropAddSeconds)) {
        c.dropAddSeconds = s.dropAddSeconds;
        out.secondsPerDropout.store(c.dropAddSeconds, relaxed);
    }
    if (differs(s.minDropouts, c.minDropouts)) {
        c.minDropouts = s.minDropouts;
        out.minimumDropouts.store(c.minDropouts, relaxed);
    }
    // Has to run before the enable step, which judges the cached port.
    applyPort();
    if (s.testToneOn != c.testToneOn) {
        c.testToneOn = s.testToneOn;
        setFlag(config, kFlagTestTone, c.testToneOn);
    }
    // The tone's kind and frequency wait for the tone to be switched on.
    if (c.testToneOn) {
        // While the tone is off the cache entry keeps its old value, so a kind chosen meanwhile
        // still shows up as a difference once the tone is on.
        if (s.testToneType != c.testToneType) {
            c.testToneType = s.testToneType;
            out.testToneType.store(c.testToneType, relaxed);
        }
        if (differs(s.testToneFrequency, c.testToneFrequency)) {
            c.testToneFrequency = s.testToneFrequency;
            out.testToneHz.store(c.testToneFrequency, relaxed);
        }
    }
    // Worked out afresh on each pass rather than compared. It is the one settings field this class
    // writes, so callers must serialise the pass with other users of the block.
    s.keyPresent = !out.streamKey.get().empty() || !out.nextStreamKey.get().empty();
    // Protection follows the user's switch alone. Without a usable key the receiver then drops every
    // packet: a protected stream is never accepted unprotected.
    if (s.protectStream != c.streamProtection) {
        c.streamProtection = s.protectStream;
        setFlag(config, kFlagStreamProtection, c.streamProtection);
    }
    // The cast turns a port of -1 into 4294967295, which fails the check, while 8854 passes and so
    // does 0. An unusable port therefore stops a running decoder even with its switch on.
    const bool running = s.decoderEnabled && static_cast<uint32_t>(c.streamPort) <= kHighestPort;
    if (running != c.decoderRunning) {
        c.decoderRunning = running;
        target.requestEnable(running);
        if (!running) {
            // The reset must follow the enable request and the other steps, or later ones would
            // fill entries again. It leaves decoderRunning false, which matches the request just
            // made, so a further pass with the decoder off does not repeat it.
            c = AppliedSettingsCache{};
        }
    }
}

// Address and interface are treated as a pair: a change in either subscribes again with both. Two
// empty texts match the initial cache, so no call is made for them.
void DecoderSettingsApplier::applyMulticast() {
    DecoderSettings& s = settings;
    AppliedSettingsCache& c = applied;
    if (!textDiffers(s.multicastAddress, c.multicastAddress, kMulticastCompareChars) &&
        !textDiffers(s.multicastNicText, c.multicastNicText, kMulticastCompareChars)) {
        return;
    }
    copyBounded(c.multicastAddress, sizeof c.multicastAddress, s.multicastAddress, kMulticastCompareChars);
    copyBounded(c.multicastNicText, sizeof c.multicastNicText, s.multicastNicText, kMulticastCompareChars);
    const int32_t source = target.defaultSourceId();
    // The cache already holds the new texts here, so a refused subscription is only logged and is
    // not tried again until a text changes or the cache is reset.
    if (!target.subscribeMulticast(source, c.multicastAddress, c.multicastNicText)) {
        config.logger().log(1, SonmarixLogger::kError,
                            "Attempted to change multicast property of non-existing destination {}", source);
    }
}

void DecoderSettingsApplier::applyPort() {
    if (settings.streamPort == applied.streamPort) {
        return;
    }
    // An out-of-range port is cached as well, because the enable step must see it. With 70000 the
    // entry becomes 70000, no listening call is made and the decoder counts as not running.
    applied.streamPort = settings.streamPort;
    // Negative ports read as large unsigned numbers, so they are skipped too.
    if (static_cast<uint32_t>(applied.streamPort) > kHighestPort) {
        return;
    }
    const int32_t source = target.defaultSourceId();
    // As with multicast, a failure is logged and the entry stays, so the same port is not tried
    // again on the next pass.
    if (!target.listenOnPort(source, applied.streamPort)) {
        config.logger().log(1, SonmarixLogger::kError,
                            "Attempted to change listening port of non-existing destination {}", source);
    }
}
