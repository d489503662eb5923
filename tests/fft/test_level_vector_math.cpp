#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "LevelTestSupport.h"
#include "VectorMathTableGenerator.h"
#include "fft/VectorMath.h"
#include "fft/levels/Levels.h"

namespace {

using VectorFn = FftStatus (*)(const float*, float*, int32_t);

struct LevelPair {
    int32_t level;
    VectorFn sin;
    VectorFn cos;
};

const LevelPair kVectorLevels[] = {{kCpuLevelSse2, vsSin_Sse2, vsCos_Sse2},
                             {kCpuLevelSsse3, vsSin_Ssse3, vsCos_Ssse3},
                             {kCpuLevelSse42, vsSin_Sse42, vsCos_Sse42},
                             {kCpuLevelAvx, vsSin_Avx, vsCos_Avx},
                             {kCpuLevelAvx2, vsSin_Avx2, vsCos_Avx2}};

std::vector<float> runOn(VectorFn fn, const std::vector<float>& in) {
    std::vector<float> out(in.size());
    fn(in.data(), out.data(), static_cast<int32_t>(in.size()));
    return out;
}

// The arguments of the set-up's quarter-wave table of 2^order points: the sines of the first octant,
// the cosines of the complementary angles of the second.
struct TableArguments {
    std::vector<float> sines;
    std::vector<float> cosines;
};

TableArguments tableArguments(int order) {
    const int64_t n = int64_t{1} << order;
    const double step = 6.283185307179586 / static_cast<double>(n);
    TableArguments args;
    for (int64_t j = 0; j <= n / 8; ++j) {
        args.sines.push_back(static_cast<float>(step * static_cast<double>(j)));
    }
    for (int64_t j = n / 8 + 1; j <= n / 4; ++j) {
        args.cosines.push_back(static_cast<float>(step * static_cast<double>(n / 4 - j)));
    }
    return args;
}

TEST(LevelVectorMath, TablesEqualTheirFirstPrinciplesValues) {
    const auto rows = tablegen::sinCosRows();
    for (int j = 0; j < 256; ++j) {
        for (int c = 0; c < 4; ++c) {
            ASSERT_EQ(bitsOf(sinCosTable256[j][c]), bitsOf(rows[static_cast<size_t>(j)][static_cast<size_t>(c)]))
                << "sinCosTable256 entry " << j << " column " << c << " should be " << std::hexfloat
                << rows[static_cast<size_t>(j)][static_cast<size_t>(c)];
        }
    }
    const auto windows = tablegen::invPiWindows();
    for (int e = 0; e < 256; ++e) {
        for (int w = 0; w < 3; ++w) {
            ASSERT_EQ(invPiWindowTable[e][w], windows[static_cast<size_t>(e)][static_cast<size_t>(w)])
                << "invPiWindowTable entry " << e << " word " << w;
        }
    }
    EXPECT_EQ(invPiWindowTable[127][0], 0x00000051u);
    EXPECT_EQ(invPiWindowTable[127][1], 0x7CC1B727u);
    EXPECT_EQ(invPiWindowTable[127][2], 0x220A94FEu);
    EXPECT_EQ(invPiWindowTable[56][2], 0u);
    EXPECT_EQ(invPiWindowTable[57][2], 1u);
    EXPECT_EQ(sinCosTable256[1][0], -0.00030118131f);
    EXPECT_EQ(sinCosTable256[1][1], 0.024541229f);
    EXPECT_FLOAT_EQ(sinCosTable256[1][2], -4.86716e-10f);
    EXPECT_EQ(sinCosTable256[1][3], 1.0f);
    EXPECT_EQ(sinCosTable256[32][3], 1.0f);  // |cos| = sqrt(2)/2 takes 1, not 1/2
    EXPECT_EQ(sinCosTable256[64][3], 0.0f);
    EXPECT_EQ(sinCosTable256[64][1], 1.0f);
}

// The fast path rounds once more than the double-precision generic kernels: on the 2^16-point table it
// lands one unit away from the correctly rounded value on exactly 837 of the 16,385 entries.
TEST(LevelVectorMath, SetupTableOf65536PointsDiffersFromGenericOn837Entries) {
    SKIP_UNLESS_HOST_RUNS(kCpuLevelSse2);
    const TableArguments args = tableArguments(16);
    ASSERT_EQ(args.sines.size() + args.cosines.size(), 16385u);
    int differences = 0;
    for (int part = 0; part < 2; ++part) {
        const std::vector<float>& in = part == 0 ? args.sines : args.cosines;
        const std::vector<float> level = runOn(part == 0 ? vsSin_Sse2 : vsCos_Sse2, in);
        const std::vector<float> generic = runOn(part == 0 ? vsSin_Generic : vsCos_Generic, in);
        for (size_t i = 0; i < in.size(); ++i) {
            if (level[i] != generic[i]) {
                ++differences;
                ASSERT_EQ(ulpDistance(level[i], generic[i]), 1) << in[i];
            }
        }
    }
    EXPECT_EQ(differences, 837);
}

// The levels agree on the set-up tables: Sse2, Ssse3, Sse42 and Avx bit for bit by construction, Avx2
// (fused) on every entry of the tables of 2^11 to 2^16 points.
TEST(LevelVectorMath, EveryLevelGivesTheSse2TablesFrom2048To65536Points) {
    SKIP_UNLESS_HOST_RUNS(kCpuLevelSse2);
    for (int order = 11; order <= 16; ++order) {
        const TableArguments args = tableArguments(order);
        const auto sines = bitsOf(runOn(vsSin_Sse2, args.sines));
        const auto cosines = bitsOf(runOn(vsCos_Sse2, args.cosines));
        for (const LevelPair& level : kVectorLevels) {
            if (!hostRuns(level.level)) {
                continue;
            }
            EXPECT_EQ(bitsOf(runOn(level.sin, args.sines)), sines) << "level " << level.level << " order " << order;
            EXPECT_EQ(bitsOf(runOn(level.cos, args.cosines)), cosines) << "level " << level.level << " order " << order;
        }
    }
}

// Both paths stay within one unit of the correctly rounded value, from 10000 (the last fast-path
// argument) and the next float (the first of the large path) up to the largest finite float.
TEST(LevelVectorMath, BothPathsWithinOneUnitAndOddSine) {
    std::vector<float> in = {10000.0f, std::nextafter(10000.0f, INFINITY), 0.5f, 3.0f, 9999.5f, FLT_MAX,
                             16777216.0f, 1.0e10f, 3.0e38f, 131072.0f, 1.0e-3f, 7.0e-5f};
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> exponent(-3.0f, 38.5f);
    for (int i = 0; i < 3000; ++i) {
        in.push_back(std::pow(10.0f, exponent(rng)) * ((i & 1) != 0 ? -1.0f : 1.0f));
    }
    in.erase(std::remove_if(in.begin(), in.end(), [](float x) { return !std::isfinite(x); }), in.end());
    std::vector<float> negated(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        negated[i] = -in[i];
    }
    for (const LevelPair& level : kVectorLevels) {
        if (!hostRuns(level.level)) {
            continue;
        }
        const std::vector<float> s = runOn(level.sin, in);
        const std::vector<float> c = runOn(level.cos, in);
        const std::vector<float> sNeg = runOn(level.sin, negated);
        if (level.level != kCpuLevelAvx2) {
            // Sse2, Ssse3, Sse42 and Avx: the same operations in the same order, in both paths.
            EXPECT_EQ(bitsOf(s), bitsOf(runOn(vsSin_Sse2, in))) << level.level;
            EXPECT_EQ(bitsOf(c), bitsOf(runOn(vsCos_Sse2, in))) << level.level;
        }
        for (size_t i = 0; i < in.size(); ++i) {
            const long double x = in[i];
            const float sRef = static_cast<float>(sinl(x));
            const float cRef = static_cast<float>(cosl(x));
            // Near a zero of the function the float result is tiny: compare in absolute units there.
            ASSERT_TRUE(ulpDistance(s[i], sRef) <= 1 || std::fabs(s[i] - sRef) < 1e-7f)
                << level.level << " sin " << std::hexfloat << in[i] << " " << s[i] << " " << sRef;
            ASSERT_TRUE(ulpDistance(c[i], cRef) <= 1 || std::fabs(c[i] - cRef) < 1e-7f)
                << level.level << " cos " << std::hexfloat << in[i] << " " << c[i] << " " << cRef;
            ASSERT_EQ(bitsOf(sNeg[i]), bitsOf(s[i]) ^ 0x80000000u) << level.level << " " << in[i];
        }
    }
}

// Blocks and the remainder use the same arithmetic: any n gives what one call per element gives, also
// with a large argument or an infinity among small ones.
TEST(LevelVectorMath, RemainderAndMixedBlocksEqualOneCallPerElement) {
    for (const LevelPair& level : kVectorLevels) {
        if (!hostRuns(level.level)) {
            continue;
        }
        for (int32_t n : {7, 8, 9, 15, 16, 17, 33}) {
            std::vector<float> in(static_cast<size_t>(n));
            for (int32_t i = 0; i < n; ++i) {
                in[static_cast<size_t>(i)] = 0.37f * static_cast<float>(i) - 2.0f;
            }
            in[static_cast<size_t>(n / 2)] = 123456.78f;
            for (VectorFn fn : {level.sin, level.cos}) {
                const std::vector<float> whole = runOn(fn, in);
                for (int32_t i = 0; i < n; ++i) {
                    float one;
                    ASSERT_EQ(fn(&in[static_cast<size_t>(i)], &one, 1), kFftOk);
                    ASSERT_EQ(bitsOf(one), bitsOf(whole[static_cast<size_t>(i)]))
                        << level.level << " n " << n << " i " << i;
                }
            }
            // An infinity in the last, partial block: status 19, a NaN there, the rest computed.
            std::vector<float> withInf = in;
            withInf.back() = -INFINITY;
            std::vector<float> out(in.size());
            ASSERT_EQ(level.sin(withInf.data(), out.data(), n), kFftInfiniteElement);
            EXPECT_TRUE(std::isnan(out.back()));
            const std::vector<float> plain = runOn(level.sin, in);
            EXPECT_EQ(bitsOf(std::vector<float>(out.begin(), out.end() - 1)),
                      bitsOf(std::vector<float>(plain.begin(), plain.end() - 1)));
        }
    }
}

TEST(LevelVectorMath, ChecksSpecialValuesAndInPlace) {
    for (const LevelPair& level : kVectorLevels) {
        if (!hostRuns(level.level)) {
            continue;
        }
        float one = 1.0f;
        EXPECT_EQ(level.sin(nullptr, nullptr, 0), kFftBadLength);
        EXPECT_EQ(level.cos(&one, nullptr, 1), kFftNullPointer);
        EXPECT_EQ(level.sin(nullptr, &one, 1), kFftNullPointer);
        EXPECT_EQ(one, 1.0f);
        const float quarterPi = 0.785398185253143310546875f;
        const std::vector<float> in = {0.0f, -0.0f, quarterPi, NAN, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
        std::vector<float> s(in.size());
        std::vector<float> c(in.size());
        EXPECT_EQ(level.sin(in.data(), s.data(), 9), kFftOk);
        EXPECT_EQ(level.cos(in.data(), c.data(), 9), kFftOk);
        EXPECT_EQ(bitsOf(s[0]), 0u);
        EXPECT_EQ(bitsOf(s[1]), 0x80000000u);
        EXPECT_EQ(c[0], 1.0f);
        EXPECT_EQ(c[1], 1.0f);
        EXPECT_EQ(bitsOf(s[2]), 0x3F3504F3u);
        EXPECT_EQ(bitsOf(c[2]), 0x3F3504F3u);
        EXPECT_TRUE(std::isnan(s[3]));
        EXPECT_TRUE(std::isnan(c[3]));
        std::vector<float> same = in;
        level.sin(same.data(), same.data(), 9);
        EXPECT_EQ(bitsOf(same).back(), bitsOf(s).back());
        EXPECT_EQ(bitsOf(same)[5], bitsOf(s)[5]);
    }
    // The dispatched pair follows the forced level.
    const std::vector<float> in = {0.1f, 1.0e6f};
    for (const LevelPair& level : kVectorLevels) {
        if (!hostRuns(level.level)) {
            continue;
        }
        cpuSetLevelForTesting(level.level);
        EXPECT_EQ(bitsOf(runOn(vsSin, in)), bitsOf(runOn(level.sin, in)));
    }
    cpuSetLevelForTesting(-1);
}

// The kernels mask every exception for the call and give the caller's control word back.
TEST(LevelVectorMath, CallersControlWordComesBack) {
    const unsigned saved = _mm_getcsr();
    for (const LevelPair& level : kVectorLevels) {
        if (!hostRuns(level.level)) {
            continue;
        }
        // Invalid and overflow unmasked: an infinity inside the kernel must not trap.
        const unsigned unmasked = (saved & ~0x3Fu) & ~(0x0080u | 0x0400u);
        _mm_setcsr(unmasked);
        const float in[3] = {INFINITY, 3.0e38f, 1.0f};
        float out[3];
        const FftStatus status = level.cos(in, out, 3);
        const unsigned after = _mm_getcsr();
        _mm_setcsr(saved);
        EXPECT_EQ(status, kFftInfiniteElement);
        EXPECT_EQ(after, unmasked) << level.level;
        // All masked: the error flags the call raised are cleared again.
        _mm_setcsr(saved & ~0x3Fu);
        level.sin(in, out, 3);
        EXPECT_EQ(_mm_getcsr() & 0x1Fu, 0u) << level.level;
        _mm_setcsr(saved);
    }
}

}  // namespace
