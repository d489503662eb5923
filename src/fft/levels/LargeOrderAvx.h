#pragma once

// The large-order building blocks of the Avx level; included once, by LevelAvx.cpp. The tile moves
// serve the Avx2 level as well.

#include "fft/levels/AvxBlockFft.h"
#include "fft/levels/ColumnRadix4.h"
#include "fft/levels/LargeOrder.h"
#include "fft/levels/LargeOrderFft.h"
#include "fft/levels/TileMoves.h"

void fftTileGather_Avx(const float* src, float* tile, int32_t stride, int32_t rows, int32_t cols) {
    tiles::gather256(src, tile, stride, rows, cols);
}

void fftTileScatter_Avx(float* dst, const float* tile, int32_t stride, int32_t rows, int32_t cols,
                        int32_t interleave) {
    tiles::scatter256(dst, tile, stride, rows, cols, interleave);
}

void fftColumnRadix4Forward_Avx(float* data, float*, int32_t o, int32_t count, const float* twiddles) {
    columns::pass<columns::Avx<false>, false>(data, o, count, twiddles);
}

void fftColumnRadix4Inverse_Avx(float* data, float*, int32_t o, int32_t count, const float* twiddles) {
    columns::pass<columns::Avx<false>, true>(data, o, count, twiddles);
}

void fftComplexBlockForward_Avx(float* data, int32_t n, const float* twiddles, float* work, int32_t interleave) {
    avxblock::block<incache::AvxLevel, false>(data, n, twiddles, work, interleave);
}

void fftComplexBlockInverse_Avx(float* data, int32_t n, const float* twiddles, float* work, int32_t interleave) {
    avxblock::block<incache::AvxLevel, true>(data, n, twiddles, work, interleave);
}

const float* fftComplexBlockForwardStep_Avx(const float* src, int32_t b, const float* twiddles, float* dst) {
    return avxblock::step<incache::AvxLevel, false>(src, b, twiddles, dst);
}

const float* fftComplexBlockInverseStep_Avx(const float* src, int32_t b, const float* twiddles, float* dst) {
    return avxblock::step<incache::AvxLevel, true>(src, b, twiddles, dst);
}

void fftDft4GroupsForward_Avx(const float* src, float* dst, int32_t count) {
    avxblock::dft4Groups<false>(src, dst, count);
}

void fftDft4GroupsInverse_Avx(const float* src, float* dst, int32_t count) {
    avxblock::dft4Groups<true>(src, dst, count);
}

void fftDft8GroupsForward_Avx(const float* src, float* dst, int32_t count) {
    avxblock::dft8Groups<incache::AvxLevel, false>(src, dst, count);
}

void fftDft8GroupsInverse_Avx(const float* src, float* dst, int32_t count) {
    avxblock::dft8Groups<incache::AvxLevel, true>(src, dst, count);
}

// ---- The large-order complex FFT (complex orders 19 to 28): tiled bit reversal throughout, rows of up to
// 2^18 points in one block FFT, out-of-place sources from 2^23 points copied first in pieces of that
// size. ----

namespace {

constexpr largeorder::LevelRoutines kLargeOrderAvx = {
    kCpuLevelAvx,
    19,
    18,
    23,
    23,
    nullptr,
    nullptr,
    fftTileBitReverse_Avx,
    fftTileGather_Avx,
    fftTileScatter_Avx,
    fftComplexBlockForward_Avx,
    fftComplexBlockInverse_Avx,
    fftColumnRadix4Forward_Avx,
    fftColumnRadix4Inverse_Avx,
    fftScale_Avx,
    fftCopyBytes_Avx,
};

}  // namespace

void fftComplexLargeForward_Avx(const FftRealSpec* spec, const float* src, float* dst, int32_t m, uint8_t* work) {
    largeorder::forward(kLargeOrderAvx, spec, src, dst, m, work);
}

void fftComplexLargeInverse_Avx(const FftRealSpec* spec, float* data, int32_t m, uint8_t* work) {
    largeorder::inverse(kLargeOrderAvx, spec, data, m, work);
}

void fftComplexLargeForwardStep_Avx(const FftRealSpec* spec, float* data, int32_t m, int32_t depth, uint8_t* work) {
    largeorder::step<false>(kLargeOrderAvx, spec, data, m, depth, work);
}

void fftComplexLargeInverseStep_Avx(const FftRealSpec* spec, float* data, int32_t m, int32_t depth, uint8_t* work) {
    largeorder::step<true>(kLargeOrderAvx, spec, data, m, depth, work);
}
