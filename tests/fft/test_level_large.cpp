#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <string>
#include <vector>

#include "FftTestSupport.h"
#include "InCacheTestSupport.h"
#include "LevelTestSupport.h"
#include "fft/FftInternal.h"
#include "fft/MemoryPrimitives.h"
#include "fft/levels/LargeOrder.h"
#include "fft/levels/Levels.h"

namespace {

constexpr uint32_t kPattern = 0x7FC0DEADu;

bool sameBits(const float* a, const float* b, size_t floats) {
    return std::memcmp(a, b, 4 * floats) == 0;
}

// Single precision through log2 n radix stages of random input stays well below 4e-7 at these sizes; a
// wrong twiddle or a misplaced value gives errors of order 1.
constexpr double kLargeRelativeBound = 4e-7;

int32_t reverseLevelBits(int32_t x, int32_t bits) {
    int32_t r = 0;
    for (int32_t i = 0; i < bits; ++i) {
        r = (r << 1) | ((x >> i) & 1);
    }
    return r;
}

// The n = 2^m interleaved values of x in bit-reversed order.
std::vector<float> bitReversed(const std::vector<float>& x, int32_t m) {
    const int32_t n = int32_t{1} << m;
    std::vector<float> out(x.size());
    for (int32_t p = 0; p < n; ++p) {
        const int32_t j = reverseLevelBits(p, m);
        out[2 * p] = x[2 * j];
        out[2 * p + 1] = x[2 * j + 1];
    }
    return out;
}

// Between interleaved pairs and the split layout of V values per group.
std::vector<float> splitToPairs(const float* split, int32_t n, int32_t v) {
    std::vector<float> pairs(2 * static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        const int32_t group = i / v;
        pairs[2 * i] = split[2 * v * group + i % v];
        pairs[2 * i + 1] = split[2 * v * group + v + i % v];
    }
    return pairs;
}

std::vector<float> pairsToSplit(const float* pairs, int32_t n, int32_t v) {
    std::vector<float> split(2 * static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        const int32_t group = i / v;
        split[2 * v * group + i % v] = pairs[2 * i];
        split[2 * v * group + v + i % v] = pairs[2 * i + 1];
    }
    return split;
}

using TwiddleBuilder = uint8_t* (*)(int32_t, const float*, int32_t, uint8_t*);

// A level's radix-4 twiddle table of 2^m points, as its set-up builds it (8 * 2^m bytes reserved).
struct Twiddles {
    Twiddles(TwiddleBuilder build, int32_t m) : block(2 * (size_t{1} << m) + 16, 0) {
        const SineTable sine(m);
        build(m, sine.table, sine.sineOrder, reinterpret_cast<uint8_t*>(block.data));
    }
    FloatBlock block;
};

// ======================================================================================================
// Tile gather and scatter
// ======================================================================================================

using GatherFn = void (*)(const float*, float*, int32_t, int32_t, int32_t);
using ScatterFn = void (*)(float*, const float*, int32_t, int32_t, int32_t, int32_t);

struct TileLevel {
    int32_t level;
    const char* name;
    GatherFn gather;
    ScatterFn scatter;
    int32_t v;  // values per split group
};

const TileLevel kTileLevels[] = {
    {kCpuLevelSse2, "Sse2", fftTileGather_Sse2, fftTileScatter_Sse2, 4},
    {kCpuLevelSsse3, "Ssse3", fftTileGather_Ssse3, fftTileScatter_Ssse3, 4},
    {kCpuLevelSse42, "Sse42", fftTileGather_Sse42, fftTileScatter_Sse42, 4},
    {kCpuLevelAvx, "Avx", fftTileGather_Avx, fftTileScatter_Avx, 8},
};

struct TileCase {
    int32_t rows;
    int32_t cols;
    int32_t stride;
};

// Strided rows of 16 to 64 columns, the 64 x 64 tiles of the tiled bit reversal and a column tile of 16
// rows of 64 among them; the strided side aligned or 8 bytes past a 16-byte boundary.
const TileCase kTileCases[] = {{3, 16, 40}, {1, 32, 32}, {5, 48, 50}, {16, 64, 1024}, {64, 64, 128}};

// A gather copies exactly the rows x cols values into the contiguous tile; a scatter of that tile writes
// them back and nothing else, neither in the gaps between rows nor after the last.
TEST(TileMoves, GatherAndScatterMoveExactlyTheTile) {
    for (const TileLevel& level : kTileLevels) {
        if (!hostRuns(level.level)) {
            continue;
        }
        for (const TileCase& c : kTileCases) {
            for (size_t offset : {0, 8}) {
                const std::string what = std::string(level.name) + " " + std::to_string(c.rows) + "x" +
                                         std::to_string(c.cols) + " stride " + std::to_string(c.stride) + " +" +
                                         std::to_string(offset);
                const size_t arrayFloats = 2 * static_cast<size_t>(c.rows) * c.stride + 32;
                const size_t tileFloats = 2 * static_cast<size_t>(c.rows) * c.cols;
                FloatBlock src(arrayFloats, offset);
                for (size_t i = 0; i < arrayFloats; ++i) {
                    src.data[i] = static_cast<float>(i) + 0.5f;
                }
                FloatBlock tile(tileFloats + 16, 0);
                tile.fill(kPattern, tileFloats + 16);
                level.gather(src.data, tile.data, c.stride, c.rows, c.cols);
                int wrong = 0;
                for (int32_t r = 0; r < c.rows; ++r) {
                    for (int32_t k = 0; k < 2 * c.cols; ++k) {
                        wrong += tile.data[2 * r * c.cols + k] != src.data[2 * r * c.stride + k];
                    }
                }
                EXPECT_EQ(wrong, 0) << what;
                bool tailUntouched = true;
                for (size_t i = tileFloats; i < tileFloats + 16; ++i) {
                    tailUntouched &= std::memcmp(tile.data + i, &kPattern, 4) == 0;
                }
                EXPECT_TRUE(tailUntouched) << "gather wrote past the tile: " << what;

                FloatBlock dst(arrayFloats, offset);
                dst.fill(kPattern, arrayFloats);
                level.scatter(dst.data, tile.data, c.stride, c.rows, c.cols, 0);
                int moved = 0;
                int stray = 0;
                for (size_t i = 0; i < arrayFloats; ++i) {
                    const size_t row = i / (2 * static_cast<size_t>(c.stride));
                    const size_t column = i % (2 * static_cast<size_t>(c.stride));
                    const bool inTile = row < static_cast<size_t>(c.rows) && column < 2 * static_cast<size_t>(c.cols);
                    if (inTile) {
                        moved += dst.data[i] == src.data[i];
                    } else {
                        stray += std::memcmp(dst.data + i, &kPattern, 4) != 0;
                    }
                }
                EXPECT_EQ(moved, static_cast<int>(tileFloats)) << what;
                EXPECT_EQ(stray, 0) << "scatter wrote outside the tile: " << what;

                // Gather then scatter to the same place leaves the array as it was.
                std::vector<float> before(src.data, src.data + arrayFloats);
                level.gather(src.data, tile.data, c.stride, c.rows, c.cols);
                level.scatter(src.data, tile.data, c.stride, c.rows, c.cols, 0);
                EXPECT_TRUE(sameBits(src.data, before.data(), arrayFloats)) << what;
            }
        }
    }
}

// With interleave 1 every split group of the tile (V real parts, then V imaginary parts) reaches the
// rows as V pairs in the order of the group, at either alignment of the rows.
TEST(TileMoves, ScatterTurnsSplitGroupsIntoPairs) {
    for (const TileLevel& level : kTileLevels) {
        if (!hostRuns(level.level)) {
            continue;
        }
        const int32_t rows = 4;
        const int32_t cols = 32;
        const int32_t stride = 48;
        const std::vector<float> pairs = randomSignal(2 * static_cast<size_t>(rows) * cols, 40);
        // The tile: each row's values in the split layout of the level.
        FloatBlock tile(pairs.size(), 0);
        for (int32_t r = 0; r < rows; ++r) {
            const std::vector<float> split = pairsToSplit(pairs.data() + 2 * r * cols, cols, level.v);
            std::copy(split.begin(), split.end(), tile.data + 2 * r * cols);
        }
        for (size_t offset : {0, 8}) {
            const size_t arrayFloats = 2 * static_cast<size_t>(rows) * stride;
            FloatBlock dst(arrayFloats, offset);
            dst.fill(kPattern, arrayFloats);
            level.scatter(dst.data, tile.data, stride, rows, cols, 1);
            int wrong = 0;
            for (int32_t r = 0; r < rows; ++r) {
                const size_t rowFloats = 2 * static_cast<size_t>(cols);
                wrong += !sameBits(dst.data + 2 * r * stride, pairs.data() + 2 * r * cols, rowFloats);
                for (int32_t k = 2 * cols; k < 2 * stride; ++k) {
                    wrong += std::memcmp(dst.data + 2 * r * stride + k, &kPattern, 4) != 0;
                }
            }
            EXPECT_EQ(wrong, 0) << level.name << " +" << offset;
        }
    }
}

// ======================================================================================================
// Column radix-4 passes
// ======================================================================================================

using ColumnFn = void (*)(float*, float*, int32_t, int32_t, const float*);
using StageFn = void (*)(float*, const float*, int32_t, int32_t);

struct ColumnLevel {
    int32_t level;
    const char* name;
    ColumnFn forward;
    ColumnFn inverse;
    int32_t v;
};

const ColumnLevel kColumnLevels[] = {
    {kCpuLevelSse2, "Sse2", fftColumnRadix4Forward_Sse2, fftColumnRadix4Inverse_Sse2, 4},
    {kCpuLevelSsse3, "Ssse3", fftColumnRadix4Forward_Ssse3, fftColumnRadix4Inverse_Ssse3, 4},
    {kCpuLevelSse42, "Sse42", fftColumnRadix4Forward_Sse42, fftColumnRadix4Inverse_Sse42, 4},
    {kCpuLevelAvx, "Avx", fftColumnRadix4Forward_Avx, fftColumnRadix4Inverse_Avx, 8},
    {kCpuLevelAvx2, "Avx2", fftColumnRadix4Forward_Avx2, fftColumnRadix4Inverse_Avx2, 8},
};

// Twiddle tables in a level's layout, from complex multipliers t[p][k] (p = 0..terms-1, k = 0..count-1):
// per group of V indices the V real parts of t[0], its V imaginary parts, then the same for t[1], ...
std::vector<float> twiddleTable(const std::vector<std::vector<std::complex<float>>>& t, int32_t v) {
    const size_t terms = t.size();
    const size_t count = t[0].size();
    std::vector<float> table(2 * terms * count);
    size_t at = 0;
    for (size_t g = 0; g < count; g += static_cast<size_t>(v)) {
        for (size_t p = 0; p < terms; ++p) {
            for (int32_t l = 0; l < v; ++l) {
                table[at++] = t[p][g + l].real();
            }
            for (int32_t l = 0; l < v; ++l) {
                table[at++] = t[p][g + l].imag();
            }
        }
    }
    return table;
}

// Powers of w = e^(-2 pi i / (4 o)) rounded to float: t[p][k] = w^((p + 1) k).
std::vector<std::vector<std::complex<float>>> powers(int32_t o, int32_t terms, int32_t count) {
    std::vector<std::vector<std::complex<float>>> t(static_cast<size_t>(terms));
    for (int32_t p = 0; p < terms; ++p) {
        for (int32_t k = 0; k < count; ++k) {
            const double angle = -2.0 * M_PI * (p + 1) * k / (4.0 * o);
            t[p].emplace_back(static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)));
        }
    }
    return t;
}

