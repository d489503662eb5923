#pragma once

// Small complex FFTs of the 128-bit levels (Sse2, Ssse3, Sse42): straight-line transforms of P = 1 to 32
// interleaved complex points in natural order, forward (X_k = f * sum z_j W_P^jk, W_P = e^(-2 pi i / P))
// and inverse (y_n = s * sum x_k e^(+2 pi i nk / M), unnormalised). The real transforms of orders 5 and 6
// run them on their N/2 complex values; the other sizes complete the small-kernel table.
//
// Both directions split P = 4 x P/4: a radix-4 decimation-in-frequency pass over the points n, n + P/4,
// n + P/2, n + 3P/4, the twiddles W^(nk), then P/4-point transforms over n for each k. Two complex values
// travel in one vector: the first pass runs the butterflies of n and n + 1 side by side in vectors loaded
// straight from the source; 2 x 2 transposes between the passes put two neighbouring k side by side, so
// the second pass leaves (X_k, X_k+1) pairs that are stored in natural order without a permutation pass.
//
// Every kernel loads its whole input before its first store, so src == dst is safe. The three levels
// compile this one source with their own flags and use only SSE and SSE2 operations; they differ only in
// the forms of their loads, stores and sign flips (Forms), never in arithmetic, so they agree bit for bit.
// Any float alignment is accepted; the 16- and 32-point kernels move whole vectors when src and dst are
// both 16-byte aligned and single complex values otherwise, with the same arithmetic on both paths.
//
// The definitions of each level's members come from SSE_SMALL_KERNELS(Level) in its translation unit;
// everything else has internal linkage, so no level can run another level's instructions.

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#define SSE_SMALL_INLINE inline __attribute__((always_inline))

namespace {
namespace ssesmall {

// What the levels choose differently. Aligned forms: the aligned path uses aligned loads and stores
// (Sse42 uses the unaligned forms throughout). Integer sign flips: the XOR of a sign mask runs in the
// integer domain (Sse2) rather than the float domain.
struct Sse2Forms {
    static constexpr bool kAlignedForms = true;
    static constexpr bool kIntegerSignFlips = true;
};
struct Ssse3Forms {
    static constexpr bool kAlignedForms = true;
    static constexpr bool kIntegerSignFlips = false;
};
struct Sse42Forms {
    static constexpr bool kAlignedForms = false;
    static constexpr bool kIntegerSignFlips = false;
};

using V = __m128;

// cos(u pi / 16) for u = 0..8, the nearest floats; every twiddle of these sizes is one of them with the
// sign of its quadrant.
constexpr float kCosPi16[9] = {1.0f,        0.98078525f, 0.9238795f,  0.8314696f, 0.70710677f,
                               0.55557024f, 0.38268343f, 0.19509032f, 0.0f};
constexpr float kSqrtHalf = 0.70710677f;

// cos(u pi / 16) for any u; the zeros of the quarter turns are +0.
constexpr float cosPi16(int u) {
    u = ((u % 32) + 32) % 32;
    if (u <= 8) {
        return kCosPi16[u];
    }
    if (u < 16) {
        return -kCosPi16[16 - u];
    }
    if (u < 24) {
        return -kCosPi16[u - 16];
    }
    return kCosPi16[32 - u];
}

constexpr float sinPi16(int u) {
    return cosPi16(8 - u);
}

// The angle 2 pi e / P in units of pi / 16.
constexpr int unitsOf(int e, int P) {
    return e * (32 / P);
}

// ---- Vector steps ----

template <typename Forms>
SSE_SMALL_INLINE V flipSigns(V v, V mask) {
    if constexpr (Forms::kIntegerSignFlips) {
        return _mm_castsi128_ps(_mm_xor_si128(_mm_castps_si128(v), _mm_castps_si128(mask)));
    } else {
        return _mm_xor_ps(v, mask);
    }
}

// Sign-bit masks of the real (even) lanes, the imaginary (odd) lanes and all lanes.
SSE_SMALL_INLINE V realSigns() {
    return _mm_setr_ps(-0.0f, 0.0f, -0.0f, 0.0f);
}
SSE_SMALL_INLINE V imagSigns() {
    return _mm_setr_ps(0.0f, -0.0f, 0.0f, -0.0f);
}
SSE_SMALL_INLINE V allSigns() {
    return _mm_set1_ps(-0.0f);
}

// (a, b) -> (b, a) in each complex value.
SSE_SMALL_INLINE V swapParts(V v) {
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1));
}

// -i (a + ib) = b - ia and i (a + ib) = -b + ia: a swap and a sign flip, no multiplication.
template <typename Forms>
SSE_SMALL_INLINE V mulMinusI(V v) {
    return flipSigns<Forms>(swapParts(v), imagSigns());
}
template <typename Forms>
SSE_SMALL_INLINE V mulI(V v) {
    return flipSigns<Forms>(swapParts(v), realSigns());
}

