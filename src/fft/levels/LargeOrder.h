#pragma once

// Building blocks of the large-order transforms on the processor levels Sse2 to Avx2: tile moves,
// column radix-4 passes and block FFTs. Like every member of Levels.h, a level's routine may only run on
// a processor that has the level. Complex values are interleaved (re, im) float pairs unless a routine
// says it works in the level's split layout: groups of V consecutive values stored as V real parts, then
// V imaginary parts (V = 4 on Sse2, Ssse3 and Sse42; 8 on Avx and Avx2).

#include <cstdint>

#include "fft/Fft.h"

// ---- Tile gather and scatter ----
// Gather: element r * stride + c of src to element r * cols + c of tile, r < rows, c < cols (counts in
// complex values). Scatter: back again; interleave 1 also turns every split group into pairs. Nothing
// between the end of a row and the next row start is touched. cols a multiple of 8 (of 16 for the Avx
// gather); on Sse2, Ssse3 and Sse42 the tile is 16-byte aligned and the stride even. Avx2 uses the Avx
// pair.
void fftTileGather_Sse2(const float* src, float* tile, int32_t stride, int32_t rows, int32_t cols);
void fftTileGather_Ssse3(const float* src, float* tile, int32_t stride, int32_t rows, int32_t cols);
void fftTileGather_Sse42(const float* src, float* tile, int32_t stride, int32_t rows, int32_t cols);
void fftTileGather_Avx(const float* src, float* tile, int32_t stride, int32_t rows, int32_t cols);
void fftTileScatter_Sse2(float* dst, const float* tile, int32_t stride, int32_t rows, int32_t cols,
                         int32_t interleave);
void fftTileScatter_Ssse3(float* dst, const float* tile, int32_t stride, int32_t rows, int32_t cols,
                          int32_t interleave);
void fftTileScatter_Sse42(float* dst, const float* tile, int32_t stride, int32_t rows, int32_t cols,
                          int32_t interleave);
void fftTileScatter_Avx(float* dst, const float* tile, int32_t stride, int32_t rows, int32_t cols,
                        int32_t interleave);

// ---- Column radix-4 passes ----
// One radix-4 decimation-in-time stage in place over count blocks of 4 o values in the split layout
// (dst is not used). count > 1: the full table, three multipliers per index (24 o bytes); count 1: the
// half table, two multipliers for the first half of the quarter (8 o bytes); count < 1: nothing. o is a
// multiple of V (of 2V for count 1). Sse2 and Ssse3 need data and twiddles 16-byte aligned.
void fftColumnRadix4Forward_Sse2(float* data, float* dst, int32_t o, int32_t count, const float* twiddles);
void fftColumnRadix4Forward_Ssse3(float* data, float* dst, int32_t o, int32_t count, const float* twiddles);
void fftColumnRadix4Forward_Sse42(float* data, float* dst, int32_t o, int32_t count, const float* twiddles);
void fftColumnRadix4Forward_Avx(float* data, float* dst, int32_t o, int32_t count, const float* twiddles);
void fftColumnRadix4Forward_Avx2(float* data, float* dst, int32_t o, int32_t count, const float* twiddles);
void fftColumnRadix4Inverse_Sse2(float* data, float* dst, int32_t o, int32_t count, const float* twiddles);
void fftColumnRadix4Inverse_Ssse3(float* data, float* dst, int32_t o, int32_t count, const float* twiddles);
void fftColumnRadix4Inverse_Sse42(float* data, float* dst, int32_t o, int32_t count, const float* twiddles);
void fftColumnRadix4Inverse_Avx(float* data, float* dst, int32_t o, int32_t count, const float* twiddles);
void fftColumnRadix4Inverse_Avx2(float* data, float* dst, int32_t o, int32_t count, const float* twiddles);

// ---- Block FFTs, Ssse3 and Sse42 (the two are the same code) ----
// data: n = 2^m points (n >= 32) in bit-reversed order; out: their unscaled DFT in natural order, as pairs
// (flag 1) or in the 4-wide split layout (any other flag). twiddles: the record's table for this n; work:
// 8n bytes, 16-byte aligned, used only when data is not 16-byte aligned.
void fftComplexBlockForward_Ssse3(float* data, int32_t n, const float* twiddles, float* work, int32_t flag);
void fftComplexBlockInverse_Ssse3(float* data, int32_t n, const float* twiddles, float* work, int32_t flag);
void fftComplexBlockForward_Sse42(float* data, int32_t n, const float* twiddles, float* work, int32_t flag);
void fftComplexBlockInverse_Sse42(float* data, int32_t n, const float* twiddles, float* work, int32_t flag);

