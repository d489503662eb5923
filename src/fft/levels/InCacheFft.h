#pragma once

// The in-cache complex FFT of the Avx and Avx2 levels, both directions: a radix-4 decimation in time over
// n = 2^k points (128 <= n <= 262,144). A first pass reads the input in bit-reversed order and does the
// first 4-point (k even) or 8-point (k odd) transforms into a scratch array; radix-4 stages follow on the
// scratch in the 8-wide split layout (per group of 8 points the 8 real parts, then the 8 imaginary
// parts), blocks of up to 2,048 points stage by stage, larger ones quarter by quarter, depth first; a
// last radix-4 stage writes the destination interleaved.
//
// The inverse is the conjugate twin of the forward transform: the same passes and tables, every twiddle
// conjugated and every rotation by -i replaced by +i. Shared by the two level translation units with
// internal linkage, each compiling its own copy with its own instruction set.
//
// Twiddle table (one block per stage span s, in increasing s; each twiddle w^K as cos, -sin): k even, 24
// floats for span 4 (rows of 4 lanes), then spans 16, 64, .., n/4; k odd, spans 8, 32, .., n/4. A block
// of span s >= 8 holds, per 8 consecutive K, 48 floats: the real parts of w^K, its imaginary parts, then
// the same for w^2K and w^3K, w = e^(-2 pi i / 4s).

#include <immintrin.h>

#include <cstdint>

#include "fft/levels/RealSplit.h"

#ifdef __AVX__

namespace {
namespace incache {

// What sets the levels apart. Avx2 forms one product of each twiddle multiplication (and of the
// sqrt(1/2) rotation of the 8-point pass) on its own and fuses the other into the sum; Avx rounds every
// product. Avx reads the source runs of its first passes, and the scratch and twiddles of its last pass
// above 2,048 points, as two 16-byte halves; both read the same values.
struct AvxLevel {
    static constexpr bool kFused = false;
    static constexpr bool kHalfLoads = true;
};
struct Avx2Level {
    static constexpr bool kFused = true;
    static constexpr bool kHalfLoads = false;
};

// The largest block taken through its stages in one sweep: 16 KiB of data stays in the first-level cache.
constexpr int32_t kBlockPoints = 2048;
constexpr float kSqrtHalf = 0.70710677f;
// Floats of twiddles per 8 butterflies of a stage of span 8 or more.
constexpr int32_t kGroupFloats = 48;
// Floats of the span-4 block (k even).
constexpr int32_t kSpan4Floats = 24;

// rev2(t): the two bits of t reversed.
constexpr int kRev2[4] = {0, 2, 1, 3};

inline bool evenLog2(int32_t n) {
    return (n & 0x55555555) != 0;
}

template <bool kHalves>
inline __m256 load8(const float* p) {
    if constexpr (kHalves) {
        return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p)), _mm_loadu_ps(p + 4), 1);
    } else {
        return _mm256_loadu_ps(p);
    }
}

// x * y - z, rounded once (fused) or twice.
template <bool kFused>
inline __m256 mulSub8(__m256 x, __m256 y, __m256 z) {
#ifdef __FMA__
    if constexpr (kFused) {
        return _mm256_fmsub_ps(x, y, z);
    }
#endif
    return _mm256_sub_ps(_mm256_mul_ps(x, y), z);
}

// z - x * y, rounded once (fused) or twice.
template <bool kFused>
inline __m256 subMul8(__m256 z, __m256 x, __m256 y) {
#ifdef __FMA__
    if constexpr (kFused) {
        return _mm256_fnmadd_ps(x, y, z);
    }
#endif
    return _mm256_sub_ps(z, _mm256_mul_ps(x, y));
}

// Interleaved pairs times -i (forward) or +i (inverse): the parts swap and one of them changes sign.
template <bool kInverse>
inline __m256 rotatePairs(__m256 v) {
    const __m256 swapped = _mm256_permute_ps(v, _MM_SHUFFLE(2, 3, 0, 1));
    const __m256 sign = kInverse ? _mm256_setr_ps(-0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f)
                                 : _mm256_setr_ps(0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f);
    return _mm256_xor_ps(swapped, sign);
}

