#pragma once

// The large-order building blocks of the Ssse3 level; included once, by LevelSsse3.cpp. The column passes
// use aligned loads and stores (data and twiddles 16-byte aligned).

#include "fft/levels/ColumnRadix4.h"
#include "fft/levels/LargeOrder.h"
#include "fft/levels/LargeOrderFft.h"
#include "fft/levels/Levels.h"
#include "fft/levels/SseBlockFft.h"
#include "fft/levels/TileMoves.h"

void fftTileGather_Ssse3(const float* src, float* tile, int32_t stride, int32_t rows, int32_t cols) {
    tiles::gather128(src, tile, stride, rows, cols);
}

void fftTileScatter_Ssse3(float* dst, const float* tile, int32_t stride, int32_t rows, int32_t cols,
                          int32_t interleave) {
    tiles::scatter128(dst, tile, stride, rows, cols, interleave);
}

void fftColumnRadix4Forward_Ssse3(float* data, float*, int32_t o, int32_t count, const float* twiddles) {
    columns::pass<columns::Sse<true>, false>(data, o, count, twiddles);
}

void fftColumnRadix4Inverse_Ssse3(float* data, float*, int32_t o, int32_t count, const float* twiddles) {
    columns::pass<columns::Sse<true>, true>(data, o, count, twiddles);
}

void fftComplexBlockForward_Ssse3(float* data, int32_t n, const float* twiddles, float* work, int32_t flag) {
    sseblock::block<false>(data, n, twiddles, work, flag);
}

void fftComplexBlockInverse_Ssse3(float* data, int32_t n, const float* twiddles, float* work, int32_t flag) {
    sseblock::block<true>(data, n, twiddles, work, flag);
}

// ---- The large-order complex FFT (complex orders 18 to 28): plain bit reversal below 2^19 points (out of
// place straight into the destination), tiled from there; rows of up to 2^17 points in one block FFT,
// larger rows split one depth further; out-of-place sources from 2^23 points copied first in pieces of
// that size. ----

namespace {

constexpr largeorder::LevelRoutines kLargeOrderSsse3 = {
    kCpuLevelSsse3,
    19,
    17,
    23,
    23,
    fftBitReverseInPlace_Ssse3,
    fftBitReverseCopy_Ssse3,
    fftTileBitReverse_Ssse3,
    fftTileGather_Ssse3,
    fftTileScatter_Ssse3,
    fftComplexBlockForward_Ssse3,
    fftComplexBlockInverse_Ssse3,
    fftColumnRadix4Forward_Ssse3,
    fftColumnRadix4Inverse_Ssse3,
    fftScale_Ssse3,
    fftCopyBytes_Ssse3,
};

}  // namespace

void fftComplexLargeForward_Ssse3(const FftRealSpec* spec, const float* src, float* dst, int32_t m, uint8_t* work) {
    largeorder::forward(kLargeOrderSsse3, spec, src, dst, m, work);
}

void fftComplexLargeInverse_Ssse3(const FftRealSpec* spec, float* data, int32_t m, uint8_t* work) {
    largeorder::inverse(kLargeOrderSsse3, spec, data, m, work);
}

void fftComplexLargeForwardStep_Ssse3(const FftRealSpec* spec, float* data, int32_t m, int32_t depth, uint8_t* work) {
    largeorder::step<false>(kLargeOrderSsse3, spec, data, m, depth, work);
}

void fftComplexLargeInverseStep_Ssse3(const FftRealSpec* spec, float* data, int32_t m, int32_t depth, uint8_t* work) {
    largeorder::step<true>(kLargeOrderSsse3, spec, data, m, depth, work);
}
