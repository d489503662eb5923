#include "codec/SonmarixBlockDecoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/CodecReport.h"
#include "codec/FloatRules.h"
#include "codec/GainControl.h"
#include "log/LogRecord.h"
#include "log/Notification.h"
#include "log/SonmarixInstanceConfig.h"
#include "net/ZQPHeader.h"

using namespace SonmarixLogger;

namespace {

constexpr uint32_t kMaxCodecValues = 4096;

uint32_t decimationOf(SonmarixInstanceConfig& config) {
    const int32_t mpx = config.runtime.mpxRate.load(std::memory_order_relaxed);
    const int32_t codecRate = config.runtime.codecRate.load(std::memory_order_relaxed);
    if (mpx <= 0 || codecRate <= 0 || mpx < codecRate) {
        return 5;
    }
    return static_cast<uint32_t>(mpx / codecRate);
}

uint32_t mpxRateOf(SonmarixInstanceConfig& config) {
    const int32_t mpx = config.runtime.mpxRate.load(std::memory_order_relaxed);
    return mpx > 0 ? static_cast<uint32_t>(mpx) : 192000u;
}

// The codec fields the receiver shows and copies, mirrored from the stream's state.
void mirror(const codec::StreamCodecState& state, DecodingContext& context) {
    context.bitrate = static_cast<int32_t>(state.bitrate);
    context.bitReservoir = state.bitReservoir;
    context.singleChannel = state.singleChannel;
}

}  // namespace

SonmarixBlockDecoder::SonmarixBlockDecoder(SonmarixInstanceConfig& config, DecodedMpxBuffer& buffer, bool withWorkers)
    : config(config),
      buffer(buffer),
      withWorkers(withWorkers),
      states(new codec::StreamCodecState[kPathCount]),
      legacyEntropy(std::make_unique<codec::LegacyEntropyDecoder>(&config)),
      entropyDecoder(std::make_unique<codec::EntropyDecoder>(&config)),
      rdsReader(config),
      output(std::make_unique<codec::PlaneOutput>()) {}

SonmarixBlockDecoder::~SonmarixBlockDecoder() = default;

void SonmarixBlockDecoder::fail(DecodingContext& context) {
    context.error = true;
    failed.fetch_add(1, std::memory_order_relaxed);
}

bool SonmarixBlockDecoder::makeDecoder(uint32_t version) {
    try {
        if (version == 0) {
            if (!legacyCodec) {
                legacyCodec = std::make_unique<codec::LegacyDecoder>(&config, withWorkers);
                doubleCodec.reset();
                floatCodec.reset();
            }
        } else if (version <= 2) {
            if (!doubleCodec) {
                doubleCodec = std::make_unique<codec::DoubleDecoder>(&config, withWorkers);
                legacyCodec.reset();
                floatCodec.reset();
            }
        } else {
            if (!floatCodec) {
                floatCodec = std::make_unique<codec::FloatDecoder>(&config, withWorkers);
                legacyCodec.reset();
                doubleCodec.reset();
            }
        }
    } catch (const std::exception& e) {
        config.logger().log(1, kCritical, "Cannot create the decoder for stream version {}: {}", version, e.what());
        return false;
    }
    return true;
}