// z times w (forward) or times conj(w) (inverse), split parts. The product with the imaginary part of w
// is rounded on its own; the other is fused into the sum on Avx2.
template <bool kFused, bool kInverse>
inline void twiddle(__m256& re, __m256& im, __m256 wr, __m256 wi) {
    const __m256 p = _mm256_mul_ps(im, wi);
    const __m256 q = _mm256_mul_ps(re, wi);
    if constexpr (kInverse) {
        re = realsplit::mulAdd8<kFused>(re, wr, p);
        im = mulSub8<kFused>(im, wr, q);
    } else {
        re = mulSub8<kFused>(re, wr, p);
        im = realsplit::mulAdd8<kFused>(im, wr, q);
    }
}

// The radix-4 butterfly on A, B, C, D (quarters 0..3 after their twiddles; quarter 1 holds the
// sub-transform of residue 2, quarter 2 that of residue 1): forward A + B + C + D, (A - B) - i(C - D),
// (A + B) - (C + D), (A - B) + i(C - D); the inverse exchanges -i and +i.
template <bool kInverse>
inline void butterfly(__m256 (&re)[4], __m256 (&im)[4]) {
    const __m256 sr = _mm256_add_ps(re[0], re[1]);
    const __m256 si = _mm256_add_ps(im[0], im[1]);
    const __m256 dr = _mm256_sub_ps(re[0], re[1]);
    const __m256 di = _mm256_sub_ps(im[0], im[1]);
    const __m256 tr = _mm256_add_ps(re[2], re[3]);
    const __m256 ti = _mm256_add_ps(im[2], im[3]);
    const __m256 ur = _mm256_sub_ps(re[2], re[3]);
    const __m256 ui = _mm256_sub_ps(im[2], im[3]);
    re[0] = _mm256_add_ps(sr, tr);
    im[0] = _mm256_add_ps(si, ti);
    re[2] = _mm256_sub_ps(sr, tr);
    im[2] = _mm256_sub_ps(si, ti);
    if constexpr (kInverse) {
        re[1] = _mm256_sub_ps(dr, ui);
        im[1] = _mm256_add_ps(di, ur);
        re[3] = _mm256_add_ps(dr, ui);
        im[3] = _mm256_sub_ps(di, ur);
    } else {
        re[1] = _mm256_add_ps(dr, ui);
        im[1] = _mm256_sub_ps(di, ur);
        re[3] = _mm256_sub_ps(dr, ui);
        im[3] = _mm256_add_ps(di, ur);
    }
}

// Twiddles and butterfly of one radix-4 step in the split layout, from the four quarters' re/im
// vectors. w: one 48-float group (w^K, w^2K, w^3K); quarter 2 takes w^K, quarter 1 w^2K, quarter 3 w^3K.
template <typename L, bool kInverse, bool kHalves>
inline void radix4Step(__m256 (&re)[4], __m256 (&im)[4], const float* w) {
    twiddle<L::kFused, kInverse>(re[1], im[1], load8<kHalves>(w + 16), load8<kHalves>(w + 24));
    twiddle<L::kFused, kInverse>(re[2], im[2], load8<kHalves>(w), load8<kHalves>(w + 8));
    twiddle<L::kFused, kInverse>(re[3], im[3], load8<kHalves>(w + 32), load8<kHalves>(w + 40));
    butterfly<kInverse>(re, im);
}

