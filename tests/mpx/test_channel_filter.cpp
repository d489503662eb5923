#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "MpxTestSupport.h"
#include "mpx/ChannelFilter.h"

namespace {

// The plain band limit is the band weights bin by bin: unity to 16.5 kHz, then rho^j, then zero.
TEST(ChannelFilter, PlainModeIsTheBandWeights) {
    struct Case {
        int32_t order;
        int32_t lastUnity;
        float rho;
        int32_t firstZero;
    };
    for (const Case& c : {Case{13, 704, 0.8869000f, 815}, Case{10, 88, 0.30881616f, 100}}) {
        SCOPED_TRACE(c.order);
        auto config = mpxtest::makeConfig();
        mpx::FftWork fft;
        mpx::ChannelFilter filter(config.get(), c.order, 192000, fft);
        const int32_t n = 1 << c.order;
        std::mt19937 rng(5);
        std::normal_distribution<float> noise(0.0f, 1.0f);
        std::vector<float> x(static_cast<size_t>(n) + 32), before(static_cast<size_t>(n) + 32),
            after(static_cast<size_t>(n) + 32);
        for (int32_t i = 0; i < n; ++i) {
            x[i] = noise(rng);
        }
        fft.forward(c.order, x.data(), before.data());
        filter.process(x.data(), nullptr, 0.9f, 0.78f, 0.38f);
        fft.forward(c.order, x.data(), after.data());
        float weight = 1.0f;
        for (int32_t k = 1; k < n / 2; ++k) {
            if (k > c.lastUnity) {
                weight *= c.rho;
            }
            const float want = k >= c.firstZero ? 0.0f : weight;
            const double ratio = std::hypot(after[2 * k], after[2 * k + 1]) / std::hypot(before[2 * k], before[2 * k + 1]);
            ASSERT_NEAR(ratio, want, 2e-3 * std::max(1.0f, want) + 1e-5) << k;
        }
    }
}

// With step sizes all zero the refinement has no room: the result is the 17-18 kHz low-passed
// quarter-rate block brought back with the band weights, and the step plane reads back as zeros.
TEST(ChannelFilter, RefinementWithoutRoomKeepsTheLowBand) {
    auto config = mpxtest::makeConfig();
    mpx::FftWork fft;
    mpx::ChannelFilter filter(config.get(), 13, 192000, fft);
    filter.setGainStage(&mpxtest::referenceGate, nullptr);
    std::vector<float> x(8192 + 32), steps(8192 + 32, 0.0f);
    for (int i = 0; i < 8192; ++i) {
        x[i] = static_cast<float>(0.5 * std::sin(2 * 3.14159265358979 * 1500.0 * i / 192000.0) +
                                  0.2 * std::sin(2 * 3.14159265358979 * 21000.0 * i / 192000.0));
        steps[i] = i % 3 == 0 ? -0.01f : 0.0f;
    }
    std::vector<float> plain(x);
    mpx::ChannelFilter reference(config.get(), 13, 192000, fft);
    reference.process(plain.data(), nullptr, 0.0f, 0.0f, 0.0f);
    filter.process(x.data(), steps.data(), 0.9f, 0.78f, 0.38f);
    for (int i = 0; i < 2048; ++i) {
        ASSERT_EQ(steps[i], 0.0f) << i;
    }
    // Away from the circular edges the low tone passes as the plain band limit passes it.
    for (int i = 1024; i < 7168; ++i) {
        ASSERT_NEAR(x[i], plain[i] - 0.0f, 0.02f) << i;
    }
}

}  // namespace
