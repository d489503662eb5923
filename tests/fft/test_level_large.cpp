#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <string>
#include <vector>

#include "FftTestSupport.h"
#include "LevelTestSupport.h"
#include "fft/FftInternal.h"
#include "fft/levels/LargeOrder.h"
#include "fft/levels/Levels.h"

namespace {

constexpr uint32_t kPattern = 0x7FC0DEADu;

// Floats in a 64-byte aligned block, starting byteOffset bytes past the boundary.
class FloatBlock {
public:
    FloatBlock(size_t floats, size_t byteOffset) {
        base = static_cast<uint8_t*>(alignedMallocCore(static_cast<int32_t>(4 * floats + 64)));
        data = reinterpret_cast<float*>(base + byteOffset);
    }
    ~FloatBlock() { alignedFreeCore(base); }
    FloatBlock(const FloatBlock&) = delete;
    FloatBlock& operator=(const FloatBlock&) = delete;

    void fill(uint32_t pattern, size_t floats) {
        for (size_t i = 0; i < floats; ++i) {
            std::memcpy(data + i, &pattern, 4);
        }
    }
    bool holds(uint32_t pattern, size_t floats) const {
        for (size_t i = 0; i < floats; ++i) {
            if (std::memcmp(data + i, &pattern, 4) != 0) {
                return false;
            }
        }
        return true;
    }

    uint8_t* base = nullptr;
    float* data = nullptr;
};

bool sameBits(const float* a, const float* b, size_t floats) {
    return std::memcmp(a, b, 4 * floats) == 0;
}

// The DFT of n interleaved complex values by FFTW in double precision; sign -1 forward, +1 inverse.
std::vector<double> referenceDft(const float* x, int32_t n, int sign) {
    std::vector<double> in(x, x + 2 * static_cast<size_t>(n));
    std::vector<double> out(2 * static_cast<size_t>(n));
    fftw_plan plan = fftw_plan_dft_1d(n, reinterpret_cast<fftw_complex*>(in.data()),
                                      reinterpret_cast<fftw_complex*>(out.data()), sign, FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    return out;
}

// The largest error over the largest reference value. Single precision through log2 n radix stages of
// random input stays well below 4e-7 at these sizes; a wrong twiddle or a misplaced value gives errors
// of order 1.
double relativeError(const float* got, const std::vector<double>& want) {
    double largest = 1e-30;
    double worst = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        largest = std::max(largest, std::fabs(want[i]));
        worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - want[i]));
    }
    return worst / largest;
}

constexpr double kRelativeBound = 4e-7;

int32_t reverseBits(int32_t x, int32_t bits) {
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
        const int32_t j = reverseBits(p, m);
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

// The quarter-wave sine table the set-up reads for twiddles of sizes up to 2^order.
struct SineTable {
    explicit SineTable(int32_t order) {
        if (order <= 10) {
            table = staticSineTable;
            sineOrder = 10;
        } else {
            built.resize((size_t{1} << order) / 4 + 32);
            fftBuildSineTable_Generic(order, reinterpret_cast<uint8_t*>(built.data()));
            table = built.data();
            sineOrder = order;
        }
    }
    std::vector<float> built;
    const float* table = nullptr;
    int32_t sineOrder = 0;
};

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
            EXPECT_TRUE(sameBits(twice.data(), twice.data() + 8 * o, 8 * static_cast<size_t>(o)));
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

}  // namespace
