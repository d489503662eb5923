#pragma once

// Members of the processor levels Sse2 to Avx2. Each level's routines are compiled in that level's own
// translation unit with its own instruction-set flags, so a routine of a level may only run on a processor
// that has the level (cpuSelectLevel). Nothing outside src/fft names them: callers use the dispatched
// entry points.

#include <cstdint>

#include "fft/Fft.h"

// ---- Vector helpers: zero, copy and multiply ----
// Zero n floats with +0.0: -8 null (checked first), -6 n <= 0, else 0.
FftStatus fftZeroFloats_Sse2(float* data, int32_t n);
FftStatus fftZeroFloats_Ssse3(float* data, int32_t n);
FftStatus fftZeroFloats_Sse42(float* data, int32_t n);
FftStatus fftZeroFloats_Avx(float* data, int32_t n);
FftStatus fftZeroFloats_Avx2(float* data, int32_t n);
// Copy n bytes between distinct arrays: -8 a null pointer, -6 n <= 0, else 0. (fftCopyBytes_Sse2 is
// declared with the memory primitives.)
FftStatus fftCopyBytes_Ssse3(const uint8_t* src, uint8_t* dst, int32_t n);
FftStatus fftCopyBytes_Sse42(const uint8_t* src, uint8_t* dst, int32_t n);
FftStatus fftCopyBytes_Avx(const uint8_t* src, uint8_t* dst, int32_t n);
FftStatus fftCopyBytes_Avx2(const uint8_t* src, uint8_t* dst, int32_t n);
// data[i] *= factor for n >= 1 floats at any address; no checks.
void fftMultiplyFloats_Sse2(float factor, float* data, int32_t n);
void fftMultiplyFloats_Ssse3(float factor, float* data, int32_t n);
void fftMultiplyFloats_Sse42(float factor, float* data, int32_t n);

// ---- Scaling: the contract of fftScale_Generic, bit-identical results on every level ----
FftStatus fftScale_Sse2(float factor, float* data, int32_t count);
FftStatus fftScale_Ssse3(float factor, float* data, int32_t count);
FftStatus fftScale_Sse42(float factor, float* data, int32_t count);
FftStatus fftScale_Avx(float factor, float* data, int32_t count);
FftStatus fftScale_Avx2(float factor, float* data, int32_t count);

// ---- Real edges of the transform ----
// Forward: turns the n-point complex DFT Z in data (bins 1..n-1) into the spectrum X in packed order,
// in place; elements 0 and 1 are left alone. table: the level's forwardRealTable of order log2(n) + 1.
void fftRealPostForward_Sse2(float* data, int32_t n, int32_t direction, const float* table);
void fftRealPostForward_Ssse3(float* data, int32_t n, int32_t direction, const float* table);
void fftRealPostForward_Sse42(float* data, int32_t n, int32_t direction, const float* table);
void fftRealPostForward_Avx(float* data, int32_t n, int32_t direction, const float* table);
void fftRealPostForward_Avx2(float* data, int32_t n, int32_t direction, const float* table);
// Inverse: folds the spectrum bins 1..n-1 of src into the n-point complex input of the inverse complex
// DFT in dst (src may equal dst); complex index 0 of dst is left alone. table: the inverseRealTable.
void fftRealPreInverse_Sse2(const float* src, float* dst, int32_t n, int32_t direction, const float* table);
void fftRealPreInverse_Ssse3(const float* src, float* dst, int32_t n, int32_t direction, const float* table);
void fftRealPreInverse_Sse42(const float* src, float* dst, int32_t n, int32_t direction, const float* table);
void fftRealPreInverse_Avx(const float* src, float* dst, int32_t n, int32_t direction, const float* table);
void fftRealPreInverse_Avx2(const float* src, float* dst, int32_t n, int32_t direction, const float* table);

