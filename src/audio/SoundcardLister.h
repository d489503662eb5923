#pragma once

#include <portaudio.h>

#include <string>
#include <vector>

#include "params/OptionEntry.h"

class SonmarixInstanceConfig;

// One device offered by a sound-card setting.
struct SoundcardEntry {
    int id = 0;
    // Shown in the GUI.
    std::string label;
    // Stored in the settings file: "device (host API)".
    std::string name;
};

// Which devices a direction offers and which output device the system falls back on. Every query is a
// request to the PortAudio worker. Warnings go to the configuration's logger (none when it is null). No
// re-initialisation frees the library's device records while a query reads them (DeviceListUse); a
// caller that keeps records of its own (deviceInfo, hostApiInfo) holds one itself.
class SoundcardLister {
public:
    static constexpr int kOutput = 0;
    static constexpr int kInput = 1;
    static constexpr double kCheckRate = 192000.0;

    explicit SoundcardLister(SonmarixInstanceConfig* config) : config(config) {}

    std::vector<SoundcardEntry> listSoundcards(int direction);
    // Whether the library left the last listing cut short: one of its calls was not answered (it timed
    // out, or was refused while one that timed out had not come back). A card the list lacks may then be
    // there all the same.
    bool wasCutShort() const { return cutShort; }
    // Whether it was cut short because the library could not start its threads: its worker's, or those of
    // its client of a sound server that runs (whose cards the list then lacks). It can run once the system
    // gives threads again.
    bool lackedThreads() const { return threadsLacking; }
    // Whether it was cut short because the library's client of a sound server that runs could not be
    // opened for another reason (that server's cards the list then lacks). It can run at the next attempt.
    bool clientRefused() const { return clientFailed; }
    bool isSoundcardUsable(int direction, int deviceIndex, bool* exclusiveInputOk, bool* exclusiveOutputOk,
                           const PaDeviceInfo* deviceInfo, const PaHostApiInfo* hostApiInfo, bool skipLegacyHostApis);
    bool hasNonLegacyHostApiDevice();
    int findDefaultOutputDevice();

private:
    SonmarixInstanceConfig* config;
    bool cutShort = false;
    bool threadsLacking = false;
    bool clientFailed = false;
};

// The saved name of a device: "device (host API)". A stream follows its device by this name when PortAudio
// numbers the devices anew.
std::string soundcardName(const char* device, const char* hostApi);

// Puts the options in display order: "Microsoft" first, "Stream (via VLC)" last, host-API rank where
// labels agree up to their host-API marker, byte order otherwise; equal keys keep their order.
void sortSoundcardList(OptionEntry* entries, int count);
