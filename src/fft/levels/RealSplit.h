#pragma once

// The real edges of the transform on the vector levels: the forward post-processing that splits the
// half-length complex DFT Z into the spectrum X, and the inverse pre-processing that folds a spectrum
// back into Z. Shared by the level translation units with internal linkage (each level compiles its own
// copy). Both work from the two ends of the array at once, front bins k and their mirrors n - k; every
// lane is independent, so the 128-bit and 256-bit loops and the scalar two-level loop give the same bits
// per element, and only the fused Avx2 forms differ in the last bits.
//
// Lane order: the 128-bit loop holds front bins k .. k+3 in natural order and their mirrors n-k .. n-k-3;
// the 256-bit loop holds front bins (k, k+1, k+4, k+5 | k+2, k+3, k+6, k+7) and their mirrors.

#include <immintrin.h>

#include <cmath>
#include <cstdint>

namespace {
namespace realsplit {

// ---- Table layouts ----

// The Sse2 layout: groups of four bins (order 2, 1, 4, 3), four first values then four second values.
struct GroupsOfFour {
    static void load4(const float* group, __m128& first, __m128& second) {
        first = _mm_shuffle_ps(_mm_loadu_ps(group), _mm_loadu_ps(group), _MM_SHUFFLE(2, 3, 0, 1));
        second = _mm_shuffle_ps(_mm_loadu_ps(group + 4), _mm_loadu_ps(group + 4), _MM_SHUFFLE(2, 3, 0, 1));
    }
    // The two values of bin k >= 1.
    static void at(const float* table, int32_t k, float& first, float& second) {
        const int32_t i = k - 1;
        const int32_t lane = (i & 3) ^ 1;
        first = table[2 * (i & ~3) + lane];
        second = table[2 * (i & ~3) + 4 + lane];
    }
};

// The other levels' layout: one pair per bin, neighbours swapped (bins 2, 1, 4, 3, ...).
struct SwappedPairs {
    static void load4(const float* pairs, __m128& first, __m128& second) {
        const __m128 a = _mm_loadu_ps(pairs);
        const __m128 b = _mm_loadu_ps(pairs + 4);
        first = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 2, 0, 2));
        second = _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 3, 1, 3));
    }
    static void at(const float* table, int32_t k, float& first, float& second) {
        const int32_t p = (k - 1) ^ 1;
        first = table[2 * p];
        second = table[2 * p + 1];
    }
};

// ---- 128-bit moves: four front bins at p (bins k..k+3), four back bins at q (bins n-k-3..n-k) ----

inline void loadFront4(const float* p, __m128& re, __m128& im) {
    const __m128 a = _mm_loadu_ps(p);
    const __m128 b = _mm_loadu_ps(p + 4);
    re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
}

inline void storeFront4(float* p, __m128 re, __m128 im) {
    _mm_storeu_ps(p, _mm_unpacklo_ps(re, im));
    _mm_storeu_ps(p + 4, _mm_unpackhi_ps(re, im));
}

inline void loadBack4(const float* q, __m128& re, __m128& im) {
    const __m128 lo = _mm_loadu_ps(q);
    const __m128 hi = _mm_loadu_ps(q + 4);
    re = _mm_shuffle_ps(hi, lo, _MM_SHUFFLE(0, 2, 0, 2));
    im = _mm_shuffle_ps(hi, lo, _MM_SHUFFLE(1, 3, 1, 3));
}

inline void storeBack4(float* q, __m128 re, __m128 im) {
    const __m128 a = _mm_unpacklo_ps(re, im);
    const __m128 b = _mm_unpackhi_ps(re, im);
    _mm_storeu_ps(q + 4, _mm_shuffle_ps(a, a, _MM_SHUFFLE(1, 0, 3, 2)));
    _mm_storeu_ps(q, _mm_shuffle_ps(b, b, _MM_SHUFFLE(1, 0, 3, 2)));
}

