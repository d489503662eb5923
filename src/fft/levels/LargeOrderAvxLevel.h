#pragma once

// The large-order building blocks the Avx and Avx2 levels share in form: each level's unit expands
// LARGE_ORDER_AVX_KERNELS once, naming its level and whether its column products fuse. The tile moves
// are the Avx level's for both.

#include "fft/levels/AvxBlockFft.h"
#include "fft/levels/ColumnRadix4.h"
#include "fft/levels/LargeOrder.h"
#include "fft/levels/LargeOrderFft.h"

// ---- The large-order complex FFT (complex orders 19 to 28): tiled bit reversal throughout, rows of up to
// 2^18 points in one block FFT, out-of-place sources from 2^23 points copied first in pieces of that
// size. ----
#define LARGE_ORDER_AVX_KERNELS(L, Fused)                                                                \
    void fftColumnRadix4Forward_##L(float* data, float*, int32_t o, int32_t count, const float* twiddles) { \
        columns::pass<columns::Avx<Fused>, false>(data, o, count, twiddles);                                  \
    }                                                                                                         \
    void fftColumnRadix4Inverse_##L(float* data, float*, int32_t o, int32_t count, const float* twiddles) { \
        columns::pass<columns::Avx<Fused>, true>(data, o, count, twiddles);                                   \
    }                                                                                                         \
    void fftComplexBlockForward_##L(float* data, int32_t n, const float* twiddles, float* work,          \
                                        int32_t interleave) {                                                 \
        avxblock::block<incache::L##Level, false>(data, n, twiddles, work, interleave);                  \
    }                                                                                                         \
    void fftComplexBlockInverse_##L(float* data, int32_t n, const float* twiddles, float* work,          \
                                        int32_t interleave) {                                                 \
        avxblock::block<incache::L##Level, true>(data, n, twiddles, work, interleave);                   \
    }                                                                                                         \
    const float* fftComplexBlockForwardStep_##L(const float* src, int32_t b, const float* twiddles,      \
                                                    float* dst) {                                             \
        return avxblock::step<incache::L##Level, false>(src, b, twiddles, dst);                          \
    }                                                                                                         \
    const float* fftComplexBlockInverseStep_##L(const float* src, int32_t b, const float* twiddles,      \
                                                    float* dst) {                                             \
        return avxblock::step<incache::L##Level, true>(src, b, twiddles, dst);                           \
    }                                                                                                         \
    void fftDft4GroupsForward_##L(const float* src, float* dst, int32_t count) {                         \
        avxblock::dft4Groups<false>(src, dst, count);                                                         \
    }                                                                                                         \
    void fftDft4GroupsInverse_##L(const float* src, float* dst, int32_t count) {                         \
        avxblock::dft4Groups<true>(src, dst, count);                                                          \
    }                                                                                                         \
    void fftDft8GroupsForward_##L(const float* src, float* dst, int32_t count) {                         \
        avxblock::dft8Groups<incache::L##Level, false>(src, dst, count);                                 \
    }                                                                                                         \
    void fftDft8GroupsInverse_##L(const float* src, float* dst, int32_t count) {                         \
        avxblock::dft8Groups<incache::L##Level, true>(src, dst, count);                                  \
    }                                                                                                         \
    namespace {                                                                                               \
    constexpr largeorder::LevelRoutines kLargeOrder##L = {                                                \
        kCpuLevel##L,                                                                                     \
        19,                                                                                                   \
        18,                                                                                                   \
        23,                                                                                                   \
        23,                                                                                                   \
        nullptr,                                                                                              \
        nullptr,                                                                                              \
        fftTileBitReverse_##L,                                                                            \
        fftTileGather_Avx,                                                                                    \
        fftTileScatter_Avx,                                                                                   \
        fftComplexBlockForward_##L,                                                                       \
        fftComplexBlockInverse_##L,                                                                       \
        fftColumnRadix4Forward_##L,                                                                       \
        fftColumnRadix4Inverse_##L,                                                                       \
        fftScale_##L,                                                                                     \
        fftCopyBytes_##L,                                                                                 \
    };                                                                                                        \
    }                                                                                                         \
    void fftComplexLargeForward_##L(const FftRealSpec* spec, const float* src, float* dst, int32_t m,    \
                                        uint8_t* work) {                                                      \
        largeorder::forward(kLargeOrder##L, spec, src, dst, m, work);                                     \
    }                                                                                                         \
    void fftComplexLargeInverse_##L(const FftRealSpec* spec, float* data, int32_t m, uint8_t* work) {    \
        largeorder::inverse(kLargeOrder##L, spec, data, m, work);                                         \
    }                                                                                                         \
    void fftComplexLargeForwardStep_##L(const FftRealSpec* spec, float* data, int32_t m, int32_t depth,  \
                                            uint8_t* work) {                                                  \
        largeorder::step<false>(kLargeOrder##L, spec, data, m, depth, work);                              \
    }                                                                                                         \
    void fftComplexLargeInverseStep_##L(const FftRealSpec* spec, float* data, int32_t m, int32_t depth,  \
                                            uint8_t* work) {                                                  \
        largeorder::step<true>(kLargeOrder##L, spec, data, m, depth, work);                               \
    }