void SonmarixBlockDecoder::reset(const StreamPacket& packet, DecodingContext& context) {
    codec::DecodingFloatEnvironment environment;
    if (context.free || context.expectedTimestamp != packet.timestamp || context.error) {
        config.logger().log(1, kCritical, "Reset called on non-accepting decoder");
    }
    config.logger().log(1, kTrace, "Reset packet received @ {} ({} bytes)", packet.timestamp, packet.payloadSize);
    const uint32_t version = std::min<uint32_t>(packet.version, 3);
    if (!makeDecoder(version)) {
        codec::postBitstreamError(config);
        fail(context);
        return;
    }
    const uint8_t* block = packet.resetParameters;
    codec::StreamCodecState& state = streamState(context.index);
    if (version == 0) {
        legacyCodec->resetState(block, state);
    } else if (version <= 2) {
        doubleCodec->resetState(block, state);
    } else {
        floatCodec->resetState(block, state);
    }
    state.version = static_cast<int32_t>(version);
    context.version = static_cast<int32_t>(version);

    // The path decodes with its own packet's flags; the output takes what the reset packets agree on.
    const AgreementVerdict verdict = agreement.offer(codec::OutputParameters::fromBlock(block));
    const codec::OutputParameters& output = agreement.inForce();
    const auto pilotOf = [](uint8_t b) { return (static_cast<float>(b) / 255.0f) * 0.18f; };
    const auto rdsOf = [](uint8_t b) { return (static_cast<float>(b) / 255.0f) * 0.09f; };
    if (verdict == AgreementVerdict::kHeld) {
        config.logger().log(1, kWarning,
                            "Reset packet at {} would set pilot {}%, RDS {}%, flags {}: kept at pilot {}%, RDS {}%, "
                            "flags {} until the next reset packet agrees",
                            packet.timestamp, pilotOf(block[0]) * 100.0f, rdsOf(block[1]) * 100.0f,
                            static_cast<uint32_t>(block[4] & codec::OutputParameters::kFlagMask),
                            pilotOf(output.pilotByte) * 100.0f, rdsOf(output.rdsByte) * 100.0f,
                            static_cast<uint32_t>(output.flags));
    } else if (verdict == AgreementVerdict::kChanged) {
        config.logger().log(1, kInfo, "Reset packets agree on pilot {}%, RDS {}%, flags {} from {} on",
                            pilotOf(output.pilotByte) * 100.0f, rdsOf(output.rdsByte) * 100.0f,
                            static_cast<uint32_t>(output.flags), packet.timestamp);
    }
    context.pilotGain = pilotOf(output.pilotByte);
    config.logger().log(1, kTrace, "Pilot gain: {}%", context.pilotGain * 100.0f);
    context.rdsGain = rdsOf(output.rdsByte);
    config.logger().log(1, kTrace, "RDS gain: {}%", context.rdsGain * 100.0f);

    const uint32_t bitrate = ZQP::resetBitrate(block, version);
    const uint32_t known = static_cast<uint32_t>(config.runtime.streamBitrate.load(std::memory_order_relaxed));
    if (bitrate != 0 && bitrate != known) {
        if (known != 0) {
            postNotification(config.notifications, kNotificationKindInfo, kNotifyIdNone,
                             "Stream changed bitrate from {} to {}", known, bitrate);
            config.logger().log(1, kInfo, "Stream changed bitrate from {} to {}", known, bitrate);
        }
        config.runtime.streamBitrate.store(static_cast<int32_t>(bitrate), std::memory_order_relaxed);
    }
    const uint32_t effective = static_cast<uint32_t>(config.runtime.streamBitrate.load(std::memory_order_relaxed));
    if (effective == 0) {
        codec::postBitstreamError(config);
        config.logger().log(1, kError, "Unknown decoder bitrate - cannot decode!");
        fail(context);
        mirror(state, context);
        return;
    }

    const uint8_t flags = block[4];
    const bool lowRateMode = (flags & 0x40) != 0;
    const bool singleChannel = (flags & 0x08) != 0;
    context.modulatorFlag = (output.flags & 0x80) != 0;
    config.runtime.frameVariant.store((output.flags & 0x40) != 0, std::memory_order_relaxed);
    config.runtime.singleChannel.store((output.flags & 0x08) != 0, std::memory_order_relaxed);

    if (version == 0) {
        legacyCodec->configure(effective, state, legacyEntropy.get());
    } else if (version <= 2) {
        entropyDecoder->escapeWidth = doubleCodec->configure(effective, false, false, 1, 0, singleChannel, state);
    } else {
        entropyDecoder->escapeWidth =
            floatCodec->configure(effective, lowRateMode, packet.extraPresent, static_cast<int32_t>(packet.extraFactor),
                                  packet.extraWord, singleChannel, state);
    }
    mirror(state, context);
    decodePacket(packet, context);
}