// ---- Small complex kernels of the Sse2, Ssse3 and Sse42 levels (bit-identical across the three) ----
// P interleaved complex values in natural order, any float alignment, src == dst allowed. Forward: the
// DFT (times the factor in the scaled members); the 1- and 2-point members serve both directions, the
// 1-point copy every processor level, fftComplexForward2_Sse2 the Sse42 level too. Inverse: the
// unnormalised inverse DFT (times the scale in the scaled members).
void fftComplexForward1(const float* src, float* dst);
void fftComplexForward2_Sse2(const float* src, float* dst);
void fftComplexForward2_Ssse3(const float* src, float* dst);
void fftComplexForwardScaled1_Sse2(const float* src, float* dst, float factor);
void fftComplexForwardScaled1_Ssse3(const float* src, float* dst, float factor);
void fftComplexForwardScaled1_Sse42(const float* src, float* dst, float factor);
void fftComplexForwardScaled2_Sse2(const float* src, float* dst, float factor);
void fftComplexForwardScaled2_Ssse3(const float* src, float* dst, float factor);
void fftComplexForwardScaled2_Sse42(const float* src, float* dst, float factor);
void fftComplexForward4_Sse2(const float* src, float* dst);
void fftComplexForward4_Ssse3(const float* src, float* dst);
void fftComplexForward4_Sse42(const float* src, float* dst);
void fftComplexForwardScaled4_Sse2(const float* src, float* dst, float factor);
void fftComplexForwardScaled4_Ssse3(const float* src, float* dst, float factor);
void fftComplexForwardScaled4_Sse42(const float* src, float* dst, float factor);
void fftComplexForward8_Sse2(const float* src, float* dst);
void fftComplexForward8_Ssse3(const float* src, float* dst);
void fftComplexForward8_Sse42(const float* src, float* dst);
void fftComplexForwardScaled8_Sse2(const float* src, float* dst, float factor);
void fftComplexForwardScaled8_Ssse3(const float* src, float* dst, float factor);
void fftComplexForwardScaled8_Sse42(const float* src, float* dst, float factor);
void fftComplexForward16_Sse2(const float* src, float* dst);
void fftComplexForward16_Ssse3(const float* src, float* dst);
void fftComplexForward16_Sse42(const float* src, float* dst);
void fftComplexForwardScaled16_Sse2(const float* src, float* dst, float factor);
void fftComplexForwardScaled16_Ssse3(const float* src, float* dst, float factor);
void fftComplexForwardScaled16_Sse42(const float* src, float* dst, float factor);
void fftComplexForward32_Sse2(const float* src, float* dst);
void fftComplexForward32_Ssse3(const float* src, float* dst);
void fftComplexForward32_Sse42(const float* src, float* dst);
void fftComplexForwardScaled32_Sse2(const float* src, float* dst, float factor);
void fftComplexForwardScaled32_Ssse3(const float* src, float* dst, float factor);
void fftComplexForwardScaled32_Sse42(const float* src, float* dst, float factor);
void fftComplexSmallInverse4_Sse2(const float* src, float* dst);
void fftComplexSmallInverse4_Ssse3(const float* src, float* dst);
void fftComplexSmallInverse4_Sse42(const float* src, float* dst);
void fftComplexSmallInverse4Scaled_Sse2(const float* src, float* dst, float scale);
void fftComplexSmallInverse4Scaled_Ssse3(const float* src, float* dst, float scale);
void fftComplexSmallInverse4Scaled_Sse42(const float* src, float* dst, float scale);
void fftComplexSmallInverse8_Sse2(const float* src, float* dst);
void fftComplexSmallInverse8_Ssse3(const float* src, float* dst);
void fftComplexSmallInverse8_Sse42(const float* src, float* dst);
void fftComplexSmallInverse8Scaled_Sse2(const float* src, float* dst, float scale);
void fftComplexSmallInverse8Scaled_Ssse3(const float* src, float* dst, float scale);
void fftComplexSmallInverse8Scaled_Sse42(const float* src, float* dst, float scale);
void fftComplexSmallInverse16_Sse2(const float* src, float* dst);
void fftComplexSmallInverse16_Ssse3(const float* src, float* dst);
void fftComplexSmallInverse16_Sse42(const float* src, float* dst);
void fftComplexSmallInverse16Scaled_Sse2(const float* src, float* dst, float scale);
void fftComplexSmallInverse16Scaled_Ssse3(const float* src, float* dst, float scale);
void fftComplexSmallInverse16Scaled_Sse42(const float* src, float* dst, float scale);
void fftComplexSmallInverse32_Sse2(const float* src, float* dst);
void fftComplexSmallInverse32_Ssse3(const float* src, float* dst);
void fftComplexSmallInverse32_Sse42(const float* src, float* dst);
void fftComplexSmallInverse32Scaled_Sse2(const float* src, float* dst, float scale);
void fftComplexSmallInverse32Scaled_Ssse3(const float* src, float* dst, float scale);
void fftComplexSmallInverse32Scaled_Sse42(const float* src, float* dst, float scale);

