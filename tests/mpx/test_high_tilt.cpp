#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <complex>
#include <cstdio>
#include <vector>

#include "MpxTestSupport.h"
#include "mpx/Emphasis.h"

namespace {


// The gain the correction gives a cosine on bin b of an N-sample frame (a whole number of cycles, so the
// frame's transform holds that bin only).
double gainOnBin(mpx::Emphasis<1, 1>& e, int order, int bin, float rc, bool* applied) {
    const int n = 1 << order;
    std::vector<float> frame(static_cast<size_t>(n) + 2, 0.0f);
    for (int i = 0; i < n; ++i) {
        frame[static_cast<size_t>(i)] = static_cast<float>(0.5 * std::cos(2.0 * std::numbers::pi * bin * i / n));
    }
    *applied = e.applyIfOn(frame.data(), true, rc);
    std::complex<double> sum = 0.0;
    for (int i = 0; i < n; ++i) {
        sum += static_cast<double>(frame[static_cast<size_t>(i)]) * std::polar(1.0, -2.0 * std::numbers::pi * bin * i / n);
    }
    return std::abs(sum) * 2.0 / n / 0.5;
}

// The high tilt correction across its slider's short end: an RC of 0.21 us or more is the inverse of an RC
// low-pass (at most a few hundredths of a dB at 57 kHz there); anything shorter (the design breaks down
// at 0.207 us and boosted 57 kHz by 3 dB and the pilot by 6 % at 0.10 us) leaves the multiplex alone.
TEST(HighTilt, ShortTimeConstantsCountAsOffAndLongerOnesFollowTheRcInverse) {
    mpx::FftWork fft;
    struct Row {
        float rc;
        bool on;
    };
    const Row rows[] = {{0.01f, false}, {0.05f, false}, {0.10f, false}, {0.15f, false}, {0.20f, false},
                        {0.207f, false}, {0.2099f, false}, {0.21f, true}, {0.25f, true}, {0.35f, true},
                        {0.5f, true},    {1.0f, true},    {3.0f, true}};
    for (int order : {10, 13}) {
        mpx::Emphasis<1, 1> e(order, 192000.0f, fft);
        const int n = 1 << order;
        const int bin57 = static_cast<int>(std::lround(57000.0 * n / 192000.0));
        const int binPilot = static_cast<int>(std::lround(19000.0 * n / 192000.0));
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << "order " << order << ", RC " << row.rc << " us");
            bool applied57 = false;
            bool appliedPilot = false;
            const double g57 = gainOnBin(e, order, bin57, row.rc, &applied57);
            const double gPilot = gainOnBin(e, order, binPilot, row.rc, &appliedPilot);
            const double fc = 1e6 / (2.0 * std::numbers::pi * row.rc);
            const double f57 = bin57 * 192000.0 / n;
            const double fPilot = binPilot * 192000.0 / n;
            const double want57 = row.on ? std::sqrt(1.0 + (f57 / fc) * (f57 / fc)) : 1.0;
            const double wantPilot = row.on ? std::sqrt(1.0 + (fPilot / fc) * (fPilot / fc)) : 1.0;
            std::printf("order %2d RC %6.4f us: 57 kHz %+7.4f dB (ideal %+7.4f), pilot x%.5f\n", order, row.rc,
                        20.0 * std::log10(g57), 20.0 * std::log10(want57), gPilot);
            EXPECT_EQ(applied57, row.on);
            EXPECT_EQ(appliedPilot, row.on);
            EXPECT_NEAR(20.0 * std::log10(g57 / want57), 0.0, 0.15);
            EXPECT_NEAR(gPilot / wantPilot, 1.0, 0.01);
        }
    }
}

}  // namespace