// A pass runs in place: it is handed the data pointer twice, and nothing else it is given is read when
// count is below 1.
TEST(ColumnPass, CountBelowOneTouchesNothing) {
    for (const ColumnLevel& level : kColumnLevels) {
        if (!hostRuns(level.level)) {
            continue;
        }
        FloatBlock data(256, 0);
        data.fill(kPattern, 256);
        for (int32_t count : {0, -1}) {
            level.forward(data.data, data.data, 32, count, nullptr);
            level.inverse(data.data, data.data, 32, count, nullptr);
        }
        EXPECT_TRUE(data.holds(kPattern, 256)) << level.name;
    }
}

// With all twiddles 1 a pass is the 4-point DFT of each index's values taken in the order q0, q2, q1,
// q3: q0 + q1 + q2 + q3, (q0 - q1) -+ i (q2 - q3), (q0 + q1) - (q2 + q3), (q0 - q1) +- i (q2 - q3),
// forward above, the inverse with the signs of i exchanged. Products with 1 and 0 are exact, so the
// sums match a double model to a rounding of the sums.
TEST(ColumnPass, UnitTwiddlesGiveTheFourPointDft) {
    const int32_t o = 32;
    const int32_t count = 3;
    for (const ColumnLevel& level : kColumnLevels) {
        if (!hostRuns(level.level)) {
            continue;
        }
        const std::vector<std::vector<std::complex<float>>> ones(
            3, std::vector<std::complex<float>>(static_cast<size_t>(o), std::complex<float>(1.0f, 0.0f)));
        const std::vector<float> table = twiddleTable(ones, level.v);
        for (bool inverse : {false, true}) {
            const std::vector<float> x = randomSignal(8 * static_cast<size_t>(o) * count, 50 + inverse);
            std::vector<float> data = pairsToSplit(x.data(), 4 * o * count, level.v);
            (inverse ? level.inverse : level.forward)(data.data(), data.data(), o, count, table.data());
            const std::vector<float> got = splitToPairs(data.data(), 4 * o * count, level.v);
            const std::complex<double> i(0.0, inverse ? -1.0 : 1.0);  // the forward rotation is -i
            double worst = 0.0;
            for (int32_t b = 0; b < count; ++b) {
                for (int32_t k = 0; k < o; ++k) {
                    std::complex<double> q[4];
                    for (int32_t j = 0; j < 4; ++j) {
                        const size_t at = 2 * (static_cast<size_t>(4 * o * b) + j * o + k);
                        q[j] = {x[at], x[at + 1]};
                    }
                    const std::complex<double> want[4] = {q[0] + q[1] + q[2] + q[3], (q[0] - q[1]) - i * (q[2] - q[3]),
                                                          (q[0] + q[1]) - (q[2] + q[3]),
                                                          (q[0] - q[1]) + i * (q[2] - q[3])};
                    for (int32_t j = 0; j < 4; ++j) {
                        const size_t at = 2 * (static_cast<size_t>(4 * o * b) + j * o + k);
                        worst = std::max(worst, std::abs(std::complex<double>(got[at], got[at + 1]) - want[j]));
                    }
                }
            }
            EXPECT_LE(worst, 1e-6) << level.name << " inverse " << inverse;
        }
    }
}

