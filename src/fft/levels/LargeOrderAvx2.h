#pragma once

// The large-order building blocks of the Avx2 level; included once, by LevelAvx2.cpp. Products are
// fused where the Avx2 members fuse; the tile moves are the Avx level's.

#include "fft/levels/LargeOrderAvxLevel.h"

LARGE_ORDER_AVX_KERNELS(Avx2, true)
