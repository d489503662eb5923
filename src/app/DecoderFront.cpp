#include "app/DecoderFront.h"

#include "app/ChainStandIns.h"
#include "app/FftSetupAdapter.h"
#include "audio/PortaudioWrapper.h"
#include "log/LogSetup.h"
#include "log/SettingsPaths.h"
#include "net/StreamKeys.h"

namespace {

std::shared_ptr<OldSamples> makeHistory() {
    auto history = std::make_shared<OldSamples>();
    history->rate.store(static_cast<float>(DecoderFront::kHistoryRate), std::memory_order_relaxed);
    return history;
}

}  // namespace

DecoderFront::DecoderFront(DecoderSettings* settings, const SettingsPaths* paths, SonmarixInstanceConfig* config,
                           DecoderFrontParts parts)
    : config(config),
      applier(*settings, *config, *this),
      settings(settings),
      makeSoundcardChain(std::move(parts.makeSoundcardChain)) {
    // A start refused for its paths says only why: it has no log folder, as it has no settings file.
    setUpLogSinks(*config, paths->logFolder, paths->refusal.empty());
    // The PortAudio worker reports to this configuration until the front goes.
    PortaudioWrapper::instance().attachConfig(config);

    ControllerParts controllerParts = std::move(parts.controller);
    if (controllerParts.fft == nullptr) {
        controllerParts.fft = &processFftSetup();
    }
    if (!controllerParts.makePlayer) {
        controllerParts.makePlayer = &makePlayerHandle;
    }
    auto makeReceiver = std::move(parts.makeReceiver);
    controllerParts.makeReceiver = [this, makeReceiver](std::shared_ptr<PlayerControl> player,
                                                        SonmarixInstanceConfig& cfg) -> std::unique_ptr<ReceiverControl> {
        std::unique_ptr<StreamReceiver> built = makeReceiver ? makeReceiver(std::move(player), cfg)
                                                             : std::make_unique<NetworkStreamReceiver>(cfg, std::move(player));
        receiver = built.get();
        return built;
    };
    // The hooks are in place before any sound-card callback can exist, and stay until the front goes: the
    // callback reads their slots without a lock. The configuration owns them; the front keeps the histories.
    outputHistory = makeHistory();
    detiltedHistory = makeHistory();
    config->sampleHooks[kOutputSampleHookSlot] = std::make_shared<HistorySampleHook>(outputHistory, kHistoryRate);
    config->sampleHooks[kDetiltedSampleHookSlot] = std::make_shared<HistorySampleHook>(detiltedHistory, kHistoryRate);

    // The controller's blocks are 64-byte aligned: its class-specific new gives them that alignment.
    controller = std::shared_ptr<SonmarixStandaloneDecoderController>(
        new SonmarixStandaloneDecoderController(config, std::move(controllerParts)));
    threadStarted = controller->start();
}

DecoderFront::~DecoderFront() {
    receiver = nullptr;
    controller.reset();
    if (PortaudioWrapper::instance().inAbandonedCall()) {
        config->logger().log(1, SonmarixLogger::kWarning,
                             "A sound-library call has not returned: the decoder ends without waiting for it");
    }
    PortaudioWrapper::instance().attachConfig(nullptr);
    // The controller's last lines are queued by now; the stop writes them out.
    config->logger().stop();
    detiltedHistory.reset();
    outputHistory.reset();
}

bool DecoderFront::isReady() const { return controller && controller->isReady() && threadStarted; }

std::string DecoderFront::startRefusal() const { return controller ? controller->startRefusal() : std::string(); }

void DecoderFront::setSoundcard(int32_t deviceIndex) {
    const bool gps = config->settings.settingFlags[kFlagGpsSyncedOutput].load(std::memory_order_relaxed);
    enum class Outcome { Rebuild, Kept, Moved, NotASoundcard };
    const Outcome outcome = controller->withChainLocked([&](SoundcardSink* sink, FmOutput*) {
        if (sink == nullptr || gps != controller->gpsOutputActive.load()) {
            return Outcome::Rebuild;
        }
        if (deviceIndex == kNoDeviceChosen) {
            // The settings name no device yet (switching on with GPS applies the clock before the device):
            // moving the running stream there would only break it until the device step moves it back.
            return Outcome::Kept;
        }
        return sink->changeDevice(deviceIndex) ? Outcome::Moved : Outcome::NotASoundcard;
    });
    if (outcome == Outcome::Kept) {
        return;
    }
    if (outcome == Outcome::Moved) {
        config->logger().log(1, SonmarixLogger::kInfo, "Changing soundcard to index {}", deviceIndex);
        return;
    }
    if (outcome == Outcome::NotASoundcard) {
        config->logger().log(1, SonmarixLogger::kCritical, "Attempt to change soundcard index when not using a soundcard!");
        return;
    }
    SoundcardChain chain = makeSoundcardChain
                               ? makeSoundcardChain(deviceIndex, gps, *config)
                               : makePortAudioSoundcardChain(deviceIndex, gps, *config, controller->player,
                                                             receiver != nullptr ? receiver->gpsMarkRing() : nullptr);
    controller->replaceSoundcardChain(std::move(chain.sink), std::move(chain.output), gps);
}

int32_t DecoderFront::defaultSourceId() { return receiver != nullptr ? receiver->defaultSourceId() : -1; }

bool DecoderFront::listenOnPort(int32_t sourceId, int32_t port) {
    return receiver != nullptr && receiver->listenOnPort(sourceId, port);
}

bool DecoderFront::subscribeMulticast(int32_t sourceId, const std::string& group, const std::string& interfaceAddress) {
    return receiver != nullptr && receiver->subscribeMulticast(sourceId, group, interfaceAddress);
}

void DecoderFront::requestEnable(bool on) { controller->requestEnable(on); }

bool DecoderFront::setNextStreamKey(const std::string& text, std::string& fault) {
    return ::setNextStreamKey(*config, text, &fault);
}

std::string DecoderFront::deriveStreamKey(const std::string& password) { return ::deriveStreamKey(*config, password); }