// ---- Vector sine and cosine (the contract of vsSin_Generic) ----
FftStatus vsSin_Sse2(const float* src, float* dst, int32_t n);
FftStatus vsCos_Sse2(const float* src, float* dst, int32_t n);
FftStatus vsSin_Ssse3(const float* src, float* dst, int32_t n);
FftStatus vsCos_Ssse3(const float* src, float* dst, int32_t n);
FftStatus vsSin_Sse42(const float* src, float* dst, int32_t n);
FftStatus vsCos_Sse42(const float* src, float* dst, int32_t n);
FftStatus vsSin_Avx(const float* src, float* dst, int32_t n);
FftStatus vsCos_Avx(const float* src, float* dst, int32_t n);
FftStatus vsSin_Avx2(const float* src, float* dst, int32_t n);
FftStatus vsCos_Avx2(const float* src, float* dst, int32_t n);
// The kernels behind them: one pair serves Sse2, Ssse3 and Sse42; Sse2 and Avx give identical bits.
FftStatus vsSinKernel_Sse2(const float* src, float* dst, int32_t n);
FftStatus vsCosKernel_Sse2(const float* src, float* dst, int32_t n);
FftStatus vsSinKernel_Avx(const float* src, float* dst, int32_t n);
FftStatus vsCosKernel_Avx(const float* src, float* dst, int32_t n);
FftStatus vsSinKernel_Avx2(const float* src, float* dst, int32_t n);
FftStatus vsCosKernel_Avx2(const float* src, float* dst, int32_t n);
// Infinity: stores the default NaN and returns 19; NaN: stores x * x and returns 0; finite: stores
// nothing and returns 0.
FftStatus vectorMathSpecialValue(float x, float* result);

// Angles 2 pi j / 256: A = cos - D, B = sin, C = sin - B, D = the signed power of two nearest |cos| on a
// logarithmic scale (+-1 at |cos| = sqrt(2)/2, 0 where cos is 0); every column rounded to float.
extern const float sinCosTable256[256][4];
// Entry e: floor(2^(e - 55) / pi) mod 2^96, most significant word first; a significand times entry e
// modulo 2^96 is the fraction of |x| / (2 pi) of an argument with biased exponent e.
extern const uint32_t invPiWindowTable[256][3];

// ---- Set-up of the Sse2, Ssse3 and Sse42 levels (Ssse3 and Sse42 blocks differ only in the four-step
// tables of complex order 20 and where the real tables turn two-level) ----
FftStatus fftRealInit_Sse2(FftRealSpec** specOut, int32_t order, int32_t flag, int32_t hint, uint8_t* specMemory,
                           uint8_t* initBuffer);
FftStatus fftRealInit_Ssse3(FftRealSpec** specOut, int32_t order, int32_t flag, int32_t hint, uint8_t* specMemory,
                            uint8_t* initBuffer);
FftStatus fftRealInit_Sse42(FftRealSpec** specOut, int32_t order, int32_t flag, int32_t hint, uint8_t* specMemory,
                            uint8_t* initBuffer);
