#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "Datagram.h"

// GPS time marks in the extended header of normal packets, for single-frequency networks: the packet in
// which a GPS second begins names that second of the day (17 bits) and the offset of its first sample from
// the packet's timestamp (20 bits for 0 ... 65,536 samples).
namespace streamgen {

// Which stream sample begins which GPS second: the sample at `timestamp` begins second `secondOfDay`
// (0 ... 86,399); the stream has samplesPerSecond samples per GPS second.
struct GpsTimeBase {
    uint32_t timestamp = 0;
    uint32_t secondOfDay = 0;
    uint32_t samplesPerSecond = 192000;
};

// "<timestamp>:<second of day>", e.g. "0:43200"; nothing for a malformed text or a second past the day.
std::optional<GpsTimeBase> parseGpsTimeBase(std::string_view text);

// When a GPS second begins inside the packet [timestamp, timestamp + duration), sets the extended fields
// (extended, extCount, extFractionCode) and returns true; otherwise clears them. Versions 1 to 3 only.
bool applyGpsMark(NormalHeaderFields& fields, const GpsTimeBase& base);

// The 20-bit offset code for an offset in samples (0 ... 65,536), rounded to the nearest code.
uint32_t gpsOffsetCode(double offsetSamples);

}  // namespace streamgen
