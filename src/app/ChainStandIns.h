#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "app/DecoderFront.h"
#include "app/MonitorAttachment.h"
#include "audio/FmOutputChain.h"
#include "audio/MpxSampleSource.h"
#include "codec/DecodedMpxBuffer.h"
#include "codec/SonmarixBlockDecoder.h"
#include "net/BlockDecoder.h"
#include "net/SonmarixReceiver.h"
#include "playout/PlayoutThread.h"
#include "playout/SonmarixPlayer.h"

// The chain as the decoder front builds it by default: the network receiver with its stream decoder and
// playout thread, and the sound-card pairs. Tests replace any of them through DecoderFrontParts.

// The network receiver: UDP sources, the receive and processing threads, protection, the timestamp
// window and recovery, with the stream decoder writing the decoded ring and its block queue, and the
// playout thread taking the blocks from it. The configuration's status object must exist before it is built.
class NetworkStreamReceiver final : public StreamReceiver {
public:
    // With a player (a PlayerHandle), the receiver's playout thread plays the decoded blocks into it and
    // the player reports the playback position back; without one no playout thread runs.
    explicit NetworkStreamReceiver(SonmarixInstanceConfig& config, std::shared_ptr<PlayerControl> player = {});
    ~NetworkStreamReceiver() override;

    void start() override { receiver->start(); }
    void stop() override { receiver->stop(); }
    int32_t defaultSourceId() override { return receiver->defaultSourceId(); }
    bool listenOnPort(int32_t sourceId, int32_t port) override { return receiver->listenOnPort(sourceId, port); }
    // False only when no source has the id: the source reports a failed join itself.
    bool subscribeMulticast(int32_t sourceId, const std::string& group, const std::string& interfaceAddress) override {
        return receiver->subscribeMulticast(sourceId, group, interfaceAddress) !=
               Networking::MulticastChange::noSuchSource;
    }

    SonmarixReceiver& network() { return *receiver; }
    std::shared_ptr<GpsMarkRing> gpsMarkRing() override { return receiver->gpsMarkRing(); }
    // The decoded ring and block queue that playout reads.
    DecodedMpxBuffer& decodedBuffer() { return *decoded; }
    SonmarixBlockDecoder& streamDecoder() { return *decoder; }

private:
    std::unique_ptr<DecodedMpxBuffer> decoded;
    std::unique_ptr<SonmarixBlockDecoder> decoder;
    std::shared_ptr<SonmarixPlayer> player;
    std::unique_ptr<PlayoutThread> playout;
    std::unique_ptr<SonmarixReceiver> receiver;
};

// The player as the controller holds it, with the monitor sound card attached. The attachment is built
// after the player and goes first.
class PlayerHandle final : public PlayerControl {
public:
    // Throws std::bad_alloc when a part of the player cannot be allocated.
    explicit PlayerHandle(SonmarixInstanceConfig& config);
    ~PlayerHandle() override;

    const std::shared_ptr<SonmarixPlayer> player;
    std::unique_ptr<MonitorAttachment> monitor;
};

// The process's player; null (logged) when its output buffer could not be reserved.
std::shared_ptr<PlayerControl> makePlayerHandle(SonmarixInstanceConfig& config);

// The player behind a handle made by makePlayerHandle, or null.
std::shared_ptr<SonmarixPlayer> playerOf(const std::shared_ptr<PlayerControl>& handle);

// What the FM output reads: the player's samples, stream speed and output buffer fill.
class PlayerSampleSource final : public MpxSampleSource {
public:
    explicit PlayerSampleSource(std::shared_ptr<SonmarixPlayer> player) : player(std::move(player)) {}
    int64_t getSamples(float* out, int count) override {
        return player->getSamples(out, static_cast<uint32_t>(count < 0 ? 0 : count));
    }
    double getStreamSpeed() const override { return player->getStreamSpeed(); }
    uint32_t getFill() const override { return player->outputBuffer().getFill(); }
    int32_t bufferSampleRate() const override { return 192000; }
    void setFillControl(bool on) override { player->outputBuffer().setFillControl(on); }
    void placeReaderBehindWriter(double gapSeconds) override {
        player->outputBuffer().placeReaderBehindWriter(gapSeconds);
    }
    void skipLostCardTime(uint32_t samples, double lostSeconds) override {
        player->outputBuffer().skipLostCardTime(samples, lostSeconds);
    }
    void standInForPlayed(uint32_t samples) override { player->outputBuffer().standInForPlayed(samples); }
    void keepReaderOnTimeLine(bool on) override { player->outputBuffer().keepReaderOnTimeLine(on); }
    uint32_t readerPlacements() const override { return player->outputBuffer().readerPlacements(); }

private:
    std::shared_ptr<SonmarixPlayer> player;
};

// The sound-card pair of a build without sound-card output: starting and stopping do nothing, so that the
// controller can run the receiver; the device chosen is only remembered.
class NoAudioSoundcardSink final : public SoundcardSink {
public:
    explicit NoAudioSoundcardSink(int32_t deviceIndex) : device(deviceIndex) {}
    void start() override { started.store(true); }
    void stop() override { started.store(false); }
    bool setExitOnFailure(bool) override { return true; }
    bool changeDevice(int deviceIndex) override {
        device.store(deviceIndex);
        return true;
    }
    int32_t deviceIndex() const { return device.load(); }
    bool isStarted() const { return started.load(); }

private:
    std::atomic<int32_t> device;
    std::atomic<bool> started{false};
};

class NoAudioFmOutput final : public FmOutput {
public:
    void start() override {}
    void stop() override {}
};

// The stand-in pair; logs once per pair at info that the device is not opened.
SoundcardChain makeNoAudioSoundcardChain(int32_t deviceIndex, bool gpsSynchronised, SonmarixInstanceConfig& config);

// The FM output's sound-card stream as the controller drives it: started, stopped, moved to another
// device; a stream that fails to open four times may end the controller thread.
class PortAudioSoundcardSink final : public SoundcardSink {
public:
    PortAudioSoundcardSink(std::unique_ptr<PortAudioSoundcardStream> stream, SonmarixInstanceConfig& config);
    void start() override { stream->start(); }
    void stop() override { stream->stop(); }
    bool setExitOnFailure(bool exitOnFailure) override;
    bool changeDevice(int deviceIndex) override;
    PortAudioSoundcardStream& soundcardStream() { return *stream; }

private:
    std::unique_ptr<PortAudioSoundcardStream> stream;
};

// The FM output (stream clock or GPS time) on that stream.
class PortAudioFmOutput final : public FmOutput {
public:
    explicit PortAudioFmOutput(std::unique_ptr<MPXSoundcardOutput> output) : output(std::move(output)) {}
    void start() override { output->start(); }
    void stop() override { output->stop(); }
    MPXSoundcardOutput& fmOutput() { return *output; }

private:
    std::unique_ptr<MPXSoundcardOutput> output;
};

// The real pair on the PortAudio device, reading the player behind the handle (silence without one).
// When the output cannot be allocated the pair is left unbuilt (both null, reported).
// A GPS-synchronised output reads the stream's marks from gpsMarks (none: it never aligns to GPS).
SoundcardChain makePortAudioSoundcardChain(int32_t deviceIndex, bool gpsSynchronised, SonmarixInstanceConfig& config,
                                           const std::shared_ptr<PlayerControl>& player,
                                           std::shared_ptr<GpsMarkRing> gpsMarks = nullptr);
