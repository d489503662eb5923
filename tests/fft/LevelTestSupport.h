#pragma once

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "fft/CpuDispatch.h"

// The highest level this processor can run; a level above it is skipped, never failed.
inline int32_t hostLevel() {
    CpuFeatureMask mask = 0;
    cpuDetectFeatures(&mask);
    CpuLevel level = kCpuLevelGeneric;
    cpuSelectLevel(mask, &level);
    return level;
}

inline bool hostRuns(int32_t level) {
    return level <= hostLevel();
}

#define SKIP_UNLESS_HOST_RUNS(level)                                      \
    do {                                                                  \
        if (!hostRuns(level)) {                                           \
            GTEST_SKIP() << "this processor lacks level " << (level);     \
        }                                                                 \
    } while (0)

// Bit patterns, for results that must agree byte for byte.
inline uint32_t bitsOf(float x) {
    uint32_t b;
    std::memcpy(&b, &x, 4);
    return b;
}

inline std::vector<uint32_t> bitsOf(const float* v, size_t n) {
    std::vector<uint32_t> out(n);
    std::memcpy(out.data(), v, 4 * n);
    return out;
}

inline std::vector<uint32_t> bitsOf(const std::vector<float>& v) {
    return bitsOf(v.data(), v.size());
}

// Units in the last place between two finite floats.
inline int64_t ulpDistance(float a, float b) {
    auto key = [](float x) {
        int32_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        return bits < 0 ? static_cast<int64_t>(INT32_MIN) - bits : static_cast<int64_t>(bits);
    };
    return std::llabs(key(a) - key(b));
}
