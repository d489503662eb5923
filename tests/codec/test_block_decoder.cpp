// Packets through the block decoder: round trips with the test encoder for every version, the worker
// and serial paths, the reset rules, and damaged packets.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "CodecTestSupport.h"
#include "TestEncoder.h"
#include "codec/SonmarixBlockDecoder.h"

using namespace codectest;

namespace {

constexpr uint32_t kDuration = 1600;  // 320 values per channel
// Only every fifth ring entry carries a value, so a duration converts exactly only as a multiple
// of five: 1600 / 5 = 320.
constexpr uint32_t kValues = kDuration / 5;

struct Signal {
    std::vector<float> ch1, ch2, quad;
};

// Each value depends only on `i + offset`, so a test can regenerate what was encoded instead of
// keeping it. With offset `p * kValues` the packets join without a phase jump: packet 2 starts at
// index 640, right after packet 1's last index, 639.
Signal makeSignal(uint32_t count, uint32_t offset) {
    Signal s;
    for (uint32_t i = 0; i < count; ++i) {
        // 38400 values per second at five timestamp units per value makes 192000 units per second;
        // one packet of 320 values lasts about 8.3 ms.
        const double t = static_cast<double>(i + offset) / 38400.0;
        s.ch1.push_back(static_cast<float>(0.4 * std::sin(2 * M_PI * 440 * t) + 0.1 * std::sin(2 * M_PI * 1250 * t)));
        s.ch2.push_back(static_cast<float>(0.3 * std::sin(2 * M_PI * 660 * t + 0.5)));
        s.quad.push_back(static_cast<float>(0.05 * std::sin(2 * M_PI * 300 * t)));
    }
    return s;
}

// A stream of one reset packet and further data packets, as the test encoder makes it.
std::vector<StreamPacket> makeStream(uint32_t version, uint16_t bitrate, uint32_t packets, Timestamp start,
                                     uint8_t flags = 0, bool differenceCoded = false,
                                     std::unique_ptr<TestEncoder>* keep = nullptr) {
    // One encoder serves the whole stream because its state runs on from packet to packet. The
    // packets therefore have to be decoded in order, starting with the first.
    auto encoder = std::make_unique<TestEncoder>(version, bitrate, flags);
    std::vector<StreamPacket> stream;
    for (uint32_t p = 0; p < packets; ++p) {
        const Signal s = makeSignal(kValues, p * kValues);
        const auto payload = encoder->encode(s.ch1.data(), s.ch2.data(), s.quad.data(), kValues, 8, differenceCoded);
        // Only packet 0 gets the encoder's parameter block, which is what makes it the reset
        // packet; the others pass null. Start times advance by `kDuration`, so with a start of
        // 96000 packet 2 begins at 99200.
        stream.push_back(makePacket(version, timestampAdd(start, static_cast<uint64_t>(p) * kDuration), kDuration,
                                    payload, p == 0 ? encoder->block.data() : nullptr, differenceCoded));
    }
    // Handed over after the last packet, so the caller sees the encoder's final state, the one a
    // decoder should have reached after the same packets.
    if (keep != nullptr) {
        *keep = std::move(encoder);
    }
    return stream;
}

// Builds a context as if a stream already held it: not free, and expecting `timestamp` next.
// `index` selects the decoder's per-stream state, so two streams on one decoder need different
// indices.
DecodingContext claimed(int32_t index, Timestamp timestamp) {
    DecodingContext context;
    context.index = index;
    context.free = false;
    context.expectedTimestamp = timestamp;
    return context;
}

// A reset packet carries a payload too, and `reset` decodes it, which is why six packets fed
// through here count as six decoded blocks.
void feed(SonmarixBlockDecoder& decoder, const std::vector<StreamPacket>& stream, DecodingContext& context) {
    for (const StreamPacket& packet : stream) {
        if (packet.reset) {
            decoder.reset(packet, context);
        } else {
            decoder.decodePacket(packet, context);
        }
    }
}

// `ring` counts entries, not bytes. The comparison is by bit pattern, so +0.0 and -0.0 differ, and
// equal contents with a different write position do not pass.
template <typename T>
bool sameHistory(const codec::PredictorHistory<T>& a, const codec::PredictorHistory<T>& b, uint32_t ring) {
    return std::memcmp(a.ring, b.ring, ring * sizeof(T)) == 0 && a.writePos == b.writePos;
}

}  // namespace

