// The Avx level: built with -mavx (no FMA: its results equal the Sse2 level's).

#include "fft/MemoryPrimitives.h"
#include "fft/levels/AvxSetup.h"
#include "fft/levels/BitReverseKernels.h"
#include "fft/levels/BitReverseTables.h"
#include "fft/levels/InCacheFft.h"
#include "fft/levels/LargeOrderAvx.h"
#include "fft/levels/LevelEntries.h"
#include "fft/levels/Levels.h"
#include "fft/levels/RealDirectKernels.h"
#include "fft/levels/RealSplit.h"
#include "fft/levels/SmallComplexAvx.h"
#include "fft/levels/SmallKernels.h"
#include "fft/levels/VectorHelpers.h"
#include "fft/levels/VectorMathKernels.h"

namespace {
// Inclusive bound in bytes, not floats: a fill of 524,288 floats (2,097,152 bytes) still takes the
// vector routine, and one float more goes to fftZeroMemory_Avx.
constexpr int32_t kVectorZeroFloatBytes = 2097152;
// Exclusive bound, unlike the two zero-fill bounds around it: 32,767 bytes take the vector copy,
// 32,768 bytes already take the string copy.
constexpr int32_t kVectorCopyBelow = 32768;
// Inclusive bound for fftZeroBytes_Avx alone. It is 64 times lower than the one for float fills,
// so the same byte count can take different routines in the two functions.
constexpr int32_t kVectorZeroSetupBytes = 32768;
}  // namespace

// zeroFloatsWith receives the length in floats but hands the lambda a byte count, so the threshold
// inside must stay in bytes. The lambda captures nothing and only chooses the routine; the status
// comes from the helper.
FftStatus fftZeroFloats_Avx(float* data, int32_t n) {
    return zeroFloatsWith(data, n, [](uint8_t* dst, int32_t bytes) {
        if (bytes <= kVectorZeroFloatBytes) {
            fftZeroMemoryVector_Avx(dst, bytes);
        } else {
            fftZeroMemory_Avx(dst, bytes);
        }
    });
}

// The helper passes source, destination and byte count on to the lambda, which only picks the copy
// routine by size. Keep the comparison strict when changing it, since kVectorCopyBelow names the
// first size that leaves the vector path.
FftStatus fftCopyBytes_Avx(const uint8_t* src, uint8_t* dst, int32_t n) {
    return copyBytesWith(src, dst, n, [](const uint8_t* s, uint8_t* d, int32_t bytes) {
        if (bytes < kVectorCopyBelow) {
            fftCopyMemoryVector_Avx(s, d, bytes);
        } else {
            fftCopyMemoryString_Avx(s, d, bytes);
        }
    });
}

// This level's own zero fill goes to scaleWith along with the multiply loop, so both kinds of work
// stay on Avx routines.
FftStatus fftScale_Avx(float factor, float* data, int32_t count) {
    return scaleWith(factor, data, count, fftZeroFloats_Avx, [](float f, float* d, int32_t c) {
        // The factor is passed twice, once broadcast to all eight lanes and once as a plain float.
        // Both must be the same value, or elements of one array would be scaled differently.
        multiplyFloats256(_mm256_set1_ps(f), f, d, c);
    });
}

// Sixteen elements per step, with the operations of the Sse2 kernels in the same order: the same bits.
FftStatus vsSinKernel_Avx(const float* src, float* dst, int32_t n) {
    // The step width of 16 given to runKernel has to match the two 8-element calls in the lambda.
    return vmath::runKernel<false, false, 16>(src, dst, n, [](const float* in, float* out) {
        // The two results are packed into one mask: bits 0 to 7 come from the first eight
        // elements, bits 8 to 15 from the next eight. Bit 2 of the second call, for example,
        // becomes bit 10 of the step. The bitwise or runs both calls whatever the first returns,
        // and C++ leaves their order open, so neither half may depend on the other.
        return vmath::fast8<false, false>(in, out) | (vmath::fast8<false, false>(in + 8, out + 8) << 8);
    });
}

FftStatus vsCosKernel_Avx(const float* src, float* dst, int32_t n) {
    // Same scheme as the sine kernel with the first template flag set. That flag appears three
    // times, in runKernel and in both fast8 calls, and must agree in all of them, or part of the
    // output would be computed as the other function.
    return vmath::runKernel<true, false, 16>(src, dst, n, [](const float* in, float* out) {
        return vmath::fast8<true, false>(in, out) | (vmath::fast8<true, false>(in + 8, out + 8) << 8);
    });
}

