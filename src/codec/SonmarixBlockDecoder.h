#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "codec/CodecReport.h"
#include "codec/CodecState.h"
#include "codec/DecodedMpxBuffer.h"
#include "codec/EntropyDecoder.h"
#include "codec/LegacyDecoder.h"
#include "codec/LegacyEntropyDecoder.h"
#include "codec/PredictiveDecoder.h"
#include "codec/RdsSection.h"
#include "codec/OutputParameters.h"
#include "net/BlockDecoder.h"

#include "log/Format.h"
#include "log/SonmarixInstanceConfig.h"

// The stream decoder behind packet intake: takes each accepted packet apart (pilot-phase word, RDS
// section, entropy-coded main and quadrature parts), runs the decoder of its stream version, writes the
// five planes into the decoded ring at the packet's timestamp and queues the block's record for playout.
// A reset packet first makes the decoder of its version (releasing the others), seeds the stream's state
// and configures the codec for the bitrate. Every failure is logged, marks the path failed and drops the
// packet; nothing a packet holds can make it read outside its bytes.
//
// Both calls run on the packet-processing thread. The per-stream codec state of each of the receiver's
// decoding paths is kept here, by the path's index.
class SonmarixBlockDecoder final : public BlockDecoder {
public:
    static constexpr uint32_t kPathCount = 1024;

    // withWorkers false decodes channel 2 on the calling thread (same results; for tests and tools).
    SonmarixBlockDecoder(SonmarixInstanceConfig& config, DecodedMpxBuffer& buffer, bool withWorkers = true);
    ~SonmarixBlockDecoder() override;

    void reset(const StreamPacket& packet, DecodingContext& context) override;
    void decodePacket(const StreamPacket& packet, DecodingContext& context) override;

    // Packets decoded into the ring, and packets that failed (a failed reset included).
    uint64_t decodedCount() const { return decoded.load(std::memory_order_relaxed); }
    uint64_t failedCount() const { return failed.load(std::memory_order_relaxed); }

    // For tests: the codec state of a path and the current decoders (null when absent).
    codec::StreamCodecState& streamState(int32_t index) { return states[static_cast<uint32_t>(index) % kPathCount]; }
    const codec::PlaneOutput& lastOutput() const { return *output; }
    codec::FloatDecoder* floatDecoder() { return floatCodec.get(); }
    codec::DoubleDecoder* doubleDecoder() { return doubleCodec.get(); }
    codec::LegacyDecoder* legacyDecoder() { return legacyCodec.get(); }
    codec::EntropyDecoder& entropy() { return *entropyDecoder; }

private:
    bool makeDecoder(uint32_t version);
    void fail(DecodingContext& context);
    // A bitstream error: the notification, the cause at error level, the path marked failed.
    template <typename... Args>
    void failPacket(DecodingContext& context, fmt::format_string<Args...> format, const Args&... values) {
        codec::postBitstreamError(config);
        config.logger().log(1, 4, format, values...);
        fail(context);
    }
    bool decodeMainPart(const StreamPacket& packet, const uint8_t* start, uint32_t available, uint32_t n,
                        const codec::StreamCodecState& state, uint32_t& bytesRead, uint32_t& count);
    uint32_t decodePart(uint32_t version, bool quadrature, const uint8_t* data, uint32_t available, uint32_t expected,
                        int32_t* out, uint32_t& bytesUsed, int32_t bitrate);

    SonmarixInstanceConfig& config;
    DecodedMpxBuffer& buffer;
    const bool withWorkers;

    std::unique_ptr<codec::StreamCodecState[]> states;
    alignas(64) int32_t residuals[8192] = {};
    alignas(64) int32_t quadrature[4096] = {};
    std::unique_ptr<codec::LegacyEntropyDecoder> legacyEntropy;
    std::unique_ptr<codec::EntropyDecoder> entropyDecoder;
    RdsSectionReader rdsReader;
    std::unique_ptr<codec::PlaneOutput> output;

    codec::OutputAgreement agreement;

    // At most one exists at a time.
    std::unique_ptr<codec::LegacyDecoder> legacyCodec;
    std::unique_ptr<codec::DoubleDecoder> doubleCodec;
    std::unique_ptr<codec::FloatDecoder> floatCodec;

    std::atomic<uint64_t> decoded{0};
    std::atomic<uint64_t> failed{0};
};
