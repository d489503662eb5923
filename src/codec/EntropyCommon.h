#pragma once

#include <cstdint>

class SonmarixInstanceConfig;

// Pieces both entropy codes share.
namespace codec {

inline uint32_t readBitAt(const uint8_t* data, uint64_t bit) { return (data[bit >> 3] >> (7u - (bit & 7u))) & 1u; }

// A run prefix: one bits up to a zero bit (consumed) or the end of the part; returns the ones.
inline uint32_t readRunPrefix(const uint8_t* data, uint64_t& bit, uint64_t end) {
    uint32_t ones = 0;
    while (bit < end) {
        const uint32_t b = readBitAt(data, bit);
        ++bit;
        if (b == 0) {
            break;
        }
        ++ones;
    }
    return ones;
}

// Writes up to run zeros; false once the expected count is reached (the rest of the run is dropped).
inline bool writeZeroRun(uint64_t run, int32_t* out, uint32_t& count, uint32_t expectedCount) {
    for (uint64_t z = 0; z < run; ++z) {
        out[count++] = 0;
        if (count >= expectedCount) {
            return false;
        }
    }
    return true;
}

// The report of a part whose bits ran out before the expected count (no report when config is null).
void reportShortPart(SonmarixInstanceConfig* config, uint32_t expectedCount, uint32_t count, uint64_t bitsRead,
                     uint32_t availableBytes);

}  // namespace codec
