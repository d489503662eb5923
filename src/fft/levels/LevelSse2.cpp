// The Sse2 level (the x86-64 baseline): built with -msse2 only.

#include "fft/MemoryPrimitives.h"
#include "fft/levels/BitReverseTables.h"
#include "fft/levels/Levels.h"
#include "fft/levels/RealSplit.h"
#include "fft/levels/VectorHelpers.h"
#include "fft/levels/VectorMathKernels.h"

namespace {
constexpr int32_t kPrefetchAboveFloats = 131072;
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

// ---- Real edges of the transform (two-level tables from n = 2^18) ----

void fftRealPostForward_Sse2(float* data, int32_t n, int32_t, const float* table) {
    realsplit::postForward128<realsplit::GroupsOfFour>(data, n, table, int32_t{1} << 18);
}

void fftRealPreInverse_Sse2(const float* src, float* dst, int32_t n, int32_t, const float* table) {
    realsplit::preInverse128<realsplit::GroupsOfFour>(src, dst, n, table, int32_t{1} << 18);
}
