// The Sse42 level: built with -msse4.2.

#include "fft/MemoryPrimitives.h"
#include "fft/levels/BitReverseKernels.h"
#include "fft/levels/BitReverseTables.h"
#include "fft/levels/LargeOrderSse42.h"
#include "fft/levels/LevelEntries.h"
#include "fft/levels/Levels.h"
#include "fft/levels/RealDirectKernels.h"
#include "fft/levels/RealSplit.h"
#include "fft/levels/SmallKernels.h"
#include "fft/levels/SseSetup.h"
#include "fft/levels/SseInCacheFft.h"
#include "fft/levels/SseSmallKernels.h"
#include "fft/levels/VectorHelpers.h"

namespace {
// Binds the shared transform templates to the Sse42 level, so that their bodies are compiled with
// this unit's instruction set. Set-up comes first: fftRealInit_Sse42 works from the kSetupSse42
// table of builders and depths to prepare a record. The forward and inverse entry points then take
// that record and reach the in-cache, large, scaling and real-edge routines through Sse42Members.
// kLastInCacheM and kTwoLevelOrder feed both sides, so changing either moves the tables and the
// code that reads them together.
constexpr int32_t kPrefetchAboveFloats = 262144;
// The set-up and the real edges agree on where the real tables turn two-level (in real points).
constexpr int32_t kTwoLevelOrder = 20;
// Complex order, not real order: 2^17 complex points carry 2^18 real ones, which is why
// Sse42Members adds 1 to it.
constexpr int32_t kLastInCacheM = 17;
// Read by the set-up table alone, and bound by the depthsFit assertion there.
constexpr int32_t kTiledM = 19;
}  // namespace

FftStatus fftZeroFloats_Sse42(float* data, int32_t n) {
    return zeroFloatsWith(data, n, fftZeroMemory_Sse42);
}

FftStatus fftCopyBytes_Sse42(const uint8_t* src, uint8_t* dst, int32_t n) {
    return copyBytesWith(src, dst, n, fftCopyMemory_Sse42);
}

void fftMultiplyFloats_Sse42(float factor, float* data, int32_t n) {
    // The threshold is a template argument, fixed at compile time: 262144 floats of 4 bytes are 1
    // MiB.
    multiplyFloats128<kPrefetchAboveFloats>(factor, data, n);
}

FftStatus fftScale_Sse42(float factor, float* data, int32_t count) {
    // The multiply routine checks nothing and needs at least one float, so the pointer and count
    // have to be checked in scaleWith before it is reached.
    return scaleWith(factor, data, count, fftZeroFloats_Sse42, fftMultiplyFloats_Sse42);
}

// The Sse2 kernels serve this level too.
FftStatus vsSin_Sse42(const float* src, float* dst, int32_t n) {
    return vsSinKernel_Sse2(src, dst, n);
}

FftStatus vsCos_Sse42(const float* src, float* dst, int32_t n) {
    return vsCosKernel_Sse2(src, dst, n);
}

uint8_t* fftBuildTiledBitReverseTable_Sse42(int32_t a, int32_t t, uint8_t* out) {
    // For a = 18 and t = 6 the row list has 2^(18-12) = 64 entries and the swap list 2^10 + 1 =
    // 1025. The order a must be at least 2t, or the row count is no whole number.
    return bitreverse::buildTiled(a, t, out);
}

// ---- Bit-reversal permutations ----

void fftBitReverseInPlace_Sse42(float* data, int32_t n, const int32_t* table) {
    bitperm::inPlace(data, n, table);
}

void fftBitReverseCopy_Sse42(const float* src, float* dst, int32_t n, const int32_t* table) {
    bitperm::copy(src, dst, n, table);
}

void fftTileBitReverse_Sse42(float* data, int32_t n, const int32_t* swapList) {
    // Takes only the swap list, the second part of the tiled table, so the caller has to step past
    // the row list first.
    bitperm::tile(data, n, swapList);
}

// ---- Hand-written complex FFTs (the Ssse3 and Sse42 levels run copies of the same kernels) ----

const FftKernelConstants fftKernelConstants_Sse42 = sseincache::kKernelConstants;