// n zero bytes at dst: -8 null (checked first), -6 n <= 0, else 0.
FftStatus fftZeroBytes_Sse2(uint8_t* dst, int32_t n);
FftStatus fftZeroBytes_Ssse3(uint8_t* dst, int32_t n);
FftStatus fftZeroBytes_Sse42(uint8_t* dst, int32_t n);
// Builders: each returns where the next table may start (the next 64-aligned address).
uint8_t* fftBuildSineTable_Sse2(int32_t order, uint8_t* buffer);
uint8_t* fftBuildSineTable_Ssse3(int32_t order, uint8_t* buffer);
uint8_t* fftBuildSineTable_Sse42(int32_t order, uint8_t* buffer);
uint8_t* fftBuildBitReverseTable_Ssse3(int32_t m, uint8_t* out);
uint8_t* fftBuildBitReverseTable_Sse42(int32_t m, uint8_t* out);
uint8_t* fftBuildRadix4Twiddles_Sse2(int32_t k, const float* sine, int32_t sineOrder, uint8_t* out);
uint8_t* fftBuildRadix4Twiddles_Ssse3(int32_t k, const float* sine, int32_t sineOrder, uint8_t* out);
uint8_t* fftBuildRadix4Twiddles_Sse42(int32_t k, const float* sine, int32_t sineOrder, uint8_t* out);
// The Sse2 builders take the init buffer behind the sine table and leave it alone.
uint8_t* fftBuildLargeTables_Sse2(FftRealSpec* rec, int32_t m, const float* sine, int32_t sineOrder, uint8_t* out,
                                  uint8_t* scratch);
uint8_t* fftBuildLargeTables_Ssse3(FftRealSpec* rec, int32_t m, const float* sine, int32_t sineOrder, uint8_t* out);
uint8_t* fftBuildLargeTables_Sse42(FftRealSpec* rec, int32_t m, const float* sine, int32_t sineOrder, uint8_t* out);
uint8_t* fftBuildLargeStage_Sse2(FftRealSpec* rec, int32_t k, const float* sine, int32_t sineOrder, int32_t depth,
                                 uint8_t* out, uint8_t* scratch);
uint8_t* fftBuildLargeStage_Ssse3(FftRealSpec* rec, int32_t k, const float* sine, int32_t sineOrder, int32_t depth,
                                  uint8_t* out);
uint8_t* fftBuildLargeStage_Sse42(FftRealSpec* rec, int32_t k, const float* sine, int32_t sineOrder, int32_t depth,
                                  uint8_t* out);
uint8_t* fftBuildForwardRealTable_Sse2(int32_t order, const float* sine, int32_t sineOrder, uint8_t* out);
uint8_t* fftBuildForwardRealTable_Ssse3(int32_t order, const float* sine, int32_t sineOrder, uint8_t* out);
uint8_t* fftBuildForwardRealTable_Sse42(int32_t order, const float* sine, int32_t sineOrder, uint8_t* out);
uint8_t* fftBuildInverseRealTable_Sse2(int32_t order, const float* sine, int32_t sineOrder, uint8_t* out);
uint8_t* fftBuildInverseRealTable_Ssse3(int32_t order, const float* sine, int32_t sineOrder, uint8_t* out);
uint8_t* fftBuildInverseRealTable_Sse42(int32_t order, const float* sine, int32_t sineOrder, uint8_t* out);

