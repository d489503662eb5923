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
