#pragma once

#include <cstdint>

// Stream time: a count of samples at the multiplex rate as the wire carries it, 32 bits held in a 64-bit
// value whose upper half stays 0. Nothing extends a timestamp past 2^32; sums and differences wrap.
using Timestamp = uint64_t;

inline constexpr uint64_t kTimestampModulus = uint64_t{1} << 32;
inline constexpr uint64_t kTimestampMask = kTimestampModulus - 1;

// 15 s at 192,000 samples per second: two timestamps closer than this across the wrap are "near", and
// the nearer reading of their order holds.
inline constexpr uint64_t kTimestampNearSamples = 2'880'000;

inline constexpr Timestamp timestampAdd(Timestamp t, uint64_t samples) { return (t + samples) & kTimestampMask; }

// (a - b) mod 2^32.
inline constexpr uint64_t timestampDistance(Timestamp a, Timestamp b) { return (a - b) & kTimestampMask; }

// Whether a lies before b. Values within kTimestampNearSamples of each other across the wrap are ordered
// as the nearer way round the circle says; all others as plain unsigned integers. Equal values never lie
// before each other.
inline constexpr bool timestampBefore(Timestamp a, Timestamp b) {
    const uint64_t d = timestampDistance(a, b);
    const bool near = d <= kTimestampNearSamples || d >= kTimestampModulus - kTimestampNearSamples;
    if (near) {
        if (b <= kTimestampNearSamples && a >= kTimestampModulus - kTimestampNearSamples) {
            return true;
        }
        if (a <= kTimestampNearSamples && b >= kTimestampModulus - kTimestampNearSamples) {
            return false;
        }
    }
    return a < b;
}

// Whether t lies on the arc from a to b (both inclusive) of the 32-bit circle; an arc with a > b crosses
// the wrap.
inline constexpr bool timestampOnArc(Timestamp t, Timestamp a, Timestamp b) {
    return a <= b ? (a <= t && t <= b) : (t >= a || t <= b);
}