// One radix-4 stage of span s (a multiple of 8) over count consecutive blocks of 4s points, in place in
// the 8-wide split layout; every block reads the same twiddles.
template <typename L, bool kInverse>
void radix4Stage(float* data, const float* twiddles, int32_t s, int32_t count) {
    for (int32_t b = 0; b < count; ++b) {
        float* block = data + 8 * static_cast<int64_t>(s) * b;
        const float* w = twiddles;
        for (int32_t k = 0; k < s; k += 8, w += kGroupFloats) {
            float* p = block + 2 * k;
            __m256 re[4];
            __m256 im[4];
            for (int q = 0; q < 4; ++q) {
                re[q] = _mm256_loadu_ps(p + 2 * s * q);
                im[q] = _mm256_loadu_ps(p + 2 * s * q + 8);
            }
            radix4Step<L, kInverse, false>(re, im, w);
            for (int q = 0; q < 4; ++q) {
                _mm256_storeu_ps(p + 2 * s * q, re[q]);
                _mm256_storeu_ps(p + 2 * s * q + 8, im[q]);
            }
        }
    }
}

// The span-4 stage (k even): each 16 points are four 4-wide split groups, the quarters of a 16-point
// block; they become the block's transform as two 8-wide split groups. Two blocks per step, one in each
// 128-bit half, so the 4-lane twiddle rows serve both halves.
template <typename L, bool kInverse>
void radix4StageInterleaved(float* data, const float* twiddles, int32_t m) {
    auto both = [](const float* p) {
        const __m128 x = _mm_loadu_ps(p);
        return _mm256_insertf128_ps(_mm256_castps128_ps256(x), x, 1);
    };
    const __m256 w1r = both(twiddles);
    const __m256 w1i = both(twiddles + 4);
    const __m256 w2r = both(twiddles + 8);
    const __m256 w2i = both(twiddles + 12);
    const __m256 w3r = both(twiddles + 16);
    const __m256 w3i = both(twiddles + 20);
    for (int32_t i = 0; i < m; i += 32) {
        float* a = data + 2 * i;  // block A: floats 0..31, block B: 32..63
        __m256 re[4];
        __m256 im[4];
        for (int q = 0; q < 4; ++q) {
            const __m256 va = _mm256_loadu_ps(a + 8 * q);
            const __m256 vb = _mm256_loadu_ps(a + 32 + 8 * q);
            re[q] = _mm256_permute2f128_ps(va, vb, 0x20);
            im[q] = _mm256_permute2f128_ps(va, vb, 0x31);
        }
        twiddle<L::kFused, kInverse>(re[1], im[1], w2r, w2i);
        twiddle<L::kFused, kInverse>(re[2], im[2], w1r, w1i);
        twiddle<L::kFused, kInverse>(re[3], im[3], w3r, w3i);
        butterfly<kInverse>(re, im);
        // Block A from the low halves, block B from the high ones: points 0..7 (outputs 0 and 1 of the
        // four butterflies), then points 8..15.
        _mm256_storeu_ps(a, _mm256_permute2f128_ps(re[0], re[1], 0x20));
        _mm256_storeu_ps(a + 8, _mm256_permute2f128_ps(im[0], im[1], 0x20));
        _mm256_storeu_ps(a + 16, _mm256_permute2f128_ps(re[2], re[3], 0x20));
        _mm256_storeu_ps(a + 24, _mm256_permute2f128_ps(im[2], im[3], 0x20));
        _mm256_storeu_ps(a + 32, _mm256_permute2f128_ps(re[0], re[1], 0x31));
        _mm256_storeu_ps(a + 40, _mm256_permute2f128_ps(im[0], im[1], 0x31));
        _mm256_storeu_ps(a + 48, _mm256_permute2f128_ps(re[2], re[3], 0x31));
        _mm256_storeu_ps(a + 56, _mm256_permute2f128_ps(im[2], im[3], 0x31));
    }
}

