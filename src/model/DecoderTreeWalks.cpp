// The walks over the decoder's tree: the builder, the GUI state pass, the settings copy and the two
// derived-state walks. Each replays the one table of DecoderTree.cpp position by position.

#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "log/SonmarixInstanceConfig.h"
#include "log/StreamKeyText.h"
#include "model/DecoderModel.h"
#include "model/DecoderSettingsApplier.h"
#include "model/DecoderTree.h"
#include "model/SonmarixParameters.h"
#include "params/PBool.h"
#include "params/PButton.h"
#include "params/PDisplay.h"
#include "params/PEnum.h"
#include "params/PErrorList.h"
#include "params/PFloat.h"
#include "params/PInt.h"
#include "params/PString.h"
#include "params/PStructure.h"
#include "params/PTilt.h"

using namespace decodertree;

namespace {

constexpr float kShortestWaveSpan_s = 0.025f;
constexpr long long kIntNormSpan = 16;
constexpr float kMicrosecondsPerSecond = 1000000.0f;
// A layout mode from this value up draws the tilt constant half as wide.
constexpr int kNarrowTiltMode = 4;
// Interface names are compared over this many characters.
constexpr size_t kInterfaceNameChars = 32;
constexpr size_t kAddressChars = 64;
constexpr long long kPortMaximum = 65535;
// An IPv4 multicast group (224.0.0.0 to 239.255.255.255), or nothing for none.
constexpr const char* kMulticastGroupForm =
    "(22[4-9]|23[0-9])(\\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3}|";

enum class Walk { GuiState, Copy, Derived, DerivedAfterChange };

// A push button whose press runs a function of the model instead of an owner operation.
class ActionButton final : public PButton {
public:
    ActionButton(ApplicationRoot* owner, char* clientText, int id, const LabelList* labels, std::function<void()> action)
        : PButton(owner, clientText, id, nullptr, labels), action(std::move(action)) {}

    // Only while the button is enabled and editable for the pressing client, as every button. A button
    // that acts on a text typed beside it is enabled by that text, which may come in the same request as
    // the press, before the enabled state follows it: the action judges the text itself.
    void press(int client) override {
        if ((!enabled && !actsOnTypedText) || !isEditable(client) || !action) {
            return;
        }
        action();
    }

