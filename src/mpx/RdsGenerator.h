#pragma once

#include <cstdint>

#include "mpx/AlignedArray.h"

class SonmarixInstanceConfig;

namespace mpx {

// The RDS part of one decoded block: its bits in transmission order (bit i of `bits`), where its last
// bit boundary lies before the block's end (`phase`, the phase word / 65,536, and two half-bit flags).
struct RdsSection {
    uint64_t bits = 0;
    int32_t bitCount = 0;
    float phase = 0.0f;
    bool halfBitFlag1 = false;
    bool halfBitFlag2 = false;
};

// Turns the RDS bits of the decoded blocks into a 192 kHz impulse signal: each bit becomes a biphase
// pair of opposite impulses half a bit apart, laid out between the previous block's last bit boundary
// and this block's, so that the symbols follow the encoder's bit clock.
class RdsGenerator {
public:
    // One block's span is its length plus at most 243 samples of boundary offset; a stream packet may
    // carry 10,240 samples, so the ring holds the longest span with room to spare.
    static constexpr uint32_t kRingSize = 16384;
    static constexpr uint32_t kChunk = 4096;

    explicit RdsGenerator(SonmarixInstanceConfig* config);

    void generate(const RdsSection& rds, float rdsGain, uint64_t timestamp, uint32_t sampleCount);
    // Hands out up to 4,096 ready samples and the timestamp of the first; the caller repeats while it
    // got a full chunk.
    uint32_t take(float* out, uint64_t* firstTimestamp);

    uint32_t pending() const { return pendingCount; }
    int32_t outOfRange() const { return outOfRangeCount; }
    uint64_t boundary() const { return writePosition; }

private:
    void reset(uint64_t timestamp);

    SonmarixInstanceConfig* config;
    bool resetPending = true;
    uint64_t writePosition = 0;
    uint64_t expectedTimestamp = 0;
    uint64_t readTimestamp = 0;
    AlignedArray<float> ring;
    uint32_t readIndex = 0;
    uint32_t pendingCount = 0;
    int32_t outOfRangeCount = 0;
};

}  // namespace mpx