uint32_t SonmarixBlockDecoder::decodePart(uint32_t version, bool quadraturePart, const uint8_t* data,
                                          uint32_t available, uint32_t expected, int32_t* out, uint32_t& bytesUsed,
                                          int32_t bitrate) {
    if (version == 0) {
        return quadraturePart ? legacyEntropy->decodeQuadrature(data, available, expected, out, bytesUsed)
                              : legacyEntropy->decodeResiduals(data, available, expected, out, bytesUsed);
    }
    return entropyDecoder->decodeResiduals(data, available, expected, out, bytesUsed, bitrate, version);
}

bool SonmarixBlockDecoder::decodeMainPart(const StreamPacket& packet, const uint8_t* start, uint32_t available,
                                          uint32_t n, const codec::StreamCodecState& state, uint32_t& bytesRead,
                                          uint32_t& count) {
    const uint32_t version = packet.version;
    const int32_t bitrate = static_cast<int32_t>(state.singleChannel ? 2 * state.bitrate : state.bitrate);
    const uint32_t half = n / 2;
    if (version != 0 && state.singleChannel) {
        uint32_t used = 0;
        const uint32_t c1 = decodePart(version, false, start, available, half, residuals, used, bitrate);
        std::copy(residuals, residuals + std::min(c1, kMaxCodecValues), residuals + c1);
        count = 2 * c1;
        bytesRead = used;
        if (packet.differenceCoded) {
            config.logger().log(1, kWarning, "Difference coding on a single-channel stream at packet ts {}",
                                packet.timestamp);
        }
        return true;
    }
    if (packet.differenceCoded) {
        uint32_t used1 = 0;
        uint32_t used2 = 0;
        const uint32_t c1 = decodePart(version, false, start, available, half, residuals, used1, bitrate);
        const uint32_t c2 =
            decodePart(version, false, start + used1, available - used1, half, residuals + c1, used2, bitrate);
        count = c1 + c2;
        bytesRead = used1 + used2;
        return true;
    }
    count = decodePart(version, false, start, available, n, residuals, bytesRead, bitrate);
    return true;
}

