// The Avx level: built with -mavx (no FMA: its results equal the Sse2 level's).

#include "fft/MemoryPrimitives.h"
#include "fft/levels/Levels.h"
#include "fft/levels/VectorHelpers.h"
#include "fft/levels/VectorMathKernels.h"

namespace {
constexpr int32_t kVectorZeroFloatBytes = 2097152;
constexpr int32_t kVectorCopyBelow = 32768;
}  // namespace

FftStatus fftZeroFloats_Avx(float* data, int32_t n) {
    return zeroFloatsWith(data, n, [](uint8_t* dst, int32_t bytes) {
        if (bytes <= kVectorZeroFloatBytes) {
            fftZeroMemoryVector_Avx(dst, bytes);
        } else {
            fftZeroMemory_Avx(dst, bytes);
        }
    });
}

FftStatus fftCopyBytes_Avx(const uint8_t* src, uint8_t* dst, int32_t n) {
    return copyBytesWith(src, dst, n, [](const uint8_t* s, uint8_t* d, int32_t bytes) {
        if (bytes < kVectorCopyBelow) {
            fftCopyMemoryVector_Avx(s, d, bytes);
        } else {
            fftCopyMemoryString_Avx(s, d, bytes);
        }
    });
}

FftStatus fftScale_Avx(float factor, float* data, int32_t count) {
    return scaleWith(factor, data, count, fftZeroFloats_Avx, [](float f, float* d, int32_t c) {
        multiplyFloats256(_mm256_set1_ps(f), f, d, c);
    });
}

// Sixteen elements per step, with the operations of the Sse2 kernels in the same order: the same bits.
FftStatus vsSinKernel_Avx(const float* src, float* dst, int32_t n) {
    return vmath::runKernel<false, false, 16>(src, dst, n, [](const float* in, float* out) {
        return vmath::fast8<false, false>(in, out) | (vmath::fast8<false, false>(in + 8, out + 8) << 8);
    });
}

FftStatus vsCosKernel_Avx(const float* src, float* dst, int32_t n) {
    return vmath::runKernel<true, false, 16>(src, dst, n, [](const float* in, float* out) {
        return vmath::fast8<true, false>(in, out) | (vmath::fast8<true, false>(in + 8, out + 8) << 8);
    });
}

FftStatus vsSin_Avx(const float* src, float* dst, int32_t n) {
    return vsSinKernel_Avx(src, dst, n);
}

FftStatus vsCos_Avx(const float* src, float* dst, int32_t n) {
    return vsCosKernel_Avx(src, dst, n);
}
