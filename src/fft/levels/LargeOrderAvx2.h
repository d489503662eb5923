#pragma once

// The large-order building blocks of the Avx2 level; included once, by LevelAvx2.cpp. Products are
// fused where the Avx2 members fuse; the tile moves are the Avx level's.

#include "fft/levels/AvxBlockFft.h"
#include "fft/levels/ColumnRadix4.h"
#include "fft/levels/LargeOrder.h"
#include "fft/levels/LargeOrderFft.h"

void fftColumnRadix4Forward_Avx2(float* data, float*, int32_t o, int32_t count, const float* twiddles) {
    columns::pass<columns::Avx<true>, false>(data, o, count, twiddles);
}

void fftColumnRadix4Inverse_Avx2(float* data, float*, int32_t o, int32_t count, const float* twiddles) {
    columns::pass<columns::Avx<true>, true>(data, o, count, twiddles);
}

void fftComplexBlockForward_Avx2(float* data, int32_t n, const float* twiddles, float* work, int32_t interleave) {
    avxblock::block<incache::Avx2Level, false>(data, n, twiddles, work, interleave);
}

void fftComplexBlockInverse_Avx2(float* data, int32_t n, const float* twiddles, float* work, int32_t interleave) {
    avxblock::block<incache::Avx2Level, true>(data, n, twiddles, work, interleave);
}

const float* fftComplexBlockForwardStep_Avx2(const float* src, int32_t b, const float* twiddles, float* dst) {
    return avxblock::step<incache::Avx2Level, false>(src, b, twiddles, dst);
}

const float* fftComplexBlockInverseStep_Avx2(const float* src, int32_t b, const float* twiddles, float* dst) {
    return avxblock::step<incache::Avx2Level, true>(src, b, twiddles, dst);
}

void fftDft4GroupsForward_Avx2(const float* src, float* dst, int32_t count) {
    avxblock::dft4Groups<false>(src, dst, count);
}

void fftDft4GroupsInverse_Avx2(const float* src, float* dst, int32_t count) {
    avxblock::dft4Groups<true>(src, dst, count);
}

void fftDft8GroupsForward_Avx2(const float* src, float* dst, int32_t count) {
    avxblock::dft8Groups<incache::Avx2Level, false>(src, dst, count);
}

void fftDft8GroupsInverse_Avx2(const float* src, float* dst, int32_t count) {
    avxblock::dft8Groups<incache::Avx2Level, true>(src, dst, count);
}

// ---- The large-order complex FFT (complex orders 19 to 28): tiled bit reversal throughout, rows of up to
// 2^18 points in one block FFT, out-of-place sources from 2^23 points copied first in pieces of that
// size. ----

namespace {

constexpr largeorder::LevelRoutines kLargeOrderAvx2 = {
    kCpuLevelAvx2,
    19,
    18,
    23,
    23,
    nullptr,
    nullptr,
    fftTileBitReverse_Avx2,
    fftTileGather_Avx,
    fftTileScatter_Avx,
    fftComplexBlockForward_Avx2,
    fftComplexBlockInverse_Avx2,
    fftColumnRadix4Forward_Avx2,
    fftColumnRadix4Inverse_Avx2,
    fftScale_Avx2,
    fftCopyBytes_Avx2,
};

}  // namespace

void fftComplexLargeForward_Avx2(const FftRealSpec* spec, const float* src, float* dst, int32_t m, uint8_t* work) {
    largeorder::forward(kLargeOrderAvx2, spec, src, dst, m, work);
}

void fftComplexLargeInverse_Avx2(const FftRealSpec* spec, float* data, int32_t m, uint8_t* work) {
    largeorder::inverse(kLargeOrderAvx2, spec, data, m, work);
}

void fftComplexLargeForwardStep_Avx2(const FftRealSpec* spec, float* data, int32_t m, int32_t depth, uint8_t* work) {
    largeorder::step<false>(kLargeOrderAvx2, spec, data, m, depth, work);
}

void fftComplexLargeInverseStep_Avx2(const FftRealSpec* spec, float* data, int32_t m, int32_t depth, uint8_t* work) {
    largeorder::step<true>(kLargeOrderAvx2, spec, data, m, depth, work);
}
