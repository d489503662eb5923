#pragma once

// The large-order building blocks of the Sse2 level; included once, by LevelSse2.cpp.

#include "fft/MemoryPrimitives.h"
#include "fft/levels/ColumnRadix4.h"
#include "fft/levels/LargeOrder.h"
#include "fft/levels/LargeOrderFft.h"
#include "fft/levels/Levels.h"
#include "fft/levels/TileMoves.h"

void fftTileGather_Sse2(const float* src, float* tile, int32_t stride, int32_t rows, int32_t cols) {
    tiles::gather128(src, tile, stride, rows, cols);
}

void fftTileScatter_Sse2(float* dst, const float* tile, int32_t stride, int32_t rows, int32_t cols,
                         int32_t interleave) {
    tiles::scatter128(dst, tile, stride, rows, cols, interleave);
}

void fftColumnRadix4Forward_Sse2(float* data, float*, int32_t o, int32_t count, const float* twiddles) {
    columns::pass<columns::Sse<true>, false>(data, o, count, twiddles);
}

void fftColumnRadix4Inverse_Sse2(float* data, float*, int32_t o, int32_t count, const float* twiddles) {
    columns::pass<columns::Sse<true>, true>(data, o, count, twiddles);
}

// ---- The large-order complex FFT (complex orders 16 to 28): plain bit reversal below 2^17 points (out of
// place by a copy, then in place), tiled from there; rows of up to 2^15 points in one pass of the radix-4
// passes, larger rows split one depth further; out-of-place sources from 2^19 points copied first in
// pieces of that size. ----

namespace {

constexpr largeorder::LevelRoutines kLargeOrderSse2 = {
    kCpuLevelSse2,
    17,
    15,
    19,
    19,
    fftBitReverseInPlace_Sse2,
    nullptr,
    fftTileBitReverse_Sse2,
    fftTileGather_Sse2,
    fftTileScatter_Sse2,
    fftComplexRadix4Forward_Sse2,
    fftComplexRadix4Inverse_Sse2,
    fftColumnRadix4Forward_Sse2,
    fftColumnRadix4Inverse_Sse2,
    fftScale_Sse2,
    fftCopyBytes_Sse2,
};

}  // namespace

void fftComplexLargeForward_Sse2(const FftRealSpec* spec, const float* src, float* dst, int32_t m, uint8_t* work) {
    largeorder::forward(kLargeOrderSse2, spec, src, dst, m, work);
}

void fftComplexLargeInverse_Sse2(const FftRealSpec* spec, float* data, int32_t m, uint8_t* work) {
    largeorder::inverse(kLargeOrderSse2, spec, data, m, work);
}

void fftComplexLargeForwardStep_Sse2(const FftRealSpec* spec, float* data, int32_t m, int32_t depth, uint8_t* work) {
    largeorder::step<false>(kLargeOrderSse2, spec, data, m, depth, work);
}

void fftComplexLargeInverseStep_Sse2(const FftRealSpec* spec, float* data, int32_t m, int32_t depth, uint8_t* work) {
    largeorder::step<true>(kLargeOrderSse2, spec, data, m, depth, work);
}
