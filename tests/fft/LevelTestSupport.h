#pragma once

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
