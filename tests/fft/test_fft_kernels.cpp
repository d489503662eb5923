#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "FftTestSupport.h"

namespace {

const FftKernel kForward[6] = {fftRealDirectForward0_Generic, fftRealDirectForward1_Generic,
                               fftRealDirectForward2_Generic, fftRealDirectForward3_Generic,
                               fftRealDirectForward4_Generic, fftRealDirectForward5_Generic};
const FftScaledKernel kForwardScaled[6] = {
    fftRealDirectForwardScaled0_Generic, fftRealDirectForwardScaled1_Generic, fftRealDirectForwardScaled2_Generic,
    fftRealDirectForwardScaled3_Generic, fftRealDirectForwardScaled4_Generic, fftRealDirectForwardScaled5_Generic};
const FftKernel kInverse[6] = {fftRealDirectForward0_Generic, fftRealDirectForward1_Generic,
                               fftRealDirectInverse2_Generic, fftRealDirectInverse3_Generic,
                               fftRealDirectInverse4_Generic, fftRealDirectInverse5_Generic};
const FftScaledKernel kInverseScaled[6] = {
    fftRealDirectForwardScaled0_Generic, fftRealDirectForwardScaled1_Generic, fftRealDirectInverseScaled2_Generic,
    fftRealDirectInverseScaled3_Generic, fftRealDirectInverseScaled4_Generic, fftRealDirectInverseScaled5_Generic};

TEST(FftDirectKernels, TableHoldsTheGenericMembers) {
    for (int order = 0; order < 6; ++order) {
        EXPECT_EQ(fftSmallKernelTable[0][kCpuLevelGeneric].direct[order], kForward[order]);
        EXPECT_EQ(fftSmallKernelTable[0][kCpuLevelGeneric].directScaled[order], kForwardScaled[order]);
        EXPECT_EQ(fftSmallKernelTable[1][kCpuLevelGeneric].direct[order], kInverse[order]);
        EXPECT_EQ(fftSmallKernelTable[1][kCpuLevelGeneric].directScaled[order], kInverseScaled[order]);
    }
    EXPECT_EQ(fftSmallKernelTable[0][kCpuLevelGeneric].half[5], fftComplexHalfForward6_Generic);
    EXPECT_EQ(fftSmallKernelTable[1][kCpuLevelGeneric].halfScaled[5], fftComplexHalfInverseScaled6_Generic);
}

TEST(FftDirectKernels, ClosedForms) {
    float pair[2] = {3, 1};
    float out[2];
    fftRealDirectForward1_Generic(pair, out);
    EXPECT_EQ(out[0], 4.0f);
    EXPECT_EQ(out[1], 2.0f);
    fftRealDirectForwardScaled1_Generic(pair, out, 0.5f);
    EXPECT_EQ(out[0], 2.0f);
    EXPECT_EQ(out[1], 1.0f);
    float packed[2] = {4, 2};
    fftSmallKernelTable[1][kCpuLevelGeneric].direct[1](packed, packed);
    EXPECT_EQ(packed[0], 6.0f);
    EXPECT_EQ(packed[1], 2.0f);
    float zero[1] = {-0.0f};
    fftRealDirectForward0_Generic(zero, out);
    EXPECT_TRUE(std::signbit(out[0]));
    const float x4[4] = {1, -2, 5, 11};
    float p4[4];
    fftRealDirectForward2_Generic(x4, p4);
    EXPECT_EQ(p4[0], 15.0f);
    EXPECT_EQ(p4[1], 1 + 2 + 5 - 11.0f);
    EXPECT_EQ(p4[2], 1 - 5.0f);
    EXPECT_EQ(p4[3], 11 + 2.0f);
}

TEST(FftDirectKernels, EveryOrderAgainstTheDefinition) {
    for (int order = 1; order < 6; ++order) {
        const int n = 1 << order;
        const std::vector<float> x = randomSignal(n, 40 + order);
        std::vector<float> packed(n);
        kForward[order](x.data(), packed.data());
        for (int k = 0; k <= n / 2; ++k) {
            double re = 0.0, im = 0.0;
            for (int i = 0; i < n; ++i) {
                re += x[i] * std::cos(2.0 * M_PI * k * i / n);
                im -= x[i] * std::sin(2.0 * M_PI * k * i / n);
            }
            const float gotRe = k == 0 ? packed[0] : k == n / 2 ? packed[1] : packed[2 * k];
            EXPECT_NEAR(gotRe, re, 1e-5) << order << " " << k;
            if (k != 0 && k != n / 2) {
                EXPECT_NEAR(packed[2 * k + 1], im, 1e-5) << order << " " << k;
            }
        }
        // Unscaled inverse of the forward gives N x; the scaled one with 1/N gives x.
        std::vector<float> back(n);
        kInverse[order](packed.data(), back.data());
        std::vector<float> backScaled(n);
        kInverseScaled[order](packed.data(), backScaled.data(), 1.0f / n);
        for (int i = 0; i < n; ++i) {
            EXPECT_NEAR(back[i], n * x[i], 1e-5 * n) << order;
            EXPECT_NEAR(backScaled[i], x[i], 1e-6) << order;
        }
        // A single bin k gives 2 cos(2 pi k i / N); bin 0 gives ones.
        for (int k = 0; k < n / 2; ++k) {
            std::vector<float> bin(n, 0.0f);
            bin[k == 0 ? 0 : 2 * k] = 1.0f;
            kInverse[order](bin.data(), back.data());
            for (int i = 0; i < n; ++i) {
                EXPECT_NEAR(back[i], k == 0 ? 1.0 : 2.0 * std::cos(2.0 * M_PI * k * i / n), 1e-6) << order;
            }
        }
        // In place equals separate arrays, bit for bit; a zero scale writes zeros.
        std::vector<float> same(x);
        kForward[order](same.data(), same.data());
        EXPECT_EQ(0, std::memcmp(same.data(), packed.data(), sizeof(float) * n));
        std::vector<float> inv(packed);
        kInverseScaled[order](inv.data(), inv.data(), 0.25f);
        kInverseScaled[order](packed.data(), back.data(), 0.25f);
        EXPECT_EQ(0, std::memcmp(inv.data(), back.data(), sizeof(float) * n));
        kForwardScaled[order](x.data(), back.data(), 0.0f);
        for (float v : back) {
            EXPECT_EQ(v, 0.0f);
        }
    }
}

TEST(FftDirectKernels, ThirtyTwoPointComplexKernels) {
    std::vector<float> z(64);
    for (int m = 0; m < 32; ++m) {
        z[2 * m] = static_cast<float>(std::cos(2.0 * M_PI * m / 32));
        z[2 * m + 1] = static_cast<float>(std::sin(2.0 * M_PI * m / 32));
    }
    std::vector<float> out(64);
    fftComplexHalfForward6_Generic(z.data(), out.data());
    for (int k = 0; k < 32; ++k) {
        EXPECT_NEAR(out[2 * k], k == 1 ? 32.0 : 0.0, 2e-5) << k;
        EXPECT_NEAR(out[2 * k + 1], 0.0, 2e-5) << k;
    }
    // A single value 1 at bin 5 goes back to e^(+2 pi i 5 m / 32); scaled by s, in place.
    std::vector<float> bin(64, 0.0f);
    bin[10] = 1.0f;
    fftComplexHalfInverseScaled6_Generic(bin.data(), bin.data(), 0.5f);
    for (int m = 0; m < 32; ++m) {
        EXPECT_NEAR(bin[2 * m], 0.5 * std::cos(2.0 * M_PI * 5 * m / 32), 1e-6);
        EXPECT_NEAR(bin[2 * m + 1], 0.5 * std::sin(2.0 * M_PI * 5 * m / 32), 1e-6);
    }
    std::vector<float> same(z);
    fftComplexHalfForward6_Generic(same.data(), same.data());
    EXPECT_EQ(0, std::memcmp(same.data(), out.data(), sizeof(float) * 64));
}

}  // namespace
