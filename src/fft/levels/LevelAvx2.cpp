// The Avx2 level: built with -mavx2 -mfma. Contraction stays off, so products are fused only where an
// FMA intrinsic (or std::fma) says so.

#include "fft/MemoryPrimitives.h"
#include "fft/levels/AvxSetup.h"
#include "fft/levels/BitReverseKernels.h"
#include "fft/levels/BitReverseTables.h"
#include "fft/levels/InCacheFft.h"
#include "fft/levels/LargeOrderAvx2.h"
#include "fft/levels/LevelEntries.h"
#include "fft/levels/Levels.h"
#include "fft/levels/RealDirectKernels.h"
#include "fft/levels/RealSplit.h"
#include "fft/levels/SmallComplexAvx.h"
#include "fft/levels/SmallKernels.h"
#include "fft/levels/VectorHelpers.h"
#include "fft/levels/VectorMathKernels.h"

namespace {
constexpr int32_t kVectorZeroFloatBytes = 2097152;
constexpr int32_t kVectorCopyBelow = 32768;
constexpr int32_t kVectorZeroSetupBytes = 32768;
}  // namespace

FftStatus fftZeroFloats_Avx2(float* data, int32_t n) {
    return zeroFloatsWith(data, n, [](uint8_t* dst, int32_t bytes) {
        if (bytes <= kVectorZeroFloatBytes) {
            fftZeroMemoryVector_Avx2(dst, bytes);
        } else {
            fftZeroMemory_Avx2(dst, bytes);
        }
    });
}

FftStatus fftCopyBytes_Avx2(const uint8_t* src, uint8_t* dst, int32_t n) {
    return copyBytesWith(src, dst, n, [](const uint8_t* s, uint8_t* d, int32_t bytes) {
        if (bytes < kVectorCopyBelow) {
            fftCopyMemoryVector_Avx2(s, d, bytes);
        } else {
            fftCopyBlock_Avx2(s, d, bytes);
        }
    });
}

FftStatus fftScale_Avx2(float factor, float* data, int32_t count) {
    return scaleWith(factor, data, count, fftZeroFloats_Avx2, [](float f, float* d, int32_t c) {
        multiplyFloats256(_mm256_broadcastss_ps(_mm_set_ss(f)), f, d, c);
    });
}

// Eight elements per step; the quotient, the reduction and the polynomial use fused multiply-adds.
FftStatus vsSinKernel_Avx2(const float* src, float* dst, int32_t n) {
    return vmath::runKernel<false, true, 8>(src, dst, n, vmath::fast8<false, true>);
}

FftStatus vsCosKernel_Avx2(const float* src, float* dst, int32_t n) {
    return vmath::runKernel<true, true, 8>(src, dst, n, vmath::fast8<true, true>);
}

FftStatus vsSin_Avx2(const float* src, float* dst, int32_t n) {
    return vsSinKernel_Avx2(src, dst, n);
}

FftStatus vsCos_Avx2(const float* src, float* dst, int32_t n) {
    return vsCosKernel_Avx2(src, dst, n);
}

uint8_t* fftBuildTiledBitReverseTable_Avx2(int32_t a, int32_t t, uint8_t* out) {
    return bitreverse::buildTiled(a, t, out);
}

uint8_t* fftBuildBitReverseTable_Avx2(int32_t m, uint8_t* out) {
    return bitreverse::buildVectorList(m, out);
}

// ---- Bit-reversal permutations ----

void fftBitReverseInPlace_Avx2(float* data, int32_t n, const int32_t* table) {
    bitperm::inPlace(data, n, table);
}

void fftBitReverseCopy_Avx2(const float* src, float* dst, int32_t n, const int32_t* table) {
    bitperm::copy(src, dst, n, table);
}

void fftTileBitReverse_Avx2(float* data, int32_t n, const int32_t* swapList) {
    bitperm::tile(data, n, swapList);
}

// ---- Set-up ----

FftStatus fftZeroBytes_Avx2(uint8_t* dst, int32_t n) {
    if (dst == nullptr) {
        return kFftNullPointer;
    }
    if (n <= 0) {
        return kFftBadLength;
    }
    if (n <= kVectorZeroSetupBytes) {
        fftZeroMemoryVector_Avx2(dst, n);
    } else {
        fftZeroMemory_Avx2(dst, n);
    }
    return kFftOk;
}

double fftSquareRoot_Avx2(double x) {
    return fftSqrtDouble_Avx2(x);
}

uint8_t* fftBuildSineTable_Avx2(int32_t order, uint8_t* buffer) {
    return fftBuildSineTableWith(order, buffer, vsSin_Avx2, vsCos_Avx2);
}