// This is the sine handed to fftBuildSineTable_Avx, so a change in the kernel's rounding also
// changes the FFT tables built from it.
FftStatus vsSin_Avx(const float* src, float* dst, int32_t n) {
    return vsSinKernel_Avx(src, dst, n);
}

FftStatus vsCos_Avx(const float* src, float* dst, int32_t n) {
    return vsCosKernel_Avx(src, dst, n);
}

uint8_t* fftBuildTiledBitReverseTable_Avx(int32_t a, int32_t t, uint8_t* out) {
    return bitreverse::buildTiled(a, t, out);
}

// ---- Bit-reversal permutations ----

void fftBitReverseInPlace_Avx(float* data, int32_t n, const int32_t* table) {
    // n counts complex points in the large-order scheme's calls to this kind of kernel, so data
    // there holds 2n floats.
    bitperm::inPlace(data, n, table);
}

// Meant for distinct buffers: the large-order bitReverse selects the copying form only when src
// and dst differ, and the in-place form otherwise.
void fftBitReverseCopy_Avx(const float* src, float* dst, int32_t n, const int32_t* table) {
    bitperm::copy(src, dst, n, table);
}

// In the tiled scheme, n is 4,096 (a 64 x 64 tile) and swapList starts right after the row list of
// the same table.
void fftTileBitReverse_Avx(float* data, int32_t n, const int32_t* swapList) {
    bitperm::tile(data, n, swapList);
}

// ---- Set-up ----

FftStatus fftZeroBytes_Avx(uint8_t* dst, int32_t n) {
    // The pointer is tested before the length, so a null dst with a length of 0 reports
    // kFftNullPointer, not kFftBadLength.
    if (dst == nullptr) {
        return kFftNullPointer;
    }
    // An empty fill is an error here, not a no-op. Set-up code with nothing to clear must skip the
    // call if it treats any status but kFftOk as failure.
    if (n <= 0) {
        return kFftBadLength;
    }
    if (n <= kVectorZeroSetupBytes) {
        fftZeroMemoryVector_Avx(dst, n);
    } else {
        fftZeroMemory_Avx(dst, n);
    }
    return kFftOk;
}

double fftSquareRoot_Avx(double x) {
    return fftSqrtDouble_Avx(x);
}

// The table values come from this level's own sine and cosine, passed in as function pointers.
// Replacing either one changes the twiddles derived from the table.
uint8_t* fftBuildSineTable_Avx(int32_t order, uint8_t* buffer) {
    return fftBuildSineTableWith(order, buffer, vsSin_Avx, vsCos_Avx);
}

uint8_t* fftBuildRadix4Twiddles_Avx(int32_t k, const float* sine, int32_t sineOrder, uint8_t* out) {
    return avxsetup::radix4Twiddles(k, sine, sineOrder, out);
}

uint8_t* fftBuildForwardRealTable_Avx(int32_t order, const float* sine, int32_t sineOrder, uint8_t* out) {
    return avxsetup::forwardRealTable(order, sine, sineOrder, out);
}

uint8_t* fftBuildInverseRealTable_Avx(int32_t order, const float* sine, int32_t sineOrder, uint8_t* out) {
    return avxsetup::inverseRealTable(order, sine, sineOrder, out);
}

namespace {

// Initialised by position, so the entries must follow the member order of LevelPrimitives; two
// builders with the same signature could be swapped without a compile error. The plain
// bit-reversal table is built by the Sse2 routine. The two large-table builders are defined
// further down and pass this same table back to the shared code, so they need declarations ahead
// of this point.
constexpr avxsetup::LevelPrimitives kSetupAvx = {
    {fftZeroBytes_Avx, fftSquareRoot_Avx, fftBuildSineTable_Avx, avxsetup::kHighestOrder,
     avxsetup::kLastDirectOrder},
    fftBuildBitReverseTable_Sse2,
    fftBuildRadix4Twiddles_Avx,
    fftBuildLargeTables_Avx,
    fftBuildLargeStage_Avx,
    fftBuildTiledBitReverseTable_Avx,
    fftBuildForwardRealTable_Avx,
    fftBuildInverseRealTable_Avx,
};

}  // namespace

