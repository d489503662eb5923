#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "model/DecoderApplyTarget.h"
#include "model/DecoderSettings.h"

class SonmarixInstanceConfig;

// The decoder setting values last pushed into the running decoder. The initial entries are chosen so that
// the first application pushes nearly everything; the five dropout values, the tilt time constant, the
// monitor volume and the rewind hours start at their defaults and so are pushed only when they differ.
struct AppliedSettingsCache {
    static constexpr int kTextSize = 65;
    static constexpr int kBackupFileSize = 261;
    static constexpr int kGpsDeviceNameSize = 257;

    bool decoderRunning = false;  // decoder on and a usable port
    int32_t streamPort = -1;
    float delaySeconds = -1.0f;
    float gpsDelay = -1.0f;
    float fmVolume = -1.0f;
    float backupTimeout = -1.0f;
    bool backupActive = false;  // backup on, a positive timeout and a file named
    bool backupForce = false;
    bool backupShortDrops = false;
    float dropWindowSeconds = 180.0f;
    float backupOnAbove = 25.0f;
    float backupOffBelow = 20.0f;
    float dropAddSeconds = 5.0f;
    float minDropouts = 2.5f;
    bool tiltOn = false;
    float tiltRc = 5.0f;
    bool highTiltOn = false;
    float highTiltRc = -1.0f;
    char backupFile[kBackupFileSize] = {};
    bool testToneOn = false;
    int32_t testToneType = -1;
    float testToneFrequency = -1.0f;
    bool streamProtection = false;
    char multicastAddress[kTextSize] = {};
    char multicastNicText[kTextSize] = {};
    int32_t fmDevice = -2;
    bool demodOn = false;
    int32_t deemphasis = -1;
    int32_t demodDevice = -2;
    float demodVolume = 1.0f;
    float backupRewindHours = 0.0f;
    bool fileOnStreamDrop = false;
    bool fileOnStreamOk = false;
    bool gpsSync = false;
    int32_t gpsDevice = -1;
    int32_t gpsBaud = -1;
    char gpsDeviceName[kGpsDeviceNameSize] = {};
    bool measureLoopbackDelay = false;
};

// Brings the running decoder in line with DecoderSettings: every setting that differs from what was last
// pushed goes into the run-time configuration (switches, volumes, delays, tilt, backup and dropout rule,
// test tone, GPS), the FM output device, the stream's UDP port and multicast membership, the stream
// protection switch, and the chain's enable request, in one fixed order. Switching the decoder off puts
// the cache back into its initial state, so the next switch-on pushes everything again.
//
// The startup thread, the web-interface dialog and the web server's workers all apply settings; the
// cache lock keeps their calls from overlapping. DecoderSettings itself is written by the settings copy,
// whose callers serialise it with this call.
class DecoderSettingsApplier {
public:
    // The three objects must outlive the applier.
    DecoderSettingsApplier(DecoderSettings& settings, SonmarixInstanceConfig& config, DecoderApplyTarget& target);

    DecoderSettingsApplier(const DecoderSettingsApplier&) = delete;
    DecoderSettingsApplier& operator=(const DecoderSettingsApplier&) = delete;

    void applyNetworkSettings();

    // Makes text the receiver's next stream key (none when it is the key in use), then applies the
    // settings again.
    void applyStreamKey(const char* text);

    // The "Activate hash" check: a text that is a key becomes the next key and the settings are applied
    // again (true); anything else changes nothing (false), and fault gets what is wrong with it.
    bool setNextStreamKey(const std::string& text, std::string& fault);
    // The "Password to hash" derivation: the key text (also made the next key), or empty after a reported
    // failure. The settings are applied again either way.
    std::string deriveStreamKey(const std::string& password);

    // A copy of the cache, taken under its lock.
    AppliedSettingsCache cache() const;

private:
    void applyLocked();
    void applyMulticast();
    void applyPort();

    DecoderSettings& settings;
    SonmarixInstanceConfig& config;
    DecoderApplyTarget& target;
    mutable std::mutex cacheMutex;
    AppliedSettingsCache applied;
};
