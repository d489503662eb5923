#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AudioSource.h"
#include "Datagram.h"
#include "EncoderClock.h"
#include "GpsMarks.h"
#include "Rds.h"
#include "StreamSender.h"
#include "codec/CodecState.h"

namespace codec {
template <typename T>
class PredictiveDecoder;
class LegacyDecoder;
}

// The closed-loop encoder of the test source. It runs the stream decoder's own prediction, step
// adaptation and gain control on a stream state of its own, and for every value picks the quantizer index
// whose reconstruction lies nearest the programme; so the receiver, starting from the same reset
// parameters and reading the same indexes, rebuilds exactly what the encoder had. Each packet then gets
// its pilot-phase word from the encoder clock, its RDS section, and the entropy-coded main and quadrature
// parts of its stream version.
namespace streamgen {

struct EncoderSettings {
    uint8_t version = 2;         // 0 to 3
    uint16_t bitrate = 256;      // kbit/s, sent in every reset packet
    uint8_t pilotGainByte = 128; // pilot level 0..255 (255 = 18 %)
    uint8_t rdsGainByte = 128;   // RDS level 0..255 (255 = 9 %)
    bool pilot = true;           // the pilot flag of every packet
    bool lowRateMode = false;    // reset flags bit 6; version 3 then sends the compact reset form
    bool modulatorFlag = false;  // reset flags bit 7
    std::optional<GpsTimeBase> gpsTimeBase;  // when set, packets that begin a GPS second carry its mark
};

// The planes the receiver will decode from a packet, as the encoder reconstructed them (before the
// receiver's treble boost of the output planes).
struct EncodedValues {
    std::vector<float> channel1;
    std::vector<float> channel2;
    std::vector<float> quadrature;
};

class ProgrammeEncoder final : public PacketEncoder {
public:
    ProgrammeEncoder(EncoderSettings settings, AudioSource& source, const EncoderClock& clock,
                     RdsProgramme programme = {});
    ~ProgrammeEncoder() override;
    ProgrammeEncoder(const ProgrammeEncoder&) = delete;
    ProgrammeEncoder& operator=(const ProgrammeEncoder&) = delete;

    // False with a reason when the settings cannot make a stream.
    bool valid(std::string* reason = nullptr) const;

    // The next packet of the stream: duration multiplex samples (a multiple of 5 keeps the decoded ring
    // without gaps) from the encoder's position, at the given wire timestamp; a reset packet (keyframe)
    // when reset is set (the first packet always is one). Empty once the programme has ended, or with an
    // error text when the packet cannot be made.
    Bytes encodePacket(uint32_t timestamp, uint16_t duration, bool reset, std::string* error = nullptr) override;

    // What the receiver decodes from the last packet (for tests and level reports).
    const EncodedValues& lastValues() const { return values; }
    uint64_t packetsMade() const { return packets; }

private:
    template <typename Signals>
    void encodeSignals(Signals signals, uint32_t m, float& sumOfSquares);
    Bytes codedParts(bool& quadratureSilent, std::string* error);
    std::array<uint8_t, 41> resetBlock() const;
    void remember(const float* left, const float* right, uint32_t m);

    EncoderSettings settings;
    AudioSource& source;
    EncoderClock clock;
    RdsScheduler rds;
    std::unique_ptr<codec::StreamCodecState> state;
    std::unique_ptr<codec::PredictiveDecoder<float>> floatDecoder;
    std::unique_ptr<codec::PredictiveDecoder<double>> doubleDecoder;
    std::unique_ptr<codec::LegacyDecoder> legacyDecoder;
    uint32_t escapeWidth = 0;   // tree code (versions 1-3) or legacy code
    int32_t turnover = 0;       // legacy code: the largest magnitude with a code word
    bool started = false;
    uint64_t position = 0;  // multiplex samples since the stream's start
    uint64_t packets = 0;
    std::vector<float> inputLeft;
    std::vector<float> inputRight;
    std::vector<int32_t> residuals;   // channel 1, channel 2
    std::vector<int32_t> quadrature;
    std::array<std::array<float, 16>, 2> recentInput{};  // the newest programme values, oldest first
    EncodedValues values;
};

}  // namespace streamgen
