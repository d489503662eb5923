#include "model/DecoderModel.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "log/Notification.h"
#include "log/SonmarixInstanceConfig.h"
#include "log/StreamKeyText.h"
#include "model/DecoderSettingsApplier.h"
#include "model/SettingsFile.h"
#include "model/StatusTexts.h"
#include "model/SonmarixParameters.h"
#include "params/ApplicationRoot.h"
#include "params/OldSamples.h"
#include "params/PBool.h"
#include "params/PEnum.h"
#include "params/PErrorList.h"
#include "params/PInt.h"
#include "params/PString.h"

DecoderModel::DecoderModel(SonmarixParameters& settings, ApplicationRoot& owner, DecoderModelInputs inputs)
    : owner(&owner),
      interfaces(std::move(inputs.interfaces)),
      versionText(std::move(inputs.versionText)),
      outputHistory(inputs.outputHistory),
      detiltedHistory(inputs.detiltedHistory),
      settings(settings) {
    markClientsDirty(ClientSlot::kAll);
    for (int i = 0; i < ClientSlot::kCount; ++i) {
        walkClientValuesA[i] = -1;
        walkClientValuesB[i] = -1;
    }
    nicOptions = buildNicOptions(interfaces);
    deviceOptions = buildDeviceOptions(inputs.soundcards);
    if (inputs.sortDevices) {
        inputs.sortDevices(deviceOptions);
    }
    relistSoundcards = std::move(inputs.relistSoundcards);
    startListingPending = inputs.soundcardsPending;
    commitsHeld = inputs.soundcardsPending;
    startListingCutShort = inputs.soundcardsCutShort || inputs.soundcardsLackedThreads ||
                           inputs.soundcardsClientRefused || startListingPending;
    listingLackedThreads = inputs.soundcardsLackedThreads;
    listingClientRefused = inputs.soundcardsClientRefused;
    soundSystemGeneration = std::move(inputs.soundSystemGeneration);
    sortDevices = std::move(inputs.sortDevices);
    listedGeneration = soundSystemGeneration ? soundSystemGeneration() : 0;
    lastListing = std::chrono::steady_clock::now();
    if (inputs.relistInterval.count() > 0) {
        relistInterval = inputs.relistInterval;
    }
    // The choices keep pointers into both lists: they must not change size from here on.
    WalkArgs args = prepareWalk();
    buildDecoderParamTree(*this, settings, args);
    owner.model = this;
    owner.modelReady = true;
}

DecoderModel::~DecoderModel() {
    if (owner != nullptr && owner->model == this) {
        owner->modelReady = false;
        owner->model = nullptr;
    }
}

WalkArgs DecoderModel::prepareWalk() const {
    WalkArgs args;
    args.position = 0;
    args.page.set(WalkArgs::kDummyPage);
    args.mode = walkMode;
    std::memcpy(args.clientValuesA, walkClientValuesA, sizeof args.clientValuesA);
    std::memcpy(args.clientValuesB, walkClientValuesB, sizeof args.clientValuesB);
    return args;
}

void DecoderModel::commitSettings(SonmarixParameters& target) {
    if (commitsHeld) {
        return;
    }
    WalkArgs args = prepareWalk();
    copyParamsToSettings(target, args);
    if (target.applier != nullptr) {
        target.applier->applyNetworkSettings();
    }
}

void DecoderModel::refreshGuiState(SonmarixParameters& target) {
    WalkArgs args = prepareWalk();
    refreshDecoderTree(*this, target, args);
}

void DecoderModel::settleGuiState(SonmarixParameters& target) {
    for (int pass = 0; pass < kGuiStatePasses; ++pass) {
        refreshGuiState(target);
    }
}

bool DecoderModel::choiceNamesMissingCard(const PEnum& choice) const {
    return choice.options == deviceOptions.data() && choice.notDetected && choice.undetectedText[0] != '\0';
}

bool DecoderModel::namesMissingFmCard() const {
    const auto* choice = dynamic_cast<const PEnum*>(getParam(NOSAVEPARAM_DSO_Device));
    return choice != nullptr && choiceNamesMissingCard(*choice);
}

