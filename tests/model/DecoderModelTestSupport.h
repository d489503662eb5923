/*
 * Lets tests run the settings application and the decoder's model without a running decoder.
 * RecordingTarget takes the calls the applier would make on the receiver, notes most of them as
 * short texts and writes accepted keys into the configuration it shares with the settings object.
 * DecoderFixture builds the chain in dependency order: settings in a temporary home, target over
 * their configuration, applier over both, and the model last. Tests change values through the
 * fixture, run a commit, copy or refresh, then look at the settings, at the pushed configuration
 * or at the recorded calls.
 */
#pragma once

#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/Format.h"
#include "log/SonmarixInstanceConfig.h"
#include "model/DecoderApplyTarget.h"
#include "model/DecoderModel.h"
#include "model/DecoderSettingsApplier.h"
#include "model/SonmarixParameters.h"
#include "params/ApplicationRoot.h"
#include "params/OldSamples.h"
#include "params/PBool.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PInt.h"
#include "params/PString.h"
#include "support/TempDir.h"

namespace modeltest {

// Records what the settings application pushes into the running decoder, in order.
class RecordingTarget : public DecoderApplyTarget {
public:
    explicit RecordingTarget(SonmarixInstanceConfig& config) : config(config) {}

    void setSoundcard(int32_t deviceIndex) override { record(fmt::format("setSoundcard {}", deviceIndex)); }
    // Leaves no entry in the call list, so expected lists hold only calls that change something.
    int32_t defaultSourceId() override { return sourceId; }
    bool listenOnPort(int32_t id, int32_t port) override {
        // The call is recorded before the result is given, so an attempt on a missing source still
        // shows up in the list.
        record(fmt::format("listen {} {}", id, port));
        return sourceExists;
    }
    bool subscribeMulticast(int32_t id, const std::string& group, const std::string& nic) override {
        record(fmt::format("subscribe {} [{}] [{}]", id, group, nic));
        return sourceExists;
    }
    void requestEnable(bool on) override { record(fmt::format("enable {}", on ? 1 : 0)); }

    // Accepts exactly 32 hexadecimal digits, as the receiver's key check does, and says so of the rest.
    bool setNextStreamKey(const std::string& text, std::string& fault) override {
        // Only the call's name goes into the list; the text itself is kept in keysChecked, whether
        // accepted or not.
        record("setNextStreamKey");
        keysChecked.push_back(text);
        bool key = text.size() == 32;
        for (const char c : text) {
            // The cast keeps bytes above 127 from reaching isxdigit as negative values, for which
            // its behaviour is undefined.
            key = key && std::isxdigit(static_cast<unsigned char>(c)) != 0;
        }
        // A refused text leaves the pending key as it was; only an accepted one reaches the
        // configuration.
        if (!key) {
            fault = kKeyFault;
            return false;
        }
        config.settings.nextStreamKey.set(text);
        return true;
    }
    std::string deriveStreamKey(const std::string& password) override {
        record("deriveStreamKey");
        passwordsDerived.push_back(password);
        // With derivedKey left empty the pending key stays untouched and the caller gets the empty
        // text back.
        if (!derivedKey.empty()) {
            config.settings.nextStreamKey.set(derivedKey);
        }
        return derivedKey;
    }

    // Returns the calls recorded since the last take.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex);
        // Swapping hands over the list and empties it under one lock, so a call from another
        // thread lands either in this result or in the next.
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }

    static constexpr const char* kKeyFault = "it is not 32 hexadecimal digits";

    // Held by reference: the settings object owning the configuration has to outlive the target.
    SonmarixInstanceConfig& config;
    int32_t sourceId = 1;
    bool sourceExists = true;
    std::string derivedKey;
    std::vector<std::string> keysChecked;
    std::vector<std::string> passwordsDerived;

private:
    void record(std::string call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::move(call));
    }

    // Guards calls alone; keysChecked and passwordsDerived are written without it.
    std::mutex mutex;
    std::vector<std::string> calls;
};

