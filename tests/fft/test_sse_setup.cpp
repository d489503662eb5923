#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "LevelTestSupport.h"
#include "SetupTestSupport.h"
#include "fft/FftInternal.h"
#include "fft/levels/Levels.h"

namespace {

struct SseLevel {
    int32_t level;
    SetupSizeFn getSize;
    SetupInitFn init;
};

const SseLevel kSse2 = {kCpuLevelSse2, fftRealGetSize_Sse2, fftRealInit_Sse2};
const SseLevel kSsse3 = {kCpuLevelSsse3, fftRealGetSize_Ssse3, fftRealInit_Ssse3};
const SseLevel kSse42 = {kCpuLevelSse42, fftRealGetSize_Sse42, fftRealInit_Sse42};

SetupRecord build(const SseLevel& level, int32_t order, int32_t flag = kFftScaleInverse, int32_t shift = 1) {
    return SetupRecord(level.getSize, level.init, order, flag, shift);
}

struct LayoutCase {
    const SseLevel* level;
    int32_t order;
    uint32_t bitReverse;
    uint32_t twiddles;
    uint32_t stage0;
    uint32_t forward;
    uint32_t inverse;
    uint32_t end;  // behind the inverse table
    int32_t work;
};

// Where each table starts, where the record ends and the work size, level by level; a record in a
// 64-aligned block ends 64 bytes (orders up to 6) or 192 bytes below the queried size, and the query's
// work size is the record's plus 64.
TEST(SseSetup, TableOffsetsAndWorkSizes) {
    const LayoutCase cases[] = {
        {&kSse2, 4, 0, 0, 0, 0, 0, 88, 0},
        {&kSse2, 5, 0, 0, 0, 128, 192, 256, 0},
        {&kSse2, 7, 88, 192, 0, 704, 960, 1216, 512},
        {&kSse2, 11, 88, 1152, 0, 9344, 13440, 17536, 8192},
        {&kSse2, 16, 88, 32896, 0, 295040, 426112, 557184, 262144},
        {&kSse2, 17, 88, 65664, 98432, 360576, 622720, 884864, 32768},
        {&kSse2, 18, 88, 4352, 69888, 594176, 1118464, 1642752, 65536},
        {&kSse2, 19, 88, 4480, 135552, 1184128, 1193344, 1202560, 131072},
        {&kSse2, 20, 88, 4736, 70272, 2167424, 2177664, 2187904, 65536},
        {&kSsse3, 5, 0, 0, 0, 128, 192, 256, 0},
        {&kSsse3, 7, 88, 192, 0, 704, 960, 1216, 512},
        {&kSsse3, 16, 88, 32896, 0, 295040, 426112, 557184, 262144},
        {&kSsse3, 18, 88, 131200, 0, 1179776, 1704064, 2228352, 1048576},
        {&kSsse3, 19, 88, 262272, 393344, 1441920, 1451136, 1460352, 131072},
        {&kSsse3, 21, 88, 5248, 136320, 4330624, 4342912, 4355200, 131072},
        {&kSse42, 7, 88, 192, 0, 704, 960, 1216, 512},
        {&kSse42, 16, 88, 32896, 0, 295040, 426112, 557184, 262144},
        {&kSse42, 18, 88, 131200, 0, 1179776, 1704064, 2228352, 1048576},
        {&kSse42, 19, 88, 262272, 393344, 1441920, 2490496, 3539072, 131072},
        {&kSse42, 21, 88, 5248, 529536, 4723840, 4736128, 4748416, 524288},
    };
    for (const LayoutCase& c : cases) {
        if (!hostRuns(c.level->level)) {
            continue;
        }
        SCOPED_TRACE(testing::Message() << "level " << c.level->level << " order " << c.order);
        SetupRecord record = build(*c.level, c.order, kFftScaleInverse, 0);
        ASSERT_EQ(record.status, kFftOk);
        const FftRealSpec& spec = *record.spec;
        EXPECT_EQ(reinterpret_cast<uint8_t*>(record.spec), record.blockStart);
        EXPECT_EQ(spec.id, kFftSpecId);
        EXPECT_EQ(spec.order, c.order);
        EXPECT_EQ(spec.bitReverseTable, c.bitReverse);
        EXPECT_EQ(spec.twiddles, c.twiddles);
        EXPECT_EQ(spec.stageMatrices[0], c.stage0);
        EXPECT_EQ(spec.stageMatrices[1], 0u);
        EXPECT_EQ(spec.forwardRealTable, c.forward);
        EXPECT_EQ(spec.inverseRealTable, c.inverse);
        EXPECT_EQ(spec.workBufferSize, c.work);
        EXPECT_EQ(spec.blockTwiddles, 0u);
        EXPECT_EQ(spec.coarseTwiddles, 0u);
        EXPECT_EQ(spec.stageTwiddles[0], 0u);
        EXPECT_EQ(spec.stageMatrices[2], 0u);
        EXPECT_FALSE(neverWritten(record.floats(c.end - 4)));
        EXPECT_EQ(record.bytesBehind(c.end), c.order <= 6 ? 64 : 192);
        for (int64_t i = 0; i < record.bytesBehind(c.end); ++i) {
            ASSERT_EQ(record.at(c.end)[i], kSetupUnwritten) << "byte " << i << " behind the record";
        }
        if (c.order >= 7) {
            EXPECT_EQ(record.querySize, c.work + 64);
        }
    }
}

// Every order up to 20 stays inside the queried block of its own level (the block starting one byte
// past a boundary, the record 63 bytes in); Ssse3 and Sse42 give the same bytes below order 19, with
// either scaling.
TEST(SseSetup, RecordsStayInsideTheQueriedBlockAndSsse3MatchesSse42) {
    for (int32_t order = 0; order <= 20; ++order) {
        for (int32_t flag : {kFftScaleInverse, kFftScaleBoth}) {
            SCOPED_TRACE(testing::Message() << "order " << order << " flag " << flag);
            std::vector<uint8_t> blocks[3];
            int b = 0;
            for (const SseLevel* level : {&kSse2, &kSsse3, &kSse42}) {
                if (hostRuns(level->level)) {
                    SetupRecord record = build(*level, order, flag);
                    ASSERT_EQ(record.status, kFftOk);
                    blocks[b] = record.bytes();
                }
                ++b;
            }
            if (order <= 18 && !blocks[1].empty() && !blocks[2].empty()) {
                EXPECT_TRUE(blocks[1] == blocks[2]);
            }
        }
    }
}

// Order 19: the two levels agree up to the real tables, which only Ssse3 builds in two-level form. Order
// 21: their split orders differ, and so do the twiddles and matrices.
TEST(SseSetup, Ssse3AndSse42PartWaysAtOrders19And21) {
    SKIP_UNLESS_HOST_RUNS(kCpuLevelSse42);
    SetupRecord ssse3 = build(kSsse3, 19);
    SetupRecord sse42 = build(kSse42, 19);
    // The headers differ only in where the inverse table starts.
    std::vector<uint8_t> front(ssse3.at(0), ssse3.at(1441920));
    reinterpret_cast<FftRealSpec*>(front.data())->inverseRealTable = sse42.spec->inverseRealTable;
    EXPECT_EQ(0, std::memcmp(front.data(), sse42.spec, front.size()));
    EXPECT_EQ(ssse3.spec->inverseRealTable - ssse3.spec->forwardRealTable, 8u * 1152u);
    EXPECT_EQ(sse42.spec->inverseRealTable - sse42.spec->forwardRealTable, 8u * 131072u);

    SetupRecord ssse3Large = build(kSsse3, 21);
    SetupRecord sse42Large = build(kSse42, 21);
    // Innermost row orders 14 and 16; the first twiddles (span 16) agree, the matrices do not.
    EXPECT_EQ(0, std::memcmp(ssse3Large.at(ssse3Large.spec->twiddles), sse42Large.at(sse42Large.spec->twiddles),
                             4 * 24));
    const float* a = ssse3Large.floats(ssse3Large.spec->stageMatrices[0]);
    const float* b = sse42Large.floats(sse42Large.spec->stageMatrices[0]);
    // Ssse3 s = 6: the first pass has span 2^16; Sse42 s = 4: span 2^18. Both start with j = 1 at lane 1.
    EXPECT_NEAR(a[1], std::cos(2.0 * M_PI / 65536.0), 1e-7);
    EXPECT_NEAR(b[1], std::cos(2.0 * M_PI / 262144.0), 1e-7);
}

// The radix-4 twiddles: per group of four indices the cosines then the negated sines of w, w^2, w^3.
// Even orders: spans 16, 64, ... on every level (the same bytes). Odd orders: Sse2 starts at span 32;
// Ssse3 and Sse42 start at span 16 and close with a radix-2 pass (w only). The rest of the slot of
// 8 * 2^k bytes stays unwritten.
TEST(SseSetup, RadixFourTwiddles) {
    SKIP_UNLESS_HOST_RUNS(kCpuLevelSsse3);
    const double twoPi = 2.0 * M_PI;
    {
        SetupRecord sse2 = build(kSse2, 7);  // k = 6: spans 16 and 64
        const float* t = sse2.floats(sse2.spec->twiddles);
        for (int j = 0; j < 4; ++j) {
            EXPECT_NEAR(t[j], std::cos(twoPi * j / 16), 1e-7);
            EXPECT_NEAR(t[4 + j], -std::sin(twoPi * j / 16), 1e-7);
            EXPECT_NEAR(t[16 + j], std::cos(twoPi * 3 * j / 16), 1e-7);
        }
        EXPECT_EQ(floatBits(t[4]), 0x80000000u);  // -sin 0 is a negated copy: -0.0
        EXPECT_EQ(floatBits(t[10]), 0u);          // cos(pi/2) of w^2, j = 2: +0.0
        // Span 64, group 3 (j = 12..15), w^2.
        for (int j = 0; j < 4; ++j) {
            EXPECT_NEAR(t[24 + 3 * 24 + 8 + j], std::cos(twoPi * 2 * (12 + j) / 64), 1e-7);
            EXPECT_NEAR(t[24 + 3 * 24 + 12 + j], -std::sin(twoPi * 2 * (12 + j) / 64), 1e-7);
        }
        EXPECT_FALSE(neverWritten(t + 119));
        EXPECT_TRUE(neverWritten(t + 120));
        EXPECT_TRUE(neverWritten(t + 127));
        SetupRecord ssse3 = build(kSsse3, 7);
        EXPECT_EQ(0, std::memcmp(t, ssse3.floats(ssse3.spec->twiddles), 512));
    }
    {
        SetupRecord sse2 = build(kSse2, 8);  // k = 7: spans 32 and 128
        const float* t = sse2.floats(sse2.spec->twiddles);
        for (int j = 0; j < 4; ++j) {
            EXPECT_NEAR(t[j], std::cos(twoPi * j / 32), 1e-7);
            EXPECT_NEAR(t[48 + 5 * 24 + 20 + j], -std::sin(twoPi * 3 * (20 + j) / 128), 1e-7);
        }
        EXPECT_FALSE(neverWritten(t + 239));
        EXPECT_TRUE(neverWritten(t + 240));
    }
    {
        SetupRecord ssse3 = build(kSsse3, 8);  // k = 7: spans 16 and 64, then the radix-2 pass
        const float* t = ssse3.floats(ssse3.spec->twiddles);
        EXPECT_NEAR(t[24 + 1], std::cos(twoPi / 64), 1e-7);
        const float* radix2 = t + 120;
        for (int g : {0, 5, 15}) {
            for (int l = 0; l < 4; ++l) {
                EXPECT_NEAR(radix2[8 * g + l], std::cos(twoPi * (4 * g + l) / 128), 1e-7);
                EXPECT_NEAR(radix2[8 * g + 4 + l], -std::sin(twoPi * (4 * g + l) / 128), 1e-7);
            }
        }
        EXPECT_FALSE(neverWritten(t + 247));
        EXPECT_TRUE(neverWritten(t + 248));
        EXPECT_TRUE(neverWritten(t + 255));
    }
}

// The four-step matrix, block by block: order 17 on Sse2 (k = 16, 32 rows per block: 128 blocks of
// 448 floats) and order 19 on Ssse3 (k = 18, 64 per block: 256 blocks of 896 floats). The first pass
// holds w, w^2, w^3 of every row of the block; the last pass w and w^2 of the first half of its
// sub-blocks only.
TEST(SseSetup, FourStepMatrices) {
    SKIP_UNLESS_HOST_RUNS(kCpuLevelSsse3);
    const double twoPi = 2.0 * M_PI;
    struct MatrixCase {
        const SseLevel* level;
        int32_t order;
        int32_t e;
        int32_t blockRows;
        int32_t blockFloats;
    };
    for (const MatrixCase& c : {MatrixCase{&kSse2, 17, 12, 32, 448}, MatrixCase{&kSsse3, 19, 14, 64, 896}}) {
        SCOPED_TRACE(testing::Message() << "order " << c.order);
        SetupRecord record = build(*c.level, c.order);
        const int32_t k = c.order - 1;
        const int64_t rows = int64_t{1} << c.e;
        const int64_t blocks = rows / c.blockRows;
        const float* matrix = record.floats(record.spec->stageMatrices[0]);
        EXPECT_EQ(record.spec->stageMatrices[0] - record.spec->twiddles, 8u << c.e);
        EXPECT_EQ(record.spec->forwardRealTable - record.spec->stageMatrices[0], 4u << k);
        EXPECT_FALSE(neverWritten(matrix + blocks * c.blockFloats - 1));
        EXPECT_TRUE(neverWritten(matrix + blocks * c.blockFloats));
        EXPECT_TRUE(neverWritten(matrix + (int64_t{1} << k) - 1));
        const int32_t groups = c.blockRows / 4;
        for (int64_t block : {int64_t{0}, int64_t{5}, blocks - 1}) {
            const float* at = matrix + block * c.blockFloats;
            const int64_t u = block * c.blockRows;
            // First pass (span 2^(e+2)), group 3, w^2.
            for (int l = 0; l < 4; ++l) {
                const double angle = twoPi * 2 * (u + 12 + l) / static_cast<double>(rows * 4);
                EXPECT_NEAR(at[(3 * 3 + 1) * 8 + l], std::cos(angle), 2e-7);
                EXPECT_NEAR(at[(3 * 3 + 1) * 8 + 4 + l], -std::sin(angle), 2e-7);
            }
            // Last pass (span 2^k), sub-block 1, last group, w^2.
            const float* last = at + c.blockFloats - 8;
            for (int l = 0; l < 4; ++l) {
                const double j = static_cast<double>(u + 4 * (groups - 1) + l + rows);
                const double angle = twoPi * 2 * j / static_cast<double>(int64_t{1} << k);
                EXPECT_NEAR(last[l], std::cos(angle), 2e-7);
                EXPECT_NEAR(last[4 + l], -std::sin(angle), 2e-7);
            }
        }
        EXPECT_EQ(floatBits(matrix[4]), 0x80000000u);  // -sin 0 of the first group
    }
}

// Order 5: the real tables hold k = 1..8; the last forward value is (0, 0), the last inverse (0, -1).
// Sse2 keeps four first values then four second values per group (k = 2, 1, 4, 3); the others keep
// swapped pairs.
TEST(SseSetup, RealTablesOfOrder5) {
    SKIP_UNLESS_HOST_RUNS(kCpuLevelSse42);
    const int ks[8] = {2, 1, 4, 3, 6, 5, 8, 7};
    for (const SseLevel* level : {&kSse2, &kSsse3, &kSse42}) {
        SCOPED_TRACE(testing::Message() << "level " << level->level);
        SetupRecord record = build(*level, 5);
        EXPECT_EQ(record.spec->forwardRealTable, 128u);
        EXPECT_EQ(record.spec->inverseRealTable, 192u);
        EXPECT_EQ(record.spec->bitReverseTable, 0u);
        EXPECT_EQ(record.spec->twiddles, 0u);
        EXPECT_EQ(record.spec->workBufferSize, 0);
        const float* forward = record.floats(record.spec->forwardRealTable);
        const float* inverse = record.floats(record.spec->inverseRealTable);
        const bool groups = level == &kSse2;
        for (int p = 0; p < 8; ++p) {
            const int first = groups ? 8 * (p / 4) + p % 4 : 2 * p;
            const int second = first + (groups ? 4 : 1);
            const double angle = 2.0 * M_PI * ks[p] / 32.0;
            EXPECT_NEAR(forward[first], 0.5 * std::cos(angle), 1e-7) << p;
            EXPECT_NEAR(forward[second], 0.5 - 0.5 * std::sin(angle), 1e-7) << p;
            EXPECT_NEAR(inverse[first], std::cos(angle), 1e-7) << p;
            EXPECT_NEAR(inverse[second], -std::sin(angle), 1e-7) << p;
            if (ks[p] == 8) {
                EXPECT_EQ(floatBits(forward[first]), 0u);
                EXPECT_EQ(floatBits(forward[second]), 0u);
                EXPECT_EQ(inverse[second], -1.0f);
            }
        }
    }
}

// From the level's two-level size both tables are the same 1024 fine values of k = 1..1024 (no factor
// 0.5) and N/4096 coarse pairs of the angles 1024 t: Sse2 and Ssse3 from order 19, Sse42 from 20.
TEST(SseSetup, TwoLevelRealTables) {
    SKIP_UNLESS_HOST_RUNS(kCpuLevelSse42);
    struct TwoLevelCase {
        const SseLevel* level;
        int32_t order;
    };
    for (const TwoLevelCase& c : {TwoLevelCase{&kSse2, 19}, TwoLevelCase{&kSsse3, 19}, TwoLevelCase{&kSse42, 20}}) {
        SCOPED_TRACE(testing::Message() << "level " << c.level->level);
        SetupRecord record = build(*c.level, c.order);
        const double n = std::ldexp(1.0, c.order);
        const uint32_t values = 1024 + static_cast<uint32_t>(n / 4096);
        ASSERT_EQ(record.spec->inverseRealTable - record.spec->forwardRealTable, 8 * values);
        const float* forward = record.floats(record.spec->forwardRealTable);
        EXPECT_EQ(0, std::memcmp(forward, record.floats(record.spec->inverseRealTable), 8 * values));
        // k = 1: lane 1 of the first group of four, or the second pair.
        const int first = c.level == &kSse2 ? 1 : 2;
        const int second = c.level == &kSse2 ? 5 : 3;
        EXPECT_NEAR(forward[first], std::cos(2.0 * M_PI / n), 1e-7);
        EXPECT_NEAR(forward[second], -std::sin(2.0 * M_PI / n), 1e-7);
        const float* coarse = forward + 2048;
        EXPECT_EQ(coarse[0], 1.0f);
        EXPECT_EQ(floatBits(coarse[1]), 0x80000000u);
        EXPECT_NEAR(coarse[2 * 7], std::cos(2.0 * M_PI * 7168 / n), 1e-7);
        EXPECT_NEAR(coarse[2 * 7 + 1], -std::sin(2.0 * M_PI * 7168 / n), 1e-7);
    }
    SetupRecord plain = build(kSse42, 19);
    const float* forward = plain.floats(plain.spec->forwardRealTable);
    EXPECT_NEAR(forward[2], 0.5 * std::cos(2.0 * M_PI / 524288.0), 1e-7);  // k = 1, halved: plain form
}

// The real tables a level's set-up builds are the ones its real edges read: the level's forward edge and
// inverse fold agree with the generic ones on every table form and on both sides of each two-level size.
TEST(SseSetup, RealTablesFeedTheLevelsRealEdges) {
    struct EdgeLevel {
        int32_t level;
        uint8_t* (*sineTable)(int32_t, uint8_t*);
        uint8_t* (*forward)(int32_t, const float*, int32_t, uint8_t*);
        uint8_t* (*inverse)(int32_t, const float*, int32_t, uint8_t*);
        void (*post)(float*, int32_t, int32_t, const float*);
        void (*pre)(const float*, float*, int32_t, int32_t, const float*);
    };
    const EdgeLevel levels[] = {
        {kCpuLevelSse2, fftBuildSineTable_Sse2, fftBuildForwardRealTable_Sse2, fftBuildInverseRealTable_Sse2,
         fftRealPostForward_Sse2, fftRealPreInverse_Sse2},
        {kCpuLevelSsse3, fftBuildSineTable_Ssse3, fftBuildForwardRealTable_Ssse3, fftBuildInverseRealTable_Ssse3,
         fftRealPostForward_Ssse3, fftRealPreInverse_Ssse3},
        {kCpuLevelSse42, fftBuildSineTable_Sse42, fftBuildForwardRealTable_Sse42, fftBuildInverseRealTable_Sse42,
         fftRealPostForward_Sse42, fftRealPreInverse_Sse42},
    };
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (int32_t order : {5, 9, 12, 18, 19, 20}) {
        const int64_t n = int64_t{1} << order;
        const int32_t half = static_cast<int32_t>(n / 2);
        std::vector<float> sine(static_cast<size_t>(n / 4 + 64));
        const float* sineTable = staticSineTable;
        const int32_t sineOrder = order <= 10 ? 10 : order;
        std::vector<float> genericTable(static_cast<size_t>(n / 2 + 64));
        if (order > 10) {
            fftBuildSineTable_Generic(order, reinterpret_cast<uint8_t*>(sine.data()));
            sineTable = sine.data();
        }
        std::vector<float> data(static_cast<size_t>(n));
        for (float& x : data) {
            x = value(random);
        }
        fftBuildForwardRealTable_Generic(order, sineTable, sineOrder, reinterpret_cast<uint8_t*>(genericTable.data()));
        std::vector<float> expectedForward = data;
        fftRealPostForward_Generic(expectedForward.data(), half, 1, genericTable.data());
        fftBuildInverseRealTable_Generic(order, sineTable, sineOrder, reinterpret_cast<uint8_t*>(genericTable.data()));
        std::vector<float> expectedInverse = data;
        fftRealPreInverse_Generic(data.data(), expectedInverse.data(), half, -1, genericTable.data());
        for (const EdgeLevel& level : levels) {
            if (!hostRuns(level.level)) {
                continue;
            }
            SCOPED_TRACE(testing::Message() << "level " << level.level << " order " << order);
            std::vector<float> levelSine(static_cast<size_t>(n / 4 + 64));
            const float* levelSineTable = staticSineTable;
            if (order > 10) {
                level.sineTable(order, reinterpret_cast<uint8_t*>(levelSine.data()));
                levelSineTable = levelSine.data();
            }
            std::vector<float> table(static_cast<size_t>(n / 2 + 64));
            level.forward(order, levelSineTable, sineOrder, reinterpret_cast<uint8_t*>(table.data()));
            std::vector<float> forward = data;
            level.post(forward.data(), half, 1, table.data());
            level.inverse(order, levelSineTable, sineOrder, reinterpret_cast<uint8_t*>(table.data()));
            std::vector<float> inverse = data;
            level.pre(data.data(), inverse.data(), half, -1, table.data());
            for (int64_t i = 2; i < n; ++i) {
                ASSERT_NEAR(forward[i], expectedForward[i], 1e-5) << i;
                ASSERT_NEAR(inverse[i], expectedInverse[i], 1e-5) << i;
            }
        }
    }
}

// The sine tables of orders 11 and up come from the levels' shared vector sine and cosine: the same bits
// on the three levels, within one unit of the generic table.
TEST(SseSetup, SineTablesAgreeAcrossTheLevels) {
    SKIP_UNLESS_HOST_RUNS(kCpuLevelSse42);
    const int32_t order = 16;
    const size_t count = (size_t{1} << order) / 4 + 1;
    std::vector<float> tables[4];
    uint8_t* (*builders[4])(int32_t, uint8_t*) = {fftBuildSineTable_Generic, fftBuildSineTable_Sse2,
                                                   fftBuildSineTable_Ssse3, fftBuildSineTable_Sse42};
    for (int b = 0; b < 4; ++b) {
        tables[b].assign(count + 16, 0.0f);
        uint8_t* end = builders[b](order, reinterpret_cast<uint8_t*>(tables[b].data()));
        EXPECT_GE(end, reinterpret_cast<uint8_t*>(tables[b].data() + count));
    }
    EXPECT_TRUE(tables[1] == tables[2]);
    EXPECT_TRUE(tables[1] == tables[3]);
    for (size_t j = 0; j < count; ++j) {
        const int64_t distance =
            static_cast<int64_t>(floatBits(tables[1][j])) - static_cast<int64_t>(floatBits(tables[0][j]));
        ASSERT_LE(std::abs(distance), 1) << j;
    }
    EXPECT_EQ(tables[1][count - 1], 1.0f);
}

TEST(SseSetup, HeaderScaleZeroFillAndRefusals) {
    SKIP_UNLESS_HOST_RUNS(kCpuLevelSse42);
    for (const SseLevel* level : {&kSse2, &kSsse3, &kSse42}) {
        SetupRecord both = build(*level, 9, kFftScaleBoth);
        EXPECT_EQ(both.spec->scale, static_cast<float>(1.0 / std::sqrt(512.0)));
        EXPECT_EQ(both.spec->forwardScaled, 1);
        EXPECT_EQ(both.spec->inverseScaled, 1);
        SetupRecord forward = build(*level, 9, kFftScaleForward);
        EXPECT_EQ(forward.spec->scale, 1.0f / 512.0f);
        EXPECT_EQ(forward.spec->inverseScaled, 0);

        std::vector<uint8_t> block(4096, 0xFF);
        FftRealSpec* spec = nullptr;
        EXPECT_EQ(level->init(&spec, 30, kFftScaleInverse, 1, block.data(), nullptr), kFftBadOrder);
        EXPECT_EQ(level->init(&spec, 11, kFftScaleInverse, 1, block.data(), nullptr), kFftNullPointer);
        EXPECT_EQ(level->init(&spec, 7, 3, 1, block.data(), nullptr), kFftBadFlag);
        EXPECT_EQ(spec, nullptr);
    }
    using ZeroFn = FftStatus (*)(uint8_t*, int32_t);
    for (ZeroFn zero : {ZeroFn{fftZeroBytes_Sse2}, ZeroFn{fftZeroBytes_Ssse3}, ZeroFn{fftZeroBytes_Sse42}}) {
        std::vector<uint8_t> bytes(200, 0xAB);
        EXPECT_EQ(zero(bytes.data() + 3, 150), kFftOk);
        EXPECT_EQ(bytes[2], 0xAB);
        EXPECT_EQ(bytes[3], 0);
        EXPECT_EQ(bytes[152], 0);
        EXPECT_EQ(bytes[153], 0xAB);
        EXPECT_EQ(zero(nullptr, 0), kFftNullPointer);
        EXPECT_EQ(zero(bytes.data(), 0), kFftBadLength);
        EXPECT_EQ(zero(bytes.data(), -4), kFftBadLength);
    }
}

// Order 25, the first Sse2 order with a second four-step depth: complex order 24 splits into 2^8 rows of
// order 16, which split again (order-12 twiddles, then the order-16 matrix, then the order-24 matrix).
TEST(SseSetup, SecondFourStepDepthComesFirst) {
    SetupRecord record = build(kSse2, 25);
    ASSERT_EQ(record.status, kFftOk);
    const FftRealSpec& spec = *record.spec;
    EXPECT_EQ(spec.bitReverseTable, 88u);
    EXPECT_EQ(spec.stageMatrices[1] - spec.twiddles, 8u << 12);
    EXPECT_EQ(spec.stageMatrices[0] - spec.stageMatrices[1], 4u << 16);
    EXPECT_EQ(spec.forwardRealTable - spec.stageMatrices[0], 4u << 24);
    EXPECT_EQ(spec.inverseRealTable - spec.forwardRealTable, 8u * 9216u);
    EXPECT_EQ(spec.workBufferSize, 131072);
    EXPECT_EQ(spec.stageMatrices[2], 0u);
}

}  // namespace
