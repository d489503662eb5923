// The stream decoder behind packet intake: each input is a reset packet (its 41-byte block and its flags
// from the input) followed by data packets whose headers and payloads come from the input. Whatever the
// bytes, a packet is decoded or refused; nothing reads or writes outside its buffers.
//
// Input: version byte (low two bits), the 41-byte reset block, then packets until the input ends: a u16
// duration, a flags byte (bit 0 difference coded, bit 1 no quadrature, bit 2 rate extension on the reset,
// bit 3 send it as the reset packet's own payload), a u16 payload length and the payload bytes.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "FuzzInput.h"
#include "codec/DecodedMpxBuffer.h"
#include "codec/SonmarixBlockDecoder.h"
#include "log/SettingsPaths.h"
#include "log/SonmarixInstanceConfig.h"

namespace {

struct Harness {
    Harness() {
        // Log texts are still formatted, so a format fault in a failure path shows.
        config->logger().addSink(std::make_shared<fuzzing::DiscardingSink>());
        config->logger().enable();
    }
    std::unique_ptr<SonmarixInstanceConfig> config =
        std::make_unique<SonmarixInstanceConfig>([](SettingsPaths&) {});
    std::unique_ptr<DecodedMpxBuffer> buffer = std::make_unique<DecodedMpxBuffer>();
    // Serial decoding: the same code paths as the workers, without a thread per input.
    std::unique_ptr<SonmarixBlockDecoder> decoder = std::make_unique<SonmarixBlockDecoder>(*config, *buffer, false);
};

Harness& harness() {
    static Harness instance;
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Harness& h = harness();
    fuzzing::FuzzInput input(data, size);
    StreamPacket packet;
    std::memset(&packet, 0, sizeof(packet));
    packet.version = input.u8() & 3u;
    for (uint8_t& b : packet.resetParameters) b = input.u8();
    packet.headerLength = 8;
    packet.gain = 1.0f;
    packet.extraFactor = 1;

    DecodingContext context;
    context.index = static_cast<int32_t>(size % SonmarixBlockDecoder::kPathCount);
    context.free = false;
    bool first = true;
    Timestamp timestamp = 1000;
    context.expectedTimestamp = timestamp;
    while (!input.empty()) {
        packet.duration = input.u16();
        const uint8_t flags = input.u8();
        packet.differenceCoded = (flags & 1) != 0;
        packet.noQuadrature = (flags & 2) != 0;
        packet.extraPresent = (flags & 4) != 0;
        packet.extraFactor = packet.extraPresent ? input.u8() : 1;
        packet.extraWord = packet.extraPresent ? input.u16() : 0;
        const uint16_t length = static_cast<uint16_t>(input.u16() % (kDatagramCapacity + 1));
        const auto payload = input.bytes(length);
        std::memset(packet.payload, 0, sizeof(packet.payload));
        if (!payload.empty()) {
            std::memcpy(packet.payload, payload.data(), payload.size());
        }
        packet.payloadSize = static_cast<uint32_t>(payload.size());
        packet.timestamp = context.expectedTimestamp;
        const Timestamp before = context.expectedTimestamp;
        if (first) {
            packet.reset = true;
            h.decoder->reset(packet, context);
            first = false;
        } else {
            packet.reset = false;
            h.decoder->decodePacket(packet, context);
        }
        // A decoded packet moves the path on by its duration; a refused one leaves it where it was.
        const Timestamp expected = context.error ? before : ((before + packet.duration) & kTimestampMask);
        if (context.expectedTimestamp != expected) {
            std::fprintf(stderr, "expected timestamp %llu, found %llu\n", static_cast<unsigned long long>(expected),
                         static_cast<unsigned long long>(context.expectedTimestamp));
            __builtin_trap();
        }
        if (context.error) {
            break;
        }
    }
    h.buffer->clearQueue();
    return 0;
}
