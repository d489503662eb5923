#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fft/FftInternal.h"

using SetupInitFn = FftStatus (*)(FftRealSpec**, int32_t, int32_t, int32_t, uint8_t*, uint8_t*);
using SetupSizeFn = FftStatus (*)(int32_t, int32_t, int32_t, int32_t*, int32_t*, int32_t*);

constexpr uint8_t kSetupUnwritten = 0xEE;

// A level's record in a block of exactly the size that level's query reports, started `shift` bytes past
// a 64-byte boundary; every byte outside the queried block keeps a pattern, and the test fails if the
// set-up wrote one.
struct SetupRecord {
    SetupRecord(SetupSizeFn getSize, SetupInitFn init, int32_t order, int32_t flag, int32_t shift = 1) {
        int32_t initSize = 0;
        int32_t workSize = 0;
        EXPECT_EQ(getSize(order, flag, 1, &specSize, &initSize, &workSize), kFftOk);
        querySize = workSize;
        storage.assign(static_cast<size_t>(specSize) + 128, kSetupUnwritten);
        const uintptr_t base = reinterpret_cast<uintptr_t>(storage.data());
        const size_t start = (64 - base % 64) % 64 + static_cast<size_t>(shift);
        std::vector<uint8_t> initBuffer(static_cast<size_t>(initSize) + 1);
        status = init(&spec, order, flag, 1, storage.data() + start, initSize > 0 ? initBuffer.data() : nullptr);
        size_t outside = 0;
        for (size_t i = 0; i < storage.size(); ++i) {
            if ((i < start || i >= start + static_cast<size_t>(specSize)) && storage[i] != kSetupUnwritten) {
                ++outside;
            }
        }
        EXPECT_EQ(outside, 0u) << "bytes written outside the queried block, order " << order;
        blockStart = storage.data() + start;
    }
    const uint8_t* at(uint32_t offset) const { return reinterpret_cast<const uint8_t*>(spec) + offset; }
    const float* floats(uint32_t offset) const { return reinterpret_cast<const float*>(at(offset)); }
    const int32_t* ints(uint32_t offset) const { return reinterpret_cast<const int32_t*>(at(offset)); }
    // Bytes of the queried block behind offset `from` of the record.
    int64_t bytesBehind(uint32_t from) const { return blockStart + specSize - at(from); }
    // The bytes from the record to the end of the queried block.
    std::vector<uint8_t> bytes() const {
        const uint8_t* rec = reinterpret_cast<const uint8_t*>(spec);
        const uint8_t* end = blockStart + specSize;
        return std::vector<uint8_t>(rec, end);
    }

    std::vector<uint8_t> storage;
    uint8_t* blockStart = nullptr;
    FftRealSpec* spec = nullptr;
    FftStatus status = kFftOk;
    int32_t specSize = 0;
    int32_t querySize = 0;  // the work size the query reported
};

inline uint32_t floatBits(float x) {
    uint32_t b;
    std::memcpy(&b, &x, 4);
    return b;
}

inline bool neverWritten(const float* p) {
    uint32_t b;
    std::memcpy(&b, p, 4);
    return b == 0xEEEEEEEEu;
}