    bool actsOnTypedText = false;

private:
    std::function<void()> action;
};

// Where a bound value lives; exactly one pointer is set.
struct FieldRef {
    bool* flag = nullptr;
    int32_t* number = nullptr;
    float* real = nullptr;
    char* text = nullptr;
    size_t textSize = 0;
};

FieldRef flagRef(bool& v) {
    FieldRef r;
    r.flag = &v;
    return r;
}
FieldRef numberRef(int32_t& v) {
    FieldRef r;
    r.number = &v;
    return r;
}
FieldRef realRef(float& v) {
    FieldRef r;
    r.real = &v;
    return r;
}
template <size_t N>
FieldRef textRef(char (&v)[N]) {
    FieldRef r;
    r.text = v;
    r.textSize = N;
    return r;
}

// The storage of the fields that live in DecoderSettings and the status block. The settings object's
// three web fields and the read-only sources are handled where they are read or written.
FieldRef storageOf(Field field, DecoderSettings& s, ModelStatusBlock& st) {
    switch (field) {
        case Field::FmDevice: return numberRef(s.fmDevice);
        case Field::FmVolume: return realRef(s.fmVolume);
        case Field::TestToneOn: return flagRef(s.testToneOn);
        case Field::TestToneType: return numberRef(s.testToneType);
        case Field::TestToneFrequency: return realRef(s.testToneFrequency);
        case Field::TiltOn: return flagRef(s.tiltOn);
        case Field::TiltRc: return realRef(s.tiltRc);
        case Field::HighTiltOn: return flagRef(s.highTiltOn);
        case Field::HighTiltRc: return realRef(s.highTiltRc);
        case Field::DemodOn: return flagRef(s.demodOn);
        case Field::Deemphasis: return numberRef(s.deemphasis);
        case Field::DemodDevice: return numberRef(s.demodDevice);
        case Field::DemodVolume: return realRef(s.demodVolume);
        case Field::DecoderEnabled: return flagRef(s.decoderEnabled);
        case Field::StreamPort: return numberRef(s.streamPort);
        case Field::MulticastAddress: return textRef(s.multicastAddress);
        case Field::MulticastNic: return numberRef(s.multicastNic);
        case Field::DelaySeconds: return realRef(s.delaySeconds);
        case Field::BackupOn: return flagRef(s.backupOn);
        case Field::BackupFile: return textRef(s.backupFile);
        case Field::BackupTimeout: return realRef(s.backupTimeout);
        case Field::BackupRewindHours: return realRef(s.backupRewindHours);
        case Field::BackupForce: return flagRef(s.backupForce);
        case Field::BackupShortDrops: return flagRef(s.backupShortDrops);
        case Field::DropWindowSeconds: return realRef(s.dropWindowSeconds);
        case Field::DropAddSeconds: return realRef(s.dropAddSeconds);
        case Field::BackupOnAbove: return realRef(s.backupOnAbove);
        case Field::BackupOffBelow: return realRef(s.backupOffBelow);
        case Field::MinDropouts: return realRef(s.minDropouts);
        case Field::GpsSync: return flagRef(s.gpsSync);
        case Field::GpsDevice: return numberRef(s.gpsDevice);
        case Field::GpsDeviceName: return textRef(s.gpsDeviceName);
        case Field::GpsBaud: return numberRef(s.gpsBaud);
        case Field::GpsDelay: return realRef(s.gpsDelay);
        case Field::MeasureLoopbackDelay: return flagRef(s.measureLoopbackDelay);
        case Field::ProtectStream: return flagRef(s.protectStream);
        case Field::StreamKeyText: return textRef(s.streamKeyText);
        case Field::PasswordText: return textRef(s.passwordText);
        case Field::NewKeyText: return textRef(s.newKeyText);
        case Field::FileOnStreamDrop: return flagRef(s.fileOnStreamDrop);
        case Field::FileOnStreamOk: return flagRef(s.fileOnStreamOk);
        case Field::GpsLock: return flagRef(st.gpsLock);
        case Field::GpsLockText: return textRef(st.gpsLockText);
        case Field::StreamTimeLock: return flagRef(st.streamTimeLock);
        case Field::StreamTimeText: return textRef(st.streamTimeText);
        case Field::NmeaLock: return flagRef(st.nmeaLock);
        case Field::NmeaText: return textRef(st.nmeaText);
        case Field::PpsLock: return flagRef(st.ppsLock);
        case Field::PpsText: return textRef(st.ppsText);
        case Field::LoopbackLock: return flagRef(st.loopbackLock);
        case Field::LoopbackText: return textRef(st.loopbackText);
        case Field::ResampleText: return textRef(st.resampleText);
        case Field::BufferFillText: return textRef(st.bufferFillText);
        default: return FieldRef{};
    }
}

// Everything a walk reads besides the parameters.
struct WalkContext {
    DecoderModel& model;
    SonmarixParameters& settings;
    DecoderSettings& values;
    SonmarixInstanceConfig* config;
    WalkArgs& args;
};

// --- initial values ---

bool initialFlag(const WalkContext& w, Field field) {
    if (field == Field::WebEnabled) {
        return w.settings.webEnabled.load();
    }
    const FieldRef ref = storageOf(field, w.values, w.model.gpsStatus);
    return ref.flag != nullptr && *ref.flag;
}

long long initialNumber(const WalkContext& w, Field field) {
    switch (field) {
        case Field::WebPort: return w.settings.webPort.load();
        case Field::StreamStatus: return w.config != nullptr ? w.config->arrivalStats.streamState.load() : 0;
        case Field::AudioPlayingNow: return w.config != nullptr ? w.config->arrivalStats.arrivalRecorded.load() : 0;
        default: {
            const FieldRef ref = storageOf(field, w.values, w.model.gpsStatus);
            return ref.number != nullptr ? *ref.number : 0;
        }
    }
}

float measuredLoss(const WalkContext& w) { return w.config != nullptr ? w.config->backupLossLevel.load() : 0.0f; }

float initialReal(const WalkContext& w, Field field) {
    if (field == Field::MeasuredLoss) {
        return measuredLoss(w);
    }
    const FieldRef ref = storageOf(field, w.values, w.model.gpsStatus);
    return ref.real != nullptr ? *ref.real : 0.0f;
}

std::string initialText(const WalkContext& w, Field field) {
    switch (field) {
        case Field::Whitelist: return w.settings.whitelistText();
        case Field::SoftwareVersion: return w.model.versionText;
        default: {
            const FieldRef ref = storageOf(field, w.values, w.model.gpsStatus);
            return ref.text != nullptr ? std::string(ref.text) : std::string();
        }
    }
}

// --- parameter reads ---

bool isOn(const DecoderModel& model, int id) {
    const Param* p = model.getParam(id);
    return p != nullptr && p->kind == ParamKind::kBool && static_cast<const PBool*>(p)->isOn();
}

bool boolValue(const DecoderModel& model, int id) {
    const Param* p = model.getParam(id);
    return p != nullptr && p->kind == ParamKind::kBool && static_cast<const PBool*>(p)->value();
}

bool isEnabled(const DecoderModel& model, int id) {
    const Param* p = model.getParam(id);
    return p != nullptr && p->enabled;
}

float floatValue(const DecoderModel& model, int id) {
    const PFloat* p = model.getFloatParam(id);
    return p != nullptr ? p->value() : 0.0f;
}

int enumValue(const DecoderModel& model, int id) {
    const Param* p = model.getParam(id);
    return p != nullptr && p->kind == ParamKind::kEnum ? static_cast<const PEnum*>(p)->value() : PEnum::kNoOption;
}

bool hasText(const DecoderModel& model, int id) {
    const Param* p = model.getParam(id);
    if (p == nullptr || p->kind != ParamKind::kText) {
        return false;
    }
    const char* text = static_cast<const TextParam*>(p)->value();
    return text != nullptr && text[0] != '\0';
}

// --- the GUI state pass's rules ---

bool decoderOn(const DecoderModel& m) { return isOn(m, PARAM_Qelv_Decoder_Enabled); }
bool backupWithFile(const DecoderModel& m) {
    return hasText(m, PARAM_Qelv_Decoder_BackupFile) && isOn(m, PARAM_Qelv_Decoder_BackupPlayerOn);
}
bool shortDropsRule(const DecoderModel& m) {
    return isOn(m, PARAM_Qelv_Decoder_BackupPlayerSilenceHyst) && decoderOn(m) && backupWithFile(m);
}
bool gpsOn(const DecoderModel& m) { return isOn(m, PARAM_Qelv_gps_stamping_enabled); }

// Each rule reads the rows it depends on as they stand when the pass reaches this row: rows before it
// from this pass, rows after it from the previous one.
bool enabledBy(const TreeNode& node, const WalkContext& w) {
    const DecoderModel& m = w.model;
    switch (node.enable) {
        case Enable::NotVisited:
        case Enable::Always: return true;
        case Enable::WebOn: return isOn(m, PARAM_WebserverEnable);
        case Enable::On: return isOn(m, node.ref);
        case Enable::EnabledLike: return isEnabled(m, node.ref);
        case Enable::Decoder: return decoderOn(m);
        case Enable::DecoderBackup: return decoderOn(m) && backupWithFile(m);
        case Enable::ShortDrops: return shortDropsRule(m);
        case Enable::LossShown:
            return decoderOn(m) && floatValue(m, PARAM_Qelv_Decoder_BackupPlayerSilenceOnAbove) > 0.0f &&
                   floatValue(m, PARAM_Qelv_Decoder_BackupPlayerSilenceOffBelow) > 0.0f;
        case Enable::Gps: return gpsOn(m);
        case Enable::GpsCustomPort:
            return gpsOn(m) && enumValue(m, PARAM_Qelv_GpsNmeaDeviceSelection) == kGpsCustomInputId;
        case Enable::GpsAndOn: return gpsOn(m) && isOn(m, node.ref);
        case Enable::GpsAndOff: return gpsOn(m) && !isOn(m, node.ref);
        // Usable with a key loaded, and also while it is on: with protection on and no key every packet is
        // dropped, so the switch must stay within reach to turn that off again.
        case Enable::ProtectSwitch:
            return decoderOn(m) && (w.values.keyPresent || boolValue(m, PARAM_Qelv_PasswordProtectStream));
        case Enable::PasswordTyped: return w.values.passwordText[0] != '\0';
        case Enable::KeyTyped: return w.values.newKeyText[0] != '\0';
    }
    return true;
}

// --- steps shared by the walks ---

void applyAttributes(Param* p, const Attributes& a) {
    if ((a.cleared & off::kRevertable) != 0) {
        p->setRevertable(false);
    }
    if ((a.cleared & off::kPersistent) != 0) {
        p->setPersistent(false);
    }
    if ((a.cleared & off::kEditable) != 0) {
        p->setEditable(false);
    }
    if ((a.cleared & off::kPreset) != 0) {
        p->setPresetParam(false);
    }
    if (a.width != 0) {
        p->width = a.width;
    }
    if (a.height != 0) {
        p->secondWidth = a.height;
    }
}

// The multicast interface choice names an interface; the settings carry its IPv4 address (empty for
// "Automatic", for no choice, and when no interface of that name exists any more; the last of several
// equal names wins).
void resolveMulticastInterface(const WalkContext& w, Param* choice) {
    const char* shown = choice->valueText(0);
    // The value text lives in the model's shared buffer: keep a copy.
    const std::string chosen = shown != nullptr ? std::string(shown) : std::string();
    char* out = w.values.multicastNicText;
    std::memset(out, 0, sizeof w.values.multicastNicText);
    if (chosen.empty() || chosen == kAutomaticInterfaceText) {
        return;
    }
    for (const InterfaceRecord& nic : w.model.interfaces) {
        if (std::strncmp(nic.name.c_str(), chosen.c_str(), kInterfaceNameChars) == 0) {
            std::memset(out, 0, sizeof w.values.multicastNicText);
            copyBounded(out, sizeof w.values.multicastNicText, nic.ipv4Text.c_str(), kAddressChars);
        }
    }
}

// The dropout fractions are shown as seconds of silence within the measurement window.
void followMeasurementWindow(const WalkContext& w, Param* p) {
    if (const PFloat* window = w.model.getFloatParam(PARAM_Qelv_Decoder_BackupPlayerSilenceMeasureTime)) {
        static_cast<PFloat*>(p)->setDisplayFactor(window->value());
    }
}

// A changed backup-off threshold may not reach the backup-on threshold: it is held to it (also when
// either is not a number).
void limitOffThreshold(const WalkContext& w, Param* offBelow) {
    if (!offBelow->takeValueChanged(ClientSlot::kSummary)) {
        return;
    }
    auto* threshold = static_cast<PFloat*>(offBelow);
    const float offValue = threshold->value();
    const float onValue = floatValue(w.model, PARAM_Qelv_Decoder_BackupPlayerSilenceOnAbove);
    threshold->setValue(onValue > offValue ? offValue : onValue);
}

void tiltWidth(const WalkContext& w, Param* p) { p->width = w.args.mode < kNarrowTiltMode ? 100 : 50; }

// The steps every walk after the build runs on a row, after its value and its fixed attributes.
// A key as the browsers see keys: its last four characters.
std::string maskedKey(const std::string& key) {
    const size_t masked = key.size() > 4 ? key.size() - 4 : key.size();
    return std::string(masked, '*') + key.substr(masked);
}

// An activated key becomes the receiver's next key and is used once packets under it agree: until then
// the key in use is the one before, and the activated one waits. The key in use activated again, in
// whatever case, is no key that waits.
void showKeyInUse(const WalkContext& w, TextParam* p) {
    if (w.config == nullptr) {
        p->showInstead(nullptr);
        return;
    }
    const std::string current = w.config->settings.streamKey.get();
    const std::string next = w.config->settings.nextStreamKey.get();
    if (next.empty() || sameStreamKey(next, current)) {
        p->showInstead(maskedKey(current).c_str());
        return;
    }
    // Within the text's 32 characters: each key by its last four.
    const auto lastFour = [](const std::string& key) { return "****" + key.substr(key.size() > 4 ? key.size() - 4 : 0); };
    p->showInstead(((current.empty() ? std::string("none") : lastFour(current)) + " (next " + lastFour(next) +
                    " waiting)")
                       .c_str());
}

void runWalkStep(Walk walk, const TreeNode& node, const WalkContext& w, Param* p) {
    switch (node.step) {
        case Step::OutputHeading: p->setActiveUnlocked(true); break;
        case Step::TiltWidth: tiltWidth(w, p); break;
        case Step::MulticastInterface:
            if (p->takeValueChanged(ClientSlot::kSummary)) {
                resolveMulticastInterface(w, p);
            }
            break;
        case Step::DropFraction:
            followMeasurementWindow(w, p);
            if (walk == Walk::DerivedAfterChange && node.id == PARAM_Qelv_Decoder_BackupPlayerSilenceOffBelow) {
                limitOffThreshold(w, p);
            }
            break;
        case Step::MeasuredLoss:
            followMeasurementWindow(w, p);
            static_cast<PFloat*>(p)->setValue(measuredLoss(w));
            break;
        case Step::StreamKey:
            if (walk == Walk::GuiState) {
                showKeyInUse(w, static_cast<TextParam*>(p));
            }
            break;
        default: break;
    }
}

// --- the settings copy ---

// Value fields are written on every walk; texts only when they changed since the last copy.
void copyValue(const TreeNode& node, const WalkContext& w, Param* p) {
    if (node.field == Field::None || isReadOnlySource(node.field)) {
        return;
    }
    SonmarixParameters& settings = w.settings;
    const FieldRef ref = storageOf(node.field, w.values, w.model.gpsStatus);
    switch (node.cls) {
        case NodeClass::Bool: {
            const bool v = static_cast<PBool*>(p)->value();
            if (node.field == Field::WebEnabled) {
                settings.webEnabled.store(v);
            } else if (ref.flag != nullptr) {
                *ref.flag = v;
            }
            break;
        }
        case NodeClass::Dec: {
            // The low 32 bits of the 64-bit value (the field holds 0 to 99,999).
            const auto v = static_cast<int32_t>(static_cast<PDec*>(p)->value());
            if (node.field == Field::WebPort) {
                settings.webPort.store(v);
            } else if (ref.number != nullptr) {
                *ref.number = v;
            }
            break;
        }
        case NodeClass::Enum:
            if (ref.number != nullptr) {
                const auto* choice = static_cast<PEnum*>(p);
                // A device choice that names no card and finds its default in no list chooses no card. The
                // choice's "no option" is left to a card that is named and not listed: its output waits for
                // that card and does not report that none is chosen.
                const bool noCardNamed =
                    node.options == Options::Devices && choice->notDetected && choice->undetectedText[0] == '\0';
                *ref.number = noCardNamed ? DecoderModel::kNoCardsId : choice->value();
            }
            break;
        case NodeClass::Float:
        case NodeClass::FloatDb:
        case NodeClass::Tilt:
            if (ref.real != nullptr) {
                *ref.real = static_cast<PFloat*>(p)->value();
            }
            break;
        case NodeClass::String: {
            auto* text = static_cast<TextParam*>(p);
            if (!text->textChanged) {
                break;
            }
            const char* current = text->value();
            if (node.field == Field::Whitelist) {
                settings.setWhitelist(current != nullptr ? current : "");
            } else if (ref.text != nullptr) {
                std::memset(ref.text, 0, ref.textSize);
                copyBounded(ref.text, ref.textSize, current, ref.textSize - 1);
            }
            text->textChanged = false;
            break;
        }
        default: break;
    }
}

// The walks after the build share one traversal.
void walkBuiltTree(Walk walk, DecoderModel& model, SonmarixParameters& settings, WalkArgs& args) {
    DecoderSettings& values = *settings.decoderSettings;
    WalkContext w{model, settings, values, settings.config.get(), args};
    const std::span<const TreeNode> nodes = decoderTreeNodes();
    args.position = 0;
    args.mode = model.walkMode;
    for (const TreeNode& node : nodes) {
        if (node.page != nullptr) {
            args.page.set(node.page);
        }
        const auto position = static_cast<size_t>(args.position);
        Param* p = position < model.params.size() ? model.params[position] : nullptr;
        ++args.position;
        if (p == nullptr) {
            continue;
        }
        switch (walk) {
            case Walk::GuiState:
                if (node.enable == Enable::NotVisited) {
                    continue;
                }
                p->setEnabled(enabledBy(node, w));
                applyAttributes(p, node.kept);
                runWalkStep(walk, node, w, p);
                break;
            case Walk::Copy: {
                // The saved key as it stood before this copy: a changed key goes to the receiver.
                char before[DecoderSettings::kKeyTextSize] = {};
                if (node.step == Step::StreamKey) {
                    values.streamKeyText[DecoderSettings::kKeyTextSize - 1] = '\0';
                    copyBounded(before, sizeof before, values.streamKeyText, sizeof before - 1);
                }
                copyValue(node, w, p);
                applyAttributes(p, node.kept);
                runWalkStep(walk, node, w, p);
                if (node.step == Step::StreamKey &&
                    std::strncmp(values.streamKeyText, before, DecoderSettings::kKeyTextSize - 1) != 0) {
                    if (settings.applier != nullptr) {
                        settings.applier->applyStreamKey(values.streamKeyText);
                    }
                    values.streamKeyText[DecoderSettings::kKeyTextSize - 1] = '\0';
                }
                break;
            }
            case Walk::Derived:
            case Walk::DerivedAfterChange:
                applyAttributes(p, node.kept);
                runWalkStep(walk, node, w, p);
                break;
        }
    }
}

// --- the build ---

const OptionEntry* optionsOf(Options options, const DecoderModel& model, int* count) {
    switch (options) {
        case Options::Devices:
            *count = static_cast<int>(model.deviceOptions.size());
            return model.deviceOptions.data();
        case Options::Interfaces:
            *count = static_cast<int>(model.nicOptions.size());
            return model.nicOptions.data();
        case Options::Deemphasis: *count = kDeemphasisOptionCount; return kDeemphasisOptions;
        case Options::GpsPort: *count = kGpsPortOptionCount; return kGpsPortOptions;
        case Options::GpsBaudRate: *count = kGpsBaudRateOptionCount; return kGpsBaudRateOptions;
        case Options::TestSignal: *count = kTestSignalOptionCount; return kTestSignalOptions;
        case Options::None: break;
    }
    *count = 0;
    return nullptr;
}

OldSamples* historyOf(History history, const DecoderModel& model) {
    switch (history) {
        case History::Output: return model.outputHistory;
        case History::Detilted: return model.detiltedHistory;
        case History::None: break;
    }
    return nullptr;
}

std::function<void()> actionOf(Step step, DecoderModel& model) {
    switch (step) {
        case Step::PasswordButton: return [&model] { model.onPasswordToHash(); };
        case Step::KeyButton: return [&model] { model.onActivateHash(); };
        default: return {};
    }
}

Param* construct(const TreeNode& node, WalkContext& w, const IniKey* key, const NameRecord* name) {
    DecoderModel& model = w.model;
    ApplicationRoot* owner = model.owner;
    char* text = model.clientText;
    const LabelList* labels = &model.scratchLabels;
    const NameRecord* page = &w.args.page;
    const FloatArgs& f = node.real;
    switch (node.cls) {
        case NodeClass::Heading: return new PHr(owner, text, node.id, node.labels[0], true, 1, -1, -1);
        case NodeClass::SubLevel: return new PSubLevel(owner, text, node.id, node.arg, labels);
        case NodeClass::Break: return new PBr(owner, text, false, true, 1);
        case NodeClass::Bool:
            return new PBool(owner, text, node.id, initialFlag(w, node.field), node.arg, key, page, name, labels);
        case NodeClass::String: {
            const std::string initial = initialText(w, node.field);
            // A multicast group that is no group's address would be stored and shown, and never joined.
            const char* form = node.field == Field::MulticastAddress ? kMulticastGroupForm : "";
            auto* p = new PString(owner, text, node.id, node.arg, initial.c_str(), key, page, name, labels, form);
            p->setDisplayMode(node.display);
            return p;
        }
        case NodeClass::Dec: {
            auto* dec = new PDec(owner, text, node.id, static_cast<int>(initialNumber(w, node.field)), key, page,
                                 name, labels);
            if (node.field == Field::WebPort || node.field == Field::StreamPort) {
                // A port number above this would be cut to its low 16 bits by the socket call.
                dec->maximum = kPortMaximum;
            }
            return dec;
        }
        case NodeClass::Enum: {
            int count = 0;
            const OptionEntry* options = optionsOf(node.options, model, &count);
            auto* choice = new PEnum(owner, text, node.id, options, node.keepUnlisted, count, node.optionScale,
                                     static_cast<int>(initialNumber(w, node.field)), key, page, name, labels);
            if (node.options == Options::Interfaces) {
                // An empty interface text subscribes on no particular interface: that is "Automatic".
                choice->blankId = kAutomaticInterfaceId;
            }
            return choice;
        }
        case NodeClass::Float:
            return new PFloat(owner, text, node.id, f.minimum, f.maximum, f.scale, initialReal(w, node.field),
                              f.decimals, f.curve, key, page, name, labels, 1.0f);
        case NodeClass::FloatDb:
            return new PFloatDb(owner, text, node.id, initialReal(w, node.field), node.arg, key, page, name, labels);
        case NodeClass::Tilt:
            return new PTilt(owner, text, node.id, initialReal(w, node.field), key, page, name, labels);
        case NodeClass::Wave: {
            Param* leader = model.getParam(node.follows);
            PWave* follows = leader != nullptr && leader->kind == ParamKind::kWave ? static_cast<PWave*>(leader) : nullptr;
            return new PWave(owner, text, node.id, historyOf(node.history, model), follows, false, kShortestWaveSpan_s,
                             true, key, page, name);
        }
        case NodeClass::Mpx: return new PMpx(owner, text, node.id, historyOf(node.history, model));
        case NodeClass::Int:
            return new PInt(owner, text, node.id, node.arg, kIntNormSpan, initialNumber(w, node.field), key, page,
                            name, labels);
        case NodeClass::Button: {
            auto* button = new ActionButton(owner, text, node.id, labels, actionOf(node.step, model));
            // The key's action reads its box as the request left it; the password's reads the settings copy.
            button->actsOnTypedText = node.step == Step::KeyButton;
            return button;
        }
        case NodeClass::Receiver:
            return new PQelvReceiver(owner, text, node.id, w.config != nullptr ? &w.config->arrivalStats : nullptr);
        case NodeClass::ErrorList: return new PArduneKoekError(owner, text, node.id);
    }
    return nullptr;
}

// The post-steps that only the builder runs, after the row's fixed attributes.
void runBuildStep(const TreeNode& node, WalkContext& w, Param* p) {
    switch (node.step) {
        case Step::OutputHeading: p->setActiveUnlocked(true); break;
        case Step::TiltWidth: tiltWidth(w, p); break;
        case Step::WaveSlotBase: static_cast<PWave*>(p)->clientOffset = 1; break;
        case Step::RewindTexts: {
            auto* hours = static_cast<PFloat*>(p);
            hours->setMinText("always");
            hours->setMaxText("never");
            break;
        }
        case Step::DropFraction:
            static_cast<PFloat*>(p)->setMinText("off");
            static_cast<PFloat*>(p)->rangeHeld = false;
            followMeasurementWindow(w, p);
            break;
        case Step::MeasuredLoss:
            followMeasurementWindow(w, p);
            static_cast<PFloat*>(p)->setValue(measuredLoss(w));
            break;
        case Step::MulticastInterface:
            // A new choice counts as changed, so the address of the initial choice is resolved now.
            p->takeValueChanged(ClientSlot::kSummary);
            resolveMulticastInterface(w, p);
            break;
        case Step::Microseconds: static_cast<PFloat*>(p)->setDisplayFactor(kMicrosecondsPerSecond); break;
        default: break;
    }
}

}  // namespace

