#pragma once

// Column radix-4 passes of the large-order transforms: one radix-4 decimation-in-time stage, with
// twiddles, over count blocks of 4 o complex values held in the level's split layout (groups of V values:
// V real parts, then V imaginary parts; V = 4 on the 128-bit levels, 8 on the 256-bit ones). Quarter q
// of a block is its values q o .. q o + o - 1; value k of the four quarters is one butterfly.
//
// Twiddles, per group of V indices k: with count > 1 the full table (t1, t2, t3 = w^K, w^2K, w^3K; each
// as V real parts, then V imaginary parts), the same for every block; with count 1 the half table (u, v
// = w^K, w^2K) for the first half of the quarter only: the second half's twiddles are u (1 - i)/sqrt(2)
// and -i v, exact since w^(o/2) = e^(-i pi/4).
//
// Every level runs the same operations in the same order; Avx2 fuses one product of each complex
// multiplication into its sum. Internal linkage: each level compiles its own copy.

#include <immintrin.h>

#include <cstdint>

namespace {
namespace columns {

constexpr float kSqrtHalf = 0.70710677f;

// ---- Vector operations of the levels ----

template <bool kAligned>
struct Sse {
    using V = __m128;
    static constexpr int32_t kLanes = 4;
    static V load(const float* p) { return kAligned ? _mm_load_ps(p) : _mm_loadu_ps(p); }
    static void store(float* p, V v) {
        if constexpr (kAligned) {
            _mm_store_ps(p, v);
        } else {
            _mm_storeu_ps(p, v);
        }
    }
    static V set1(float x) { return _mm_set1_ps(x); }
    static V add(V x, V y) { return _mm_add_ps(x, y); }
    static V sub(V x, V y) { return _mm_sub_ps(x, y); }
    static V mul(V x, V y) { return _mm_mul_ps(x, y); }
    static V neg(V x) { return _mm_xor_ps(x, _mm_set1_ps(-0.0f)); }
    static V mulAdd(V x, V y, V z) { return _mm_add_ps(_mm_mul_ps(x, y), z); }
    static V mulSub(V x, V y, V z) { return _mm_sub_ps(_mm_mul_ps(x, y), z); }
};

#ifdef __AVX__
template <bool kFused>
struct Avx {
    using V = __m256;
    static constexpr int32_t kLanes = 8;
    static V load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
    static V set1(float x) { return _mm256_set1_ps(x); }
    static V add(V x, V y) { return _mm256_add_ps(x, y); }
    static V sub(V x, V y) { return _mm256_sub_ps(x, y); }
    static V mul(V x, V y) { return _mm256_mul_ps(x, y); }
    static V neg(V x) { return _mm256_xor_ps(x, _mm256_set1_ps(-0.0f)); }
    // x * y + z and x * y - z: rounded once when fused, else the product first.
    static V mulAdd(V x, V y, V z) {
#ifdef __FMA__
        if constexpr (kFused) {
            return _mm256_fmadd_ps(x, y, z);
        }
#endif
        return _mm256_add_ps(_mm256_mul_ps(x, y), z);
    }
    static V mulSub(V x, V y, V z) {
#ifdef __FMA__
        if constexpr (kFused) {
            return _mm256_fmsub_ps(x, y, z);
        }
#endif
        return _mm256_sub_ps(_mm256_mul_ps(x, y), z);
    }
};
#endif

// A complex value in split form: V real parts and V imaginary parts.
template <typename T>
struct Split {
    typename T::V re;
    typename T::V im;
};

template <typename T>
inline Split<T> loadSplit(const float* p) {
    return {T::load(p), T::load(p + T::kLanes)};
}

template <typename T>
inline void storeSplit(float* p, Split<T> z) {
    T::store(p, z.re);
    T::store(p + T::kLanes, z.im);
}

// z w (forward) or z conj(w) (inverse). The product with the imaginary part of w is rounded on its own;
// the other is fused into the sum where the level fuses.
template <typename T, bool kInverse>
inline Split<T> multiply(Split<T> z, Split<T> w) {
    const typename T::V p = T::mul(z.im, w.im);
    const typename T::V q = T::mul(z.re, w.im);
    if constexpr (kInverse) {
        return {T::mulAdd(z.re, w.re, p), T::mulSub(z.im, w.re, q)};
    } else {
        return {T::mulSub(z.re, w.re, p), T::mulAdd(z.im, w.re, q)};
    }
}

template <typename T>
inline Split<T> plus(Split<T> x, Split<T> y) {
    return {T::add(x.re, y.re), T::add(x.im, y.im)};
}

template <typename T>
inline Split<T> minus(Split<T> x, Split<T> y) {
    return {T::sub(x.re, y.re), T::sub(x.im, y.im)};
}

// x - i y (forward) or x + i y (inverse), and the other sign: the parts of y swap places.
template <typename T, bool kInverse>
inline void rotateJoin(Split<T> x, Split<T> y, Split<T>& minusI, Split<T>& plusI) {
    const Split<T> a = {T::add(x.re, y.im), T::sub(x.im, y.re)};  // x - i y
    const Split<T> b = {T::sub(x.re, y.im), T::add(x.im, y.re)};  // x + i y
    minusI = kInverse ? b : a;
    plusI = kInverse ? a : b;
}

// The radix-4 step on the four legs q[0..3] of V butterflies. w: one group of the full table (t1, t2,
// t3 = w^K, w^2K, w^3K). Forward: a = q2 t1, b = q1 t2, c = q3 t3; q0, q2 = (q0 + b) +- (a + c); q1, q3 =
// (q0 - b) -+ i (a - c). The inverse conjugates the multipliers and exchanges -i and +i.
template <typename T, bool kInverse>
inline void radix4(Split<T> (&q)[4], const float* w) {
    constexpr int32_t v = T::kLanes;
    const Split<T> b = multiply<T, kInverse>(q[1], loadSplit<T>(w + 2 * v));
    const Split<T> a = multiply<T, kInverse>(q[2], loadSplit<T>(w));
    const Split<T> c = multiply<T, kInverse>(q[3], loadSplit<T>(w + 4 * v));
    const Split<T> s = plus(q[0], b);
    const Split<T> d = minus(q[0], b);
    const Split<T> e = plus(a, c);
    const Split<T> f = minus(a, c);
    q[0] = plus(s, e);
    q[2] = minus(s, e);
    rotateJoin<T, kInverse>(d, f, q[1], q[3]);
}

// One stage with the full table over count blocks (count >= 1); every block reads the same twiddles.
template <typename T, bool kInverse>
void fullPass(float* data, int32_t o, int32_t count, const float* twiddles) {
    constexpr int32_t v = T::kLanes;
    const int64_t quarter = 2 * static_cast<int64_t>(o);  // floats
    for (int32_t j = 0; j < count; ++j) {
        float* block = data + 4 * quarter * j;
        const float* w = twiddles;
        for (int32_t k = 0; k < o; k += v, w += 6 * v) {
            float* p = block + 2 * static_cast<int64_t>(k);
            Split<T> q[4];
            for (int i = 0; i < 4; ++i) {
                q[i] = loadSplit<T>(p + i * quarter);
            }
            radix4<T, kInverse>(q, w);
            for (int i = 0; i < 4; ++i) {
                storeSplit<T>(p + i * quarter, q[i]);
            }
        }
    }
}

// One pass: the full table for count > 1; for count 1 the half table, R = q1 B, P = q2 + q3 B, M = q2 -
// q3 B; q0, q2 = (q0 + R) +- P A; q1, q3 = (q0 - R) -+ i M A (forward), A and B the twiddles of the
// index (derived ones in the second half). Nothing for count < 1.
template <typename T, bool kInverse>
void pass(float* data, int32_t o, int32_t count, const float* twiddles) {
    constexpr int32_t v = T::kLanes;
    const int64_t quarter = 2 * static_cast<int64_t>(o);  // floats
    if (count > 1) {
        fullPass<T, kInverse>(data, o, count, twiddles);
        return;
    }
    if (count < 1) {
        return;
    }
    const typename T::V c = T::set1(kSqrtHalf);
    const int32_t half = o / 2;
    for (int32_t h = 0; h < 2; ++h) {
        const float* w = twiddles;
        for (int32_t k = 0; k < half; k += v, w += 4 * v) {
            float* p = data + 2 * (static_cast<int64_t>(h) * half + k);
            Split<T> a = loadSplit<T>(w);
            Split<T> b = loadSplit<T>(w + 2 * v);
            if (h == 1) {
                a = {T::mul(T::add(a.re, a.im), c), T::mul(T::sub(a.im, a.re), c)};
                b = {b.im, T::neg(b.re)};
            }
            const Split<T> x0 = loadSplit<T>(p);
            const Split<T> r = multiply<T, kInverse>(loadSplit<T>(p + quarter), b);
            const Split<T> t = multiply<T, kInverse>(loadSplit<T>(p + 3 * quarter), b);
            const Split<T> x2 = loadSplit<T>(p + 2 * quarter);
            const Split<T> pa = multiply<T, kInverse>(plus(x2, t), a);
            const Split<T> ma = multiply<T, kInverse>(minus(x2, t), a);
            const Split<T> s = plus(x0, r);
            const Split<T> d = minus(x0, r);
            Split<T> y1;
            Split<T> y3;
            rotateJoin<T, kInverse>(d, ma, y1, y3);
            storeSplit<T>(p, plus(s, pa));
            storeSplit<T>(p + quarter, y1);
            storeSplit<T>(p + 2 * quarter, minus(s, pa));
            storeSplit<T>(p + 3 * quarter, y3);
        }
    }
}

}  // namespace columns
}  // namespace
