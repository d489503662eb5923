#pragma once

// The small complex kernels of the Avx and Avx2 levels: straight-line DFTs of P = 1 .. 64 interleaved
// complex values, natural order in and out, forward (e^(-2 pi i nk/P)) and inverse (e^(+2 pi i nk/P)) as
// conjugate twins: the same constants, the twiddle products subtracted instead of added and every
// rotation by -i replaced by +i. Shared by the two level translation units with internal linkage.
//
// A 256-bit row holds four consecutive complex values. The sizes decompose as P = R1 x R2 in the
// four-step order: radix-R1 butterflies across rows (column n of the array is x[n], x[n + R2], ..), the
// twiddles w^(jn), complex 4 x 4 transposes, radix-R2 butterflies across rows:
//   8 = 4 x 2 on 128-bit pairs, 16 = 4 x 4, 32 = 4 x 8, 64 = 8 x 8.
// Scaled members multiply every output by the factor for P <= 16; from 32 points the Avx members
// multiply every input on loading, the Avx2 members fuse the factor into the first sum and difference
// (f a + (f b) and f a - (f b), f b rounded on its own). Avx2 also fuses one product of every twiddle
// multiplication, the sqrt(1/2) products of the radix-8 butterflies and the 8-point rotations into
// their sums; that is the only difference between the levels.
//
// Rows are moved as whole 32-byte accesses when src and dst are both 32-byte aligned, otherwise as
// 16-byte halves; both paths compute the same values. Every member loads all of its input before it
// stores, so src may equal dst.

#include <immintrin.h>

#include <cstdint>

#include "fft/levels/InCacheFft.h"
#include "fft/levels/RealSplit.h"

#ifdef __AVX__

namespace {
namespace smallcomplex {

constexpr float kSqrtHalf = 0.70710677f;

// sin(2 pi j / 64) for j = 0 .. 16, each the nearest float.
constexpr float kQuarterSine[17] = {0.0f,        0.0980171412f, 0.195090324f, 0.290284663f, 0.382683426f, 0.471396744f,
                                    0.555570245f, 0.634393275f, 0.707106769f, 0.773010433f, 0.831469595f, 0.881921291f,
                                    0.923879504f, 0.956940353f, 0.980785251f, 0.99518472f,  1.0f};

constexpr float sine64(int e) {
    e &= 63;
    if (e <= 16) {
        return kQuarterSine[e];
    }
    if (e <= 32) {
        return kQuarterSine[32 - e];
    }
    if (e <= 48) {
        return -kQuarterSine[e - 32];
    }
    return -kQuarterSine[64 - e];
}

constexpr float cosine64(int e) {
    return sine64(e + 16);
}

// The twiddles of one row of four complex values: the cosine of each lane's angle twice, and its sine
// with the sign alternating, (s, -s). The forward product by cos - i sin and the inverse one by
// cos + i sin read the same pair.
struct alignas(32) TwiddlePair {
    float c[8];
    float s[8];
};

// Lane l at the angle 2 pi (step (lane0 + l)) / 64.
constexpr TwiddlePair twiddlePair(int step, int lane0) {
    TwiddlePair t{};
    for (int l = 0; l < 4; ++l) {
        const int e = step * (lane0 + l);
        t.c[2 * l] = cosine64(e);
        t.c[2 * l + 1] = cosine64(e);
        t.s[2 * l] = sine64(e);
        t.s[2 * l + 1] = -sine64(e);
    }
    return t;
}

// 16 points: row q (q = 1..3) of the first stage, lanes n = 0..3, at w16^(nq).
struct Pairs16 {
    TwiddlePair q[4];
};
constexpr Pairs16 makePairs16() {
    Pairs16 p{};
    for (int q = 1; q < 4; ++q) {
        p.q[q] = twiddlePair(4 * q, 0);
    }
    return p;
}
constexpr Pairs16 kPairs16 = makePairs16();

// 32 points: row q (q = 1..3) of column group h, lanes n = 4h .. 4h + 3, at w32^(nq).
struct Pairs32 {
    TwiddlePair hq[2][4];
};
constexpr Pairs32 makePairs32() {
    Pairs32 p{};
    for (int h = 0; h < 2; ++h) {
        for (int q = 1; q < 4; ++q) {
            p.hq[h][q] = twiddlePair(2 * q, 4 * h);
        }
    }
    return p;
}
constexpr Pairs32 kPairs32 = makePairs32();

// 64 points, after the transposes: the row of column n holding outputs 4g .. 4g + 3, at w64^(nq).
struct Pairs64 {
    TwiddlePair ng[8][2];
};
constexpr Pairs64 makePairs64() {
    Pairs64 p{};
    for (int n = 1; n < 8; ++n) {
        for (int g = 0; g < 2; ++g) {
            p.ng[n][g] = twiddlePair(n, 4 * g);
        }
    }
    return p;
}
constexpr Pairs64 kPairs64 = makePairs64();

// ---- Moves ----

template <bool kWhole>
inline __m256 loadRow(const float* p) {
    if constexpr (kWhole) {
        return _mm256_load_ps(p);
    } else {
        return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p)), _mm_loadu_ps(p + 4), 1);
    }
}

