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
        // Two keyframes, as an encoder sends them: a new version is taken once two reset packets bring it.
        for (uint32_t half = 0; half < 2; ++half) {
            for (const auto& d : encodeStream(version, start + half * 6 * 1600, 6)) {
                ASSERT_TRUE(sender.send(d));
            }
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

// One short stream at start: a reset packet with the given pilot level, coded at the given version and
// bitrate (sent in the bitrate field) with the given flags, then two data packets.
std::vector<streamgen::Bytes> shortStream(uint32_t start, uint8_t pilotByte, uint32_t version = 3,
                                          uint16_t bitrate = 1000, uint8_t flags = 0) {
    codectest::TestEncoder encoder(version, bitrate, flags);
    std::vector<streamgen::Bytes> datagrams;
    constexpr uint32_t kValues = 320;
    std::vector<float> ch1(kValues, 0.1f), ch2(kValues, -0.1f), quad(kValues, 0.0f);
    for (uint32_t p = 0; p < 3; ++p) {
        streamgen::NormalHeaderFields fields;
        fields.version = static_cast<uint8_t>(version);
        fields.timestamp = start + p * 1600;
        fields.duration = 1600;
        fields.reset = p == 0;
        const uint32_t headerLength = (streamgen::normalHeaderBits(fields) + 7) / 8;
        const auto payload = encoder.encode(ch1.data(), ch2.data(), quad.data(), kValues, headerLength);
        if (p == 0) {
            streamgen::ResetBodyFields body;
            std::copy(encoder.block.begin(), encoder.block.end(), body.block.begin());
            body.block[0] = pilotByte;
            datagrams.push_back(streamgen::buildResetPacket(fields, body, payload));
        } else {
            datagrams.push_back(streamgen::buildNormalPacket(fields, payload));
        }
    }
    return datagrams;
}

}  // namespace

// A receiver listening on a port of its own, with the real stream decoder and a playout that records what
// it is given, fed over UDP on loopback.
class UdpReceiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(receiver->listenOnPort(receiver->defaultSourceId(), port));
        receiver->start();
        feeder = std::make_unique<rxtest::LoopbackFeeder>(*receiver, port);
        ASSERT_TRUE(feeder->ready());
    }

    rxtest::TestConfig config;
    decltype(config.installStatus()) status = config.installStatus();
    std::unique_ptr<DecodedMpxBuffer> buffer = std::make_unique<DecodedMpxBuffer>();
    SonmarixBlockDecoder decoder{*config, *buffer};
    rxtest::FakePlayout playout;
    std::unique_ptr<SonmarixReceiver> receiver = std::make_unique<SonmarixReceiver>(*config, decoder, &playout);
    const int32_t port = rxtest::freeUdpPort();
    std::unique_ptr<rxtest::LoopbackFeeder> feeder;
};

// Reset packets as they arrive over UDP at a receiver whose playout records every pilot level applied: a
// lone reset packet with another level changes nothing, two in a row change it, and reset packets with a
// field out of range are refused with one line for the whole run of them.
TEST_F(UdpReceiverTest, PilotLevelChangesOnlyWhenTwoResetPacketsAgree) {

    struct Reset {
        uint8_t pilotByte;
        uint8_t flags;
    };
    // 128: the station's level; 240 once: garbage; 64 twice: the station changes its level; then two
    // reset packets with a flag bit that no version defines.
    const std::vector<Reset> resets = {{128, 0}, {128, 0}, {240, 0},    {128, 0},    {64, 0},
                                       {64, 0},  {64, 0},  {64, 0x01}, {250, 0x01}, {64, 0}};
    uint32_t start = 1'000'000;
    for (const Reset& r : resets) {
        for (const auto& d : shortStream(start, r.pilotByte, 3, 1000, r.flags)) {
            ASSERT_TRUE(feeder->send(d));
        }
        start += 3 * 1600;
    }
    ASSERT_TRUE(feeder->drain());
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

// Short streams as they arrive over UDP at a receiver with the real stream decoder. A lone reset packet
// with another bitrate or another version is held back with its stream: nothing of it is decoded, the
// bitrate stays and no decoder is replaced. A change that two reset packets in a row bring is taken, and
// the first of the two is decoded as well, with the data packets behind it.
TEST_F(UdpReceiverTest, VersionAndBitrateChangeOnlyWhenTwoResetPacketsAgree) {

    struct Segment {
        uint32_t version;
        uint16_t bitrate;
        bool decoded;
    };
    // A version-2 stream whose bitrate field (1,000) is above the version's largest; lone reset packets
    // of another bitrate (320, and 1,000 again in version 3) and another version (0, 3); then the station
    // goes over to version 3.
    const std::vector<Segment> segments = {{2, 1000, true}, {2, 1000, true}, {2, 320, false}, {2, 1000, true},
                                           {3, 1000, false}, {2, 700, true}, {0, 320, false}, {2, 1000, true},
                                           {3, 1000, true},  {3, 1000, true}};
    uint32_t start = 1'000'000;
    uint64_t decodedPackets = 0;
    size_t applied = 0;
    for (const Segment& s : segments) {
        for (const auto& d : shortStream(start, 128, s.version, s.bitrate)) {
            ASSERT_TRUE(feeder->send(d));
        }
        ASSERT_TRUE(feeder->drain());
        decodedPackets += s.decoded ? 3 : 0;
        applied += s.decoded ? 1 : 0;
        start += 3 * 1600;
    }
    ASSERT_TRUE(rxtest::waitUntil([&] { return decoder.decodedCount() >= decodedPackets; }))
        << decoder.decodedCount() << " of " << decodedPackets;
    receiver->stop();
    EXPECT_EQ(decoder.decodedCount(), decodedPackets);
    EXPECT_EQ(decoder.failedCount(), 0u);
    EXPECT_EQ(playout.pilotGains().size(), applied);
    EXPECT_EQ(config->runtime.streamBitrate.load(), 1000);
    EXPECT_NE(decoder.floatDecoder(), nullptr);
    EXPECT_EQ(receiver->processing().counters().heldResets.load(), 4u) << "three lone ones, and the first of the change";
    const auto lines = config.takeLines();
    int changes = 0;
    int capped = 0;
    for (const auto& line : lines) {
        changes += line.find("Stream changed bitrate from 576 to 1000") != std::string::npos ? 1 : 0;
        capped += line.find("Stream version 2 gives bitrate 1000: decoded at 576") != std::string::npos ? 1 : 0;
        EXPECT_EQ(line.find("Stream changed bitrate from 576 to 320"), std::string::npos) << line;
    }
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(capped, 1) << "one line for the stream, not one per reset packet";
    EXPECT_TRUE(rxtest::hasLineContaining(lines, "held back until the next reset packet agrees"));
}