// Outside the anonymous namespace: the test classes derived from it are not, and a unity build would
// otherwise warn that they have a base of internal linkage.
class BlockDecoderTest : public ::testing::TestWithParam<uint32_t> {
protected:
    // Clears the last known bitrate, so each test has to take it from its own reset packet.
    void SetUp() override { config->runtime.streamBitrate.store(0); }
    // Decoders are built on references to `config` and `buffer`. As locals of the test body they
    // are destroyed before these members, so the references stay valid.
    std::unique_ptr<SonmarixInstanceConfig> config = quietConfig();
    std::unique_ptr<DecodedMpxBuffer> buffer = std::make_unique<DecodedMpxBuffer>();
};

TEST_P(BlockDecoderTest, RoundTripTracksTheEncoderExactly) {
    const uint32_t version = GetParam();
    const uint16_t bitrate = version == 3 ? 1000 : 576;
    std::unique_ptr<TestEncoder> encoder;
    const auto stream = makeStream(version, bitrate, 6, 96000, 0, false, &encoder);
    SonmarixBlockDecoder decoder(*config, *buffer, /*withWorkers=*/false);
    // A slot other than 0 shows that the state is picked by the context's index; `streamState(3)`
    // below has to be the same slot.
    DecodingContext context = claimed(3, 96000);
    feed(decoder, stream, context);
    EXPECT_FALSE(context.error);
    EXPECT_EQ(decoder.decodedCount(), 6u);
    EXPECT_EQ(decoder.failedCount(), 0u);
    EXPECT_EQ(context.expectedTimestamp, 96000u + 6 * kDuration);
    EXPECT_EQ(buffer->queuedCount(), 6u);

    // The decoder's history, energies and gains are the encoder's, bit for bit.
    codec::StreamCodecState& decoded = decoder.streamState(3);
    // Version 3 keeps its state in the float codec with 320 ring entries, the other versions in
    // the double codec with 128. Exact equality is required because prediction feeds on this
    // state, and a small difference would carry into later packets.
    for (int c = 0; c < 3; ++c) {
        if (version == 3) {
            EXPECT_TRUE(sameHistory(decoded.floatCodec.histories[c], encoder->state->floatCodec.histories[c], 320));
            EXPECT_EQ(decoded.floatCodec.steps[c].energy, encoder->state->floatCodec.steps[c].energy);
            EXPECT_EQ(decoded.floatCodec.steps[c].gain, encoder->state->floatCodec.steps[c].gain);
        } else {
            EXPECT_TRUE(sameHistory(decoded.doubleCodec.histories[c], encoder->state->doubleCodec.histories[c], 128));
            EXPECT_EQ(decoded.doubleCodec.steps[c].energy, encoder->state->doubleCodec.steps[c].energy);
            EXPECT_EQ(decoded.doubleCodec.steps[c].gain, encoder->state->doubleCodec.steps[c].gain);
        }
    }
    EXPECT_EQ(decoded.bitReservoir, encoder->state->bitReservoir);

    // The ring holds the values at every fifth entry, zeros between; the records come out in order.
    DecodedBlockInfo info;
    std::vector<float> planes[5];
    // The -1.0 fill makes an entry that `takeBlock` leaves unwritten fail the zero check below.
    // 4096 entries leave room for the 1600 of one block.
    for (auto& p : planes) p.assign(4096, -1.0f);
    const std::array<float*, 5> destination{planes[0].data(), planes[1].data(), planes[2].data(), planes[3].data(),
                                            planes[4].data()};
    double signal = 0;
    double noise = 0;
    for (uint32_t p = 0; p < 6; ++p) {
        ASSERT_TRUE(buffer->takeBlock(info, destination, 4096));
        EXPECT_EQ(info.timestamp, 96000u + p * kDuration);
        EXPECT_EQ(info.sampleCount, kDuration);
        EXPECT_EQ(info.endTimestamp, 96000u + (p + 1) * kDuration);
        EXPECT_EQ(info.rds.count, 5u);
        EXPECT_TRUE(info.rds.headerBit7);
        EXPECT_EQ(info.rds.phase, 0.25f);
        // The expected value repeats the scaling in single precision because the comparison is
        // exact: 0x1234 is 4660, and 4660 / 65535 is about 0.0711.
        EXPECT_EQ(info.pilotPhase, static_cast<float>(0x1234) / 65535.0f);
        EXPECT_EQ(info.rdsGain, (100.0f / 255.0f) * 0.09f);
        const Signal s = makeSignal(kValues, p * kValues);
        for (uint32_t k = 0; k < kDuration; ++k) {
            if (k % 5 != 0) {
                for (auto& plane : planes) ASSERT_EQ(plane[k], 0.0f);
            }
        }
        // The two blocks nearest the reset are left out of the ratio. The sums cover packets 2 to
        // 5, 4 * 320 = 1280 values of the first channel.
        if (p >= 2) {
            for (uint32_t i = 0; i < kValues; ++i) {
                signal += s.ch1[i] * s.ch1[i];
                noise += (planes[0][5 * i] - s.ch1[i]) * (planes[0][5 * i] - s.ch1[i]);
            }
        }
    }
    // The floor on `noise` avoids a division by zero if the output matches exactly. Above 20 dB
    // means the error energy is below a hundredth of the signal's.
    const double snr = 10.0 * std::log10(signal / std::max(noise, 1e-30));
    EXPECT_GT(snr, 20.0) << "version " << version;
}

