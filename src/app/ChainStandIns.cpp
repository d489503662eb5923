/*
 * Joins the player, the network receiver and the sound-card output into the chain that the
 * controller starts and stops. The controller sees only a PlayerControl handle; playerOf recovers
 * the shared player from it for both the receiver and the FM output. Decoded blocks go through the
 * playout thread into that player, whose callback reports the played position back to the
 * receiver. The sound-card factories return a sink and an output as a pair.
 */
#include "app/ChainStandIns.h"

#include "app/ControllerFamily.h"
#include "audio/GpsSynchronisedOutput.h"
#include "log/SonmarixInstanceConfig.h"

// Members are initialised in the order the header declares them, which this list relies on: the
// decoder refers to the decoded buffer, the playout to the player and buffer, and the receiver to
// the decoder and playout.
NetworkStreamReceiver::NetworkStreamReceiver(SonmarixInstanceConfig& config, std::shared_ptr<PlayerControl> handle)
    : decoded(std::make_unique<DecodedMpxBuffer>()),
      decoder(std::make_unique<SonmarixBlockDecoder>(config, *decoded)),
      player(playerOf(handle)),
      playout(player ? std::make_unique<PlayoutThread>(config, player, *decoded) : nullptr),
      receiver(std::make_unique<SonmarixReceiver>(config, *decoder, playout.get())) {
    if (player) {
        // Captures a plain pointer to the receiver, so the callback is valid only while this
        // object lives.
        player->playbackCallback = [network = receiver.get()](Timestamp t, uint32_t count, bool complete) {
            network->onSamplesPlayed(t, count, complete);
        };
    }
}

// The receiver's threads call the decoder and the playout, so the receiver goes first; the FM output that
// calls the player's playback callback is stopped before any receiver is destroyed.
NetworkStreamReceiver::~NetworkStreamReceiver() {
    // The player is shared and may outlive this object, so the callback is removed before the
    // receiver it points to is destroyed.
    if (player) {
        player->playbackCallback = nullptr;
    }
    receiver.reset();
}

PlayerHandle::PlayerHandle(SonmarixInstanceConfig& config) : player(std::make_shared<SonmarixPlayer>(config)) {
    monitor = std::make_unique<MonitorAttachment>(config, *player);
}

PlayerHandle::~PlayerHandle() { monitor.reset(); }

std::shared_ptr<PlayerControl> makePlayerHandle(SonmarixInstanceConfig& config) {
    auto handle = std::make_shared<PlayerHandle>(config);
    if (!handle->player->isUsable()) {
        return nullptr;  // the output buffer logged why
    }
    return handle;
}

// Null for an empty handle and also for a PlayerControl of another class, since the dynamic_cast
// yields null in both cases.
std::shared_ptr<SonmarixPlayer> playerOf(const std::shared_ptr<PlayerControl>& handle) {
    auto* h = dynamic_cast<PlayerHandle*>(handle.get());
    return h != nullptr ? h->player : nullptr;
}

SoundcardChain makeNoAudioSoundcardChain(int32_t deviceIndex, bool gpsSynchronised, SonmarixInstanceConfig& config) {
    config.logger().log(1, SonmarixLogger::kInfo,
                        "No sound-card output in this build: FM output device {} ({}) is not opened", deviceIndex,
                        gpsSynchronised ? "GPS time" : "stream clock");
    SoundcardChain chain;
    chain.sink = std::make_unique<NoAudioSoundcardSink>(deviceIndex);
    chain.output = std::make_unique<NoAudioFmOutput>();
    return chain;
}

PortAudioSoundcardSink::PortAudioSoundcardSink(std::unique_ptr<PortAudioSoundcardStream> soundcardStream,
                                               SonmarixInstanceConfig& config)
    : stream(std::move(soundcardStream)) {
    // The controller thread leaves its loop; the process goes on running.
    stream->onExitOnFailure = [&config] {
        // The controller is looked up when the failure happens, not when the sink is built; if
        // none is registered then, nothing is stopped. The configuration is captured by reference
        // and must outlive the stream.
        if (SonmarixStandaloneController* controller = config.controller.load()) {
            controller->stop();
        }
    };
}

bool PortAudioSoundcardSink::setExitOnFailure(bool exitOnFailure) {
    stream->exitOnFailure.store(exitOnFailure);
    return true;
}

bool PortAudioSoundcardSink::changeDevice(int deviceIndex) {
    // The index is stored before the restart so that the reopened stream finds the new device.
    stream->deviceIndex.store(deviceIndex);
    stream->restart();
    return true;
}

SoundcardChain makePortAudioSoundcardChain(int32_t deviceIndex, bool gpsSynchronised, SonmarixInstanceConfig& config,
                                           const std::shared_ptr<PlayerControl>& player,
                                           std::shared_ptr<GpsMarkRing> gpsMarks) {
    std::shared_ptr<MpxSampleSource> source;
    if (std::shared_ptr<SonmarixPlayer> p = playerOf(player)) {
        source = std::make_shared<PlayerSampleSource>(std::move(p));
    }
    FmOutputChain built = buildFmOutputChain(deviceIndex, gpsSynchronised, config, std::move(source));
    // The cast gives null for an output on the stream clock, which then ignores the marks.
    if (auto* gps = dynamic_cast<GpsSyncedSoundcardOutput*>(built.output.get()); gps != nullptr && gpsMarks) {
        gps->setStreamGpsMarks(std::move(gpsMarks));
    }
    SoundcardChain chain;
    // Both halves are needed: if either is absent, the other is dropped and the chain is returned
    // empty.
    if (built.stream && built.output) {
        chain.sink = std::make_unique<PortAudioSoundcardSink>(std::move(built.stream), config);
        chain.output = std::make_unique<PortAudioFmOutput>(std::move(built.output));
    }
    return chain;
}