// The last pass of a tile (count 1) reads only u = w^k and v = w^2k of the first half of its quarter and
// derives the second half; it gives, up to rounding, the general step with the full table of all k.
TEST(ColumnPass, HalfTableGivesTheFullTableResult) {
    const int32_t o = 64;
    const auto full = powers(o, 3, o);
    for (const ColumnLevel& level : kColumnLevels) {
        if (!hostRuns(level.level)) {
            continue;
        }
        const std::vector<float> fullTable = twiddleTable(full, level.v);
        std::vector<std::vector<std::complex<float>>> half = {full[0], full[1]};
        half[0].resize(o / 2);
        half[1].resize(o / 2);
        const std::vector<float> halfTable = twiddleTable(half, level.v);
        for (bool inverse : {false, true}) {
            const ColumnFn pass = inverse ? level.inverse : level.forward;
            const std::vector<float> x = randomSignal(8 * static_cast<size_t>(o), 60 + inverse);
            // The general step needs count 2: the same block twice.
            std::vector<float> twice = pairsToSplit(x.data(), 4 * o, level.v);
            twice.insert(twice.end(), twice.begin(), twice.end());
            pass(twice.data(), twice.data(), o, 2, fullTable.data());
            std::vector<float> once = pairsToSplit(x.data(), 4 * o, level.v);
            pass(once.data(), once.data(), o, 1, halfTable.data());
            const std::vector<float> want = splitToPairs(twice.data(), 4 * o, level.v);
            EXPECT_LE(relativeError(splitToPairs(once.data(), 4 * o, level.v).data(),
                                    std::vector<double>(want.begin(), want.end())),
                      2e-7)
                << level.name << " inverse " << inverse;
            EXPECT_TRUE(sameBits(twice.data(), twice.data() + 8 * o, 8 * static_cast<size_t>(o)))
                << "every block reads the same twiddles: " << level.name;
        }
    }
}