TEST_P(BlockDecoderTest, WorkerAndSerialPathsGiveIdenticalPlanes) {
    const uint32_t version = GetParam();
    const auto stream = makeStream(version, 448, 4, 5000, 0, true);
    // Both decoders write at the same timestamps, so each needs its own buffer; in a shared one
    // the second would overwrite the first and the comparison would prove nothing.
    auto otherBuffer = std::make_unique<DecodedMpxBuffer>();
    SonmarixBlockDecoder parallel(*config, *buffer, true);
    SonmarixBlockDecoder serial(*config, *otherBuffer, false);
    DecodingContext a = claimed(0, 5000);
    DecodingContext b = claimed(0, 5000);
    feed(parallel, stream, a);
    feed(serial, stream, b);
    EXPECT_EQ(parallel.decodedCount(), 4u);
    EXPECT_EQ(serial.decodedCount(), 4u);
    for (uint32_t p = 0; p < 5; ++p) {
        // The ring is indexed by timestamp here, so the stream starts at entry 5000 and its four
        // packets span 6400 entries, up to 11400. Comparing bytes also catches differences in the
        // sign of zero.
        EXPECT_EQ(std::memcmp(buffer->ring().plane(p) + 5000, otherBuffer->ring().plane(p) + 5000,
                              4 * kDuration * sizeof(float)),
                  0)
            << "plane " << p;
    }
}

// Versions 0 to 2 run the double codec and 3 the float codec, so both branches of the
// parameterised tests are exercised.
INSTANTIATE_TEST_SUITE_P(Versions, BlockDecoderTest, ::testing::Values(0u, 1u, 2u, 3u));