// The lists include an interface with an empty address and sound cards numbered 0 and 3, so a
// card's position in the list (1) differs from its device index (3).
inline DecoderModelInputs standardInputs() {
    DecoderModelInputs inputs;
    inputs.versionText = "1.2.3";
    inputs.interfaces = {{"eth0", "192.168.1.10"}, {"wlan0", ""}, {"lo", "127.0.0.1"}};
    inputs.soundcards = {{0, "Card A (ALSA)", "Card A (ALSA)"}, {3, "Card B (JACK)", "Card B (JACK)"}};
    return inputs;
}

// A settings object in a temporary home, the decoder's model built over it, and a settings application
// that records what it pushes.
struct DecoderFixture {
    explicit DecoderFixture(DecoderModelInputs inputs = standardInputs(),
                            const std::function<void(SonmarixParameters&)>& beforeBuild = {}) {
        const std::string home = dir.str();
        settings = std::make_unique<ModelCommon>(
            [home](SettingsPaths& paths) { paths.initFrom(home.c_str(), "", nullptr); });
        target = std::make_unique<RecordingTarget>(*settings->config);
        applier = std::make_unique<DecoderSettingsApplier>(*settings->decoderSettings, *settings->config, *target);
        // The settings object gets a plain pointer, while the fixture keeps ownership of the
        // applier.
        settings->applier = applier.get();
        // Runs once settings and applier exist but before the model does, so the model is built
        // over the values set here.
        if (beforeBuild) {
            beforeBuild(*settings);
        }
        // Both history pointers are replaced with the fixture's own, whatever the caller's inputs
        // held.
        inputs.outputHistory = &outputHistory;
        inputs.detiltedHistory = &detiltedHistory;
        model = std::make_unique<DecoderModel>(*settings, root, std::move(inputs));
    }

    ~DecoderFixture() {
        // The model goes before the settings object, as at the end of the process the configuration
        // goes first; here nothing posts any more, so this order is safe and frees the model's pointers.
        model.reset();
    }

    DecoderSettings& values() { return *settings->decoderSettings; }
    InstanceSettings& pushed() { return settings->config->settings; }
    // Numbers start at 1 and positions at 0: node(1) is params[0]. The number is not the
    // parameter's id, and it is not range-checked.
    Param* node(int number) { return model->params[static_cast<size_t>(number - 1)]; }
    Param* param(int id) { return model->getParam(id); }
    // The cast is unchecked, here as in enumParam and textParam: the id must belong to a parameter
    // of that type.
    PBool* boolParam(int id) { return static_cast<PBool*>(param(id)); }
    PFloat* floatParam(int id) { return model->getFloatParam(id); }
    PEnum* enumParam(int id) { return static_cast<PEnum*>(param(id)); }
    TextParam* textParam(int id) { return static_cast<TextParam*>(param(id)); }
    PInt* intParam(int id) { return model->getInt64Param(id); }

    void setText(int id, const std::string& text) {
        // setValue is given a writable buffer, so it works on a copy and the caller's text stays
        // unchanged.
        std::string copy = text;
        textParam(id)->setValue(copy.data());
    }
    void commit() { model->commitSettings(*settings); }
    void copy() {
        WalkArgs args = model->prepareWalk();
        model->copyParamsToSettings(*settings, args);
    }
    void refresh() { model->settleGuiState(*settings); }

    // Members are destroyed in reverse order, so the directory goes last, after the objects that
    // use it.
    testsupport::TempDir dir;
    std::unique_ptr<SonmarixParameters> settings;
    std::unique_ptr<RecordingTarget> target;
    std::unique_ptr<DecoderSettingsApplier> applier;
    ApplicationRoot root;
    OldSamples outputHistory;
    OldSamples detiltedHistory;
    std::unique_ptr<DecoderModel> model;
};

}  // namespace modeltest