// ---- The split of one mirrored pair, lane by lane ----
// Post: A = Im Z[k] + Im Z[n-k], D = Re Z[k] - Re Z[n-k], f = A t0 + D t1, g = A t1 - D t0,
// X[k] = (Re Z[n-k] + f, g - Im Z[n-k]), X[n-k] = (Re Z[k] - f, g - Im Z[k]).
inline void postSplit4(__m128& fr, __m128& fi, __m128& br, __m128& bi, __m128 t0, __m128 t1) {
    const __m128 a = _mm_add_ps(fi, bi);
    const __m128 d = _mm_sub_ps(fr, br);
    const __m128 f = _mm_add_ps(_mm_mul_ps(a, t0), _mm_mul_ps(d, t1));
    const __m128 g = _mm_sub_ps(_mm_mul_ps(a, t1), _mm_mul_ps(d, t0));
    const __m128 xr = _mm_add_ps(br, f);
    const __m128 xi = _mm_sub_ps(g, bi);
    br = _mm_sub_ps(fr, f);
    bi = _mm_sub_ps(g, fi);
    fr = xr;
    fi = xi;
}

// Pre: the sums first, then the products, then g and d, then the four outputs.
inline void preFold4(__m128& fr, __m128& fi, __m128& br, __m128& bi, __m128 c, __m128 s) {
    const __m128 sum = _mm_add_ps(fr, br);
    const __m128 dif = _mm_sub_ps(fr, br);
    const __m128 isum = _mm_add_ps(fi, bi);
    const __m128 idif = _mm_sub_ps(fi, bi);
    const __m128 g = _mm_sub_ps(_mm_mul_ps(dif, s), _mm_mul_ps(isum, c));
    const __m128 d = _mm_add_ps(_mm_mul_ps(dif, c), _mm_mul_ps(isum, s));
    fr = _mm_add_ps(sum, g);
    fi = _mm_add_ps(idif, d);
    br = _mm_sub_ps(sum, g);
    bi = _mm_sub_ps(d, idif);
}

template <bool kFused>
inline float mulAdd(float a, float b, float c) {
    if constexpr (kFused) {
        return std::fma(a, b, c);
    } else {
        return a * b + c;
    }
}

// The twiddle of bin 1024 c + f from the coarse pair of block c and the fine pair of bin f.
template <bool kFused>
inline void twoLevelTwiddle(float coarseCos, float coarseSin, float fineCos, float fineSin, float& wr, float& wi) {
    wr = mulAdd<kFused>(coarseCos, fineCos, -(coarseSin * fineSin));
    wi = mulAdd<kFused>(coarseCos, fineSin, coarseSin * fineCos);
}

constexpr int32_t kFineBins = 1024;
constexpr int32_t kCoarseOffset = 2048;  // floats: the 8,192 bytes of the fine part

// Two-level forward split, pair by pair: it serves only orders above those the system sets up, so it
// stays scalar (front k = 1 .. n/2, back n - k; the back result of the middle bin is stored last).
template <typename Table, bool kFused>
void postForwardTwoLevel(float* data, int32_t n, const float* table) {
    for (int32_t c = 0; 2 * kFineBins * c < n; ++c) {
        const float coarseCos = table[kCoarseOffset + 2 * c];
        const float coarseSin = table[kCoarseOffset + 2 * c + 1];
        for (int32_t f = 1; f <= kFineBins; ++f) {
            float fineCos;
            float fineSin;
            Table::at(table, f, fineCos, fineSin);
            float wr;
            float wi;
            twoLevelTwiddle<kFused>(coarseCos, coarseSin, fineCos, fineSin, wr, wi);
            const int32_t k = kFineBins * c + f;
            float* front = data + 2 * k;
            float* back = data + 2 * (n - k);
            const float g = 0.5f * (front[0] + back[0]);
            const float h = 0.5f * (front[0] - back[0]);
            const float b = 0.5f * (front[1] + back[1]);
            const float a = 0.5f * (front[1] - back[1]);
            const float r = mulAdd<kFused>(b, wr, h * wi);
            const float s = mulAdd<kFused>(b, wi, -(h * wr));
            front[0] = g + r;
            front[1] = a + s;
            back[0] = g - r;
            back[1] = s - a;
        }
    }
}