// The low complex values of a and b; the high complex values of a and b.
SSE_SMALL_INLINE V lows(V a, V b) {
    return _mm_movelh_ps(a, b);
}
SSE_SMALL_INLINE V highs(V a, V b) {
    return _mm_movehl_ps(b, a);
}
// The low complex value of a, then the high one of b.
SSE_SMALL_INLINE V lowThenHigh(V a, V b) {
    return _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 2, 1, 0));
}
// The high complex value of a, then the low one of b.
SSE_SMALL_INLINE V highThenLow(V a, V b) {
    return _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 0, 3, 2));
}

// Loads and stores. A "one" access moves a single complex value (8 bytes, the high half reads as zero).
SSE_SMALL_INLINE V loadOne(const float* p) {
    return _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p));
}
SSE_SMALL_INLINE void storeOne(float* p, V v) {
    _mm_storel_pi(reinterpret_cast<__m64*>(p), v);
}
SSE_SMALL_INLINE void storeTwoSingly(float* p, V v) {
    _mm_storel_pi(reinterpret_cast<__m64*>(p), v);
    _mm_storeh_pi(reinterpret_cast<__m64*>(p + 2), v);
}
template <typename Forms, bool kAligned>
SSE_SMALL_INLINE V loadTwo(const float* p) {
    if constexpr (kAligned && Forms::kAlignedForms) {
        return _mm_load_ps(p);
    } else {
        return _mm_loadu_ps(p);
    }
}
template <typename Forms, bool kAligned>
SSE_SMALL_INLINE void storeTwo(float* p, V v) {
    if constexpr (!kAligned) {
        storeTwoSingly(p, v);
    } else if constexpr (Forms::kAlignedForms) {
        _mm_store_ps(p, v);
    } else {
        _mm_storeu_ps(p, v);
    }
}

SSE_SMALL_INLINE bool bothAligned(const float* src, const float* dst) {
    return ((reinterpret_cast<uintptr_t>(src) | reinterpret_cast<uintptr_t>(dst)) & 15) == 0;
}

// The radix-4 butterflies of both directions over the four points a0..a3 of each lane:
// forward y_k = sum a_m (-i)^mk, inverse y_k = sum a_m i^mk. Sums and differences of a0, a2 and of a1,
// a3 first; the rotation of the odd difference costs no multiplication.
struct Four {
    V y0, y1, y2, y3;
};
template <typename Forms, bool kForward>
SSE_SMALL_INLINE Four butterfly4(V a0, V a1, V a2, V a3) {
    const V s0 = _mm_add_ps(a0, a2);
    const V d0 = _mm_sub_ps(a0, a2);
    const V s1 = _mm_add_ps(a1, a3);
    const V d1 = _mm_sub_ps(a1, a3);
    if constexpr (kForward) {
        const V r = mulMinusI<Forms>(d1);
        return {_mm_add_ps(s0, s1), _mm_add_ps(d0, r), _mm_sub_ps(s0, s1), _mm_sub_ps(d0, r)};
    } else {
        const V r = mulI<Forms>(d1);
        return {_mm_add_ps(s0, s1), _mm_add_ps(d0, r), _mm_sub_ps(s0, s1), _mm_sub_ps(d0, r)};
    }
}

SSE_SMALL_INLINE V scaleBy(V v, V f) {
    return _mm_mul_ps(v, f);
}

// ---- Forward twiddles ----

// v times (W_P^e0, W_P^e1) lane by lane as a full complex product from the pair (c0, c0, c1, c1),
// (s0, -s0, s1, -s1): (a, b)(c - is) = (a c + b s, b c - a s). A trivial twiddle in such a pair is
// multiplied like any other (c = 1, s = 0; -i as c = 0, s = 1).
template <int P, int E0, int E1>
SSE_SMALL_INLINE V forwardTwiddle(V v) {
    constexpr float c0 = cosPi16(unitsOf(E0, P));
    constexpr float s0 = sinPi16(unitsOf(E0, P));
    constexpr float c1 = cosPi16(unitsOf(E1, P));
    constexpr float s1 = sinPi16(unitsOf(E1, P));
    const V c = _mm_setr_ps(c0, c0, c1, c1);
    const V s = _mm_setr_ps(s0, -s0, s1, -s1);
    return _mm_add_ps(_mm_mul_ps(v, c), _mm_mul_ps(swapParts(v), s));
}

// ---- Inverse twiddles ----

