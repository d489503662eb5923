/*
 * Computes the sine or cosine of a float array with one template kernel, which sorts each element
 * by its exponent bits and hands only normal numbers to the math library. The generic entry points
 * instantiate that kernel. vsSin and vsCos look up the current processor level at each call and
 * jump through a table to that level's routine.
 */
#include "fft/VectorMath.h"

#include <cfenv>
#include <cmath>
#include <cstring>

#include "fft/FftInternal.h"
#include "fft/levels/Levels.h"

namespace {

enum class Function { kSin, kCos };

uint32_t floatBits(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

template <Function kFunction>
FftStatus vectorKernel(const float* src, float* dst, int32_t n, const char* name) {
    if (n <= 0) {
        return kFftBadLength;
    }
    if (src == nullptr || dst == nullptr) {
        return kFftNullPointer;
    }
    // The caller's floating-point environment, flags included, is restored as it was.
    std::fenv_t saved;
    // Also clears the flags and turns trapping off, so the invalid operation on an infinity below
    // cannot stop the loop. The argument checks return earlier and need no restore.
    std::feholdexcept(&saved);
    FftStatus status = kFftOk;
    for (int32_t i = 0; i < n; ++i) {
        const float in = src[i];
        const uint32_t bits = floatBits(in);
        const uint32_t exponent = (bits >> 23) & 0xFF;
        if (exponent == 0xFF) {
            // Infinity has a zero fraction (0x7F800000); any other pattern with this exponent is a
            // NaN.
            if ((bits & 0x7FFFFF) == 0) {
                dst[i] = 0.0f * in;  // the processor's default NaN
                status = kFftInfiniteElement;
                vectorMathErrorHook(status, i, src, src, dst, dst, name);
            } else {
                // A NaN stays a NaN and leaves the status alone.
                dst[i] = in * in;
            }
            continue;
        }
        if (exponent == 0) {
            // Zero or denormal: read from the bits so that a flush-to-zero environment cannot turn a
            // denormal into zero before it is stored.
            if constexpr (kFunction == Function::kSin) {
                std::memcpy(&dst[i], &bits, sizeof bits);
            } else {
                // The cosine of so small a number rounds to 1.
                dst[i] = 1.0f;
            }
            continue;
        }
        const double x = static_cast<double>(in);
        dst[i] = static_cast<float>(kFunction == Function::kSin ? std::sin(x) : std::cos(x));
    }
    std::fesetenv(&saved);
    return status;
}

}  // namespace

void vectorMathErrorHook(FftStatus, int32_t, const float*, const float*, float*, float*, const char*) {}

FftStatus vsSin_Generic(const float* src, float* dst, int32_t n) {
    return vectorKernel<Function::kSin>(src, dst, n, "vsSin");
}

FftStatus vsCos_Generic(const float* src, float* dst, int32_t n) {
    return vectorKernel<Function::kCos>(src, dst, n, "vsCos");
}

namespace {

using VectorFn = FftStatus (*)(const float*, float*, int32_t);
// Indexed by level number, so the entries must stay in the order of the levels, here and in the
// cosine table.
constexpr VectorFn kSinByLevel[kCpuLevelCount] = {vsSin_Generic, vsSin_Sse2, vsSin_Ssse3,
                                                  vsSin_Sse42,   vsSin_Avx,  vsSin_Avx2};
constexpr VectorFn kCosByLevel[kCpuLevelCount] = {vsCos_Generic, vsCos_Sse2, vsCos_Ssse3,
                                                  vsCos_Sse42,   vsCos_Avx,  vsCos_Avx2};

}  // namespace

FftStatus vsSin(const float* src, float* dst, int32_t n) {
    return kSinByLevel[cpuCurrentLevel()](src, dst, n);
}

FftStatus vsCos(const float* src, float* dst, int32_t n) {
    return kCosByLevel[cpuCurrentLevel()](src, dst, n);
}