std::string DecoderModel::missingFmCardName() const {
    const auto* choice = dynamic_cast<const PEnum*>(getParam(NOSAVEPARAM_DSO_Device));
    if (choice == nullptr || !choiceNamesMissingCard(*choice)) {
        return {};
    }
    return std::string(choice->undetectedText, strnlen(choice->undetectedText, sizeof choice->undetectedText));
}

bool DecoderModel::choiceAwaitsStartCard(const PEnum& choice) const {
    return startListingCutShort && choice.options == deviceOptions.data() && choice.notDetected &&
           choice.undetectedText[0] == '\0';
}

bool DecoderModel::awaitsFmStartCard() const {
    const auto* choice = dynamic_cast<const PEnum*>(getParam(NOSAVEPARAM_DSO_Device));
    return choice != nullptr && choiceAwaitsStartCard(*choice);
}

bool DecoderModel::isLookingForCards() const {
    if (deviceOptions.size() == 1 && deviceOptions[0].id == kNoCardsId) {
        return true;
    }
    for (Param* p : params) {
        const auto* choice = dynamic_cast<const PEnum*>(p);
        if (choice != nullptr && (choiceNamesMissingCard(*choice) || choiceAwaitsStartCard(*choice))) {
            return true;
        }
    }
    return false;
}

bool DecoderModel::refreshDeviceList() {
    if (startListingPending) {
        return false;
    }
    if (listing.valid()) {
        if (listing.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            return false;
        }
        if (!offerDevices(listing.get())) {
            return false;
        }
        // A card the settings name is there again: the outputs open it now, not at the next change.
        commitSettings(settings);
        return true;
    }
    if (!relistSoundcards || !isLookingForCards()) {
        return false;
    }
    const uint64_t generation = soundSystemGeneration ? soundSystemGeneration() : 0;
    const auto now = std::chrono::steady_clock::now();
    const bool initialisedSince = generation != listedGeneration;
    const bool soon = listingLackedThreads || listingClientRefused;
    if (!initialisedSince && now - lastListing < (soon ? kThreadsRelistInterval : relistInterval)) {
        return false;
    }
    try {
        listing = std::async(std::launch::async, relistSoundcards, !initialisedSince);
    } catch (const std::system_error& e) {
        if (!listingThreadRefused) {
            listingThreadRefused = true;
            settings.logger().log(1, SonmarixLogger::kWarning,
                                  "The sound cards cannot be listed: no thread could be started for it ({}); it is tried "
                                  "again at the next look",
                                  e.what());
        }
        return false;
    }
    listingThreadRefused = false;
    listedGeneration = generation;
    lastListing = now;
    return false;
}

void DecoderModel::takeStartListing(const SoundcardListing& found) {
    if (!startListingPending) {
        return;
    }
    startListingPending = false;
    (void)offerDevices(found, false);
    lastListing = std::chrono::steady_clock::now();
}

void DecoderModel::copyWebSettings(SonmarixParameters& target) const {
    if (const auto* on = dynamic_cast<const PBool*>(getParam(PARAM_WebserverEnable))) {
        target.webEnabled.store(on->value());
    }
    if (const auto* port = dynamic_cast<const PDec*>(getParam(PARAM_WebserverPort))) {
        target.webPort.store(static_cast<int32_t>(port->value()));
    }
    if (const auto* whitelist = dynamic_cast<const TextParam*>(getParam(PARAM_WebServer_Whitelist))) {
        target.setWhitelist(whitelist->value() != nullptr ? whitelist->value() : "");
    }
}

void DecoderModel::commitStartSettings(SonmarixParameters& target) {
    commitsHeld = false;
    commitSettings(target);
}

void DecoderModel::finishSoundcardListing() {
    if (listing.valid()) {
        listing.wait();
    }
}

