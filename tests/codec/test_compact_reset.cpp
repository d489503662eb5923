// A version-3 reset packet in the 33-byte compact form, as the stream source sends it, taken apart by
// reception and decoded: the same as the full form with seed bytes 12 to 15 of both channels zero.
#include <gtest/gtest.h>

#include "CodecTestSupport.h"
#include "Datagram.h"
#include "TestEncoder.h"
#include "codec/SonmarixBlockDecoder.h"
#include "net/ZQPHeader.h"

// Builds a reset datagram in the short form, parses its header, splits its body and resets a
// decoder from the result. A second decoder then gets the encoder's own block, and both must end
// in bit-identical float state. Each step feeds the next: the header length locates the body, the
// split restores the full block layout, and that block fills the packet the decoder reads.
TEST(CompactReset, ReceptionExpandsItAndTheDecoderTakesItAsTheFullForm) {
    auto config = codectest::quietConfig();
    auto buffer = std::make_unique<DecodedMpxBuffer>();
    SonmarixBlockDecoder decoder(*config, *buffer, false);

    codectest::TestEncoder encoder(3, 256, 0x40);
    for (int c = 0; c < 2; ++c) {
        // The seeds run from 100 to 206, so bytes 12 to 15 are nonzero here and zeros found there
        // after the split must come from the expansion.
        for (int k = 0; k < 16; ++k) encoder.block[5 + 18 * c + k] = static_cast<uint8_t>(100 + 7 * k + c);
    }
    std::vector<float> ch(320, 0.1f);
    const auto payload = encoder.encode(ch.data(), ch.data(), ch.data(), 320, 0);

    streamgen::NormalHeaderFields fields;
    fields.version = 3;
    fields.timestamp = 4000;
    fields.duration = 1600;
    streamgen::ResetBodyFields body;
    std::copy(encoder.block.begin(), encoder.block.end(), body.block.begin());
    body.shortForm = true;
    body.extra = true;
    body.extraCode = 48;   // expands to 64
    body.extraWord = 300;
    const streamgen::Bytes datagram = streamgen::buildResetPacket(fields, body, payload);

    ZQP::Header header;
    ASSERT_EQ(ZQP::parseHeader(datagram.data(), static_cast<uint32_t>(datagram.size()), header), ZQP::HeaderStatus::kOk);
    ZQP::ResetBody reset;
    uint32_t needed = 0;
    ASSERT_EQ(ZQP::splitResetBody(datagram.data() + header.headerLength,
                                  static_cast<uint32_t>(datagram.size()) - header.headerLength, 3, reset, needed),
              ZQP::BodyStatus::kOk);
    // The full block takes 5 + 2 * 18 = 41 bytes; without four seeds per channel 33 remain, and
    // the extra code and word add three.
    EXPECT_EQ(reset.payloadOffset, 33u + 3u);
    for (int c = 0; c < 2; ++c) {
        for (int k = 12; k < 16; ++k) EXPECT_EQ(reset.block[5 + 18 * c + k], 0) << c << " " << k;
        // Byte 16 lies behind the omitted seeds, so this fails if the split does not move later
        // bytes back to their full-form places.
        EXPECT_EQ(reset.block[5 + 18 * c + 16], encoder.block[5 + 18 * c + 16]);
    }
    EXPECT_EQ(reset.extraFactor, 64u);

    StreamPacket packet = codectest::makePacket(3, 4000, 1600, payload, reset.block);
    packet.headerLength = header.headerLength;
    packet.extraPresent = reset.extraPresent;
    packet.extraFactor = reset.extraFactor;
    packet.extraWord = reset.extraWord;
    DecodingContext context;
    context.free = false;
    context.expectedTimestamp = 4000;
    decoder.reset(packet, context);
    EXPECT_FALSE(context.error);
    // The same reset in the full form, whatever its seed bytes 12..15 say, gives the same state.
    auto otherBuffer = std::make_unique<DecodedMpxBuffer>();
    SonmarixBlockDecoder full(*config, *otherBuffer, false);
    // The copy keeps the payload, timestamp and extra fields, so that only the block can make the
    // two resets differ.
    StreamPacket fullPacket = packet;
    std::copy(encoder.block.begin(), encoder.block.end(), fullPacket.resetParameters);
    DecodingContext fullContext;
    fullContext.free = false;
    fullContext.expectedTimestamp = 4000;
    full.reset(fullPacket, fullContext);
    EXPECT_FALSE(fullContext.error);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(std::memcmp(decoder.streamState(0).floatCodec.histories[c].ring,
                              full.streamState(0).floatCodec.histories[c].ring, 320 * sizeof(float)),
                  0);
        EXPECT_EQ(decoder.streamState(0).floatCodec.steps[c].gain, full.streamState(0).floatCodec.steps[c].gain);
    }
    EXPECT_TRUE(config->runtime.frameVariant.load());
    // The expanded factor scales the smallest step: 64 * 2^-15 is 2^-9, exact in a float, so plain
    // equality holds.
    EXPECT_EQ(decoder.floatDecoder()->channelQuantizer(0).minStep, 64 * 0x1p-15f);
    EXPECT_EQ(decoder.streamState(0).extensionBitrate, 300u);
}