// Lane l of v times w^E, w = e^(2 pi i / M): E = 0 is skipped, a quarter turn is a swap and a sign flip,
// anything else a full product (a c - b s, b c + a s); for the eighth turns of the 16- and 32-point
// kernels that is each part times cos(pi / 4), the two products then added and subtracted.
template <typename Forms, int M, int E>
SSE_SMALL_INLINE V inverseTurnOf(V v, V product) {
    constexpr int e = E % M;
    if constexpr (e == 0) {
        return v;
    } else if constexpr (e == M / 4) {
        return mulI<Forms>(v);
    } else if constexpr (e == M / 2) {
        return flipSigns<Forms>(v, allSigns());
    } else if constexpr (e == 3 * M / 4) {
        return mulMinusI<Forms>(v);
    } else {
        return product;
    }
}
template <int M, int E>
constexpr bool isFullProduct() {
    return (E % M) % (M / 4) != 0;
}
template <typename Forms, int M, int E0, int E1>
SSE_SMALL_INLINE V inverseTwiddle(V v) {
    V product = v;
    if constexpr (isFullProduct<M, E0>() || isFullProduct<M, E1>()) {
        constexpr float c0 = cosPi16(unitsOf(E0, M));
        constexpr float s0 = sinPi16(unitsOf(E0, M));
        constexpr float c1 = cosPi16(unitsOf(E1, M));
        constexpr float s1 = sinPi16(unitsOf(E1, M));
        const V c = _mm_setr_ps(c0, c0, c1, c1);
        const V s = _mm_setr_ps(-s0, s0, -s1, s1);
        product = _mm_add_ps(_mm_mul_ps(v, c), _mm_mul_ps(swapParts(v), s));
    }
    return lowThenHigh(inverseTurnOf<Forms, M, E0>(v, product), inverseTurnOf<Forms, M, E1>(v, product));
}

// ---- 1 and 2 points: the same in both directions ----

SSE_SMALL_INLINE void copyOne(const float* src, float* dst) {
    uint64_t bits;
    std::memcpy(&bits, src, sizeof bits);
    std::memcpy(dst, &bits, sizeof bits);
}

SSE_SMALL_INLINE void scaledOne(const float* src, float* dst, float f) {
    const float re = src[0];
    const float im = src[1];
    dst[0] = re * f;
    dst[1] = im * f;
}

template <bool kScaled>
SSE_SMALL_INLINE void two(const float* src, float* dst, float f) {
    const float r0 = src[0];
    const float i0 = src[1];
    const float r1 = src[2];
    const float i1 = src[3];
    float out[4] = {r0 + r1, i0 + i1, r0 - r1, i0 - i1};
    if constexpr (kScaled) {
        for (float& x : out) {
            x *= f;
        }
    }
    std::memcpy(dst, out, sizeof out);
}

// ---- Forward ----

template <typename Forms, bool kScaled>
SSE_SMALL_INLINE void forward4(const float* src, float* dst, float f) {
    const V z0 = loadOne(src);
    const V z1 = loadOne(src + 2);
    const V z2 = loadOne(src + 4);
    const V z3 = loadOne(src + 6);
    Four x = butterfly4<Forms, true>(z0, z1, z2, z3);
    if constexpr (kScaled) {
        const V fv = _mm_set1_ps(f);
        x = {scaleBy(x.y0, fv), scaleBy(x.y1, fv), scaleBy(x.y2, fv), scaleBy(x.y3, fv)};
    }
    storeOne(dst, x.y0);
    storeOne(dst + 2, x.y1);
    storeOne(dst + 4, x.y2);
    storeOne(dst + 6, x.y3);
}

template <typename Forms, bool kScaled>
SSE_SMALL_INLINE void forward8(const float* src, float* dst, float f) {
    // Pairs (z_n, z_n+1) for n = 0, 2, 4, 6: one butterfly pass gives y_k = (y_k,0, y_k,1).
    const Four y = butterfly4<Forms, true>(_mm_loadu_ps(src), _mm_loadu_ps(src + 4), _mm_loadu_ps(src + 8),
                                           _mm_loadu_ps(src + 12));
    // W8 y_1,1 and W8^3 y_3,1 together: (a + b, b - a) and (a - b, a + b), times (r, r, -r, -r).
    const V u = highs(y.y1, y.y3);
    const V sums = _mm_add_ps(u, flipSigns<Forms>(swapParts(u), _mm_setr_ps(0.0f, -0.0f, -0.0f, 0.0f)));
    const V w13 = _mm_mul_ps(sums, _mm_setr_ps(kSqrtHalf, kSqrtHalf, -kSqrtHalf, -kSqrtHalf));
    const V w2 = mulMinusI<Forms>(y.y2);
    // Second pass: X_k = t_k,0 + t_k,1, X_k+4 = t_k,0 - t_k,1, two k side by side.
    const V e01 = lows(y.y0, y.y1);
    const V o01 = highThenLow(y.y0, w13);
    const V e23 = lows(y.y2, y.y3);
    const V o23 = highs(w2, w13);
    V x01 = _mm_add_ps(e01, o01);
    V x45 = _mm_sub_ps(e01, o01);
    V x23 = _mm_add_ps(e23, o23);
    V x67 = _mm_sub_ps(e23, o23);
    if constexpr (kScaled) {
        const V fv = _mm_set1_ps(f);
        x01 = scaleBy(x01, fv);
        x45 = scaleBy(x45, fv);
        x23 = scaleBy(x23, fv);
        x67 = scaleBy(x67, fv);
    }
    storeTwoSingly(dst, x01);
    storeTwoSingly(dst + 4, x23);
    storeTwoSingly(dst + 8, x45);
    storeTwoSingly(dst + 12, x67);
}

