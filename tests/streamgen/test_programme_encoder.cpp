#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ClosedLoopSupport.h"
#include "ProgrammeEncoder.h"
#include "codec/EntropyDecoder.h"
#include "codec/GainControl.h"
#include "codec/LegacyDecoder.h"
#include "codec/LegacyEntropyDecoder.h"
#include "codec/PredictiveDecoder.h"
#include "codec/RdsSection.h"
#include "codec/TrebleBoost.h"
#include "log/SonmarixInstanceConfig.h"
#include "mpx/PilotPhaseTracker.h"
#include "net/ZQPHeader.h"

namespace {

using namespace streamgen;
using streamgentest::NoiseMeter;
using streamgentest::ToneReference;

// The decoder's own pieces, put together the way the block decoder reads a packet: header, reset body,
// RDS section, the tree-coded parts, the predictive decoder and its gain control. Every count and
// length is checked, so a packet the encoder got wrong fails here.
class PacketDecoder {
public:
    explicit PacketDecoder(uint8_t version)
        : config(std::make_unique<SonmarixInstanceConfig>([](SettingsPaths&) {})),
          entropy(config.get()),
          rds(*config),
          out(std::make_unique<codec::PlaneOutput>()) {
        if (version == 3) {
            floatDecoder = std::make_unique<codec::FloatDecoder>(config.get());
        } else if (version == 0) {
            legacyDecoder = std::make_unique<codec::LegacyDecoder>(config.get());
        } else {
            doubleDecoder = std::make_unique<codec::DoubleDecoder>(config.get());
        }
    }

    bool decode(const Bytes& packet) {
        ZQP::Header header;
        if (ZQP::parseHeader(packet.data(), static_cast<uint32_t>(packet.size()), header) != ZQP::HeaderStatus::kOk) {
            return false;
        }
        const uint8_t* body = packet.data() + header.headerLength;
        const auto bodyLength = static_cast<uint32_t>(packet.size() - header.headerLength);
        const uint8_t* payload = body;
        uint32_t size = bodyLength;
        if (header.reset) {
            ZQP::ResetBody reset;
            uint32_t needed = 0;
            if (ZQP::splitResetBody(body, bodyLength, header.version, reset, needed) != ZQP::BodyStatus::kOk) {
                return false;
            }
            payload = body + reset.payloadOffset;
            size = bodyLength - reset.payloadOffset;
            const uint32_t bitrate = (static_cast<uint32_t>(reset.block[2]) << 8) | reset.block[3];
            const bool bit6 = (reset.block[4] & 0x40) != 0;
            state.version = header.version;
            if (floatDecoder) {
                floatDecoder->resetState(reset.block, state);
                entropy.escapeWidth = floatDecoder->configure(std::min(bitrate, 1000u), bit6, false, 1, 0, false, state);
            } else if (legacyDecoder) {
                legacyDecoder->resetState(reset.block, state);
                legacyDecoder->configure(std::min(bitrate, 576u), state, &legacyEntropy);
            } else {
                doubleDecoder->resetState(reset.block, state);
                entropy.escapeWidth = doubleDecoder->configure(std::min(bitrate, 576u), false, false, 1, 0, false, state);
            }
        }
        const uint32_t m = static_cast<uint32_t>(header.duration / 5);
        const uint32_t n = 2 * m;
        if (size < 2) {
            return false;
        }
        uint32_t used = 0;
        RdsSection section;
        if (!rds.read(payload + 2, size - 2, used, section) || used == 0) {
            return false;
        }
        lastRds = section;
        lastPilotWord = static_cast<uint16_t>((payload[0] << 8) | payload[1]);
        const uint8_t* main = payload + 2 + used;
        const uint32_t available = size - 2 - used;
        std::vector<int32_t> residuals(std::max(n, 1u));
        std::vector<int32_t> quadrature(std::max(m, 1u), 0);
        uint32_t mainBytes = 0;
        uint32_t quadratureBytes = 0;
        if (legacyDecoder) {
            if (legacyEntropy.decodeResiduals(main, available, n, residuals.data(), mainBytes) != n) {
                return false;
            }
            if (!header.noQuadrature &&
                legacyEntropy.decodeQuadrature(main + mainBytes, available - mainBytes, m, quadrature.data(),
                                               quadratureBytes) != m) {
                return false;
            }
        } else {
            const auto bitrate = static_cast<int32_t>(state.bitrate);
            if (entropy.decodeResiduals(main, available, n, residuals.data(), mainBytes, bitrate, header.version) != n) {
                return false;
            }
            if (!header.noQuadrature &&
                entropy.decodeResiduals(main + mainBytes, available - mainBytes, m, quadrature.data(),
                                        quadratureBytes, bitrate, header.version) != m) {
                return false;
            }
        }
        if (mainBytes + quadratureBytes != available) {
            return false;
        }
        const codec::ResidualBlock block{residuals.data(), residuals.data() + m, quadrature.data()};
        float sum = 0.0f;
        uint32_t count = 0;
        const uint64_t durationUs = (5ull * m * 1000000u) / 192000u;
        const uint32_t packetBytes = header.headerLength + size;
        if (floatDecoder) {
            if (!floatDecoder->process(block, *out, m, sum, count, state)) {
                return false;
            }
            floatDecoder->updateGains(durationUs, packetBytes, n, sum, count, state);
        } else if (legacyDecoder) {
            if (!legacyDecoder->process(block, *out, m, sum, count, state)) {
                return false;
            }
            codec::updateLegacyStepScales(durationUs, packetBytes, sum, count, state);
        } else {
            if (!doubleDecoder->process(block, *out, m, sum, count, state)) {
                return false;
            }
            doubleDecoder->updateGains(durationUs, packetBytes, n, sum, count, state);
        }
        values = m;
        return true;
    }