bool DecoderModel::offerDevices(const SoundcardListing& found, bool announce) {
    if (soundSystemGeneration) {
        listedGeneration = soundSystemGeneration();  // our own initialisation is no news
    }
    // A choice whose start card the start's cut-short listing lacked takes it from any listing that finds
    // it. A listing the library answered settles it: a start card that one lacks is missing, as it is at a
    // start with an answering library.
    const bool lookingForStartCards = startListingCutShort;
    listingLackedThreads = found.lackedThreads;
    listingClientRefused = found.clientRefused;
    if (!found.cutShort) {
        startListingCutShort = false;
    }
    if (found.cards.empty()) {
        return false;
    }
    std::vector<OptionEntry> fresh = buildDeviceOptions(found.cards);
    if (sortDevices) {
        sortDevices(fresh);
    }
    auto same = [](const OptionEntry& a, const OptionEntry& b) {
        return a.id == b.id && a.name == b.name && a.label == b.label;
    };
    if (std::equal(fresh.begin(), fresh.end(), deviceOptions.begin(), deviceOptions.end(), same)) {
        // Nothing came or went: the choices keep their table (and no table is retired for nothing), and
        // a choice that missed its start card in it misses it still.
        return false;
    }
    const OptionEntry* current = deviceOptions.data();
    // Every choice follows its card by the name it saves: the new list may number the cards anew.
    std::vector<std::pair<PEnum*, std::string>> choices;
    for (Param* p : params) {
        auto* choice = dynamic_cast<PEnum*>(p);
        if (choice != nullptr && choice->options == current) {
            choices.emplace_back(choice, choice->valueText(0));
        }
    }
    retiredDeviceOptions.push_back(std::move(deviceOptions));
    deviceOptions = std::move(fresh);
    const Param* fmChoice = getParam(NOSAVEPARAM_DSO_Device);
    std::string fmName;
    for (const auto& [choice, name] : choices) {
        if (choice == fmChoice) {
            fmName = name;
        }
    }
    bool moved = false;
    for (auto& [choice, name] : choices) {
        const bool wasMissing = choice->notDetected;
        const int before = choice->value();
        // Still as it started: a choice the operator made names a card, or is "No sound cards found".
        const bool awaitsStartCard = lookingForStartCards && wasMissing && name.empty();
        choice->options = deviceOptions.data();
        choice->optionCount = static_cast<int>(deviceOptions.size());
        if (awaitsStartCard) {
            choice->setValue(choice->values[PEnum::kDefault]);
            moved = moved || !choice->notDetected;
            continue;
        }
        if (name.empty() || (!wasMissing && before == kNoCardsId)) {
            // No card named, or only "No sound cards found": the choice keeps its place in the table.
            continue;
        }
        // A named card that was missing is chosen again now that it is listed; one that went stays named.
        const int id = choice->parse(0, name.c_str());
        choice->setValue(id);
        // Only a card that is listed moves an output. One that went is left to its stream, which keeps
        // looking for it by name.
        if (!choice->notDetected && (wasMissing || choice->value() != before)) {
            moved = true;
        }
        // Both outputs may name the card, and a card may come, go and come again (its stream says that): it
        // is said once, where its absence was said, in the log and among the notifications.
        if (announce && wasMissing && !choice->notDetected &&
            std::find(cardsSaidThere.begin(), cardsSaidThere.end(), name) == cardsSaidThere.end()) {
            cardsSaidThere.push_back(name);
            settings.logger().log(1, SonmarixLogger::kInfo, "Sound card \"{}\" named in the settings is there now",
                                  name);
            // The FM output's card is the one whose absence was said: its arrival ends that message.
            if (name == fmName) {
                postNotification(settings.config->notifications, kNotifyIdNamedCardMissing, kNotificationKindInfo,
                                 kNotifyIdNamedCardThere, "Sound card \"{}\" named in the settings is there now", name);
            } else {
                postNotification(settings.config->notifications, kNotificationKindInfo, kNotifyIdNone,
                                 "Sound card \"{}\" named in the settings is there now", name);
            }
        }
    }
    settings.logger().log(1, SonmarixLogger::kInfo, "Sound cards found: {} offered", deviceOptions.size());
    return moved;
}

void DecoderModel::processGuiChanges(SonmarixParameters& target, int clientSlot) {
    refreshDeviceList();
    WalkArgs args = prepareWalk();
    refreshDerivedState(target, args);
    updateStatusTexts(*this, target);
    syncSampleHistories(clientSlot);
    markHistoriesPlayed(target);
    settleGuiState(target);
}

void DecoderModel::markHistoriesPlayed(SonmarixParameters& target) {
    // Both histories are fed by the FM card's callback, which runs only while the card plays.
    const bool playing = target.config != nullptr &&
                         target.config->fmCardState.load(std::memory_order_relaxed) == CardState::Playing;
    for (OldSamples* history : {outputHistory, detiltedHistory}) {
        if (history != nullptr) {
            history->nothingPlayed.store(!playing, std::memory_order_relaxed);
        }
    }
}

