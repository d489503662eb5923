#pragma once

// Block FFTs of the large-order transforms on the Avx and Avx2 levels: n = 2^m points (n >= 128) already
// in bit-reversed order, as interleaved pairs, in; their complete DFT in natural order out, in the 8-wide
// split layout (interleave 0, what the large-order paths ask for) or as pairs (interleave 1).
//
// The recursion step splits every piece of more than 2,048 points into quarters, depth first, and joins
// them with one radix-4 stage; a leaf (32 .. 2,048 points) takes a first pass of 4-point transforms and
// the span-4 stage (m even) or of 8-point transforms (m odd), then radix-4 stages on the 8-wide split
// layout. The block's final stage of span n/4 writes the block. The stages are those of the in-cache
// transform, twiddle table included (one block per span, from the table's start).
//
// Avx rounds every product; Avx2 fuses one product of each twiddle multiplication and of the sqrt(1/2)
// rotation of the 8-point pass. Internal linkage: each level compiles its own copy.

#include <immintrin.h>

#include <cstdint>

#include "fft/levels/InCacheFft.h"

#ifdef __AVX__

namespace {
namespace avxblock {

using incache::kBlockPoints;
using incache::kGroupFloats;
using incache::kSpan4Floats;

// The four interleaved vectors r[0..3] (four values each) as x[0..3], x[j] holding value j of every
// vector: a 4 x 4 transpose of 64-bit pairs.
inline void transposePairs(const __m256 (&r)[4], __m256 (&x)[4]) {
    const __m256d r0 = _mm256_castps_pd(r[0]);
    const __m256d r1 = _mm256_castps_pd(r[1]);
    const __m256d r2 = _mm256_castps_pd(r[2]);
    const __m256d r3 = _mm256_castps_pd(r[3]);
    const __m256d t0 = _mm256_unpacklo_pd(r0, r1);  // values 0 | 2 of r0, r1
    const __m256d t1 = _mm256_unpackhi_pd(r0, r1);  // values 1 | 3
    const __m256d t2 = _mm256_unpacklo_pd(r2, r3);
    const __m256d t3 = _mm256_unpackhi_pd(r2, r3);
    x[0] = _mm256_castpd_ps(_mm256_permute2f128_pd(t0, t2, 0x20));
    x[1] = _mm256_castpd_ps(_mm256_permute2f128_pd(t1, t3, 0x20));
    x[2] = _mm256_castpd_ps(_mm256_permute2f128_pd(t0, t2, 0x31));
    x[3] = _mm256_castpd_ps(_mm256_permute2f128_pd(t1, t3, 0x31));
}

// i z for interleaved pairs.
inline __m256 timesI(__m256 z) {
    return incache::rotatePairs<true>(z);
}

// x + i y and x - i y, in the order forward (x - i y first) or inverse (x + i y first).
template <bool kInverse>
inline void rotateJoin(__m256 x, __m256 y, __m256& first, __m256& second) {
    const __m256 iy = timesI(y);
    first = kInverse ? _mm256_add_ps(x, iy) : _mm256_sub_ps(x, iy);
    second = kInverse ? _mm256_sub_ps(x, iy) : _mm256_add_ps(x, iy);
}

// Every group of 4 consecutive values (bit-reversed) becomes its 4-point transform, as a 4-wide split
// group in the same place: y0, y2 = (x0 + x1) +- (x2 + x3); y1, y3 = (x0 - x1) -+ i (x2 - x3) forward.
// 32 values per step, each half (16 values) loaded whole before it is stored, so src may be dst.
template <bool kInverse>
void dft4Groups(const float* src, float* dst, int32_t count) {
    for (int64_t i = 0; i < count; i += 16) {
        const float* p = src + 2 * i;
        __m256 r[4];
        for (int g = 0; g < 4; ++g) {
            r[g] = _mm256_loadu_ps(p + 8 * g);
        }
        __m256 x[4];
        transposePairs(r, x);
        const __m256 s01 = _mm256_add_ps(x[0], x[1]);
        const __m256 d01 = _mm256_sub_ps(x[0], x[1]);
        const __m256 s23 = _mm256_add_ps(x[2], x[3]);
        const __m256 d23 = _mm256_sub_ps(x[2], x[3]);
        __m256 y1;
        __m256 y3;
        rotateJoin<kInverse>(d01, d23, y1, y3);
        __m256 group[4];
        incache::splitGroups4(_mm256_add_ps(s01, s23), y1, _mm256_sub_ps(s01, s23), y3, group);
        for (int g = 0; g < 4; ++g) {
            _mm256_storeu_ps(dst + 2 * i + 8 * g, group[g]);
        }
    }
}

// Every group of 8 consecutive values (bit-reversed) becomes its 8-point transform as an 8-wide split
// group in the same place, 32 values per step (all loaded before any is stored). With s01 = x0 + x1,
// d01 = x0 - x1, s23, d32 = x3 - x2, s45, d45, s67, d76 = x7 - x6, u = c d45 + c d76, v = c d76 - c d45
// (c = sqrt(1/2)), forward: Y0, Y4 = (s01 + s23) +- (s45 + s67); Y2, Y6 = (s01 - s23) +- i (s67 - s45);
// Y1, Y7 = (d01 + u) +- i (d32 + v); Y3, Y5 = (d01 - u) +- i (v - d32). The inverse exchanges +i and -i.
template <typename L, bool kInverse>
void dft8Groups(const float* src, float* dst, int32_t count) {
    const __m256 c = _mm256_set1_ps(incache::kSqrtHalf);
    for (int64_t i = 0; i < count; i += 32) {
        const float* p = src + 2 * i;
        __m256 lo[4];
        __m256 hi[4];
        for (int g = 0; g < 4; ++g) {
            lo[g] = _mm256_loadu_ps(p + 16 * g);
            hi[g] = _mm256_loadu_ps(p + 16 * g + 8);
        }
        __m256 x[4];
        __m256 z[4];
        transposePairs(lo, x);
        transposePairs(hi, z);
        const __m256 s01 = _mm256_add_ps(x[0], x[1]);
        const __m256 d01 = _mm256_sub_ps(x[0], x[1]);
        const __m256 s23 = _mm256_add_ps(x[2], x[3]);
        const __m256 d32 = _mm256_sub_ps(x[3], x[2]);
        const __m256 s45 = _mm256_add_ps(z[0], z[1]);
        const __m256 d45 = _mm256_sub_ps(z[0], z[1]);
        const __m256 s67 = _mm256_add_ps(z[2], z[3]);
        const __m256 d76 = _mm256_sub_ps(z[3], z[2]);
        __m256 u;
        __m256 v;
        if constexpr (L::kFused) {
            // The product with d76 rounded on its own, the one with d45 fused into each sum.
            const __m256 e = _mm256_mul_ps(c, d76);
            u = realsplit::mulAdd8<true>(d45, c, e);
            v = incache::subMul8<true>(e, c, d45);
        } else {
            u = _mm256_add_ps(_mm256_mul_ps(c, d45), _mm256_mul_ps(c, d76));
            v = _mm256_sub_ps(_mm256_mul_ps(c, d76), _mm256_mul_ps(c, d45));
        }
        const __m256 a = _mm256_add_ps(s01, s23);
        const __m256 b = _mm256_add_ps(s45, s67);
        __m256 y[8];
        y[0] = _mm256_add_ps(a, b);
        y[4] = _mm256_sub_ps(a, b);
        // Forward: Y2 = e + i f, Y6 = e - i f; the inverse the other way round.
        rotateJoin<!kInverse>(_mm256_sub_ps(s01, s23), _mm256_sub_ps(s67, s45), y[2], y[6]);
        rotateJoin<!kInverse>(_mm256_add_ps(d01, u), _mm256_add_ps(d32, v), y[1], y[7]);
        rotateJoin<!kInverse>(_mm256_sub_ps(d01, u), _mm256_sub_ps(v, d32), y[3], y[5]);
        __m256 low[4];
        __m256 high[4];
        incache::splitGroups4(y[0], y[1], y[2], y[3], low);
        incache::splitGroups4(y[4], y[5], y[6], y[7], high);
        for (int g = 0; g < 4; ++g) {
            float* out = dst + 2 * i + 16 * g;
            _mm256_storeu_ps(out, _mm256_permute2f128_ps(low[g], high[g], 0x20));
            _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(low[g], high[g], 0x31));
        }
    }
}

// The recursion step over b points (a power of two, at least 32) from src (interleaved, bit-reversed)
// into dst (may be src); twiddles: the table's start. Returns the table just past the stage of span b/4.
template <typename L, bool kInverse>
const float* step(const float* src, int32_t b, const float* twiddles, float* dst) {
    if (b > kBlockPoints) {
        const int64_t q = b / 4;
        const float* t = nullptr;
        for (int64_t i = 0; i < 4; ++i) {
            t = step<L, kInverse>(src + 2 * q * i, b / 4, twiddles, dst + 2 * q * i);
        }
        incache::radix4Stage<L, kInverse>(dst, t, b / 4, 1);
        return t + 6 * q;
    }
    const float* t;
    int32_t f;
    int32_t w;
    if (incache::evenLog2(b)) {
        dft4Groups<kInverse>(src, dst, b);
        incache::radix4StageInterleaved<L, kInverse>(dst, twiddles, b);
        t = twiddles + kSpan4Floats;
        f = 16;
        w = b / 16;
    } else {
        dft8Groups<L, kInverse>(src, dst, b);
        t = twiddles;
        f = 8;
        w = b / 8;
    }
    while (w > 4) {
        w /= 4;
        incache::radix4Stage<L, kInverse>(dst, t, f, w);
        t += 6 * f;
        f *= 4;
    }
    incache::radix4Stage<L, kInverse>(dst, t, f, 1);
    return t + 6 * f;
}

// The final stage of span n/4 from the working array to data, 8 butterflies per step, each step's
// inputs read before it stores (the working array may be data).
template <typename L, bool kInverse>
void finalPass(const float* from, float* data, int32_t n, const float* w, int32_t interleave) {
    const int64_t s = n / 4;
    for (int64_t k = 0; k < s; k += 8, w += kGroupFloats) {
        __m256 re[4];
        __m256 im[4];
        for (int q = 0; q < 4; ++q) {
            re[q] = _mm256_loadu_ps(from + 2 * (k + s * q));
            im[q] = _mm256_loadu_ps(from + 2 * (k + s * q) + 8);
        }
        incache::radix4Step<L, kInverse, false>(re, im, w);
        for (int q = 0; q < 4; ++q) {
            float* out = data + 2 * (k + s * q);
            if (interleave != 0) {
                const __m256 lo = _mm256_unpacklo_ps(re[q], im[q]);  // values 0, 1 | 4, 5
                const __m256 hi = _mm256_unpackhi_ps(re[q], im[q]);  // values 2, 3 | 6, 7
                _mm256_storeu_ps(out, _mm256_permute2f128_ps(lo, hi, 0x20));
                _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
            } else {
                _mm256_storeu_ps(out, re[q]);
                _mm256_storeu_ps(out + 8, im[q]);
            }
        }
    }
}

// The block FFT. The quarters are worked in data itself when it is 32-byte aligned, else in the work
// buffer (8n bytes), which then leaves data untouched until the final stage.
template <typename L, bool kInverse>
void block(float* data, int32_t n, const float* twiddles, float* work, int32_t interleave) {
    float* b = (reinterpret_cast<uintptr_t>(data) & 31) == 0 ? data : work;
    const int64_t q = n / 4;
    const float* t = nullptr;
    for (int64_t i = 0; i < 4; ++i) {
        t = step<L, kInverse>(data + 2 * q * i, n / 4, twiddles, b + 2 * q * i);
    }
    finalPass<L, kInverse>(b, data, n, t, interleave);
}

}  // namespace avxblock
}  // namespace

#endif
