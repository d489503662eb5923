#pragma once

// Set-up tables of the Sse2, Ssse3 and Sse42 levels. Each level compiles its own copy of these builders
// (internal linkage) and calls its own level's primitives, passed in as a LevelPrimitives record; the
// split records, alignment and offset helpers are the ones the Avx levels use.
//
// Layout from the record rec: orders 0-4 header only; 5-6 the two real tables from rec + 128; the
// in-cache orders the vector bit-reversal list at rec + 88, the radix-4 twiddles (groups of four
// lanes, 8 * 2^m bytes reserved), the real tables; the large orders the vector list or the tiled
// bit-reversal table at rec + 88, the innermost twiddles, one twiddle matrix per four-step depth
// (deepest first), the real tables.
//
// The levels differ in the twiddles of odd orders (Sse2: radix-4 passes from span 32; Ssse3 and Sse42:
// radix-4 passes from span 16 and a closing radix-2 pass), in the real tables (Sse2: groups of four
// lanes; the others: swapped pairs), in where the in-cache range, the tiled table and the two-level
// real tables begin, and in the split tables they read.

#include <cstdint>
#include <cstdlib>

#include "fft/FftInternal.h"
#include "fft/levels/AvxSetup.h"
#include "fft/levels/Levels.h"

namespace {
namespace ssesetup {

using avxsetup::nextAligned;
using avxsetup::offsetIn;
using avxsetup::raiseWork;
using avxsetup::splitRecord;

constexpr int32_t kHighestOrder = 29;
constexpr int32_t kLastDirectOrder = 4;
constexpr int32_t kLastHalfOrder = 6;
constexpr int32_t kTileOrder = 6;
constexpr int32_t kTileWorkBytes = 65536;
constexpr int32_t kLanes = 4;
constexpr int64_t kFineBins = 1024;

enum class TwiddleForm { Radix4FromSpan32, Radix4ThenRadix2 };
enum class RealForm { GroupsOfFour, SwappedPairs };

struct LevelPrimitives {
    FftSetupSteps steps;
    int32_t level;         // row of the split and block order tables
    int32_t lastInCacheM;  // complex orders above it take the four-step tables
    int32_t tiledM;        // first complex order with the tiled bit-reversal table
    uint8_t* (*buildBitReverseTable)(int32_t m, uint8_t* out);
    uint8_t* (*buildRadix4Twiddles)(int32_t k, const float* sine, int32_t sineOrder, uint8_t* out);
    uint8_t* (*buildTiledBitReverseTable)(int32_t a, int32_t t, uint8_t* out);
    uint8_t* (*buildForwardRealTable)(int32_t order, const float* sine, int32_t sineOrder, uint8_t* out);
    uint8_t* (*buildInverseRealTable)(int32_t order, const float* sine, int32_t sineOrder, uint8_t* out);
};

template <typename ZeroMemory>
FftStatus zeroBytesWith(uint8_t* dst, int32_t n, ZeroMemory zeroMemory) {
    if (dst == nullptr) {
        return kFftNullPointer;
    }
    if (n <= 0) {
        return kFftBadLength;
    }
    zeroMemory(dst, n);
    return kFftOk;
}

// Radix-4 passes of span 2^v (v = first, first + 2, ... up to k): per group of four indices the cosines
// and negated sines of w, w^2 and w^3; odd orders of the Ssse3 and Sse42 levels close with a radix-2 pass
// over all 2^k points (w only).
template <TwiddleForm Form>
uint8_t* radix4Twiddles(int32_t k, const float* sine, int32_t sineOrder, uint8_t* out) {
    if (k <= 3) {
        return out;
    }
    float* t = reinterpret_cast<float*>(out);
    const bool radix2 = Form == TwiddleForm::Radix4ThenRadix2 && k % 2 == 1;
    const int32_t first = Form == TwiddleForm::Radix4FromSpan32 && k % 2 == 1 ? 5 : 4;
    const int32_t lastRadix4 = radix2 ? k - 1 : k;
    for (int32_t v = first; v <= lastRadix4; v += 2) {
        for (int64_t g = 0; g < (int64_t{1} << (v - 4)); ++g) {
            t = splitRecord(t, 3, kLanes * g, kLanes, v, sine, sineOrder);
        }
    }
    if (radix2) {
        for (int64_t g = 0; g < (int64_t{1} << (k - 3)); ++g) {
            t = splitRecord(t, 1, kLanes * g, kLanes, k, sine, sineOrder);
        }
    }
    return nextAligned(out + 8 * (int64_t{1} << k));
}

// The column-pass twiddles of one four-step depth, block by block of 2^(b - s) rows in the order the
// large-order passes walk them: pass, sub-block, group of four rows, w / w^2 / w^3. The last pass carries
// w and w^2 only, for the first half of its sub-blocks.
inline void stageMatrix(int32_t k, int32_t s, int32_t b, const float* sine, int32_t sineOrder, uint8_t* out) {
    const int32_t e = k - s;
    const int64_t rows = int64_t{1} << e;
    const int64_t blockRows = int64_t{1} << (b - s);
    float* t = reinterpret_cast<float*>(out);
    for (int64_t u = 0; u < rows; u += blockRows) {
        for (int32_t pass = 0; pass < s / 2; ++pass) {
            const int32_t v = e + 2 + 2 * pass;
            const bool last = pass == s / 2 - 1;
            const int64_t subBlocks = last ? (int64_t{1} << (2 * pass)) / 2 : int64_t{1} << (2 * pass);
            for (int64_t p = 0; p < subBlocks; ++p) {
                for (int64_t g = 0; g < blockRows / kLanes; ++g) {
                    t = splitRecord(t, last ? 2 : 3, u + kLanes * g + p * rows, kLanes, v, sine, sineOrder);
                }
            }
        }
    }
}

// Every order up to kHighestOrder needs at most the record's four-step depths at this level; each level
// asserts it for its primitives.
constexpr bool depthsFit(const LevelPrimitives& level) {
    return fftStageDepthsFit(level.level, level.lastInCacheM, kHighestOrder);
}

inline uint8_t* largeStage(const LevelPrimitives& level, FftRealSpec* rec, int32_t k, const float* sine,
                           int32_t sineOrder, int32_t depth, uint8_t* out) {
    // Never taken (depthsFit holds for every level); without the bound the compiler, unrolling the
    // recursion, cannot see that the depth stays within the record.
    if (depth < 0 || depth >= kFftStageDepths) {
        std::abort();
    }
    const int32_t s = fftSplitOrderTable[level.level][k];
    const int32_t b = fftBlockOrderTable[level.level][k];
    const int32_t e = k - s;
    uint8_t* next;
    if (e <= level.lastInCacheM) {
        rec->twiddles = offsetIn(rec, out);
        next = level.buildRadix4Twiddles(e, sine, sineOrder, out);
        rec->workBufferSize = static_cast<int32_t>(8 * (int64_t{1} << e));
    } else {
        next = largeStage(level, rec, e, sine, sineOrder, depth + 1, out);
    }
    rec->stageMatrices[depth] = offsetIn(rec, next);
    stageMatrix(k, s, b, sine, sineOrder, next);
    raiseWork(rec, 8 * (int64_t{1} << b));
    return next + 4 * (int64_t{1} << k);
}

inline uint8_t* largeTables(const LevelPrimitives& level, FftRealSpec* rec, int32_t m, const float* sine,
                            int32_t sineOrder, uint8_t* out) {
    const bool tiled = m >= level.tiledM;
    uint8_t* next = tiled ? level.buildTiledBitReverseTable(m, kTileOrder, out) : level.buildBitReverseTable(m, out);
    uint8_t* end = largeStage(level, rec, m, sine, sineOrder, 0, next);
    if (tiled) {
        raiseWork(rec, kTileWorkBytes);
    }
    return end;
}

// Bins k = 1..N/4 (k = N/4 ends at (0, 0) forward and (0, -1) inverse): forward (0.5 cos, 0.5 - 0.5 sin),
// inverse (cos, -sin). From the two-level order on, both directions hold the fine bins k = 1..1024 as
// (cos, -sin) and then the coarse angles 1024 t as plain pairs. Bin i = k - 1 goes to lane i ^ 1: in
// groups of four (four first values, then four second values) or in swapped pairs.
template <RealForm Form>
uint8_t* realTable(int32_t order, const float* sine, int32_t sineOrder, uint8_t* out, bool forward,
                   int32_t twoLevelOrder) {
    const int64_t quarter = (int64_t{1} << order) / 4;
    const int64_t d = int64_t{1} << (sineOrder - order);
    const bool twoLevel = order >= twoLevelOrder;
    const bool halved = forward && !twoLevel;
    const int64_t bins = twoLevel ? kFineBins : quarter;
    float* t = reinterpret_cast<float*>(out);
    for (int64_t i = 0; i < bins; ++i) {
        const int64_t k = i + 1;
        const float c = sine[(quarter - k) * d];
        const float s = sine[k * d];
        const int64_t at = Form == RealForm::GroupsOfFour ? 2 * (i & ~int64_t{3}) + ((i & 3) ^ 1) : 2 * (i ^ 1);
        const int64_t second = Form == RealForm::GroupsOfFour ? kLanes : 1;
        t[at] = halved ? 0.5f * c : c;
        t[at + second] = halved ? static_cast<float>(0.5 - 0.5 * static_cast<double>(s)) : -s;
    }
    t += 2 * bins;
    if (twoLevel) {
        for (int64_t c = 0; c < quarter / kFineBins; ++c) {
            t[0] = sine[(quarter - kFineBins * c) * d];
            t[1] = -sine[kFineBins * c * d];
            t += 2;
        }
    }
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
        if (m <= level.lastInCacheM) {
            out = level.buildBitReverseTable(m, out);
            rec->twiddles = offsetIn(rec, out);
            next = level.buildRadix4Twiddles(m, start.sine, start.sineOrder, out);
            rec->workBufferSize = static_cast<int32_t>(8 * (int64_t{1} << m));
        } else {
            next = largeTables(level, rec, m, start.sine, start.sineOrder, out);
        }
    }
    rec->forwardRealTable = offsetIn(rec, next);
    next = level.buildForwardRealTable(order, start.sine, start.sineOrder, next);
    rec->inverseRealTable = offsetIn(rec, next);
    level.buildInverseRealTable(order, start.sine, start.sineOrder, next);
    *specOut = rec;
    return kFftOk;
}

}  // namespace ssesetup
}  // namespace
