#include <gtest/gtest.h>

#include <complex>
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <random>
#include <vector>

#include "ModulatorRig.h"
#include "mpx/CompositeLimiter.h"

namespace {

using mpxtest::ModulatorRig;

constexpr size_t kSpan = 38400;  // 0.2 s: 1, 19, 38 and 57 kHz all fall on bins

std::complex<double> toneAt(const std::vector<float>& x, size_t start, double f) {
    const mpxtest::Tone t = mpxtest::measureTone(x.data() + start, kSpan, f, 192000.0);
    return std::polar(t.amplitude, t.phase);
}

double wrapAngle(double a) { return std::remainder(a, 2.0 * std::numbers::pi); }

template <typename Rig>
void runUntil(Rig& rig, size_t samples, const typename Rig::Signal& left, const typename Rig::Signal& right) {
    while (rig.mpx.size() < samples) {
        rig.block(4096, left, right);
    }
}

// Left = a, right = m - d after coherent demodulation with the modulator's own per-sample pilot phase.
template <typename Rig>
void expectStereo(const Rig& rig, size_t start, double wantLeft, double wantRight) {
    std::vector<float> diff(rig.mpx.size());
    for (size_t i = 0; i < rig.mpx.size(); ++i) {
        diff[i] = static_cast<float>(2.0 * rig.mpx[i] * std::sin(4.0 * std::numbers::pi * rig.phase[i]));
    }
    const std::complex<double> mono = toneAt(rig.mpx, start, 1000.0);
    const std::complex<double> side = toneAt(diff, start, 1000.0);
    const double left = std::abs(mono + side);
    const double right = std::abs(mono - side);
    EXPECT_NEAR(left, wantLeft, 0.01 * std::max(wantLeft, wantRight) + 1e-6);
    EXPECT_NEAR(right, wantRight, 0.01 * std::max(wantLeft, wantRight) + 1e-6);
    if (wantLeft == 0.0 || wantRight == 0.0) {
        const double louder = std::max(left, right);
        const double quieter = std::min(left, right);
        EXPECT_GT(20.0 * std::log10(louder / quieter), 40.0) << "stereo separation";
    }
}

template <typename Rig>
void expectPilot(const Rig& rig, size_t start, double gain, double phase0) {
    const std::complex<double> pilot = toneAt(rig.mpx, start, 19000.0);
    EXPECT_NEAR(std::abs(pilot), gain, 0.005 * gain);
    // sin θ = cos(θ - π/2), θ at the span's first sample.
    const double t = static_cast<double>(rig.firstTimestamp + start);
    const double theta = 2.0 * std::numbers::pi * (19000.0 * t / 192000.0 + phase0);
    EXPECT_NEAR(wrapAngle(std::arg(pilot) - (theta - std::numbers::pi / 2)), 0.0, 0.01);
}

template <typename T>
class ModulatorVariants : public ::testing::Test {};
using Variants = ::testing::Types<ModulatorRig<8192>, ModulatorRig<1024>>;
TYPED_TEST_SUITE(ModulatorVariants, Variants);

TYPED_TEST(ModulatorVariants, LeftToneHasPilotLevelPhaseAndSeparation) {
    TypeParam rig;
    auto left = [](double s) { return 0.3 * std::cos(2 * std::numbers::pi * 1000.0 * s); };
    auto silent = [](double) { return 0.0; };
    runUntil(rig, 96000 + kSpan, left, silent);
    expectPilot(rig, 96000, 0.09, 0.25);
    expectStereo(rig, 96000, 0.3, 0.0);
}

TYPED_TEST(ModulatorVariants, RightToneSeparatesToTheRight) {
    TypeParam rig;
    auto silent = [](double) { return 0.0; };
    auto right = [](double s) { return 0.2 * std::sin(2 * std::numbers::pi * 1000.0 * s); };
    runUntil(rig, 96000 + kSpan, silent, right);
    expectStereo(rig, 96000, 0.0, 0.2);
}

TEST(Modulator, LongFrameRefinementKeepsTheToneAndPilot) {
    ModulatorRig<8192> rig(true);
    auto left = [](double s) { return 0.3 * std::cos(2 * std::numbers::pi * 1000.0 * s); };
    auto right = [](double s) { return 0.1 * std::cos(2 * std::numbers::pi * 1000.0 * s); };
    runUntil(rig, 96000 + kSpan, left, right);
    expectPilot(rig, 96000, 0.09, 0.25);
    expectStereo(rig, 96000, 0.3, 0.1);
}

// The high tilt correction lifts the finished multiplex by the inverse RC response: the pilot comes out
// sqrt(1 + (19 kHz / fc)^2) louder, with the matching phase lead.
TEST(Modulator, HighTiltCorrectionLiftsThePilot) {
    ModulatorRig<1024> rig;
    rig.config->settings.settingFlags[kFlagHighTiltCorrection].store(true);
    rig.config->settings.highTiltRc.store(3.0f);
    auto silent = [](double) { return 0.0; };
    runUntil(rig, 96000 + kSpan, silent, silent);
    const double fc = 159154.94 / 3.0;
    const double lift = std::sqrt(1.0 + (19000.0 / fc) * (19000.0 / fc));
    const std::complex<double> pilot = toneAt(rig.mpx, 96000, 19000.0);
    EXPECT_NEAR(std::abs(pilot), 0.09 * lift, 0.005 * 0.09);
}

// Random programme through the limiter: away from the frame ends no sample exceeds the level.
TEST(CompositeLimiter, KeepsRandomProgrammeWithinTheLimit) {
    for (int32_t n : {1024, 8192}) {
        SCOPED_TRACE(n);
        mpx::FftWork fft;
        mpx::CompositeLimiter limiter(n, 192000, fft);
        std::mt19937 rng(7);
        std::normal_distribution<float> noise(0.0f, 0.6f);
        std::vector<float> fixed(static_cast<size_t>(n)), composite(static_cast<size_t>(n) + 2);
        for (int frame = 0; frame < 3; ++frame) {
            // Programme band-limited to 15 kHz (the audio side of a multiplex) plus pilot.
            std::vector<float> spec(static_cast<size_t>(n) + 2);
            for (int32_t i = 0; i < n; ++i) {
                composite[i] = noise(rng);
            }
            fft.forward(n == 8192 ? 13 : 10, composite.data(), spec.data());
            const int32_t cut = static_cast<int32_t>(15000.0 * n / 192000.0);
            std::fill(spec.begin() + 2 * cut, spec.end(), 0.0f);
            fft.inverse(n == 8192 ? 13 : 10, spec.data(), composite.data());
            for (int32_t i = 0; i < n; ++i) {
                fixed[i] = 0.09f * static_cast<float>(std::sin(2 * std::numbers::pi * 19000.0 * i / 192000.0));
                composite[i] = 3.0f * composite[i] + fixed[i];
            }
            const float peakIn = *std::max_element(composite.begin(), composite.begin() + n,
                                                   [](float a, float b) { return std::fabs(a) < std::fabs(b); });
            ASSERT_GT(std::fabs(peakIn), 1.5f);
            limiter.process(composite.data(), fixed.data(), 1.0f, frame == 1, frame == 2);
            // Masked clipping also takes its corrections from the pilot-and-RDS copy that the final
            // measure uses, so it may leave a trace above the level; without it the limit holds.
            const float slack = frame == 1 ? 0.01f : 1e-3f;
            for (int32_t i = 512; i < n - 512; ++i) {
                ASSERT_LE(std::fabs(composite[i]), 1.0f + slack) << frame << " " << i;
            }
        }
        // Zeros stay zeros; a frame inside the limit passes unchanged.
        std::fill(composite.begin(), composite.end(), 0.0f);
        std::fill(fixed.begin(), fixed.end(), 0.0f);
        limiter.process(composite.data(), fixed.data(), 1.0f, true, false);
        for (int32_t i = 0; i < n; ++i) {
            ASSERT_EQ(composite[i], 0.0f);
        }
        for (int32_t i = 0; i < n; ++i) {
            composite[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * i / 192000.0));
        }
        const std::vector<float> before(composite.begin(), composite.begin() + n);
        limiter.process(composite.data(), fixed.data(), 1.0f, false, false);
        // The limit follows the frame taper and a reduction at the ends releases over 6,400 samples, so
        // only the middle of the long frame is untouched (the short frame is tapered throughout).
        for (int32_t i = n / 4; n == 8192 && i < 3 * n / 4; ++i) {
            ASSERT_NEAR(composite[i], before[static_cast<size_t>(i)], 2e-4f) << i;
        }
    }
}

}  // namespace
