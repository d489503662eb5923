#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "GpsTestSupport.h"

// Two simulated receivers whose sound-card clocks differ by +-100 ppm get the same stream, the same
// second pulses and the same NMEA sentences. Time is simulated: GPS time drives the pulses, the NMEA
// sentences, the marks and the steady clock; nothing sleeps.
namespace {

constexpr uint32_t kCardRate = 48000;
constexpr uint32_t kFirstSecond = 50000;  // time of day at GPS time 0
constexpr double kStartOffset = 0.3;      // the output starts 0.3 s into a GPS second
constexpr uint32_t kBlock = 1024;
constexpr double kPulseSeconds = 0.1;

int64_t simulatedNanos = 0;

// One GGA sentence and the "$" that makes the reader interpret it.
std::string ggaFor(uint32_t timeOfDay) {
    char time[16];
    std::snprintf(time, sizeof(time), "%02u%02u%02u.00", timeOfDay / 3600, (timeOfDay / 60) % 60, timeOfDay % 60);
    return audiotest::nmeaSentence(std::string("GPGGA,") + time + ",5230.1,N,01323.5,E,1,08") + "$";
}

// One receiver's run. Its card may stand still once for a while (a sound server that stopped): GPS time
// goes on meanwhile, and the card's frames take up where they stood.
struct ReceiverRun {
    double ppm = 0.0;           // the card's clock against GPS time
    double seconds = 75.0;      // GPS seconds simulated
    double pulsesStopAt = 68.0; // GPS time from which no pulse comes
    double delay = 1.0;         // playout delay (FmBuff)
    double gapAt = -1.0;        // GPS time at which the card stands still (none when negative)
    double gapSeconds = 0.0;
    double gapClockError = 0.0; // how much later than the card's return the callback's time stamp says
};

struct Result {
    std::vector<int> lockStates;           // per callback
    std::vector<double> alignmentErrors;   // per second from 1: marked sample's frame - (true pulse + R x delay)
    std::vector<double> pilotOffsets;      // per callback while locked and after: the pilot's offset on GPS time, Hz
    bool lockedBeforeStop = false;
    bool lockedBeforeGap = false;
    int lockStateAfterStop = -1;
    double detectorBias = 0.0;
    int acquiredReports = 0;
    double skipsTold = 0.0;  // stream samples the log says the card's gap skipped
    int gapsTold = 0;
    // The gaps that the lines telling them hand to the log's summary of repeats, against their own figures.
    double gapsTallied = 0.0;
    double gapsInText = 0.0;
};

Result simulate(const ReceiverRun& run) {
    gpstest::initFft();
    audiotest::CapturedConfig config;
    config->settings.outputDelaySeconds.store(static_cast<float>(run.delay));
    const double cardRate = kCardRate * (1.0 + run.ppm * 1e-6);  // card frames per GPS second
    gpstest::FakeDuplexStream stream(kCardRate);
    // Marked sample of second s (s counted from GPS time 0) is base + s x rate; the base puts it
    // about 700 samples away from where the unsynchronised output plays it, enough for a coarse step.
    const int64_t base = static_cast<int64_t>(kCardRate * (run.delay - kStartOffset)) + 700;
    auto source = std::make_shared<gpstest::RampSource>(base, kCardRate);
    GpsMarkRing marks;
    auto output = std::make_unique<GpsSyncedSoundcardOutput>(&stream, source, config.get(), &marks);
    output->start();
    // The reader thread has nothing to open here; the test feeds the sentences itself.
    output->nmeaReader.stop();
    output->nmeaReader.resetEstimates();

    // GPS time of a card frame, and the card frame at a GPS time (none within the card's gap).
    const double gapFrame = run.gapAt < 0.0 ? INFINITY : std::ceil((run.gapAt - kStartOffset) * cardRate);
    const auto gpsTimeOf = [&](double frame) {
        return kStartOffset + frame / cardRate + (frame >= gapFrame ? run.gapSeconds : 0.0);
    };
    const auto frameAt = [&](double gpsTime) {
        const double f = (gpsTime - kStartOffset) * cardRate;
        return f >= gapFrame ? f - run.gapSeconds * cardRate : f;
    };
    Result result;
    std::vector<float> in(2 * kBlock);
    std::vector<float> out(2 * kBlock);
    std::vector<float> played;
    played.reserve(static_cast<size_t>(run.seconds * cardRate) + kBlock);
    int marksWritten = -1;
    int sentencesSent = -1;
    std::vector<double> detected;
    bool locked = false;
    const auto totalFrames = static_cast<uint64_t>(frameAt(run.seconds));
    for (uint64_t frame = 0; frame < totalFrames; frame += kBlock) {
        const double gpsTime = gpsTimeOf(static_cast<double>(frame));
        const bool firstAfterGap = static_cast<double>(frame) >= gapFrame && static_cast<double>(frame) < gapFrame + kBlock;
        simulatedNanos = static_cast<int64_t>((gpsTime + (firstAfterGap ? run.gapClockError : 0.0)) * 1e9);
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
            const double g = gpsTimeOf(static_cast<double>(frame + i));
            double v = 0.0;
            if (g < run.pulsesStopAt) {
                const double s = std::floor(g);
                const double f = g * cardRate;
                v = gpstest::pulse(f, s * cardRate, kPulseSeconds * cardRate, 0.8) +
                    gpstest::pulse(f, (s + 1.0) * cardRate, kPulseSeconds * cardRate, 0.8);
            }
            in[2 * i] = static_cast<float>(v);
            in[2 * i + 1] = 0.0f;
        }
        const uint64_t previous = output->previousPulsePosition;
        stream.lastCallbackNs.store(simulatedNanos);
        output->onAudio(in.data(), out.data(), kBlock);
        if (output->previousPulsePosition != previous && !output->lastPulseMadeUp) {
            detected.push_back(static_cast<double>(output->previousPulsePosition) + output->previousPulseFraction);
        }
        for (uint32_t i = 0; i < kBlock; ++i) {
            played.push_back(out[2 * i]);
        }
        result.lockStates.push_back(output->lockStatus.lockState);
        locked = locked || output->lockStatus.lockState == 1;
        if (locked && gpsTime < run.pulsesStopAt) {
            // Output frames per GPS second over stream samples per output frame, against the stream's rate.
            result.pilotOffsets.push_back(19000.0 * (cardRate / kCardRate / output->speedRatio - 1.0));
        }
        if (std::getenv("GPS_DEBUG") != nullptr && (frame / kBlock) % 12 == 0) {
            std::printf("t=%.2f state=%d R=%.2f rel=%d match=%d hasgps=%d mark=%u speed=%.6f rem=%d withMarks=%u q=%u/%u\n", gpsTime,
                        output->lockStatus.lockState, output->pulseIntervalAverage.mean(), output->lockStatus.pulsesReliable,
                        output->lockStatus.pulsesMatchNmea, output->lockStatus.streamHasGps, output->lockStatus.markSecond,
                        output->speedRatio, output->lockStatus.secondsRemaining, output->framesWithMarks, output->pulseQueueRead, output->pulseQueueWrite);
        }
        if (gpsTime < run.pulsesStopAt) {
            result.lockedBeforeStop = output->lockStatus.lockState == 1;
        }
        if (gpsTime < run.gapAt) {
            result.lockedBeforeGap = output->lockStatus.lockState == 1;
        }
        // The sound-card supervisor's pass, about once a second, reports the lock. The simulation runs some
        // hundred times faster than the card: the logger's writer gets a moment to keep its queue from filling.
        if ((frame / kBlock) % 47 == 0) {
            output->housekeeping();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    result.lockStateAfterStop = output->lockStatus.lockState;
    // The detector's near-constant offset from the true edge, averaged over the pulses of the locked
    // stretch (the pulse cut off when the pulses stop is left out).
    double biasSum = 0.0;
    int biasCount = 0;
    for (double position : detected) {
        const double s = std::round(gpsTimeOf(position));
        if (s >= 40.0 && s < run.pulsesStopAt - 1.0 && std::fabs(gpsTimeOf(position) - s) < 0.1) {
            biasSum += position - frameAt(s);
            ++biasCount;
        }
    }
    result.detectorBias = biasCount > 0 ? biasSum / biasCount : 0.0;
    // Where each marked sample was played: the rising zero crossing of the ramp near its target frame.
    for (int s = 1; s < static_cast<int>(run.pulsesStopAt); ++s) {
        const double target = frameAt(s + run.delay);
        const auto centre = static_cast<int64_t>(target);
        if (centre + 400 >= static_cast<int64_t>(played.size())) {
            break;
        }
        result.alignmentErrors.push_back(std::nan(""));
        if (run.gapAt >= 0.0 && s + run.delay >= run.gapAt && s + run.delay < run.gapAt + run.gapSeconds) {
            continue;  // it was due while the card stood still
        }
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
    // "Sound card back after ... on GPS time; ..." once, "... finds N frames lost: S samples (...) of the stream
    // were skipped" at the next pulse.
    for (const auto& record : config.capture->captured()) {
        const std::string line(record.text);
        if (line.find("keeps its place on GPS time") != std::string::npos) {
            ++result.gapsTold;
            result.gapsInText += std::atof(line.c_str() + line.find("back after ") + 11);
            for (int k = 0; k < record.tallyFigures; ++k) {
                if (std::string(record.tallyNames[k]) == "gaps of the card") {
                    result.gapsTallied += record.tallySeconds[k];
                }
            }
        }
        if (line.find("after the sound card's gap finds") == std::string::npos) {
            continue;
        }
        const size_t end = line.find(" samples (");
        const size_t begin = line.rfind(' ', end - 1) + 1;
        result.skipsTold += std::atof(line.substr(begin, end - begin).c_str());
    }
    return result;
}

TEST(GpsEndToEnd, ReceiversWithDifferentCardClocksPlayTheMarkedSampleAtTheSameInstant) {
    ReceiverRun run;
    run.ppm = +100.0;
    const Result fast = simulate(run);
    run.ppm = -100.0;
    const Result slow = simulate(run);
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


// With a playout delay below a second each pulse has played before the next one comes: the time line makes
// up the next pulse in its place, and the real one takes that place when it comes. The output locks and
// stays locked, one "Acquired GPS lock" in all, down to the lowest delay the settings allow. Before the
// fix the made-up pulse cleared the flags the aligned fill needs and the real one left them cleared: it
// never locked below a delay of a second.
TEST(GpsEndToEnd, LocksWithEveryDelayTheSettingsAllow) {
    for (const double delay : {0.5, 0.022}) {
        SCOPED_TRACE("delay " + std::to_string(delay));
        ReceiverRun run;
        run.ppm = +100.0;
        run.delay = delay;
        const Result r = simulate(run);
        EXPECT_TRUE(r.lockedBeforeStop);
        EXPECT_EQ(r.acquiredReports, 1);
        EXPECT_EQ(r.lockStateAfterStop, 0) << "the lock outlived the pulses";
        ASSERT_GE(r.alignmentErrors.size(), 66u);
        for (size_t k = 60; k < 66; ++k) {
            EXPECT_NEAR(r.alignmentErrors[k], 0.0, 0.5) << "second " << k + 1;
        }
    }
}

// The locked output's card stands still for a while (its sound server stopped) and takes up its frames
// where they stood, while GPS time went on. The output skips the stream that the lost frames held, exactly,
// at the first pulse after the gap (whatever the steady clock said of the gap); the marked samples play at
// their pulses from 3 s after the gap on, and the pilot never leaves 19 kHz +-2 Hz (the fine adjustment's
// band). The log says what was skipped. Before the fix the output played on where the gap left it, the
// coarse adjustment (0.5 %, 95 Hz of the pilot) took it back over many seconds, and pulses that the gap
// hid broke the pulses' steadiness and the lock for eight seconds.
TEST(GpsEndToEnd, AfterAGapOfTheCardTheLockedOutputTakesUpItsPlaceAtOnce) {
    struct Case {
        double delay;
        double gapSeconds;
        double clockError;  // of the callback's time stamp after the gap
    };
    for (const Case c : {Case{1.0, 0.1, 0.0}, Case{1.0, 0.4, 0.0013}, Case{0.5, 0.1, -0.0013}, Case{0.5, 0.4, 0.0}}) {
        SCOPED_TRACE("delay " + std::to_string(c.delay) + " s, gap " + std::to_string(c.gapSeconds) + " s");
        ReceiverRun run;
        run.ppm = -100.0;
        run.delay = c.delay;
        run.seconds = 90.0;
        run.pulsesStopAt = 85.0;
        run.gapAt = 60.37;
        run.gapSeconds = c.gapSeconds;
        run.gapClockError = c.clockError;
        const Result r = simulate(run);
        EXPECT_TRUE(r.lockedBeforeGap);
        EXPECT_TRUE(r.lockedBeforeStop);
        EXPECT_EQ(r.acquiredReports, 1) << "the lock was lost";
        ASSERT_GE(r.alignmentErrors.size(), 83u);
        for (size_t k = 0; k < 83; ++k) {
            const double second = static_cast<double>(k + 1);
            if ((second > 55.0 && second + c.delay < run.gapAt) || second + c.delay > run.gapAt + c.gapSeconds + 3.0) {
                EXPECT_NEAR(r.alignmentErrors[k], 0.0, 0.5) << "second " << second;
            }
        }
        double worst = 0.0;
        for (const double hz : r.pilotOffsets) {
            worst = std::max(worst, std::fabs(hz));
        }
        EXPECT_LT(worst, 2.01) << "the pilot left 19 kHz +-2 Hz";
        EXPECT_EQ(r.gapsTold, 1);
        // A summary of the line's repeats within 10 s says how long the longest gap was, not only the latest.
        EXPECT_NEAR(r.gapsTallied, r.gapsInText, 0.0006) << "the gap told is not handed to the log's summary";
        EXPECT_NEAR(r.skipsTold, c.gapSeconds * kCardRate, 1.0) << "the log told another skip than the gap's";
    }
}

}  // namespace
