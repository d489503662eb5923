#pragma once

// Bit-reversal tables of the vector levels, shared by the level translation units (internal linkage:
// each level keeps its own copy of its builders).

#include <cstdint>

#include "fft/FftInternal.h"

namespace {
namespace bitreverse {

inline uint8_t* nextAligned(uint8_t* p) {
    return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + 63) & ~uintptr_t{63});
}

// entry[i] = scale * rev_bits(i) for i = 0 .. 2^bits - 1, by a reversed-carry counter.
inline void reversedIndices(int32_t bits, int32_t scale, int32_t* entry) {
    const int32_t count = int32_t{1} << bits;
    int32_t j = 0;
    entry[0] = 0;
    for (int32_t i = 1; i < count; ++i) {
        int32_t h = count / 2;
        while (h <= j) {
            j -= h;
            h /= 2;
        }
        j += h;
        entry[i] = scale * j;
    }
}

// The vector list of complex order m: 2 * rev_(m-2)(i) for i < 2^(m-2), then a 0.
inline uint8_t* buildVectorList(int32_t m, uint8_t* out) {
    if (m < 2) {
        return out;
    }
    int32_t* table = reinterpret_cast<int32_t*>(out);
    reversedIndices(m - 2, 2, table);
    const int32_t k = int32_t{1} << (m - 2);
    table[k] = 0;
    return nextAligned(out + 4 * (k + 1));
}

// The tiled table of complex order a, tile order t: the row list (the partner tile's first complex
// offset), then the swap list of the 2t-bit in-tile reversal, which is the generic swap-pair list.
inline uint8_t* buildTiled(int32_t a, int32_t t, uint8_t* out) {
    int32_t* rows = reinterpret_cast<int32_t*>(out);
    reversedIndices(a - 2 * t, int32_t{1} << t, rows);
    return fftBuildBitReverseTable_Generic(2 * t, out + 4 * (int64_t{1} << (a - 2 * t)));
}

}  // namespace bitreverse
}  // namespace