void buildDecoderParamTree(DecoderModel& model, SonmarixParameters& settings, WalkArgs& args) {
    WalkContext w{model, settings, *settings.decoderSettings, settings.config.get(), args};
    args.position = 0;
    args.page.set(kPageWeb);
    args.mode = model.walkMode;
    for (const TreeNode& node : decoderTreeNodes()) {
        if (node.page != nullptr) {
            NameRecord page;
            page.set(node.page);
            args.page = page;
        }
        model.scratchKey.set(node.key != nullptr ? node.key : "");
        NameRecord name;
        name.set(node.name != nullptr ? node.name : "");
        model.scratchLabels.reset();
        if (node.labels[0] != nullptr) {
            model.scratchLabels.set(node.labels[0], node.labels[1], node.labels[2], node.labels[3]);
        }
        Param* p = construct(node, w, &model.scratchKey, &name);
        p->updateLayout();
        model.addParam(node.id, p, args.position);
        ++args.position;
        applyAttributes(p, node.kept);
        applyAttributes(p, node.built);
        runBuildStep(node, w, p);
    }
    model.paramCount = static_cast<int>(model.params.size());
}

void refreshDecoderTree(DecoderModel& model, SonmarixParameters& settings, WalkArgs& args) {
    args.page.set(kPageWeb);
    walkBuiltTree(Walk::GuiState, model, settings, args);
}

void DecoderModel::copyParamsToSettings(SonmarixParameters& settings, WalkArgs& args) {
    walkBuiltTree(Walk::Copy, *this, settings, args);
}

void DecoderModel::refreshDerivedState(SonmarixParameters& settings, WalkArgs& args) {
    walkBuiltTree(Walk::Derived, *this, settings, args);
}

void DecoderModel::refreshDerivedStateAfterChange(SonmarixParameters& settings, WalkArgs& args) {
    walkBuiltTree(Walk::DerivedAfterChange, *this, settings, args);
}
