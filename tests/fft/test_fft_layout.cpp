#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "FftTestSupport.h"

namespace {

const uint8_t* bytesOf(const FftRealSpec* spec) {
    return reinterpret_cast<const uint8_t*>(spec);
}

TEST(FftLayout, HeaderOnlyOrders) {
    for (int order = 0; order <= 5; ++order) {
        GenericRecord rec(order, kFftScaleInverse);
        ASSERT_EQ(rec.status, kFftOk);
        EXPECT_EQ(rec.spec->id, kFftSpecId);
        EXPECT_EQ(rec.spec->order, order);
        EXPECT_EQ(rec.spec->workBufferSize, 0);
        EXPECT_EQ(rec.spec->scale, 1.0f / static_cast<float>(1 << order));
        EXPECT_EQ(rec.spec->bitReverseTable, 0u);
        EXPECT_EQ(rec.spec->twiddles, 0u);
        EXPECT_EQ(rec.spec->forwardRealTable, 0u);
        EXPECT_EQ(rec.spec->inverseRealTable, 0u);
    }
    GenericRecord none(0, kFftScaleNone);
    EXPECT_EQ(none.spec->scale, 0.0f);
    EXPECT_EQ(none.spec->forwardScaled, 0);
    EXPECT_EQ(none.spec->inverseScaled, 0);
}

TEST(FftLayout, Order6HasOnlyRealTables) {
    GenericRecord rec(6, kFftScaleInverse);
    EXPECT_EQ(rec.spec->bitReverseTable, 0u);
    EXPECT_EQ(rec.spec->twiddles, 0u);
    EXPECT_EQ(rec.spec->forwardRealTable, 128u);
    EXPECT_EQ(rec.spec->inverseRealTable, 256u);
    const float* fwd = fftSpecTable<float>(rec.spec, rec.spec->forwardRealTable);
    const float* inv = fftSpecTable<float>(rec.spec, rec.spec->inverseRealTable);
    // 16 pairs (0.5 cos, 0.5 - 0.5 sin) and (cos, -sin) of 2 pi k / 64.
    for (int k = 0; k < 16; ++k) {
        const double theta = 2.0 * M_PI * k / 64.0;
        EXPECT_NEAR(fwd[2 * k], 0.5 * std::cos(theta), 1e-7);
        EXPECT_NEAR(fwd[2 * k + 1], 0.5 - 0.5 * std::sin(theta), 1e-7);
        EXPECT_NEAR(inv[2 * k], std::cos(theta), 1e-7);
        EXPECT_NEAR(inv[2 * k + 1], -std::sin(theta), 1e-7);
    }
    // Table values are exact copies of the 1024-point sine table.
    EXPECT_EQ(inv[2 * 1 + 1], -staticSineTable[16]);
    EXPECT_EQ(inv[2 * 3], staticSineTable[256 - 48]);
}

TEST(FftLayout, Order7WorkedLayout) {
    GenericRecord rec(7, kFftScaleInverse);
    EXPECT_EQ(rec.spec->bitReverseTable, 88u);
    EXPECT_EQ(rec.spec->twiddles, 192u);
    EXPECT_EQ(rec.spec->forwardRealTable, 640u);
    EXPECT_EQ(rec.spec->inverseRealTable, 896u);
    EXPECT_EQ(rec.spec->blockTwiddles, 0u);
    EXPECT_EQ(rec.spec->coarseTwiddles, 0u);
    const int32_t* table = fftSpecTable<int32_t>(rec.spec, rec.spec->bitReverseTable);
    const int32_t want[17] = {4, 32, 8, 16, 12, 48, 20, 40, 28, 56, 44, 52, 0, 60, 36, 24, 0};
    EXPECT_EQ(0, std::memcmp(table, want, sizeof want));
    // 17 radix-4 records (w, w^2, w^3) of 2 pi i / 64.
    const float* tw = fftSpecTable<float>(rec.spec, rec.spec->twiddles);
    for (int i = 0; i <= 16; ++i) {
        for (int p = 1; p <= 3; ++p) {
            const double theta = 2.0 * M_PI * i * p / 64.0;
            EXPECT_NEAR(tw[6 * i + 2 * (p - 1)], std::cos(theta), 1e-7) << i;
            EXPECT_NEAR(tw[6 * i + 2 * (p - 1) + 1], -std::sin(theta), 1e-7) << i;
        }
    }
    EXPECT_LE(896 + 256, rec.specSize);
}

TEST(FftLayout, Order14FourStepLayout) {
    GenericRecord rec(14, kFftScaleInverse);
    EXPECT_EQ(rec.spec->workBufferSize, 1024);
    EXPECT_EQ(rec.workSize, 1088);
    EXPECT_EQ(rec.spec->bitReverseTable, 88u);
    // bit-reversal list of order 13 (2049 entries), order-8 twiddles, order-5 stage twiddles, the
    // 8192-value matrix, then the real tables.
    const uint32_t twiddles = (88 + 4 * 2049 + 63) / 64 * 64;
    EXPECT_EQ(rec.spec->twiddles, twiddles);
    const uint32_t stage = twiddles + (24 * 65 + 63) / 64 * 64;
    EXPECT_EQ(rec.spec->stageTwiddles[0], stage);
    const uint32_t matrix = stage + (24 * 9 + 63) / 64 * 64;
    EXPECT_EQ(rec.spec->stageMatrices[0], matrix);
    EXPECT_EQ(rec.spec->forwardRealTable, matrix + 8 * 8192);
    EXPECT_EQ(rec.spec->inverseRealTable, matrix + 8 * 8192 + 8 * 4096);
    EXPECT_EQ(rec.spec->stageMatrices[1], 0u);
    EXPECT_LE(static_cast<int32_t>(rec.spec->inverseRealTable) + 8 * 4096, rec.specSize - 64);
    // Matrix value (g, rho, t) = W_8192^((4g + t) * rev5(rho)).
    const float* m = fftSpecTable<float>(rec.spec, rec.spec->stageMatrices[0]);
    const int g = 3, rho = 6, t = 2;
    const int rev = 12;  // 00110 reversed over 5 bits
    const double phi = 2.0 * M_PI * ((4 * g + t) * rev) / 8192.0;
    const float* value = m + 2 * ((g * 32 + rho) * 4 + t);
    EXPECT_NEAR(value[0], std::cos(phi), 1e-7);
    EXPECT_NEAR(value[1], -std::sin(phi), 1e-7);
}

TEST(FftLayout, Order12BlockScheme) {
    GenericRecord rec(12, kFftScaleInverse);
    EXPECT_EQ(rec.spec->workBufferSize, 0);
    EXPECT_NE(rec.spec->blockTwiddles, 0u);
    EXPECT_EQ(rec.spec->stageMatrices[0], 0u);
    const float* join = fftSpecTable<float>(rec.spec, rec.spec->blockTwiddles);
    for (int k = 0; k < 512; k += 37) {
        const double theta = 2.0 * M_PI * k / 2048.0;
        EXPECT_NEAR(join[2 * k], std::cos(theta), 1e-7);
        EXPECT_NEAR(join[2 * k + 1], -std::sin(theta), 1e-7);
    }
}

TEST(FftLayout, WorkBufferFieldByOrder) {
    const int32_t want[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1024, 2048, 4096, 8192, 8192, 8192, 32768};
    for (int order = 0; order <= 20; ++order) {
        GenericRecord rec(order, kFftScaleInverse);
        ASSERT_EQ(rec.status, kFftOk);
        EXPECT_EQ(rec.spec->workBufferSize, want[order]) << order;
        EXPECT_EQ(rec.workSize, want[order] > 0 ? want[order] + 64 : 0) << order;
    }
}

TEST(FftLayout, ScaleFlags) {
    GenericRecord root(9, kFftScaleBoth);
    EXPECT_EQ(root.spec->scale, static_cast<float>(1.0 / std::sqrt(512.0)));
    EXPECT_EQ(root.spec->forwardScaled, 1);
    EXPECT_EQ(root.spec->inverseScaled, 1);
    GenericRecord fwd(9, kFftScaleForward);
    EXPECT_EQ(fwd.spec->forwardScaled, 1);
    EXPECT_EQ(fwd.spec->inverseScaled, 0);
    EXPECT_EQ(fwd.spec->scale, 1.0f / 512.0f);
    GenericRecord none(9, kFftScaleNone);
    EXPECT_EQ(none.spec->scale, 0.0f);

    alignas(64) uint8_t block[4096];
    std::memset(block, 0xAB, sizeof block);
    FftRealSpec* out = reinterpret_cast<FftRealSpec*>(0x1);
    EXPECT_EQ(fftRealInit_Generic(&out, 9, 3, 42, block, nullptr), kFftBadFlag);
    EXPECT_EQ(out, reinterpret_cast<FftRealSpec*>(0x1));
    const FftRealSpec* header = reinterpret_cast<const FftRealSpec*>(block);
    EXPECT_EQ(header->id, 0);
    EXPECT_EQ(header->order, 9);
    EXPECT_EQ(header->hint, 42);
    EXPECT_EQ(header->bitReverseTable, 0u);
}

TEST(FftLayout, SetUpChecks) {
    std::vector<uint8_t> block(200000);
    FftRealSpec* out = nullptr;
    EXPECT_EQ(fftRealInit_Generic(nullptr, 5, 2, 1, block.data(), nullptr), kFftNullPointer);
    EXPECT_EQ(fftRealInit_Generic(&out, 29, 2, 1, block.data(), nullptr), kFftBadOrder);
    EXPECT_EQ(fftRealInit_Generic(&out, -3, 2, 1, block.data(), nullptr), kFftBadOrder);
    EXPECT_EQ(fftRealInit_Generic(&out, 5, 2, 1, nullptr, nullptr), kFftNullPointer);
    // Order 11 and up need an init buffer; the header is complete but the record is not handed out.
    EXPECT_EQ(fftRealInit_Generic(&out, 12, 2, 1, block.data(), nullptr), kFftNullPointer);
    EXPECT_EQ(out, nullptr);
}

TEST(FftLayout, UnalignedBlockAndHint) {
    int32_t specSize, initSize, workSize;
    ASSERT_EQ(fftRealGetSize_Generic(13, kFftScaleInverse, 1, &specSize, &initSize, &workSize), kFftOk);
    std::vector<uint8_t> a(specSize + 64), b(specSize + 64), init(initSize + 64);
    uint8_t* unaligned = a.data() + 1;
    while ((reinterpret_cast<uintptr_t>(unaligned) & 63) == 0) {
        ++unaligned;
    }
    FftRealSpec* ra = nullptr;
    FftRealSpec* rb = nullptr;
    ASSERT_EQ(fftRealInit_Generic(&ra, 13, kFftScaleInverse, 1, unaligned, init.data() + 5), kFftOk);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ra) & 63, 0u);
    EXPECT_LT(reinterpret_cast<uint8_t*>(ra) - unaligned, 64);
    // Everything fits in the reported size from the unaligned start.
    EXPECT_LE(reinterpret_cast<const uint8_t*>(ra) + ra->inverseRealTable + 8 * 2048, unaligned + specSize);
    uint8_t* aligned = b.data();
    while ((reinterpret_cast<uintptr_t>(aligned) & 63) != 0) {
        ++aligned;
    }
    ASSERT_EQ(fftRealInit_Generic(&rb, 13, kFftScaleInverse, 999, aligned, init.data()), kFftOk);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(rb), aligned);
    EXPECT_EQ(rb->hint, 999);
    // Same tables whatever the hint and the block's alignment.
    const size_t tables = ra->inverseRealTable + 8 * 2048 - sizeof(FftRealSpec);
    EXPECT_EQ(0, std::memcmp(bytesOf(ra) + sizeof(FftRealSpec), bytesOf(rb) + sizeof(FftRealSpec), tables));
}

