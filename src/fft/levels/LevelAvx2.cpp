// The Avx2 level: built with -mavx2 -mfma. Contraction stays off, so products are fused only where an
// FMA intrinsic (or std::fma) says so.

#include "fft/MemoryPrimitives.h"
#include "fft/levels/Levels.h"
#include "fft/levels/VectorHelpers.h"
#include "fft/levels/VectorMathKernels.h"

namespace {
constexpr int32_t kVectorZeroFloatBytes = 2097152;
constexpr int32_t kVectorCopyBelow = 32768;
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
