#pragma once

// Block FFTs of the large-order transforms on the Ssse3 and Sse42 levels (both compile this same code):
// n = 2^m points (m >= 5) already in bit-reversed order in, their complete DFT in natural order out, in
// the 4-wide split layout (flag 0, what the large-order paths ask for) or as interleaved pairs (flag 1).
//
// A first pass turns every 16 consecutive points into a 16-point transform (four 4-point transforms
// and a radix-4 step of span 4); radix-4 stages follow in place on the working array; a last radix-4
// stage (m even) or radix-2 stage (m odd) writes the block. Above 2,048 points the first pass and the
// stages of spans 16 to 256 run block by block over 2,048 points (16 KiB) before the later stages sweep
// the whole array.
//
// Twiddles (the record's table built for this n): for each radix-4 span L = 4, 16, .. with 4L <= n, L/4
// records of 24 floats (cos, -sin of theta, 2 theta, 3 theta for k = 4q .. 4q+3, theta = 2 pi k / 4L,
// four lanes each); for odd m then n/8 records of 8 floats (cos, -sin of 2 pi k / n) for the radix-2
// stage. Only SSE and SSE2 instructions; separate multiplies and adds.

#include <immintrin.h>

#include <cstdint>

#include "fft/levels/ColumnRadix4.h"

