// The Avx level: built with -mavx (no FMA: its results equal the Sse2 level's).

#include "fft/MemoryPrimitives.h"
#include "fft/levels/Levels.h"
#include "fft/levels/VectorHelpers.h"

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
