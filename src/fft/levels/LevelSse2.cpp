// The Sse2 level (the x86-64 baseline): built with -msse2 only.

#include "fft/MemoryPrimitives.h"
#include "fft/levels/BitReverseKernels.h"
#include "fft/levels/BitReverseTables.h"
#include "fft/levels/LargeOrderSse2.h"
#include "fft/levels/LevelEntries.h"
#include "fft/levels/Levels.h"
#include "fft/levels/RealDirectKernels.h"
#include "fft/levels/RealSplit.h"
#include "fft/levels/SmallKernels.h"
#include "fft/levels/SseSetup.h"
#include "fft/levels/SseInCacheFft.h"
#include "fft/levels/SseSmallKernels.h"
#include "fft/levels/VectorHelpers.h"
#include "fft/levels/VectorMathKernels.h"

namespace {
constexpr int32_t kPrefetchAboveFloats = 131072;
// The set-up and the real edges agree on where the real tables turn two-level (in real points).
constexpr int32_t kTwoLevelOrder = 19;
constexpr int32_t kLastInCacheM = 15;
constexpr int32_t kTiledM = 17;
}  // namespace

FftStatus fftZeroFloats_Sse2(float* data, int32_t n) {
    return zeroFloatsWith(data, n, fftZeroMemory_Sse2);
}

void fftMultiplyFloats_Sse2(float factor, float* data, int32_t n) {
    multiplyFloats128<kPrefetchAboveFloats>(factor, data, n);
}

FftStatus fftScale_Sse2(float factor, float* data, int32_t count) {
    return scaleWith(factor, data, count, fftZeroFloats_Sse2, fftMultiplyFloats_Sse2);
}

FftStatus vectorMathSpecialValue(float x, float* result) {
    if (!std::isinf(x)) {
        if (std::isnan(x)) {
            *result = x * x;
        }
        return kFftOk;
    }
    *result = x * 0.0f;  // the processor's default NaN
    return kFftInfiniteElement;
}

FftStatus vsSinKernel_Sse2(const float* src, float* dst, int32_t n) {
    return vmath::runKernel<false, false, 8>(src, dst, n, [](const float* in, float* out) {
        return vmath::fast4<false>(in, out) | (vmath::fast4<false>(in + 4, out + 4) << 4);
    });
}

FftStatus vsCosKernel_Sse2(const float* src, float* dst, int32_t n) {
    return vmath::runKernel<true, false, 8>(src, dst, n, [](const float* in, float* out) {
        return vmath::fast4<true>(in, out) | (vmath::fast4<true>(in + 4, out + 4) << 4);
    });
}

FftStatus vsSin_Sse2(const float* src, float* dst, int32_t n) {
    return vsSinKernel_Sse2(src, dst, n);
}

FftStatus vsCos_Sse2(const float* src, float* dst, int32_t n) {
    return vsCosKernel_Sse2(src, dst, n);
}

uint8_t* fftBuildTiledBitReverseTable_Sse2(int32_t a, int32_t t, uint8_t* out) {
    return bitreverse::buildTiled(a, t, out);
}

uint8_t* fftBuildBitReverseTable_Sse2(int32_t m, uint8_t* out) {
    return bitreverse::buildVectorList(m, out);
}

// ---- Bit-reversal permutations ----

void fftBitReverseInPlace_Sse2(float* data, int32_t n, const int32_t* table) {
    bitperm::inPlace(data, n, table);
}

void fftBitReverseCopy_Sse2(const float* src, float* dst, int32_t n, const int32_t* table) {
    bitperm::copy(src, dst, n, table);
}

void fftTileBitReverse_Sse2(float* data, int32_t n, const int32_t* swapList) {
    bitperm::tile(data, n, swapList);
}

// ---- Hand-written complex FFTs ----

const FftKernelConstants fftKernelConstants_Sse2 = sseincache::kKernelConstants;