// ---- Transform entry points of the levels Sse2 to Avx2 (the contract of the generic variants; records
// from fftRealInit of the same level) ----
FftStatus fftForwardRealToCcs_Sse2(const float* src, float* dst, const FftRealSpec* spec, uint8_t* work);
FftStatus fftInverseCcsToReal_Sse2(const float* src, float* dst, const FftRealSpec* spec, uint8_t* work);
FftStatus fftForwardRealToCcsInPlace_Sse2(float* srcDst, const FftRealSpec* spec, uint8_t* work);
FftStatus fftInverseCcsToRealInPlace_Sse2(float* srcDst, const FftRealSpec* spec, uint8_t* work);
FftStatus fftForwardRealToCcs_Ssse3(const float* src, float* dst, const FftRealSpec* spec, uint8_t* work);
FftStatus fftInverseCcsToReal_Ssse3(const float* src, float* dst, const FftRealSpec* spec, uint8_t* work);
FftStatus fftForwardRealToCcsInPlace_Ssse3(float* srcDst, const FftRealSpec* spec, uint8_t* work);
FftStatus fftInverseCcsToRealInPlace_Ssse3(float* srcDst, const FftRealSpec* spec, uint8_t* work);
FftStatus fftForwardRealToCcs_Sse42(const float* src, float* dst, const FftRealSpec* spec, uint8_t* work);
FftStatus fftInverseCcsToReal_Sse42(const float* src, float* dst, const FftRealSpec* spec, uint8_t* work);
FftStatus fftForwardRealToCcsInPlace_Sse42(float* srcDst, const FftRealSpec* spec, uint8_t* work);
FftStatus fftInverseCcsToRealInPlace_Sse42(float* srcDst, const FftRealSpec* spec, uint8_t* work);
FftStatus fftForwardRealToCcs_Avx(const float* src, float* dst, const FftRealSpec* spec, uint8_t* work);
FftStatus fftInverseCcsToReal_Avx(const float* src, float* dst, const FftRealSpec* spec, uint8_t* work);
FftStatus fftForwardRealToCcsInPlace_Avx(float* srcDst, const FftRealSpec* spec, uint8_t* work);
FftStatus fftInverseCcsToRealInPlace_Avx(float* srcDst, const FftRealSpec* spec, uint8_t* work);
FftStatus fftForwardRealToCcs_Avx2(const float* src, float* dst, const FftRealSpec* spec, uint8_t* work);
FftStatus fftInverseCcsToReal_Avx2(const float* src, float* dst, const FftRealSpec* spec, uint8_t* work);
FftStatus fftForwardRealToCcsInPlace_Avx2(float* srcDst, const FftRealSpec* spec, uint8_t* work);
FftStatus fftInverseCcsToRealInPlace_Avx2(float* srcDst, const FftRealSpec* spec, uint8_t* work);

// ---- Set-up of the Avx and Avx2 levels (their record blocks are byte-identical) ----
FftStatus fftRealInit_Avx(FftRealSpec** specOut, int32_t order, int32_t flag, int32_t hint, uint8_t* specMemory,
                          uint8_t* initBuffer);
FftStatus fftRealInit_Avx2(FftRealSpec** specOut, int32_t order, int32_t flag, int32_t hint, uint8_t* specMemory,
                           uint8_t* initBuffer);
FftStatus fftZeroBytes_Avx(uint8_t* dst, int32_t n);
FftStatus fftZeroBytes_Avx2(uint8_t* dst, int32_t n);
double fftSquareRoot_Avx(double x);
double fftSquareRoot_Avx2(double x);
// Builders: each returns where the next table may start (the next 64-aligned address).
uint8_t* fftBuildSineTable_Avx(int32_t order, uint8_t* buffer);
uint8_t* fftBuildSineTable_Avx2(int32_t order, uint8_t* buffer);
uint8_t* fftBuildRadix4Twiddles_Avx(int32_t k, const float* sine, int32_t sineOrder, uint8_t* out);
uint8_t* fftBuildRadix4Twiddles_Avx2(int32_t k, const float* sine, int32_t sineOrder, uint8_t* out);
uint8_t* fftBuildLargeTables_Avx(FftRealSpec* rec, int32_t m, const float* sine, int32_t sineOrder, uint8_t* out,
                                 uint8_t* scratch);
uint8_t* fftBuildLargeTables_Avx2(FftRealSpec* rec, int32_t m, const float* sine, int32_t sineOrder, uint8_t* out,
                                  uint8_t* scratch);
uint8_t* fftBuildLargeStage_Avx(FftRealSpec* rec, int32_t k, const float* sine, int32_t sineOrder, int32_t depth,
                                uint8_t* out, uint8_t* scratch);
uint8_t* fftBuildLargeStage_Avx2(FftRealSpec* rec, int32_t k, const float* sine, int32_t sineOrder, int32_t depth,
                                 uint8_t* out, uint8_t* scratch);
