#pragma once

// Tile moves of the large-order transforms: a gather copies rows x cols complex values whose rows lie
// stride values apart into a contiguous tile (row after row); a scatter copies a tile back, either as it
// is or turning each group of the level's split layout (V real parts, then V imaginary parts) into V
// interleaved pairs. Pure moves, no arithmetic; the values between the end of a row and the next row
// start are never touched. Internal linkage: each level compiles its own copy.

#include <immintrin.h>

#include <cstdint>

namespace {
namespace tiles {

// ---- 128-bit levels: 8 values (64 bytes) per step; tile 16-byte aligned, stride even ----

// The source is read with aligned loads when its base is 16-byte aligned (then every row is, the stride
// being even), else unaligned; the choice is made once.
inline void gather128(const float* src, float* tile, int32_t stride, int32_t rows, int32_t cols) {
    const bool aligned = (reinterpret_cast<uintptr_t>(src) & 15) == 0;
    for (int32_t r = 0; r < rows; ++r) {
        const float* in = src + 2 * static_cast<int64_t>(stride) * r;
        float* out = tile + 2 * static_cast<int64_t>(cols) * r;
        for (int32_t c = 0; c < cols; c += 8) {
            const float* p = in + 2 * c;
            __m128 v[4];
            for (int i = 0; i < 4; ++i) {
                v[i] = aligned ? _mm_load_ps(p + 4 * i) : _mm_loadu_ps(p + 4 * i);
            }
            for (int i = 0; i < 4; ++i) {
                _mm_store_ps(out + 2 * c + 4 * i, v[i]);
            }
        }
    }
}

// Four values (re0 re1 im0 im1 ...) or pairs, stored at p: aligned 16-byte stores, or 8-byte halves.
inline void store128(float* p, __m128 v, bool aligned) {
    if (aligned) {
        _mm_store_ps(p, v);
    } else {
        _mm_storel_pi(reinterpret_cast<__m64*>(p), v);
        _mm_storeh_pi(reinterpret_cast<__m64*>(p + 2), v);
    }
}

inline void scatter128(float* dst, const float* tile, int32_t stride, int32_t rows, int32_t cols, int32_t interleave) {
    const bool aligned = (reinterpret_cast<uintptr_t>(dst) & 15) == 0;
    for (int32_t r = 0; r < rows; ++r) {
        const float* in = tile + 2 * static_cast<int64_t>(cols) * r;
        float* out = dst + 2 * static_cast<int64_t>(stride) * r;
        for (int32_t c = 0; c < cols; c += 8) {
            const float* p = in + 2 * c;
            float* q = out + 2 * c;
            for (int g = 0; g < 2; ++g) {
                const __m128 a = _mm_load_ps(p + 8 * g);
                const __m128 b = _mm_load_ps(p + 8 * g + 4);
                if (interleave != 0) {
                    // (re0..re3), (im0..im3) -> (re0 im0 re1 im1), (re2 im2 re3 im3)
                    store128(q + 8 * g, _mm_unpacklo_ps(a, b), aligned);
                    store128(q + 8 * g + 4, _mm_unpackhi_ps(a, b), aligned);
                } else {
                    store128(q + 8 * g, a, aligned);
                    store128(q + 8 * g + 4, b, aligned);
                }
            }
        }
    }
}

#ifdef __AVX__

// ---- 256-bit levels: no alignment requirement ----

// 16 values (128 bytes) per step: eight 16-byte loads joined in pairs into four 32-byte stores.
inline void gather256(const float* src, float* tile, int32_t stride, int32_t rows, int32_t cols) {
    for (int32_t r = 0; r < rows; ++r) {
        const float* in = src + 2 * static_cast<int64_t>(stride) * r;
        float* out = tile + 2 * static_cast<int64_t>(cols) * r;
        for (int32_t c = 0; c < cols; c += 16) {
            const float* p = in + 2 * c;
            __m128 v[8];
            for (int i = 0; i < 8; ++i) {
                v[i] = _mm_loadu_ps(p + 4 * i);
            }
            for (int i = 0; i < 4; ++i) {
                const __m256 joined = _mm256_insertf128_ps(_mm256_castps128_ps256(v[2 * i]), v[2 * i + 1], 1);
                _mm256_storeu_ps(out + 2 * c + 8 * i, joined);
            }
        }
    }
}

// 8 values per step: 32-byte loads from the tile, 16-byte stores to the rows.
inline void scatter256(float* dst, const float* tile, int32_t stride, int32_t rows, int32_t cols, int32_t interleave) {
    for (int32_t r = 0; r < rows; ++r) {
        const float* in = tile + 2 * static_cast<int64_t>(cols) * r;
        float* out = dst + 2 * static_cast<int64_t>(stride) * r;
        for (int32_t c = 0; c < cols; c += 8) {
            const __m256 a = _mm256_loadu_ps(in + 2 * c);
            const __m256 b = _mm256_loadu_ps(in + 2 * c + 8);
            float* q = out + 2 * c;
            if (interleave != 0) {
                const __m256 lo = _mm256_unpacklo_ps(a, b);  // pairs 0, 1 | 4, 5
                const __m256 hi = _mm256_unpackhi_ps(a, b);  // pairs 2, 3 | 6, 7
                _mm_storeu_ps(q, _mm256_castps256_ps128(lo));
                _mm_storeu_ps(q + 4, _mm256_castps256_ps128(hi));
                _mm_storeu_ps(q + 8, _mm256_extractf128_ps(lo, 1));
                _mm_storeu_ps(q + 12, _mm256_extractf128_ps(hi, 1));
            } else {
                _mm_storeu_ps(q, _mm256_castps256_ps128(a));
                _mm_storeu_ps(q + 4, _mm256_extractf128_ps(a, 1));
                _mm_storeu_ps(q + 8, _mm256_castps256_ps128(b));
                _mm_storeu_ps(q + 12, _mm256_extractf128_ps(b, 1));
            }
        }
    }
}

#endif

}  // namespace tiles
}  // namespace