void fftComplexInCacheForward_Sse42(const float* src, float* dst, int32_t n, const float* twiddles,
                                    const int32_t* bitReverseTable, float* work) {
    // The template flag picks the direction at compile time: false is forward, true is inverse. A
    // call with src equal to dst goes through work, so work must be valid then even if dst is
    // aligned.
    sseincache::inCacheSplit<false>(src, dst, n, twiddles, bitReverseTable, work, fftKernelConstants_Sse42);
}

void fftComplexInCacheInverse_Sse42(const float* src, float* dst, int32_t n, const float* twiddles,
                                    const int32_t* bitReverseTable, float* work) {
    sseincache::inCacheSplit<true>(src, dst, n, twiddles, bitReverseTable, work, fftKernelConstants_Sse42);
}

const float* fftRadix4StageSplitForward_Sse42(float* data, int32_t span, int32_t count, const float* records) {
    // The returned pointer is the next stage's records argument, so stages must run in the order
    // the table was built. A span of 16 reads 16/4 = 4 records and combines groups of 64 points.
    return sseincache::radix4Stage<false>(data, span, count, records);
}

const float* fftRadix4StageSplitInverse_Sse42(float* data, int32_t span, int32_t count, const float* records) {
    return sseincache::radix4Stage<true>(data, span, count, records);
}

void fftLastStageForward_Sse42(const float* work, float* dst, int32_t n, int32_t span, const float* records,
                               bool interleave) {
    // Span and n together choose the radix: n = 64 with span 16 closes with radix-4, since 4 * 16
    // = 64, while n = 128 with span 64 closes with radix-2, since 2 * 64 = 128.
    sseincache::lastStageSplit<false>(work, dst, n, span, records, interleave);
}

void fftLastStageInverse_Sse42(const float* work, float* dst, int32_t n, int32_t span, const float* records,
                               bool interleave) {
    sseincache::lastStageSplit<true>(work, dst, n, span, records, interleave);
}

// ---- Real edges of the transform (two-level tables from n = 2^19) ----

void fftRealPostForward_Sse42(float* data, int32_t n, int32_t, const float* table) {
    // The unnamed direction argument is ignored. The limit is in complex points, hence the minus
    // 1: n = 2^19 uses a table of real order 20, exactly where the builders switch to two levels.
    // A mismatch would make this code misread the table.
    realsplit::postForward128<realsplit::SwappedPairs>(data, n, table, int32_t{1} << (kTwoLevelOrder - 1));
}

void fftRealPreInverse_Sse42(const float* src, float* dst, int32_t n, int32_t, const float* table) {
    realsplit::preInverse128<realsplit::SwappedPairs>(src, dst, n, table, int32_t{1} << (kTwoLevelOrder - 1));
}

// Expands to kernel definitions carrying the given level suffix. The unscaled 2-point kernel has
// no Sse42 name, because the Sse2 one serves here.
SSE_SMALL_KERNELS(Sse42)

// ---- Set-up ----

FftStatus fftZeroBytes_Sse42(uint8_t* dst, int32_t n) {
    return ssesetup::zeroBytesWith(dst, n, fftZeroMemory_Sse42);
}

uint8_t* fftBuildSineTable_Sse42(int32_t order, uint8_t* buffer) {
    // Sine and cosine come from this level's wrappers, so the table's bits follow the Sse2 kernels
    // behind them.
    return fftBuildSineTableWith(order, buffer, vsSin_Sse42, vsCos_Sse42);
}

uint8_t* fftBuildBitReverseTable_Sse42(int32_t m, uint8_t* out) {
    // For m = 4 the list is 0, 4, 2, 6 and a closing 0: the 2-bit reversals 0, 2, 1, 3, each
    // doubled.
    return bitreverse::buildVectorList(m, out);
}

uint8_t* fftBuildRadix4Twiddles_Sse42(int32_t k, const float* sine, int32_t sineOrder, uint8_t* out) {
    // The form has to match the stages that read it: radix-4 records first, then those of a
    // radix-2 closing stage where the order calls for one.
    return ssesetup::radix4Twiddles<ssesetup::TwiddleForm::Radix4ThenRadix2>(k, sine, sineOrder, out);
}

uint8_t* fftBuildForwardRealTable_Sse42(int32_t order, const float* sine, int32_t sineOrder, uint8_t* out) {
    // SwappedPairs must be the layout the real edges are instantiated with. The flag is true for
    // the forward table and false for the inverse one; here the two-level limit is passed in real
    // order, without the minus 1.
    return ssesetup::realTable<ssesetup::RealForm::SwappedPairs>(order, sine, sineOrder, out, true, kTwoLevelOrder);
}