uint8_t* fftBuildForwardRealTable_Avx(int32_t order, const float* sine, int32_t sineOrder, uint8_t* out);
uint8_t* fftBuildForwardRealTable_Avx2(int32_t order, const float* sine, int32_t sineOrder, uint8_t* out);
uint8_t* fftBuildInverseRealTable_Avx(int32_t order, const float* sine, int32_t sineOrder, uint8_t* out);
uint8_t* fftBuildInverseRealTable_Avx2(int32_t order, const float* sine, int32_t sineOrder, uint8_t* out);

// ---- Hand-written complex FFTs of the Sse2, Ssse3 and Sse42 levels ----
// In-cache: dst = the unscaled DFT of src (forward e^(-2 pi i jk/n), inverse e^(+2 pi i jk/n)), natural
// order in and out, interleaved; n = 2^6 .. 2^14 on Sse2, 2^6 .. 2^17 on Ssse3 and Sse42. src and dst are
// one array or do not overlap, at any 4-byte alignment. twiddles and bitReverseTable: the record's tables
// of this n; work: 8n bytes, 16-byte aligned, used unless dst is 16-byte aligned and not src.
void fftComplexInCacheForward_Sse2(const float* src, float* dst, int32_t n, const float* twiddles,
                                   const int32_t* bitReverseTable, float* work);
void fftComplexInCacheInverse_Sse2(const float* src, float* dst, int32_t n, const float* twiddles,
                                   const int32_t* bitReverseTable, float* work);
void fftComplexInCacheForward_Ssse3(const float* src, float* dst, int32_t n, const float* twiddles,
                                    const int32_t* bitReverseTable, float* work);
void fftComplexInCacheInverse_Ssse3(const float* src, float* dst, int32_t n, const float* twiddles,
                                    const int32_t* bitReverseTable, float* work);
void fftComplexInCacheForward_Sse42(const float* src, float* dst, int32_t n, const float* twiddles,
                                    const int32_t* bitReverseTable, float* work);
void fftComplexInCacheInverse_Sse42(const float* src, float* dst, int32_t n, const float* twiddles,
                                    const int32_t* bitReverseTable, float* work);
// The Sse2 radix passes on n >= 64 points already in bit-reversed order, in place, into the natural-order
// transform: flag 1 leaves it interleaved, any other flag in the 4-wide split layout. twiddles: a Sse2
// table of this order or a larger one of the same parity; work (8n bytes, 16-byte aligned) is used only
// when data is not 16-byte aligned.
void fftComplexRadix4Forward_Sse2(float* data, int32_t n, const float* twiddles, float* work, int32_t flag);
void fftComplexRadix4Inverse_Sse2(float* data, int32_t n, const float* twiddles, float* work, int32_t flag);
// One radix-4 stage of span L (a multiple of 4) in place over count groups of 4L points in the 4-wide split
// layout (16-byte aligned); records: the span's L/4 records. Returns the records that follow them.
const float* fftRadix4StageSplitForward_Ssse3(float* data, int32_t span, int32_t count, const float* records);
const float* fftRadix4StageSplitInverse_Ssse3(float* data, int32_t span, int32_t count, const float* records);
const float* fftRadix4StageSplitForward_Sse42(float* data, int32_t span, int32_t count, const float* records);
const float* fftRadix4StageSplitInverse_Sse42(float* data, int32_t span, int32_t count, const float* records);
// The closing stage over all n points of the split array work, radix-4 when 4L = n, radix-2 when 2L = n,
// into dst interleaved (interleave) or split; work may be dst.
void fftLastStageForward_Ssse3(const float* work, float* dst, int32_t n, int32_t span, const float* records,
                               bool interleave);
void fftLastStageInverse_Ssse3(const float* work, float* dst, int32_t n, int32_t span, const float* records,
                               bool interleave);
void fftLastStageForward_Sse42(const float* work, float* dst, int32_t n, int32_t span, const float* records,
                               bool interleave);
void fftLastStageInverse_Sse42(const float* work, float* dst, int32_t n, int32_t span, const float* records,
                               bool interleave);
