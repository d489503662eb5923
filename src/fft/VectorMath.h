#pragma once

#include <cstdint>

#include "fft/FftStatus.h"

// Single-precision sine and cosine of n elements, in index order; src may equal dst. -6 for n <= 0
// (checked first), -8 for a null pointer (nothing written in either case); otherwise 0, or 19 when an
// element was infinite (its result is the default NaN). Computed in double precision with one rounding
// at the store. The set-up of each processor level calls its own level's pair.
FftStatus vsSin_Generic(const float* src, float* dst, int32_t n);
FftStatus vsCos_Generic(const float* src, float* dst, int32_t n);

// The pair of the chosen processor level.
FftStatus vsSin(const float* src, float* dst, int32_t n);
FftStatus vsCos(const float* src, float* dst, int32_t n);

// Called once for every infinite element after its result is stored; does nothing.
void vectorMathErrorHook(FftStatus status, int32_t index, const float* src1, const float* src2, float* dst1,
                         float* dst2, const char* name);
