#pragma once

// Set-up tables of the Avx and Avx2 levels. Both levels build byte-identical blocks; each compiles its
// own copy of these builders (internal linkage) and calls its own level's primitives, passed in as a
// LevelPrimitives record.
//
// Layout from the record rec: orders 0-4 header only; 5-7 the two real tables from rec + 128; 8-19 the
// vector bit-reversal list at rec + 88, the in-cache twiddles (8-wide split records, 8 * 2^m bytes
// reserved), the real tables; 20-29 the tiled bit-reversal table at rec + 88, the innermost twiddles, one
// stage twiddle stream per four-step depth (deepest first), the real tables. The real tables hold
// swapped pairs k = 2, 1, 4, 3, ... and are two-level from order 18.

#include <cstdint>
#include <cstdlib>

#include "fft/FftInternal.h"
#include "fft/levels/Levels.h"

namespace {
namespace avxsetup {

constexpr int32_t kHighestOrder = 29;
constexpr int32_t kLastDirectOrder = 4;
constexpr int32_t kLastHalfOrder = 7;
constexpr int32_t kLastInCacheM = 18;
constexpr int32_t kTwoLevelOrder = 18;
constexpr int32_t kTileOrder = 6;
constexpr int32_t kTileWorkBytes = 65536;
constexpr int32_t kChunkColumns = 64;
// Both levels split by the Avx row; every order they accept fits the record's four-step depths.
static_assert(fftStageDepthsFit(kCpuLevelAvx, kLastInCacheM, kHighestOrder));

struct LevelPrimitives {
    FftSetupSteps steps;
    uint8_t* (*buildBitReverseTable)(int32_t m, uint8_t* out);
    uint8_t* (*buildRadix4Twiddles)(int32_t k, const float* sine, int32_t sineOrder, uint8_t* out);
    uint8_t* (*buildLargeTables)(FftRealSpec* rec, int32_t m, const float* sine, int32_t sineOrder, uint8_t* out,
                                 uint8_t* scratch);
    uint8_t* (*buildLargeStage)(FftRealSpec* rec, int32_t k, const float* sine, int32_t sineOrder, int32_t depth,
                                uint8_t* out, uint8_t* scratch);
    uint8_t* (*buildTiledBitReverseTable)(int32_t a, int32_t t, uint8_t* out);
    uint8_t* (*buildForwardRealTable)(int32_t order, const float* sine, int32_t sineOrder, uint8_t* out);
    uint8_t* (*buildInverseRealTable)(int32_t order, const float* sine, int32_t sineOrder, uint8_t* out);
};

inline uint8_t* nextAligned(uint8_t* p) {
    return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + 63) & ~uintptr_t{63});
}

inline uint32_t offsetIn(const FftRealSpec* rec, const uint8_t* p) {
    return static_cast<uint32_t>(p - reinterpret_cast<const uint8_t*>(rec));
}

// For p = 1..pMax, the cosines of the angles 2 pi p j / 2^v for j = first .. first + lanes - 1, then
// their negated sines (one split record of e^(-i theta)).
inline float* splitRecord(float* t, int32_t pMax, int64_t first, int32_t lanes, int32_t v, const float* sine,
                          int32_t sineOrder) {
    for (int64_t p = 1; p <= pMax; ++p) {
        for (int32_t l = 0; l < lanes; ++l) {
            *t++ = fftTableCos(sine, sineOrder, p * (first + l), v);
        }
        for (int32_t l = 0; l < lanes; ++l) {
            *t++ = -fftTableSin(sine, sineOrder, p * (first + l), v);
        }
    }
    return t;
}