    const float* plane(int p) const { return out->planes[p]; }
    uint32_t values = 0;
    RdsSection lastRds;
    uint16_t lastPilotWord = 0;

private:
    std::unique_ptr<SonmarixInstanceConfig> config;
    codec::StreamCodecState state;
    codec::EntropyDecoder entropy;
    codec::LegacyEntropyDecoder legacyEntropy{config.get()};
    RdsSectionReader rds;
    std::unique_ptr<codec::PlaneOutput> out;
    std::unique_ptr<codec::FloatDecoder> floatDecoder;
    std::unique_ptr<codec::DoubleDecoder> doubleDecoder;
    std::unique_ptr<codec::LegacyDecoder> legacyDecoder;
};

struct LoopCase {
    uint8_t version;
    uint16_t bitrate;
    bool lowRateMode;
    double floor_dB;  // regression floor of the signal-to-noise ratio
};

class ClosedLoop : public ::testing::TestWithParam<LoopCase> {};

// Half a second of two tones per version: every packet decodes with the decoder's own pieces to exactly
// the values the encoder reconstructed, and the decoded channels follow the programme.
TEST_P(ClosedLoop, DecoderRebuildsWhatTheEncoderReconstructed) {
    const LoopCase c = GetParam();
    EncoderSettings settings;
    settings.version = c.version;
    settings.bitrate = c.bitrate;
    settings.lowRateMode = c.lowRateMode;
    ToneSource tones(1000.0, 1500.0, 0.5);
    ProgrammeEncoder encoder(settings, tones, EncoderClock(3.0));
    ASSERT_TRUE(encoder.valid());
    PacketDecoder decoder(c.version);
    ToneReference reference(1000.0, 1500.0, 0.5);
    codec::AdaptiveTrebleBoost boosts[2];
    NoiseMeter meter;
    constexpr uint16_t kDuration = 2040;
    uint32_t timestamp = 4294960000u;  // wraps during the stream
    for (int packet = 0; packet < 47; ++packet) {
        std::string error;
        const Bytes bytes = encoder.encodePacket(timestamp, kDuration, packet % 20 == 0, &error);
        ASSERT_FALSE(bytes.empty()) << error;
        ASSERT_TRUE(decoder.decode(bytes)) << "packet " << packet;
        const uint32_t m = decoder.values;
        ASSERT_EQ(m, kDuration / 5);
        EncodedValues expected = encoder.lastValues();
        if (c.version != 0) {  // the current decoders lift the treble of their output planes
            boosts[0].process(expected.channel1.data(), m);
            boosts[1].process(expected.channel2.data(), m);
        }
        ASSERT_EQ(0, std::memcmp(decoder.plane(0), expected.channel1.data(), m * sizeof(float))) << packet;
        ASSERT_EQ(0, std::memcmp(decoder.plane(1), expected.channel2.data(), m * sizeof(float))) << packet;
        ASSERT_EQ(0, std::memcmp(decoder.plane(2), expected.quadrature.data(), m * sizeof(float))) << packet;
        std::vector<float> left;
        std::vector<float> right;
        reference.next(m, left, right);
        if (packet >= 4) {  // after the gains have settled
            for (uint32_t i = 0; i < m; ++i) {
                meter.add(left[i], decoder.plane(0)[i]);
                meter.add(right[i], decoder.plane(1)[i]);
            }
        }
        timestamp += kDuration;
    }
    RecordProperty("snr_dB", std::to_string(meter.snr_dB()));
    std::printf("version %u at %u kbit/s: SNR %.1f dB\n", c.version, c.bitrate, meter.snr_dB());
    EXPECT_GT(meter.snr_dB(), c.floor_dB);
}

// The modulator's pilot tracker, fed the pilot-phase words of the encoder's packets, regenerates the
// encoder's own pilot: after lock its carrier stands at each packet's end at the encoder clock's phase
// there. (A word taken at the packet's first sample leaves the regenerated pilot a constant fraction of
// a turn away, 0.875 turn for packets of 2,040 samples.)
TEST(PilotPhaseWord, TheReceiversTrackerRegeneratesTheEncodersPilot) {
    ToneSource tones(1000.0, 1500.0, 0.5);
    const EncoderClock clock(0.5, 0.125);  // well within the tracker's 2 Hz pull range
    EncoderSettings settings;
    ProgrammeEncoder encoder(settings, tones, clock);
    ASSERT_TRUE(encoder.valid());
    PacketDecoder decoder(settings.version);
    mpx::PilotPhaseTracker tracker(nullptr);
    std::vector<float> phases(4096);
    const uint16_t durations[] = {2040, 1020, 4080};
    uint32_t timestamp = 4294960000u;
    uint64_t position = 0;
    for (int packet = 0; packet < 150; ++packet) {
        const uint16_t duration = durations[packet % 3];
        std::string error;
        const Bytes bytes = encoder.encodePacket(timestamp, duration, packet == 0, &error);
        ASSERT_FALSE(bytes.empty()) << error;
        ASSERT_TRUE(decoder.decode(bytes)) << "packet " << packet;
        const double word = static_cast<double>(static_cast<float>(decoder.lastPilotWord) / 65535.0f);
        tracker.track(timestamp, timestamp, phases.data(), duration, word, static_cast<uint32_t>(timestamp + duration));
        position += duration;
        timestamp += duration;
        if (packet >= 100) {  // the pull takes up to a turn at 1.5 Hz: well under 100 packets
            const double error_turns = std::remainder(tracker.carrierPhase - clock.pilotPhase(position), 1.0);
            ASSERT_NEAR(error_turns, 0.0, 2.0 / 65535.0) << "packet " << packet;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, ClosedLoop,
                         ::testing::Values(LoopCase{0, 1, false, 42.0}, LoopCase{0, 256, false, 36.0}, LoopCase{0, 544, false, 50.0}, LoopCase{1, 256, false, 72.0}, LoopCase{2, 384, false, 78.0},
                                           LoopCase{3, 320, false, 68.0}, LoopCase{3, 192, true, 52.0}),
                         [](const auto& info) {
                             return "v" + std::to_string(info.param.version) + "_" +
                                    std::to_string(info.param.bitrate) + (info.param.lowRateMode ? "_compact" : "");
                         });

}  // namespace

namespace {

// A programme of a fixed number of values per channel.
class ShortProgramme final : public AudioSource {
public:
    explicit ShortProgramme(size_t frames) : left(frames) {}
    size_t read(float* l, float* r, size_t frames) override {
        const size_t n = std::min(frames, left);
        for (size_t i = 0; i < n; ++i) {
            l[i] = 0.25f;
            r[i] = -0.25f;
        }
        left -= n;
        return n;
    }

private:
    size_t left;
};

TEST(ProgrammeEncoderLimits, RefusesWhatAStreamCannotCarry) {
    ShortProgramme programme(100000);
    EncoderSettings settings;
    settings.version = 4;
    std::string reason;
    EXPECT_FALSE(ProgrammeEncoder(settings, programme, EncoderClock()).valid(&reason));
    EXPECT_FALSE(reason.empty());

    settings.version = 2;
    ProgrammeEncoder encoder(settings, programme, EncoderClock());
    std::string error;
    EXPECT_TRUE(encoder.encodePacket(0, 10240, true, &error).empty()) << "64 RDS bit periods";
    EXPECT_NE(error.find("RDS"), std::string::npos);
    EXPECT_FALSE(encoder.encodePacket(0, 10180, true, &error).empty()) << error;
}

// With an encoder the stream's packets are coded programme: keyframes where the sequence puts them,
// recovery rows over the coded packets, and the stream ends with the programme.
TEST(PacketSequenceWithEncoder, CodesProgrammeUntilItEnds) {
    ShortProgramme programme(5 * 408 + 100);  // five whole packets and a part of a sixth
    EncoderSettings settings;
    settings.version = 3;
    settings.bitrate = 320;
    ProgrammeEncoder encoder(settings, programme, EncoderClock());
    StreamOptions options;
    options.version = 3;
    options.duration = 2040;
    options.resetEvery = 4;
    options.k = 2;
    options.m = 1;
    options.encoder = &encoder;
    PacketSequence sequence(options);
    int normal = 0;
    int recovery = 0;
    std::vector<bool> resets;
    for (int i = 0; i < 10; ++i) {
        const auto group = sequence.next();
        if (group.empty()) {
            break;
        }
        for (const OutgoingDatagram& d : group) {
            if (d.recovery) {
                ++recovery;
                continue;
            }
            ++normal;
            resets.push_back(d.reset);
            ZQP::Header header;
            ASSERT_EQ(ZQP::parseHeader(d.data.data(), static_cast<uint32_t>(d.data.size()), header), ZQP::HeaderStatus::kOk);
            EXPECT_EQ(header.reset, d.reset);
            EXPECT_EQ(header.version, 3);
        }
    }
    EXPECT_EQ(normal, 6);
    EXPECT_EQ(recovery, 3);
    EXPECT_EQ(resets, (std::vector<bool>{true, false, false, false, true, false}));
    EXPECT_TRUE(sequence.next().empty());
    EXPECT_TRUE(sequence.error().empty()) << "the end of the programme is no error";
    EXPECT_EQ(sequence.packetsMade(), 6u);
}

}  // namespace
