// The Ssse3 level: built with -mssse3.

#include "fft/MemoryPrimitives.h"
#include "fft/levels/BitReverseTables.h"
#include "fft/levels/Levels.h"
#include "fft/levels/RealSplit.h"
#include "fft/levels/VectorHelpers.h"

namespace {
// Binds the shared vector helpers, the tiled bit-reversal builder and the real edges to the Ssse3
// level, passing this level's own primitives where a template takes them. The limit equals 1 MiB
// of floats.
constexpr int32_t kPrefetchAboveFloats = 262144;
}  // namespace

FftStatus fftZeroFloats_Ssse3(float* data, int32_t n) {
    return zeroFloatsWith(data, n, fftZeroMemory_Ssse3);
}

FftStatus fftCopyBytes_Ssse3(const uint8_t* src, uint8_t* dst, int32_t n) {
    return copyBytesWith(src, dst, n, fftCopyMemory_Ssse3);
}

void fftMultiplyFloats_Ssse3(float factor, float* data, int32_t n) {
    multiplyFloats128<kPrefetchAboveFloats>(factor, data, n);
}

FftStatus fftScale_Ssse3(float factor, float* data, int32_t count) {
    // Zeroing and multiplying are both supplied; the multiply has no checks of its own, so it
    // relies on scaleWith for them.
    return scaleWith(factor, data, count, fftZeroFloats_Ssse3, fftMultiplyFloats_Ssse3);
}

// The Sse2 kernels serve this level too.
FftStatus vsSin_Ssse3(const float* src, float* dst, int32_t n) {
    return vsSinKernel_Sse2(src, dst, n);
}

FftStatus vsCos_Ssse3(const float* src, float* dst, int32_t n) {
    return vsCosKernel_Sse2(src, dst, n);
}

uint8_t* fftBuildTiledBitReverseTable_Ssse3(int32_t a, int32_t t, uint8_t* out) {
    return bitreverse::buildTiled(a, t, out);
}

// ---- Real edges of the transform (two-level tables from n = 2^18) ----

void fftRealPostForward_Ssse3(float* data, int32_t n, int32_t, const float* table) {
    // The limit counts complex points: 2^18 of them use a table of real order 19, one order lower
    // than on Sse42. The table builder must switch at the same order.
    realsplit::postForward128<realsplit::SwappedPairs>(data, n, table, int32_t{1} << 18);
}

void fftRealPreInverse_Ssse3(const float* src, float* dst, int32_t n, int32_t, const float* table) {
    realsplit::preInverse128<realsplit::SwappedPairs>(src, dst, n, table, int32_t{1} << 18);
}