// Each level's constant block of these kernels: cos and -sin of 2 pi k / 8 (k = 0..3, with cos(pi/4) as
// the float 0x3F3504F4), then the sign masks of lane 2, of lane 3 and of lanes 0 and 2.
struct alignas(16) FftKernelConstants {
    float lanes[5][4];
};
extern const FftKernelConstants fftKernelConstants_Sse2;
extern const FftKernelConstants fftKernelConstants_Ssse3;
extern const FftKernelConstants fftKernelConstants_Sse42;

// ---- Bit-reversal permutations of n = 2^m complex values (every level: the same routine) ----
// In place and copy (n >= 16; the copy's arrays must not overlap): element k goes to rev_m(k); table: the
// vector bit-reversal list of order m. Tile: one tile of n values in place through its swap list.
void fftBitReverseInPlace_Sse2(float* data, int32_t n, const int32_t* table);
void fftBitReverseInPlace_Ssse3(float* data, int32_t n, const int32_t* table);
void fftBitReverseInPlace_Sse42(float* data, int32_t n, const int32_t* table);
void fftBitReverseInPlace_Avx(float* data, int32_t n, const int32_t* table);
void fftBitReverseInPlace_Avx2(float* data, int32_t n, const int32_t* table);
void fftBitReverseCopy_Sse2(const float* src, float* dst, int32_t n, const int32_t* table);
void fftBitReverseCopy_Ssse3(const float* src, float* dst, int32_t n, const int32_t* table);
void fftBitReverseCopy_Sse42(const float* src, float* dst, int32_t n, const int32_t* table);
void fftBitReverseCopy_Avx(const float* src, float* dst, int32_t n, const int32_t* table);
void fftBitReverseCopy_Avx2(const float* src, float* dst, int32_t n, const int32_t* table);
void fftTileBitReverse_Sse2(float* data, int32_t n, const int32_t* swapList);
void fftTileBitReverse_Ssse3(float* data, int32_t n, const int32_t* swapList);
void fftTileBitReverse_Sse42(float* data, int32_t n, const int32_t* swapList);
void fftTileBitReverse_Avx(float* data, int32_t n, const int32_t* swapList);
void fftTileBitReverse_Avx2(float* data, int32_t n, const int32_t* swapList);

// ---- In-cache complex FFT of the Avx and Avx2 levels (n = 2^7 .. 2^18 points) ----
// Forward: dst = the unscaled DFT of src in natural order, interleaved; src and dst are one array or do
// not overlap. twiddles and bitReverseTable: the record's tables of this n; work: 8n bytes, 64-aligned,
// used when dst is not 32-byte aligned or is src. The stages work in the 8-wide split layout.
void fftComplexInCacheForward_Avx(const float* src, float* dst, int32_t n, const float* twiddles,
                                  const int32_t* bitReverseTable, float* work);
void fftComplexInCacheForward_Avx2(const float* src, float* dst, int32_t n, const float* twiddles,
                                   const int32_t* bitReverseTable, float* work);
