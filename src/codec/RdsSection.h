#pragma once

#include <bitset>
#include <cstdint>

class SonmarixInstanceConfig;

// The RDS section of a data packet: header byte (bit 7, bit 6, 6-bit count), big-endian phase word,
// then the count RDS bits, most significant first.
struct RdsSection {
    std::bitset<100> bits;  // bit i = RDS bit i (first in time); bits from count on are 0
    uint32_t count = 0;     // 0..63
    float phase = 0.0f;     // phase word x 2^-16, in RDS bit periods
    bool headerBit7 = false;
    bool headerBit6 = false;
};

class RdsSectionReader {
public:
    explicit RdsSectionReader(SonmarixInstanceConfig& config) : config(config) {}

    // Reads the section at data (size bytes remain in the payload from there). On success fills section
    // and sets used to the section's length. On failure posts the bitstream-error notification, logs the
    // cause, leaves section untouched and returns false; used is set unless fewer than 3 bytes exist.
    bool read(const uint8_t* data, uint32_t size, uint32_t& used, RdsSection& section);

    // Bytes a section of count bits takes.
    static constexpr uint32_t sectionBytes(uint32_t count) { return (count + 31u) / 8u; }

private:
    SonmarixInstanceConfig& config;
};