template <bool kWhole>
inline void storeRow(float* p, __m256 v) {
    if constexpr (kWhole) {
        _mm256_store_ps(p, v);
    } else {
        _mm_storeu_ps(p, _mm256_castps256_ps128(v));
        _mm_storeu_ps(p + 4, _mm256_extractf128_ps(v, 1));
    }
}

inline bool bothWhole(const float* src, const float* dst) {
    return ((reinterpret_cast<uintptr_t>(src) | reinterpret_cast<uintptr_t>(dst)) & 31) == 0;
}

// ---- Building blocks ----

// Pairs times -i (forward) or +i (inverse), 128-bit.
template <bool kInverse>
inline __m128 rotatePairs4(__m128 v) {
    const __m128 swapped = _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1));
    const __m128 sign = kInverse ? _mm_setr_ps(-0.0f, 0.0f, -0.0f, 0.0f) : _mm_setr_ps(0.0f, -0.0f, 0.0f, -0.0f);
    return _mm_xor_ps(swapped, sign);
}

// v times its lanes' twiddles: v C + swap(v) S forward, v C - swap(v) S inverse; the swapped product is
// rounded on its own.
template <bool kInverse, bool kFused>
inline __m256 twiddle(__m256 v, const TwiddlePair& w) {
    const __m256 p = _mm256_mul_ps(_mm256_permute_ps(v, _MM_SHUFFLE(2, 3, 0, 1)), _mm256_load_ps(w.s));
    const __m256 c = _mm256_load_ps(w.c);
    if constexpr (kInverse) {
        return incache::mulSub8<kFused>(v, c, p);
    } else {
        return realsplit::mulAdd8<kFused>(v, c, p);
    }
}

// The first sum and difference of a butterfly, (a + b, a - b); with the factor fused in, f a + (f b)
// and f a - (f b) with f b rounded on its own.
template <bool kScaleFused>
inline void sumDifference(__m256 a, __m256 b, __m256 f, __m256& sum, __m256& difference) {
    if constexpr (kScaleFused) {
#ifdef __FMA__
        const __m256 p = _mm256_mul_ps(f, b);
        sum = _mm256_fmadd_ps(f, a, p);
        difference = _mm256_fmsub_ps(f, a, p);
        return;
#endif
    }
    (void)f;
    sum = _mm256_add_ps(a, b);
    difference = _mm256_sub_ps(a, b);
}

// Radix-4 from the first sums and differences (s02 = a0 + a2, d02 = a0 - a2, s13, d13):
// y0 = s02 + s13, y2 = s02 - s13, y1 = d02 + rot(d13), y3 = d02 - rot(d13).
template <bool kInverse>
inline void radix4(__m256 s02, __m256 d02, __m256 s13, __m256 d13, __m256* y) {
    const __m256 r = incache::rotatePairs<kInverse>(d13);
    y[0] = _mm256_add_ps(s02, s13);
    y[2] = _mm256_sub_ps(s02, s13);
    y[1] = _mm256_add_ps(d02, r);
    y[3] = _mm256_sub_ps(d02, r);
}

