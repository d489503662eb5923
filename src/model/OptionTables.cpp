/*
 * Holds the fixed choice tables and turns the sound card and network interface listings into lists
 * of the same entry type, so that one form serves them all. Each entry pairs a numeric id with a
 * saved name and a shown label, which may differ. Both builders work only from their argument and
 * return a new list that is never empty: a placeholder or the automatic choice comes first where
 * needed.
 */
#include "model/OptionTables.h"

#include <cstdint>

#include "platform/SystemHelpers.h"

// The labels are UTF-8, like every text the program shows.
const OptionEntry kDeemphasisOptions[kDeemphasisOptionCount] = {
    {0, "None", "None"},
    {1, "50", "50 \u00b5s"},
    {2, "75", "75 \u00b5s"},
};

// Name and label differ for the custom input: settings files hold "Other input", so changing that
// name would stop saved files from matching, while the label is only shown.
const OptionEntry kGpsPortOptions[kGpsPortOptionCount] = {
    {kGpsCustomInputId, "Other input", "Custom input"},
    {1, "COM1", "COM1"},
    {2, "COM2", "COM2"},
    {3, "COM3", "COM3"},
    {4, "COM4", "COM4"},
    {5, "COM5", "COM5"},
    {6, "COM6", "COM6"},
    {7, "COM7", "COM7"},
    {8, "COM8", "COM8"},
    {9, "COM9", "COM9"},
    {10, "COM10", "COM10"},
    {11, "COM11", "COM11"},
    {12, "COM12", "COM12"},
    {13, "COM13", "COM13"},
    {14, "COM14", "COM14"},
    {15, "COM15", "COM15"},
};

const OptionEntry kGpsBaudRateOptions[kGpsBaudRateOptionCount] = {
    {2400, "2400", "2400"},       {4800, "4800", "4800"},       {9600, "9600", "9600"},
    {14400, "14400", "14400"},    {19200, "19200", "19200"},    {38400, "38400", "38400"},
    {56000, "56000", "56000"},    {57600, "57600", "57600"},    {115200, "115200", "115200"},
    {128000, "128000", "128000"}, {256000, "256000", "256000"},
};

// Ids don't follow position: index 3 holds id 11 and no entry has id 2, so an entry must be found
// by its id, not by indexing.
const OptionEntry kTestSignalOptions[kTestSignalOptionCount] = {
    {0, "Sine", "Sine"},
    {1, "Square", "Square"},
    {3, "400 Hz Sine", "400 Hz Sine"},
    {11, "Sweep 30 - 60 000 Hz", "Sweep 30 - 60 000 Hz"},
    {12, "Sweep 10 - 80 000 Hz", "Sweep 10-80000 Hz"},
    {4, "5023.1 Hz Bessel null", "5023.1 Hz Bessel null"},
    {5, "6360.8 Hz Bessel null", "6360.8 Hz Bessel null"},
    {6, "8665.6 Hz Bessel null", "8665.6 Hz Bessel null"},
    {7, "13587.0 Hz Bessel null", "13587.0 Hz Bessel null"},
    {8, "31189.4 Hz Bessel null", "31189.4 Hz Bessel null"},
    {9, "Sawtooth with pause", "Sawtooth w. pause (AM)"},
    {10, "Sawtooth flat bottom", "Sawtooth flat bottom (AM)"},
};

std::vector<OptionEntry> buildDeviceOptions(const std::vector<SoundcardRecord>& devices) {
    std::vector<OptionEntry> options;
    if (devices.empty()) {
        options.push_back(OptionEntry{-1, kNoSoundCardsText, kNoSoundCardsText});
        return options;
    }
    options.reserve(devices.size());
    for (const SoundcardRecord& device : devices) {
        // The saved text goes before the shown one, the reverse of their order in SoundcardRecord.
        options.push_back(OptionEntry{device.deviceId, device.savedText, device.shownText});
    }
    return options;
}

std::vector<OptionEntry> buildNicOptions(const std::vector<InterfaceRecord>& interfaces) {
    std::vector<OptionEntry> options;
    options.reserve(interfaces.size() + 1);
    options.push_back(OptionEntry{kAutomaticInterfaceId, kAutomaticInterfaceText, kAutomaticInterfaceText});
    for (const InterfaceRecord& nic : interfaces) {
        if (nic.ipv4Text.empty()) {
            continue;
        }
        uint8_t address[4] = {};
        // An address that does not parse could not be joined to a multicast group, and its id would
        // collide with "Automatic".
        if (platform::parseInetAddress(nic.ipv4Text.c_str(), address) != 1) {
            continue;
        }
        // Each byte is widened to unsigned before its shift, since a first byte of 128 or more
        // would otherwise reach the sign bit of an int.
        const uint32_t hostOrder = (uint32_t{address[0]} << 24) | (uint32_t{address[1]} << 16) |
                                   (uint32_t{address[2]} << 8) | uint32_t{address[3]};
        options.push_back(OptionEntry{static_cast<int>(hostOrder), nic.name, nic.name});
    }
    return options;
}