// Shared set-up code gets kSetupAvx and calls back through it, which lets it reach this level's
// stage builder and twiddle builders without naming them.
uint8_t* fftBuildLargeTables_Avx(FftRealSpec* rec, int32_t m, const float* sine, int32_t sineOrder, uint8_t* out,
                                 uint8_t* scratch) {
    return avxsetup::largeTables(kSetupAvx, rec, m, sine, sineOrder, out, scratch);
}

// Also an entry of kSetupAvx, so the shared code can come back here for a further depth. depth is
// passed through unchanged.
uint8_t* fftBuildLargeStage_Avx(FftRealSpec* rec, int32_t k, const float* sine, int32_t sineOrder, int32_t depth,
                                uint8_t* out, uint8_t* scratch) {
    return avxsetup::largeStage(kSetupAvx, rec, k, sine, sineOrder, depth, out, scratch);
}

// The start of set-up for this level: the table passed here decides which builders fill the spec,
// so it has to belong to the same level as the transforms that later read it.
FftStatus fftRealInit_Avx(FftRealSpec** specOut, int32_t order, int32_t flag, int32_t hint, uint8_t* specMemory,
                          uint8_t* initBuffer) {
    return avxsetup::realInit(kSetupAvx, specOut, order, flag, hint, specMemory, initBuffer);
}

// ---- Real edges of the transform (two-level tables from n = 2^17) ----

void fftRealPostForward_Avx(float* data, int32_t n, int32_t, const float* table) {
    // The last argument is the length, 131,072, from which the table has two levels. It must agree
    // with the set-up code that writes the table, or the wrong layout would be read.
    realsplit::postForward256<false>(data, n, table, int32_t{1} << 17);
}

// Unlike the forward step, this one reads src and writes dst, so it can carry the data into the
// destination for an inverse that then works in place. The length limit for two-level tables is
// the same as in the forward step.
void fftRealPreInverse_Avx(const float* src, float* dst, int32_t n, int32_t, const float* table) {
    realsplit::preInverse256<false>(src, dst, n, table, int32_t{1} << 17);
}

// ---- In-cache complex FFT ----

void fftComplexInCacheForward_Avx(const float* src, float* dst, int32_t n, const float* twiddles,
                                  const int32_t* bitReverseTable, float* work) {
    // The second template argument of the incache routines is the direction: false throughout the
    // forward group, true in the inverse group below.
    incache::transform<incache::AvxLevel, false>(src, dst, n, twiddles, bitReverseTable, work);
}

void fftBitReverseRadix4Forward_Avx(const float* src, float* scratch, const int32_t* bitReverseTable, int32_t n) {
    incache::bitReverseRadix4<incache::AvxLevel, false>(src, scratch, bitReverseTable, n);
}

void fftBitReverseRadix8Forward_Avx(const float* src, float* scratch, const int32_t* bitReverseTable, int32_t n) {
    incache::bitReverseRadix8<incache::AvxLevel, false>(src, scratch, bitReverseTable, n);
}

void fftRadix4StageInterleavedForward_Avx(float* data, const float* twiddles, int32_t m) {
    incache::radix4StageInterleaved<incache::AvxLevel, false>(data, twiddles, m);
}

void fftRadix4Span8Forward_Avx(float* data, const float* twiddles, int32_t m) {
    // One radix-4 butterfly over a span of 8 covers 4 x 8 = 32 points, hence m / 32 groups: m =
    // 256 gives 8. The division truncates, so m must be a multiple of 32 for every point to be
    // covered.
    incache::radix4Stage<incache::AvxLevel, false>(data, twiddles, 8, m / 32);
}

// Despite the 8 in the name, the span is the caller's s. Passing s = 8 and count = m / 32 gives
// the same call as the fixed-span version above.
void fftRadix4Stage8Forward_Avx(float* data, const float* twiddles, int32_t s, int32_t count) {
    incache::radix4Stage<incache::AvxLevel, false>(data, twiddles, s, count);
}

const float* fftComplexRecursiveForward_Avx(float* data, int32_t m, const float* twiddles) {
    return incache::completeBlock<incache::AvxLevel, false>(data, m, twiddles);
}

void fftComplexInCacheInverse_Avx(const float* src, float* dst, int32_t n, const float* twiddles,
                                  const int32_t* bitReverseTable, float* work) {
    incache::transform<incache::AvxLevel, true>(src, dst, n, twiddles, bitReverseTable, work);
}

void fftBitReverseRadix4Inverse_Avx(const float* src, float* scratch, const int32_t* bitReverseTable, int32_t n) {
    incache::bitReverseRadix4<incache::AvxLevel, true>(src, scratch, bitReverseTable, n);
}

