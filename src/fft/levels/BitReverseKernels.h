#pragma once

// The bit-reversal permutations of the vector levels: element k of an array of n = 2^m complex values
// (8 bytes each, moved as units, never computed on) goes to position rev_m(k). Shared by the level
// translation units with internal linkage; the routine is the same on every level (16-byte moves only).
//
// Whole arrays are viewed as four quarters of n/4 elements, each quarter as n/16 blocks of four: element
// (q, P, j) = q n/4 + 4P + j has the reversed position (rev2(j), rev_(m-4)(P), rev2(q)). So the 16 elements
// of block P in the four quarters go, as a 4 x 4 transposition with both indices reversed, to block
// R = rev_(m-4)(P), which the vector bit-reversal list gives as t[P] / 8 (t[P] = 2 rev_(m-2)(P)).
//
// A tile of n = 2^p elements is viewed as two halves, each as n/4 pairs of neighbours: element (h, i, e) =
// h n/2 + 2i + e goes to (e, rev_(p-2)(i), h). Its swap list holds, as float offsets 4i, the pairs (i, j)
// with j = rev(i) > i, a 0, the fixed points i = rev(i) > 0 and a final 0.

#include <immintrin.h>

#include <cstdint>

namespace {
namespace bitperm {

// Four neighbouring elements as two 16-byte vectors: elements 0, 1 and elements 2, 3.
struct Row {
    __m128 lo;
    __m128 hi;
};

inline Row loadRow(const float* p) {
    return {_mm_loadu_ps(p), _mm_loadu_ps(p + 4)};
}

inline void storeRow(float* p, Row r) {
    _mm_storeu_ps(p, r.lo);
    _mm_storeu_ps(p + 4, r.hi);
}

// (a0, b0) and (a1, b1) from the element pairs (a0, a1) and (b0, b1).
inline __m128 firstElements(__m128 a, __m128 b) {
    return _mm_movelh_ps(a, b);
}

inline __m128 secondElements(__m128 a, __m128 b) {
    return _mm_movehl_ps(b, a);
}

// out[rev2(j)][rev2(q)] = in[q][j] for the 4 x 4 elements of one block in the four quarters.
inline void transposeReversed(const Row (&in)[4], Row (&out)[4]) {
    out[0] = {firstElements(in[0].lo, in[2].lo), firstElements(in[1].lo, in[3].lo)};
    out[2] = {secondElements(in[0].lo, in[2].lo), secondElements(in[1].lo, in[3].lo)};
    out[1] = {firstElements(in[0].hi, in[2].hi), firstElements(in[1].hi, in[3].hi)};
    out[3] = {secondElements(in[0].hi, in[2].hi), secondElements(in[1].hi, in[3].hi)};
}

inline void loadBlock(const float* data, int64_t quarterFloats, int32_t block, Row (&rows)[4]) {
    for (int q = 0; q < 4; ++q) {
        rows[q] = loadRow(data + q * quarterFloats + 8 * static_cast<int64_t>(block));
    }
}

inline void storeBlock(float* data, int64_t quarterFloats, int32_t block, const Row (&rows)[4]) {
    for (int q = 0; q < 4; ++q) {
        storeRow(data + q * quarterFloats + 8 * static_cast<int64_t>(block), rows[q]);
    }
}

// In place, n >= 16: each block pair is read completely before either is written; a block that is its
// own partner is permuted within itself. Below 16 elements nothing moves.
inline void inPlace(float* data, int32_t n, const int32_t* table) {
    const int64_t quarter = n / 2;  // floats
    for (int32_t p = n / 16 - 1; p >= 0; --p) {
        const int32_t r = table[p] / 8;
        if (r < p) {
            continue;
        }
        Row a[4];
        Row out[4];
        loadBlock(data, quarter, p, a);
        if (r == p) {
            transposeReversed(a, out);
            storeBlock(data, quarter, p, out);
            continue;
        }
        Row b[4];
        loadBlock(data, quarter, r, b);
        transposeReversed(a, out);
        storeBlock(data, quarter, r, out);
        transposeReversed(b, out);
        storeBlock(data, quarter, p, out);
    }
}

// dst[k] = src[rev_m(k)], n >= 16, distinct arrays. Up to 32,768 elements the source is read from the
// end to the front; above, the destination is written from the front to the end (one block of each
// quarter per step), so a large copy streams into its destination.
inline void copy(const float* src, float* dst, int32_t n, const int32_t* table) {
    constexpr int32_t kSourceOrderUpTo = 32768;
    const int64_t quarter = n / 2;
    Row in[4];
    Row out[4];
    if (n > kSourceOrderUpTo) {
        for (int32_t p = 0; p < n / 16; ++p) {
            loadBlock(src, quarter, table[p] / 8, in);
            transposeReversed(in, out);
            storeBlock(dst, quarter, p, out);
        }
        return;
    }
    for (int32_t p = n / 16 - 1; p >= 0; --p) {
        loadBlock(src, quarter, p, in);
        transposeReversed(in, out);
        storeBlock(dst, quarter, table[p] / 8, out);
    }
}

// One tile of n = 2^p elements in place through its swap list; nothing below 4 elements.
inline void tile(float* data, int32_t n, const int32_t* swapList) {
    if (n < 4) {
        return;
    }
    float* upper = data + n;  // element n/2
    // Pair i of both halves: (0, i, e) and (1, i, e) go to (e, j, 0) and (e, j, 1).
    auto moveTo = [&](__m128 low, __m128 high, int32_t to) {
        _mm_storeu_ps(data + to, firstElements(low, high));
        _mm_storeu_ps(upper + to, secondElements(low, high));
    };
    const int32_t* w = swapList;
    for (; w[0] != 0; w += 2) {
        const int32_t i = w[0];
        const int32_t j = w[1];
        const __m128 ai = _mm_loadu_ps(data + i);
        const __m128 bi = _mm_loadu_ps(upper + i);
        const __m128 aj = _mm_loadu_ps(data + j);
        const __m128 bj = _mm_loadu_ps(upper + j);
        moveTo(ai, bi, j);
        moveTo(aj, bj, i);
    }
    // Pair 0 and the fixed points keep their place; only their (0, i, 1) and (1, i, 0) exchange.
    int32_t i = 0;
    do {
        moveTo(_mm_loadu_ps(data + i), _mm_loadu_ps(upper + i), i);
        i = *++w;
    } while (i != 0);
}

}  // namespace bitperm
}  // namespace
