#pragma once

// The large-order building blocks of the Ssse3 level; included once, by LevelSsse3.cpp. The column passes
// use aligned loads and stores (data and twiddles 16-byte aligned).

#include "fft/levels/ColumnRadix4.h"
#include "fft/levels/LargeOrder.h"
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