// The 4-point forward transform over n of two neighbouring k (t_n = (t_k,n, t_k+1,n)); writes the pairs
// X_k+4m, m = 0..3, at out + 8m. In the scaled kernel the operands of the final butterfly carry the
// factor, so every output still takes exactly one multiplication by it.
template <typename Forms, bool kScaled, bool kAligned>
SSE_SMALL_INLINE void forwardInner4(V t0, V t1, V t2, V t3, float* out, V fv) {
    V s0 = _mm_add_ps(t0, t2);
    V d0 = _mm_sub_ps(t0, t2);
    V s1 = _mm_add_ps(t1, t3);
    V r = mulMinusI<Forms>(_mm_sub_ps(t1, t3));
    if constexpr (kScaled) {
        s0 = scaleBy(s0, fv);
        d0 = scaleBy(d0, fv);
        s1 = scaleBy(s1, fv);
        r = scaleBy(r, fv);
    }
    storeTwo<Forms, kAligned>(out, _mm_add_ps(s0, s1));
    storeTwo<Forms, kAligned>(out + 8, _mm_add_ps(d0, r));
    storeTwo<Forms, kAligned>(out + 16, _mm_sub_ps(s0, s1));
    storeTwo<Forms, kAligned>(out + 24, _mm_sub_ps(d0, r));
}

template <typename Forms, bool kScaled, bool kAligned>
SSE_SMALL_INLINE void forward16(const float* src, float* dst, float f) {
    V z[8];
#pragma GCC unroll 16
    for (int j = 0; j < 8; ++j) {
        z[j] = loadTwo<Forms, kAligned>(src + 4 * j);
    }
    // First pass: pair p holds n = 2p, 2p + 1; its points n, n + 4, n + 8, n + 12 are z[p + 2m].
    const Four a = butterfly4<Forms, true>(z[0], z[2], z[4], z[6]);
    const Four b = butterfly4<Forms, true>(z[1], z[3], z[5], z[7]);
    const V a1 = forwardTwiddle<16, 0, 1>(a.y1);
    const V a2 = forwardTwiddle<16, 0, 2>(a.y2);
    const V a3 = forwardTwiddle<16, 0, 3>(a.y3);
    const V b1 = forwardTwiddle<16, 2, 3>(b.y1);
    const V b2 = forwardTwiddle<16, 4, 6>(b.y2);
    const V b3 = forwardTwiddle<16, 6, 9>(b.y3);
    // Second pass, per pair of k: T_n = (t_k,n, t_k+1,n), then the 4-point transform over n.
    const V fv = _mm_set1_ps(f);
    forwardInner4<Forms, kScaled, kAligned>(lows(a.y0, a1), highs(a.y0, a1), lows(b.y0, b1), highs(b.y0, b1), dst, fv);
    forwardInner4<Forms, kScaled, kAligned>(lows(a2, a3), highs(a2, a3), lows(b2, b3), highs(b2, b3), dst + 4, fv);
}

// The 8-point forward transform over n of two neighbouring k (t[n] = (t_k,n, t_k+1,n)); writes the pairs
// X_k+4m, m = 0..7, at out + 8m.
template <typename Forms, bool kScaled, bool kAligned>
SSE_SMALL_INLINE void forwardInner8(const V* t, float* out, V fv) {
    const V r = _mm_set1_ps(kSqrtHalf);
    const V e0 = _mm_add_ps(t[0], t[4]);
    const V e1 = _mm_add_ps(t[1], t[5]);
    const V e2 = _mm_add_ps(t[2], t[6]);
    const V e3 = _mm_add_ps(t[3], t[7]);
    const V g0 = _mm_sub_ps(t[0], t[4]);
    const V h1 = _mm_sub_ps(t[1], t[5]);
    const V h2 = _mm_sub_ps(t[2], t[6]);
    const V h3 = _mm_sub_ps(t[3], t[7]);
    // W8 (a, b) = r (a + b, b - a); W8^2 = -i; W8^3 (a, b) = (r (b - a), -r (a + b)).
    const V g1 = _mm_mul_ps(_mm_add_ps(h1, flipSigns<Forms>(swapParts(h1), imagSigns())), r);
    const V g2 = mulMinusI<Forms>(h2);
    const V g3 = flipSigns<Forms>(
        _mm_mul_ps(_mm_add_ps(flipSigns<Forms>(h3, realSigns()), swapParts(h3)), r), imagSigns());
    Four x = butterfly4<Forms, true>(e0, e1, e2, e3);
    Four y = butterfly4<Forms, true>(g0, g1, g2, g3);
    if constexpr (kScaled) {
        x = {scaleBy(x.y0, fv), scaleBy(x.y1, fv), scaleBy(x.y2, fv), scaleBy(x.y3, fv)};
        y = {scaleBy(y.y0, fv), scaleBy(y.y1, fv), scaleBy(y.y2, fv), scaleBy(y.y3, fv)};
    }
    storeTwo<Forms, kAligned>(out, x.y0);
    storeTwo<Forms, kAligned>(out + 8, y.y0);
    storeTwo<Forms, kAligned>(out + 16, x.y1);
    storeTwo<Forms, kAligned>(out + 24, y.y1);
    storeTwo<Forms, kAligned>(out + 32, x.y2);
    storeTwo<Forms, kAligned>(out + 40, y.y2);
    storeTwo<Forms, kAligned>(out + 48, x.y3);
    storeTwo<Forms, kAligned>(out + 56, y.y3);
}