uint8_t* fftBuildInverseRealTable_Sse42(int32_t order, const float* sine, int32_t sineOrder, uint8_t* out) {
    return ssesetup::realTable<ssesetup::RealForm::SwappedPairs>(order, sine, sineOrder, out, false, kTwoLevelOrder);
}

namespace {

// Initialised by position, so the order must follow the struct. The compiler can't catch every
// swap: the two depths are both int32_t, and the twiddle builder and both real-table builders
// share one signature.
constexpr ssesetup::LevelPrimitives kSetupSse42 = {
    {fftZeroBytes_Sse42, fftSqrtDouble_Sse42, fftBuildSineTable_Sse42, ssesetup::kHighestOrder,
     ssesetup::kLastDirectOrder},
    kCpuLevelSse42,
    kLastInCacheM,
    kTiledM,
    fftBuildBitReverseTable_Sse42,
    fftBuildRadix4Twiddles_Sse42,
    fftBuildTiledBitReverseTable_Sse42,
    fftBuildForwardRealTable_Sse42,
    fftBuildInverseRealTable_Sse42,
};
// Stops the build if the depths above are changed to a combination the set-up code rejects.
static_assert(ssesetup::depthsFit(kSetupSse42));

}  // namespace

uint8_t* fftBuildLargeTables_Sse42(FftRealSpec* rec, int32_t m, const float* sine, int32_t sineOrder, uint8_t* out) {
    return ssesetup::largeTables(kSetupSse42, rec, m, sine, sineOrder, out);
}

uint8_t* fftBuildLargeStage_Sse42(FftRealSpec* rec, int32_t k, const float* sine, int32_t sineOrder, int32_t depth,
                                  uint8_t* out) {
    return ssesetup::largeStage(kSetupSse42, rec, k, sine, sineOrder, depth, out);
}

FftStatus fftRealInit_Sse42(FftRealSpec** specOut, int32_t order, int32_t flag, int32_t hint, uint8_t* specMemory,
                            uint8_t* initBuffer) {
    // The record belongs to this level: its tables follow the depths and layouts above, so only
    // the Sse42 transforms should be given it.
    return ssesetup::realInit(kSetupSse42, specOut, order, flag, hint, specMemory, initBuffer);
}

// ---- Real direct kernels (the same scalar source as every level) ----

void fftRealForwardScaled2_Sse42(const float* src, float* dst, float scale) {
    // The first template argument is the number of real points and the second turns scaling on;
    // the third is false throughout this file. Two points exist only in this scaled forward form.
    realdirect::realForwardTop<2, true, false>(src, dst, scale);
}

void fftRealForwardScaled4_Sse42(const float* src, float* dst, float scale) {
    realdirect::realForwardTop<4, true, false>(src, dst, scale);
}

void fftRealForwardScaled8_Sse42(const float* src, float* dst, float scale) {
    realdirect::realForwardTop<8, true, false>(src, dst, scale);
}

void fftRealForwardScaled16_Sse42(const float* src, float* dst, float scale) {
    realdirect::realForwardTop<16, true, false>(src, dst, scale);
}

void fftRealForwardScaled32_Sse42(const float* src, float* dst, float scale) {
    realdirect::realForwardTop<32, true, false>(src, dst, scale);
}

void fftRealForward4_Sse42(const float* src, float* dst) {
    // The unscaled members share the template with scaling off and pass the neutral factor 1.0f.
    realdirect::realForwardTop<4, false, false>(src, dst, 1.0f);
}

void fftRealForward8_Sse42(const float* src, float* dst) {
    realdirect::realForwardTop<8, false, false>(src, dst, 1.0f);
}

void fftRealForward16_Sse42(const float* src, float* dst) {
    realdirect::realForwardTop<16, false, false>(src, dst, 1.0f);
}

void fftRealForward32_Sse42(const float* src, float* dst) {
    realdirect::realForwardTop<32, false, false>(src, dst, 1.0f);
}

void fftRealSmallInverse4Scaled_Sse42(const float* src, float* dst, float scale) {
    // Inverse members mirror the forward ones, starting at 4 points.
    realdirect::realInverseTop<4, true, false>(src, dst, scale);
}

