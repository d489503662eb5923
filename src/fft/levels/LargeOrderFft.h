#pragma once

// The large-order complex FFT of the vector levels, both directions: n = 2^m points past the level's
// in-cache range. One bit reversal of the whole array (through 64 x 64 tiles from the level's tiled
// order on), then the four-step scheme: R = 2^s rows of L = 2^(m-s) points, each transformed by the
// level's block FFT into its split layout (or, for a row above the level's block limit, by the same
// scheme one depth further), then s/2 radix-4 column passes per group of W = 2^(B-s) columns, gathered
// into the work buffer with the four-step twiddles folded into the passes, and scattered back (as pairs
// at depth 0, still split below).
//
// The scheme is plain orchestration: it calls every kernel through the level's routine table, so the
// same code serves every level. Scaling, when the record asks for it, happens once per value: on each
// innermost row right after its block FFT.
//
// Work buffer (64-byte aligned, the record's workBufferSize): the two 32 KiB tiles of the tiled bit
// reversal, the column tile of 2^B points, and the block FFTs' own scratch, one after another.

#include <cstdint>

#include "fft/FftInternal.h"

namespace {
namespace largeorder {

// What sets a level's large-order scheme apart: its thresholds and kernels.
struct LevelRoutines {
    int32_t level;           // row of the split tables
    int32_t tiledFromM;      // first complex order whose bit reversal goes through tiles
    int32_t rowLimitM;       // rows of a higher order are split again one depth further
    int32_t copyFirstFromM;  // out of place from this order: copy the source, then reverse in place
    int32_t copyChunkM;      // the copy's pieces: 2^copyChunkM points
    void (*bitReverseInPlace)(float* data, int32_t n, const int32_t* table);
    // Null: the out-of-place reversal below the tiled order copies, then reverses in place.
    void (*bitReverseCopy)(const float* src, float* dst, int32_t n, const int32_t* table);
    void (*tileBitReverse)(float* tile, int32_t n, const int32_t* swapList);
    void (*gather)(const float* src, float* tile, int32_t stride, int32_t rows, int32_t cols);
    void (*scatter)(float* dst, const float* tile, int32_t stride, int32_t rows, int32_t cols, int32_t interleave);
    void (*blockForward)(float* data, int32_t n, const float* twiddles, float* work, int32_t interleave);
    void (*blockInverse)(float* data, int32_t n, const float* twiddles, float* work, int32_t interleave);
    void (*columnForward)(float* data, float* dst, int32_t o, int32_t count, const float* twiddles);
    void (*columnInverse)(float* data, float* dst, int32_t o, int32_t count, const float* twiddles);
    FftStatus (*scale)(float factor, float* data, int32_t count);
    FftStatus (*copyBytes)(const uint8_t* src, uint8_t* dst, int32_t n);
};

// The record holds the column twiddles of three depths; the split tables never go deeper than two.
constexpr int32_t kDepths = 3;
constexpr int32_t kTileOrder = 6;
constexpr int32_t kTileSide = int32_t{1} << kTileOrder;
constexpr int32_t kTilePoints = kTileSide * kTileSide;
constexpr int64_t kTileFloats = 2 * kTilePoints;

// The tiled bit reversal. Viewed as 64 rows of n/64 points, tile k (columns 64k .. 64k + 63 of every row)
// goes whole to the place of tile rev(k), its 4,096 points reversed among themselves. rows: the table's
// row list (64 rev(k) per tile), followed by the in-tile swap list. In place, each pair of tiles is
// exchanged when its lower tile comes up; out of place, every destination tile is gathered straight from
// its source tile.
inline void tiledBitReverse(const LevelRoutines& level, const float* src, float* dst, int32_t m,
                            const int32_t* rows, float* work) {
    const int32_t n = int32_t{1} << m;
    const int32_t stride = n / kTileSide;
    const int32_t tiles = n / kTilePoints;
    const int32_t* swapList = rows + tiles;
    float* a = work;
    float* b = work + kTileFloats;
    for (int32_t k = 0; k < tiles; ++k) {
        const int64_t here = static_cast<int64_t>(kTileSide) * k;
        const int64_t there = rows[k];
        if (src != dst) {
            level.gather(src + 2 * there, a, stride, kTileSide, kTileSide);
            level.tileBitReverse(a, kTilePoints, swapList);
            level.scatter(dst + 2 * here, a, stride, kTileSide, kTileSide, 0);
        } else if (here < there) {
            level.gather(dst + 2 * here, a, stride, kTileSide, kTileSide);
            level.gather(dst + 2 * there, b, stride, kTileSide, kTileSide);
            level.tileBitReverse(a, kTilePoints, swapList);
            level.tileBitReverse(b, kTilePoints, swapList);
            level.scatter(dst + 2 * there, a, stride, kTileSide, kTileSide, 0);
            level.scatter(dst + 2 * here, b, stride, kTileSide, kTileSide, 0);
        } else if (here == there) {
            level.gather(dst + 2 * here, a, stride, kTileSide, kTileSide);
            level.tileBitReverse(a, kTilePoints, swapList);
            level.scatter(dst + 2 * here, a, stride, kTileSide, kTileSide, 0);
        }
    }
}

// dst = src in bit-reversed order (src may be dst).
inline void bitReverse(const LevelRoutines& level, const FftRealSpec* spec, const float* src, float* dst, int32_t m,
                       float* work) {
    const int32_t n = int32_t{1} << m;
    const int32_t* table = fftSpecTable<int32_t>(spec, spec->bitReverseTable);
    const bool tiled = m >= level.tiledFromM;
    const bool copyFirst = tiled ? m >= level.copyFirstFromM : level.bitReverseCopy == nullptr;
    if (src != dst && copyFirst) {
        // Copy first (pieces whose byte count fits the copy routine), then reverse in place.
        const int64_t piece = int64_t{1} << (m < level.copyChunkM ? m : level.copyChunkM);
        for (int64_t done = 0; done < n; done += piece) {
            level.copyBytes(reinterpret_cast<const uint8_t*>(src + 2 * done),
                            reinterpret_cast<uint8_t*>(dst + 2 * done), static_cast<int32_t>(8 * piece));
        }
        src = dst;
    }
    if (tiled) {
        tiledBitReverse(level, src, dst, m, table, work);
    } else if (src == dst) {
        level.bitReverseInPlace(dst, n, table);
    } else {
        level.bitReverseCopy(src, dst, n, table);
    }
}

// The four-step scheme on 2^k points at data, already in bit-reversed order, at the given depth; the
// result in natural order, as pairs at depth 0 and in the split layout below.
template <bool kInverse>
void fourStep(const LevelRoutines& level, const FftRealSpec* spec, float* data, int32_t k, int32_t depth,
              float* work) {
    const int32_t s = fftSplitOrderTable[level.level][k];
    const int32_t rows = int32_t{1} << s;
    const int32_t rowOrder = k - s;
    const int32_t rowPoints = int32_t{1} << rowOrder;
    const int32_t cols = int32_t{1} << (fftBlockOrderTable[level.level][k] - s);
    const bool scaled = (kInverse ? spec->inverseScaled : spec->forwardScaled) != 0;
    const float* twiddles = fftSpecTable<float>(spec, spec->twiddles);
    for (int32_t r = 0; r < rows; ++r) {
        float* row = data + 2 * static_cast<int64_t>(rowPoints) * r;
        if (rowOrder > level.rowLimitM && depth + 1 < kDepths) {
            fourStep<kInverse>(level, spec, row, rowOrder, depth + 1, work);
        } else {
            (kInverse ? level.blockInverse : level.blockForward)(row, rowPoints, twiddles, work, 0);
            if (scaled) {
                level.scale(spec->scale, row, 2 * rowPoints);
            }
        }
    }
    // One stream of column twiddles for all groups and passes of this depth, read in order.
    const float* tw = fftSpecTable<float>(spec, spec->stageMatrices[depth]);
    const auto column = kInverse ? level.columnInverse : level.columnForward;
    for (int32_t c0 = 0; c0 < rowPoints; c0 += cols) {
        level.gather(data + 2 * static_cast<int64_t>(c0), work, rowPoints, rows, cols);
        for (int32_t count = rows / 4, o = cols; count >= 1; count /= 4, o *= 4) {
            column(work, work, o, count, tw);
            tw += count > 1 ? 6 * static_cast<int64_t>(o) : 2 * static_cast<int64_t>(o);
        }
        level.scatter(data + 2 * static_cast<int64_t>(c0), work, rowPoints, rows, cols, depth == 0 ? 1 : 0);
    }
}

// dst = the DFT of the 2^m points of src (src may be dst; otherwise src is left as it was).
inline void forward(const LevelRoutines& level, const FftRealSpec* spec, const float* src, float* dst, int32_t m,
                    uint8_t* work) {
    float* w = reinterpret_cast<float*>(work);
    bitReverse(level, spec, src, dst, m, w);
    fourStep<false>(level, spec, dst, m, 0, w);
}

// data = the inverse DFT of its 2^m points, in place.
inline void inverse(const LevelRoutines& level, const FftRealSpec* spec, float* data, int32_t m, uint8_t* work) {
    float* w = reinterpret_cast<float*>(work);
    bitReverse(level, spec, data, data, m, w);
    fourStep<true>(level, spec, data, m, 0, w);
}

// One row of 2^k points below the top, already bit-reversed: its transform in the split layout.
template <bool kInverse>
void step(const LevelRoutines& level, const FftRealSpec* spec, float* data, int32_t k, int32_t depth, uint8_t* work) {
    fourStep<kInverse>(level, spec, data, k, depth, reinterpret_cast<float*>(work));
}

}  // namespace largeorder
}  // namespace