template <typename Forms, bool kScaled, bool kAligned>
SSE_SMALL_INLINE void forward32(const float* src, float* dst, float f) {
    V z[16];
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) {
        z[j] = loadTwo<Forms, kAligned>(src + 4 * j);
    }
    // First pass: pair p holds n = 2p, 2p + 1; its points n + 8m are z[p + 4m]. y[k][p].
    V y[4][4];
#pragma GCC unroll 16
    for (int p = 0; p < 4; ++p) {
        const Four q = butterfly4<Forms, true>(z[p], z[p + 4], z[p + 8], z[p + 12]);
        y[0][p] = q.y0;
        y[1][p] = q.y1;
        y[2][p] = q.y2;
        y[3][p] = q.y3;
    }
    y[1][0] = forwardTwiddle<32, 0, 1>(y[1][0]);
    y[1][1] = forwardTwiddle<32, 2, 3>(y[1][1]);
    y[1][2] = forwardTwiddle<32, 4, 5>(y[1][2]);
    y[1][3] = forwardTwiddle<32, 6, 7>(y[1][3]);
    y[2][0] = forwardTwiddle<32, 0, 2>(y[2][0]);
    y[2][1] = forwardTwiddle<32, 4, 6>(y[2][1]);
    y[2][2] = forwardTwiddle<32, 8, 10>(y[2][2]);
    y[2][3] = forwardTwiddle<32, 12, 14>(y[2][3]);
    y[3][0] = forwardTwiddle<32, 0, 3>(y[3][0]);
    y[3][1] = forwardTwiddle<32, 6, 9>(y[3][1]);
    y[3][2] = forwardTwiddle<32, 12, 15>(y[3][2]);
    y[3][3] = forwardTwiddle<32, 18, 21>(y[3][3]);
    const V fv = _mm_set1_ps(f);
#pragma GCC unroll 16
    for (int k = 0; k < 4; k += 2) {
        V t[8];
#pragma GCC unroll 16
        for (int p = 0; p < 4; ++p) {
            t[2 * p] = lows(y[k][p], y[k + 1][p]);
            t[2 * p + 1] = highs(y[k][p], y[k + 1][p]);
        }
        forwardInner8<Forms, kScaled, kAligned>(t, dst + 2 * k, fv);
    }
}

// ---- Inverse ----

template <typename Forms, bool kScaled>
SSE_SMALL_INLINE void inverse4(const float* src, float* dst, float s) {
    const V x0 = loadOne(src);
    const V x1 = loadOne(src + 2);
    const V x2 = loadOne(src + 4);
    const V x3 = loadOne(src + 6);
    Four y = butterfly4<Forms, false>(x0, x1, x2, x3);
    if constexpr (kScaled) {
        const V sv = _mm_set1_ps(s);
        y = {scaleBy(y.y0, sv), scaleBy(y.y1, sv), scaleBy(y.y2, sv), scaleBy(y.y3, sv)};
    }
    storeOne(dst, y.y0);
    storeOne(dst + 2, y.y1);
    storeOne(dst + 4, y.y2);
    storeOne(dst + 6, y.y3);
}

template <typename Forms, bool kScaled>
SSE_SMALL_INLINE void inverse8(const float* src, float* dst, float s) {
    // k = 0 and 1 side by side: u[j] = (u_0[j], u_1[j]).
    const Four u = butterfly4<Forms, false>(_mm_loadu_ps(src), _mm_loadu_ps(src + 4), _mm_loadu_ps(src + 8),
                                            _mm_loadu_ps(src + 12));
    // w u_1[1] = c (a - b, a + b) and w^3 u_1[3] = c (-(a + b), a - b): sum and difference first, then one
    // multiplication by c = cos(pi / 4).
    const V v = highs(u.y1, u.y3);
    const V sums = _mm_add_ps(flipSigns<Forms>(v, _mm_setr_ps(0.0f, 0.0f, -0.0f, -0.0f)),
                              flipSigns<Forms>(swapParts(v), _mm_setr_ps(-0.0f, 0.0f, -0.0f, 0.0f)));
    const V w13 = _mm_mul_ps(sums, _mm_set1_ps(kSqrtHalf));
    const V w2 = mulI<Forms>(u.y2);
    // y_j = t_0[j] + t_1[j], y_j+4 = t_0[j] - t_1[j], two j side by side.
    const V a01 = lows(u.y0, u.y1);
    const V b01 = highThenLow(u.y0, w13);
    const V a23 = lows(u.y2, u.y3);
    const V b23 = highs(w2, w13);
    V y01 = _mm_add_ps(a01, b01);
    V y45 = _mm_sub_ps(a01, b01);
    V y23 = _mm_add_ps(a23, b23);
    V y67 = _mm_sub_ps(a23, b23);
    if constexpr (kScaled) {
        const V sv = _mm_set1_ps(s);
        y01 = scaleBy(y01, sv);
        y45 = scaleBy(y45, sv);
        y23 = scaleBy(y23, sv);
        y67 = scaleBy(y67, sv);
    }
    storeTwoSingly(dst, y01);
    storeTwoSingly(dst + 4, y23);
    storeTwoSingly(dst + 8, y45);
    storeTwoSingly(dst + 12, y67);
}

