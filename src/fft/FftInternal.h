#pragma once

// Routines shared inside the FFT library: the generic level's variants, kernels, table builders and the
// per-level size queries. Not for callers outside src/fft and its tests.

#include <cstdint>

#include "fft/Fft.h"

// ---- Level variants of the entry points ----
FftStatus fftForwardRealToCcs_Generic(const float* src, float* dst, const FftRealSpec* spec, uint8_t* work);
FftStatus fftInverseCcsToReal_Generic(const float* src, float* dst, const FftRealSpec* spec, uint8_t* work);
FftStatus fftForwardRealToCcsInPlace_Generic(float* srcDst, const FftRealSpec* spec, uint8_t* work);
FftStatus fftInverseCcsToRealInPlace_Generic(float* srcDst, const FftRealSpec* spec, uint8_t* work);
FftStatus fftRealInit_Generic(FftRealSpec** specOut, int32_t order, int32_t flag, int32_t hint, uint8_t* specMemory,
                              uint8_t* initBuffer);
// The argument checks every level's transform entries make, in their order, before anything is written:
// -8 null spec, -17 record not valid, -8 null src or dst, -8 null work buffer while one is needed.
FftStatus fftCheckTransformArguments(const FftRealSpec* spec, const float* src, const float* dst,
                                     const uint8_t* work);
// The caller's work buffer advanced to the next 64-byte boundary; null when the record needs none.
uint8_t* fftAlignWorkBuffer(const FftRealSpec* spec, uint8_t* work);

// Size queries of every level; each level's tables differ in size.
FftStatus fftRealGetSize_Generic(int32_t order, int32_t flag, int32_t hint, int32_t* specSize, int32_t* initSize,
                                 int32_t* workSize);
FftStatus fftRealGetSize_Sse2(int32_t order, int32_t flag, int32_t hint, int32_t* specSize, int32_t* initSize,
                              int32_t* workSize);
FftStatus fftRealGetSize_Ssse3(int32_t order, int32_t flag, int32_t hint, int32_t* specSize, int32_t* initSize,
                               int32_t* workSize);
FftStatus fftRealGetSize_Sse42(int32_t order, int32_t flag, int32_t hint, int32_t* specSize, int32_t* initSize,
                               int32_t* workSize);
FftStatus fftRealGetSize_Avx(int32_t order, int32_t flag, int32_t hint, int32_t* specSize, int32_t* initSize,
                             int32_t* workSize);
FftStatus fftRealGetSize_Avx2(int32_t order, int32_t flag, int32_t hint, int32_t* specSize, int32_t* initSize,
                              int32_t* workSize);
// Complex part (record, init and work bytes) of a complex order above the level's in-cache range.
void fftComplexGetSize_Generic(int32_t m, int64_t* spec, int64_t* init, int64_t* work);
void fftComplexGetSize_Level(int32_t level, int32_t m, int64_t* spec, int64_t* init, int64_t* work);

// ---- Split tables, indexed by complex order m (0..30; entries below 11 unused) ----
inline constexpr int8_t fftSplitOrderTable[kCpuLevelCount][31] = {
    //  0..10                          11 12 13 14 15 16 17 18 19  20  21  22  23 24 25  26  27  28  29  30
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 6, 7, 8, 8, 8, 10, 10, 10, 10, 8, 8, 10, 10, 10, 10, 10, 10},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 4, 6, 6, 6, 8, 8, 8, 8, 8, 8, 8, 8, 8},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 6, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 4, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 8, 8, 8, 8},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 8, 8, 8, 8},
};

// The four-step depths a record holds tables for (FftRealSpec::stageTwiddles and stageMatrices).
constexpr int32_t kFftStageDepths = 3;
static_assert(sizeof(FftRealSpec::stageMatrices) == kFftStageDepths * sizeof(uint32_t) &&
              sizeof(FftRealSpec::stageTwiddles) == kFftStageDepths * sizeof(uint32_t));

// The four-step depths the set-up of a vector level takes for complex order m, where rows of an order up
// to lastInCacheM are transformed in cache: each depth splits 2^s columns off (s from the level's row of
// the split table) and leaves rows of order m - s. kFftStageDepths + 1 when the record cannot hold them,
// or when a split of 0 would never end.
constexpr int32_t fftFourStepDepths(int32_t level, int32_t lastInCacheM, int32_t m) {
    int32_t depths = 0;
    while (m > lastInCacheM) {
        const int32_t s = fftSplitOrderTable[level][m];
        if (s <= 0 || depths == kFftStageDepths) {
            return kFftStageDepths + 1;
        }
        m -= s;
        ++depths;
    }
    return depths;
}