// Two-level inverse fold, pair by pair.
template <typename Table, bool kFused>
void preInverseTwoLevel(const float* src, float* dst, int32_t n, const float* table) {
    for (int32_t block = 0; 2 * kFineBins * block < n; ++block) {
        const float coarseCos = table[kCoarseOffset + 2 * block];
        const float coarseSin = table[kCoarseOffset + 2 * block + 1];
        for (int32_t f = 1; f <= kFineBins; ++f) {
            float fineCos;
            float fineSin;
            Table::at(table, f, fineCos, fineSin);
            float c;
            float s;
            twoLevelTwiddle<kFused>(coarseCos, coarseSin, fineCos, fineSin, c, s);
            const int32_t k = kFineBins * block + f;
            const float b = src[2 * k];
            const float e = src[2 * k + 1];
            const float cc = src[2 * (n - k)];
            const float ff = src[2 * (n - k) + 1];
            const float sum = b + cc;
            const float dif = b - cc;
            const float isum = e + ff;
            const float idif = e - ff;
            const float g = mulAdd<kFused>(dif, s, -(isum * c));
            const float d = mulAdd<kFused>(isum, s, dif * c);
            dst[2 * k] = sum + g;
            dst[2 * k + 1] = idif + d;
            dst[2 * (n - k)] = sum - g;
            dst[2 * (n - k) + 1] = d - idif;
        }
    }
}

// The 128-bit loops of the Sse2, Ssse3 and Sse42 levels: four front bins per step, n/8 steps.
template <typename Table>
void postForward128(float* data, int32_t n, const float* table, int32_t twoLevelFrom) {
    if (n >= twoLevelFrom) {
        postForwardTwoLevel<Table, false>(data, n, table);
        return;
    }
    for (int32_t g = 0; 8 * g < n; ++g) {
        float* front = data + 2 * (4 * g + 1);
        float* back = data + 2 * (n - 4 * g - 4);
        __m128 fr, fi, br, bi, t0, t1;
        loadFront4(front, fr, fi);
        loadBack4(back, br, bi);
        Table::load4(table + 8 * g, t0, t1);
        postSplit4(fr, fi, br, bi, t0, t1);
        storeFront4(front, fr, fi);
        storeBack4(back, br, bi);
    }
}

template <typename Table>
void preInverse128(const float* src, float* dst, int32_t n, const float* table, int32_t twoLevelFrom) {
    if (n >= twoLevelFrom) {
        preInverseTwoLevel<Table, false>(src, dst, n, table);
        return;
    }
    for (int32_t g = 0; 8 * g < n; ++g) {
        const int32_t front = 2 * (4 * g + 1);
        const int32_t back = 2 * (n - 4 * g - 4);
        __m128 fr, fi, br, bi, c, s;
        loadFront4(src + front, fr, fi);
        loadBack4(src + back, br, bi);
        Table::load4(table + 8 * g, c, s);
        preFold4(fr, fi, br, bi, c, s);
        storeFront4(dst + front, fr, fi);
        storeBack4(dst + back, br, bi);
    }
}

#ifdef __AVX__
// ---- 256-bit moves: eight front bins at p (bins k..k+7), eight back bins at q (n-k-7..n-k) ----

inline void loadFront8(const float* p, __m256& re, __m256& im) {
    const __m256 a = _mm256_loadu_ps(p);
    const __m256 b = _mm256_loadu_ps(p + 8);
    re = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    im = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
}

inline void storeFront8(float* p, __m256 re, __m256 im) {
    _mm256_storeu_ps(p, _mm256_unpacklo_ps(re, im));
    _mm256_storeu_ps(p + 8, _mm256_unpackhi_ps(re, im));
}

inline void loadBack8(const float* q, __m256& re, __m256& im) {
    const __m256 lo = _mm256_loadu_ps(q);
    const __m256 hi = _mm256_loadu_ps(q + 8);
    const __m256 hiSwapped = _mm256_permute2f128_ps(hi, hi, 1);
    const __m256 loSwapped = _mm256_permute2f128_ps(lo, lo, 1);
    re = _mm256_shuffle_ps(hiSwapped, loSwapped, _MM_SHUFFLE(0, 2, 0, 2));
    im = _mm256_shuffle_ps(hiSwapped, loSwapped, _MM_SHUFFLE(1, 3, 1, 3));
}

inline void storeBack8(float* q, __m256 re, __m256 im) {
    const __m256 a = _mm256_permute_ps(_mm256_unpacklo_ps(re, im), _MM_SHUFFLE(1, 0, 3, 2));
    const __m256 b = _mm256_permute_ps(_mm256_unpackhi_ps(re, im), _MM_SHUFFLE(1, 0, 3, 2));
    _mm256_storeu_ps(q + 8, _mm256_permute2f128_ps(a, a, 1));
    _mm256_storeu_ps(q, _mm256_permute2f128_ps(b, b, 1));
}

