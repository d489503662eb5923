// A stream of every version sent as real datagrams to a running receiver whose stream decoder is the
// block decoder: every packet is decoded into the ring at its timestamp and queued for playout.
#include <gtest/gtest.h>

#include "Datagram.h"
#include "StreamSender.h"
#include "TestEncoder.h"
#include "codec/SonmarixBlockDecoder.h"
#include "net/ReceiverStatus.h"
#include "net/SonmarixReceiver.h"
#include "net/test_receiver_support.h"

namespace {

std::vector<streamgen::Bytes> encodeStream(uint32_t version, uint32_t start, uint32_t packets) {
    codectest::TestEncoder encoder(version, version == 3 ? 1000 : 576);
    std::vector<streamgen::Bytes> datagrams;
    constexpr uint32_t kValues = 320;
    std::vector<float> ch1(kValues), ch2(kValues), quad(kValues);
    for (uint32_t p = 0; p < packets; ++p) {
        for (uint32_t i = 0; i < kValues; ++i) {
            const double t = (p * kValues + i) / 38400.0;
            ch1[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 500 * t));
            ch2[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * 700 * t));
            quad[i] = static_cast<float>(0.01 * std::sin(2 * M_PI * 100 * t));
        }
        streamgen::NormalHeaderFields fields;
        fields.version = static_cast<uint8_t>(version);
        fields.timestamp = start + p * 1600;
        fields.duration = 1600;
        const uint32_t headerLength = (streamgen::normalHeaderBits(fields) + 7) / 8;
        const auto payload = encoder.encode(ch1.data(), ch2.data(), quad.data(), kValues,
                                            p == 0 ? (streamgen::normalHeaderBits([&] {
                                                          auto f = fields;
                                                          f.reset = true;
                                                          return f;
                                                      }()) + 7) / 8
                                                   : headerLength);
        if (p == 0) {
            streamgen::ResetBodyFields body;
            std::copy(encoder.block.begin(), encoder.block.end(), body.block.begin());
            datagrams.push_back(streamgen::buildResetPacket(fields, body, payload));
        } else {
            datagrams.push_back(streamgen::buildNormalPacket(fields, payload));
        }
    }
    return datagrams;
}

}  // namespace

TEST(UdpStream, EveryVersionIsDecodedIntoTheRingAndQueued) {
    rxtest::TestConfig config;
    auto status = config.installStatus();
    auto buffer = std::make_unique<DecodedMpxBuffer>();
    SonmarixBlockDecoder decoder(*config, *buffer);
    auto receiver = std::make_unique<SonmarixReceiver>(*config, decoder);
    const int32_t port = rxtest::freeUdpPort();
    ASSERT_TRUE(receiver->listenOnPort(receiver->defaultSourceId(), port));
    receiver->start();
    streamgen::UdpSender sender;
    std::string error;
    ASSERT_TRUE(sender.open("127.0.0.1", static_cast<uint16_t>(port), error)) << error;

    uint64_t expected = 0;
    uint32_t start = 1'000'000;
    for (uint32_t version : {3u, 1u, 2u, 0u}) {
        SCOPED_TRACE(version);
        for (const auto& d : encodeStream(version, start, 12)) {
            ASSERT_TRUE(sender.send(d));
        }
        expected += 12;
        ASSERT_TRUE(rxtest::waitUntil([&] { return decoder.decodedCount() + decoder.failedCount() >= expected; }))
            << decoder.decodedCount() << " decoded, " << decoder.failedCount() << " failed";
        EXPECT_EQ(decoder.failedCount(), 0u);
        start += 12 * 1600;
    }
    receiver->stop();
    EXPECT_EQ(decoder.decodedCount(), 48u);
    const auto lines = config.takeLines();
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("Bitstream error"), std::string::npos) << line;
        EXPECT_NE(line.rfind("4:", 0), 0u) << line;
    }
    receiver.reset();
}