template <bool kInverse, bool kScaleFused>
inline void radix4(__m256 a0, __m256 a1, __m256 a2, __m256 a3, __m256 f, __m256* y) {
    __m256 s02, d02, s13, d13;
    sumDifference<kScaleFused>(a0, a2, f, s02, d02);
    sumDifference<kScaleFused>(a1, a3, f, s13, d13);
    radix4<kInverse>(s02, d02, s13, d13, y);
}

// Radix-8 from s_p = a_p + a_(p+4) and d_p = a_p - a_(p+4): y_q = sum a_p w8^(pq), w8 = e^(-+ i pi/4).
// The even outputs are the radix-4 of s. The odd ones use only the two products sqrt(1/2) d1 and
// sqrt(1/2) d3; the forward and the inverse group the sums as their own descriptions do.
template <bool kInverse, bool kFused>
inline void radix8(const __m256* s, const __m256* d, __m256* y) {
    const __m256 e0 = _mm256_add_ps(s[0], s[2]);
    const __m256 e1 = _mm256_sub_ps(s[0], s[2]);
    const __m256 e2 = _mm256_add_ps(s[1], s[3]);
    const __m256 e3 = incache::rotatePairs<kInverse>(_mm256_sub_ps(s[1], s[3]));
    y[0] = _mm256_add_ps(e0, e2);
    y[4] = _mm256_sub_ps(e0, e2);
    y[2] = _mm256_add_ps(e1, e3);
    y[6] = _mm256_sub_ps(e1, e3);
    const __m256 c = _mm256_set1_ps(kSqrtHalf);
    if constexpr (!kInverse) {
        // u = g - h and v = g + h with g = c d1, h = c d3: w8 d1 + w8^3 d3 = u - i v.
        const __m256 h = _mm256_mul_ps(c, d[3]);
        const __m256 u = incache::mulSub8<kFused>(c, d[1], h);
        const __m256 v = realsplit::mulAdd8<kFused>(c, d[1], h);
        const __m256 rd2 = incache::rotatePairs<false>(d[2]);
        const __m256 m0 = _mm256_add_ps(d[0], rd2);
        const __m256 m1 = _mm256_sub_ps(d[0], rd2);
        const __m256 r = incache::rotatePairs<false>(v);
        const __m256 ur = _mm256_add_ps(u, r);
        const __m256 um = _mm256_sub_ps(u, r);
        y[1] = _mm256_add_ps(m0, ur);
        y[5] = _mm256_sub_ps(m0, ur);
        y[3] = _mm256_sub_ps(m1, um);
        y[7] = _mm256_add_ps(m1, um);
    } else {
        // P = c d1 + c (a7 - a3) and Q = c (a7 - a3) - c d1, the second product rounded on its own.
        const __m256 minusD3 = _mm256_xor_ps(d[3], _mm256_set1_ps(-0.0f));
        const __m256 b = _mm256_mul_ps(c, minusD3);
        const __m256 p = realsplit::mulAdd8<kFused>(c, d[1], b);
        const __m256 q = incache::subMul8<kFused>(b, c, d[1]);
        const __m256 dp = _mm256_add_ps(d[0], p);
        const __m256 dm = _mm256_sub_ps(d[0], p);
        const __m256 r1 = incache::rotatePairs<true>(_mm256_sub_ps(d[2], q));
        const __m256 r3 = incache::rotatePairs<true>(_mm256_add_ps(d[2], q));
        y[1] = _mm256_add_ps(dp, r1);
        y[7] = _mm256_sub_ps(dp, r1);
        y[3] = _mm256_sub_ps(dm, r3);
        y[5] = _mm256_add_ps(dm, r3);
    }
}

template <bool kInverse, bool kFused, bool kScaleFused>
inline void radix8(const __m256* a, int stride, __m256 f, __m256* y) {
    __m256 s[4];
    __m256 d[4];
    for (int p = 0; p < 4; ++p) {
        sumDifference<kScaleFused>(a[p * stride], a[(p + 4) * stride], f, s[p], d[p]);
    }
    radix8<kInverse, kFused>(s, d, y);
}

