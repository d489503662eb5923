#pragma once

// The large-order building blocks of the Sse2 level; included once, by LevelSse2.cpp.

#include "fft/levels/ColumnRadix4.h"
#include "fft/levels/LargeOrder.h"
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