namespace {

// One short stream of version 3 at start: a reset packet with the given pilot level and bitrate field, then
// two data packets.
std::vector<streamgen::Bytes> shortStream(uint32_t start, uint8_t pilotByte, uint16_t bitrateField = 1000) {
    codectest::TestEncoder encoder(3, 1000);
    std::vector<streamgen::Bytes> datagrams;
    constexpr uint32_t kValues = 320;
    std::vector<float> ch1(kValues, 0.1f), ch2(kValues, -0.1f), quad(kValues, 0.0f);
    for (uint32_t p = 0; p < 3; ++p) {
        streamgen::NormalHeaderFields fields;
        fields.version = 3;
        fields.timestamp = start + p * 1600;
        fields.duration = 1600;
        fields.reset = p == 0;
        const uint32_t headerLength = (streamgen::normalHeaderBits(fields) + 7) / 8;
        const auto payload = encoder.encode(ch1.data(), ch2.data(), quad.data(), kValues, headerLength);
        if (p == 0) {
            streamgen::ResetBodyFields body;
            std::copy(encoder.block.begin(), encoder.block.end(), body.block.begin());
            body.block[0] = pilotByte;
            body.block[2] = static_cast<uint8_t>(bitrateField >> 8);
            body.block[3] = static_cast<uint8_t>(bitrateField & 0xFF);
            datagrams.push_back(streamgen::buildResetPacket(fields, body, payload));
        } else {
            datagrams.push_back(streamgen::buildNormalPacket(fields, payload));
        }
    }
    return datagrams;
}

}  // namespace

// Reset packets as they arrive over UDP at a receiver whose playout records every pilot level applied: a
// lone reset packet with another level changes nothing, two in a row change it, and reset packets with a
// field out of range are refused with one line for the whole run of them.
TEST(UdpStream, PilotLevelChangesOnlyWhenTwoResetPacketsAgree) {
    rxtest::TestConfig config;
    auto status = config.installStatus();
    auto buffer = std::make_unique<DecodedMpxBuffer>();
    SonmarixBlockDecoder decoder(*config, *buffer);
    rxtest::FakePlayout playout;
    auto receiver = std::make_unique<SonmarixReceiver>(*config, decoder, &playout);
    const int32_t port = rxtest::freeUdpPort();
    ASSERT_TRUE(receiver->listenOnPort(receiver->defaultSourceId(), port));
    receiver->start();
    rxtest::LoopbackFeeder feeder(*receiver, port);
    ASSERT_TRUE(feeder.ready());

    struct Reset {
        uint8_t pilotByte;
        uint16_t bitrateField;
    };
    // 128: the station's level; 240 once: garbage; 64 twice: the station changes its level; then two
    // reset packets whose bitrate field no encoder sends.
    const std::vector<Reset> resets = {{128, 1000}, {128, 1000}, {240, 1000}, {128, 1000}, {64, 1000},
                                       {64, 1000},  {64, 1000},  {64, 0xFFFF}, {250, 0xFFFF}, {64, 1000}};
    uint32_t start = 1'000'000;
    for (const Reset& r : resets) {
        for (const auto& d : shortStream(start, r.pilotByte, r.bitrateField)) {
            ASSERT_TRUE(feeder.send(d));
        }
        start += 3 * 1600;
    }
    ASSERT_TRUE(feeder.drain());
    // The two reset packets out of range are refused before decoding, their data packets find no path.
    ASSERT_TRUE(rxtest::waitUntil([&] { return decoder.decodedCount() >= 3 * 8; })) << decoder.decodedCount();
    EXPECT_EQ(decoder.failedCount(), 0u);
    receiver->stop();
    const float station = (128.0f / 255.0f) * 0.18f;
    const float changed = (64.0f / 255.0f) * 0.18f;
    EXPECT_EQ(playout.pilotGains(),
              (std::vector<float>{station, station, station, station, station, changed, changed, changed}));
    const auto lines = config.takeLines();
    int refusals = 0;
    for (const auto& line : lines) {
        refusals += line.find("Refusing reset packets with fields out of range") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(refusals, 1);
    EXPECT_TRUE(rxtest::hasLineContaining(lines, "Reset packets in range again"));
    EXPECT_TRUE(rxtest::hasLineContaining(lines, "until the next reset packet agrees"));
}
