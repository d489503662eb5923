#pragma once

// The hand-written complex FFTs of the Sse2, Ssse3 and Sse42 levels, both directions: a radix-2
// decimation in time taken two stages at a time, on the 4-wide split layout (per group of 4 points the 4
// real parts, then the 4 imaginary parts, in the 32 bytes the points take interleaved). Shared by the
// three level translation units with internal linkage; each compiles its own copy, and only SSE and
// SSE2 instructions are used, so the Ssse3 and Sse42 copies compute what the Sse2 one would.
//
// Every arithmetic step is one rounded single-precision operation in a fixed order, never fused: a
// twiddle product rounds both of its products before their sum or difference; a rotation by +-i is an
// exchange of the parts and a sign flip. The inverse is the conjugate twin of the forward transform on
// the same tables.
//
// A radix-4 stage of span L combines four sub-transforms of length L that lie in the quarters of a group
// of 4L points in bit-reversed order (residues 0, 2, 1, 3): for k < L, with w = e^(-2 pi i / 4L),
// A = Q0[k], B = Q1[k] w^2k, C = Q2[k] w^k, D = Q3[k] w^3k, then Q0 = (A + B) + (C + D),
// Q1 = (A - B) + j (C - D), Q2 = (A + B) - (C + D), Q3 = (A - B) - j (C - D), j = -i forward, +i inverse.
// Its twiddles are L/4 records of 24 floats, record b for k = 4b .. 4b+3: cos and -sin of the angle of
// w^k, four each, then the same for w^2k and w^3k. The Sse2 table holds one section per stage of size
// 16, 64, .. n (log2 n even) or 32, 128, .. n (odd); the Ssse3 and Sse42 table holds the spans 4, 16, ..
// with 4L <= n and, for odd log2 n, n/8 records of 8 floats (cos, -sin of 2 pi k / n) for a closing
// radix-2 stage. Both are the same records for even log2 n.

#include <immintrin.h>

#include <bit>
#include <cstdint>
#include <cstring>

#include "fft/levels/Levels.h"

