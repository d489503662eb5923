#pragma once

#include <cstdint>

// The plain block of decoder setting values. The decoder's parameters take their initial values from it,
// the settings copy writes their values back into it after each change, and the settings application
// pushes what changed into the running decoder. The decoder's threads never read it: they read the
// copies in SonmarixInstanceConfig. Its writers and readers are serialised by their callers (the main
// worker at start-up, the web server's mutex, the dialog on the main thread).
//
// Character fields hold C strings with room for the terminating zero. The three secrets among them
// (passwordText, newKeyText, streamKeyText) never go to a log line or to standard output.
struct alignas(64) DecoderSettings {
    static constexpr int kPasswordSize = 129;
    static constexpr int kKeyTextSize = 33;  // 32 hexadecimal digits
    static constexpr int kBackupFileSize = 261;
    static constexpr int kAddressTextSize = 65;
    static constexpr int kGpsDeviceNameSize = 257;

    bool decoderEnabled = true;        // the receive, decode and output chain is wanted
    bool protectStream = false;        // takes effect only with a key loaded
    char passwordText[kPasswordSize] = {};  // typed to derive a stream key; never saved
    char newKeyText[kKeyTextSize] = {};     // typed as the next stream key; never saved
    char streamKeyText[kKeyTextSize] = {};  // the saved stream key
    int32_t streamPort = 8854;
    int32_t fmDevice = 0;              // FM output sound-card device id
    float fmVolume = 1.0f;             // linear factor
    float delaySeconds = 1.0f;         // playout delay
    float gpsDelay = 0.0f;             // GPS precise delay in seconds
    bool tiltOn = false;
    float tiltRc = 5.0f;
    bool highTiltOn = false;
    float highTiltRc = 0.0f;
    bool backupOn = false;
    char backupFile[kBackupFileSize] = {};
    float backupTimeout = 60.0f;       // seconds
    bool backupForce = false;          // play the backup file now
    bool backupShortDrops = false;     // also go to backup after many short drops
    float dropWindowSeconds = 180.0f;  // dropout measurement window
    // Fractions of the measurement window; their parameters range from 0 to 0.5, and these defaults lie
    // above that range on purpose: nothing clamps them.
    float backupOnAbove = 25.0f;
    float backupOffBelow = 20.0f;
    float dropAddSeconds = 5.0f;       // seconds each dropout counts at least
    float minDropouts = 2.5f;
    bool testToneOn = false;
    int32_t testToneType = 0;          // a test-signal option id
    float testToneFrequency = 400.0f;  // Hz
    bool keyPresent = false;           // a current or next stream key is loaded
    char multicastAddress[kAddressTextSize] = {};
    // IPv4 address text of the chosen multicast interface; empty stands for no particular interface.
    char multicastNicText[kAddressTextSize] = {};
    // Id of the chosen interface option (0 "Automatic", else the IPv4 address). The choice starts on
    // "Automatic": that is what an empty interface text subscribes on.
    int32_t multicastNic = 0;
    bool demodOn = false;              // demodulated monitor output
    int32_t deemphasis = 1;            // de-emphasis option id: 50 us
    int32_t demodDevice = 0;           // monitor output device id
    float demodVolume = 1.0f;
    float backupRewindHours = 0.0f;
    bool fileOnStreamDrop = false;     // write the "no stream" marker file
    bool fileOnStreamOk = false;       // write the "stream ok" marker file
    bool gpsSync = false;
    int32_t gpsDevice = -1;            // GPS port option id: the custom device name
    int32_t gpsBaud = 9600;
    char gpsDeviceName[kGpsDeviceNameSize] = {};
    bool measureLoopbackDelay = false;
};
