#pragma once

// The large-order building blocks of the Sse42 level; included once, by LevelSse42.cpp. The column passes
// use unaligned loads and stores.

#include "fft/levels/ColumnRadix4.h"
#include "fft/levels/LargeOrder.h"
#include "fft/levels/LargeOrderFft.h"
#include "fft/levels/Levels.h"
#include "fft/levels/SseBlockFft.h"
#include "fft/levels/TileMoves.h"

void fftTileGather_Sse42(const float* src, float* tile, int32_t stride, int32_t rows, int32_t cols) {
    tiles::gather128(src, tile, stride, rows, cols);
}

void fftTileScatter_Sse42(float* dst, const float* tile, int32_t stride, int32_t rows, int32_t cols,
                         int32_t interleave) {
    tiles::scatter128(dst, tile, stride, rows, cols, interleave);
}

void fftColumnRadix4Forward_Sse42(float* data, float*, int32_t o, int32_t count, const float* twiddles) {
    columns::pass<columns::Sse<false>, false>(data, o, count, twiddles);
}

void fftColumnRadix4Inverse_Sse42(float* data, float*, int32_t o, int32_t count, const float* twiddles) {
    columns::pass<columns::Sse<false>, true>(data, o, count, twiddles);
}

void fftComplexBlockForward_Sse42(float* data, int32_t n, const float* twiddles, float* work, int32_t flag) {
    sseblock::block<false>(data, n, twiddles, work, flag);
}

void fftComplexBlockInverse_Sse42(float* data, int32_t n, const float* twiddles, float* work, int32_t flag) {
    sseblock::block<true>(data, n, twiddles, work, flag);
}

// ---- The large-order complex FFT (complex orders 18 to 28): plain bit reversal below 2^19 points (out of
// place straight into the destination), tiled from there; rows of up to 2^17 points in one block FFT,
// larger rows split one depth further; out-of-place sources from 2^23 points copied first in pieces of
// that size. ----

namespace {

constexpr largeorder::LevelRoutines kLargeOrderSse42 = {
    kCpuLevelSse42,
    19,
    17,
    23,
    23,
    fftBitReverseInPlace_Sse42,
    fftBitReverseCopy_Sse42,
    fftTileBitReverse_Sse42,
    fftTileGather_Sse42,
    fftTileScatter_Sse42,
    fftComplexBlockForward_Sse42,
    fftComplexBlockInverse_Sse42,
    fftColumnRadix4Forward_Sse42,
    fftColumnRadix4Inverse_Sse42,
    fftScale_Sse42,
    fftCopyBytes_Sse42,
};

}  // namespace

void fftComplexLargeForward_Sse42(const FftRealSpec* spec, const float* src, float* dst, int32_t m, uint8_t* work) {
    largeorder::forward(kLargeOrderSse42, spec, src, dst, m, work);
}

void fftComplexLargeInverse_Sse42(const FftRealSpec* spec, float* data, int32_t m, uint8_t* work) {
    largeorder::inverse(kLargeOrderSse42, spec, data, m, work);
}

void fftComplexLargeForwardStep_Sse42(const FftRealSpec* spec, float* data, int32_t m, int32_t depth, uint8_t* work) {
    largeorder::step<false>(kLargeOrderSse42, spec, data, m, depth, work);
}

void fftComplexLargeInverseStep_Sse42(const FftRealSpec* spec, float* data, int32_t m, int32_t depth, uint8_t* work) {
    largeorder::step<true>(kLargeOrderSse42, spec, data, m, depth, work);
}