void fftBitReverseRadix8Inverse_Avx(const float* src, float* scratch, const int32_t* bitReverseTable, int32_t n) {
    incache::bitReverseRadix8<incache::AvxLevel, true>(src, scratch, bitReverseTable, n);
}

void fftRadix4StageInterleavedInverse_Avx(float* data, const float* twiddles, int32_t m) {
    incache::radix4StageInterleaved<incache::AvxLevel, true>(data, twiddles, m);
}

// The counterpart of fftRadix4Span8Forward_Avx: the 32 in the name is the size of a whole group,
// while the span passed on is again 8.
void fftRadix4Stage32Inverse_Avx(float* data, const float* twiddles, int32_t m) {
    incache::radix4Stage<incache::AvxLevel, true>(data, twiddles, 8, m / 32);
}

// As in the forward version, the span is whatever g says, not a fixed 8.
void fftRadix4Stage8Inverse_Avx(float* data, const float* twiddles, int32_t g, int32_t count) {
    incache::radix4Stage<incache::AvxLevel, true>(data, twiddles, g, count);
}

const float* fftComplexInCacheInverseStep_Avx(float* data, int32_t m, const float* twiddles) {
    return incache::completeBlock<incache::AvxLevel, true>(data, m, twiddles);
}

// ---- Real direct kernels (the scalar source every level shares; no fused products) ----

void fftRealForwardScaled1_Avx(const float* src, float* dst, float scale) {
    // The template arguments are the number of points, whether to scale, and whether to fuse
    // products. The last stays false in this group, which keeps the results equal to those of
    // levels without fused operations.
    realdirect::realForwardTop<1, true, false>(src, dst, scale);
}

void fftRealForwardScaled2_Avx(const float* src, float* dst, float scale) {
    realdirect::realForwardTop<2, true, false>(src, dst, scale);
}

void fftRealForwardScaled4_Avx(const float* src, float* dst, float scale) {
    realdirect::realForwardTop<4, true, false>(src, dst, scale);
}

void fftRealForwardScaled8_Avx(const float* src, float* dst, float scale) {
    realdirect::realForwardTop<8, true, false>(src, dst, scale);
}

void fftRealForwardScaled16_Avx(const float* src, float* dst, float scale) {
    realdirect::realForwardTop<16, true, false>(src, dst, scale);
}

void fftRealForwardScaled32_Avx(const float* src, float* dst, float scale) {
    realdirect::realForwardTop<32, true, false>(src, dst, scale);
}

// The unscaled kernels switch scaling off in the template and pass 1.0f to fill the common
// signature, a factor that would leave the values unchanged anyway.
void fftRealForward2_Avx(const float* src, float* dst) {
    realdirect::realForwardTop<2, false, false>(src, dst, 1.0f);
}

void fftRealForward4_Avx(const float* src, float* dst) {
    realdirect::realForwardTop<4, false, false>(src, dst, 1.0f);
}

void fftRealForward8_Avx(const float* src, float* dst) {
    realdirect::realForwardTop<8, false, false>(src, dst, 1.0f);
}

void fftRealForward16_Avx(const float* src, float* dst) {
    realdirect::realForwardTop<16, false, false>(src, dst, 1.0f);
}

void fftRealForward32_Avx(const float* src, float* dst) {
    realdirect::realForwardTop<32, false, false>(src, dst, 1.0f);
}

// Scaled inverse kernels start at 8 points in this group; the 4-point one is the Avx2-named
// function below.
void fftRealSmallInverse8Scaled_Avx(const float* src, float* dst, float scale) {
    realdirect::realInverseTop<8, true, false>(src, dst, scale);
}

void fftRealSmallInverse16Scaled_Avx(const float* src, float* dst, float scale) {
    realdirect::realInverseTop<16, true, false>(src, dst, scale);
}

void fftRealSmallInverse32Scaled_Avx(const float* src, float* dst, float scale) {
    realdirect::realInverseTop<32, true, false>(src, dst, scale);
}

void fftRealSmallInverse4_Avx(const float* src, float* dst) {
    realdirect::realInverseTop<4, false, false>(src, dst, 1.0f);
}

void fftRealSmallInverse8_Avx(const float* src, float* dst) {
    realdirect::realInverseTop<8, false, false>(src, dst, 1.0f);
}