// The 4-point inverse transform over k of two neighbouring j (t_k = (t_k[j], t_k[j+1])); writes the
// pairs y_j+4l, l = 0..3, at out + 8l. In the scaled kernel the 32 floats that enter the last level of
// sums and differences carry the factor.
template <typename Forms, bool kScaled, bool kAligned>
SSE_SMALL_INLINE void inverseInner4(V t0, V t1, V t2, V t3, float* out, V sv) {
    V s0 = _mm_add_ps(t0, t2);
    V d0 = _mm_sub_ps(t0, t2);
    V s1 = _mm_add_ps(t1, t3);
    V r = mulI<Forms>(_mm_sub_ps(t1, t3));
    if constexpr (kScaled) {
        s0 = scaleBy(s0, sv);
        d0 = scaleBy(d0, sv);
        s1 = scaleBy(s1, sv);
        r = scaleBy(r, sv);
    }
    storeTwo<Forms, kAligned>(out, _mm_add_ps(s0, s1));
    storeTwo<Forms, kAligned>(out + 8, _mm_add_ps(d0, r));
    storeTwo<Forms, kAligned>(out + 16, _mm_sub_ps(s0, s1));
    storeTwo<Forms, kAligned>(out + 24, _mm_sub_ps(d0, r));
}

template <typename Forms, bool kScaled, bool kAligned>
SSE_SMALL_INLINE void inverse16(const float* src, float* dst, float s) {
    V x[8];
#pragma GCC unroll 16
    for (int j = 0; j < 8; ++j) {
        x[j] = loadTwo<Forms, kAligned>(src + 4 * j);
    }
    // Stage 1: pair p holds k = 2p, 2p + 1; its points k + 4m are x[p + 2m].
    const Four a = butterfly4<Forms, false>(x[0], x[2], x[4], x[6]);
    const Four b = butterfly4<Forms, false>(x[1], x[3], x[5], x[7]);
    const V a1 = inverseTwiddle<Forms, 16, 0, 1>(a.y1);
    const V a2 = inverseTwiddle<Forms, 16, 0, 2>(a.y2);
    const V a3 = inverseTwiddle<Forms, 16, 0, 3>(a.y3);
    const V b1 = inverseTwiddle<Forms, 16, 2, 3>(b.y1);
    const V b2 = inverseTwiddle<Forms, 16, 4, 6>(b.y2);
    const V b3 = inverseTwiddle<Forms, 16, 6, 9>(b.y3);
    // Stage 2, per pair of j: T_k = (t_k[j], t_k[j+1]), then the 4-point transform over k.
    const V sv = _mm_set1_ps(s);
    inverseInner4<Forms, kScaled, kAligned>(lows(a.y0, a1), highs(a.y0, a1), lows(b.y0, b1), highs(b.y0, b1), dst, sv);
    inverseInner4<Forms, kScaled, kAligned>(lows(a2, a3), highs(a2, a3), lows(b2, b3), highs(b2, b3), dst + 4, sv);
}

// The 8-point inverse transform over k of two neighbouring j (t[k] = (t_k[j], t_k[j+1])); writes the
// pairs y_j+4l, l = 0..7, at out + 8l.
template <typename Forms, bool kScaled, bool kAligned>
SSE_SMALL_INLINE void inverseInner8(const V* t, float* out, V sv) {
    const V c = _mm_set1_ps(kSqrtHalf);
    const V a0 = _mm_add_ps(t[0], t[4]);
    const V a1 = _mm_add_ps(t[1], t[5]);
    const V a2 = _mm_add_ps(t[2], t[6]);
    const V a3 = _mm_add_ps(t[3], t[7]);
    const V b0 = _mm_sub_ps(t[0], t[4]);
    const V b1 = _mm_sub_ps(t[1], t[5]);
    const V b2 = _mm_sub_ps(t[2], t[6]);
    const V b3 = _mm_sub_ps(t[3], t[7]);
    const V cb1 = _mm_mul_ps(b1, c);
    const V cb3 = _mm_mul_ps(b3, c);
    const V pp = _mm_sub_ps(cb1, cb3);
    const V qq = _mm_add_ps(cb1, cb3);
    // l = 0, 2, 4, 6: the 4-point inverse butterfly of a0..a3.
    const Four even = butterfly4<Forms, false>(a0, a1, a2, a3);
    // l = 1, 7: (b0 + P) +- i (b2 + Q); l = 5, 3: (b0 - P) +- i (b2 - Q).
    const V m0 = _mm_add_ps(b0, pp);
    const V n0 = mulI<Forms>(_mm_add_ps(b2, qq));
    const V m1 = _mm_sub_ps(b0, pp);
    const V n1 = mulI<Forms>(_mm_sub_ps(b2, qq));
    V y[8] = {even.y0, _mm_add_ps(m0, n0), even.y1, _mm_sub_ps(m1, n1),
              even.y2, _mm_add_ps(m1, n1), even.y3, _mm_sub_ps(m0, n0)};
#pragma GCC unroll 16
    for (int l = 0; l < 8; ++l) {
        if constexpr (kScaled) {
            y[l] = scaleBy(y[l], sv);
        }
        storeTwo<Forms, kAligned>(out + 8 * l, y[l]);
    }
}