// Sse2, Ssse3, Sse42 and Avx compute with the same operations in the same order, so on the same values
// they give the same bits whatever their vector width and layout; Avx2 fuses and differs in the last
// bits only.
TEST(ColumnPass, SseLevelsAndAvxGiveTheSameBits) {
    const int32_t o = 64;
    const int32_t count = 4;
    const auto full = powers(o, 3, o);
    std::vector<std::vector<std::complex<float>>> half = {full[0], full[1]};
    half[0].resize(o / 2);
    half[1].resize(o / 2);
    const std::vector<float> x = randomSignal(8 * static_cast<size_t>(o) * count, 70);
    for (bool inverse : {false, true}) {
        for (int32_t c : {count, 1}) {
            const int32_t n = 4 * o * c;
            std::vector<float> first;
            for (const ColumnLevel& level : kColumnLevels) {
                if (!hostRuns(level.level)) {
                    continue;
                }
                const std::vector<float> table = twiddleTable(c > 1 ? full : half, level.v);
                std::vector<float> data = pairsToSplit(x.data(), n, level.v);
                (inverse ? level.inverse : level.forward)(data.data(), data.data(), o, c, table.data());
                const std::vector<float> got = splitToPairs(data.data(), n, level.v);
                const std::string what = std::string(level.name) + " count " + std::to_string(c) + " inverse " +
                                         std::to_string(inverse);
                if (first.empty()) {
                    first = got;
                } else if (level.level == kCpuLevelAvx2) {
                    EXPECT_LE(relativeError(got.data(), std::vector<double>(first.begin(), first.end())), 2e-7)
                        << what;
                    EXPECT_FALSE(sameBits(got.data(), first.data(), got.size())) << "Avx2 fuses nothing: " << what;
                } else {
                    EXPECT_TRUE(sameBits(got.data(), first.data(), got.size())) << what;
                }
            }
        }
    }
}

// With count above 1 the Avx passes are the radix-4 stages of the in-cache transform, bit for bit.
TEST(ColumnPass, AvxPassesAreTheRadix4Stages) {
    const int32_t o = 128;
    const int32_t count = 4;
    const std::vector<float> table = twiddleTable(powers(o, 3, o), 8);
    const std::vector<float> x = randomSignal(8 * static_cast<size_t>(o) * count, 80);
    struct Pair {
        int32_t level;
        ColumnFn column;
        StageFn stage;
    };
    const Pair pairs[] = {{kCpuLevelAvx, fftColumnRadix4Forward_Avx, fftRadix4Stage8Forward_Avx},
                          {kCpuLevelAvx, fftColumnRadix4Inverse_Avx, fftRadix4Stage8Inverse_Avx},
                          {kCpuLevelAvx2, fftColumnRadix4Forward_Avx2, fftRadix4Stage8Forward_Avx2},
                          {kCpuLevelAvx2, fftColumnRadix4Inverse_Avx2, fftRadix4Stage8Inverse_Avx2}};
    for (const Pair& p : pairs) {
        if (!hostRuns(p.level)) {
            continue;
        }
        std::vector<float> a = x;
        std::vector<float> b = x;
        p.column(a.data(), a.data(), o, count, table.data());
        p.stage(b.data(), table.data(), o, count);
        EXPECT_TRUE(sameBits(a.data(), b.data(), a.size())) << "level " << p.level;
    }
}

// ======================================================================================================
// Block FFTs (bit-reversed in, natural order out)
// ======================================================================================================

using BlockFn = void (*)(float*, int32_t, const float*, float*, int32_t);

struct BlockLevel {
    int32_t level;
    const char* name;
    BlockFn forward;
    BlockFn inverse;
    TwiddleBuilder twiddles;
    int32_t v;          // values per split group of the output
    size_t alignment;   // data at this alignment is worked in place
    int32_t smallestM;  // the smallest block
};

void PrintTo(const BlockLevel& level, std::ostream* os) {
    *os << level.name;
}

const BlockLevel kBlockSsse3 = {kCpuLevelSsse3, "Ssse3", fftComplexBlockForward_Ssse3, fftComplexBlockInverse_Ssse3,
                                fftBuildRadix4Twiddles_Ssse3, 4, 16, 5};
const BlockLevel kBlockSse42 = {kCpuLevelSse42, "Sse42", fftComplexBlockForward_Sse42, fftComplexBlockInverse_Sse42,
                                fftBuildRadix4Twiddles_Sse42, 4, 16, 5};
const BlockLevel kBlockAvx = {kCpuLevelAvx, "Avx", fftComplexBlockForward_Avx, fftComplexBlockInverse_Avx,
                              fftBuildRadix4Twiddles_Avx, 8, 32, 7};
const BlockLevel kBlockAvx2 = {kCpuLevelAvx2, "Avx2", fftComplexBlockForward_Avx2, fftComplexBlockInverse_Avx2,
                               fftBuildRadix4Twiddles_Avx2, 8, 32, 7};

// One block size of a level: the level's twiddles of that size and a work buffer.
struct BlockSetup {
    BlockSetup(const BlockLevel& level, int32_t m)
        : n(int32_t{1} << m), table(level.twiddles, m), work(2 * (size_t{1} << m), 0) {}
    void run(const BlockLevel& level, bool inverse, float* data, int32_t flag) const {
        (inverse ? level.inverse : level.forward)(data, n, table.block.data, work.data, flag);
    }
    int32_t n;
    Twiddles table;
    mutable FloatBlock work;
};

class BlockByLevel : public ::testing::TestWithParam<BlockLevel> {};

// Fed the bit-reversed arrangement of x, a block FFT leaves the DFT of x in natural order, as pairs with
// flag 1 and as the same values in the split layout with flag 0. The sizes cover every shape: the
// smallest blocks (a last stage right after the first pass), single sweeps of each parity, the 2,048-point
// blocking of the Ssse3 and Sse42 levels (one, two and more stages after it) and the recursion of the Avx
// levels to leaves of 2,048 (odd) and 1,024 (even) points.
TEST_P(BlockByLevel, GiveTheDftOfTheBitReversedSequence) {
    const BlockLevel& level = GetParam();
    SKIP_UNLESS_HOST_RUNS(level.level);
    for (int32_t m = level.smallestM; m <= 16; ++m) {
        if (m > 8 && m != 11 && m != 12 && m != 13 && m != 15 && m != 16) {
            continue;
        }
        const BlockSetup setup(level, m);
        const int32_t n = setup.n;
        const size_t floats = 2 * static_cast<size_t>(n);
        const std::vector<float> x = randomSignal(floats, 100 + m);
        const std::vector<float> input = bitReversed(x, m);
        for (bool inverse : {false, true}) {
            const std::string what = std::string(level.name) + " m " + std::to_string(m) + " inverse " +
                                     std::to_string(inverse);
            FloatBlock pairs(floats, 0);
            std::copy(input.begin(), input.end(), pairs.data);
            setup.run(level, inverse, pairs.data, 1);
            EXPECT_LE(relativeError(pairs.data, referenceDft(x.data(), n, inverse ? FFTW_BACKWARD : FFTW_FORWARD)),
                      kLargeRelativeBound)
                << what;
            FloatBlock split(floats, 0);
            std::copy(input.begin(), input.end(), split.data);
            setup.run(level, inverse, split.data, 0);
            EXPECT_TRUE(sameBits(splitToPairs(split.data, n, level.v).data(), pairs.data, floats)) << what;
        }
    }
}

