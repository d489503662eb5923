#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "model/ModelSync.h"
#include "model/SettingsSaves.h"
#include "model/OptionTables.h"
#include "params/Labels.h"
#include "params/Param.h"
#include "params/ParameterModel.h"

class ApplicationRoot;
class NotificationRing;
class PArduneKoekError;
class PEnum;
class SonmarixParameters;
struct OldSamples;

// The GPS status shown on the decoder's "Status" heading: what the status displays start from and what
// the settings copy writes their values back into. The status texts of the web interface fill the
// displays; everything here is touched under the web server's mutex (or before the server runs).
struct ModelStatusBlock {
    static constexpr int kTextSize = 65;  // 64 characters and the terminator

    bool gpsLock = false;
    char gpsLockText[kTextSize] = {};
    bool nmeaLock = false;
    char nmeaText[kTextSize] = {};
    bool ppsLock = false;
    char ppsText[kTextSize] = {};
    bool loopbackLock = false;
    char loopbackText[kTextSize] = {};
    bool streamTimeLock = false;
    char streamTimeText[kTextSize] = {};
    char resampleText[kTextSize] = {};
    char bufferFillText[kTextSize] = {};
};

// The arguments every walk over the decoder's tree takes. The walks find the parameters by their build
// position, which they count in `position` (0 at the start, the number of parameters at the end); `page`
// receives each page name as a walk reaches that page; `mode` the model's layout mode. The two
// per-client arrays are carried for the walks' callers and not read by the walks.
struct WalkArgs {
    static constexpr const char* kDummyPage = "FAKE DUMMY";

    int position = 0;
    NameRecord page;
    int mode = -1;
    int clientValuesA[ClientSlot::kCount] = {};
    int clientValuesB[ClientSlot::kCount] = {};
};

// What the model needs from the rest of the process when it is built: the program's version text, the
// network interfaces (listed once at start-up, never again), the sound cards, and the two sample
// histories the output displays show (null while the decoder front has none).
struct DecoderModelInputs {
    std::string versionText;
    std::vector<InterfaceRecord> interfaces;
    std::vector<SoundcardRecord> soundcards;
    // The listing that found them was cut short (see SoundcardListing).
    bool soundcardsCutShort = false;
    // ... because the sound library could not start its threads.
    bool soundcardsLackedThreads = false;
    // ... because the sound library's client of a sound server that runs could not be opened.
    bool soundcardsClientRefused = false;
    // The start's listing is still running (beside the web server's start): the model starts as after a
    // listing cut short with no card, and takes what it finds from takeStartListing.
    bool soundcardsPending = false;
    // Puts the device options in display order; nothing when empty.
    std::function<void(std::vector<OptionEntry>&)> sortDevices;
    // Lists the sound cards again (after initialising the sound system anew when asked to, which is what
    // finds a sound server started later), and counts the sound system's initialisations.
    std::function<SoundcardListing(bool reinitialise)> relistSoundcards;
    std::function<uint64_t()> soundSystemGeneration;
    // How often a list that lacks a card is taken again without news from the sound system; zero: the
    // model's default.
    std::chrono::milliseconds relistInterval{0};
    OldSamples* outputHistory = nullptr;
    OldSamples* detiltedHistory = nullptr;
};

// The decoder's parameter model: the one object that owns every parameter of the decoder (its tree is
// built by the constructor and never changes shape), the option lists of the device and interface
// choices, the GPS status block, the walk arguments, and the model lock with the loading and busy flags
// through which the settings file code and the web interface's update walk keep out of each other's way.
//
// It is a ParameterModel, so parameters reach it through their owner and the settings file code takes it
// as it is. Built on the process's start-up thread after the settings object, destroyed last (after the
// run-time configuration whose notification ring feeds its error list).
//
// The walks take no lock: their callers serialise them (the web server's mutex, or the start-up thread
// before the server runs).
class DecoderModel final : public ParameterModel {
public:
    // The GUI state pass runs this often in a row, so a state that depends on a later row settles.
    static constexpr int kGuiStatePasses = 3;

    // Builds the option lists and the tree from the settings' current values, then makes itself the
    // owner's ready model. settings and owner must outlive the model.
    DecoderModel(SonmarixParameters& settings, ApplicationRoot& owner, DecoderModelInputs inputs);
    // Leaves the owner without a model, then deletes every parameter.
    ~DecoderModel() override;

    // Fresh walk arguments: position 0, the page "FAKE DUMMY", the layout mode, copies of the two
    // per-client arrays.
    WalkArgs prepareWalk() const;

    // After a change: the parameters into the settings, then the settings into the running decoder.
    void commitSettings(SonmarixParameters& settings);
    // The GUI state pass, once.
    void refreshGuiState(SonmarixParameters& settings);
    // The GUI state pass three times in a row, each with fresh arguments, so that a state that depends on a
    // later row settles (start-up, and the start of every browser request).
    void settleGuiState(SonmarixParameters& settings);