template <typename Forms, bool kScaled, bool kAligned>
SSE_SMALL_INLINE void inverse32(const float* src, float* dst, float s) {
    V x[16];
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) {
        x[j] = loadTwo<Forms, kAligned>(src + 4 * j);
    }
    // Stage 1: pair p holds k = 2p, 2p + 1; its points k + 8m are x[p + 4m]. u[j][p].
    V u[4][4];
#pragma GCC unroll 16
    for (int p = 0; p < 4; ++p) {
        const Four q = butterfly4<Forms, false>(x[p], x[p + 4], x[p + 8], x[p + 12]);
        u[0][p] = q.y0;
        u[1][p] = q.y1;
        u[2][p] = q.y2;
        u[3][p] = q.y3;
    }
    u[1][0] = inverseTwiddle<Forms, 32, 0, 1>(u[1][0]);
    u[1][1] = inverseTwiddle<Forms, 32, 2, 3>(u[1][1]);
    u[1][2] = inverseTwiddle<Forms, 32, 4, 5>(u[1][2]);
    u[1][3] = inverseTwiddle<Forms, 32, 6, 7>(u[1][3]);
    u[2][0] = inverseTwiddle<Forms, 32, 0, 2>(u[2][0]);
    u[2][1] = inverseTwiddle<Forms, 32, 4, 6>(u[2][1]);
    u[2][2] = inverseTwiddle<Forms, 32, 8, 10>(u[2][2]);
    u[2][3] = inverseTwiddle<Forms, 32, 12, 14>(u[2][3]);
    u[3][0] = inverseTwiddle<Forms, 32, 0, 3>(u[3][0]);
    u[3][1] = inverseTwiddle<Forms, 32, 6, 9>(u[3][1]);
    u[3][2] = inverseTwiddle<Forms, 32, 12, 15>(u[3][2]);
    u[3][3] = inverseTwiddle<Forms, 32, 18, 21>(u[3][3]);
    // Stage 2, per pair of j: t[k] = (t_k[j], t_k[j+1]).
    const V sv = _mm_set1_ps(s);
#pragma GCC unroll 16
    for (int j = 0; j < 4; j += 2) {
        V t[8];
#pragma GCC unroll 16
        for (int p = 0; p < 4; ++p) {
            t[2 * p] = lows(u[j][p], u[j + 1][p]);
            t[2 * p + 1] = highs(u[j][p], u[j + 1][p]);
        }
        inverseInner8<Forms, kScaled, kAligned>(t, dst + 2 * j, sv);
    }
}

// The 16- and 32-point kernels: the aligned path when both arrays are 16-byte aligned.
template <typename Forms, bool kScaled, template <typename, bool, bool> class Kernel>
SSE_SMALL_INLINE void byAlignment(const float* src, float* dst, float f) {
    if (bothAligned(src, dst)) {
        Kernel<Forms, kScaled, true>::run(src, dst, f);
    } else {
        Kernel<Forms, kScaled, false>::run(src, dst, f);
    }
}

template <typename Forms, bool kScaled, bool kAligned>
struct Forward16 {
    static SSE_SMALL_INLINE void run(const float* src, float* dst, float f) {
        forward16<Forms, kScaled, kAligned>(src, dst, f);
    }
};
template <typename Forms, bool kScaled, bool kAligned>
struct Forward32 {
    static SSE_SMALL_INLINE void run(const float* src, float* dst, float f) {
        forward32<Forms, kScaled, kAligned>(src, dst, f);
    }
};
template <typename Forms, bool kScaled, bool kAligned>
struct Inverse16 {
    static SSE_SMALL_INLINE void run(const float* src, float* dst, float f) {
        inverse16<Forms, kScaled, kAligned>(src, dst, f);
    }
};
template <typename Forms, bool kScaled, bool kAligned>
struct Inverse32 {
    static SSE_SMALL_INLINE void run(const float* src, float* dst, float f) {
        inverse32<Forms, kScaled, kAligned>(src, dst, f);
    }
};

}  // namespace ssesmall
}  // namespace