uint8_t* fftBuildRadix4Twiddles_Avx2(int32_t k, const float* sine, int32_t sineOrder, uint8_t* out) {
    return avxsetup::radix4Twiddles(k, sine, sineOrder, out);
}

uint8_t* fftBuildForwardRealTable_Avx2(int32_t order, const float* sine, int32_t sineOrder, uint8_t* out) {
    return avxsetup::forwardRealTable(order, sine, sineOrder, out);
}

uint8_t* fftBuildInverseRealTable_Avx2(int32_t order, const float* sine, int32_t sineOrder, uint8_t* out) {
    return avxsetup::inverseRealTable(order, sine, sineOrder, out);
}

namespace {

constexpr avxsetup::LevelPrimitives kSetupAvx2 = {
    {fftZeroBytes_Avx2, fftSquareRoot_Avx2, fftBuildSineTable_Avx2, avxsetup::kHighestOrder,
     avxsetup::kLastDirectOrder},
    fftBuildBitReverseTable_Avx2,
    fftBuildRadix4Twiddles_Avx2,
    fftBuildLargeTables_Avx2,
    fftBuildLargeStage_Avx2,
    fftBuildTiledBitReverseTable_Avx2,
    fftBuildForwardRealTable_Avx2,
    fftBuildInverseRealTable_Avx2,
};

}  // namespace

uint8_t* fftBuildLargeTables_Avx2(FftRealSpec* rec, int32_t m, const float* sine, int32_t sineOrder, uint8_t* out,
                                 uint8_t* scratch) {
    return avxsetup::largeTables(kSetupAvx2, rec, m, sine, sineOrder, out, scratch);
}

uint8_t* fftBuildLargeStage_Avx2(FftRealSpec* rec, int32_t k, const float* sine, int32_t sineOrder, int32_t depth,
                                uint8_t* out, uint8_t* scratch) {
    return avxsetup::largeStage(kSetupAvx2, rec, k, sine, sineOrder, depth, out, scratch);
}

FftStatus fftRealInit_Avx2(FftRealSpec** specOut, int32_t order, int32_t flag, int32_t hint, uint8_t* specMemory,
                          uint8_t* initBuffer) {
    return avxsetup::realInit(kSetupAvx2, specOut, order, flag, hint, specMemory, initBuffer);
}

// ---- Real edges of the transform (two-level tables from n = 2^17) ----

void fftRealPostForward_Avx2(float* data, int32_t n, int32_t, const float* table) {
    realsplit::postForward256<true>(data, n, table, int32_t{1} << 17);
}

void fftRealPreInverse_Avx2(const float* src, float* dst, int32_t n, int32_t, const float* table) {
    realsplit::preInverse256<true>(src, dst, n, table, int32_t{1} << 17);
}

// ---- In-cache complex FFT ----

void fftComplexInCacheForward_Avx2(const float* src, float* dst, int32_t n, const float* twiddles,
                                  const int32_t* bitReverseTable, float* work) {
    incache::transform<incache::Avx2Level, false>(src, dst, n, twiddles, bitReverseTable, work);
}

void fftBitReverseRadix4Forward_Avx2(const float* src, float* scratch, const int32_t* bitReverseTable, int32_t n) {
    incache::bitReverseRadix4<incache::Avx2Level, false>(src, scratch, bitReverseTable, n);
}

void fftBitReverseRadix8Forward_Avx2(const float* src, float* scratch, const int32_t* bitReverseTable, int32_t n) {
    incache::bitReverseRadix8<incache::Avx2Level, false>(src, scratch, bitReverseTable, n);
}

void fftRadix4StageInterleavedForward_Avx2(float* data, const float* twiddles, int32_t m) {
    incache::radix4StageInterleaved<incache::Avx2Level, false>(data, twiddles, m);
}

void fftRadix4Span8Forward_Avx2(float* data, const float* twiddles, int32_t m) {
    incache::radix4Stage<incache::Avx2Level, false>(data, twiddles, 8, m / 32);
}

void fftRadix4Stage8Forward_Avx2(float* data, const float* twiddles, int32_t s, int32_t count) {
    incache::radix4Stage<incache::Avx2Level, false>(data, twiddles, s, count);
}

const float* fftComplexRecursiveForward_Avx2(float* data, int32_t m, const float* twiddles) {
    return incache::completeBlock<incache::Avx2Level, false>(data, m, twiddles);
}

void fftComplexInCacheInverse_Avx2(const float* src, float* dst, int32_t n, const float* twiddles,
                                  const int32_t* bitReverseTable, float* work) {
    incache::transform<incache::Avx2Level, true>(src, dst, n, twiddles, bitReverseTable, work);
}

void fftBitReverseRadix4Inverse_Avx2(const float* src, float* scratch, const int32_t* bitReverseTable, int32_t n) {
    incache::bitReverseRadix4<incache::Avx2Level, true>(src, scratch, bitReverseTable, n);
}