namespace {
namespace sseblock {

using Lanes = columns::Sse<true>;
using Quad = columns::Split<Lanes>;

constexpr int32_t kBlockPoints = 2048;
constexpr int32_t kRecordFloats = 24;

// Four 4-point transforms of consecutive points and the radix-4 step of span 4 over them: 16 points
// from src (any alignment) into four 4-wide split groups of dst (16-byte aligned; may be src).
template <bool kInverse>
void firstPass(const float* src, float* dst, int32_t points, const float* records) {
    for (int32_t step = 0; step < points; step += 16) {
        const float* p = src + 2 * static_cast<int64_t>(step);
        _mm_prefetch(reinterpret_cast<const char*>(p) + 256, _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(p) + 320, _MM_HINT_T0);
        // re[q], im[q]: the four points of quadruple q; then transposed to lanes over quadruples.
        __m128 re[4];
        __m128 im[4];
        for (int q = 0; q < 4; ++q) {
            const __m128 a = _mm_loadu_ps(p + 8 * q);
            const __m128 b = _mm_loadu_ps(p + 8 * q + 4);
            re[q] = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
            im[q] = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        }
        _MM_TRANSPOSE4_PS(re[0], re[1], re[2], re[3]);
        _MM_TRANSPOSE4_PS(im[0], im[1], im[2], im[3]);
        // The bit-reversed quadruple (y0, y1, y2, y3) holds the sequence (y0, y2, y1, y3): Y0 = (y0 + y1)
        // + (y2 + y3), Y2 = (y0 + y1) - (y2 + y3), Y1 and Y3 = (y0 - y1) -+ i (y2 - y3) forward.
        const Quad y0 = {re[0], im[0]};
        const Quad y1 = {re[1], im[1]};
        const Quad y2 = {re[2], im[2]};
        const Quad y3 = {re[3], im[3]};
        const Quad s01 = columns::plus(y0, y1);
        const Quad d01 = columns::minus(y0, y1);
        const Quad s23 = columns::plus(y2, y3);
        const Quad d23 = columns::minus(y2, y3);
        Quad q[4];
        q[0] = columns::plus(s01, s23);
        q[2] = columns::minus(s01, s23);
        columns::rotateJoin<Lanes, kInverse>(d01, d23, q[1], q[3]);
        // Back to lanes over the outputs k: quadruple j becomes quarter j of the 16-point block.
        _MM_TRANSPOSE4_PS(q[0].re, q[1].re, q[2].re, q[3].re);
        _MM_TRANSPOSE4_PS(q[0].im, q[1].im, q[2].im, q[3].im);
        columns::radix4<Lanes, kInverse>(q, records);
        float* out = dst + 2 * static_cast<int64_t>(step);
        for (int j = 0; j < 4; ++j) {
            columns::storeSplit<Lanes>(out + 8 * j, q[j]);
        }
    }
}

// A radix-4 stage of span L over count groups of 4L points in place; returns the records after it.
template <bool kInverse>
const float* stage(float* data, int32_t span, int32_t count, const float* records) {
    columns::fullPass<Lanes, kInverse>(data, span, count, records);
    return records + 6 * static_cast<int64_t>(span);
}

// Four split values to dst: interleaved pairs or the split form, aligned stores when dst allows.
inline void storeOut(float* p, Quad z, bool interleave, bool aligned) {
    const __m128 a = interleave ? _mm_unpacklo_ps(z.re, z.im) : z.re;
    const __m128 b = interleave ? _mm_unpackhi_ps(z.re, z.im) : z.im;
    if (aligned) {
        _mm_store_ps(p, a);
        _mm_store_ps(p + 4, b);
    } else {
        _mm_storeu_ps(p, a);
        _mm_storeu_ps(p + 4, b);
    }
}

// The closing stage over all n points, from the split working array to dst (may be the same array):
// radix-4 when 4L = n, radix-2 when 2L = n. Every step reads its inputs before it stores.
template <bool kInverse>
void lastStage(const float* work, float* dst, int32_t n, int32_t span, const float* records, bool interleave) {
    const bool aligned = (reinterpret_cast<uintptr_t>(dst) & 15) == 0;
    const int64_t quarter = 2 * static_cast<int64_t>(span);  // floats
    if (4 * span == n) {
        for (int32_t k = 0; k < span; k += 4) {
            Quad q[4];
            for (int i = 0; i < 4; ++i) {
                q[i] = columns::loadSplit<Lanes>(work + 2 * k + i * quarter);
            }
            columns::radix4<Lanes, kInverse>(q, records + 6 * k);
            for (int i = 0; i < 4; ++i) {
                storeOut(dst + 2 * k + i * quarter, q[i], interleave, aligned);
            }
        }
        return;
    }
    for (int32_t k = 0; k < span; k += 4) {
        const Quad a = columns::loadSplit<Lanes>(work + 2 * k);
        const Quad b = columns::multiply<Lanes, kInverse>(columns::loadSplit<Lanes>(work + 2 * k + quarter),
                                                          columns::loadSplit<Lanes>(records + 2 * k));
        storeOut(dst + 2 * k, columns::plus(a, b), interleave, aligned);
        storeOut(dst + 2 * k + quarter, columns::minus(a, b), interleave, aligned);
    }
}

// The block FFT. The working array is the block itself when it is 16-byte aligned (all in place), else
// the caller's work (8n bytes, 16-byte aligned), read by the last stage only.
template <bool kInverse>
void block(float* data, int32_t n, const float* twiddles, float* work, int32_t flag) {
    float* w = (reinterpret_cast<uintptr_t>(data) & 15) == 0 ? data : work;
    const float* records = twiddles + kRecordFloats;
    int32_t span = 16;
    if (n <= kBlockPoints) {
        firstPass<kInverse>(data, w, n, twiddles);
        for (int32_t count = n / 64; count >= 2; count /= 4, span *= 4) {
            records = stage<kInverse>(w, span, count, records);
        }
    } else {
        for (int32_t b = 0; b < n; b += kBlockPoints) {
            float* part = w + 2 * static_cast<int64_t>(b);
            firstPass<kInverse>(data + 2 * static_cast<int64_t>(b), part, kBlockPoints, twiddles);
            records = twiddles + kRecordFloats;
            records = stage<kInverse>(part, 16, 32, records);
            records = stage<kInverse>(part, 64, 8, records);
            records = stage<kInverse>(part, 256, 2, records);
        }
        span = 1024;
        for (int32_t count = n / 4096; count >= 2; count /= 4, span *= 4) {
            records = stage<kInverse>(w, span, count, records);
        }
    }
    lastStage<kInverse>(w, data, n, span, records, flag == 1);
}

}  // namespace sseblock
}  // namespace