// The members every level has of its own.
#define SSE_SMALL_KERNELS_OF_LEVEL(Level)                                                                 \
    void fftComplexForwardScaled1_##Level(const float* src, float* dst, float f) {                        \
        ssesmall::scaledOne(src, dst, f);                                                                 \
    }                                                                                                     \
    void fftComplexForwardScaled2_##Level(const float* src, float* dst, float f) {                        \
        ssesmall::two<true>(src, dst, f);                                                                 \
    }                                                                                                     \
    void fftComplexForward4_##Level(const float* src, float* dst) {                                       \
        ssesmall::forward4<ssesmall::Level##Forms, false>(src, dst, 1.0f);                                \
    }                                                                                                     \
    void fftComplexForwardScaled4_##Level(const float* src, float* dst, float f) {                        \
        ssesmall::forward4<ssesmall::Level##Forms, true>(src, dst, f);                                    \
    }                                                                                                     \
    void fftComplexForward8_##Level(const float* src, float* dst) {                                       \
        ssesmall::forward8<ssesmall::Level##Forms, false>(src, dst, 1.0f);                                \
    }                                                                                                     \
    void fftComplexForwardScaled8_##Level(const float* src, float* dst, float f) {                        \
        ssesmall::forward8<ssesmall::Level##Forms, true>(src, dst, f);                                    \
    }                                                                                                     \
    void fftComplexForward16_##Level(const float* src, float* dst) {                                      \
        ssesmall::byAlignment<ssesmall::Level##Forms, false, ssesmall::Forward16>(src, dst, 1.0f);        \
    }                                                                                                     \
    void fftComplexForwardScaled16_##Level(const float* src, float* dst, float f) {                       \
        ssesmall::byAlignment<ssesmall::Level##Forms, true, ssesmall::Forward16>(src, dst, f);            \
    }                                                                                                     \
    void fftComplexForward32_##Level(const float* src, float* dst) {                                      \
        ssesmall::byAlignment<ssesmall::Level##Forms, false, ssesmall::Forward32>(src, dst, 1.0f);        \
    }                                                                                                     \
    void fftComplexForwardScaled32_##Level(const float* src, float* dst, float f) {                       \
        ssesmall::byAlignment<ssesmall::Level##Forms, true, ssesmall::Forward32>(src, dst, f);            \
    }                                                                                                     \
    void fftComplexSmallInverse4_##Level(const float* src, float* dst) {                                  \
        ssesmall::inverse4<ssesmall::Level##Forms, false>(src, dst, 1.0f);                                \
    }                                                                                                     \
    void fftComplexSmallInverse4Scaled_##Level(const float* src, float* dst, float s) {                   \
        ssesmall::inverse4<ssesmall::Level##Forms, true>(src, dst, s);                                    \
    }                                                                                                     \
    void fftComplexSmallInverse8_##Level(const float* src, float* dst) {                                  \
        ssesmall::inverse8<ssesmall::Level##Forms, false>(src, dst, 1.0f);                                \
    }                                                                                                     \
    void fftComplexSmallInverse8Scaled_##Level(const float* src, float* dst, float s) {                   \
        ssesmall::inverse8<ssesmall::Level##Forms, true>(src, dst, s);                                    \
    }                                                                                                     \
    void fftComplexSmallInverse16_##Level(const float* src, float* dst) {                                 \
        ssesmall::byAlignment<ssesmall::Level##Forms, false, ssesmall::Inverse16>(src, dst, 1.0f);        \
    }                                                                                                     \
    void fftComplexSmallInverse16Scaled_##Level(const float* src, float* dst, float s) {                  \
        ssesmall::byAlignment<ssesmall::Level##Forms, true, ssesmall::Inverse16>(src, dst, s);            \
    }                                                                                                     \
    void fftComplexSmallInverse32_##Level(const float* src, float* dst) {                                 \
        ssesmall::byAlignment<ssesmall::Level##Forms, false, ssesmall::Inverse32>(src, dst, 1.0f);        \
    }                                                                                                     \
    void fftComplexSmallInverse32Scaled_##Level(const float* src, float* dst, float s) {                  \
        ssesmall::byAlignment<ssesmall::Level##Forms, true, ssesmall::Inverse32>(src, dst, s);            \
    }

// The Sse2 unit also holds the members other levels share: the 1-point copy serves every processor
// level, the Sse2 2-point transform the Sse42 level too.
#define SSE_SMALL_KERNELS_Sse2                                                                            \
    SSE_SMALL_KERNELS_OF_LEVEL(Sse2)                                                                      \
    void fftComplexForward1(const float* src, float* dst) {                                               \
        ssesmall::copyOne(src, dst);                                                                      \
    }                                                                                                     \
    void fftComplexForward2_Sse2(const float* src, float* dst) {                                          \
        ssesmall::two<false>(src, dst, 1.0f);                                                             \
    }
#define SSE_SMALL_KERNELS_Ssse3                                                                           \
    SSE_SMALL_KERNELS_OF_LEVEL(Ssse3)                                                                     \
    void fftComplexForward2_Ssse3(const float* src, float* dst) {                                         \
        ssesmall::two<false>(src, dst, 1.0f);                                                             \
    }
#define SSE_SMALL_KERNELS_Sse42 SSE_SMALL_KERNELS_OF_LEVEL(Sse42)

// Defines the small complex kernels of one 128-bit level (Sse2, Ssse3 or Sse42) in its translation unit.
#define SSE_SMALL_KERNELS(Level) SSE_SMALL_KERNELS_##Level