void fftBitReverseRadix8Inverse_Avx2(const float* src, float* scratch, const int32_t* bitReverseTable, int32_t n) {
    incache::bitReverseRadix8<incache::Avx2Level, true>(src, scratch, bitReverseTable, n);
}

void fftRadix4StageInterleavedInverse_Avx2(float* data, const float* twiddles, int32_t m) {
    incache::radix4StageInterleaved<incache::Avx2Level, true>(data, twiddles, m);
}

void fftRadix4Stage32Inverse_Avx2(float* data, const float* twiddles, int32_t m) {
    incache::radix4Stage<incache::Avx2Level, true>(data, twiddles, 8, m / 32);
}

void fftRadix4Stage8Inverse_Avx2(float* data, const float* twiddles, int32_t g, int32_t count) {
    incache::radix4Stage<incache::Avx2Level, true>(data, twiddles, g, count);
}

const float* fftComplexInCacheInverseStep_Avx2(float* data, int32_t m, const float* twiddles) {
    return incache::completeBlock<incache::Avx2Level, true>(data, m, twiddles);
}

// ---- Real direct kernels (the scalar source every level shares; orders 4 and 5 fuse their rotations,
// orders 0 to 2 are the Avx level's members) ----

void fftRealForwardScaled8_Avx2(const float* src, float* dst, float scale) {
    realdirect::realForwardTop<8, true, true>(src, dst, scale);
}

void fftRealForwardScaled16_Avx2(const float* src, float* dst, float scale) {
    realdirect::realForwardTop<16, true, true>(src, dst, scale);
}

void fftRealForwardScaled32_Avx2(const float* src, float* dst, float scale) {
    realdirect::realForwardTop<32, true, true>(src, dst, scale);
}

void fftRealForward8_Avx2(const float* src, float* dst) {
    realdirect::realForwardTop<8, false, true>(src, dst, 1.0f);
}

void fftRealForward16_Avx2(const float* src, float* dst) {
    realdirect::realForwardTop<16, false, true>(src, dst, 1.0f);
}

void fftRealForward32_Avx2(const float* src, float* dst) {
    realdirect::realForwardTop<32, false, true>(src, dst, 1.0f);
}

void fftRealSmallInverse8Scaled_Avx2(const float* src, float* dst, float scale) {
    realdirect::realInverseTop<8, true, true>(src, dst, scale);
}

void fftRealSmallInverse16Scaled_Avx2(const float* src, float* dst, float scale) {
    realdirect::realInverseTop<16, true, true>(src, dst, scale);
}

void fftRealSmallInverse32Scaled_Avx2(const float* src, float* dst, float scale) {
    realdirect::realInverseTop<32, true, true>(src, dst, scale);
}

void fftRealSmallInverse4_Avx2(const float* src, float* dst) {
    realdirect::realInverseTop<4, false, true>(src, dst, 1.0f);
}

void fftRealSmallInverse8_Avx2(const float* src, float* dst) {
    realdirect::realInverseTop<8, false, true>(src, dst, 1.0f);
}

void fftRealSmallInverse16_Avx2(const float* src, float* dst) {
    realdirect::realInverseTop<16, false, true>(src, dst, 1.0f);
}

void fftRealSmallInverse32_Avx2(const float* src, float* dst) {
    realdirect::realInverseTop<32, false, true>(src, dst, 1.0f);
}

// ---- Complex kernels of 4 to 64 points (1 and 2 points are the Avx level's) ----

void fftComplexForwardScaled4_Avx2(const float* src, float* dst, float scale) {
    smallcomplex::kernel<4, false, true, true>(src, dst, scale);
}

void fftComplexForwardScaled8_Avx2(const float* src, float* dst, float scale) {
    smallcomplex::kernel<8, false, true, true>(src, dst, scale);
}

void fftComplexForwardScaled16_Avx2(const float* src, float* dst, float scale) {
    smallcomplex::kernel<16, false, true, true>(src, dst, scale);
}

void fftComplexForwardScaled32_Avx2(const float* src, float* dst, float scale) {
    smallcomplex::kernel<32, false, true, true>(src, dst, scale);
}

void fftComplexForwardScaled64_Avx2(const float* src, float* dst, float scale) {
    smallcomplex::kernel<64, false, true, true>(src, dst, scale);
}

void fftComplexForward4_Avx2(const float* src, float* dst) {
    smallcomplex::kernel<4, false, true, false>(src, dst, 1.0f);
}

void fftComplexForward8_Avx2(const float* src, float* dst) {
    smallcomplex::kernel<8, false, true, false>(src, dst, 1.0f);
}

void fftComplexForward16_Avx2(const float* src, float* dst) {
    smallcomplex::kernel<16, false, true, false>(src, dst, 1.0f);
}