// Swapped pairs of eight bins, in the lane order of loadFront8.
inline void loadPairs8(const float* pairs, __m256& first, __m256& second) {
    const __m256 a = _mm256_loadu_ps(pairs);
    const __m256 b = _mm256_loadu_ps(pairs + 8);
    first = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(0, 2, 0, 2));
    second = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(1, 3, 1, 3));
}

// x * y + z rounded once (fused) or twice.
template <bool kFused>
inline __m256 mulAdd8(__m256 x, __m256 y, __m256 z) {
#ifdef __FMA__
    if constexpr (kFused) {
        return _mm256_fmadd_ps(x, y, z);
    }
#endif
    return _mm256_add_ps(_mm256_mul_ps(x, y), z);
}

template <bool kFused>
inline void postSplit8(__m256& fr, __m256& fi, __m256& br, __m256& bi, __m256 t0, __m256 t1) {
    const __m256 a = _mm256_add_ps(fi, bi);
    const __m256 d = _mm256_sub_ps(fr, br);
    const __m256 minusD = _mm256_sub_ps(_mm256_setzero_ps(), d);
    // Unfused: A t1 + (-(D t0)) rounds exactly as A t1 - D t0.
    const __m256 f = mulAdd8<kFused>(a, t0, _mm256_mul_ps(d, t1));
    const __m256 g = mulAdd8<kFused>(a, t1, _mm256_mul_ps(minusD, t0));
    const __m256 xr = _mm256_add_ps(br, f);
    const __m256 xi = _mm256_sub_ps(g, bi);
    br = _mm256_sub_ps(fr, f);
    bi = _mm256_sub_ps(g, fi);
    fr = xr;
    fi = xi;
}

template <bool kFused>
inline void preFold8(__m256& fr, __m256& fi, __m256& br, __m256& bi, __m256 c, __m256 s) {
    const __m256 sum = _mm256_add_ps(fr, br);
    const __m256 dif = _mm256_sub_ps(fr, br);
    const __m256 isum = _mm256_add_ps(fi, bi);
    const __m256 idif = _mm256_sub_ps(fi, bi);
    // The product with C is rounded first; the product with S is fused into the sum on Avx2.
    const __m256 minusIsumC = _mm256_sub_ps(_mm256_setzero_ps(), _mm256_mul_ps(isum, c));
    const __m256 g = mulAdd8<kFused>(dif, s, minusIsumC);
    const __m256 d = mulAdd8<kFused>(isum, s, _mm256_mul_ps(dif, c));
    fr = _mm256_add_ps(sum, g);
    fi = _mm256_add_ps(idif, d);
    br = _mm256_sub_ps(sum, g);
    bi = _mm256_sub_ps(d, idif);
}

// The 256-bit loops of the Avx and Avx2 levels: eight front bins per step, n/16 steps.
template <bool kFused>
void postForward256(float* data, int32_t n, const float* table, int32_t twoLevelFrom) {
    if (n >= twoLevelFrom) {
        postForwardTwoLevel<SwappedPairs, kFused>(data, n, table);
        return;
    }
    for (int32_t g = 0; 16 * g < n; ++g) {
        float* front = data + 2 * (8 * g + 1);
        float* back = data + 2 * (n - 8 * g - 8);
        __m256 fr, fi, br, bi, t0, t1;
        loadFront8(front, fr, fi);
        loadBack8(back, br, bi);
        loadPairs8(table + 16 * g, t0, t1);
        postSplit8<kFused>(fr, fi, br, bi, t0, t1);
        storeFront8(front, fr, fi);
        storeBack8(back, br, bi);
    }
    _mm256_zeroupper();
}

template <bool kFused>
void preInverse256(const float* src, float* dst, int32_t n, const float* table, int32_t twoLevelFrom) {
    if (n >= twoLevelFrom) {
        preInverseTwoLevel<SwappedPairs, kFused>(src, dst, n, table);
        return;
    }
    for (int32_t g = 0; 16 * g < n; ++g) {
        const int32_t front = 2 * (8 * g + 1);
        const int32_t back = 2 * (n - 8 * g - 8);
        __m256 fr, fi, br, bi, c, s;
        loadFront8(src + front, fr, fi);
        loadBack8(src + back, br, bi);
        loadPairs8(table + 16 * g, c, s);
        preFold8<kFused>(fr, fi, br, bi, c, s);
        storeFront8(dst + front, fr, fi);
        storeBack8(dst + back, br, bi);
    }
    _mm256_zeroupper();
}
#endif

}  // namespace realsplit
}  // namespace