void fftRealSmallInverse16_Avx(const float* src, float* dst) {
    realdirect::realInverseTop<16, false, false>(src, dst, 1.0f);
}

void fftRealSmallInverse32_Avx(const float* src, float* dst) {
    realdirect::realInverseTop<32, false, false>(src, dst, 1.0f);
}

// The Avx2 level's scaled 4-point inverse fuses nothing; built here, it serves the Avx level as well.
void fftRealSmallInverse4Scaled_Avx2(const float* src, float* dst, float scale) {
    // This function has external linkage, so it must remain the only definition in the program; a
    // second one in the Avx2 level's source would clash at link time. Fusing stays off in the
    // template, as this source is built without FMA.
    realdirect::realInverseTop<4, true, false>(src, dst, scale);
}

// ---- Complex kernels of 1 to 64 points (1 and 2 points serve the Avx2 level and both directions) ----

void fftComplexForwardScaled1_Avx(const float* src, float* dst, float scale) {
    // A 1-point DFT is the value itself, so only the scaling remains and the direction makes no
    // difference.
    smallcomplex::kernel<1, false, false, true>(src, dst, scale);
}

// With 2 points the only twiddle is -1 in both directions, so the forward kernel is also the
// inverse. For 3+1i and 1-2i, both give the sum 4-1i and the difference 2+3i, before scaling.
void fftComplexForwardScaled2_Avx(const float* src, float* dst, float scale) {
    smallcomplex::kernel<2, false, false, true>(src, dst, scale);
}

void fftComplexForward2_Avx(const float* src, float* dst) {
    smallcomplex::kernel<2, false, false, false>(src, dst, 1.0f);
}

// From 4 points on, the twiddles include i, whose sign depends on the direction, so forward and
// inverse need separate kernels.
void fftComplexForwardScaled4_Avx(const float* src, float* dst, float scale) {
    smallcomplex::kernel<4, false, false, true>(src, dst, scale);
}

void fftComplexForwardScaled8_Avx(const float* src, float* dst, float scale) {
    smallcomplex::kernel<8, false, false, true>(src, dst, scale);
}

void fftComplexForwardScaled16_Avx(const float* src, float* dst, float scale) {
    smallcomplex::kernel<16, false, false, true>(src, dst, scale);
}

void fftComplexForwardScaled32_Avx(const float* src, float* dst, float scale) {
    smallcomplex::kernel<32, false, false, true>(src, dst, scale);
}

void fftComplexForwardScaled64_Avx(const float* src, float* dst, float scale) {
    smallcomplex::kernel<64, false, false, true>(src, dst, scale);
}

void fftComplexForward4_Avx(const float* src, float* dst) {
    smallcomplex::kernel<4, false, false, false>(src, dst, 1.0f);
}

void fftComplexForward8_Avx(const float* src, float* dst) {
    smallcomplex::kernel<8, false, false, false>(src, dst, 1.0f);
}

void fftComplexForward16_Avx(const float* src, float* dst) {
    smallcomplex::kernel<16, false, false, false>(src, dst, 1.0f);
}

void fftComplexForward32_Avx(const float* src, float* dst) {
    smallcomplex::kernel<32, false, false, false>(src, dst, 1.0f);
}

void fftComplexForward64_Avx(const float* src, float* dst) {
    smallcomplex::kernel<64, false, false, false>(src, dst, 1.0f);
}

// The second template argument selects the inverse and the fourth the scaling. Scaling is a
// separate choice from direction, so each size from 4 to 64 has four kernels.
void fftComplexSmallInverse4Scaled_Avx(const float* src, float* dst, float scale) {
    smallcomplex::kernel<4, true, false, true>(src, dst, scale);
}

void fftComplexSmallInverse8Scaled_Avx(const float* src, float* dst, float scale) {
    smallcomplex::kernel<8, true, false, true>(src, dst, scale);
}

void fftComplexSmallInverse16Scaled_Avx(const float* src, float* dst, float scale) {
    smallcomplex::kernel<16, true, false, true>(src, dst, scale);
}

void fftComplexSmallInverse32Scaled_Avx(const float* src, float* dst, float scale) {
    smallcomplex::kernel<32, true, false, true>(src, dst, scale);
}

void fftComplexSmallInverse64Scaled_Avx(const float* src, float* dst, float scale) {
    smallcomplex::kernel<64, true, false, true>(src, dst, scale);
}