void DecoderModel::runUpdateWithoutAudio(SonmarixParameters& target) {
    // Sequentially consistent on both sides: the load raises loading before it looks at busy, this walk
    // raises busy before it looks at loading, so at least one of the two sees the other.
    sync.busy.store(true, std::memory_order_seq_cst);
    if (!sync.loading.load(std::memory_order_seq_cst)) {
        WalkArgs args = prepareWalk();
        refreshDerivedStateAfterChange(target, args);
    }
    sync.busy.store(false, std::memory_order_seq_cst);
}

void DecoderModel::syncSampleHistories(int clientSlot) {
    if (clientSlot < 0 || clientSlot >= ClientSlot::kCount) {
        return;
    }
    OldSamples* histories[] = {outputHistory, detiltedHistory};
    for (int pass = 0; pass < 2; ++pass) {
        for (OldSamples* history : histories) {
            if (history == nullptr) {
                continue;
            }
            history->maintain();
            const int32_t newest = history->clientPos[clientSlot].load(std::memory_order_acquire);
            for (int s = clientSlot + pass; s <= clientSlot + pass + 1 && s < ClientSlot::kCount; ++s) {
                if (s != clientSlot) {
                    history->clientPos[s].store(newest, std::memory_order_release);
                }
            }
        }
    }
}

namespace {

// While a new key waits for the encoder, the settings file keeps the key that plays beside it under this
// name, in the section of "Stream hash key", so that a restart goes on with both.
constexpr const char* kStreamKeyInUseName = "Stream hash key in use";

}  // namespace

int DecoderModel::saveSettings(const char* file, SonmarixParameters& target) {
    return writeSettings(file, target, takeSettings(target)) ? 0 : -1;
}

bool DecoderModel::writeSettings(const char* file, SonmarixParameters& target, const SettingsSnapshot& snapshot) {
    return saves.write(file, snapshot, &target.logger(), target.config ? &target.config->notifications : nullptr);
}

SettingsSnapshot DecoderModel::takeSettings(SonmarixParameters& target) {
    SettingsSnapshot taken;
    // Before the text: a change counted later may be in it, or not, and is taken for one it lacks.
    const uint64_t changes = settingsChangesMade().load();
    const auto keyInUse = [this, &target, &taken](IniMap& map) {
        // Numbered under the model lock, where the text is taken: the order of the texts is that of their
        // numbers.
        taken = saves.snapshot({});
        auto* saved = dynamic_cast<TextParam*>(getParam(PARAM_Qelv_Key));
        if (saved == nullptr || target.config == nullptr || saved->pageName() == nullptr) {
            return;
        }
        const std::string inUse = target.config->settings.streamKey.get();
        const std::string savedKey = saved->value() != nullptr ? saved->value() : "";
        if (!inUse.empty() && !savedKey.empty() && !sameStreamKey(inUse, savedKey)) {
            map[saved->pageName()][kStreamKeyInUseName] = inUse;
        }
    };
    taken.text = settingsText(*this, sync, &target.logger(), keyInUse);
    taken.changes = changes;
    return taken;
}

bool DecoderModel::loadSettings(const char* file, SonmarixParameters& target) {
    // The key a start reads is the key in use: the key in use beside the saved key when the file has one
    // (the saved key then waits for the encoder, through the settings copy), else the saved key itself, so
    // that a key activated before the stream is back waits beside it instead of taking its place. The
    // receiver judges these texts as it judges every key text.
    const auto keyInUse = [this, &target](IniMap& map) {
        Param* saved = getParam(PARAM_Qelv_Key);
        if (saved == nullptr || target.config == nullptr || saved->pageName() == nullptr) {
            return;
        }
        // The saved key as the file's reading left it, which the settings copy hands to the receiver.
        const char* savedText = saved->valueText(0);
        const std::string savedKey = savedText != nullptr ? savedText : "";
        if (savedKey.empty()) {
            return;
        }
        const std::string* inUse = findIniValue(map, saved->pageName(), kStreamKeyInUseName);
        const bool keyWaits = inUse != nullptr && !inUse->empty() && !sameStreamKey(*inUse, savedKey);
        target.config->settings.streamKey.set(keyWaits ? *inUse : savedKey);
        // The web interface answers while the cards are listed, before the settings copy: "Active hash"
        // shows the key that waits from its first answer.
        if (keyWaits) {
            target.config->settings.nextStreamKey.set(savedKey);
        }
    };
    return ::loadSettings(*this, sync, file, LoadReports{&target.logger(), &target.config->notifications}, keyInUse);
}

