#pragma once

#include <string>
#include <utility>
#include <vector>

#include "params/OptionEntry.h"

// The choices of the decoder's enumeration parameters. Each entry's id is the value the choice stands
// for, its name the text the settings file stores, its label the text a browser shows. The four fixed
// tables exist for the life of the process and never change; the two run-time lists are built once, by
// the parameter model at start-up.

// De-emphasis time of the demodulated output: ids 0 (none), 1 (50 us), 2 (75 us).
inline constexpr int kDeemphasisOptionCount = 3;
extern const OptionEntry kDeemphasisOptions[kDeemphasisOptionCount];

// Serial port of the GPS NMEA receiver: -1 is the custom device name, 1 to 15 the port of that number.
inline constexpr int kGpsPortOptionCount = 16;
inline constexpr int kGpsCustomInputId = -1;
extern const OptionEntry kGpsPortOptions[kGpsPortOptionCount];

// Baud rate of the GPS NMEA receiver: the id is the rate.
inline constexpr int kGpsBaudRateOptionCount = 11;
extern const OptionEntry kGpsBaudRateOptions[kGpsBaudRateOptionCount];

// Test signals of the FM output, in display order; the ids are the tone generator's signal numbers.
inline constexpr int kTestSignalOptionCount = 12;
extern const OptionEntry kTestSignalOptions[kTestSignalOptionCount];

// One sound card as the audio code lists it: its device id and its two "device (host API)" texts, the
// first shown, the second saved.
struct SoundcardRecord {
    int deviceId = 0;
    std::string shownText;
    std::string savedText;
};

// What a listing of the sound cards found. It is cut short when the sound library did not answer one of
// its calls in time (a slow library on a busy machine): a card it lacks may be there all the same. A plain
// list of cards is a listing that was answered. It is cut short as well when the library could not start
// its threads (lackedThreads): it could not run, or not reach a sound server that runs; and when its client
// of a sound server that runs could not be opened for another reason (clientRefused).
struct SoundcardListing {
    SoundcardListing() = default;
    SoundcardListing(std::vector<SoundcardRecord> cards, bool cutShort = false, bool lackedThreads = false,
                     bool clientRefused = false)
        : cards(std::move(cards)),
          cutShort(cutShort || lackedThreads || clientRefused),
          lackedThreads(lackedThreads),
          clientRefused(clientRefused) {}

    std::vector<SoundcardRecord> cards;
    bool cutShort = false;
    bool lackedThreads = false;
    bool clientRefused = false;
};

inline constexpr const char* kNoSoundCardsText = "No sound cards found";

// One option per device (id = device id, name = saved text, label = shown text), in the order given;
// without devices the single option {-1, "No sound cards found"}. The audio code puts the list in
// display order afterwards.
std::vector<OptionEntry> buildDeviceOptions(const std::vector<SoundcardRecord>& devices);

// One network interface as the reception code lists it: its name and its first IPv4 address text
// (empty when it has none).
struct InterfaceRecord {
    std::string name;
    std::string ipv4Text;
};

inline constexpr const char* kAutomaticInterfaceText = "Automatic";
inline constexpr int kAutomaticInterfaceId = 0;

// {0, "Automatic"} followed by one option per interface with an IPv4 address, in the order given: id =
// the address as a host-order 32-bit number (192.168.1.10 is 0xC0A8010A), name = label = the interface
// name. An interface without an IPv4 address text, or with one that does not parse, is left out.
std::vector<OptionEntry> buildNicOptions(const std::vector<InterfaceRecord>& interfaces);
