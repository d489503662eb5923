#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "app/DecoderFront.h"
#include "net/BlockDecoder.h"
#include "net/SonmarixReceiver.h"

// The parts of the chain that the decoder runs with while their own subsystems are not in this build:
// the network receiver without a stream decoder or playout, and a sound-card pair that opens no device.
// Each is replaced by the real part through DecoderFrontParts once that part exists.

// Stands in for the stream decoder: every packet handed to it is refused as undecodable (the path is
// marked failed), and the first one is logged once at warning.
class UndecodedStreamDecoder final : public BlockDecoder {
public:
    explicit UndecodedStreamDecoder(SonmarixInstanceConfig& config) : config(config) {}
    void reset(const StreamPacket& packet, DecodingContext& context) override;
    void decodePacket(const StreamPacket& packet, DecodingContext& context) override;

private:
    void refuse(DecodingContext& context);

    SonmarixInstanceConfig& config;
    std::atomic<bool> reported{false};
};

// The network receiver: UDP sources, the receive and processing threads, protection, the timestamp
// window and recovery, with no stream decoder and no playout behind it yet. The configuration's status
// object must exist before it is built.
class NetworkStreamReceiver final : public StreamReceiver {
public:
    explicit NetworkStreamReceiver(SonmarixInstanceConfig& config);
    ~NetworkStreamReceiver() override;

    void start() override { receiver->start(); }
    void stop() override { receiver->stop(); }
    int32_t defaultSourceId() override { return receiver->defaultSourceId(); }
    bool listenOnPort(int32_t sourceId, int32_t port) override { return receiver->listenOnPort(sourceId, port); }
    bool subscribeMulticast(int32_t sourceId, const std::string& group, const std::string& interfaceAddress) override {
        return receiver->subscribeMulticast(sourceId, group, interfaceAddress);
    }

    SonmarixReceiver& network() { return *receiver; }

private:
    UndecodedStreamDecoder decoder;
    std::unique_ptr<SonmarixReceiver> receiver;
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
