#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "ClosedLoopSupport.h"
#include "ProgrammeEncoder.h"
#include "StreamSender.h"
#include "codec/DecodedMpxBuffer.h"
#include "codec/SonmarixBlockDecoder.h"
#include "net/SonmarixReceiver.h"
#include "net/test_receiver_support.h"

namespace {

using namespace streamgen;
using streamgentest::NoiseMeter;
using streamgentest::ToneReference;

struct RoundTripCase {
    uint8_t version;
    uint16_t bitrate;
    double floor_dB;  // regression floor of the signal-to-noise ratio
};

class StreamRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// One second of two tones per version, coded by the stream source's encoder and sent as datagrams over
// loopback UDP to a receiver that runs the real stream decoder. Every packet decodes without a bitstream
// error into the decoded ring at its timestamp, each with its queued block record; the decoded channels
// are compared with the programme, the records' pilot phases with the encoder clock, and the RDS bits
// they carry must form valid groups again.
TEST_P(StreamRoundTrip, DecodedRingFollowsTheProgramme) {
    const RoundTripCase c = GetParam();
    rxtest::TestConfig config;
    config.installStatus();
    auto buffer = std::make_unique<DecodedMpxBuffer>();
    SonmarixBlockDecoder decoder(*config, *buffer);
    SonmarixReceiver receiver(*config, decoder, nullptr);
    const int32_t port = rxtest::freeUdpPort();
    ASSERT_TRUE(receiver.listenOnPort(receiver.defaultSourceId(), port));
    receiver.start();

    EncoderSettings settings;
    settings.version = c.version;
    settings.bitrate = c.bitrate;
    ToneSource tones(1000.0, 1500.0, 0.5);
    const EncoderClock clock(3.0, 0.125);
    RdsProgramme programme;
    programme.pi = 0x5A11;
    programme.ps = "ROUNDTRP";
    ProgrammeEncoder encoder(settings, tones, clock, programme);
    StreamOptions options;
    options.version = c.version;
    options.duration = 2040;
    options.resetEvery = 40;
    options.startTimestamp = 1'000'000;
    options.encoder = &encoder;
    PacketSequence sequence(options);
    UdpSender sender;
    std::string error;
    ASSERT_TRUE(sender.open("127.0.0.1", static_cast<uint16_t>(port), error)) << error;

    constexpr int kPackets = 94;  // one second
    for (int i = 0; i < kPackets; ++i) {
        const auto group = sequence.next();
        ASSERT_FALSE(group.empty()) << sequence.error();
        for (const OutgoingDatagram& d : group) {
            ASSERT_TRUE(sender.send(d.data));
        }
        // One packet at a time keeps the test free of receive-buffer overflows on a loaded machine.
        ASSERT_TRUE(rxtest::waitUntil([&] { return decoder.decodedCount() + decoder.failedCount() == uint64_t(i + 1); }))
            << "packet " << i;
    }
    receiver.stop();
    EXPECT_EQ(decoder.failedCount(), 0u);
    for (const std::string& line : config.takeLines()) {
        EXPECT_EQ(line.find("Bitstream error"), std::string::npos) << line;
        EXPECT_EQ(line.find("decoding failed"), std::string::npos) << line;
    }
    ASSERT_EQ(buffer->queuedCount(), static_cast<size_t>(kPackets));

    ToneReference reference(1000.0, 1500.0, 0.5);
    NoiseMeter meter;
    std::vector<float> planes[kMpxPlaneCount];
    std::array<float*, kMpxPlaneCount> destination{};
    for (size_t p = 0; p < kMpxPlaneCount; ++p) {
        planes[p].resize(10240);
        destination[p] = planes[p].data();
    }
    std::vector<int> rdsBits;
    uint64_t position = 0;
    for (int i = 0; i < kPackets; ++i) {
        DecodedBlockInfo info;
        ASSERT_TRUE(buffer->takeBlock(info, destination, 10240));
        ASSERT_EQ(info.timestamp, 1'000'000u + position) << "blocks come out in stream order at their timestamps";
        ASSERT_EQ(info.sampleCount, 2040u);
        EXPECT_TRUE(info.flag1) << "pilot on";
        // The pilot's phase at the block's end, where the modulator's tracker compares it.
        EXPECT_NEAR(info.pilotPhase, clock.pilotPhaseWord(position + 2040) / 65535.0, 1e-7);
        EXPECT_NEAR(info.pilotPhase, clock.pilotPhase(position + 2040), 1.0 / 65535.0);
        for (uint32_t b = 0; b < info.rds.count; ++b) {
            rdsBits.push_back(info.rds.bits[b] ? 1 : 0);
        }
        std::vector<float> left;
        std::vector<float> right;
        reference.next(408, left, right);
        for (uint32_t k = 0; k < 408; ++k) {
            EXPECT_EQ(planes[0][5 * k + 1], 0.0f) << "zeros between the codec values";
            if (i >= 4) {  // after the gains have settled
                meter.add(left[k], planes[0][5 * k]);
                meter.add(right[k], planes[1][5 * k]);
            }
        }
        position += 2040;
    }
    std::printf("version %u at %u kbit/s over UDP: SNR %.1f dB\n", c.version, c.bitrate, meter.snr_dB());
    EXPECT_GT(meter.snr_dB(), c.floor_dB);

    // The RDS bits of one second, as a receiver finds them.
    ASSERT_GT(rdsBits.size(), 1150u);
    const streamgentest::RdsReception reception = streamgentest::receiveRds(rdsBits);
    EXPECT_TRUE(reception.allValid);
    EXPECT_GE(reception.groups, 11);
    EXPECT_EQ(reception.pi, 0x5A11u);
    EXPECT_EQ(reception.name, "ROUNDTRP");
}

INSTANTIATE_TEST_SUITE_P(Versions, StreamRoundTrip,
                         ::testing::Values(RoundTripCase{0, 256, 37.0}, RoundTripCase{1, 256, 74.0},
                                           RoundTripCase{2, 320, 74.0}, RoundTripCase{3, 320, 74.0},
                                           // version 0 below 320: coded and decoded at 320
                                           RoundTripCase{0, 1, 42.0}, RoundTripCase{0, 319, 42.0},
                                           // above the version's largest: coded and decoded at 576
                                           RoundTripCase{0, 577, 50.0}, RoundTripCase{0, 1000, 50.0},
                                           RoundTripCase{1, 577, 85.0}, RoundTripCase{1, 1000, 85.0},
                                           RoundTripCase{2, 577, 85.0}, RoundTripCase{2, 1000, 85.0}),
                         [](const auto& info) {
                             return "v" + std::to_string(info.param.version) + "_" + std::to_string(info.param.bitrate);
                         });

}  // namespace
