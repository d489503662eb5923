#pragma once

// The large-order building blocks of the Avx2 level; included once, by LevelAvx2.cpp. Products are
// fused where the Avx2 members fuse; the tile moves are the Avx level's.

#include "fft/levels/AvxBlockFft.h"
#include "fft/levels/ColumnRadix4.h"
#include "fft/levels/LargeOrder.h"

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
