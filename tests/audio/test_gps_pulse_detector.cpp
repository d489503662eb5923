#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "GpsTestSupport.h"

namespace {

using gpstest::FakeDuplexStream;

struct Detector {
    audiotest::CapturedConfig config;
    FakeDuplexStream stream;
    std::shared_ptr<gpstest::RampSource> source = std::make_shared<gpstest::RampSource>(0, 48000);
    std::unique_ptr<GpsSyncedSoundcardOutput> output;
    std::vector<double> found;

    explicit Detector(uint32_t rate) : stream(rate) {
        gpstest::initFft();
        output = std::make_unique<GpsSyncedSoundcardOutput>(&stream, source, config.get());
    }

    // Feeds frames [first, first + n) of signal(frame) on input 0 in blocks of 1,000 frames.
    template <typename Signal>
    void run(uint64_t n, Signal&& signal, float channel1 = 0.0f) {
        std::vector<float> in(2000);
        for (uint64_t done = 0; done < n; done += 1000) {
            for (int i = 0; i < 1000; ++i) {
                in[2 * i] = static_cast<float>(signal(static_cast<double>(output->framesPlayed + i)));
                in[2 * i + 1] = channel1;
            }
            const uint32_t before = output->pulseQueueWrite;
            output->processInput(in.data(), 1000);
            if (output->pulseQueueWrite != before) {
                const GpsPulse& p = output->pulseQueue[(output->pulseQueueWrite + 15) % 16];
                found.push_back(static_cast<double>(p.position) + p.fraction);
            }
            output->framesPlayed += 1000;
        }
    }
};

TEST(GpsPulseDetector, FindsSubSamplePulsePositions) {
    // Pulses 48,000.37 frames apart starting at a fractional frame; one pulse per second at 48 kHz.
    const double period = 48000.37;
    // The first pulse comes after the half second that a start blocks.
    const double first = 30000.21;
    Detector d(48000);
    d.run(48000 * 8, [&](double f) {
        const double k = std::floor((f - first + 100.0) / period);
        return k < 0 ? 0.0 : gpstest::pulse(f, first + k * period, 4800.0, 0.8);
    });
    ASSERT_GE(d.found.size(), 7u);
    for (size_t k = 0; k < d.found.size(); ++k) {
        EXPECT_NEAR(d.found[k], first + static_cast<double>(k) * period, 0.01) << "pulse " << k;
    }
    EXPECT_TRUE(d.output->lockStatus.pulseLevelOk);
}

// The position is where the rising edge crosses half the pulse's height, whatever the edge's length and
// its phase against the samples: the first pulse after a start (which triggers at the foot of its edge)
// and the later ones (which trigger part of the way up, the envelope of the last pulse having decayed).
TEST(GpsPulseDetector, TimesTheEdgeAtHalfHeightForFastAndSlowEdges) {
    struct Case {
        const char* edge;
        double (*rise)(double);  // 0 -> 1, crossing 0.5 at 0
    };
    const Case cases[] = {
        {"raised cosine, 2 samples", [](double x) { return std::clamp(0.5 + 0.5 * std::sin(M_PI * std::clamp(x, -1.0, 1.0) / 2.0), 0.0, 1.0); }},
        {"raised cosine, 8 samples", [](double x) { return gpstest::edge(x); }},
        {"raised cosine, 15 samples", [](double x) { return 0.5 + 0.5 * std::sin(M_PI * std::clamp(x, -7.5, 7.5) / 15.0); }},
        // An RC low-pass's step response, 1 - e^(-t / 1.5), shifted so that it crosses half height at 0.
        {"exponential, 1.5 samples", [](double x) {
             const double t = x + 1.5 * std::log(2.0);
             return t <= 0.0 ? 0.0 : 1.0 - std::exp(-t / 1.5);
         }},
    };
    for (const Case& c : cases) {
        for (const double fraction : {0.0, 0.21, 0.5, 0.77}) {
            Detector d(48000);
            const double first = 30000.0 + fraction;
            d.run(48000 * 3, [&](double f) {
                double v = 0.0;
                for (int k = 0; k < 3; ++k) {
                    const double start = first + 48000.0 * k;
                    v += 0.6 * (c.rise(f - start) - c.rise(f - start - 4800.0));
                }
                return v;
            });
            ASSERT_EQ(d.found.size(), 3u) << c.edge;
            for (size_t k = 0; k < 3; ++k) {
                EXPECT_NEAR(d.found[k], first + 48000.0 * static_cast<double>(k), 0.05)
                    << c.edge << ", edge at +" << fraction << ", pulse " << k;
            }
        }
    }
}

TEST(GpsPulseDetector, ADelayOfOneSampleMovesThePositionByExactlyOne) {
    std::vector<double> positions[2];
    for (int delay = 0; delay < 2; ++delay) {
        Detector d(48000);
        d.run(48000 * 3, [&](double f) {
            const double start = 30000.4 + delay;
            return gpstest::pulse(f, start, 4800.0, 0.5) + gpstest::pulse(f, start + 48000.0, 4800.0, 0.5);
        });
        positions[delay] = d.found;
    }
    ASSERT_EQ(positions[0].size(), 2u);
    ASSERT_EQ(positions[1].size(), 2u);
    for (int k = 0; k < 2; ++k) {
        EXPECT_NEAR(positions[1][static_cast<size_t>(k)] - positions[0][static_cast<size_t>(k)], 1.0, 1e-9);
    }
}

TEST(GpsPulseDetector, NegativePulsesNeverTriggerAndALostLevelResetsTheIntervals) {
    Detector d(48000);
    d.run(48000 * 2, [](double f) { return -gpstest::pulse(f, 30000.0, 4800.0, 0.8) - gpstest::pulse(f, 78000.0, 4800.0, 0.8); });
    EXPECT_TRUE(d.found.empty());
    EXPECT_TRUE(d.output->lockStatus.pulseLevelOk);
    // An envelope of 0.8 decays below 0.001 after ln(800) seconds (about 6.7 s); then the level is lost.
    d.run(48000 * 5, [](double) { return 0.0; });
    EXPECT_TRUE(d.output->lockStatus.pulseLevelOk);
    d.run(48000 * 2, [](double) { return 0.0; });
    EXPECT_FALSE(d.output->lockStatus.pulseLevelOk);
    EXPECT_EQ(d.output->pulseIntervalAverage.skipCount, 1);
    EXPECT_TRUE(d.output->pulseIntervals[3].madeUp);
}

TEST(GpsPulseDetector, TriggerIsBlockedForHalfASecondAfterAPulse) {
    Detector d(48000);
    // A second edge 0.4 s after the first is ignored; one 0.6 s after it is taken.
    d.run(48000 * 2, [](double f) {
        return gpstest::pulse(f, 30000.0, 2000.0, 0.8) + gpstest::pulse(f, 30000.0 + 19200.0, 2000.0, 0.8) +
               gpstest::pulse(f, 30000.0 + 48000.0, 2000.0, 0.8);
    });
    ASSERT_EQ(d.found.size(), 2u);
    EXPECT_NEAR(d.found[1] - d.found[0], 48000.0, 0.5);
}

}  // namespace