inline uint8_t* radix4Twiddles(int32_t k, const float* sine, int32_t sineOrder, uint8_t* out) {
    if (k <= 3) {
        return out;
    }
    float* t = reinterpret_cast<float*>(out);
    if (k % 2 == 0) {
        t = splitRecord(t, 3, 0, 4, 4, sine, sineOrder);
    }
    for (int32_t v = k % 2 == 0 ? 6 : 5; v <= k; v += 2) {
        for (int64_t r = 0; r < (int64_t{1} << (v - 5)); ++r) {
            t = splitRecord(t, 3, 8 * r, 8, v, sine, sineOrder);
        }
    }
    return nextAligned(out + 8 * (int64_t{1} << k));
}

// The column-pass twiddles of one four-step depth in the order the passes read them: chunk of 64
// columns, stage, sub-block, eight records of eight indices. The last stage carries w and w^2 only, for
// the first half of its quarter span.
inline uint8_t* stageStream(int32_t k, int32_t s, const float* sine, int32_t sineOrder, uint8_t* out) {
    const int32_t e = k - s;
    const int64_t rowLength = int64_t{1} << e;
    float* t = reinterpret_cast<float*>(out);
    for (int64_t r0 = 0; r0 < rowLength; r0 += kChunkColumns) {
        for (int32_t stage = 0; stage < s / 2; ++stage) {
            const int32_t v = e + 2 + 2 * stage;
            const bool last = stage == s / 2 - 1;
            const int64_t subBlocks = last ? (int64_t{1} << (2 * stage)) / 2 : int64_t{1} << (2 * stage);
            for (int64_t i = 0; i < subBlocks; ++i) {
                for (int64_t j = 0; j < 8; ++j) {
                    t = splitRecord(t, last ? 2 : 3, i * rowLength + r0 + 8 * j, 8, v, sine, sineOrder);
                }
            }
        }
    }
    return out + 4 * (int64_t{1} << k);
}

inline void raiseWork(FftRealSpec* rec, int64_t bytes) {
    if (rec->workBufferSize < bytes) {
        rec->workBufferSize = static_cast<int32_t>(bytes);
    }
}

inline uint8_t* largeStage(const LevelPrimitives& level, FftRealSpec* rec, int32_t k, const float* sine,
                           int32_t sineOrder, int32_t depth, uint8_t* out, uint8_t* scratch) {
    // Never taken (see the assertion above); without the bound the compiler, unrolling the recursion,
    // cannot see that the depth stays within the record.
    if (depth < 0 || depth >= kFftStageDepths) {
        std::abort();
    }
    const int32_t s = fftSplitOrderTable[kCpuLevelAvx][k];
    const int32_t b = fftBlockOrderTable[kCpuLevelAvx][k];
    const int32_t e = k - s;
    uint8_t* next;
    if (e <= kLastInCacheM) {
        rec->twiddles = offsetIn(rec, out);
        next = level.buildRadix4Twiddles(e, sine, sineOrder, out);
        rec->workBufferSize = static_cast<int32_t>(8 * (int64_t{1} << e));
    } else {
        next = level.buildLargeStage(rec, e, sine, sineOrder, depth + 1, out, scratch);
    }
    rec->stageMatrices[depth] = offsetIn(rec, next);
    uint8_t* end = stageStream(k, s, sine, sineOrder, next);
    raiseWork(rec, 8 * (int64_t{1} << b));
    return end;
}

inline uint8_t* largeTables(const LevelPrimitives& level, FftRealSpec* rec, int32_t m, const float* sine,
                            int32_t sineOrder, uint8_t* out, uint8_t* scratch) {
    uint8_t* next = level.buildTiledBitReverseTable(m, kTileOrder, out);
    uint8_t* end = level.buildLargeStage(rec, m, sine, sineOrder, 0, next, scratch);
    raiseWork(rec, kTileWorkBytes);
    return end;
}

// Pairs in swapped order (k = 2, 1, 4, 3, ...): pair(k) writes the two floats of index k.
template <typename Pair>
inline float* swappedPairs(float* t, int64_t count, Pair pair) {
    for (int64_t p = 0; p < count; p += 2) {
        pair(p + 2, t);
        pair(p + 1, t + 2);
        t += 4;
    }
    return t;
}