// Four rows of four complex values, rows and lanes exchanged.
inline void transpose4(__m256* v) {
    const __m256d a = _mm256_castps_pd(v[0]);
    const __m256d b = _mm256_castps_pd(v[1]);
    const __m256d c = _mm256_castps_pd(v[2]);
    const __m256d d = _mm256_castps_pd(v[3]);
    const __m256d ab0 = _mm256_unpacklo_pd(a, b);  // a0 b0 | a2 b2
    const __m256d ab1 = _mm256_unpackhi_pd(a, b);  // a1 b1 | a3 b3
    const __m256d cd0 = _mm256_unpacklo_pd(c, d);
    const __m256d cd1 = _mm256_unpackhi_pd(c, d);
    v[0] = _mm256_castpd_ps(_mm256_permute2f128_pd(ab0, cd0, 0x20));
    v[1] = _mm256_castpd_ps(_mm256_permute2f128_pd(ab1, cd1, 0x20));
    v[2] = _mm256_castpd_ps(_mm256_permute2f128_pd(ab0, cd0, 0x31));
    v[3] = _mm256_castpd_ps(_mm256_permute2f128_pd(ab1, cd1, 0x31));
}

// ---- The sizes ----

// One or two points: single floats.
template <bool kScaled>
inline void dft1(const float* src, float* dst, float f) {
    const float re = src[0];
    const float im = src[1];
    dst[0] = kScaled ? re * f : re;
    dst[1] = kScaled ? im * f : im;
}

template <bool kScaled>
inline void dft2(const float* src, float* dst, float f) {
    const float r0 = src[0];
    const float i0 = src[1];
    const float r1 = src[2];
    const float i1 = src[3];
    float out[4] = {r0 + r1, i0 + i1, r0 - r1, i0 - i1};
    if constexpr (kScaled) {
        for (float& v : out) {
            v *= f;
        }
    }
    for (int i = 0; i < 4; ++i) {
        dst[i] = out[i];
    }
}

// Four points, each value moved as one 8-byte unit in the low half of a register.
template <bool kInverse, bool kScaled>
inline void dft4(const float* src, float* dst, float f) {
    __m128 x[4];
    for (int k = 0; k < 4; ++k) {
        x[k] = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + 2 * k)));
    }
    const __m128 s02 = _mm_add_ps(x[0], x[2]);
    const __m128 d02 = _mm_sub_ps(x[0], x[2]);
    const __m128 s13 = _mm_add_ps(x[1], x[3]);
    const __m128 r = rotatePairs4<kInverse>(_mm_sub_ps(x[1], x[3]));
    __m128 y[4] = {_mm_add_ps(s02, s13), _mm_add_ps(d02, r), _mm_sub_ps(s02, s13), _mm_sub_ps(d02, r)};
    for (int k = 0; k < 4; ++k) {
        if constexpr (kScaled) {
            y[k] = _mm_mul_ps(y[k], _mm_set1_ps(f));
        }
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 2 * k), _mm_castps_si128(y[k]));
    }
}