    // The start of every browser request (update or JSON), before the request changes anything: the
    // derived state, the status texts, the sample histories lined up for the client's views, and the GUI
    // state settled. Runs under the web server's mutex.
    void processGuiChanges(SonmarixParameters& settings, int clientSlot);
    // After a browser request that set a value: the derived state after a change, unless the settings
    // file is being loaded. The busy and loading flags are the handshake with the load (see ModelSync).
    void runUpdateWithoutAudio(SonmarixParameters& settings);
    // For each sample history: lets its keeper put a grown ring in place when no view reads the old one,
    // and gives the client's two views the same newest sample, so that every display of one request
    // shows the same stretch. Two passes; never waits for the audio side.
    void syncSampleHistories(int clientSlot);
    // Marks the FM output's histories as not played into while the FM card is closed or lost, so that
    // their displays stop showing the last samples as the output.
    void markHistoriesPlayed(SonmarixParameters& target);
    // While the device list has no card at all ("No sound cards found"), or a device choice names a card
    // that is not listed (a sound server that starts after the decoder), the list is taken again when the
    // sound system was initialised since, or (initialising it anew when no stream is open) at most every
    // relist interval. The listing runs on a thread of its own, never under the caller's lock; a later call
    // puts what it found in both device choices, each following its card by name. When that chooses a
    // named card again, the settings are committed, so the output opens it at once; the call then returns
    // true. Its callers serialise it with the other walks: a browser's request, and the main worker's
    // look every second without one.
    //
    // A listing that the sound library cut short at the start (a slow library on a busy machine) says
    // nothing about the cards it lacks. A device choice that names no card and whose start card (the one
    // the settings' default device stands for) that list lacks keeps looking, and takes that card when a
    // later listing finds it, as a start with an answering library would have; the settings are then
    // committed too. A listing the library answered ends the look.
    bool refreshDeviceList();
    // Takes what the start's listing found (see DecoderModelInputs::soundcardsPending) into the device
    // choices, as the start would have with the listing in hand: nothing is said of a named card being
    // there. No other listing starts before. Under the same serialisation; the settings are not committed.
    void takeStartListing(const SoundcardListing& found);
    // The web interface's settings alone, for a web server that starts before the first commit.
    void copyWebSettings(SonmarixParameters& target) const;
    // The start's own first commit; until it, while the start's listing runs, no commit (a browser's, a
    // refresh's) reaches the settings: the start's checks of the cards come first.
    void commitStartSettings(SonmarixParameters& target);
    // Waits for a listing in flight: the lister logs through the settings' configuration, so the process
    // calls this before the settings go. Its sound-library calls are each bounded.
    void finishSoundcardListing();
    static constexpr std::chrono::milliseconds kRelistInterval{10000};
    // The FM output's device choice names a card that the sound system does not offer (yet). Under the
    // same serialisation as refreshDeviceList.
    bool namesMissingFmCard() const;
    // The name of that card; empty when the choice names none or one that is listed.
    std::string missingFmCardName() const;
    // The FM output's device choice names no card, and the card it starts on is not in a list the sound
    // library cut short: it is looked for (see refreshDeviceList). Under the same serialisation.
    bool awaitsFmStartCard() const;
    // The listing at the start was cut short by a library that did not answer, and no listing it answered
    // has come since: a card it lacks may be there. Under the same serialisation.
    bool cardsUnsettled() const { return startListingCutShort; }
    // ... and the listing was cut short because the library could not start its threads: the cards are
    // listed again every kThreadsRelistInterval until a listing runs.
    bool cardsUnlistedForThreads() const { return startListingCutShort && listingLackedThreads; }
    // ... because the library's client of a sound server that runs could not be opened: listed again as
    // soon (an open that another program's open of that name spoiled succeeds at the next attempt).
    bool cardsUnlistedForClient() const { return startListingCutShort && listingClientRefused; }
    static constexpr std::chrono::milliseconds kThreadsRelistInterval{1000};
    // The id of the one option of a list without cards.
    static constexpr int kNoCardsId = -1;

    // Writes every bound parameter's value into the settings object, DecoderSettings and the status block
    // (texts only when they changed), keeps the derived state up to date, and hands a changed saved
    // stream key to the receiver. The caller applies the settings afterwards.
    void copyParamsToSettings(SonmarixParameters& settings, WalkArgs& args);
    // The derived state alone (fixed flags and sizes, the active heading, the interface address, the
    // dropout display factors and the measured loss), without copying anything.
    void refreshDerivedState(SonmarixParameters& settings, WalkArgs& args);
    // The same, and a backup-off threshold changed to or above the backup-on threshold is held to it.
    void refreshDerivedStateAfterChange(SonmarixParameters& settings, WalkArgs& args);