void fftRealSmallInverse8Scaled_Sse42(const float* src, float* dst, float scale) {
    realdirect::realInverseTop<8, true, false>(src, dst, scale);
}

void fftRealSmallInverse16Scaled_Sse42(const float* src, float* dst, float scale) {
    realdirect::realInverseTop<16, true, false>(src, dst, scale);
}

void fftRealSmallInverse32Scaled_Sse42(const float* src, float* dst, float scale) {
    realdirect::realInverseTop<32, true, false>(src, dst, scale);
}

void fftRealSmallInverse4_Sse42(const float* src, float* dst) {
    realdirect::realInverseTop<4, false, false>(src, dst, 1.0f);
}

void fftRealSmallInverse8_Sse42(const float* src, float* dst) {
    realdirect::realInverseTop<8, false, false>(src, dst, 1.0f);
}

void fftRealSmallInverse16_Sse42(const float* src, float* dst) {
    realdirect::realInverseTop<16, false, false>(src, dst, 1.0f);
}

void fftRealSmallInverse32_Sse42(const float* src, float* dst) {
    realdirect::realInverseTop<32, false, false>(src, dst, 1.0f);
}

// ---- Transform entry points ----

namespace {

// Compile-time binding handed to the entry templates: they call these static members by name, so
// no function pointers are needed and a renamed member breaks the build.
struct Sse42Members {
    static constexpr CpuLevel kLevel = kCpuLevelSse42;
    static constexpr int32_t kLastDirectOrder = ssesetup::kLastDirectOrder;
    static constexpr int32_t kLastHalfOrder = ssesetup::kLastHalfOrder;
    // Real order 17 + 1 = 18: 2^18 reals run as 2^17 complex points, the largest size the in-cache
    // tables are built for.
    static constexpr int32_t kLastInCacheOrder = kLastInCacheM + 1;
    static void inCacheForward(const float* src, float* dst, int32_t n, const float* twiddles,
                               const int32_t* bitReverseTable, float* work) {
        fftComplexInCacheForward_Sse42(src, dst, n, twiddles, bitReverseTable, work);
    }
    static void inCacheInverse(const float* src, float* dst, int32_t n, const float* twiddles,
                               const int32_t* bitReverseTable, float* work) {
        fftComplexInCacheInverse_Sse42(src, dst, n, twiddles, bitReverseTable, work);
    }
    static FftStatus scale(float factor, float* data, int32_t count) {
        return fftScale_Sse42(factor, data, count);
    }
    static void postForward(float* data, int32_t n, int32_t direction, const float* table) {
        fftRealPostForward_Sse42(data, n, direction, table);
    }
    static void preInverse(const float* src, float* dst, int32_t n, int32_t direction, const float* table) {
        fftRealPreInverse_Sse42(src, dst, n, direction, table);
    }
    static void largeForward(const FftRealSpec* spec, const float* src, float* dst, int32_t m, uint8_t* work) {
        fftComplexLargeForward_Sse42(spec, src, dst, m, work);
    }
    // Unlike largeForward this has no src and works on data in place, so the input must already be
    // there when it is called.
    static void largeInverse(const FftRealSpec* spec, float* data, int32_t m, uint8_t* work) {
        fftComplexLargeInverse_Sse42(spec, data, m, work);
    }
};

}  // namespace

FftStatus fftForwardRealToCcs_Sse42(const float* src, float* dst, const FftRealSpec* spec, uint8_t* work) {
    return entries::forward<Sse42Members>(src, dst, spec, work);
}

FftStatus fftInverseCcsToReal_Sse42(const float* src, float* dst, const FftRealSpec* spec, uint8_t* work) {
    return entries::inverse<Sse42Members>(src, dst, spec, work);
}

FftStatus fftForwardRealToCcsInPlace_Sse42(float* srcDst, const FftRealSpec* spec, uint8_t* work) {
    // Passing one array as both source and destination relies on the routines below accepting src
    // equal to dst; in-cache sizes then need the work buffer.
    return fftForwardRealToCcs_Sse42(srcDst, srcDst, spec, work);
}

FftStatus fftInverseCcsToRealInPlace_Sse42(float* srcDst, const FftRealSpec* spec, uint8_t* work) {
    return fftInverseCcsToReal_Sse42(srcDst, srcDst, spec, work);
}
