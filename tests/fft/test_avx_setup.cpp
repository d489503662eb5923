/*
 * Checks what the Avx and Avx2 set-up code writes into a caller's memory block. Each record is
 * built in pattern-filled storage of the size the level itself reports, so a test can tell written
 * table bytes from reserved but untouched ones. The tests then follow the byte offsets in the
 * record's header to its tables and compare entries with cosines and sines computed directly in
 * double precision, with hand-worked integer lists, or with another builder's output. Tests that
 * run a level's code first skip hosts that lack it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "LevelTestSupport.h"
#include "fft/FftInternal.h"
#include "fft/levels/Levels.h"

namespace {

using InitFn = FftStatus (*)(FftRealSpec**, int32_t, int32_t, int32_t, uint8_t*, uint8_t*);

// Four of these bytes read as a float are about -3.7e28, far outside the range of a sine or
// cosine, so a written table entry cannot be mistaken for the pattern.
constexpr uint8_t kUnwritten = 0xEE;

// A record of the Avx or Avx2 level in a block of exactly the queried size, started `shift` bytes past
// a 64-byte boundary; unwritten bytes keep a pattern.
struct AvxRecord {
    // The padding up to the boundary can reach 63 bytes and the storage has 64 to spare, so
    // padding plus shift must stay within 64; the default of 1 does. It also makes the block start
    // misaligned on purpose, which forces init to find the aligned place for the record itself.
    AvxRecord(InitFn init, int32_t order, int32_t flag, int32_t shift = 1) {
        int32_t initSize = 0;
        int32_t workSize = 0;
        // The Avx query sizes the block for whichever init is passed, so an Avx2 build has to fit
        // the Avx size too.
        EXPECT_EQ(fftRealGetSize_Avx(order, flag, 1, &specSize, &initSize, &workSize), kFftOk);
        storage.assign(static_cast<size_t>(specSize) + 64, kUnwritten);
        const uintptr_t base = reinterpret_cast<uintptr_t>(storage.data());
        const size_t start = (64 - base % 64) % 64 + static_cast<size_t>(shift);
        std::vector<uint8_t> initBuffer(static_cast<size_t>(initSize) + 1);
        // A null init buffer is passed when the query asks for none. The buffer dies with the
        // constructor, so tests read tables from storage alone.
        status = init(&spec, order, flag, 1, storage.data() + start, initSize > 0 ? initBuffer.data() : nullptr);
        // Only the bytes of the queried size may be written.
        for (size_t i = 0; i < start; ++i) {
            EXPECT_EQ(storage[i], kUnwritten);
        }
        // The tail is what remains of the 64 spare bytes: with a base 16 past a boundary, start is
        // 48 + 1 = 49 and 15 bytes are checked.
        for (size_t i = start + static_cast<size_t>(specSize); i < storage.size(); ++i) {
            EXPECT_EQ(storage[i], kUnwritten) << "order " << order << " byte " << i - start;
        }
        blockStart = storage.data() + start;
    }
    // Header offsets count from the aligned record, not from the start of the block, which lies up
    // to 63 bytes earlier.
    const uint8_t* at(uint32_t offset) const { return reinterpret_cast<const uint8_t*>(spec) + offset; }
    const float* floats(uint32_t offset) const { return reinterpret_cast<const float*>(at(offset)); }
    const int32_t* ints(uint32_t offset) const { return reinterpret_cast<const int32_t*>(at(offset)); }
    // The bytes from the record to the end of the queried block.
    std::vector<uint8_t> bytes() const {
        // Starting at the record leaves out the alignment padding. With equal shift and size, two
        // records then give ranges of equal length wherever the heap placed them, and gaps compare
        // equal because both hold the pattern.
        const uint8_t* rec = reinterpret_cast<const uint8_t*>(spec);
        const uint8_t* end = blockStart + specSize;
        return std::vector<uint8_t>(rec, end);
    }

    // spec and blockStart point into this buffer, so it must not be resized after construction,
    // and a copied AvxRecord would still point into the original's storage.
    std::vector<uint8_t> storage;
    uint8_t* blockStart = nullptr;
    FftRealSpec* spec = nullptr;
    FftStatus status = kFftOk;
    int32_t specSize = 0;
};

// Compares bits through memcpy, so the answer does not depend on float comparison rules.
bool unwritten(const float* p) {
    uint32_t b;
    std::memcpy(&b, p, 4);
    return b == 0xEEEEEEEEu;
}

// Expected header values in bytes for one order; an offset of 0 means that the order has no such
// table.
struct LayoutCase {
    int32_t order;
    uint32_t bitReverse;
    uint32_t twiddles;
    uint32_t stage0;
    uint32_t forward;
    uint32_t inverse;
    int32_t work;
};

// The offsets of the tables from the record and the work size, order by order.
TEST(AvxSetup, TableOffsetsAndWorkSizes) {
    SKIP_UNLESS_HOST_RUNS(kCpuLevelAvx);
    // The offsets follow from the table sizes. For order 8 the twiddles at 256 reserve 8 * 2^7 =
    // 1024 bytes, which puts the forward table at 1280; its 64 pairs of 8 bytes put the inverse
    // table at 1792. Up to order 19 a nonzero work size is 4 * 2^order bytes, while order 20 needs
    // only 262144.
    const LayoutCase cases[] = {
        {1, 0, 0, 0, 0, 0, 0},
        {4, 0, 0, 0, 0, 0, 0},
        {5, 0, 0, 0, 128, 192, 0},
        {7, 0, 0, 0, 128, 384, 0},
        {8, 88, 256, 0, 1280, 1792, 1024},
        {13, 88, 4224, 0, 36992, 53376, 32768},
        {19, 88, 262272, 0, 2359424, 2368640, 2097152},
        {20, 88, 4736, 266880, 2364032, 2374272, 262144},
        {21, 88, 5248, 529536, 4723840, 4736128, 524288},
    };
    for (const LayoutCase& c : cases) {
        AvxRecord record(fftRealInit_Avx, c.order, kFftScaleInverse);
        ASSERT_EQ(record.status, kFftOk) << c.order;
        const FftRealSpec& spec = *record.spec;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(record.spec) % 64, 0u);
        EXPECT_EQ(spec.id, kFftSpecId);
        EXPECT_EQ(spec.order, c.order);
        EXPECT_EQ(spec.bitReverseTable, c.bitReverse) << c.order;
        EXPECT_EQ(spec.twiddles, c.twiddles) << c.order;
        EXPECT_EQ(spec.stageMatrices[0], c.stage0) << c.order;
        EXPECT_EQ(spec.forwardRealTable, c.forward) << c.order;
        EXPECT_EQ(spec.inverseRealTable, c.inverse) << c.order;
        EXPECT_EQ(spec.workBufferSize, c.work) << c.order;
        EXPECT_EQ(spec.blockTwiddles, 0u);
        EXPECT_EQ(spec.coarseTwiddles, 0u);
        EXPECT_EQ(spec.stageTwiddles[0], 0u);
        EXPECT_EQ(spec.stageMatrices[1], 0u);
    }
}

// Avx and Avx2 build the same bytes, for every order the transforms use and beyond, with every flag.
TEST(AvxSetup, AvxAndAvx2BuildIdenticalBlocks) {
    SKIP_UNLESS_HOST_RUNS(kCpuLevelAvx2);
    for (int32_t order = 0; order <= 21; ++order) {
        for (int32_t flag : {kFftScaleInverse, kFftScaleBoth}) {
            AvxRecord avx(fftRealInit_Avx, order, flag);
            AvxRecord avx2(fftRealInit_Avx2, order, flag);
            ASSERT_EQ(avx.status, kFftOk);
            ASSERT_EQ(avx2.status, kFftOk);
            // This compares header, tables and unwritten gaps at once, so a builder that writes
            // extra bytes into a gap fails even if its tables are right.
            ASSERT_EQ(avx.bytes(), avx2.bytes()) << "order " << order << " flag " << flag;
        }
    }
}

TEST(AvxSetup, HeaderScaleAndRefusals) {
    SKIP_UNLESS_HOST_RUNS(kCpuLevelAvx);
    AvxRecord both(fftRealInit_Avx, 9, kFftScaleBoth);
    // With scaling in both directions each one takes 1/sqrt(512), so a round trip is scaled by
    // 1/512, the factor the inverse carries alone below.
    EXPECT_EQ(both.spec->scale, static_cast<float>(1.0 / std::sqrt(512.0)));
    EXPECT_EQ(both.spec->forwardScaled, 1);
    EXPECT_EQ(both.spec->inverseScaled, 1);
    AvxRecord inverse(fftRealInit_Avx, 9, kFftScaleInverse);
    EXPECT_EQ(inverse.spec->scale, 1.0f / 512.0f);

    // The 0xFF fill matters for the last check: an id of 0 can then only have been written by
    // init.
    std::vector<uint8_t> block(4096, 0xFF);
    FftRealSpec* spec = nullptr;
    EXPECT_EQ(fftRealInit_Avx(nullptr, 5, kFftScaleInverse, 1, block.data(), nullptr), kFftNullPointer);
    EXPECT_EQ(fftRealInit_Avx(&spec, 30, kFftScaleInverse, 1, block.data(), nullptr), kFftBadOrder);
    EXPECT_EQ(fftRealInit_Avx(&spec, -1, kFftScaleInverse, 1, block.data(), nullptr), kFftBadOrder);
    EXPECT_EQ(fftRealInit_Avx(&spec, 5, kFftScaleInverse, 1, nullptr, nullptr), kFftNullPointer);
    // Order 11 needs an init buffer, so null is refused here, while order 5 passes null without
    // that error.
    EXPECT_EQ(fftRealInit_Avx(&spec, 11, kFftScaleInverse, 1, block.data(), nullptr), kFftNullPointer);
    EXPECT_EQ(spec, nullptr);
    // The bad flag is noticed after part of the header has been written: the order is already
    // there, but the id stays 0 and the caller's pointer stays null, so the block does not pass
    // for a finished record.
    EXPECT_EQ(fftRealInit_Avx(&spec, 5, 3, 1, block.data(), nullptr), kFftBadFlag);
    EXPECT_EQ(spec, nullptr);
    const FftRealSpec* rejected = reinterpret_cast<const FftRealSpec*>(
        block.data() + (64 - reinterpret_cast<uintptr_t>(block.data()) % 64) % 64);
    EXPECT_EQ(rejected->id, 0);
    EXPECT_EQ(rejected->order, 5);
}

// The real tables hold swapped pairs k = 2, 1, 4, 3, ...; the last forward pair is (0, 0) and the last
// inverse pair (0, -1).
TEST(AvxSetup, RealTablesOfOrder5) {
    SKIP_UNLESS_HOST_RUNS(kCpuLevelAvx);
    AvxRecord record(fftRealInit_Avx, 5, kFftScaleInverse);
    const float* forward = record.floats(record.spec->forwardRealTable);
    const float* inverse = record.floats(record.spec->inverseRealTable);
    const int ks[8] = {2, 1, 4, 3, 6, 5, 8, 7};
    for (int p = 0; p < 8; ++p) {
        const double angle = 2.0 * M_PI * ks[p] / 32.0;
        EXPECT_NEAR(forward[2 * p], 0.5 * std::cos(angle), 1e-7) << p;
        EXPECT_NEAR(forward[2 * p + 1], 0.5 - 0.5 * std::sin(angle), 1e-7) << p;
        EXPECT_NEAR(inverse[2 * p], std::cos(angle), 1e-7) << p;
        EXPECT_NEAR(inverse[2 * p + 1], -std::sin(angle), 1e-7) << p;
    }
    // The pair for k = 8 sits at p = 6, floats 12 and 13, because of the swap. Its angle is a
    // quarter turn, where double arithmetic leaves a residue near 6e-17; the bit checks demand a
    // true positive zero instead.
    EXPECT_EQ(bitsOf(forward[12]), 0u);
    EXPECT_EQ(bitsOf(forward[13]), 0u);
    EXPECT_EQ(bitsOf(inverse[12]), 0u);
    EXPECT_EQ(inverse[13], -1.0f);
    EXPECT_EQ(record.spec->bitReverseTable, 0u);
    EXPECT_EQ(record.spec->twiddles, 0u);
}

TEST(AvxSetup, TwoLevelRealTablesFromOrder18) {
    SKIP_UNLESS_HOST_RUNS(kCpuLevelAvx);
    AvxRecord plain(fftRealInit_Avx, 17, kFftScaleInverse);
    // Order 17 stores all 2^17 / 4 = 32768 pairs. Order 18 would need 65536, and instead keeps
    // 1024 fine and 64 coarse pairs, whose products cover the same angles.
    EXPECT_EQ(plain.spec->inverseRealTable - plain.spec->forwardRealTable, 8u * 32768u);
    AvxRecord record(fftRealInit_Avx, 18, kFftScaleInverse);
    EXPECT_EQ(record.spec->inverseRealTable - record.spec->forwardRealTable, 8u * (1024u + 64u));
    const float* forward = record.floats(record.spec->forwardRealTable);
    const float* inverse = record.floats(record.spec->inverseRealTable);
    // Both tables hold the plain cosine and negated sine here, unlike the smaller orders, where
    // the forward table has the factor 0.5 folded in.
    EXPECT_EQ(0, std::memcmp(forward, inverse, 8 * (1024 + 64)));
    // Fine pair 0 is k = 2 (no factor 0.5 here); coarse pair 0 is angle 0: (1, -0).
    EXPECT_NEAR(forward[0], std::cos(2.0 * M_PI * 2 / 262144.0), 1e-7);
    // The coarse pairs start at float 2 * 1024. Coarse pair i stands for k = 1024 * i, so pair 5
    // is k = 5120.
    EXPECT_EQ(forward[2048], 1.0f);
    EXPECT_EQ(bitsOf(forward[2049]), 0x80000000u);
    EXPECT_NEAR(forward[2048 + 2 * 5], std::cos(2.0 * M_PI * 5120 / 262144.0), 1e-7);
    EXPECT_NEAR(forward[2048 + 2 * 5 + 1], -std::sin(2.0 * M_PI * 5120 / 262144.0), 1e-7);
}

// In-cache twiddles: per radix-4 stage, eight cosines then eight negated sines for w, w^2, w^3 (four
// of each in the span-16 record of even orders); the rest of the 8 * 2^k reservation stays unwritten.
TEST(AvxSetup, InCacheTwiddleRecords) {
    SKIP_UNLESS_HOST_RUNS(kCpuLevelAvx);
    {
        AvxRecord record(fftRealInit_Avx, 8, kFftScaleInverse);  // k = 7: spans 32 and 128
        const float* t = record.floats(record.spec->twiddles);
        // A record is 48 floats: w at 0, w^2 at 16 and w^3 at 32, each with its sines 8 further
        // on.
        for (int j = 0; j < 8; ++j) {
            EXPECT_NEAR(t[j], std::cos(2.0 * M_PI * j / 32), 1e-7);
            EXPECT_NEAR(t[8 + j], -std::sin(2.0 * M_PI * j / 32), 1e-7);
            EXPECT_NEAR(t[32 + 8 + j], -std::sin(2.0 * M_PI * 3 * j / 32), 1e-7);
        }
        EXPECT_EQ(bitsOf(t[8]), 0x80000000u);  // -sin 0
        // Span 128, record 2 (j = 16..23), w^2.
        const float* r = t + 48 + 2 * 48 + 16;
        for (int j = 0; j < 8; ++j) {
            EXPECT_NEAR(r[j], std::cos(2.0 * M_PI * 2 * (16 + j) / 128), 1e-7);
        }
        // Span 32 takes one record and span 128 four, so 5 * 48 = 240 of the 256 reserved floats
        // are written.
        EXPECT_FALSE(unwritten(t + 239));
        EXPECT_TRUE(unwritten(t + 240));
        EXPECT_TRUE(unwritten(t + 255));
    }
    {
        AvxRecord record(fftRealInit_Avx, 9, kFftScaleInverse);  // k = 8: spans 16, 64, 256
        const float* t = record.floats(record.spec->twiddles);
        EXPECT_EQ(t[0], 1.0f);
        EXPECT_EQ(bitsOf(t[4]), 0x80000000u);  // -sin 0 of the span-16 record
        EXPECT_EQ(bitsOf(t[10]), 0u);          // cos(pi/2) of w^2, j = 2
        EXPECT_NEAR(t[24], 1.0f, 0);           // span 64 starts behind the 24 floats
        EXPECT_NEAR(t[24 + 1], std::cos(2.0 * M_PI / 64), 1e-7);
        // 24 floats for span 16, two records for span 64 and eight for span 256 make 24 + 96 + 384
        // = 504.
        EXPECT_FALSE(unwritten(t + 503));
        EXPECT_TRUE(unwritten(t + 504));
    }
}

// The vector bit-reversal list behind the header, and the tiled table of the large orders.
TEST(AvxSetup, BitReversalTables) {
    SKIP_UNLESS_HOST_RUNS(kCpuLevelAvx);
    AvxRecord record(fftRealInit_Avx, 7 + 1, kFftScaleInverse);
    // Sixteen entries 2 * rev_4(i) and a closing 0: entry 1 is 2 * 8 = 16. The record of order 8
    // has 32 entries, so its closing 0 is at index 32.
    std::vector<int32_t> list(17);
    uint8_t* end = fftBuildBitReverseTable_Sse2(6, reinterpret_cast<uint8_t*>(list.data()));
    EXPECT_EQ(list, (std::vector<int32_t>{0, 16, 8, 24, 4, 20, 12, 28, 2, 18, 10, 26, 6, 22, 14, 30, 0}));
    EXPECT_GE(end, reinterpret_cast<uint8_t*>(list.data() + 17));
    const int32_t* inRecord = record.ints(record.spec->bitReverseTable);
    EXPECT_EQ(inRecord[1], 32);  // 2 * rev_5(1)
    EXPECT_EQ(inRecord[32], 0);

    using TiledFn = uint8_t* (*)(int32_t, int32_t, uint8_t*);
    const TiledFn builders[] = {fftBuildTiledBitReverseTable_Sse2, fftBuildTiledBitReverseTable_Ssse3,
                                fftBuildTiledBitReverseTable_Sse42, fftBuildTiledBitReverseTable_Avx,
                                fftBuildTiledBitReverseTable_Avx2};
    const int32_t levels[] = {kCpuLevelSse2, kCpuLevelSsse3, kCpuLevelSse42, kCpuLevelAvx, kCpuLevelAvx2};
    // The alignment makes the returned end predictable: the table fills 4612 bytes from 88 to
    // 4700, and the next multiple of 64 is 4736.
    alignas(64) static uint8_t block[88 + 4612 + 128];
    std::vector<int32_t> first;
    for (int b = 0; b < 5; ++b) {
        if (!hostRuns(levels[b])) {
            continue;
        }
        std::memset(block, 0xEE, sizeof block);
        uint8_t* next = builders[b](19, 6, block + 88);
        EXPECT_EQ(next, block + 4736);
        const int32_t* t = reinterpret_cast<const int32_t*>(block + 88);
        std::vector<int32_t> table(t, t + 1153);
        // The first 128 entries are 64 * rev_7(i), so entry 1 is 64 * 64 = 4096.
        EXPECT_EQ(std::vector<int32_t>(t, t + 8), (std::vector<int32_t>{0, 4096, 2048, 6144, 1024, 5120, 3072, 7168}));
        const int32_t* swap = t + 128;
        EXPECT_EQ(std::vector<int32_t>(swap, swap + 6), (std::vector<int32_t>{4, 2048, 8, 1024, 12, 3072}));
        // Of the 1024 ten-bit indices 32 are their own reversal. The other 992 form 496 swap
        // pairs, stored as 4 * index and ended by a 0; then come the 31 nonzero self-reversed
        // indices, ended by another 0.
        EXPECT_EQ(swap[992], 0);
        EXPECT_EQ(swap[993], 4 * 1023);  // the largest self-reversed 10-bit index
        EXPECT_EQ(swap[1022], 288);
        EXPECT_EQ(swap[1023], 192);
        EXPECT_EQ(swap[1024], 0);
        // The first level the host can run supplies the reference that later builders must match.
        if (first.empty()) {
            first = table;
        } else {
            EXPECT_EQ(table, first) << "builder " << b;
        }
    }
    std::vector<int32_t> small(32 + 1025 + 16);
    fftBuildTiledBitReverseTable_Sse2(17, 6, reinterpret_cast<uint8_t*>(small.data()));
    EXPECT_EQ(std::vector<int32_t>(small.begin(), small.begin() + 4), (std::vector<int32_t>{0, 1024, 512, 1536}));
    EXPECT_EQ(small[31], 31 * 64);
    EXPECT_EQ(small[32], 4);
}

// Order 20: tiled table, innermost twiddles of order 15, then 512 chunks of 896 floats of column-pass
// twiddles (w, w^2, w^3 for the first stage, w and w^2 for the last) in a reservation of 2^19 floats.
TEST(AvxSetup, StageTwiddleStreamOfOrder20) {
    SKIP_UNLESS_HOST_RUNS(kCpuLevelAvx);
    AvxRecord record(fftRealInit_Avx, 20, kFftScaleInverse);
    const float* stream = record.floats(record.spec->stageMatrices[0]);
    EXPECT_EQ(record.spec->stageMatrices[0] - record.spec->twiddles, 8u * 32768u);
    // A chunk is 8 records of 48 floats for the first stage and 16 of 32 for the last, 896 in all.
    // The 512 chunks fill 458752 of the 524288 reserved floats.
    EXPECT_FALSE(unwritten(stream + 512 * 896 - 1));
    EXPECT_TRUE(unwritten(stream + 512 * 896));
    EXPECT_TRUE(unwritten(stream + (1 << 19) - 1));
    const double twoPi = 2.0 * M_PI;
    for (int chunk : {0, 1, 300, 511}) {
        const float* c = stream + 896 * chunk;
        // Stage 0 (span 2^17), record j = 3: w^p of kappa = 64 chunk + 24 + lane.
        for (int lane = 0; lane < 8; ++lane) {
            // For chunk 1, lane 0 this gives 64 + 24 = 88: 64 values of kappa per chunk, 8 per
            // record.
            const double kappa = 64.0 * chunk + 24 + lane;
            for (int p = 1; p <= 3; ++p) {
                const float* rec = c + 3 * 48 + (p - 1) * 16;
                EXPECT_NEAR(rec[lane], std::cos(twoPi * p * kappa / 131072.0), 2e-7);
                EXPECT_NEAR(rec[8 + lane], -std::sin(twoPi * p * kappa / 131072.0), 2e-7);
            }
        }
        // Last stage (span 2^19), sub-block 1, record j = 7: w^2 of kappa = 2^15 + 64 chunk + 56 + lane.
        for (int lane = 0; lane < 8; ++lane) {
            const double kappa = 32768.0 + 64.0 * chunk + 56 + lane;
            const float* rec = c + 384 + (8 + 7) * 32 + 16;
            EXPECT_NEAR(rec[lane], std::cos(twoPi * 2 * kappa / 524288.0), 2e-7);
            EXPECT_NEAR(rec[8 + lane], -std::sin(twoPi * 2 * kappa / 524288.0), 2e-7);
        }
    }
    EXPECT_EQ(bitsOf(stream[8]), 0x80000000u);  // -sin 0 of the first record
}

// The sine tables of the large orders come from the level's vector sine: within one unit of the
// generic table everywhere.
TEST(AvxSetup, SineTableFollowsTheLevelsVectorSine) {
    SKIP_UNLESS_HOST_RUNS(kCpuLevelAvx);
    for (int32_t order : {11, 16}) {
        // A quarter wave including both ends, 513 entries for order 11, so the last one is the
        // sine of a quarter turn and must be exactly 1.
        const size_t count = (size_t{1} << order) / 4 + 1;
        std::vector<float> level(count + 16);
        std::vector<float> generic(count + 16);
        fftBuildSineTable_Avx(order, reinterpret_cast<uint8_t*>(level.data()));
        fftBuildSineTable_Generic(order, reinterpret_cast<uint8_t*>(generic.data()));
        int differences = 0;
        for (size_t j = 0; j < count; ++j) {
            if (level[j] != generic[j]) {
                ++differences;
                const int64_t distance =
                    static_cast<int64_t>(bitsOf(level[j])) - static_cast<int64_t>(bitsOf(generic[j]));
                // Neighbouring floats of the same sign have bit patterns one apart, so the integer
                // difference counts units in the last place.
                EXPECT_EQ(std::abs(distance), 1);
            }
        }
        if (order == 16) {
            // Pins how many of the 16385 entries differ, so a change in the rounding of either
            // sine shows up even if each entry stays within one unit.
            EXPECT_EQ(differences, 837);
        }
        EXPECT_EQ(level[count - 1], 1.0f);
    }
}

}  // namespace
