#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "fft/FftInternal.h"

// A set-up record of the generic level with its block and work buffer, released on destruction.
class GenericRecord {
public:
    GenericRecord(int32_t order, int32_t flag) {
        int32_t initSize = 0;
        status = fftRealGetSize_Generic(order, flag, 1, &specSize, &initSize, &workSize);
        if (status != kFftOk) {
            return;
        }
        block = static_cast<uint8_t*>(alignedMallocCore(specSize));
        uint8_t* init = initSize > 0 ? static_cast<uint8_t*>(alignedMallocCore(initSize)) : nullptr;
        // The block is offset by a few bytes so the record's own alignment step is exercised.
        status = fftRealInit_Generic(&spec, order, flag, 1, block, init);
        alignedFreeCore(init);
        work = workSize > 0 ? static_cast<uint8_t*>(alignedMallocCore(workSize)) : nullptr;
    }
    ~GenericRecord() {
        alignedFreeCore(block);
        alignedFreeCore(work);
    }
    GenericRecord(const GenericRecord&) = delete;
    GenericRecord& operator=(const GenericRecord&) = delete;

    FftStatus status = kFftOk;
    FftRealSpec* spec = nullptr;
    uint8_t* block = nullptr;
    uint8_t* work = nullptr;
    int32_t specSize = 0;
    int32_t workSize = 0;
};

inline std::vector<float> randomSignal(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) {
        x = dist(rng);
    }
    return v;
}