// Four interleaved vectors X0..X3 over the same four columns into one 4-wide split group per column:
// group t = the real parts of X0..X3 at column t, then their imaginary parts.
inline void splitGroups4(__m256 x0, __m256 x1, __m256 x2, __m256 x3, __m256 (&group)[4]) {
    const __m256 lo01 = _mm256_unpacklo_ps(x0, x1);  // columns 0 and 2
    const __m256 lo23 = _mm256_unpacklo_ps(x2, x3);
    const __m256 hi01 = _mm256_unpackhi_ps(x0, x1);  // columns 1 and 3
    const __m256 hi23 = _mm256_unpackhi_ps(x2, x3);
    const __m256 re02 = _mm256_shuffle_ps(lo01, lo23, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 im02 = _mm256_shuffle_ps(lo01, lo23, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 re13 = _mm256_shuffle_ps(hi01, hi23, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 im13 = _mm256_shuffle_ps(hi01, hi23, _MM_SHUFFLE(3, 2, 3, 2));
    group[0] = _mm256_permute2f128_ps(re02, im02, 0x20);
    group[1] = _mm256_permute2f128_ps(re13, im13, 0x20);
    group[2] = _mm256_permute2f128_ps(re02, im02, 0x31);
    group[3] = _mm256_permute2f128_ps(re13, im13, 0x31);
}

// The 4-point transforms of columns c0 .. c0+3 (column j: x[j + q n/4], q = 0..3), written as 4-wide
// split groups: column c0 + t goes to group g0 + rev2(t) n/16.
template <typename L, bool kInverse>
inline void dft4Run(const float* src, float* scratch, int32_t c0, int32_t g0, int32_t n) {
    const float* p = src + 2 * static_cast<int64_t>(c0);
    const int64_t quarter = n / 2;  // floats
    const __m256 x0 = load8<L::kHalfLoads>(p);
    const __m256 x1 = load8<L::kHalfLoads>(p + quarter);
    const __m256 x2 = load8<L::kHalfLoads>(p + 2 * quarter);
    const __m256 x3 = load8<L::kHalfLoads>(p + 3 * quarter);
    const __m256 a = _mm256_add_ps(x0, x2);
    const __m256 b = _mm256_sub_ps(x0, x2);
    const __m256 c = _mm256_add_ps(x1, x3);
    const __m256 d = rotatePairs<kInverse>(_mm256_sub_ps(x1, x3));
    __m256 group[4];
    splitGroups4(_mm256_add_ps(a, c), _mm256_add_ps(b, d), _mm256_sub_ps(a, c), _mm256_sub_ps(b, d), group);
    for (int t = 0; t < 4; ++t) {
        // Group g0 + rev2(t) n/16 starts rev2(t) n/2 floats after group g0.
        _mm256_storeu_ps(scratch + 8 * static_cast<int64_t>(g0) + kRev2[t] * quarter, group[t]);
    }
}

// First pass for k even, walked in output order: step i starts at column c = rev_(k-3)(i) (a quarter
// of table entry i) and fills points 8i .. 8i+7 and 8i + n/8 .. 8i + n/8 + 7 of each quarter of the
// scratch. At 4,096 points the steps take half as many columns each, in twice as many steps.
template <typename L, bool kInverse>
void bitReverseRadix4(const float* src, float* scratch, const int32_t* table, int32_t n) {
    const int32_t eighth = n / 8;
    if (n == 4096) {
        for (int32_t i = 0; i < n / 32; ++i) {
            const int32_t c = table[i] >> 2;
            dft4Run<L, kInverse>(src, scratch, c, 2 * i, n);
            dft4Run<L, kInverse>(src, scratch, c + eighth, 2 * i + 1, n);
        }
        return;
    }
    for (int32_t i = 0; i < n / 64; ++i) {
        const int32_t c = table[i] >> 2;
        dft4Run<L, kInverse>(src, scratch, c, 2 * i, n);
        dft4Run<L, kInverse>(src, scratch, c + 4, 2 * i + n / 32, n);
        dft4Run<L, kInverse>(src, scratch, c + eighth, 2 * i + 1, n);
        dft4Run<L, kInverse>(src, scratch, c + eighth + 4, 2 * i + 1 + n / 32, n);
    }
}

// The 8-point transforms of columns c0 .. c0+3 (column j: x[j + r n/8], r = 0..7), written as 8-wide
// split groups: column c0 + t goes to group g0 + rev2(t) n/32. The even inputs make one 4-point
// transform, the odd ones another, joined with the rotations by w8, w8^2 and w8^3 (w8 = e^(-+i pi/4)).
template <typename L, bool kInverse>
inline void dft8Run(const float* src, float* scratch, int32_t c0, int32_t g0, int32_t n) {
    const float* p = src + 2 * static_cast<int64_t>(c0);
    const int64_t eighth = n / 4;  // floats
    __m256 x[8];
    for (int r = 0; r < 8; ++r) {
        x[r] = load8<L::kHalfLoads>(p + r * eighth);
    }
    const __m256 s04 = _mm256_add_ps(x[0], x[4]);
    const __m256 d04 = _mm256_sub_ps(x[0], x[4]);
    const __m256 s26 = _mm256_add_ps(x[2], x[6]);
    const __m256 r26 = rotatePairs<kInverse>(_mm256_sub_ps(x[2], x[6]));
    const __m256 s15 = _mm256_add_ps(x[1], x[5]);
    const __m256 d15 = _mm256_sub_ps(x[1], x[5]);
    const __m256 s37 = _mm256_add_ps(x[3], x[7]);
    const __m256 d73 = _mm256_sub_ps(x[7], x[3]);
    const __m256 e0 = _mm256_add_ps(s04, s26);
    const __m256 e2 = _mm256_sub_ps(s04, s26);
    const __m256 e1 = _mm256_add_ps(d04, r26);
    const __m256 e3 = _mm256_sub_ps(d04, r26);
    const __m256 o0 = _mm256_add_ps(s15, s37);
    const __m256 o2 = rotatePairs<kInverse>(_mm256_sub_ps(s15, s37));
    // u = sqrt(1/2) (d15 + d73), v = sqrt(1/2) (d73 - d15): the product with d73 rounded on its own.
    const __m256 c = _mm256_set1_ps(kSqrtHalf);
    const __m256 e = _mm256_mul_ps(c, d73);
    const __m256 u = realsplit::mulAdd8<L::kFused>(d15, c, e);
    const __m256 rv = rotatePairs<kInverse>(subMul8<L::kFused>(e, c, d15));
    // w8 o1 = u - rot(v), w8^3 o3 = -u - rot(v), rot the rotation by w8^2.
    const __m256 y1 = _mm256_sub_ps(_mm256_add_ps(e1, u), rv);
    const __m256 y5 = _mm256_add_ps(_mm256_sub_ps(e1, u), rv);
    const __m256 y3 = _mm256_sub_ps(_mm256_sub_ps(e3, u), rv);
    const __m256 y7 = _mm256_add_ps(_mm256_add_ps(e3, u), rv);
    __m256 low[4];
    __m256 high[4];
    splitGroups4(_mm256_add_ps(e0, o0), y1, _mm256_add_ps(e2, o2), y3, low);
    splitGroups4(_mm256_sub_ps(e0, o0), y5, _mm256_sub_ps(e2, o2), y7, high);
    for (int t = 0; t < 4; ++t) {
        float* out = scratch + 16 * (static_cast<int64_t>(g0) + static_cast<int64_t>(kRev2[t]) * (n / 32));
        _mm256_storeu_ps(out, _mm256_permute2f128_ps(low[t], high[t], 0x20));
        _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(low[t], high[t], 0x31));
    }
}

// First pass for k odd: step i handles columns c .. c+7, c = rev_(k-3)(i), and fills the eight groups
// of 8 points that start at 8i + m n/8.
template <typename L, bool kInverse>
void bitReverseRadix8(const float* src, float* scratch, const int32_t* table, int32_t n) {
    for (int32_t i = 0; i < n / 64; ++i) {
        const int32_t c = table[i] >> 2;
        dft8Run<L, kInverse>(src, scratch, c, i, n);
        dft8Run<L, kInverse>(src, scratch, c + 4, i + n / 64, n);
    }
}

// The stages of a block of m <= 2,048 points after its first pass, up to but not including the closing
// stage of span m/4; returns the twiddles of that stage.
template <typename L, bool kInverse>
const float* stagesBeforeClosing(float* data, int32_t m, const float* twiddles) {
    const float* w;
    int32_t s;
    int32_t count;
    if (evenLog2(m)) {
        radix4StageInterleaved<L, kInverse>(data, twiddles, m);
        s = 16;
        count = m / 16;
        w = twiddles + kSpan4Floats;
    } else {
        radix4Stage<L, kInverse>(data, twiddles, 8, m / 32);
        s = 32;
        count = m / 32;
        w = twiddles + kGroupFloats;
    }
    while (count > 4) {
        count /= 4;
        radix4Stage<L, kInverse>(data, w, s, count);
        w += 6 * s;
        s *= 4;
    }
    return w;
}

// Completes the transform of a block of m points that has been through the first pass: small blocks
// stage by stage, larger ones quarter by quarter (each from the table's start) and one joining stage.
// Returns the twiddles of span m, just past the blocks it used.
template <typename L, bool kInverse>
const float* completeBlock(float* data, int32_t m, const float* twiddles) {
    const float* w = nullptr;
    if (m > kBlockPoints) {
        const int32_t q = m / 4;
        for (int32_t i = 0; i < 4; ++i) {
            w = completeBlock<L, kInverse>(data + 2 * static_cast<int64_t>(q) * i, q, twiddles);
        }
    } else {
        w = stagesBeforeClosing<L, kInverse>(data, m, twiddles);
    }
    radix4Stage<L, kInverse>(data, w, m / 4, 1);
    return w + 6 * (m / 4);
}

// The stage of span n/4 over the whole scratch, written to dst as interleaved pairs. Each step reads its
// four groups completely before it writes them, so the scratch may be dst.
template <typename L, bool kInverse, bool kHalves>
void lastPass(const float* scratch, float* dst, int32_t n, const float* w) {
    const int32_t s = n / 4;
    for (int32_t k = 0; k < s; k += 8, w += kGroupFloats) {
        __m256 re[4];
        __m256 im[4];
        for (int q = 0; q < 4; ++q) {
            const float* p = scratch + 2 * (k + static_cast<int64_t>(s) * q);
            re[q] = load8<kHalves>(p);
            im[q] = load8<kHalves>(p + 8);
        }
        radix4Step<L, kInverse, kHalves>(re, im, w);
        for (int q = 0; q < 4; ++q) {
            float* out = dst + 2 * (k + static_cast<int64_t>(s) * q);
            const __m256 lo = _mm256_unpacklo_ps(re[q], im[q]);  // points 0, 1 | 4, 5
            const __m256 hi = _mm256_unpackhi_ps(re[q], im[q]);  // points 2, 3 | 6, 7
            _mm256_storeu_ps(out, _mm256_permute2f128_ps(lo, hi, 0x20));
            _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
        }
    }
}

// The whole transform. The scratch is dst when dst is 32-byte aligned and not the source; otherwise the
// work buffer (8n bytes), so that an in-place call keeps its input until the last pass.
template <typename L, bool kInverse>
void transform(const float* src, float* dst, int32_t n, const float* twiddles, const int32_t* table, float* work) {
    const bool dstIsScratch = (reinterpret_cast<uintptr_t>(dst) & 31) == 0 && dst != src;
    float* scratch = dstIsScratch ? dst : work;
    if (evenLog2(n)) {
        bitReverseRadix4<L, kInverse>(src, scratch, table, n);
    } else {
        bitReverseRadix8<L, kInverse>(src, scratch, table, n);
    }
    const float* w = nullptr;
    if (n <= kBlockPoints) {
        w = stagesBeforeClosing<L, kInverse>(scratch, n, twiddles);
    } else {
        const int32_t q = n / 4;
        for (int32_t i = 0; i < 4; ++i) {
            w = completeBlock<L, kInverse>(scratch + 2 * static_cast<int64_t>(q) * i, q, twiddles);
        }
    }
    if (L::kHalfLoads && n > kBlockPoints) {
        lastPass<L, kInverse, true>(scratch, dst, n, w);
    } else {
        lastPass<L, kInverse, false>(scratch, dst, n, w);
    }
}

}  // namespace incache
}  // namespace

#endif