// Eight points: radix-4 across the pairs (x[2m], x[2m+1]) gives the 4-point transforms E of the even
// values (low halves) and O of the odd ones (high halves); then X[q] = E_q + w8^q O_q and
// X[q+4] = E_q - w8^q O_q, the products by +-sqrt(1/2) fused into the sums on Avx2.
template <bool kInverse, bool kFused, bool kScaled>
inline void dft8(const float* src, float* dst, float f) {
    __m128 v[4];
    for (int m = 0; m < 4; ++m) {
        v[m] = _mm_loadu_ps(src + 4 * m);
    }
    const __m128 s02 = _mm_add_ps(v[0], v[2]);
    const __m128 d02 = _mm_sub_ps(v[0], v[2]);
    const __m128 s13 = _mm_add_ps(v[1], v[3]);
    const __m128 r = rotatePairs4<kInverse>(_mm_sub_ps(v[1], v[3]));
    const __m128 y0 = _mm_add_ps(s02, s13);  // (E0, O0)
    const __m128 y1 = _mm_add_ps(d02, r);    // (E1, O1)
    const __m128 y2 = _mm_sub_ps(s02, s13);  // (E2, O2)
    const __m128 y3 = _mm_sub_ps(d02, r);    // (E3, O3)
    // (O1, O3) with its parts swapped and signed, added to itself: forward (a + b, b - a) and
    // (a - b, a + b), inverse (a - b, b + a) and (a + b, b - a); then times (c, c, -c, -c).
    const __m128 o13 = _mm_movehl_ps(y3, y1);
    const __m128 sign = kInverse ? _mm_setr_ps(-0.0f, 0.0f, 0.0f, -0.0f) : _mm_setr_ps(0.0f, -0.0f, -0.0f, 0.0f);
    const __m128 u13 = _mm_add_ps(o13, _mm_xor_ps(_mm_shuffle_ps(o13, o13, _MM_SHUFFLE(2, 3, 0, 1)), sign));
    const __m128 r2 = rotatePairs4<kInverse>(y2);
    // The odd halves with their multipliers: (O0, u1) by (1, 1, c, c) and (rot O2, u3) by (1, 1, -c, -c);
    // a product by 1 is exact, so only the rotations by w8 and w8^3 round there.
    const __m128 odd01 = _mm_shuffle_ps(y0, u13, _MM_SHUFFLE(1, 0, 3, 2));
    const __m128 odd23 = _mm_shuffle_ps(r2, u13, _MM_SHUFFLE(3, 2, 3, 2));
    const __m128 m01 = _mm_setr_ps(1.0f, 1.0f, kSqrtHalf, kSqrtHalf);
    const __m128 m23 = _mm_setr_ps(1.0f, 1.0f, -kSqrtHalf, -kSqrtHalf);
    const __m128 e01 = _mm_movelh_ps(y0, y1);
    const __m128 e23 = _mm_movelh_ps(y2, y3);
    __m128 out[4];
#ifdef __FMA__
    if constexpr (kFused) {
        out[0] = _mm_fmadd_ps(m01, odd01, e01);
        out[1] = _mm_fmadd_ps(m23, odd23, e23);
        out[2] = _mm_fnmadd_ps(m01, odd01, e01);
        out[3] = _mm_fnmadd_ps(m23, odd23, e23);
    } else
#endif
    {
        const __m128 t01 = _mm_mul_ps(m01, odd01);
        const __m128 t23 = _mm_mul_ps(m23, odd23);
        out[0] = _mm_add_ps(e01, t01);
        out[1] = _mm_add_ps(e23, t23);
        out[2] = _mm_sub_ps(e01, t01);
        out[3] = _mm_sub_ps(e23, t23);
    }
    for (int k = 0; k < 4; ++k) {
        if constexpr (kScaled) {
            out[k] = _mm_mul_ps(out[k], _mm_set1_ps(f));
        }
        _mm_storeu_ps(dst + 4 * k, out[k]);
    }
}

// 16 points, 4 x 4.
template <bool kInverse, bool kFused, bool kScaled, bool kWhole>
inline void dft16(const float* src, float* dst, float f) {
    __m256 x[4];
    for (int j = 0; j < 4; ++j) {
        x[j] = loadRow<kWhole>(src + 8 * j);
    }
    const __m256 none = _mm256_setzero_ps();
    __m256 z[4];
    radix4<kInverse, false>(x[0], x[1], x[2], x[3], none, z);
    for (int q = 1; q < 4; ++q) {
        z[q] = twiddle<kInverse, kFused>(z[q], kPairs16.q[q]);
    }
    transpose4(z);
    __m256 y[4];
    radix4<kInverse, false>(z[0], z[1], z[2], z[3], none, y);
    for (int m = 0; m < 4; ++m) {
        if constexpr (kScaled) {
            y[m] = _mm256_mul_ps(y[m], _mm256_set1_ps(f));
        }
        storeRow<kWhole>(dst + 8 * m, y[m]);
    }
}