// Whether every real order up to highestOrder (complex order one less) fits the record's depths.
constexpr bool fftStageDepthsFit(int32_t level, int32_t lastInCacheM, int32_t highestOrder) {
    for (int32_t m = 0; m < highestOrder; ++m) {
        if (fftFourStepDepths(level, lastInCacheM, m) > kFftStageDepths) {
            return false;
        }
    }
    return true;
}
extern const int8_t fftBlockOrderTable[kCpuLevelCount][31];
// sin(2 pi i / 1024), i = 0..256, correctly rounded.
extern const float staticSineTable[257];

// ---- Set-up steps shared by every level ----
using VectorMathFn = FftStatus (*)(const float* src, float* dst, int32_t n);
// A level's primitives and limits for the shared steps.
struct FftSetupSteps {
    FftStatus (*zeroBytes)(uint8_t* dst, int32_t n);
    double (*squareRoot)(double x);
    uint8_t* (*buildSineTable)(int32_t order, uint8_t* buffer);
    int32_t highestOrder;
    int32_t lastDirectOrder;
};
struct FftSetupStart {
    FftRealSpec* rec = nullptr;
    const float* sine = nullptr;  // the quarter-wave sine table the level's tables are read from
    int32_t sineOrder = 0;
    uint8_t* scratch = nullptr;  // the init buffer behind a built sine table
    bool complete = false;       // a direct order: the record is finished and stored in *specOut
};
// The checks, the header, the scale and the choice of the sine table; a status other than 0 ends the
// set-up (specOut not written).
FftStatus fftRealInitStart(const FftSetupSteps& steps, FftRealSpec** specOut, int32_t order, int32_t flag,
                           int32_t hint, uint8_t* specMemory, uint8_t* initBuffer, FftSetupStart* start);
// The quarter-wave sine table of 2^order points (order >= 11) from a level's sine and cosine.
uint8_t* fftBuildSineTableWith(int32_t order, uint8_t* buffer, VectorMathFn sine, VectorMathFn cosine);

// ---- Set-up builders of the generic level (each returns the next 64-aligned address) ----
uint8_t* fftBuildSineTable_Generic(int32_t order, uint8_t* buffer);
uint8_t* fftBuildBitReverseTable_Generic(int32_t m, uint8_t* out);
uint8_t* fftBuildRadix4Twiddles_Generic(int32_t k, const float* sine, int32_t sineOrder, uint8_t* out);
uint8_t* fftBuildLargeTables_Generic(FftRealSpec* rec, int32_t m, const float* sine, int32_t sineOrder, uint8_t* out,
                                     uint8_t* scratch);
uint8_t* fftBuildLargeStage_Generic(FftRealSpec* rec, int32_t k, const float* sine, int32_t sineOrder, int32_t depth,
                                    uint8_t* out, uint8_t* scratch);
uint8_t* fftBuildForwardRealTable_Generic(int32_t order, const float* sine, int32_t sineOrder, uint8_t* out);
uint8_t* fftBuildInverseRealTable_Generic(int32_t order, const float* sine, int32_t sineOrder, uint8_t* out);
// cos and sin of 2 pi k / 2^p read from a quarter-wave table of order q >= p.
float fftTableSin(const float* sine, int32_t sineOrder, int64_t k, int32_t p);
float fftTableCos(const float* sine, int32_t sineOrder, int64_t k, int32_t p);