void SonmarixBlockDecoder::decodePacket(const StreamPacket& packet, DecodingContext& context) {
    codec::DecodingFloatEnvironment environment;
    const uint32_t payloadSize = std::min(packet.payloadSize, kDatagramCapacity);
    config.logger().log(1, kTrace, "SonmarixBlockDecoder: Received packet timestamped {}, duration {}, size {} bytes",
                        packet.timestamp, packet.duration, payloadSize);
    if (context.error) {
        config.logger().log(1, kWarning, "Error state active, ignoring packet timestamped {}", packet.timestamp);
        return;
    }
    const uint32_t decim = decimationOf(config);
    const uint32_t n = 2 * (packet.duration / decim);
    if (n > kMaxCodecValues) {
        failPacket(context, "Invalid packet data - too many samples - ts {}, sE {}", packet.timestamp, n);
        return;
    }
    if (payloadSize < 2) {
        failPacket(context, "Packet payload of {} bytes is too short - ts {}", payloadSize, packet.timestamp);
        return;
    }
    const uint32_t m = n / 2;
    const uint8_t* payload = packet.payload;
    const float pilotPhase = static_cast<float>((static_cast<uint32_t>(payload[0]) << 8) | payload[1]) / 65535.0f;

    RdsSection section;
    uint32_t used = 0;
    if (!rdsReader.read(payload + 2, payloadSize - 2, used, section) || used == 0) {
        config.logger().log(1, kError, "Invalid RDS bit, {} bytes used", used);
        fail(context);
        return;
    }
    const uint32_t available = payloadSize - 2 - used;
    const uint8_t* mainStart = payload + 2 + used;
    codec::StreamCodecState& state = streamState(context.index);
    const uint32_t version = std::min<uint32_t>(packet.version, 3);

    uint32_t bytesRead = 0;
    uint32_t count = 0;
    decodeMainPart(packet, mainStart, available, n, state, bytesRead, count);
    if (count != n) {
        failPacket(context, "Decoded {} samples instead of {} at packet ts {}", count, n, packet.timestamp);
        return;
    }
    if (packet.noQuadrature) {
        std::fill(std::begin(quadrature), std::end(quadrature), 0);
    } else {
        uint32_t quadratureBytes = 0;
        const int32_t bitrate = static_cast<int32_t>(state.singleChannel ? 2 * state.bitrate : state.bitrate);
        const uint32_t q = decodePart(version, true, mainStart + bytesRead, available - bytesRead, m, quadrature,
                                      quadratureBytes, bitrate);
        if (q != m) {
            failPacket(context, "Decoded {} quad samples instead of {} at packet ts {}", q, m, packet.timestamp);
            return;
        }
        bytesRead += quadratureBytes;
    }
    if (packet.differenceCoded) {
        for (uint32_t i = 0; i < m; ++i) {
            residuals[m + i] = static_cast<int32_t>(static_cast<uint32_t>(residuals[m + i]) +
                                                    static_cast<uint32_t>(residuals[i]));
        }
    }

    const codec::ResidualBlock block{residuals, residuals + m, quadrature};
    const uint32_t outCount = decim * m;
    const uint64_t durationUs = static_cast<uint64_t>(outCount) * 1000000u / mpxRateOf(config);
    const uint32_t packetBytes = payloadSize + packet.headerLength;
    float sumOfSquares = 0.0f;
    uint32_t sampleCount = 0;
    bool decodedOk = true;
    bool haveDecoder = true;
    if (version == 0 && legacyCodec) {
        decodedOk = legacyCodec->process(block, *output, m, sumOfSquares, sampleCount, state);
        if (decodedOk) {
            codec::updateLegacyStepScales(durationUs, packetBytes, sumOfSquares, sampleCount, state);
        }
    } else if ((version == 1 || version == 2) && doubleCodec) {
        decodedOk = doubleCodec->process(block, *output, m, sumOfSquares, sampleCount, state);
        if (decodedOk) {
            doubleCodec->updateGains(durationUs, packetBytes, n, sumOfSquares, sampleCount, state);
        }
    } else if (version == 3 && floatCodec) {
        decodedOk = floatCodec->process(block, *output, m, sumOfSquares, sampleCount, state);
        if (decodedOk) {
            floatCodec->updateGains(durationUs, packetBytes, n, sumOfSquares, sampleCount, state);
        }
    } else {
        haveDecoder = false;
    }
    if (!decodedOk) {
        failPacket(context, "Residual outside its quantizer band at packet ts {}", packet.timestamp);
        return;
    }
    if (!haveDecoder) {
        // Another stream's reset replaced this version's decoder: play silence, never the last packet.
        for (auto& plane : output->planes) {
            std::fill(plane, plane + m, 0.0f);
        }
    }
    mirror(state, context);
    if (bytesRead != available) {
        failPacket(context, "Not enough bytes consumed. ts {}, bytesRead {}, available {}", packet.timestamp, bytesRead, available);
        return;
    }

    buffer.writeBlock(packet.timestamp,
                      {output->planes[0], output->planes[1], output->planes[2], output->planes[3], output->planes[4]},
                      m, decim);
    DecodedBlockInfo info;
    info.timestamp = packet.timestamp;
    info.sampleCount = outCount;
    info.rds = section;
    info.rdsGain = context.rdsGain;
    info.pilotPhase = pilotPhase;
    info.endTimestamp = timestampAdd(packet.timestamp & kTimestampMask, packet.duration);
    info.flag1 = packet.flag1;
    info.receiveTime = packet.receiveTime;
    info.recovered = packet.recovered;
    info.gain = packet.gain;
    if (!buffer.pushRecord(info)) {
        config.logger().log(1, kCritical, "Cannot store decoded audio metadata, no space left");
    }
    decoded.fetch_add(1, std::memory_order_relaxed);
    context.expectedTimestamp = timestampAdd(context.expectedTimestamp & kTimestampMask, packet.duration);
}