    // The settings file, whole tree: its text taken under the model lock (see SettingsFile.h), then
    // written (see SettingsSaves). 0 when the file holds it, -1 when not. Logged through the settings
    // object's logger and told to its notifications.
    int saveSettings(const char* file, SonmarixParameters& settings);
    // The two halves of a save, for a caller that takes the text under a lock of its own (the web server's)
    // and writes it after that lock is free. The write reports as saveSettings does; true when saved.
    SettingsSnapshot takeSettings(SonmarixParameters& settings);
    bool writeSettings(const char* file, SonmarixParameters& settings, const SettingsSnapshot& snapshot);
    // The last save renamed its text into place but could not flush the folder (see SettingsSaves).
    bool settingsUnflushed() const { return saves.unflushed(); }
    // Why the last save failed; empty when it did not.
    std::string settingsFailure() const { return saves.failure(); }
    bool loadSettings(const char* file, SonmarixParameters& settings);

    // Names the ring's lock for the error list, then attaches the ring to it: the messages kept so far
    // move into the list and every later one goes straight there. False when the ring was attached already.
    bool attachNotifications(NotificationRing& ring);
    PArduneKoekError* errorList() const;

    // The two stream-key buttons. Each runs on the thread that pressed it.
    // "Password to hash": derives a key from the typed password; on success the key becomes the saved
    // stream key and the receiver's next key and the password field is emptied.
    void onPasswordToHash();
    // "Activate hash": a typed text that is a key becomes the saved stream key and the receiver's next
    // key, and the field is emptied; anything else changes nothing.
    void onActivateHash();

    ApplicationRoot* owner;
    // At least one entry ("No sound cards found" without devices).
    std::vector<OptionEntry> deviceOptions;
    // "Automatic" followed by the interfaces with an IPv4 address.
    std::vector<OptionEntry> nicOptions;
    // The interfaces as listed at start-up; the multicast interface choice resolves its address here.
    std::vector<InterfaceRecord> interfaces;
    int walkMode = -1;
    ModelStatusBlock gpsStatus;
    int walkClientValuesA[ClientSlot::kCount];
    int walkClientValuesB[ClientSlot::kCount];
    ModelSync sync;
    SettingsSaves saves;
    std::string versionText;
    OldSamples* outputHistory;
    OldSamples* detiltedHistory;

private:
    // Takes the list a finished listing found into both device choices, when it differs from the one they
    // offer. True when a choice now names a listed card it did not name before, or took its start card.
    // announce: say that a named card that was missing is there now (no such word for the start's own
    // listing).
    bool offerDevices(const SoundcardListing& found, bool announce = true);
    bool isLookingForCards() const;
    bool choiceNamesMissingCard(const PEnum& choice) const;
    bool choiceAwaitsStartCard(const PEnum& choice) const;

    std::function<SoundcardListing(bool)> relistSoundcards;
    std::function<uint64_t()> soundSystemGeneration;
    std::function<void(std::vector<OptionEntry>&)> sortDevices;
    std::future<SoundcardListing> listing;
    // No listing the library answered has come since the start's, which it cut short.
    bool startListingCutShort = false;
    // The start's listing has not been taken yet.
    bool startListingPending = false;
    bool commitsHeld = false;
    // The last listing could not run for want of threads of the library: the next comes soon, not after a
    // whole relist interval (a refusal of threads is brief; what a listing that runs finds is not known).
    bool listingLackedThreads = false;
    // ... or for want of the library's client of a sound server that runs, which as soon.
    bool listingClientRefused = false;
    uint64_t listedGeneration = 0;
    std::chrono::steady_clock::time_point lastListing;
    // The listing's thread was refused: said once, and tried again at the next look.
    bool listingThreadRefused = false;
    // The named cards whose coming was said: each is said once, as its absence at the start was.
    std::vector<std::string> cardsSaidThere;
    std::chrono::milliseconds relistInterval = kRelistInterval;
    // Lists the choices pointed at before a refresh: a reader that took the old pointer keeps valid data.
    std::vector<std::vector<OptionEntry>> retiredDeviceOptions;

    // Sets a text parameter of the tree through its value setter (so the next copy sees the change).
    void setTreeText(int id, const char* text);

    SonmarixParameters& settings;
};

// Builds the 104 parameters of the decoder's tree into the model, in their fixed order; called once, by
// the model's constructor. On return the model's paramCount holds the number of parameters.
void buildDecoderParamTree(DecoderModel& model, SonmarixParameters& settings, WalkArgs& args);

// The GUI state pass: sets every visited parameter's enabled flag from the switches it depends on, asserts
// the fixed flags and sizes again, keeps the dropout display factors and the measured loss up to date,
// and resolves a changed multicast interface choice.
void refreshDecoderTree(DecoderModel& model, SonmarixParameters& settings, WalkArgs& args);
