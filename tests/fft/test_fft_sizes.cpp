#include <gtest/gtest.h>

#include "fft/FftInternal.h"

namespace {

using GetSize = FftStatus (*)(int32_t, int32_t, int32_t, int32_t*, int32_t*, int32_t*);

struct SizeRow {
    int32_t order;
    int32_t spec;
    int32_t init;
    int32_t work;
};

void expectSizes(GetSize query, const SizeRow& row, const char* level) {
    int32_t spec = -1, init = -1, work = -1;
    ASSERT_EQ(query(row.order, kFftScaleInverse, 1, &spec, &init, &work), kFftOk) << level << " order " << row.order;
    EXPECT_EQ(spec, row.spec) << level << " order " << row.order;
    EXPECT_EQ(init, row.init) << level << " order " << row.order;
    EXPECT_EQ(work, row.work) << level << " order " << row.order;
}

// The sizes the start-up obtains, orders 1 to 16, per level.
const SizeRow kGeneric[] = {
    {1, 152, 0, 0},         {2, 152, 0, 0},         {3, 152, 0, 0},          {4, 152, 0, 0},
    {5, 152, 0, 0},         {6, 448, 0, 0},         {7, 1408, 0, 0},         {8, 2496, 0, 0},
    {9, 4672, 0, 0},        {10, 9024, 0, 0},       {11, 17728, 2176, 0},    {12, 31040, 4224, 0},
    {13, 53568, 8320, 0},   {14, 141952, 17600, 1088}, {15, 281472, 35072, 2112}, {16, 560512, 69952, 4160},
    // Larger orders: the four-step scheme at one and two depths.
    {20, 4751744, 1082560, 32832}, {24, 75847104, 16790144, 8256},
};
const SizeRow kSse[] = {
    {1, 152, 0, 0},          {4, 152, 0, 0},          {5, 320, 0, 0},          {6, 448, 0, 0},
    {7, 1408, 0, 576},       {8, 2496, 0, 1088},      {9, 4672, 0, 2112},      {10, 9024, 0, 4160},
    {11, 17728, 2176, 8256}, {12, 35136, 4224, 16448}, {13, 69952, 8320, 32832}, {14, 139584, 16512, 65600},
    {15, 278848, 32896, 131136}, {16, 557376, 65664, 262208},
};

TEST(FftSizes, GenericTable) {
    for (const SizeRow& row : kGeneric) {
        expectSizes(fftRealGetSize_Generic, row, "generic");
    }
}

TEST(FftSizes, SseLevelsShareOneTable) {
    for (const SizeRow& row : kSse) {
        expectSizes(fftRealGetSize_Sse2, row, "sse2");
        expectSizes(fftRealGetSize_Ssse3, row, "ssse3");
        expectSizes(fftRealGetSize_Sse42, row, "sse42");
    }
    expectSizes(fftRealGetSize_Sse2, {17, 885056, 131200, 32832}, "sse2");
    expectSizes(fftRealGetSize_Sse2, {20, 2188096, 1048704, 65600}, "sse2");
    expectSizes(fftRealGetSize_Sse42, {19, 3539264, 524416, 131136}, "sse42");
}

TEST(FftSizes, AvxLevelsDifferOnlyAtOrder7) {
    for (GetSize query : {fftRealGetSize_Avx, fftRealGetSize_Avx2}) {
        for (const SizeRow& row : kSse) {
            if (row.order == 7) {
                expectSizes(query, {7, 704, 0, 0}, "avx");
            } else {
                expectSizes(query, row, "avx");
            }
        }
        expectSizes(query, {19, 2378048, 524416, 2097216}, "avx");
    }
}

TEST(FftSizes, MaximumWorkBufferOfTheStartUpOrders) {
    const GetSize levels[] = {fftRealGetSize_Generic, fftRealGetSize_Sse2, fftRealGetSize_Ssse3,
                              fftRealGetSize_Sse42,   fftRealGetSize_Avx,  fftRealGetSize_Avx2};
    const int32_t expected[] = {4160, 262208, 262208, 262208, 262208, 262208};
    for (int level = 0; level < kCpuLevelCount; ++level) {
        int32_t largest = 0;
        for (int32_t order = 1; order <= 16; ++order) {
            int32_t spec, init, work;
            ASSERT_EQ(levels[level](order, kFftScaleInverse, 1, &spec, &init, &work), kFftOk);
            largest = std::max(largest, work);
        }
        EXPECT_EQ(largest, expected[level]) << "level " << level;
    }
}

TEST(FftSizes, ChecksInOrder) {
    int32_t spec = 7, init = 7, work = 7;
    // Order first, then pointers, then the flag, then the level's highest order.
    EXPECT_EQ(fftRealGetSize_Generic(31, 3, 1, nullptr, &init, &work), kFftBadOrder);
    EXPECT_EQ(fftRealGetSize_Generic(-1, kFftScaleInverse, 1, &spec, &init, &work), kFftBadOrder);
    EXPECT_EQ(fftRealGetSize_Generic(5, 3, 1, nullptr, &init, &work), kFftNullPointer);
    EXPECT_EQ(fftRealGetSize_Generic(29, 3, 1, &spec, &init, &work), kFftBadFlag);
    EXPECT_EQ(fftRealGetSize_Generic(29, kFftScaleInverse, 1, &spec, &init, &work), kFftBadOrder);
    EXPECT_EQ(fftRealGetSize_Avx2(30, kFftScaleInverse, 1, &spec, &init, &work), kFftBadOrder);
    EXPECT_EQ(spec, 7);
    EXPECT_EQ(init, 7);
    EXPECT_EQ(work, 7);
    EXPECT_EQ(fftRealGetSize_Generic(28, kFftScaleInverse, 1, &spec, &init, &work), kFftOk);
    EXPECT_EQ(fftRealGetSize_Avx2(29, kFftScaleInverse, 1, &spec, &init, &work), kFftOk);
    EXPECT_EQ(fftRealGetSize_Generic(0, kFftScaleNone, 1, &spec, &init, &work), kFftOk);
    EXPECT_EQ(spec, 152);
}

TEST(FftSizes, FlagAndHintDoNotChangeSizes) {
    for (int32_t order = 0; order <= 28; ++order) {
        int32_t ref[3];
        ASSERT_EQ(fftRealGetSize_Generic(order, kFftScaleInverse, 1, &ref[0], &ref[1], &ref[2]), kFftOk);
        for (int32_t flag : {1, 4, 8}) {
            int32_t s, i, w;
            ASSERT_EQ(fftRealGetSize_Generic(order, flag, 12345, &s, &i, &w), kFftOk);
            EXPECT_EQ(s, ref[0]);
            EXPECT_EQ(i, ref[1]);
            EXPECT_EQ(w, ref[2]);
        }
    }
}

}  // namespace
