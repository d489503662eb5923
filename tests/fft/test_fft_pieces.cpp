#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <vector>

#include "FftTestSupport.h"
#include "fft/MemoryPrimitives.h"

namespace {

std::vector<int32_t> bitReverseTable(int m) {
    std::vector<int32_t> table((size_t{1} << m) / 4 + 1 + 16, -1);
    fftBuildBitReverseTable_Generic(m, reinterpret_cast<uint8_t*>(table.data()));
    return table;
}

std::vector<float> sequence(int n) {
    std::vector<float> v(2 * n);
    for (int i = 0; i < 2 * n; ++i) {
        v[i] = static_cast<float>(i);
    }
    return v;
}

int reverseBits(int i, int bits) {
    int r = 0;
    for (int b = 0; b < bits; ++b) {
        r |= ((i >> b) & 1) << (bits - 1 - b);
    }
    return r;
}

TEST(FftBitReverse, TablesOfSmallSizes) {
    const std::vector<int32_t> t3 = bitReverseTable(3);
    EXPECT_EQ(t3[0], 0);
    EXPECT_EQ(t3[1], 4);
    EXPECT_EQ(t3[2], 0);
    const std::vector<int32_t> t2 = bitReverseTable(2);
    EXPECT_EQ(t2[0], 0);
    EXPECT_EQ(t2[1], 0);
}

TEST(FftBitReverse, CopyAndInPlaceAgreeWithTheDefinition) {
    for (int m = 2; m <= 10; ++m) {
        const int n = 1 << m;
        const std::vector<int32_t> table = bitReverseTable(m);
        const std::vector<float> src = sequence(n);
        std::vector<float> copy(2 * n, -1.0f);
        fftBitReverseCopy_Generic(src.data(), copy.data(), n, table.data());
        std::vector<float> inPlace(src);
        fftBitReverseInPlace_Generic(inPlace.data(), n, table.data());
        EXPECT_EQ(copy, inPlace) << m;
        for (int k = 0; k < n; ++k) {
            const int r = reverseBits(k, m);
            ASSERT_EQ(copy[2 * r], src[2 * k]) << m << " " << k;
            ASSERT_EQ(copy[2 * r + 1], src[2 * k + 1]);
        }
        // Applying it twice restores the array.
        fftBitReverseInPlace_Generic(inPlace.data(), n, table.data());
        EXPECT_EQ(inPlace, src);
    }
    // n = 1 and 2: unchanged (the copy still copies).
    const std::vector<float> two = sequence(2);
    std::vector<float> out(4, -1.0f);
    fftBitReverseCopy_Generic(two.data(), out.data(), 2, nullptr);
    EXPECT_EQ(out, two);
    std::vector<float> same(two);
    fftBitReverseInPlace_Generic(same.data(), 2, nullptr);
    EXPECT_EQ(same, two);
}

// Forward/inverse radix-4 on bit-reversed data against a direct DFT.
TEST(FftRadix4, ImpulsesAndRoundTrip) {
    for (int m = 2; m <= 12; ++m) {
        const int n = 1 << m;
        std::vector<uint8_t> twiddleBytes(24 * (n / 4 + 1) + 64);
        const float* sineTable = staticSineTable;
        int sineOrder = 10;
        std::vector<uint8_t> bigSine;
        if (m > 10) {
            bigSine.resize(4 * ((size_t{1} << m) / 4 + 1) + 128);
            uint8_t* start = bigSine.data() + (64 - reinterpret_cast<uintptr_t>(bigSine.data()) % 64) % 64;
            fftBuildSineTable_Generic(m, start);
            sineTable = reinterpret_cast<const float*>(start);
            sineOrder = m;
        }
        fftBuildRadix4Twiddles_Generic(m, sineTable, sineOrder, twiddleBytes.data());
        const float* tw = reinterpret_cast<const float*>(twiddleBytes.data());
        const std::vector<int32_t> table = bitReverseTable(m);

        // An impulse at element 0 becomes all ones.
        std::vector<float> x(2 * n, 0.0f);
        x[0] = 1.0f;
        fftComplexRadix4Forward_Generic(x.data(), n, tw);
        for (int k = 0; k < n; ++k) {
            ASSERT_NEAR(x[2 * k], 1.0f, 1e-6);
            ASSERT_NEAR(x[2 * k + 1], 0.0f, 1e-6);
        }
        // An impulse at element 1, bit-reversed, becomes W^k forward and W^-k inverse.
        for (bool forward : {true, false}) {
            std::vector<float> y(2 * n, 0.0f);
            y[2] = 1.0f;
            fftBitReverseInPlace_Generic(y.data(), n, table.data());
            if (forward) {
                fftComplexRadix4Forward_Generic(y.data(), n, tw);
            } else {
                fftComplexRadix4Inverse_Generic(y.data(), n, tw);
            }
            for (int k = 0; k < n; ++k) {
                const double a = 2.0 * M_PI * k / n;
                ASSERT_NEAR(y[2 * k], std::cos(a), 2e-6) << m << " " << k;
                ASSERT_NEAR(y[2 * k + 1], forward ? -std::sin(a) : std::sin(a), 2e-6) << m << " " << k;
            }
        }
        // Reverse, forward, reverse, inverse gives n times the start.
        const std::vector<float> start = randomSignal(2 * n, 11 + m);
        std::vector<float> z(start);
        fftBitReverseInPlace_Generic(z.data(), n, table.data());
        fftComplexRadix4Forward_Generic(z.data(), n, tw);
        fftBitReverseInPlace_Generic(z.data(), n, table.data());
        fftComplexRadix4Inverse_Generic(z.data(), n, tw);
        for (int i = 0; i < 2 * n; ++i) {
            ASSERT_NEAR(z[i], n * start[i], 2e-6 * n * m) << m;
        }
    }
}

TEST(FftScale, Rules) {
    std::vector<float> data = {NAN, INFINITY, -2.0f};
    EXPECT_EQ(fftScale_Generic(1.0f, data.data(), 3), kFftOk);
    EXPECT_TRUE(std::isnan(data[0]));
    EXPECT_TRUE(std::isinf(data[1]));
    EXPECT_EQ(fftScale_Generic(-0.0f, data.data(), 3), kFftOk);
    for (float v : data) {
        EXPECT_EQ(v, 0.0f);
        EXPECT_FALSE(std::signbit(v));
    }
    std::vector<float> odd = {1, 2, 3};
    EXPECT_EQ(fftScale_Generic(0.5f, odd.data(), 3), kFftOk);
    EXPECT_EQ(odd[2], 1.5f);
    EXPECT_EQ(fftScale_Generic(NAN, odd.data(), 1), kFftOk);
    EXPECT_TRUE(std::isnan(odd[0]));
    EXPECT_EQ(fftScale_Generic(2.0f, nullptr, 0), kFftNullPointer);
    EXPECT_EQ(fftScale_Generic(2.0f, odd.data(), 0), kFftBadLength);
    EXPECT_EQ(odd[1], 1.0f);
    EXPECT_EQ(fftZeroFloats_Generic(nullptr, -1), kFftNullPointer);
    EXPECT_EQ(fftZeroFloats_Generic(odd.data(), -1), kFftBadLength);
}

TEST(FftRealSplit, SmallestSizeOnlyNegatesTheMiddleBin) {
    // n = 2 (N = 4): elements 0 and 1 untouched, element 3 negated.
    float data[6] = {1, 2, 3, 4, 5, 6};
    const float table[2] = {0.5f, 0.5f};
    fftRealPostForward_Generic(data, 2, 1, table);
    const float want[6] = {1, 2, 3, -4, 5, 6};
    EXPECT_EQ(0, std::memcmp(data, want, sizeof want));
}

TEST(FftRealSplit, PreProcessingInPlaceEqualsSeparateBuffers) {
    GenericRecord rec(10, kFftScaleInverse);
    const float* table = fftSpecTable<float>(rec.spec, rec.spec->inverseRealTable);
    const std::vector<float> src = randomSignal(1026, 3);
    std::vector<float> separate(1026, 0.0f);
    fftRealPreInverse_Generic(src.data(), separate.data(), 512, -1, table);
    std::vector<float> same(src);
    fftRealPreInverse_Generic(same.data(), same.data(), 512, -1, table);
    EXPECT_EQ(0, std::memcmp(same.data() + 2, separate.data() + 2, sizeof(float) * 1022));
}

TEST(FftRealSplit, TwoLevelTablesMatchADirectDft) {
    // N = 2^19: the split runs with the two-level table; checked on a few bins against a double DFT.
    GenericRecord rec(19, kFftScaleInverse);
    ASSERT_EQ(rec.status, kFftOk);
    const int n = 1 << 19;
    const std::vector<float> x = randomSignal(n, 19);
    std::vector<float> spectrum(n + 2);
    ASSERT_EQ(fftForwardRealToCcs_Generic(x.data(), spectrum.data(), rec.spec, rec.work), kFftOk);
    for (int k : {1, 1023, 1024, 1025, 77777, n / 4, n / 2 - 1}) {
        std::complex<double> sum = 0.0;
        for (int i = 0; i < n; ++i) {
            const double a = -2.0 * M_PI * static_cast<double>((static_cast<int64_t>(k) * i) % n) / n;
            sum += static_cast<double>(x[i]) * std::complex<double>(std::cos(a), std::sin(a));
        }
        EXPECT_NEAR(spectrum[2 * k], sum.real(), 2e-3) << k;
        EXPECT_NEAR(spectrum[2 * k + 1], sum.imag(), 2e-3) << k;
    }
    std::vector<float> back(n);
    ASSERT_EQ(fftInverseCcsToReal_Generic(spectrum.data(), back.data(), rec.spec, rec.work), kFftOk);
    for (int i = 0; i < n; i += 997) {
        ASSERT_NEAR(back[i], x[i], 1e-5);
    }
}

}  // namespace