void fftComplexInCacheForward_Sse2(const float* src, float* dst, int32_t n, const float* twiddles,
                                   const int32_t* bitReverseTable, float* work) {
    sseincache::inCacheSse2<false>(src, dst, n, twiddles, bitReverseTable, work, fftKernelConstants_Sse2);
}

void fftComplexInCacheInverse_Sse2(const float* src, float* dst, int32_t n, const float* twiddles,
                                   const int32_t* bitReverseTable, float* work) {
    sseincache::inCacheSse2<true>(src, dst, n, twiddles, bitReverseTable, work, fftKernelConstants_Sse2);
}

void fftComplexRadix4Forward_Sse2(float* data, int32_t n, const float* twiddles, float* work, int32_t flag) {
    sseincache::radix4PassesSse2<false>(data, n, twiddles, work, flag, fftKernelConstants_Sse2);
}

void fftComplexRadix4Inverse_Sse2(float* data, int32_t n, const float* twiddles, float* work, int32_t flag) {
    sseincache::radix4PassesSse2<true>(data, n, twiddles, work, flag, fftKernelConstants_Sse2);
}

// ---- Real edges of the transform (two-level tables from n = 2^18) ----

void fftRealPostForward_Sse2(float* data, int32_t n, int32_t, const float* table) {
    realsplit::postForward128<realsplit::GroupsOfFour>(data, n, table, int32_t{1} << (kTwoLevelOrder - 1));
}

void fftRealPreInverse_Sse2(const float* src, float* dst, int32_t n, int32_t, const float* table) {
    realsplit::preInverse128<realsplit::GroupsOfFour>(src, dst, n, table, int32_t{1} << (kTwoLevelOrder - 1));
}

SSE_SMALL_KERNELS(Sse2)

// ---- Set-up ----

FftStatus fftZeroBytes_Sse2(uint8_t* dst, int32_t n) {
    return ssesetup::zeroBytesWith(dst, n, fftZeroMemory_Sse2);
}

uint8_t* fftBuildSineTable_Sse2(int32_t order, uint8_t* buffer) {
    return fftBuildSineTableWith(order, buffer, vsSin_Sse2, vsCos_Sse2);
}

uint8_t* fftBuildRadix4Twiddles_Sse2(int32_t k, const float* sine, int32_t sineOrder, uint8_t* out) {
    return ssesetup::radix4Twiddles<ssesetup::TwiddleForm::Radix4FromSpan32>(k, sine, sineOrder, out);
}

uint8_t* fftBuildForwardRealTable_Sse2(int32_t order, const float* sine, int32_t sineOrder, uint8_t* out) {
    return ssesetup::realTable<ssesetup::RealForm::GroupsOfFour>(order, sine, sineOrder, out, true, kTwoLevelOrder);
}

uint8_t* fftBuildInverseRealTable_Sse2(int32_t order, const float* sine, int32_t sineOrder, uint8_t* out) {
    return ssesetup::realTable<ssesetup::RealForm::GroupsOfFour>(order, sine, sineOrder, out, false, kTwoLevelOrder);
}

namespace {

constexpr ssesetup::LevelPrimitives kSetupSse2 = {
    {fftZeroBytes_Sse2, fftSqrtDouble_Sse2, fftBuildSineTable_Sse2, ssesetup::kHighestOrder,
     ssesetup::kLastDirectOrder},
    kCpuLevelSse2,
    kLastInCacheM,
    kTiledM,
    fftBuildBitReverseTable_Sse2,
    fftBuildRadix4Twiddles_Sse2,
    fftBuildTiledBitReverseTable_Sse2,
    fftBuildForwardRealTable_Sse2,
    fftBuildInverseRealTable_Sse2,
};
static_assert(ssesetup::depthsFit(kSetupSse2));

}  // namespace

