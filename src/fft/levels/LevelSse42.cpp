// The Sse42 level: built with -msse4.2.

#include "fft/MemoryPrimitives.h"
#include "fft/levels/BitReverseTables.h"
#include "fft/levels/Levels.h"
#include "fft/levels/RealSplit.h"
#include "fft/levels/VectorHelpers.h"

namespace {
constexpr int32_t kPrefetchAboveFloats = 262144;
}  // namespace

FftStatus fftZeroFloats_Sse42(float* data, int32_t n) {
    return zeroFloatsWith(data, n, fftZeroMemory_Sse42);
}

FftStatus fftCopyBytes_Sse42(const uint8_t* src, uint8_t* dst, int32_t n) {
    return copyBytesWith(src, dst, n, fftCopyMemory_Sse42);
}

void fftMultiplyFloats_Sse42(float factor, float* data, int32_t n) {
    multiplyFloats128<kPrefetchAboveFloats>(factor, data, n);
}

FftStatus fftScale_Sse42(float factor, float* data, int32_t count) {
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
    return bitreverse::buildTiled(a, t, out);
}

// ---- Real edges of the transform (two-level tables from n = 2^19) ----

void fftRealPostForward_Sse42(float* data, int32_t n, int32_t, const float* table) {
    realsplit::postForward128<realsplit::SwappedPairs>(data, n, table, int32_t{1} << 19);
}

void fftRealPreInverse_Sse42(const float* src, float* dst, int32_t n, int32_t, const float* table) {
    realsplit::preInverse128<realsplit::SwappedPairs>(src, dst, n, table, int32_t{1} << 19);
}
