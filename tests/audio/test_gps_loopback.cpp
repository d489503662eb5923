#include <gtest/gtest.h>

#include <vector>

#include "GpsTestSupport.h"

namespace {

// The reference signal as it comes back delayed by `delay` samples (fractional): the eight tones are
// evaluated at the delayed time, and the burst follows its cycle.
float delayedReference(double t) {
    if (t < 0.0) {
        return 0.0f;
    }
    double value = 0.0;
    for (int j = 0; j < 8; ++j) {
        value += std::sin(2.0 * M_PI * static_cast<double>(1 << j) * std::fmod(t, 4096.0) / 4096.0) / 32.0;
    }
    const double inCycle = std::fmod(t, 262144.0);
    if (inCycle < 128.0) {
        value += 0.0625 * std::sin(M_PI * inCycle / 4.0);
    }
    return static_cast<float>(value);
}

double measure(double delay, float polarity) {
    gpstest::initFft();
    audiotest::CapturedConfig config;
    config->settings.loopbackChannel[0].store(1);
    config->settings.loopbackChannel[1].store(1);
    gpstest::FakeDuplexStream stream(192000);
    auto source = std::make_shared<gpstest::RampSource>(0, 192000);
    auto output = std::make_unique<GpsSyncedSoundcardOutput>(&stream, source, config.get());
    constexpr uint32_t kBlock = 4096;
    std::vector<float> in(2 * kBlock);
    // 16 bursts for the coarse delay; then the smoothed value converges from 0 by 1 % per fine
    // measurement until it agrees within 0.384 samples, and 256 agreeing measurements publish it.
    const uint64_t total = 17ULL * 262144 + 1150ULL * 4096;
    for (uint64_t frame = 0; frame < total; frame += kBlock) {
        for (uint32_t i = 0; i < kBlock; ++i) {
            in[2 * i] = 0.0f;
            in[2 * i + 1] = polarity * delayedReference(static_cast<double>(frame + i) - delay);
        }
        output->processInput(in.data(), kBlock);
        // The time line would advance the output-side position by the same count.
        output->referenceOutputPosition = static_cast<int32_t>((frame + kBlock) % 262144);
    }
    EXPECT_TRUE(output->lockStatus.loopbackDelayLock);
    EXPECT_NEAR(output->coarseLoopbackDelay, delay, 128.0);
    EXPECT_NEAR(output->lockStatus.loopbackDelaySeconds, delay / 192000.0, 1e-6);
    // Switched off, the measurement is reset on every callback.
    const double measured = output->loopbackDelaySamples;
    config->settings.loopbackChannel[0].store(-1);
    output->processInput(in.data(), kBlock);
    EXPECT_EQ(output->loopbackDelaySamples, 0.0);
    return measured;
}

// One run (about 10 s of signal) covers both: the phases and the burst magnitude do not depend on the
// loop's polarity, so an inverting loop-back measures the same fractional delay.
TEST(GpsLoopback, MeasuresAFractionalDelayThroughAnInvertingLoop) {
    EXPECT_NEAR(measure(1234.37, -1.0f), 1234.37, 0.05);
}

}  // namespace
