#pragma once

// The large-order building blocks of the Avx level; included once, by LevelAvx.cpp. The tile moves
// serve the Avx2 level as well.

#include "fft/levels/LargeOrderAvxLevel.h"
#include "fft/levels/TileMoves.h"

void fftTileGather_Avx(const float* src, float* tile, int32_t stride, int32_t rows, int32_t cols) {
    tiles::gather256(src, tile, stride, rows, cols);
}

void fftTileScatter_Avx(float* dst, const float* tile, int32_t stride, int32_t rows, int32_t cols,
                        int32_t interleave) {
    tiles::scatter256(dst, tile, stride, rows, cols, interleave);
}

LARGE_ORDER_AVX_KERNELS(Avx, false)
