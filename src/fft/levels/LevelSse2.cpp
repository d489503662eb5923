// The Sse2 level (the x86-64 baseline): built with -msse2 only.

#include "fft/MemoryPrimitives.h"
#include "fft/levels/Levels.h"
#include "fft/levels/VectorHelpers.h"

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