void fftComplexForward32_Avx2(const float* src, float* dst) {
    smallcomplex::kernel<32, false, true, false>(src, dst, 1.0f);
}

void fftComplexForward64_Avx2(const float* src, float* dst) {
    smallcomplex::kernel<64, false, true, false>(src, dst, 1.0f);
}

void fftComplexSmallInverse4Scaled_Avx2(const float* src, float* dst, float scale) {
    smallcomplex::kernel<4, true, true, true>(src, dst, scale);
}

void fftComplexSmallInverse8Scaled_Avx2(const float* src, float* dst, float scale) {
    smallcomplex::kernel<8, true, true, true>(src, dst, scale);
}

void fftComplexSmallInverse16Scaled_Avx2(const float* src, float* dst, float scale) {
    smallcomplex::kernel<16, true, true, true>(src, dst, scale);
}

void fftComplexSmallInverse32Scaled_Avx2(const float* src, float* dst, float scale) {
    smallcomplex::kernel<32, true, true, true>(src, dst, scale);
}

void fftComplexSmallInverse64Scaled_Avx2(const float* src, float* dst, float scale) {
    smallcomplex::kernel<64, true, true, true>(src, dst, scale);
}

void fftComplexSmallInverse4_Avx2(const float* src, float* dst) {
    smallcomplex::kernel<4, true, true, false>(src, dst, 1.0f);
}

void fftComplexSmallInverse8_Avx2(const float* src, float* dst) {
    smallcomplex::kernel<8, true, true, false>(src, dst, 1.0f);
}

void fftComplexSmallInverse16_Avx2(const float* src, float* dst) {
    smallcomplex::kernel<16, true, true, false>(src, dst, 1.0f);
}

void fftComplexSmallInverse32_Avx2(const float* src, float* dst) {
    smallcomplex::kernel<32, true, true, false>(src, dst, 1.0f);
}

void fftComplexSmallInverse64_Avx2(const float* src, float* dst) {
    smallcomplex::kernel<64, true, true, false>(src, dst, 1.0f);
}

// ---- Transform entry points ----

namespace {

struct Avx2Members {
    static constexpr CpuLevel kLevel = kCpuLevelAvx2;
    static constexpr int32_t kLastDirectOrder = avxsetup::kLastDirectOrder;
    static constexpr int32_t kLastHalfOrder = avxsetup::kLastHalfOrder;
    static constexpr int32_t kLastInCacheOrder = avxsetup::kLastInCacheM + 1;
    static void inCacheForward(const float* src, float* dst, int32_t n, const float* twiddles,
                               const int32_t* bitReverseTable, float* work) {
        fftComplexInCacheForward_Avx2(src, dst, n, twiddles, bitReverseTable, work);
    }
    static void inCacheInverse(const float* src, float* dst, int32_t n, const float* twiddles,
                               const int32_t* bitReverseTable, float* work) {
        fftComplexInCacheInverse_Avx2(src, dst, n, twiddles, bitReverseTable, work);
    }
    static FftStatus scale(float factor, float* data, int32_t count) {
        return fftScale_Avx2(factor, data, count);
    }
    static void postForward(float* data, int32_t n, int32_t direction, const float* table) {
        fftRealPostForward_Avx2(data, n, direction, table);
    }
    static void preInverse(const float* src, float* dst, int32_t n, int32_t direction, const float* table) {
        fftRealPreInverse_Avx2(src, dst, n, direction, table);
    }
    static void largeForward(const FftRealSpec* spec, const float* src, float* dst, int32_t m, uint8_t* work) {
        fftComplexLargeForward_Avx2(spec, src, dst, m, work);
    }
    static void largeInverse(const FftRealSpec* spec, float* data, int32_t m, uint8_t* work) {
        fftComplexLargeInverse_Avx2(spec, data, m, work);
    }
};

}  // namespace

FftStatus fftForwardRealToCcs_Avx2(const float* src, float* dst, const FftRealSpec* spec, uint8_t* work) {
    return entries::forward<Avx2Members>(src, dst, spec, work);
}

FftStatus fftInverseCcsToReal_Avx2(const float* src, float* dst, const FftRealSpec* spec, uint8_t* work) {
    return entries::inverse<Avx2Members>(src, dst, spec, work);
}

FftStatus fftForwardRealToCcsInPlace_Avx2(float* srcDst, const FftRealSpec* spec, uint8_t* work) {
    return fftForwardRealToCcs_Avx2(srcDst, srcDst, spec, work);
}

FftStatus fftInverseCcsToRealInPlace_Avx2(float* srcDst, const FftRealSpec* spec, uint8_t* work) {
    return fftInverseCcsToReal_Avx2(srcDst, srcDst, spec, work);
}
