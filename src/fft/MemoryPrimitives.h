#pragma once

#include <cstdint>

#include "fft/FftStatus.h"

// Memory primitives of the set-up and the transform paths. Byte counts, not element counts. The members
// trust their callers (valid pointers, n >= 1, no overlap); the services below them check.

// Clears n bytes (returns at once for n < 1). Writes exactly dst[0..n-1].
uint8_t* fftZeroMemory_Generic(uint8_t* dst, int32_t n);
// SSE2 form (also the Ssse3 and Sse42 levels'): aligned 16-byte stores; streams very large blocks.
uint8_t* fftZeroMemory_Sse2(uint8_t* dst, int32_t n);
// Copies n bytes from src to dst (no overlap). Writes exactly dst[0..n-1] and reads only src[0..n-1].
uint8_t* fftCopyMemory_Sse2(const uint8_t* src, uint8_t* dst, int32_t n);

// IEEE square root of a double: -0 gives -0, a negative argument the default NaN.
double fftSqrtDouble_Generic(double x);
double fftSqrtDouble_Sse2(double x);

// Set-up zeroing step: -8 null, -6 n <= 0, else clears n bytes and returns 0.
FftStatus fftZeroBytes_Generic(uint8_t* dst, int32_t n);
// Zero fill of n floats with +0.0: -8 null (first), -6 n <= 0, else 0.
FftStatus fftZeroFloats_Generic(float* data, int32_t n);
// Byte copy service: -8 null, -6 n <= 0, else 0.
FftStatus fftCopyBytes_Sse2(const uint8_t* src, uint8_t* dst, int32_t n);

// Size of the largest cache named by CPUID leaf 2 descriptors; 0 when there is none (or the vendor is
// not "GenuineIntel", or leaf 2 needs more than one call). Runs CPUID at every call.
int64_t cacheSizeFromDescriptors();
// The same decision on given leaf-0 vendor and leaf-2 registers (eax, ebx, ecx, edx), for tests.
int64_t cacheSizeFromDescriptorRegisters(bool genuineIntel, const uint32_t leaf2[4]);

// ---- Members of the processor levels (the Ssse3 and Sse42 zeroing and every level's square root are
// the Sse2 routines under the level's own name) ----
uint8_t* fftZeroMemory_Ssse3(uint8_t* dst, int32_t n);
uint8_t* fftZeroMemory_Sse42(uint8_t* dst, int32_t n);
uint8_t* fftCopyMemory_Ssse3(const uint8_t* src, uint8_t* dst, int32_t n);
uint8_t* fftCopyMemory_Sse42(const uint8_t* src, uint8_t* dst, int32_t n);
double fftSqrtDouble_Ssse3(double x);
double fftSqrtDouble_Sse42(double x);
double fftSqrtDouble_Avx(double x);
double fftSqrtDouble_Avx2(double x);

// Avx level (the Avx2 names are the same routines). Only on processors with AVX.
uint8_t* fftZeroMemory_Avx(uint8_t* dst, int32_t n);  // vector up to 32768 bytes, else string store
uint8_t* fftZeroMemoryVector_Avx(uint8_t* dst, int32_t n);
void fftZeroMemoryString_Avx(uint8_t* dst, int32_t n);
uint8_t* fftCopyMemoryVector_Avx(const uint8_t* src, uint8_t* dst, int32_t n);
void fftCopyMemoryString_Avx(const uint8_t* src, uint8_t* dst, int32_t n);
uint8_t* fftZeroMemory_Avx2(uint8_t* dst, int32_t n);
uint8_t* fftZeroMemoryVector_Avx2(uint8_t* dst, int32_t n);
void fftZeroMemoryString_Avx2(uint8_t* dst, int32_t n);
uint8_t* fftCopyMemoryVector_Avx2(const uint8_t* src, uint8_t* dst, int32_t n);
void fftCopyMemoryString_Avx2(const uint8_t* src, uint8_t* dst, int32_t n);
// Below 32 KiB the vector copy; very large blocks (above 4 MiB and at least half the largest cache) are
// streamed; otherwise a string copy, or a backward vector copy when the destination's page offset lies
// 0 to 159 bytes above the source's.
uint8_t* fftCopyBlock_Avx2(const uint8_t* src, uint8_t* dst, int32_t n);
// The loops of fftCopyBlock_Avx2 over m bytes, a positive multiple of 64: non-temporal stores to a
// 64-aligned destination, and aligned stores from the end down.
void fftCopyBlockStreaming_Avx2(const uint8_t* src, uint8_t* dst, int32_t m);
void fftCopyBlockBackward_Avx2(const uint8_t* src, uint8_t* dst, int32_t m);