// Without scaling, a forward transform followed by this inverse returns the input multiplied by
// the number of points, here 4.
void fftComplexSmallInverse4_Avx(const float* src, float* dst) {
    smallcomplex::kernel<4, true, false, false>(src, dst, 1.0f);
}

void fftComplexSmallInverse8_Avx(const float* src, float* dst) {
    smallcomplex::kernel<8, true, false, false>(src, dst, 1.0f);
}

void fftComplexSmallInverse16_Avx(const float* src, float* dst) {
    smallcomplex::kernel<16, true, false, false>(src, dst, 1.0f);
}

void fftComplexSmallInverse32_Avx(const float* src, float* dst) {
    smallcomplex::kernel<32, true, false, false>(src, dst, 1.0f);
}

void fftComplexSmallInverse64_Avx(const float* src, float* dst) {
    smallcomplex::kernel<64, true, false, false>(src, dst, 1.0f);
}

// ---- Transform entry points ----

namespace {

// Passed as a template argument to the shared entry code, so its limits and routines are bound at
// compile time with no table lookup. Its members are static and it holds no state.
struct AvxMembers {
    static constexpr CpuLevel kLevel = kCpuLevelAvx;
    // The same constant goes into kSetupAvx. Both must stay equal, so that the tables built at
    // set-up match the path chosen at run time.
    static constexpr int32_t kLastDirectOrder = avxsetup::kLastDirectOrder;
    static constexpr int32_t kLastHalfOrder = avxsetup::kLastHalfOrder;
    // The limit is stored as a complex order, while the entry code works in real orders: 2^17 real
    // values are handled as 2^16 complex points, so the real order is one higher.
    static constexpr int32_t kLastInCacheOrder = avxsetup::kLastInCacheM + 1;
    static void inCacheForward(const float* src, float* dst, int32_t n, const float* twiddles,
                               const int32_t* bitReverseTable, float* work) {
        fftComplexInCacheForward_Avx(src, dst, n, twiddles, bitReverseTable, work);
    }
    static void inCacheInverse(const float* src, float* dst, int32_t n, const float* twiddles,
                               const int32_t* bitReverseTable, float* work) {
        fftComplexInCacheInverse_Avx(src, dst, n, twiddles, bitReverseTable, work);
    }
    static FftStatus scale(float factor, float* data, int32_t count) {
        return fftScale_Avx(factor, data, count);
    }
    // direction is forwarded only to satisfy the common signature; the Avx routine does not read
    // it.
    static void postForward(float* data, int32_t n, int32_t direction, const float* table) {
        fftRealPostForward_Avx(data, n, direction, table);
    }
    static void preInverse(const float* src, float* dst, int32_t n, int32_t direction, const float* table) {
        fftRealPreInverse_Avx(src, dst, n, direction, table);
    }
    static void largeForward(const FftRealSpec* spec, const float* src, float* dst, int32_t m, uint8_t* work) {
        fftComplexLargeForward_Avx(spec, src, dst, m, work);
    }
    // Takes one buffer, while largeForward takes a source and a destination: the data must already
    // be in place when this runs, which preInverse can arrange because it writes to its own dst.
    static void largeInverse(const FftRealSpec* spec, float* data, int32_t m, uint8_t* work) {
        fftComplexLargeInverse_Avx(spec, data, m, work);
    }
};

}  // namespace

FftStatus fftForwardRealToCcs_Avx(const float* src, float* dst, const FftRealSpec* spec, uint8_t* work) {
    return entries::forward<AvxMembers>(src, dst, spec, work);
}

FftStatus fftInverseCcsToReal_Avx(const float* src, float* dst, const FftRealSpec* spec, uint8_t* work) {
    return entries::inverse<AvxMembers>(src, dst, spec, work);
}

// The same buffer is passed as source and destination, so the shared entry code must accept src
// equal to dst. CCS output holds n/2 + 1 complex values, n + 2 floats, so a buffer for 8 real
// inputs needs room for 10 floats.
FftStatus fftForwardRealToCcsInPlace_Avx(float* srcDst, const FftRealSpec* spec, uint8_t* work) {
    return fftForwardRealToCcs_Avx(srcDst, srcDst, spec, work);
}

// Here the buffer starts with the n + 2 floats of the spectrum and ends with n real values; the
// spectrum is overwritten.
FftStatus fftInverseCcsToRealInPlace_Avx(float* srcDst, const FftRealSpec* spec, uint8_t* work) {
    return fftInverseCcsToReal_Avx(srcDst, srcDst, spec, work);
}