// 32 points, 4 x 8: radix-4 with stride 8 rows apart for the columns 0..3 (even rows) and 4..7 (odd
// rows), twiddles, two transposes, radix-8 across the eight column rows.
template <bool kInverse, bool kFused, bool kScaled, bool kWhole>
inline void dft32(const float* src, float* dst, float f) {
    constexpr bool kScaleOnLoad = kScaled && !kFused;
    constexpr bool kScaleFused = kScaled && kFused;
    const __m256 factor = _mm256_set1_ps(f);
    __m256 x[8];
    for (int j = 0; j < 8; ++j) {
        x[j] = loadRow<kWhole>(src + 8 * j);
        if constexpr (kScaleOnLoad) {
            x[j] = _mm256_mul_ps(x[j], factor);
        }
    }
    __m256 t[8];
    for (int h = 0; h < 2; ++h) {
        __m256* z = t + 4 * h;
        radix4<kInverse, kScaleFused>(x[h], x[h + 2], x[h + 4], x[h + 6], factor, z);
        for (int q = 1; q < 4; ++q) {
            z[q] = twiddle<kInverse, kFused>(z[q], kPairs32.hq[h][q]);
        }
        transpose4(z);
    }
    __m256 y[8];
    radix8<kInverse, kFused, false>(t, 1, factor, y);
    for (int m = 0; m < 8; ++m) {
        storeRow<kWhole>(dst + 8 * m, y[m]);
    }
}

// 64 points, 8 x 8: radix-8 with stride 8 for the columns 0..3 and 4..7, transposes into rows that
// hold, per column n, the outputs 0..3 or 4..7 of the first stage, twiddles, radix-8 across the
// columns for each half.
template <bool kInverse, bool kFused, bool kScaled, bool kWhole>
inline void dft64(const float* src, float* dst, float f) {
    constexpr bool kScaleOnLoad = kScaled && !kFused;
    constexpr bool kScaleFused = kScaled && kFused;
    const __m256 factor = _mm256_set1_ps(f);
    __m256 x[16];
    for (int j = 0; j < 16; ++j) {
        x[j] = loadRow<kWhole>(src + 8 * j);
        if constexpr (kScaleOnLoad) {
            x[j] = _mm256_mul_ps(x[j], factor);
        }
    }
    // u[g][n]: column n, first-stage outputs 4g .. 4g + 3.
    __m256 u[2][8];
    for (int h = 0; h < 2; ++h) {
        __m256 z[8];
        radix8<kInverse, kFused, kScaleFused>(x + h, 2, factor, z);
        for (int g = 0; g < 2; ++g) {
            transpose4(z + 4 * g);
            for (int l = 0; l < 4; ++l) {
                u[g][4 * h + l] = z[4 * g + l];
            }
        }
    }
    for (int g = 0; g < 2; ++g) {
        for (int n = 1; n < 8; ++n) {
            u[g][n] = twiddle<kInverse, kFused>(u[g][n], kPairs64.ng[n][g]);
        }
    }
    __m256 y[2][8];
    for (int g = 0; g < 2; ++g) {
        radix8<kInverse, kFused, false>(u[g], 1, factor, y[g]);
    }
    for (int k = 0; k < 8; ++k) {
        for (int g = 0; g < 2; ++g) {
            storeRow<kWhole>(dst + 16 * k + 8 * g, y[g][k]);
        }
    }
}

// The member of P points: the whole-row path when both arrays are 32-byte aligned.
template <int P, bool kInverse, bool kFused, bool kScaled>
inline void kernel(const float* src, float* dst, float f) {
    if constexpr (P == 1) {
        dft1<kScaled>(src, dst, f);
    } else if constexpr (P == 2) {
        dft2<kScaled>(src, dst, f);
    } else if constexpr (P == 4) {
        dft4<kInverse, kScaled>(src, dst, f);
    } else if constexpr (P == 8) {
        dft8<kInverse, kFused, kScaled>(src, dst, f);
    } else if constexpr (P == 16) {
        if (bothWhole(src, dst)) {
            dft16<kInverse, kFused, kScaled, true>(src, dst, f);
        } else {
            dft16<kInverse, kFused, kScaled, false>(src, dst, f);
        }
    } else if constexpr (P == 32) {
        if (bothWhole(src, dst)) {
            dft32<kInverse, kFused, kScaled, true>(src, dst, f);
        } else {
            dft32<kInverse, kFused, kScaled, false>(src, dst, f);
        }
    } else {
        static_assert(P == 64, "sizes 1 .. 64");
        if (bothWhole(src, dst)) {
            dft64<kInverse, kFused, kScaled, true>(src, dst, f);
        } else {
            dft64<kInverse, kFused, kScaled, false>(src, dst, f);
        }
    }
}

}  // namespace smallcomplex
}  // namespace

#endif