// All ones give n at position 0 and exact zeros elsewhere; a unit impulse at position 0 gives exactly 1
// everywhere; one at position n/2 (natural index 1) gives e^(-+2 pi i k / n), which fixes each
// direction's sign.
TEST_P(BlockByLevel, OnesAndImpulses) {
    const BlockLevel& level = GetParam();
    SKIP_UNLESS_HOST_RUNS(level.level);
    for (int32_t m : {level.smallestM, 10, 11}) {
        const BlockSetup setup(level, m);
        const int32_t n = setup.n;
        const size_t floats = 2 * static_cast<size_t>(n);
        for (bool inverse : {false, true}) {
            const std::string what = std::string(level.name) + " m " + std::to_string(m) + " inverse " +
                                     std::to_string(inverse);
            FloatBlock data(floats, 0);
            for (size_t i = 0; i < floats; ++i) {
                data.data[i] = i % 2 == 0 ? 1.0f : 0.0f;
            }
            setup.run(level, inverse, data.data, 1);
            int wrong = data.data[0] != static_cast<float>(n) || data.data[1] != 0.0f;
            for (size_t i = 2; i < floats; ++i) {
                wrong += data.data[i] != 0.0f;
            }
            EXPECT_EQ(wrong, 0) << "ones: " << what;

            std::fill(data.data, data.data + floats, 0.0f);
            data.data[0] = 1.0f;
            setup.run(level, inverse, data.data, 1);
            wrong = 0;
            for (size_t i = 0; i < floats; ++i) {
                wrong += data.data[i] != (i % 2 == 0 ? 1.0f : 0.0f);
            }
            EXPECT_EQ(wrong, 0) << "impulse at 0: " << what;

            std::fill(data.data, data.data + floats, 0.0f);
            data.data[n] = 1.0f;
            setup.run(level, inverse, data.data, 1);
            double worst = 0.0;
            for (int32_t k = 0; k < n; ++k) {
                const double angle = (inverse ? 2.0 : -2.0) * M_PI * k / n;
                worst = std::max(worst, std::abs(std::complex<double>(data.data[2 * k], data.data[2 * k + 1]) -
                                                 std::polar(1.0, angle)));
            }
            EXPECT_LE(worst, 2e-6) << "impulse at n/2: " << what;
        }
    }
}

// Data at the level's alignment is transformed in place and the work buffer is not touched; data off
// that alignment is worked in the work buffer and gives the same bits, in either output layout.
TEST_P(BlockByLevel, UnalignedDataUsesTheWorkBufferForTheSameBits) {
    const BlockLevel& level = GetParam();
    SKIP_UNLESS_HOST_RUNS(level.level);
    for (int32_t m : {level.smallestM + 1, 12}) {
        const BlockSetup setup(level, m);
        const size_t floats = 2 * static_cast<size_t>(setup.n);
        const std::vector<float> input = randomSignal(floats, 200 + m);
        for (bool inverse : {false, true}) {
            for (int32_t flag : {0, 1}) {
                const std::string what = std::string(level.name) + " m " + std::to_string(m) + " inverse " +
                                         std::to_string(inverse) + " flag " + std::to_string(flag);
                FloatBlock aligned(floats, 0);
                std::copy(input.begin(), input.end(), aligned.data);
                setup.work.fill(kPattern, floats);
                setup.run(level, inverse, aligned.data, flag);
                EXPECT_TRUE(setup.work.holds(kPattern, floats)) << what;
                for (size_t offset = 8; offset < level.alignment; offset += 8) {
                    FloatBlock shifted(floats, offset);
                    std::copy(input.begin(), input.end(), shifted.data);
                    setup.run(level, inverse, shifted.data, flag);
                    EXPECT_FALSE(setup.work.holds(kPattern, floats)) << what;
                    EXPECT_TRUE(sameBits(shifted.data, aligned.data, floats)) << "+" << offset << ": " << what;
                    setup.work.fill(kPattern, floats);
                }
            }
        }
    }
}

