#include "app/ChainStandIns.h"

#include "log/SonmarixInstanceConfig.h"

void UndecodedStreamDecoder::reset(const StreamPacket&, DecodingContext& context) { refuse(context); }

void UndecodedStreamDecoder::decodePacket(const StreamPacket&, DecodingContext& context) { refuse(context); }

void UndecodedStreamDecoder::refuse(DecodingContext& context) {
    context.error = true;
    if (!reported.exchange(true)) {
        config.logger().log(1, SonmarixLogger::kWarning, "No stream decoder in this build: packets are not decoded");
    }
}

NetworkStreamReceiver::NetworkStreamReceiver(SonmarixInstanceConfig& config)
    : decoder(config), receiver(std::make_unique<SonmarixReceiver>(config, decoder)) {}

// The receiver's threads call the decoder, so the receiver goes first.
NetworkStreamReceiver::~NetworkStreamReceiver() { receiver.reset(); }

SoundcardChain makeNoAudioSoundcardChain(int32_t deviceIndex, bool gpsSynchronised, SonmarixInstanceConfig& config) {
    config.logger().log(1, SonmarixLogger::kInfo,
                        "No sound-card output in this build: FM output device {} ({}) is not opened", deviceIndex,
                        gpsSynchronised ? "GPS time" : "stream clock");
    SoundcardChain chain;
    chain.sink = std::make_unique<NoAudioSoundcardSink>(deviceIndex);
    chain.output = std::make_unique<NoAudioFmOutput>();
    return chain;
}
