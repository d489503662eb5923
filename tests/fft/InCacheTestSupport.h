#pragma once

// Buffers, the sine table and the FFTW reference shared by the tests of the levels' FFTs.

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fft/FftInternal.h"

// Sets floats values to the bits of pattern (a NaN no kernel computes), to see what a kernel writes.
inline void fillPattern(float* p, size_t floats, uint32_t pattern) {
    for (size_t i = 0; i < floats; ++i) {
        std::memcpy(p + i, &pattern, 4);
    }
}

inline bool holdsPattern(const float* p, size_t floats, uint32_t pattern) {
    for (size_t i = 0; i < floats; ++i) {
        if (std::memcmp(p + i, &pattern, 4) != 0) {
            return false;
        }
    }
    return true;
}

// Floats in a 64-byte aligned block, starting byteOffset bytes past the boundary.
class FloatBlock {
public:
    FloatBlock(size_t floats, size_t byteOffset) {
        base = static_cast<uint8_t*>(alignedMallocCore(static_cast<int32_t>(4 * floats + 64)));
        data = reinterpret_cast<float*>(base + byteOffset);
    }
    ~FloatBlock() { alignedFreeCore(base); }
    FloatBlock(const FloatBlock&) = delete;
    FloatBlock& operator=(const FloatBlock&) = delete;

    void fill(uint32_t pattern, size_t floats) { fillPattern(data, floats, pattern); }
    bool holds(uint32_t pattern, size_t floats) const { return holdsPattern(data, floats, pattern); }

    uint8_t* base = nullptr;
    float* data = nullptr;
};

// Negates the imaginary parts of interleaved complex values.
inline void conjugate(std::vector<float>& x) {
    for (size_t i = 1; i < x.size(); i += 2) {
        x[i] = -x[i];
    }
}

// How many of the interleaved values of inverse are not exactly those of the conjugate of forward.
inline int conjugateMismatches(const float* inverse, const float* forward, size_t floats) {
    int differ = 0;
    for (size_t i = 0; i < floats; ++i) {
        differ += inverse[i] != (i % 2 == 0 ? forward[i] : -forward[i]);
    }
    return differ;
}

// The DFT of n interleaved complex values by FFTW in double precision, interleaved; sign -1 forward, +1
// inverse.
inline std::vector<double> referenceDft(const float* x, int32_t n, int sign) {
    std::vector<double> in(x, x + 2 * static_cast<size_t>(n));
    std::vector<double> out(2 * static_cast<size_t>(n));
    fftw_plan plan = fftw_plan_dft_1d(n, reinterpret_cast<fftw_complex*>(in.data()),
                                      reinterpret_cast<fftw_complex*>(out.data()), sign, FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    return out;
}

// The largest error over the largest reference value. Single precision through log2 n radix stages
// stays near 2e-7 for random input; a wrong twiddle or a misplaced point gives errors of order 1.
inline double relativeError(const float* got, const std::vector<double>& want) {
    double largest = 1e-30;
    double worst = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        largest = std::max(largest, std::fabs(want[i]));
        worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - want[i]));
    }
    return worst / largest;
}

// The quarter-wave sine table the set-up reads for twiddles of sizes up to 2^order.
struct SineTable {
    explicit SineTable(int32_t order) {
        if (order <= 10) {
            table = staticSineTable;
            sineOrder = 10;
        } else {
            built.resize((size_t{1} << order) / 4 + 32);
            fftBuildSineTable_Generic(order, reinterpret_cast<uint8_t*>(built.data()));
            table = built.data();
            sineOrder = order;
        }
    }
    std::vector<float> built;
    const float* table = nullptr;
    int32_t sineOrder = 0;
};