namespace {
namespace sseincache {

// cos(pi/4) one unit in the last place above the nearest float: the eighth-root join of the Sse2 first
// pass uses this value, and its results depend on it bit for bit.
constexpr float kRootHalf = std::bit_cast<float>(0x3F3504F4u);

constexpr FftKernelConstants kKernelConstants = {{
    {1.0f, kRootHalf, 0.0f, -kRootHalf},    // cos(2 pi k / 8), k = 0 .. 3
    {0.0f, -kRootHalf, -1.0f, -kRootHalf},  // -sin(2 pi k / 8)
    {0.0f, 0.0f, -0.0f, 0.0f},              // the sign of lane 2
    {0.0f, 0.0f, 0.0f, -0.0f},              // the sign of lane 3
    {-0.0f, 0.0f, -0.0f, 0.0f},             // the signs of lanes 0 and 2: the real parts of two points
}};

constexpr int32_t kRecordFloats = 24;
constexpr int32_t kRadix2RecordFloats = 8;
// The Sse2 first pass performs the size-16 stage itself from this size on (log2 n even).
constexpr int32_t kSse2FusedFrom = 16384;
// The Ssse3 and Sse42 kernels take the first four stages block by block above this size.
constexpr int32_t kBlockPoints = 2048;
// The Ssse3 and Sse42 first pass reads 32 contiguous bytes per quarter from this size on (aligned source).
constexpr int32_t kWideFirstPassFrom = 2048;

inline bool evenLog2(int32_t n) {
    return (n & 0x55555555) != 0;
}

inline bool aligned16(const void* p) {
    return (reinterpret_cast<uintptr_t>(p) & 15) == 0;
}

// ---- The 4-wide split layout ----

struct Split {
    __m128 re;
    __m128 im;
};

// Group g of an array starts at float 8g; the point p (a multiple of 4) at float 2p.
inline Split loadSplit(const float* p) {
    return {_mm_loadu_ps(p), _mm_loadu_ps(p + 4)};
}

inline void storeSplit(float* p, Split v) {
    _mm_storeu_ps(p, v.re);
    _mm_storeu_ps(p + 4, v.im);
}

inline void storeInterleaved(float* p, Split v) {
    _mm_storeu_ps(p, _mm_unpacklo_ps(v.re, v.im));
    _mm_storeu_ps(p + 4, _mm_unpackhi_ps(v.re, v.im));
}

// z times w (forward) or times conj(w) (inverse), each product rounded on its own.
template <bool kInverse>
inline Split twiddle(Split z, __m128 wr, __m128 wi) {
    const __m128 rr = _mm_mul_ps(z.re, wr);
    const __m128 ii = _mm_mul_ps(z.im, wi);
    const __m128 ir = _mm_mul_ps(z.im, wr);
    const __m128 ri = _mm_mul_ps(z.re, wi);
    if constexpr (kInverse) {
        return {_mm_add_ps(rr, ii), _mm_sub_ps(ir, ri)};
    } else {
        return {_mm_sub_ps(rr, ii), _mm_add_ps(ir, ri)};
    }
}

// The radix-4 butterfly on quarters whose twiddles are applied. j (C - D) is -i (C - D) forward, so
// (A - B) + j (C - D) has the real part (A - B).re + (C - D).im; the inverse flips the rotation.
template <bool kInverse>
inline void butterfly(Split (&q)[4]) {
    const __m128 sr = _mm_add_ps(q[0].re, q[1].re);
    const __m128 si = _mm_add_ps(q[0].im, q[1].im);
    const __m128 dr = _mm_sub_ps(q[0].re, q[1].re);
    const __m128 di = _mm_sub_ps(q[0].im, q[1].im);
    const __m128 tr = _mm_add_ps(q[2].re, q[3].re);
    const __m128 ti = _mm_add_ps(q[2].im, q[3].im);
    const __m128 ur = _mm_sub_ps(q[2].re, q[3].re);
    const __m128 ui = _mm_sub_ps(q[2].im, q[3].im);
    q[0] = {_mm_add_ps(sr, tr), _mm_add_ps(si, ti)};
    q[2] = {_mm_sub_ps(sr, tr), _mm_sub_ps(si, ti)};
    if constexpr (kInverse) {
        q[1] = {_mm_sub_ps(dr, ui), _mm_add_ps(di, ur)};
        q[3] = {_mm_add_ps(dr, ui), _mm_sub_ps(di, ur)};
    } else {
        q[1] = {_mm_add_ps(dr, ui), _mm_sub_ps(di, ur)};
        q[3] = {_mm_sub_ps(dr, ui), _mm_add_ps(di, ur)};
    }
}

// Four butterflies of a stage from one record: quarter 1 takes w^2k, quarter 2 w^k, quarter 3 w^3k.
template <bool kInverse>
inline void radix4Step(Split (&q)[4], const float* record) {
    q[1] = twiddle<kInverse>(q[1], _mm_loadu_ps(record + 8), _mm_loadu_ps(record + 12));
    q[2] = twiddle<kInverse>(q[2], _mm_loadu_ps(record), _mm_loadu_ps(record + 4));
    q[3] = twiddle<kInverse>(q[3], _mm_loadu_ps(record + 16), _mm_loadu_ps(record + 20));
    butterfly<kInverse>(q);
}

// One radix-4 stage of span L (a multiple of 4) in place over count consecutive groups of 4L points;
// every group reads the same L/4 records. Returns the records that follow the stage's.
template <bool kInverse>
const float* radix4Stage(float* data, int32_t span, int32_t count, const float* records) {
    const int64_t l = span;
    for (int32_t g = 0; g < count; ++g) {
        float* group = data + 8 * l * g;
        const float* w = records;
        for (int64_t k = 0; k < l; k += 4, w += kRecordFloats) {
            Split q[4];
            for (int t = 0; t < 4; ++t) {
                q[t] = loadSplit(group + 2 * (k + t * l));
            }
            radix4Step<kInverse>(q, w);
            for (int t = 0; t < 4; ++t) {
                storeSplit(group + 2 * (k + t * l), q[t]);
            }
        }
    }
    return records + kRecordFloats * (span / 4);
}

// The closing radix-4 stage over all n points (span n/4), from the split buffer into dst, interleaved or
// split. Each step reads its four groups before it writes them, so buf may be dst.
template <bool kInverse>
void lastRadix4(const float* buf, float* dst, int32_t n, const float* records, bool interleave) {
    const int64_t l = n / 4;
    const float* w = records;
    for (int64_t k = 0; k < l; k += 4, w += kRecordFloats) {
        Split q[4];
        for (int t = 0; t < 4; ++t) {
            q[t] = loadSplit(buf + 2 * (k + t * l));
        }
        radix4Step<kInverse>(q, w);
        for (int t = 0; t < 4; ++t) {
            if (interleave) {
                storeInterleaved(dst + 2 * (k + t * l), q[t]);
            } else {
                storeSplit(dst + 2 * (k + t * l), q[t]);
            }
        }
    }
}

// The closing radix-2 stage (span n/2): a = point k, b = point n/2 + k times v^k (v = e^(-2 pi i / n),
// conjugated for the inverse), then a + b and a - b.
template <bool kInverse>
void lastRadix2(const float* buf, float* dst, int32_t n, const float* records, bool interleave) {
    const int64_t l = n / 2;
    const float* w = records;
    for (int64_t k = 0; k < l; k += 4, w += kRadix2RecordFloats) {
        const Split a = loadSplit(buf + 2 * k);
        const Split b = twiddle<kInverse>(loadSplit(buf + 2 * (l + k)), _mm_loadu_ps(w), _mm_loadu_ps(w + 4));
        const Split sum = {_mm_add_ps(a.re, b.re), _mm_add_ps(a.im, b.im)};
        const Split difference = {_mm_sub_ps(a.re, b.re), _mm_sub_ps(a.im, b.im)};
        if (interleave) {
            storeInterleaved(dst + 2 * k, sum);
            storeInterleaved(dst + 2 * (l + k), difference);
        } else {
            storeSplit(dst + 2 * k, sum);
            storeSplit(dst + 2 * (l + k), difference);
        }
    }
}

// ---- First passes: 4-point transforms into split groups ----

// Two interleaved points in one register (real, imaginary of the first, then of the second); the
// callers' arrays need only 4-byte alignment, so 8-byte values go through memcpy.
inline __m128 loadTwoPoints(const float* first, const float* second) {
    double a;
    double b;
    std::memcpy(&a, first, sizeof a);
    std::memcpy(&b, second, sizeof b);
    return _mm_castpd_ps(_mm_set_pd(b, a));
}

// The 4-point transforms of two columns at once, each register holding one point of both: z0 .. z3 in
// decimation order (x[r], x[r + n/2], x[r + n/4], x[r + 3n/4] of each column). s0 = z0 + z1,
// d0 = z0 - z1, s1 = z2 + z3, d1 = z2 - z3; out0 = s0 + s1, out1 = d0 + j d1, out2 = s0 - s1,
// out3 = d0 - j d1. +i d1 is d1 with its parts exchanged and the new real parts negated (signs of lanes 0
// and 2). The first column's transform becomes split group a, the second's group b.
template <bool kInverse>
inline void dft4Pairs(__m128 z0, __m128 z1, __m128 z2, __m128 z3, __m128 realSigns, Split& a, Split& b) {
    const __m128 s0 = _mm_add_ps(z0, z1);
    const __m128 d0 = _mm_sub_ps(z0, z1);
    const __m128 s1 = _mm_add_ps(z2, z3);
    const __m128 d1 = _mm_sub_ps(z2, z3);
    const __m128 rotated = _mm_xor_ps(_mm_shuffle_ps(d1, d1, _MM_SHUFFLE(2, 3, 0, 1)), realSigns);
    __m128 o0 = _mm_add_ps(s0, s1);
    __m128 o1 = kInverse ? _mm_add_ps(d0, rotated) : _mm_sub_ps(d0, rotated);
    __m128 o2 = _mm_sub_ps(s0, s1);
    __m128 o3 = kInverse ? _mm_sub_ps(d0, rotated) : _mm_add_ps(d0, rotated);
    _MM_TRANSPOSE4_PS(o0, o1, o2, o3);
    a = {o0, o1};
    b = {o2, o3};
}

// The 4-point transforms of the neighbouring columns r and r + 1 (complex indices), read as one 16-byte
// load per quarter: into groups a (column r) and b (column r + 1).
template <bool kInverse>
inline void dft4Neighbours(const float* src, int64_t r, int32_t n, __m128 realSigns, Split& a, Split& b) {
    const float* p = src + 2 * r;
    const int64_t quarter = n / 2;  // floats
    dft4Pairs<kInverse>(_mm_loadu_ps(p), _mm_loadu_ps(p + 2 * quarter), _mm_loadu_ps(p + quarter),
                        _mm_loadu_ps(p + 3 * quarter), realSigns, a, b);
}

// Two 4-point transforms E (positions 8q .. 8q+3) and O (8q+4 .. 8q+7) joined into the 8-point transform
// of their group of eight: t = O[k] times the k-th eighth root, E + t and E - t.
template <bool kInverse>
inline void joinEighth(Split& e, Split& o, const FftKernelConstants& constants) {
    const Split t = twiddle<kInverse>(o, _mm_load_ps(constants.lanes[0]), _mm_load_ps(constants.lanes[1]));
    o = {_mm_sub_ps(e.re, t.re), _mm_sub_ps(e.im, t.im)};
    e = {_mm_add_ps(e.re, t.re), _mm_add_ps(e.im, t.im)};
}

// Gathering first pass in table order: step j takes the columns r = t[4j] and r + n/8 (that is t[4j + 2])
// and their right-hand neighbours, and fills the groups 2j, 2j + 1 (positions 8j .. 8j+7) and the same
// in the upper half (positions n/2 + 8j ..). With kJoin (log2 n odd) each of the two groups of eight
// becomes one 8-point transform.
template <bool kInverse, bool kJoin>
void firstPassNeighbours(const float* src, float* buf, int32_t n, const int32_t* table,
                         const FftKernelConstants& constants) {
    const __m128 realSigns = _mm_load_ps(constants.lanes[4]);
    const int32_t eighth = n / 8;
    for (int32_t j = 0; j < n / 16; ++j) {
        const int32_t r = table[4 * j];
        Split low0;
        Split high0;
        Split low1;
        Split high1;
        dft4Neighbours<kInverse>(src, r, n, realSigns, low0, high0);
        dft4Neighbours<kInverse>(src, r + eighth, n, realSigns, low1, high1);
        if constexpr (kJoin) {
            joinEighth<kInverse>(low0, low1, constants);
            joinEighth<kInverse>(high0, high1, constants);
        }
        float* low = buf + 16 * static_cast<int64_t>(j);
        float* high = low + 8 * static_cast<int64_t>(eighth);
        storeSplit(low, low0);
        storeSplit(low + 8, low1);
        storeSplit(high, high0);
        storeSplit(high + 8, high1);
    }
}

// Gathering first pass of the Ssse3 and Sse42 kernels for an aligned source of at least 2,048 points:
// step j reads the four points r = 2 t[4j] .. r + 3 at each quarter (32 contiguous bytes) and fills the
// groups j, n/8 + j (columns r, r + 1) and n/16 + j, 3n/16 + j (columns r + 2, r + 3).
template <bool kInverse>
void firstPassRuns(const float* src, float* buf, int32_t n, const int32_t* table, const FftKernelConstants& constants) {
    const __m128 realSigns = _mm_load_ps(constants.lanes[4]);
    const int64_t sixteenth = n / 16;
    for (int32_t j = 0; j < n / 16; ++j) {
        const int64_t r = 2 * static_cast<int64_t>(table[4 * j]);
        Split g[4];
        dft4Neighbours<kInverse>(src, r, n, realSigns, g[0], g[2]);
        dft4Neighbours<kInverse>(src, r + 2, n, realSigns, g[1], g[3]);
        for (int t = 0; t < 4; ++t) {
            storeSplit(buf + 8 * (j + t * sixteenth), g[t]);
        }
    }
}

// The Sse2 first pass from 16,384 points (log2 n even): entry m of the table gives the column
// c = t[m] / 2 of group m, read point by point; four consecutive groups are one group of 16, which the
// size-16 stage completes at once with the table's first record.
template <bool kInverse>
void firstPassSixteens(const float* src, float* buf, int32_t n, const int32_t* table, const float* record,
                       const FftKernelConstants& constants) {
    const __m128 realSigns = _mm_load_ps(constants.lanes[4]);
    const int64_t quarter = n / 2;  // floats
    for (int32_t p = 0; p < n / 16; ++p) {
        Split q[4];
        for (int t = 0; t < 4; t += 2) {
            const float* a = src + table[4 * p + t];  // float offset 2c
            const float* b = src + table[4 * p + t + 1];
            dft4Pairs<kInverse>(loadTwoPoints(a, b), loadTwoPoints(a + 2 * quarter, b + 2 * quarter),
                                loadTwoPoints(a + quarter, b + quarter),
                                loadTwoPoints(a + 3 * quarter, b + 3 * quarter), realSigns, q[t], q[t + 1]);
        }
        radix4Step<kInverse>(q, record);
        for (int t = 0; t < 4; ++t) {
            storeSplit(buf + 32 * static_cast<int64_t>(p) + 8 * t, q[t]);
        }
    }
}

// First passes of the Sse2 radix passes on data already in bit-reversed order, 8-byte loads of
// consecutive points: groups of eight (4-point transforms and the eighth-root join, log2 n odd) or of
// 16 (4-point transforms and the size-16 stage). Each group is read completely before it is written, so
// data may be buf.
template <bool kInverse>
void firstPassEights(const float* data, float* buf, int32_t n, const FftKernelConstants& constants) {
    const __m128 realSigns = _mm_load_ps(constants.lanes[4]);
    for (int64_t p = 0; p < n / 8; ++p) {
        const float* z = data + 16 * p;
        Split e;
        Split o;
        dft4Pairs<kInverse>(loadTwoPoints(z, z + 8), loadTwoPoints(z + 2, z + 10), loadTwoPoints(z + 4, z + 12),
                            loadTwoPoints(z + 6, z + 14), realSigns, e, o);
        joinEighth<kInverse>(e, o, constants);
        storeSplit(buf + 16 * p, e);
        storeSplit(buf + 16 * p + 8, o);
    }
}

template <bool kInverse>
void firstPassSixteensInOrder(const float* data, float* buf, int32_t n, const float* record,
                              const FftKernelConstants& constants) {
    const __m128 realSigns = _mm_load_ps(constants.lanes[4]);
    for (int64_t p = 0; p < n / 16; ++p) {
        const float* z = data + 32 * p;
        Split q[4];
        for (int t = 0; t < 4; t += 2) {
            const float* a = z + 8 * t;
            const float* b = a + 8;
            dft4Pairs<kInverse>(loadTwoPoints(a, b), loadTwoPoints(a + 2, b + 2), loadTwoPoints(a + 4, b + 4),
                                loadTwoPoints(a + 6, b + 6), realSigns, q[t], q[t + 1]);
        }
        radix4Step<kInverse>(q, record);
        for (int t = 0; t < 4; ++t) {
            storeSplit(buf + 32 * p + 8 * t, q[t]);
        }
    }
}

// ---- The Sse2 kernels ----

// The radix-4 stages from span L up to, not including, the closing one of span n/4, in place.
template <bool kInverse>
const float* middleStages(float* buf, int32_t n, int32_t span, const float* records) {
    for (; 4 * span < n; span *= 4) {
        records = radix4Stage<kInverse>(buf, span, n / (4 * span), records);
    }
    return records;
}

// The whole transform of n = 64 .. 16,384 points in natural order. The working buffer is dst when dst
// is 16-byte aligned and not the source, otherwise work, so an in-place call keeps its input until the
// first pass has read it.
template <bool kInverse>
void inCacheSse2(const float* src, float* dst, int32_t n, const float* twiddles, const int32_t* table, float* work,
                 const FftKernelConstants& constants) {
    float* buf = src != dst && aligned16(dst) ? dst : work;
    const float* w = twiddles;
    int32_t span;
    if (!evenLog2(n)) {
        firstPassNeighbours<kInverse, true>(src, buf, n, table, constants);
        span = 8;
    } else if (n < kSse2FusedFrom) {
        firstPassNeighbours<kInverse, false>(src, buf, n, table, constants);
        span = 4;
    } else {
        firstPassSixteens<kInverse>(src, buf, n, table, w, constants);
        w += kRecordFloats;
        span = 16;
    }
    w = middleStages<kInverse>(buf, n, span, w);
    lastRadix4<kInverse>(buf, dst, n, w, true);
}

// The stages of data already in bit-reversed order (n >= 64), in place; work only for data that is not
// 16-byte aligned. flag 1 leaves the result interleaved, any other value in the split layout.
template <bool kInverse>
void radix4PassesSse2(float* data, int32_t n, const float* twiddles, float* work, int32_t flag,
                      const FftKernelConstants& constants) {
    float* buf = aligned16(data) ? data : work;
    const float* w = twiddles;
    int32_t span;
    if (!evenLog2(n)) {
        firstPassEights<kInverse>(data, buf, n, constants);
        span = 8;
    } else {
        firstPassSixteensInOrder<kInverse>(data, buf, n, w, constants);
        w += kRecordFloats;
        span = 16;
    }
    w = middleStages<kInverse>(buf, n, span, w);
    lastRadix4<kInverse>(buf, data, n, w, flag == 1);
}

// ---- The Ssse3 and Sse42 kernels ----

// The closing stage over all n points: radix-4 when 4L = n, radix-2 when 2L = n.
template <bool kInverse>
void lastStageSplit(const float* buf, float* dst, int32_t n, int32_t span, const float* records, bool interleave) {
    if (4 * span == n) {
        lastRadix4<kInverse>(buf, dst, n, records, interleave);
    } else {
        lastRadix2<kInverse>(buf, dst, n, records, interleave);
    }
}

// The whole transform of n = 64 .. 131,072 points. Up to 2,048 points the stages sweep the whole buffer;
// above, the spans 4 .. 256 run block by block over 2,048 points (16 KiB, each block from the table's
// first record), and only the later spans sweep the whole buffer.
template <bool kInverse>
void inCacheSplit(const float* src, float* dst, int32_t n, const float* twiddles, const int32_t* table, float* work,
                  const FftKernelConstants& constants) {
    float* buf = src != dst && aligned16(dst) ? dst : work;
    if (aligned16(src) && n >= kWideFirstPassFrom) {
        firstPassRuns<kInverse>(src, buf, n, table, constants);
    } else {
        firstPassNeighbours<kInverse, false>(src, buf, n, table, constants);
    }
    const float* w = twiddles;
    int32_t span = 4;
    int32_t count = n / 16;
    if (n > kBlockPoints) {
        for (int64_t b = 0; b < n / kBlockPoints; ++b) {
            w = twiddles;
            for (span = 4; span < kBlockPoints / 4; span *= 4) {
                w = radix4Stage<kInverse>(buf + 2 * kBlockPoints * b, span, kBlockPoints / (4 * span), w);
            }
        }
        count = n / (4 * span);  // span 1,024
    }
    for (; count >= 2; span *= 4, count /= 4) {
        w = radix4Stage<kInverse>(buf, span, count, w);
    }
    lastStageSplit<kInverse>(buf, dst, n, span, w, true);
}

}  // namespace sseincache
}  // namespace