TEST(BlockDecoderResets, BitrateZeroUsesTheLastKnownOneAndFailsWithoutOne) {
    auto config = quietConfig();
    auto buffer = std::make_unique<DecodedMpxBuffer>();
    SonmarixBlockDecoder decoder(*config, *buffer, false);
    auto stream = makeStream(3, 400, 1, 0);
    // These two bytes hold the bitrate. The payload is still the one encoded at 400, so it decodes
    // only if the decoder obtains that same value elsewhere.
    stream[0].resetParameters[2] = 0;
    stream[0].resetParameters[3] = 0;
    DecodingContext first = claimed(1, 0);
    decoder.reset(stream[0], first);
    EXPECT_TRUE(first.error);
    EXPECT_EQ(decoder.failedCount(), 1u);

    config->runtime.streamBitrate.store(400);
    // A new context is needed because the failed reset left the first one in error.
    DecodingContext second = claimed(2, 0);
    decoder.reset(stream[0], second);
    EXPECT_FALSE(second.error);
    EXPECT_EQ(second.bitrate, 400);
    EXPECT_EQ(config->runtime.streamBitrate.load(), 400);
}

TEST(BlockDecoderResets, AnotherFamilyReplacesTheDecoderAndOrphanedPacketsDecodeToSilence) {
    auto config = quietConfig();
    auto buffer = std::make_unique<DecodedMpxBuffer>();
    SonmarixBlockDecoder decoder(*config, *buffer, true);
    const auto v3 = makeStream(3, 400, 3, 0);
    const auto v1 = makeStream(1, 400, 1, 1000000);
    DecodingContext a = claimed(0, 0);
    decoder.reset(v3[0], a);
    decoder.decodePacket(v3[1], a);
    ASSERT_NE(decoder.floatDecoder(), nullptr);
    DecodingContext b = claimed(1, 1000000);
    decoder.reset(v1[0], b);
    EXPECT_EQ(decoder.floatDecoder(), nullptr);
    ASSERT_NE(decoder.doubleDecoder(), nullptr);
    // The version-3 stream's next packet finds no decoder: silence, not the last block again.
    decoder.decodePacket(v3[2], a);
    EXPECT_FALSE(a.error);
    // Packet 2 starts at 2 * 1600 = 3200. The version 1 stream is placed at 1000000 so that its
    // block does not land on the entries checked here.
    const float* plane0 = buffer->ring().plane(0) + v3[2].timestamp;
    for (uint32_t k = 0; k < kDuration; ++k) ASSERT_EQ(plane0[k], 0.0f);
    const auto v2 = makeStream(2, 400, 1, 2000000);
    DecodingContext c = claimed(2, 2000000);
    // Taken before the reset, so the comparison shows that the decoder object was kept and not
    // rebuilt.
    const auto* same = decoder.doubleDecoder();
    decoder.reset(v2[0], c);
    EXPECT_EQ(decoder.doubleDecoder(), same) << "versions 1 and 2 share a decoder";
}

TEST(BlockDecoderResets, SingleChannelCopiesChannelOne) {
    // One version from each codec family, since the two keep their histories in different types.
    for (const uint32_t version : {1u, 3u}) {
        auto config = quietConfig();
        auto buffer = std::make_unique<DecodedMpxBuffer>();
        SonmarixBlockDecoder decoder(*config, *buffer, true);
        std::unique_ptr<TestEncoder> encoder;
        const auto stream = makeStream(version, 300, 3, 0, 0x08, false, &encoder);
        DecodingContext context = claimed(0, 0);
        feed(decoder, stream, context);
        EXPECT_FALSE(context.error) << version;
        EXPECT_TRUE(context.singleChannel);
        EXPECT_TRUE(config->runtime.singleChannel.load());
        EXPECT_EQ(decoder.decodedCount(), 3u);
        const codec::StreamCodecState& s = decoder.streamState(0);
        // Index 1 is the second channel. Its history has to follow the encoder's even in
        // single-channel mode, where no separate signal is decoded for it.
        if (version == 3) {
            EXPECT_TRUE(sameHistory(s.floatCodec.histories[1], encoder->state->floatCodec.histories[1], 320));
        } else {
            EXPECT_TRUE(sameHistory(s.doubleCodec.histories[1], encoder->state->doubleCodec.histories[1], 128));
        }
    }
}