// First passes: bit-reversed 4-point transforms into 4-wide split groups (log2 n even), or 8-point
// transforms into 8-wide split groups (log2 n odd).
void fftBitReverseRadix4Forward_Avx(const float* src, float* scratch, const int32_t* bitReverseTable, int32_t n);
void fftBitReverseRadix4Forward_Avx2(const float* src, float* scratch, const int32_t* bitReverseTable, int32_t n);
void fftBitReverseRadix8Forward_Avx(const float* src, float* scratch, const int32_t* bitReverseTable, int32_t n);
void fftBitReverseRadix8Forward_Avx2(const float* src, float* scratch, const int32_t* bitReverseTable, int32_t n);
// The span-4 stage over m points (a multiple of 32), 4-wide groups in, 8-wide groups out; twiddles: the
// table's start.
void fftRadix4StageInterleavedForward_Avx(float* data, const float* twiddles, int32_t m);
void fftRadix4StageInterleavedForward_Avx2(float* data, const float* twiddles, int32_t m);
// The span-8 stage over m points (a multiple of 32); twiddles: the table's start.
void fftRadix4Span8Forward_Avx(float* data, const float* twiddles, int32_t m);
void fftRadix4Span8Forward_Avx2(float* data, const float* twiddles, int32_t m);
// One radix-4 stage of span s (a multiple of 8) over count blocks of 4s points; twiddles: the block of
// span s. Nothing for count <= 0.
void fftRadix4Stage8Forward_Avx(float* data, const float* twiddles, int32_t s, int32_t count);
void fftRadix4Stage8Forward_Avx2(float* data, const float* twiddles, int32_t s, int32_t count);
// Completes a block of m points after its first pass; twiddles: the table's start. Returns the twiddle
// block of span m.
const float* fftComplexRecursiveForward_Avx(float* data, int32_t m, const float* twiddles);
const float* fftComplexRecursiveForward_Avx2(float* data, int32_t m, const float* twiddles);
// Inverse: the conjugate twins, same arguments and tables; dst = the unscaled inverse DFT of src. The
// span-8 stage of the inverse is fftRadix4Stage32Inverse.
void fftComplexInCacheInverse_Avx(const float* src, float* dst, int32_t n, const float* twiddles,
                                  const int32_t* bitReverseTable, float* work);
void fftComplexInCacheInverse_Avx2(const float* src, float* dst, int32_t n, const float* twiddles,
                                   const int32_t* bitReverseTable, float* work);
void fftBitReverseRadix4Inverse_Avx(const float* src, float* scratch, const int32_t* bitReverseTable, int32_t n);
void fftBitReverseRadix4Inverse_Avx2(const float* src, float* scratch, const int32_t* bitReverseTable, int32_t n);
void fftBitReverseRadix8Inverse_Avx(const float* src, float* scratch, const int32_t* bitReverseTable, int32_t n);
void fftBitReverseRadix8Inverse_Avx2(const float* src, float* scratch, const int32_t* bitReverseTable, int32_t n);
void fftRadix4StageInterleavedInverse_Avx(float* data, const float* twiddles, int32_t m);
void fftRadix4StageInterleavedInverse_Avx2(float* data, const float* twiddles, int32_t m);
void fftRadix4Stage32Inverse_Avx(float* data, const float* twiddles, int32_t m);
void fftRadix4Stage32Inverse_Avx2(float* data, const float* twiddles, int32_t m);
void fftRadix4Stage8Inverse_Avx(float* data, const float* twiddles, int32_t g, int32_t count);
void fftRadix4Stage8Inverse_Avx2(float* data, const float* twiddles, int32_t g, int32_t count);
const float* fftComplexInCacheInverseStep_Avx(float* data, int32_t m, const float* twiddles);
const float* fftComplexInCacheInverseStep_Avx2(float* data, int32_t m, const float* twiddles);

// The vector bit-reversal list of complex order m (m >= 2): 2^(m-2) entries 2 * rev_(m-2)(i), then a 0.
// out need not be aligned; returns the next 64-aligned address (out itself for m < 2).
uint8_t* fftBuildBitReverseTable_Sse2(int32_t m, uint8_t* out);
uint8_t* fftBuildBitReverseTable_Avx2(int32_t m, uint8_t* out);
// The tiled bit-reversal table of complex order a with tile order t: the row list of 2^(a-2t) entries
// rev(i) * 2^t, then the 2^(2t-2) + 1 entry swap list of the in-tile reversal. All five are identical.
uint8_t* fftBuildTiledBitReverseTable_Sse2(int32_t a, int32_t t, uint8_t* out);
uint8_t* fftBuildTiledBitReverseTable_Ssse3(int32_t a, int32_t t, uint8_t* out);
uint8_t* fftBuildTiledBitReverseTable_Sse42(int32_t a, int32_t t, uint8_t* out);
uint8_t* fftBuildTiledBitReverseTable_Avx(int32_t a, int32_t t, uint8_t* out);
uint8_t* fftBuildTiledBitReverseTable_Avx2(int32_t a, int32_t t, uint8_t* out);