uint8_t* fftBuildLargeTables_Sse2(FftRealSpec* rec, int32_t m, const float* sine, int32_t sineOrder, uint8_t* out,
                                  uint8_t*) {
    return ssesetup::largeTables(kSetupSse2, rec, m, sine, sineOrder, out);
}

uint8_t* fftBuildLargeStage_Sse2(FftRealSpec* rec, int32_t k, const float* sine, int32_t sineOrder, int32_t depth,
                                 uint8_t* out, uint8_t*) {
    return ssesetup::largeStage(kSetupSse2, rec, k, sine, sineOrder, depth, out);
}

FftStatus fftRealInit_Sse2(FftRealSpec** specOut, int32_t order, int32_t flag, int32_t hint, uint8_t* specMemory,
                           uint8_t* initBuffer) {
    return ssesetup::realInit(kSetupSse2, specOut, order, flag, hint, specMemory, initBuffer);
}

// ---- Real direct kernels (one scalar source for every level; the one-value member every level shares
// lives here, on the baseline level) ----

void fftRealForward1(const float* src, float* dst) {
    dst[0] = src[0];
}

void fftRealForwardScaled1_Sse2(const float* src, float* dst, float scale) {
    realdirect::realForwardTop<1, true, false>(src, dst, scale);
}

void fftRealForwardScaled2_Sse2(const float* src, float* dst, float scale) {
    realdirect::realForwardTop<2, true, false>(src, dst, scale);
}

void fftRealForwardScaled4_Sse2(const float* src, float* dst, float scale) {
    realdirect::realForwardTop<4, true, false>(src, dst, scale);
}

void fftRealForwardScaled8_Sse2(const float* src, float* dst, float scale) {
    realdirect::realForwardTop<8, true, false>(src, dst, scale);
}

void fftRealForwardScaled16_Sse2(const float* src, float* dst, float scale) {
    realdirect::realForwardTop<16, true, false>(src, dst, scale);
}

void fftRealForwardScaled32_Sse2(const float* src, float* dst, float scale) {
    realdirect::realForwardTop<32, true, false>(src, dst, scale);
}

void fftRealForward2_Sse2(const float* src, float* dst) {
    realdirect::realForwardTop<2, false, false>(src, dst, 1.0f);
}

void fftRealForward4_Sse2(const float* src, float* dst) {
    realdirect::realForwardTop<4, false, false>(src, dst, 1.0f);
}

void fftRealForward8_Sse2(const float* src, float* dst) {
    realdirect::realForwardTop<8, false, false>(src, dst, 1.0f);
}

void fftRealForward16_Sse2(const float* src, float* dst) {
    realdirect::realForwardTop<16, false, false>(src, dst, 1.0f);
}

void fftRealForward32_Sse2(const float* src, float* dst) {
    realdirect::realForwardTop<32, false, false>(src, dst, 1.0f);
}

void fftRealSmallInverse4Scaled_Sse2(const float* src, float* dst, float scale) {
    realdirect::realInverseTop<4, true, false>(src, dst, scale);
}

void fftRealSmallInverse8Scaled_Sse2(const float* src, float* dst, float scale) {
    realdirect::realInverseTop<8, true, false>(src, dst, scale);
}

void fftRealSmallInverse16Scaled_Sse2(const float* src, float* dst, float scale) {
    realdirect::realInverseTop<16, true, false>(src, dst, scale);
}

void fftRealSmallInverse32Scaled_Sse2(const float* src, float* dst, float scale) {
    realdirect::realInverseTop<32, true, false>(src, dst, scale);
}

void fftRealSmallInverse4_Sse2(const float* src, float* dst) {
    realdirect::realInverseTop<4, false, false>(src, dst, 1.0f);
}

void fftRealSmallInverse8_Sse2(const float* src, float* dst) {
    realdirect::realInverseTop<8, false, false>(src, dst, 1.0f);
}

void fftRealSmallInverse16_Sse2(const float* src, float* dst) {
    realdirect::realInverseTop<16, false, false>(src, dst, 1.0f);
}