// The inverse of a block's forward transform, bit-reversed again, is n times the input.
TEST_P(BlockByLevel, InverseUndoesForward) {
    const BlockLevel& level = GetParam();
    SKIP_UNLESS_HOST_RUNS(level.level);
    for (int32_t m : {level.smallestM, 13, 14}) {
        const BlockSetup setup(level, m);
        const int32_t n = setup.n;
        const size_t floats = 2 * static_cast<size_t>(n);
        const std::vector<float> x = randomSignal(floats, 300 + m);
        FloatBlock data(floats, 0);
        const std::vector<float> input = bitReversed(x, m);
        std::copy(input.begin(), input.end(), data.data);
        setup.run(level, false, data.data, 1);
        const std::vector<float> spectrum = bitReversed(std::vector<float>(data.data, data.data + floats), m);
        std::copy(spectrum.begin(), spectrum.end(), data.data);
        setup.run(level, true, data.data, 1);
        std::vector<double> want(x.begin(), x.end());
        for (double& v : want) {
            v *= n;
        }
        EXPECT_LE(relativeError(data.data, want), 1e-6) << level.name << " m " << m;
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, BlockByLevel, ::testing::Values(kBlockSsse3, kBlockSse42, kBlockAvx, kBlockAvx2),
                         [](const ::testing::TestParamInfo<BlockLevel>& info) { return info.param.name; });

// The Sse42 block FFTs are exact copies of the Ssse3 ones; the Avx2 ones fuse products and differ from
// the Avx ones in the last bits only.
TEST(BlockFft, LevelTwinsAgree) {
    struct Twin {
        const BlockLevel& first;
        const BlockLevel& second;
        bool identical;
    };
    const Twin twins[] = {{kBlockSsse3, kBlockSse42, true}, {kBlockAvx, kBlockAvx2, false}};
    for (const Twin& twin : twins) {
        if (!hostRuns(twin.second.level)) {
            continue;
        }
        for (int32_t m : {7, 12, 15}) {
            const BlockSetup a(twin.first, m);
            const BlockSetup b(twin.second, m);
            const size_t floats = 2 * static_cast<size_t>(a.n);
            const std::vector<float> input = randomSignal(floats, 400 + m);
            for (bool inverse : {false, true}) {
                const std::string what = std::string(twin.second.name) + " m " + std::to_string(m) + " inverse " +
                                         std::to_string(inverse);
                FloatBlock x(floats, 0);
                FloatBlock y(floats, 0);
                std::copy(input.begin(), input.end(), x.data);
                std::copy(input.begin(), input.end(), y.data);
                a.run(twin.first, inverse, x.data, 0);
                b.run(twin.second, inverse, y.data, 0);
                if (twin.identical) {
                    EXPECT_TRUE(sameBits(x.data, y.data, floats)) << what;
                } else {
                    EXPECT_LE(relativeError(y.data, std::vector<double>(x.data, x.data + floats)), kLargeRelativeBound)
                        << what;
                    EXPECT_FALSE(sameBits(x.data, y.data, floats)) << "Avx2 fuses nothing: " << what;
                }
            }
        }
    }
}

// The step returns the table just past the stage of span b/4: past the 96-byte head and the blocks of
// spans 16, 64, .. b/4 (log2 b even), or past the blocks of spans 8, 32, .. b/4 (odd), 24 f bytes each.
// Its result is the block's transform in the 8-wide split layout, in place or into another array.
TEST(AvxBlockFft, StepReturnsTheTableAfterItsLastStage) {
    using StepFn = const float* (*)(const float*, int32_t, const float*, float*);
    struct Step {
        const BlockLevel& level;
        StepFn forward;
        StepFn inverse;
    };
    const Step steps[] = {{kBlockAvx, fftComplexBlockForwardStep_Avx, fftComplexBlockInverseStep_Avx},
                          {kBlockAvx2, fftComplexBlockForwardStep_Avx2, fftComplexBlockInverseStep_Avx2}};
    for (const Step& step : steps) {
        if (!hostRuns(step.level.level)) {
            continue;
        }
        for (int32_t m = 5; m <= 13; ++m) {
            const int32_t b = int32_t{1} << m;
            const size_t floats = 2 * static_cast<size_t>(b);
            const Twiddles table(step.level.twiddles, m);
            int64_t expected = m % 2 == 0 ? 24 : 0;
            for (int64_t f = m % 2 == 0 ? 16 : 8; f <= b / 4; f *= 4) {
                expected += 6 * f;
            }
            const std::vector<float> x = randomSignal(floats, 500 + m);
            const std::vector<float> input = bitReversed(x, m);
            for (bool inverse : {false, true}) {
                const std::string what = std::string(step.level.name) + " b 2^" + std::to_string(m) + " inverse " +
                                         std::to_string(inverse);
                FloatBlock out(floats, 0);
                const float* end = (inverse ? step.inverse : step.forward)(input.data(), b, table.block.data, out.data);
                EXPECT_EQ(end - table.block.data, expected) << what;
                EXPECT_LE(relativeError(splitToPairs(out.data, b, 8).data(),
                                        referenceDft(x.data(), b, inverse ? FFTW_BACKWARD : FFTW_FORWARD)),
                          kLargeRelativeBound)
                    << what;
                std::vector<float> inPlace = input;
                (inverse ? step.inverse : step.forward)(inPlace.data(), b, table.block.data, inPlace.data());
                EXPECT_TRUE(sameBits(inPlace.data(), out.data, floats)) << "in place: " << what;
            }
        }
    }
}

// The first passes: every 4 (8) consecutive values become their 4-point (8-point) DFT of the sequence in
// bit-reversed order, as a 4-wide (8-wide) split group; the Avx and Avx2 4-point passes give the same
// bits, and the Avx2 8-point pass differs only by its fused sqrt(1/2) rotation.
TEST(AvxBlockFft, FirstPassesAreSmallDftsOfConsecutiveValues) {
    using PassFn = void (*)(const float*, float*, int32_t);
    struct Pass {
        int32_t level;
        int32_t points;
        PassFn forward;
        PassFn inverse;
    };
    const Pass passes[] = {{kCpuLevelAvx, 4, fftDft4GroupsForward_Avx, fftDft4GroupsInverse_Avx},
                           {kCpuLevelAvx2, 4, fftDft4GroupsForward_Avx2, fftDft4GroupsInverse_Avx2},
                           {kCpuLevelAvx, 8, fftDft8GroupsForward_Avx, fftDft8GroupsInverse_Avx},
                           {kCpuLevelAvx2, 8, fftDft8GroupsForward_Avx2, fftDft8GroupsInverse_Avx2}};
    const int32_t count = 64;
    const std::vector<float> x = randomSignal(2 * count, 600);
    for (const Pass& pass : passes) {
        if (!hostRuns(pass.level)) {
            continue;
        }
        const int32_t bits = pass.points == 4 ? 2 : 3;
        for (bool inverse : {false, true}) {
            std::vector<float> out(x.size());
            (inverse ? pass.inverse : pass.forward)(x.data(), out.data(), count);
            std::vector<float> inPlace = x;
            (inverse ? pass.inverse : pass.forward)(inPlace.data(), inPlace.data(), count);
            EXPECT_TRUE(sameBits(inPlace.data(), out.data(), out.size()));
            const std::vector<float> got = splitToPairs(out.data(), count, pass.points);
            double worst = 0.0;
            for (int32_t g = 0; g < count; g += pass.points) {
                for (int32_t k = 0; k < pass.points; ++k) {
                    std::complex<double> sum = 0.0;
                    for (int32_t p = 0; p < pass.points; ++p) {
                        const double angle = (inverse ? 2.0 : -2.0) * M_PI * reverseLevelBits(p, bits) * k / pass.points;
                        sum += std::complex<double>(x[2 * (g + p)], x[2 * (g + p) + 1]) * std::polar(1.0, angle);
                    }
                    const std::complex<double> value(got[2 * (g + k)], got[2 * (g + k) + 1]);
                    worst = std::max(worst, std::abs(value - sum));
                }
            }
            EXPECT_LE(worst, 1e-6) << pass.points << "-point pass, level " << pass.level << " inverse " << inverse;
        }
    }
    if (hostRuns(kCpuLevelAvx2)) {
        std::vector<float> a(x.size());
        std::vector<float> b(x.size());
        fftDft4GroupsForward_Avx(x.data(), a.data(), count);
        fftDft4GroupsForward_Avx2(x.data(), b.data(), count);
        EXPECT_TRUE(sameBits(a.data(), b.data(), a.size()));
        fftDft4GroupsInverse_Avx(x.data(), a.data(), count);
        fftDft4GroupsInverse_Avx2(x.data(), b.data(), count);
        EXPECT_TRUE(sameBits(a.data(), b.data(), a.size()));
    }
}

// ======================================================================================================
// The large-order scheme
// ======================================================================================================

// Every level exports its large-order transforms: its own kernels (bit reversals, tile moves, block FFTs
// or radix passes, column passes) in the shared scheme, with the level's thresholds.
using LargeForwardFn = void (*)(const FftRealSpec*, const float*, float*, int32_t, uint8_t*);
using LargeInverseFn = void (*)(const FftRealSpec*, float*, int32_t, uint8_t*);

struct LargeLevel {
    const char* name;
    int32_t level;
    LargeForwardFn forward;
    LargeInverseFn inverse;
    FftGetSizeFn getSize;
    FftInitFn init;
    std::vector<int32_t> orders;  // complex orders to run
    int32_t smallest;             // the level's smallest large order
};

void PrintTo(const LargeLevel& level, std::ostream* os) {
    *os << level.name;
}

// The smallest order of the levels (the plain reversal of Sse2 and Ssse3, tiles at once on Avx and
// Avx2), the first tiled order of Sse2 and Ssse3, the first order of Sse2 that copies before reversing,
// and orders with three and four column passes (s = 6 on Sse2 from 19, s = 8 on Sse42 from 21). Orders
// up to 2^21 points keep memory and time small.
const LargeLevel kLargeLevels[] = {
    {"Sse2", kCpuLevelSse2, fftComplexLargeForward_Sse2, fftComplexLargeInverse_Sse2, fftRealGetSize_Sse2,
     fftRealInit_Sse2, {16, 17, 19}, 16},
    {"Ssse3", kCpuLevelSsse3, fftComplexLargeForward_Ssse3, fftComplexLargeInverse_Ssse3, fftRealGetSize_Ssse3,
     fftRealInit_Ssse3, {18, 19}, 18},
    {"Sse42", kCpuLevelSse42, fftComplexLargeForward_Sse42, fftComplexLargeInverse_Sse42, fftRealGetSize_Sse42,
     fftRealInit_Sse42, {21}, 18},
    {"Avx", kCpuLevelAvx, fftComplexLargeForward_Avx, fftComplexLargeInverse_Avx, fftRealGetSize_Avx,
     fftRealInit_Avx, {19}, 19},
    {"Avx2", kCpuLevelAvx2, fftComplexLargeForward_Avx2, fftComplexLargeInverse_Avx2, fftRealGetSize_Avx2,
     fftRealInit_Avx2, {19}, 19},
};

class LargeByLevel : public ::testing::TestWithParam<LargeLevel> {};

// Against FFTW, unscaled records: the forward transform out of place leaves its source alone and gives
// the same bits as in place; the inverse (always in place) of the forward result is n times the input.
TEST_P(LargeByLevel, MatchesFftwInPlaceAndOutOfPlace) {
    const LargeLevel& level = GetParam();
    SKIP_UNLESS_HOST_RUNS(level.level);
    for (int32_t m : level.orders) {
        const LevelRecord rec(level.getSize, level.init, m + 1, kFftScaleNone);
        ASSERT_EQ(rec.status, kFftOk);
        const int32_t n = int32_t{1} << m;
        const size_t floats = 2 * static_cast<size_t>(n);
        const std::string what = std::string(level.name) + " m " + std::to_string(m);
        const std::vector<float> x = randomSignal(floats, 700 + m);
        FloatBlock src(floats, 0);
        std::copy(x.begin(), x.end(), src.data);
        FloatBlock dst(floats, 0);
        level.forward(rec.spec, src.data, dst.data, m, rec.work);
        EXPECT_TRUE(sameBits(src.data, x.data(), floats)) << "the source changed: " << what;
        EXPECT_LE(relativeError(dst.data, referenceDft(x.data(), n, FFTW_FORWARD)), kLargeRelativeBound) << what;

        level.forward(rec.spec, src.data, src.data, m, rec.work);
        EXPECT_TRUE(sameBits(src.data, dst.data, floats)) << "in place: " << what;

        level.inverse(rec.spec, dst.data, m, rec.work);
        std::vector<double> want(x.begin(), x.end());
        for (double& v : want) {
            v *= n;
        }
        EXPECT_LE(relativeError(dst.data, want), 1e-6) << "round trip: " << what;
    }
}

// A record that scales a direction multiplies every value of that direction once (on each row after its
// block FFT), giving the unscaled result times the scale; the other direction is left unscaled. The
// reference is the unscaled record's result, which the previous test checks.
TEST_P(LargeByLevel, ScalesTheScaledDirectionOnce) {
    const LargeLevel& level = GetParam();
    SKIP_UNLESS_HOST_RUNS(level.level);
    const int32_t m = level.smallest;
    const int32_t n = int32_t{1} << m;
    const size_t floats = 2 * static_cast<size_t>(n);
    const std::vector<float> x = randomSignal(floats, 800 + m);
    const LevelRecord none(level.getSize, level.init, m + 1, kFftScaleNone);
    FloatBlock forward(floats, 0);
    FloatBlock inverse(floats, 0);
    level.forward(none.spec, x.data(), forward.data, m, none.work);
    std::copy(x.begin(), x.end(), inverse.data);
    level.inverse(none.spec, inverse.data, m, none.work);
    // Forward only (1/N, exact), then both directions (1/sqrt N).
    for (int32_t flag : {kFftScaleForward, kFftScaleBoth}) {
        const LevelRecord rec(level.getSize, level.init, m + 1, flag);
        ASSERT_EQ(rec.status, kFftOk);
        FloatBlock data(floats, 0);
        for (bool inverseDirection : {false, true}) {
            const bool scaled = inverseDirection ? rec.spec->inverseScaled != 0 : rec.spec->forwardScaled != 0;
            const float factor = scaled ? rec.spec->scale : 1.0f;
            const float* unscaled = inverseDirection ? inverse.data : forward.data;
            std::vector<double> want(unscaled, unscaled + floats);
            for (double& v : want) {
                v *= factor;
            }
            if (inverseDirection) {
                std::copy(x.begin(), x.end(), data.data);
                level.inverse(rec.spec, data.data, m, rec.work);
            } else {
                level.forward(rec.spec, x.data(), data.data, m, rec.work);
            }
            const std::string what = std::string(level.name) + " flag " + std::to_string(flag) + " inverse " +
                                     std::to_string(inverseDirection);
            EXPECT_LE(relativeError(data.data, want), kLargeRelativeBound) << what;
            // A power-of-two scale is exact through every later stage: the scaled result is the unscaled one
            // times the scale, bit for bit (scale 1: no value multiplied).
            int exponent = 0;
            if (std::frexp(factor, &exponent) == 0.5f) {
                std::vector<float> exact(unscaled, unscaled + floats);
                for (float& v : exact) {
                    v *= factor;
                }
                EXPECT_TRUE(sameBits(data.data, exact.data(), floats)) << what;
            }
        }
    }
}

// The orders where rows are split again one depth further (Sse2 from 2^24, Ssse3 and Sse42 from 2^26,
// Avx and Avx2 from 2^27 points) need gigabytes, so this check runs on request only
// (--gtest_also_run_disabled_tests): out of place (copied first in pieces), a few bins of the forward
// transform against a double-precision sum, and the round trip through the inverse.
TEST_P(LargeByLevel, DISABLED_RowsSplitOneDepthFurther) {
    const LargeLevel& level = GetParam();
    SKIP_UNLESS_HOST_RUNS(level.level);
    const int32_t m = level.level == kCpuLevelSse2 ? 24 : level.level <= kCpuLevelSse42 ? 26 : 27;
    const LevelRecord rec(level.getSize, level.init, m + 1, kFftScaleInverse);
    ASSERT_EQ(rec.status, kFftOk);
    const int64_t n = int64_t{1} << m;
    const size_t floats = 2 * static_cast<size_t>(n);
    const std::vector<float> x = randomSignal(floats, 900 + m);
    std::vector<float> y(floats);
    level.forward(rec.spec, x.data(), y.data(), m, rec.work);
    double worst = 0.0;
    double largest = 0.0;
    for (int64_t k : {int64_t{0}, int64_t{1}, int64_t{4097}, n / 2 + 3, n - 1}) {
        std::complex<double> sum = 0.0;
        std::complex<double> w = 1.0;
        std::complex<double> step = 0.0;
        for (int64_t j = 0; j < n; ++j) {
            if (j % 4096 == 0) {
                const int64_t at = static_cast<int64_t>((static_cast<unsigned __int128>(j) * k) % n);
                w = std::polar(1.0, -2.0 * M_PI * static_cast<double>(at) / static_cast<double>(n));
                step = std::polar(1.0, -2.0 * M_PI * static_cast<double>(k) / static_cast<double>(n));
            }
            sum += std::complex<double>(x[2 * j], x[2 * j + 1]) * w;
            w *= step;
        }
        largest = std::max(largest, std::abs(sum));
        worst = std::max(worst, std::abs(std::complex<double>(y[2 * k], y[2 * k + 1]) - sum));
    }
    // Random input: the bins are of order sqrt(n); the errors of order sqrt(n) times the relative bound.
    EXPECT_LE(worst / largest, 20 * kLargeRelativeBound) << level.name;
    // The record scales the inverse by 1/N, N = 2n real points: the round trip gives x / 2.
    level.inverse(rec.spec, y.data(), m, rec.work);
    std::vector<double> half(x.begin(), x.end());
    for (double& v : half) {
        v *= 0.5;
    }
    EXPECT_LE(relativeError(y.data(), half), 2e-6) << level.name;
}

INSTANTIATE_TEST_SUITE_P(Levels, LargeByLevel, ::testing::ValuesIn(kLargeLevels),
                         [](const ::testing::TestParamInfo<LargeLevel>& info) { return info.param.name; });

}  // namespace