// The fine pairs of k = 1..1024 (swapped), then the coarse pairs of the angles 1024 t.
inline uint8_t* twoLevelRealTable(int32_t order, const float* sine, int32_t sineOrder, uint8_t* out) {
    const int64_t quarter = (int64_t{1} << order) / 4;
    const int64_t d = int64_t{1} << (sineOrder - order);
    auto pair = [&](int64_t k, float* at) {
        at[0] = sine[(quarter - k) * d];
        at[1] = -sine[k * d];
    };
    float* t = swappedPairs(reinterpret_cast<float*>(out), 1024, pair);
    for (int64_t c = 0; c < (int64_t{1} << order) / 4096; ++c) {
        pair(1024 * c, t);
        t += 2;
    }
    return nextAligned(reinterpret_cast<uint8_t*>(t));
}

inline uint8_t* forwardRealTable(int32_t order, const float* sine, int32_t sineOrder, uint8_t* out) {
    if (order >= kTwoLevelOrder) {
        return twoLevelRealTable(order, sine, sineOrder, out);
    }
    const int64_t quarter = (int64_t{1} << order) / 4;
    const int64_t d = int64_t{1} << (sineOrder - order);
    float* t = swappedPairs(reinterpret_cast<float*>(out), quarter, [&](int64_t k, float* at) {
        at[0] = 0.5f * sine[(quarter - k) * d];
        at[1] = static_cast<float>(0.5 - 0.5 * static_cast<double>(sine[k * d]));
    });
    return nextAligned(reinterpret_cast<uint8_t*>(t));
}

inline uint8_t* inverseRealTable(int32_t order, const float* sine, int32_t sineOrder, uint8_t* out) {
    if (order >= kTwoLevelOrder) {
        return twoLevelRealTable(order, sine, sineOrder, out);
    }
    const int64_t quarter = (int64_t{1} << order) / 4;
    const int64_t d = int64_t{1} << (sineOrder - order);
    float* t = swappedPairs(reinterpret_cast<float*>(out), quarter, [&](int64_t k, float* at) {
        at[0] = sine[(quarter - k) * d];
        at[1] = -sine[k * d];
    });
    return nextAligned(reinterpret_cast<uint8_t*>(t));
}

inline FftStatus realInit(const LevelPrimitives& level, FftRealSpec** specOut, int32_t order, int32_t flag,
                          int32_t hint, uint8_t* specMemory, uint8_t* initBuffer) {
    FftSetupStart start;
    const FftStatus status = fftRealInitStart(level.steps, specOut, order, flag, hint, specMemory, initBuffer, &start);
    if (status != kFftOk || start.complete) {
        return status;
    }
    FftRealSpec* rec = start.rec;
    uint8_t* base = reinterpret_cast<uint8_t*>(rec);
    const int32_t m = order - 1;
    uint8_t* next = base + 128;
    rec->workBufferSize = 0;
    if (order > kLastHalfOrder) {
        uint8_t* out = base + sizeof(FftRealSpec);
        rec->bitReverseTable = offsetIn(rec, out);
        if (m <= kLastInCacheM) {
            out = level.buildBitReverseTable(m, out);
            rec->twiddles = offsetIn(rec, out);
            next = level.buildRadix4Twiddles(m, start.sine, start.sineOrder, out);
            rec->workBufferSize = static_cast<int32_t>(8 * (int64_t{1} << m));
        } else {
            next = level.buildLargeTables(rec, m, start.sine, start.sineOrder, out, start.scratch);
        }
    }
    rec->forwardRealTable = offsetIn(rec, next);
    next = level.buildForwardRealTable(order, start.sine, start.sineOrder, next);
    rec->inverseRealTable = offsetIn(rec, next);
    level.buildInverseRealTable(order, start.sine, start.sineOrder, next);
    *specOut = rec;
    return kFftOk;
}

}  // namespace avxsetup
}  // namespace