// ---- Direct kernels (orders 0..5) and 32-point complex kernels (order 6) ----
using FftKernel = void (*)(const float* src, float* dst);
using FftScaledKernel = void (*)(const float* src, float* dst, float scale);
void fftRealDirectForward0_Generic(const float* src, float* dst);
void fftRealDirectForward1_Generic(const float* src, float* dst);
void fftRealDirectForward2_Generic(const float* src, float* dst);
void fftRealDirectForward3_Generic(const float* src, float* dst);
void fftRealDirectForward4_Generic(const float* src, float* dst);
void fftRealDirectForward5_Generic(const float* src, float* dst);
void fftRealDirectForwardScaled0_Generic(const float* src, float* dst, float scale);
void fftRealDirectForwardScaled1_Generic(const float* src, float* dst, float scale);
void fftRealDirectForwardScaled2_Generic(const float* src, float* dst, float scale);
void fftRealDirectForwardScaled3_Generic(const float* src, float* dst, float scale);
void fftRealDirectForwardScaled4_Generic(const float* src, float* dst, float scale);
void fftRealDirectForwardScaled5_Generic(const float* src, float* dst, float scale);
void fftRealDirectInverse2_Generic(const float* src, float* dst);
void fftRealDirectInverse3_Generic(const float* src, float* dst);
void fftRealDirectInverse4_Generic(const float* src, float* dst);
void fftRealDirectInverse5_Generic(const float* src, float* dst);
void fftRealDirectInverseScaled2_Generic(const float* src, float* dst, float scale);
void fftRealDirectInverseScaled3_Generic(const float* src, float* dst, float scale);
void fftRealDirectInverseScaled4_Generic(const float* src, float* dst, float scale);
void fftRealDirectInverseScaled5_Generic(const float* src, float* dst, float scale);
void fftComplexHalfForward6_Generic(const float* src, float* dst);
void fftComplexHalfForwardScaled6_Generic(const float* src, float* dst, float scale);
void fftComplexHalfInverse6_Generic(const float* src, float* dst);
void fftComplexHalfInverseScaled6_Generic(const float* src, float* dst, float scale);

// Kernels by direction, level and order. Direct rows are indexed by order (0..5); half-size rows by
// order - 1 (order 1..7). Slots a level never reads are null.
struct FftKernelBlock {
    FftScaledKernel directScaled[6];
    FftKernel direct[6];
    FftScaledKernel halfScaled[7];
    FftKernel half[7];
};
// [0] forward, [1] inverse; then by CpuLevel.
extern const FftKernelBlock fftSmallKernelTable[2][kCpuLevelCount];

// ---- Radix-4 path, joins, scale and the real split (generic level) ----
void fftBitReverseCopy_Generic(const float* src, float* dst, int32_t n, const int32_t* table);
void fftBitReverseInPlace_Generic(float* data, int32_t n, const int32_t* table);
void fftComplexRadix4Forward_Generic(float* data, int32_t n, const float* twiddles);
// The radix-4 twiddles of one size rearranged pass by pass for the butterfly loops: prepared once and
// reused for every block, segment or column of that size. Sizes up to kMaxPoints.
struct FftRadix4Plan {
    static constexpr int32_t kMaxPoints = 1024;
    static constexpr int32_t kCapacity = 344;  // 4 + 16 + 64 + 256 entries at 1024 points
    int32_t n = 0;
    float t0 = 0.0f;  // cos and -sin of pi/4 for the radix-2 pass of odd orders
    float t1 = 0.0f;
    float w[6][kCapacity];
};
void fftRadix4Prepare_Generic(FftRadix4Plan* plan, int32_t n, const float* twiddles);
void fftRadix4RunForward_Generic(float* data, const FftRadix4Plan& plan);
void fftRadix4RunInverse_Generic(float* data, const FftRadix4Plan& plan);
void fftComplexRadix4Inverse_Generic(float* data, int32_t n, const float* twiddles);
void fftRadix2JoinForward_Generic(float* data, int32_t total, int32_t block, const float* joinTwiddles);
void fftRadix2JoinInverse_Generic(float* data, int32_t total, int32_t block, const float* joinTwiddles);
FftStatus fftScale_Generic(float factor, float* data, int32_t count);
void fftRealPostForward_Generic(float* data, int32_t n, int32_t direction, const float* table);
void fftRealPreInverse_Generic(const float* src, float* dst, int32_t n, int32_t direction, const float* table);

// ---- Large orders (generic level) ----
void fftComplexLargeForward_Generic(const FftRealSpec* spec, const float* src, float* dst, int32_t m, uint8_t* work);
void fftComplexLargeInverse_Generic(const FftRealSpec* spec, const float* src, float* dst, int32_t m, uint8_t* work);
void fftComplexLargeForwardStep_Generic(const FftRealSpec* spec, float* data, int32_t k, int32_t depth, uint8_t* work);
void fftComplexLargeInverseStep_Generic(const FftRealSpec* spec, float* data, int32_t k, int32_t depth, uint8_t* work);

// ---- Dispatch ----
// The table of one dispatched entry point: slot 0..5 the level variants.
template <typename F>
struct FftDispatchTable {
    F variants[kCpuLevelCount];
};
// The level the dispatched entry points use now (runs cpuDispatchInit first when needed).
int32_t cpuCurrentLevel();