void fftRealSmallInverse32_Sse2(const float* src, float* dst) {
    realdirect::realInverseTop<32, false, false>(src, dst, 1.0f);
}

// ---- Transform entry points ----

namespace {

struct Sse2Members {
    static constexpr CpuLevel kLevel = kCpuLevelSse2;
    static constexpr int32_t kLastDirectOrder = ssesetup::kLastDirectOrder;
    static constexpr int32_t kLastHalfOrder = ssesetup::kLastHalfOrder;
    static constexpr int32_t kLastInCacheOrder = kLastInCacheM + 1;
    static constexpr int32_t kLastOneCallPoints = int32_t{1} << (kLastInCacheM - 1);
    // The hand-written transform covers up to 2^14 points; the top in-cache order (2^15 points) runs the
    // bit reversal and the radix passes one after the other, on the same record tables.
    static void inCacheForward(const float* src, float* dst, int32_t n, const float* twiddles,
                               const int32_t* bitReverseTable, float* work) {
        if (n <= kLastOneCallPoints) {
            fftComplexInCacheForward_Sse2(src, dst, n, twiddles, bitReverseTable, work);
            return;
        }
        if (src == dst) {
            fftBitReverseInPlace_Sse2(dst, n, bitReverseTable);
        } else {
            fftBitReverseCopy_Sse2(src, dst, n, bitReverseTable);
        }
        fftComplexRadix4Forward_Sse2(dst, n, twiddles, work, 1);
    }
    static void inCacheInverse(const float* src, float* dst, int32_t n, const float* twiddles,
                               const int32_t* bitReverseTable, float* work) {
        if (n <= kLastOneCallPoints) {
            fftComplexInCacheInverse_Sse2(src, dst, n, twiddles, bitReverseTable, work);
            return;
        }
        if (src == dst) {
            fftBitReverseInPlace_Sse2(dst, n, bitReverseTable);
        } else {
            fftBitReverseCopy_Sse2(src, dst, n, bitReverseTable);
        }
        fftComplexRadix4Inverse_Sse2(dst, n, twiddles, work, 1);
    }
    static FftStatus scale(float factor, float* data, int32_t count) {
        return fftScale_Sse2(factor, data, count);
    }
    static void postForward(float* data, int32_t n, int32_t direction, const float* table) {
        fftRealPostForward_Sse2(data, n, direction, table);
    }
    static void preInverse(const float* src, float* dst, int32_t n, int32_t direction, const float* table) {
        fftRealPreInverse_Sse2(src, dst, n, direction, table);
    }
    static void largeForward(const FftRealSpec* spec, const float* src, float* dst, int32_t m, uint8_t* work) {
        fftComplexLargeForward_Sse2(spec, src, dst, m, work);
    }
    static void largeInverse(const FftRealSpec* spec, float* data, int32_t m, uint8_t* work) {
        fftComplexLargeInverse_Sse2(spec, data, m, work);
    }
};

}  // namespace

FftStatus fftForwardRealToCcs_Sse2(const float* src, float* dst, const FftRealSpec* spec, uint8_t* work) {
    return entries::forward<Sse2Members>(src, dst, spec, work);
}

FftStatus fftInverseCcsToReal_Sse2(const float* src, float* dst, const FftRealSpec* spec, uint8_t* work) {
    return entries::inverse<Sse2Members>(src, dst, spec, work);
}

FftStatus fftForwardRealToCcsInPlace_Sse2(float* srcDst, const FftRealSpec* spec, uint8_t* work) {
    return fftForwardRealToCcs_Sse2(srcDst, srcDst, spec, work);
}

FftStatus fftInverseCcsToRealInPlace_Sse2(float* srcDst, const FftRealSpec* spec, uint8_t* work) {
    return fftInverseCcsToReal_Sse2(srcDst, srcDst, spec, work);
}