PArduneKoekError* DecoderModel::errorList() const {
    Param* p = getParam(ID_ARDUNE_KOEK_ERRORS);
    return p != nullptr && p->kind == ParamKind::kErrorList ? static_cast<PArduneKoekError*>(p) : nullptr;
}

bool DecoderModel::attachNotifications(NotificationRing& ring) {
    PArduneKoekError* list = errorList();
    if (list == nullptr) {
        return false;
    }
    // The list must know the ring's lock before the ring can post into it.
    list->useLock(&ring);
    return ring.attach(list);
}

void DecoderModel::setTreeText(int id, const char* text) {
    Param* p = getParam(id);
    if (p == nullptr || p->kind != ParamKind::kText) {
        return;
    }
    char copy[DecoderSettings::kPasswordSize] = {};
    copyBounded(copy, sizeof copy, text, sizeof copy - 1);
    static_cast<TextParam*>(p)->setValue(copy);
}

void DecoderModel::onActivateHash() {
    DecoderSettings& values = *settings.decoderSettings;
    DecoderSettingsApplier* applier = settings.applier;
    if (applier == nullptr) {
        return;
    }
    // The box's text as the browser left it: a key corrected after a refused one comes with the press in
    // one request, before the settings copy has it.
    // The text is judged whole: one longer than a key, or a key with more after it, is refused, never cut
    // to a key's length. Only the blanks and line ends that a paste brings around it are left out.
    auto* box = dynamic_cast<TextParam*>(getParam(NOSAVEPARAM_Qelv_Hash));
    const char* boxText = box != nullptr ? box->value() : values.newKeyText;
    const std::string_view blanks = " \t\r\n";
    std::string_view typed(boxText != nullptr ? boxText : "");
    typed.remove_prefix(std::min(typed.find_first_not_of(blanks), typed.size()));
    typed.remove_suffix(typed.size() - (typed.find_last_not_of(blanks) + 1));
    if (typed.empty()) {
        return;
    }
    const std::string key(typed);
    std::string fault;
    const bool taken = applier->setNextStreamKey(key, fault);
    if (taken) {
        std::memset(values.streamKeyText, 0, sizeof values.streamKeyText);
        copyBounded(values.streamKeyText, sizeof values.streamKeyText, key.c_str(), key.size());
        setTreeText(PARAM_Qelv_Key, key.c_str());
    }
    // The box shows no browser its text, so a refused text left in it would only be refused again by the
    // next press: it goes either way. In its place the browsers read what became of it, until a new text
    // is sent from the box: the pages say there what the decoder did, never judge the text themselves.
    std::memset(values.newKeyText, 0, sizeof values.newKeyText);
    setTreeText(NOSAVEPARAM_Qelv_Hash, "");
    if (box != nullptr) {
        const std::string answer = "Not taken: " + (fault.empty() ? std::string("it is not a key") : fault);
        box->showInstead(taken ? nullptr : answer.c_str(), true);
    }
}

void DecoderModel::onPasswordToHash() {
    DecoderSettings& values = *settings.decoderSettings;
    DecoderSettingsApplier* applier = settings.applier;
    if (applier == nullptr) {
        return;
    }
    const std::string key = applier->deriveStreamKey(values.passwordText);
    if (key.empty()) {
        // The failure was reported; the password stays in its field.
        return;
    }
    std::memset(values.streamKeyText, 0, sizeof values.streamKeyText);
    copyBounded(values.streamKeyText, sizeof values.streamKeyText, key.c_str(), sizeof values.streamKeyText - 1);
    setTreeText(PARAM_Qelv_Key, key.c_str());
    std::memset(values.passwordText, 0, sizeof values.passwordText);
    setTreeText(NOSAVEPARAM_Qelv_Password, "");
}