TEST(FftLayout, LargeOrderSineTableIsCorrectlyRounded) {
    // The init buffer's sine table for orders 11..16 is the correctly rounded sin(2 pi j / N).
    for (int order = 11; order <= 16; ++order) {
        const int64_t n = int64_t{1} << order;
        std::vector<uint8_t> buffer(4 * (n / 4 + 1) + 128);
        uint8_t* start = buffer.data();
        while ((reinterpret_cast<uintptr_t>(start) & 63) != 0) {
            ++start;
        }
        fftBuildSineTable_Generic(order, start);
        const float* table = reinterpret_cast<const float*>(start);
        int mismatches = 0;
        for (int64_t j = 0; j <= n / 4; ++j) {
            // The argument the table stores, then its sine in extended precision.
            const float arg = j <= n / 8 ? static_cast<float>(j * (2.0 * M_PI / n))
                                         : static_cast<float>((n / 4 - j) * (2.0 * M_PI / n));
            const long double exact = j <= n / 8 ? sinl(static_cast<long double>(arg)) : cosl(static_cast<long double>(arg));
            const float nearest = static_cast<float>(exact);
            mismatches += table[j] != nearest;
        }
        EXPECT_EQ(mismatches, 0) << order;
        EXPECT_EQ(table[0], 0.0f);
        EXPECT_EQ(table[n / 4], 1.0f);
    }
}

}  // namespace