TEST(BlockDecoderDamage, TruncatedFlippedAndRandomPacketsFailCleanly) {
    auto config = quietConfig();
    auto buffer = std::make_unique<DecodedMpxBuffer>();
    for (const uint32_t version : {0u, 1u, 3u}) {
        SonmarixBlockDecoder decoder(*config, *buffer, version != 1);
        const auto stream = makeStream(version, 352, 2, 0);
        // A fixed seed per version makes the same damage occur on every run, so a failing trial
        // can be repeated.
        std::mt19937 random(1234 + version);
        uint64_t before = decoder.failedCount();
        int32_t index = 0;
        // A context in error refuses further packets, so every trial needs a newly reset one. The
        // index cycles through 0 to 1023.
        const auto freshContext = [&] {
            DecodingContext context = claimed(index++ % 1024, 0);
            decoder.reset(stream[0], context);
            EXPECT_FALSE(context.error);
            return context;
        };
        // Truncated: every cut of the payload is refused.
        for (uint32_t cut = 0; cut < stream[1].payloadSize; cut += 7) {
            DecodingContext context = freshContext();
            StreamPacket packet = stream[1];
            packet.payloadSize = cut;
            // Clears the cut-off bytes, so a read past `payloadSize` finds zeros and cannot
            // succeed on the intact remainder.
            std::memset(packet.payload + cut, 0, kDatagramCapacity - cut);
            decoder.decodePacket(packet, context);
            EXPECT_TRUE(context.error) << "cut " << cut;
            // A failed packet does not advance the context: it still expects 1600, where the reset
            // packet ended.
            EXPECT_EQ(context.expectedTimestamp, stream[1].timestamp);
        }
        EXPECT_GT(decoder.failedCount(), before);
        // Bit flips and random payloads: decoded or failed, never anything else.
        for (int trial = 0; trial < 60; ++trial) {
            DecodingContext context = freshContext();
            StreamPacket packet = stream[1];
            if (trial % 2 == 0) {
                // Bits count from the top of each byte: bit 13 is in byte 1 with mask 0x80 >> 5 =
                // 0x04.
                const uint32_t bit = random() % (packet.payloadSize * 8);
                packet.payload[bit / 8] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
            } else {
                packet.payloadSize = random() % 600;
                for (uint32_t i = 0; i < packet.payloadSize; ++i) packet.payload[i] = static_cast<uint8_t>(random());
                packet.duration = random() % 12000;
            }
            // Read after `freshContext`, because the reset itself adds one to the decoded count.
            const uint64_t done = decoder.decodedCount() + decoder.failedCount();
            decoder.decodePacket(packet, context);
            EXPECT_EQ(decoder.decodedCount() + decoder.failedCount(), done + 1);
            // Error and an unmoved timestamp must go together. A duration of 0 therefore has to
            // fail, since accepting it would leave the timestamp in place without an error.
            EXPECT_EQ(context.error, context.expectedTimestamp == stream[1].timestamp);
        }
    }
}

TEST(BlockDecoderDamage, ErrorStateRefusesFurtherPacketsAndTooLongPacketsFail) {
    auto config = quietConfig();
    auto buffer = std::make_unique<DecodedMpxBuffer>();
    SonmarixBlockDecoder decoder(*config, *buffer, false);
    auto stream = makeStream(2, 400, 3, 0);
    DecodingContext context = claimed(0, 0);
    decoder.reset(stream[0], context);
    StreamPacket tooLong = stream[1];
    // 10245 is 5 * 2049, a whole number of values, so the refusal comes from the length and not
    // from a remainder.
    tooLong.duration = 10245;
    decoder.decodePacket(tooLong, context);
    EXPECT_TRUE(context.error);
    const uint64_t failed = decoder.failedCount();
    // This packet is intact and has the expected timestamp, so only the error state can turn it
    // away. The failure count stays put because a refused packet is never attempted.
    decoder.decodePacket(stream[1], context);
    EXPECT_EQ(decoder.failedCount(), failed) << "refused, not decoded again";
    EXPECT_EQ(context.expectedTimestamp, stream[1].timestamp);
}
