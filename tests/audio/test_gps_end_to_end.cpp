#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "GpsTestSupport.h"

// Two simulated receivers whose sound-card clocks differ by +-100 ppm get the same stream, the same
// second pulses and the same NMEA sentences. Time is simulated: GPS time drives the pulses, the NMEA
// sentences, the marks and the steady clock; nothing sleeps.
namespace {

constexpr uint32_t kCardRate = 48000;
constexpr uint32_t kFirstSecond = 50000;  // time of day at GPS time 0
constexpr double kStartOffset = 0.3;      // the output starts 0.3 s into a GPS second
constexpr double kDelaySeconds = 1.0;     // playout delay (FmBuff)
constexpr uint32_t kBlock = 1024;
constexpr double kPulseSeconds = 0.1;

int64_t simulatedNanos = 0;

// One GGA sentence and the "$" that makes the reader interpret it.
std::string ggaFor(uint32_t timeOfDay) {
    char time[16];
    std::snprintf(time, sizeof(time), "%02u%02u%02u.00", timeOfDay / 3600, (timeOfDay / 60) % 60, timeOfDay % 60);
    return audiotest::nmeaSentence(std::string("GPGGA,") + time + ",5230.1,N,01323.5,E,1,08") + "$";
}

struct Result {
    std::vector<int> lockStates;           // per callback
    std::vector<double> alignmentErrors;   // per second from 1: marked sample's frame - (true pulse + R x delay)
    bool lockedBeforeStop = false;
    int lockStateAfterStop = -1;
    double detectorBias = 0.0;
    int acquiredReports = 0;
};

Result simulate(double ppm, double seconds, double pulsesStopAt) {
    gpstest::initFft();
    audiotest::CapturedConfig config;
    config->settings.outputDelaySeconds.store(static_cast<float>(kDelaySeconds));
    const double cardRate = kCardRate * (1.0 + ppm * 1e-6);  // card frames per GPS second
    gpstest::FakeDuplexStream stream(kCardRate);
    // Marked sample of second s (s counted from GPS time 0) is base + s x rate; the base puts it
    // about 700 samples away from where the unsynchronised output plays it, enough for a coarse step.
    const int64_t base = static_cast<int64_t>(kCardRate * (kDelaySeconds - kStartOffset)) + 700;
    auto source = std::make_shared<gpstest::RampSource>(base, kCardRate);
    GpsMarkRing marks;
    auto output = std::make_unique<GpsSyncedSoundcardOutput>(&stream, source, config.get(), &marks);
    output->start();
    // The reader thread has nothing to open here; the test feeds the sentences itself.
    output->nmeaReader.stop();
    output->nmeaReader.resetEstimates();

    Result result;
    std::vector<float> in(2 * kBlock);
    std::vector<float> out(2 * kBlock);
    std::vector<float> played;
    played.reserve(static_cast<size_t>(seconds * cardRate) + kBlock);
    int marksWritten = -1;
    int sentencesSent = -1;
    std::vector<double> detected;
    const uint64_t totalFrames = static_cast<uint64_t>(seconds * cardRate);
    for (uint64_t frame = 0; frame < totalFrames; frame += kBlock) {
        const double gpsTime = kStartOffset + static_cast<double>(frame) / cardRate;
        simulatedNanos = static_cast<int64_t>(gpsTime * 1e9);
        // Packets arrive ahead of playout: marks up to three seconds ahead are in the ring.
        while (marksWritten < static_cast<int>(gpsTime) + 3) {
            ++marksWritten;
            const int64_t marked = base + static_cast<int64_t>(marksWritten) * kCardRate;
            marks.store(kFirstSecond + static_cast<uint32_t>(marksWritten), static_cast<Timestamp>(marked - 1000), 1000.0);
        }
        // The receiver names each second 50 ms after its pulse.
        while (sentencesSent + 1 + 0.05 <= gpsTime) {
            ++sentencesSent;
            const std::string text = ggaFor(kFirstSecond + static_cast<uint32_t>(sentencesSent));
            output->nmeaReader.feed(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                    static_cast<int64_t>((sentencesSent + 1.05) * 1e9));
        }
        for (uint32_t i = 0; i < kBlock; ++i) {
            const double g = kStartOffset + static_cast<double>(frame + i) / cardRate;
            double v = 0.0;
            if (g < pulsesStopAt) {
                const double s = std::floor(g);
                const double f = static_cast<double>(frame + i);
                const double p = (s - kStartOffset) * cardRate;
                const double next = (s + 1.0 - kStartOffset) * cardRate;
                v = gpstest::pulse(f, p, kPulseSeconds * cardRate, 0.8) + gpstest::pulse(f, next, kPulseSeconds * cardRate, 0.8);
            }
            in[2 * i] = static_cast<float>(v);
            in[2 * i + 1] = 0.0f;
        }
        const uint32_t queued = output->pulseQueueWrite;
        stream.lastCallbackNs.store(simulatedNanos);
        output->onAudio(in.data(), out.data(), kBlock);
        if (output->pulseQueueWrite != queued) {
            const GpsPulse& p = output->pulseQueue[(output->pulseQueueWrite + 15) % 16];
            if (!p.madeUp) {
                detected.push_back(static_cast<double>(p.position) + p.fraction);
            }
        }
        for (uint32_t i = 0; i < kBlock; ++i) {
            played.push_back(out[2 * i]);
        }
        result.lockStates.push_back(output->lockStatus.lockState);
        if (std::getenv("GPS_DEBUG") != nullptr && (frame / kBlock) % 12 == 0) {
            std::printf("t=%.2f state=%d R=%.2f rel=%d match=%d hasgps=%d mark=%u speed=%.6f rem=%d withMarks=%u q=%u/%u\n", gpsTime,
                        output->lockStatus.lockState, output->pulseIntervalAverage.mean(), output->lockStatus.pulsesReliable,
                        output->lockStatus.pulsesMatchNmea, output->lockStatus.streamHasGps, output->lockStatus.markSecond,
                        output->speedRatio, output->lockStatus.secondsRemaining, output->framesWithMarks, output->pulseQueueRead, output->pulseQueueWrite);
        }
        if (gpsTime < pulsesStopAt) {
            result.lockedBeforeStop = output->lockStatus.lockState == 1;
        }
        // The sound-card supervisor's pass, about once a second, reports the lock.
        if ((frame / kBlock) % 47 == 0) {
            output->housekeeping();
        }
    }
    result.lockStateAfterStop = output->lockStatus.lockState;
    // The detector's near-constant offset from the true edge, averaged over the pulses of the locked
    // stretch (the pulse cut off when the pulses stop is left out).
    double biasSum = 0.0;
    int biasCount = 0;
    for (double position : detected) {
        const double s = std::round(position / cardRate + kStartOffset);
        if (s >= 40.0 && s < pulsesStopAt - 1.0) {
            biasSum += position - (s - kStartOffset) * cardRate;
            ++biasCount;
        }
    }
    result.detectorBias = biasCount > 0 ? biasSum / biasCount : 0.0;
    // Where each marked sample was played: the rising zero crossing of the ramp near its target frame.
    for (int s = 1; s < static_cast<int>(pulsesStopAt); ++s) {
        const double target = (s - kStartOffset) * cardRate + cardRate * kDelaySeconds;
        const auto centre = static_cast<int64_t>(target);
        if (centre + 400 >= static_cast<int64_t>(played.size())) {
            break;
        }
        result.alignmentErrors.push_back(std::nan(""));
        for (int64_t f = centre - 300; f < centre + 300; ++f) {
            const float a = played[static_cast<size_t>(f)];
            const float b = played[static_cast<size_t>(f + 1)];
            if (a < 0.0f && b >= 0.0f && b - a < 0.01f) {
                const double crossing = static_cast<double>(f) + static_cast<double>(-a / (b - a));
                result.alignmentErrors.back() = crossing - target;
                break;
            }
        }
    }
    output->stop();
    config.waitForLine("Acquired GPS lock");
    result.acquiredReports = config.count("Acquired GPS lock");
    return result;
}

TEST(GpsEndToEnd, ReceiversWithDifferentCardClocksPlayTheMarkedSampleAtTheSameInstant) {
    const Result fast = simulate(+100.0, 75.0, 68.0);
    const Result slow = simulate(-100.0, 75.0, 68.0);
    for (const Result* r : {&fast, &slow}) {
        const std::set<int> seen(r->lockStates.begin(), r->lockStates.end());
        EXPECT_TRUE(seen.count(2) == 1) << "coarse adjustment";
        EXPECT_TRUE(seen.count(3) == 1 || seen.count(4) == 1) << "nearly there";
        EXPECT_TRUE(r->lockedBeforeStop);
        EXPECT_EQ(r->acquiredReports, 1);
        // Without pulses the lock is lost and the output falls back to the stream clock.
        EXPECT_EQ(r->lockStateAfterStop, 0);
        ASSERT_GE(r->alignmentErrors.size(), 66u);
    }
    // Six locked seconds: each receiver plays the marked sample the playout delay after the half-height point
    // of its pulse's edge, within half a sample; its detector finds that point within a twentieth of one.
    EXPECT_NEAR(fast.detectorBias, 0.0, 0.05);
    EXPECT_NEAR(slow.detectorBias, 0.0, 0.05);
    for (size_t k = 60; k < 66; ++k) {
        if (std::getenv("GPS_DEBUG") != nullptr) {
            std::printf("k=%zu fast %.3f bias %.3f slow %.3f bias %.3f\n", k, fast.alignmentErrors[k], fast.detectorBias,
                        slow.alignmentErrors[k], slow.detectorBias);
        }
        EXPECT_NEAR(fast.alignmentErrors[k], 0.0, 0.5) << "second " << k;
        EXPECT_NEAR(slow.alignmentErrors[k], 0.0, 0.5) << "second " << k;
    }
}

}  // namespace