// ---- Block FFTs, Avx and Avx2 ----
// data: n = 2^m points (n >= 128) in bit-reversed order; out: their unscaled DFT in natural order, in the
// 8-wide split layout (interleave 0) or as pairs (interleave 1). twiddles: the record's table for this
// n; work: 8n bytes, used only when data is not 32-byte aligned.
void fftComplexBlockForward_Avx(float* data, int32_t n, const float* twiddles, float* work, int32_t interleave);
void fftComplexBlockForward_Avx2(float* data, int32_t n, const float* twiddles, float* work, int32_t interleave);
void fftComplexBlockInverse_Avx(float* data, int32_t n, const float* twiddles, float* work, int32_t interleave);
void fftComplexBlockInverse_Avx2(float* data, int32_t n, const float* twiddles, float* work, int32_t interleave);
// The recursion step: b points (b >= 32) from src into dst (may be src), the transform in the 8-wide
// split layout; twiddles: the table's start. Returns the table just past the stage of span b/4.
const float* fftComplexBlockForwardStep_Avx(const float* src, int32_t b, const float* twiddles, float* dst);
const float* fftComplexBlockForwardStep_Avx2(const float* src, int32_t b, const float* twiddles, float* dst);
const float* fftComplexBlockInverseStep_Avx(const float* src, int32_t b, const float* twiddles, float* dst);
const float* fftComplexBlockInverseStep_Avx2(const float* src, int32_t b, const float* twiddles, float* dst);
// First passes over count values (a multiple of 32; src may be dst): every 4 consecutive values into
// their 4-point transform as a 4-wide split group, or every 8 into their 8-point transform as an 8-wide
// split group. The Avx and Avx2 4-point passes give the same bits.
void fftDft4GroupsForward_Avx(const float* src, float* dst, int32_t count);
void fftDft4GroupsForward_Avx2(const float* src, float* dst, int32_t count);
void fftDft4GroupsInverse_Avx(const float* src, float* dst, int32_t count);
void fftDft4GroupsInverse_Avx2(const float* src, float* dst, int32_t count);
void fftDft8GroupsForward_Avx(const float* src, float* dst, int32_t count);
void fftDft8GroupsForward_Avx2(const float* src, float* dst, int32_t count);
void fftDft8GroupsInverse_Avx(const float* src, float* dst, int32_t count);
void fftDft8GroupsInverse_Avx2(const float* src, float* dst, int32_t count);

// ---- Large-order complex FFT (complex orders 16 to 28 on Sse2, 18 to 28 on Ssse3 and Sse42, 19 to 28 on
// Avx and Avx2) ----
// Forward: dst = the unscaled (or, when the record scales the forward transform, scaled) DFT of the 2^m
// points of src, interleaved, natural order; src may be dst, otherwise it is left as it was. Inverse: the
// same in place, with the inverse DFT. spec: the level's record of real order m + 1; work: its
// workBufferSize bytes, 64-byte aligned.
void fftComplexLargeForward_Sse2(const FftRealSpec* spec, const float* src, float* dst, int32_t m, uint8_t* work);
void fftComplexLargeForward_Ssse3(const FftRealSpec* spec, const float* src, float* dst, int32_t m, uint8_t* work);
void fftComplexLargeForward_Sse42(const FftRealSpec* spec, const float* src, float* dst, int32_t m, uint8_t* work);
void fftComplexLargeForward_Avx(const FftRealSpec* spec, const float* src, float* dst, int32_t m, uint8_t* work);
void fftComplexLargeForward_Avx2(const FftRealSpec* spec, const float* src, float* dst, int32_t m, uint8_t* work);
void fftComplexLargeInverse_Sse2(const FftRealSpec* spec, float* data, int32_t m, uint8_t* work);
void fftComplexLargeInverse_Ssse3(const FftRealSpec* spec, float* data, int32_t m, uint8_t* work);
void fftComplexLargeInverse_Sse42(const FftRealSpec* spec, float* data, int32_t m, uint8_t* work);
void fftComplexLargeInverse_Avx(const FftRealSpec* spec, float* data, int32_t m, uint8_t* work);
void fftComplexLargeInverse_Avx2(const FftRealSpec* spec, float* data, int32_t m, uint8_t* work);
// One row of 2^m points, already bit-reversed, at depth >= 1 of the scheme: its transform in the level's
// split layout (4-wide on Sse2, Ssse3 and Sse42, 8-wide on Avx and Avx2), in place.
void fftComplexLargeForwardStep_Sse2(const FftRealSpec* spec, float* data, int32_t m, int32_t depth, uint8_t* work);
void fftComplexLargeForwardStep_Ssse3(const FftRealSpec* spec, float* data, int32_t m, int32_t depth, uint8_t* work);
void fftComplexLargeForwardStep_Sse42(const FftRealSpec* spec, float* data, int32_t m, int32_t depth, uint8_t* work);
void fftComplexLargeForwardStep_Avx(const FftRealSpec* spec, float* data, int32_t m, int32_t depth, uint8_t* work);
void fftComplexLargeForwardStep_Avx2(const FftRealSpec* spec, float* data, int32_t m, int32_t depth, uint8_t* work);
void fftComplexLargeInverseStep_Sse2(const FftRealSpec* spec, float* data, int32_t m, int32_t depth, uint8_t* work);
void fftComplexLargeInverseStep_Ssse3(const FftRealSpec* spec, float* data, int32_t m, int32_t depth, uint8_t* work);
void fftComplexLargeInverseStep_Sse42(const FftRealSpec* spec, float* data, int32_t m, int32_t depth, uint8_t* work);
void fftComplexLargeInverseStep_Avx(const FftRealSpec* spec, float* data, int32_t m, int32_t depth, uint8_t* work);
void fftComplexLargeInverseStep_Avx2(const FftRealSpec* spec, float* data, int32_t m, int32_t depth, uint8_t* work);
