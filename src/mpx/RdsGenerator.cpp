/*
 * Writes each RDS bit as a pair of opposite impulses into a ring of samples and hands the samples
 * out in chunks. For each block, generate works out where the last bit boundary lies before the
 * block's end, clears the ring up to there and places the bits backwards from it. The next block
 * carries on from that boundary. A sample's slot is its timestamp masked to the ring size, shared
 * by writer and reader, and take must keep pace before the ring comes round again.
 */
#include "mpx/RdsGenerator.h"

#include <climits>
#include <cmath>

#include "log/SonmarixInstanceConfig.h"

namespace mpx {

namespace {

constexpr float kBitsPerSample = 0.0061848959885537624f;  // 1,187.5 / 192,000
constexpr float kNominalHalfBit = 80.84210205078125f;       // 1,536 / 19 samples
// Works as a mask only while kRingSize is a power of two.
constexpr uint32_t kRingMask = RdsGenerator::kRingSize - 1;

int64_t nearest(float x) { return static_cast<int64_t>(std::round(x)); }

}  // namespace

RdsGenerator::RdsGenerator(SonmarixInstanceConfig* cfg) : config(cfg), ring(kRingSize) {}

void RdsGenerator::reset(uint64_t timestamp) {
    resetPending = true;
    // Reader and writer restart at the same timestamp. Old samples may stay in the ring, because
    // generate clears each slot before counting it as pending.
    readIndex = static_cast<uint32_t>(timestamp) & kRingMask;
    pendingCount = 0;
    outOfRangeCount = 0;
    readTimestamp = timestamp;
    writePosition = timestamp;
}

void RdsGenerator::generate(const RdsSection& rds, float rdsGain, uint64_t timestamp, uint32_t sampleCount) {
    if (timestamp != expectedTimestamp) {
        if (config != nullptr) {
            config->logger().log(1, SonmarixLogger::kDebug, "Resetting RDS generator, received {}, expected {}",
                                 timestamp, expectedTimestamp);
        }
        reset(timestamp);
    }
    expectedTimestamp = static_cast<uint32_t>(timestamp + sampleCount);

    const int32_t s = rds.phase >= 0.5f ? 1 : 0;
    const int32_t a = rds.halfBitFlag1 ? 1 : 0;
    const int32_t b = rds.halfBitFlag2 ? 1 : 0;
    // The flags and the half-bit test shift the boundary in half bits. Phase 0.25 with one flag
    // set gives h = 0.5 and polarity 1, so the boundary lies 0.75 bit, or 121 samples, before the
    // block's end.
    const float h = static_cast<float>(a + b - s) * 0.5f;
    const uint32_t polarity = static_cast<uint32_t>(a ^ b ^ s);
    const int64_t t = nearest((rds.phase + h) / kBitsPerSample);
    uint32_t newBoundary = static_cast<uint32_t>(timestamp + sampleCount - static_cast<uint64_t>(t));
    // Unsigned distance: a boundary 5 samples behind writePosition wraps to 4294967291 and so
    // fails the ring size test too.
    uint32_t span = newBoundary - static_cast<uint32_t>(writePosition);

    // A boundary behind the one already placed (a block shorter than its own boundary offset) or a span
    // longer than the ring cannot be laid out in order: start afresh at this block instead of clearing
    // billions of samples or letting the ring overwrite itself.
    if (span > kRingSize) {
        if (config != nullptr) {
            config->logger().log(1, SonmarixLogger::kDebug, "Resetting RDS generator, received {}, expected {}",
                                 timestamp, writePosition);
        }
        reset(timestamp);
        newBoundary = static_cast<uint32_t>(timestamp + sampleCount - static_cast<uint64_t>(t));
        span = newBoundary - static_cast<uint32_t>(writePosition);
        if (span > kRingSize) {
            // Even from the block start the boundary lies behind: nothing of this block can be placed.
            expectedTimestamp = static_cast<uint32_t>(timestamp + sampleCount);
            // resetPending is still set here, so the next block uses the nominal spacing.
            return;
        }
    }

    float* r = ring.data();
    // Clearing has to precede the impulses, which fill only two slots per bit; the others would
    // replay the ring's previous round.
    for (uint32_t i = 0; i < span; ++i) {
        r[(static_cast<uint32_t>(writePosition) + i) & kRingMask] = 0.0f;
    }

    float g = 0.0f;
    if (rds.bitCount != 0) {
        // The measured half bit is span over twice the bits: 1940 samples for 12 bits give 80.83.
        // After a reset the span starts at the block and not at a bit boundary, so the nominal
        // value stands in.
        g = resetPending ? kNominalHalfBit
                         : static_cast<float>(span) / static_cast<float>(static_cast<uint32_t>(rds.bitCount) * 2u);
    }
    // An odd spacing is only counted and logged; the impulses below still use it. A good block
    // does not clear the count, only reset does.
    if (!(g > 80.0f && g < 81.0f)) {
        const int32_t before = outOfRangeCount;
        if (outOfRangeCount < INT32_MAX) {
            ++outOfRangeCount;
        }
        if (before > 20 && rds.bitCount != 0 && config != nullptr) {
            config->logger().log(1, SonmarixLogger::kWarning, "RDS decoder: interval out of range");
        }
    }

    if (rds.bitCount != 0) {
        const float period = 2.0f * g;
        const int64_t length = nearest(static_cast<float>(rds.bitCount) * period);
        const uint32_t start = newBoundary - static_cast<uint32_t>(length);
        // Scaling by the spacing keeps the average level the same when the half bit is slightly
        // longer or shorter.
        const float amplitude = g * rdsGain;
        // The cap keeps the shift below 64, while length above uses the full count.
        const int32_t bitCount = rds.bitCount > 64 ? 64 : rds.bitCount;
        for (int32_t i = 0; i < bitCount; ++i) {
            const uint32_t v = static_cast<uint32_t>((rds.bits >> i) & 1u) ^ polarity;
            // The impulses sit at a quarter and three quarters of the bit: for g = 80, bit 0 has
            // them at 40 and 120, bit 1 at 200 and 280.
            const float x1 = static_cast<float>(i) * period + 0.5f * g;
            const float x2 = x1 + g;
            const float value = v != 0 ? amplitude : -amplitude;
            r[(start + static_cast<uint32_t>(nearest(x1))) & kRingMask] = value;
            r[(start + static_cast<uint32_t>(nearest(x2))) & kRingMask] = -value;
        }
    }
    writePosition = newBoundary;
    pendingCount += span;
    resetPending = false;
}

uint32_t RdsGenerator::take(float* out, uint64_t* firstTimestamp) {
    // Returns 0 when nothing is pending, with firstTimestamp still set to the next sample due.
    const uint32_t n = pendingCount < kChunk ? pendingCount : kChunk;
    const float* r = ring.data();
    for (uint32_t i = 0; i < n; ++i) {
        out[i] = r[(readIndex + i) & kRingMask];
    }
    *firstTimestamp = readTimestamp;
    readTimestamp = static_cast<uint32_t>(readTimestamp + n);
    readIndex = (readIndex + n) & kRingMask;
    pendingCount -= n;
    return n;
}

}  // namespace mpx
