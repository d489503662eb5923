#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "GpsTestSupport.h"
#include "log/RepeatSummary.h"
#include "net/ZQPHeader.h"

namespace {

using gpstest::FakeDuplexStream;

// A receiver's burst for the given second of the day: a GGA sentence naming it and a satellite sentence
// behind it (the reader interprets a sentence when the next one begins).
std::string sentence(uint32_t timeOfDay) {
    char time[16];
    std::snprintf(time, sizeof(time), "%02u%02u%02u.00", timeOfDay / 3600, (timeOfDay / 60) % 60, timeOfDay % 60);
    return audiotest::nmeaSentence(std::string("GPGGA,") + time + ",5230.1,N,01323.5,E,1,08") +
           audiotest::nmeaSentence("GPGSV,1,1,01,07,79,048,42");
}

struct Output {
    audiotest::CapturedConfig config;
    FakeDuplexStream stream;
    std::shared_ptr<gpstest::RampSource> source;
    GpsMarkRing marks;
    std::unique_ptr<GpsSyncedSoundcardOutput> output;
    // A card of the given rate; the stream's first sample is stamped base.
    explicit Output(uint32_t rate = 192000, int64_t base = 0)
        : stream(rate), source(std::make_shared<gpstest::RampSource>(base, rate)) {
        gpstest::initFft();
        output = std::make_unique<GpsSyncedSoundcardOutput>(&stream, source, config.get(), &marks);
    }
    // Started, with the sentences fed by the test and not read from a port.
    GpsSyncedSoundcardOutput& startFedByTest() {
        output->start();
        output->nmeaReader.stop();
        output->nmeaReader.resetEstimates();
        return *output;
    }
    // The aligned fill has played more than its ring holds of second 11 (its marks stored for 10 to 30);
    // blocks of 4096 frames.
    void playAligned(std::vector<float>& block) {
        readyToAlign(10, 30);
        source->next = 192000LL * 11 - 96000;
        output->nextReadTimestamp = source->next;
        output->framesPlayed = 10'000'000;
        for (int k = 0; k < 12; ++k) {
            ASSERT_TRUE(output->fillGpsAligned(block.data(), 4096, 11, 96000.0 - 4096.0 * k));
            output->framesPlayed += 4096;
        }
        output->alignedPlaying = true;
    }
    // The stream sample the aligned fill plays next.
    double playsNext() const {
        double behind = static_cast<double>(output->markResampler.writePos) - output->markResampler.readPos;
        if (behind < 0.0) {
            behind += Resample<1>::kRingSize;
        }
        return static_cast<double>(output->nextReadTimestamp) - behind;
    }
    // Steady pulses matched to NMEA, marks usable for two seconds, marks stored for seconds [first, last).
    void readyToAlign(uint32_t first, uint32_t last) {
        output->pulseIntervalAverage.reset(1.0, 192000.0, 0);
        output->lockStatus.pulsesReliable = true;
        output->lockStatus.pulsesMatchNmea = true;
        output->framesWithMarks = 2 * 192000;
        for (uint32_t s = first; s < last; ++s) {
            marks.store(s, 192000ULL * s, 0.0);
        }
    }
};

TEST(GpsOutputConstruction, TablesAndStartState) {
    Output o;
    const auto& out = *o.output;
    EXPECT_FALSE(o.source->fillControl);
    EXPECT_EQ(out.referenceSignal[0], 0.0f);
    float tones = 0.0f;
    for (int j = 0; j < 8; ++j) {
        tones += std::sin(2.0f * 3.14159265f * static_cast<float>(1 << j) / 4096.0f * 2.0f);
    }
    EXPECT_NEAR(out.referenceSignal[2], tones / 32.0f + 0.0625f, 1e-6f);
    EXPECT_NEAR(out.pulseWindow[0], 0.0f, 1e-7f);
    EXPECT_NEAR(out.pulseWindow[31], 0.0f, 1e-6f);
    EXPECT_NEAR(out.pulseWindow[15], out.pulseWindow[16], 1e-6f);
    EXPECT_EQ(out.markResampler.halfLength, 6);
    const float edge = 0.5f - 0.5f * std::cos(3.14159274f / 7.0f);
    EXPECT_NEAR(out.markResamplerKernel->window[0], edge, 1e-6f);
    EXPECT_NEAR(out.markResamplerKernel->window[12], edge, 1e-6f);
    EXPECT_FLOAT_EQ(out.markResamplerKernel->window[6], 1.0f);
    EXPECT_EQ(out.markResamplerKernel->window[13], 0.0f);
    EXPECT_EQ(out.markResamplerKernel->sinc[SincKernelTables::kSincCentre], 1.0f);
    // The pulse-interval average starts at the nominal rate and holds nothing after a start.
    EXPECT_DOUBLE_EQ(out.pulseIntervalAverage.mean(), 192000.0);
    o.config->settings.gpsSerialPort.store(-1);
    o.config->settings.gpsDeviceName.set(std::string("/nonexistent/gps"));
    o.output->nmeaReader.retryIntervalMs = 20;
    o.output->start();
    o.output->start();  // a second start replaces the reader thread instead of orphaning it
    std::vector<float> in(2 * 64);
    std::vector<float> block(2 * 64);
    o.output->onAudio(in.data(), block.data(), 64);  // the callback takes the start state
    EXPECT_EQ(o.output->framesPlayed, 64u);
    EXPECT_DOUBLE_EQ(o.output->pulseIntervalAverage.mean(), 0.0);
    EXPECT_EQ(o.output->burstPositions[7], -1);
    o.output->stop();
    o.output->stop();
}

// --- Matcher --------------------------------------------------------------------------------------

TEST(GpsMatcher, ARealPulseReplacesAMadeUpOneWithinHalfASecond) {
    struct Case {
        uint32_t samplesSince;
        bool replaces;
    };
    for (const Case c : {Case{76800, true}, Case{96000, true}, Case{96001, false}, Case{115200, false}}) {
        Output o;
        auto& out = *o.output;
        out.addPulse(1'000'000, 0.5, true);
        out.samplesSincePulse = c.samplesSince;
        out.addPulse(1'000'000 + c.samplesSince, 0.25, false);
        EXPECT_EQ(out.pulseQueueWrite, c.replaces ? 1u : 2u) << c.samplesSince;
        const GpsPulse& last = out.pulseQueue[(out.pulseQueueWrite + 15) % 16];
        EXPECT_EQ(last.position, 1'000'000 + c.samplesSince);
        // Within half a second the real pulse takes the made-up one's slot; further off, the made-up one was
        // wrong and leaves the queue.
        EXPECT_FALSE(last.madeUp);
        EXPECT_EQ(out.pulseQueue[0].valid, c.replaces) << c.samplesSince;
    }
}

TEST(GpsMatcher, ReliableAtTheEighthSteadyRealPulseAfterAMadeUpOne) {
    Output o;
    auto& out = *o.output;
    uint64_t position = 500'000;
    out.addPulse(position, 0.0, true);
    for (int k = 1; k <= 8; ++k) {
        position += 192'000;
        out.samplesSincePulse = 192'000;
        out.addPulse(position, 0.1, false);
        EXPECT_EQ(out.lockStatus.pulsesReliable, k == 8) << k;
        EXPECT_TRUE(out.lockStatus.pulsesOk);
    }
    // One interval off by more than N/950 (202.1 frames) breaks it for eight pulses.
    position += 192'000 + 203;
    out.addPulse(position, 0.1, false);
    EXPECT_FALSE(out.lockStatus.pulsesReliable);
}

// A made-up pulse whose real pulse never came stands in for it: one such leaves the pulses steady and the
// next real pulse is measured from it; two in a row and the pulses count as lost.
TEST(GpsMatcher, OneMissedPulseLeavesThePulsesSteadyTwoInARowLoseThem) {
    for (const int missed : {1, 2}) {
        Output o;
        auto& out = *o.output;
        uint64_t position = 500'000;
        for (int k = 0; k < 9; ++k) {
            position += 192'000;
            out.samplesSincePulse = 192'000;
            out.addPulse(position, 0.1, false);
        }
        ASSERT_TRUE(out.lockStatus.pulsesReliable);
        // Each made up while the one before still waits for its pulse: that one's pulse never came.
        for (int m = 0; m <= missed; ++m) {
            position += 192'000;
            out.addPulse(position, 0.1, true);
        }
        EXPECT_EQ(out.lockStatus.pulsesOk, missed == 1) << missed << " missed";
        EXPECT_EQ(out.lockStatus.pulsesReliable, missed == 1) << missed << " missed";
        out.samplesSincePulse = 192'000;
        out.addPulse(position, 0.3, false);
        EXPECT_EQ(out.lockStatus.pulsesReliable, missed == 1) << missed << " missed, then a pulse";
        EXPECT_NEAR(out.lockStatus.pulseInterval, 192'000.2, 0.01) << "measured from the made-up pulse";
    }
}

TEST(GpsMatcher, NmeaNamesThePulsesIncludingMidnight) {
    Output o;
    auto& out = *o.output;
    auto& reader = out.nmeaReader;
    uint64_t position = 0;
    // The reader publishes a second; a callback first sees it the given time before the next pulse.
    auto publish = [&](uint32_t timeOfDay, double secondsBeforePulse) {
        auto& entry = reader.timeStamps[timeOfDay % 4];
        entry.timeOfDay.store(timeOfDay);
        entry.valid.store(true);
        reader.latestTimeOfDay.store(timeOfDay);
        out.noteNmeaStamp(position + 192'000 - static_cast<uint64_t>(secondsBeforePulse * 192'000.0));
    };
    auto pulse = [&] {
        position += 192'000;
        out.noteNmeaStamp(position);
        out.samplesSincePulse = 192'000;
        out.addPulse(position, 0.0, false);
        return out.pulseQueue[(out.pulseQueueWrite + 15) % 16].timeOfDay;
    };
    // Without NMEA the pulses count 0, 1, 2 silently.
    EXPECT_EQ(pulse(), 0u);
    EXPECT_EQ(pulse(), 1u);
    // A sentence that began 0.5 s before the pulse names the previous second: T = L + 1 with a warning.
    publish(86397, 0.5);
    EXPECT_EQ(pulse(), 86398u);
    EXPECT_TRUE(o.config.waitForLine("Synced-to NMEA stamp is outdated - moving from 2 to 86398"));
    // From then on L is the second before E: no search, no message, and midnight wraps.
    publish(86398, 0.5);
    EXPECT_EQ(pulse(), 86399u);
    publish(86399, 0.5);
    EXPECT_EQ(pulse(), 0u);
    publish(0, 0.5);
    EXPECT_EQ(pulse(), 1u);
    EXPECT_TRUE(out.lockStatus.pulsesMatchNmea);
    // A sentence that began 0.1 s before the pulse names this pulse's second.
    publish(500, 0.1);
    EXPECT_EQ(pulse(), 500u);
    EXPECT_TRUE(o.config.waitForLine("NMEA stamp out of sync - moving from 2 to 500"));
    // One that arrives in the block that takes the pulse (no callback saw it before) does too.
    reader.timeStamps[700 % 4].timeOfDay.store(700);
    reader.latestTimeOfDay.store(700);
    EXPECT_EQ(pulse(), 700u);
    // A latest second the reader's ring no longer holds counts as outdated.
    reader.latestTimeOfDay.store(900);
    EXPECT_EQ(pulse(), 901u);
}

// The GPS receiver's sentences arrive half a second after their pulse, the sound card's clock (which the
// pulses and sentences follow) runs 3 % fast against the steady clock, and the receiver sent sentences for
// twenty seconds before its pulses reached the card. Each pulse must still carry its own second: a stamp's
// age is measured on the card's frame count, as the pulses are, not on a free-running steady-clock estimate
// that drifts a few hundredths of a second per second away from the sentences.
TEST(GpsMatcher, NamesEachPulseWithItsSecondWhenTheCardClockIsOffTheSteadyClock) {
    struct Case {
        double steadyPerCardSecond;
        double sentenceDelay;
    };
    for (const Case c : {Case{0.97, 0.5}, Case{1.03, 0.1}, Case{1.0, 0.7}}) {
        constexpr uint32_t kRate = 48000;
        constexpr uint32_t kBlock = 4096;
        constexpr uint32_t kFirstSecond = 30000;
        constexpr double kPulsesFrom = 20.0;
        Output o(kRate);
        auto& out = o.startFedByTest();
        auto& stream = o.stream;
        std::vector<float> in(2 * kBlock);
        std::vector<float> block(2 * kBlock);
        int sent = -1;
        std::vector<std::pair<double, uint32_t>> named;  // pulse position (s), its time of day
        for (uint64_t frame = 0; frame < 32 * kRate; frame += kBlock) {
            const double cardTime = static_cast<double>(frame + kBlock) / kRate;  // the callback runs after its block
            while (sent + 1 + c.sentenceDelay <= cardTime) {
                ++sent;
                const std::string text = sentence(kFirstSecond + static_cast<uint32_t>(sent));
                const double arrival = (sent + c.sentenceDelay) * c.steadyPerCardSecond;
                out.nmeaReader.feed(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                    static_cast<int64_t>(arrival * 1e9));
            }
            for (uint32_t i = 0; i < kBlock; ++i) {
                const double f = static_cast<double>(frame + i);
                const double second = std::floor(f / kRate);
                double v = 0.0;
                if (second >= kPulsesFrom) {
                    v = gpstest::pulse(f, second * kRate + 100.0, 0.1 * kRate, 0.8);
                }
                in[2 * i] = static_cast<float>(v);
                in[2 * i + 1] = 0.0f;
            }
            const uint64_t previous = out.previousPulsePosition;
            stream.lastCallbackNs.store(static_cast<int64_t>(cardTime * c.steadyPerCardSecond * 1e9));
            out.onAudio(in.data(), block.data(), kBlock);
            // A real pulse, queued or in the place of a made-up one (the time line may have retired it in the
            // same callback), names the second after its own as the next one's.
            if (out.previousPulsePosition != previous && !out.lastPulseMadeUp) {
                named.emplace_back(static_cast<double>(out.previousPulsePosition) / kRate,
                                   (out.expectedTimeOfDay + 86399) % 86400);
            }
        }
        out.stop();
        ASSERT_GE(named.size(), 10u);
        // The first pulse has no sentence of its own yet (the matcher counts from its expectation); from the
        // second on each pulse carries the second it begins.
        for (size_t k = 1; k < named.size(); ++k) {
            const auto second = static_cast<uint32_t>(std::lround(named[k].first - 100.0 / kRate));
            EXPECT_EQ(named[k].second, kFirstSecond + second)
                << "pulse at " << named[k].first << " s, card/steady " << c.steadyPerCardSecond << ", sentences "
                << c.sentenceDelay << " s late";
        }
    }
}

// --- Time line and fills --------------------------------------------------------------------------

TEST(GpsTimeline, MakesUpAPulseOneAverageIntervalAfterTheLastPlayedOne) {
    Output o;
    auto& out = *o.output;
    out.pulseIntervalAverage.reset(1.0, 192000.4, 0);
    out.lastPlayedPulse = GpsPulse{1'000'000, 0.75, 7, true, false};
    out.framesPlayed = 1'000'000;
    std::vector<float> block(2 * 1024);
    out.processTimeline(block.data(), 1024);
    const GpsPulse& made = out.pulseQueue[0];
    EXPECT_TRUE(made.madeUp);
    EXPECT_EQ(made.position, 1'192'001u);
    EXPECT_NEAR(made.fraction, 0.15, 1e-9);
    EXPECT_TRUE(o.config.waitForLine("Made up a pulse"));
    EXPECT_EQ(out.lockStatus.lockState, 0);
}

TEST(GpsTimeline, TargetFrameAndRetiring) {
    struct Case {
        uint32_t frames;
        bool retired;
    };
    for (const Case c : {Case{1024, true}, Case{512, false}}) {
        Output o;
        auto& out = *o.output;
        o.config->settings.outputDelaySeconds.store(1.5f);
        out.pulseIntervalAverage.reset(1.0, 192000.0, 0);
        out.loopbackDelaySamples = 250.25;
        out.framesPlayed = 10'287'000;
        out.pulseQueue[0] = GpsPulse{10'000'000, 0.25, 42, true, false};
        out.pulseQueueWrite = 1;
        std::vector<float> block(2 * c.frames);
        out.processInput(std::vector<float>(2 * c.frames).data(), c.frames);  // loop-back off: delay reset to 0
        out.loopbackDelaySamples = 250.25;
        out.processTimeline(block.data(), c.frames);
        EXPECT_EQ(out.pulseQueueRead, c.retired ? 1u : 0u) << c.frames;
        EXPECT_EQ(out.lastPlayedPulse.valid, c.retired);
        // Mono block spread over both channels.
        for (uint32_t i = 0; i < c.frames; ++i) {
            ASSERT_EQ(block[2 * i], block[2 * i + 1]);
        }
    }
}

TEST(GpsFills, SpeedControlledFillRequestsWhatThePlayerAcceptsAndDeclinesWithoutMarks) {
    Output o;
    auto& out = *o.output;
    std::vector<float> block(2 * 10'000);
    EXPECT_FALSE(out.fillGpsAligned(block.data(), 10'000, 0, 0.0));
    EXPECT_EQ(out.lockStatus.lockState, 0);
    out.fillSpeedControlled(block.data(), 10'000);
    EXPECT_LE(o.source->largest, MpxSampleSource::kMaxRequest);
    EXPECT_TRUE(out.lastReadValid);
}

TEST(GpsFills, AlignedFillSplitsABlockOf16384FramesIntoRequestsThePlayerAccepts) {
    Output o;
    auto& out = *o.output;
    o.readyToAlign(10, 20);
    std::vector<float> block(2 * 16384);
    o.source->next = 192000LL * 11 - 96000;
    out.nextReadTimestamp = o.source->next;
    EXPECT_TRUE(out.fillGpsAligned(block.data(), 16384, 11, 96000.0));
    EXPECT_LE(o.source->largest, MpxSampleSource::kMaxRequest);
    EXPECT_EQ(out.lockStatus.markSecond, 11u);
    EXPECT_EQ(out.lockStatus.lockState, 1);
}

// An output that holds the lock and plays by GPS time plays on at the card's rate by the pulses for as long
// as no mark comes while the stream carries GPS time (a stream paused: no packets), and follows the stream's
// clock once the stream goes on for two seconds without a mark (it no longer carries GPS time).
TEST(GpsFills, ALockedOutputKeepsGpsTimeWithoutMarksOnlyWhileTheStreamCarriesGpsTime) {
    struct Case {
        const char* name;
        bool packetsWithoutMarks;
    };
    for (const Case& c : {Case{"the stream paused", false}, Case{"the stream going on without marks", true}}) {
        Output o;
        auto& out = *o.output;
        std::vector<float> block(2 * 4096);
        o.playAligned(block);
        out.lockedOnce = true;
        // Three seconds on, past the stream's last mark (second 29).
        bool declined = false;
        for (int k = 0; k < 3 * 47 && !declined; ++k) {
            if (c.packetsWithoutMarks) {
                o.marks.notePacket(static_cast<Timestamp>(192000LL * 30 + 4096LL * k));
            }
            out.alignedPlaying = out.fillGpsAligned(block.data(), 4096, 31, 96000.0);
            declined = !out.alignedPlaying;
        }
        EXPECT_EQ(declined, c.packetsWithoutMarks) << c.name;
        if (!declined) {
            EXPECT_GE(out.framesSinceMark, 2u * 192000u) << c.name;
            EXPECT_DOUBLE_EQ(out.speedRatio, 1.0) << c.name << ": the card's rate by the pulses";
            EXPECT_EQ(out.lockStatus.lockState, 0) << c.name << ": no lock shown without marks";
        }
    }
}

TEST(GpsFills, CoarseStepsOpenTheRelaxedEdgeWhichThenHalves) {
    Output o;
    auto& out = *o.output;
    o.readyToAlign(0, 10);
    std::vector<float> block(2 * 64);
    // Mark s's sample is at 192,000 s; the offset asks for 2 % more output frames than stream samples.
    out.nextReadTimestamp = 0;
    out.markResampler.readPos = 0.0;
    out.markResampler.writePos = 6;  // nothing ahead of the kernel
    EXPECT_TRUE(out.fillGpsAligned(block.data(), 64, 1, 192000.0 * 1.02));
    EXPECT_EQ(out.lockStatus.lockState, 2);
    EXPECT_DOUBLE_EQ(out.speedRatio, 1.005);
    EXPECT_DOUBLE_EQ(out.relaxHigh, 1.005);
    const double expected[] = {1.0025, 1.00125, 1.000625};
    for (uint32_t k = 0; k < 3; ++k) {
        out.nextReadTimestamp = 192000LL * (k + 1);
        out.markResampler.readPos = 0.0;
        out.markResampler.writePos = 6;
        out.fillGpsAligned(block.data(), 64, k + 2, 192000.0 * 1.008);
        EXPECT_EQ(out.lockStatus.lockState, 3);
        EXPECT_NEAR(out.speedRatio, expected[k], 1e-12);
    }
}

// --- Lock report ------------------------------------------------------------------------------------

TEST(GpsLockReport, NoLockIsLoggedOnceAndPostedOffTheCallback) {
    Output o;
    auto& out = *o.output;
    std::vector<float> in(2 * 256);
    std::vector<float> block(2 * 256);
    o.stream.isFirstCallback.store(true);
    out.onAudio(in.data(), block.data(), 256);
    o.stream.isFirstCallback.store(false);
    out.onAudio(in.data(), block.data(), 256);
    EXPECT_EQ(out.framesPlayed, 512u);
    EXPECT_TRUE(o.config.waitForLine("Resetting soundcard speed counter (isFirstCallback: true, hasHadHickup: false)"));
    EXPECT_FALSE(o.config.list.contains("No GPS lock:"));
    out.housekeeping();
    out.onAudio(in.data(), block.data(), 256);
    out.housekeeping();
    EXPECT_TRUE(o.config.waitForLine("No GPS lock: no NMEA data, no pulses (nothing at the pulse input), no GPS time in "
                                     "the stream"));
    EXPECT_TRUE(o.config.list.contains("No GPS lock:"));
    EXPECT_EQ(o.config.count("No GPS lock:"), 1);
}

// Without pulses or NMEA time no local GPS second ever reaches a mark of the stream: that the stream
// carries GPS time is told all the same, from the marks that come with its packets, and no longer once
// two seconds of the stream have come without one. The report says in words what is missing, also while
// no callback runs (the card is lost), and from the same record as the readouts.
TEST(GpsLockReport, TheStreamsGpsTimeIsToldWithoutPulsesAndWithoutCallbacks) {
    Output o;
    auto& out = *o.output;
    SonmarixInstanceConfig& config = *o.config.get();
    o.marks.publishTo(&config.streamGpsTime);
    config.arrivalStats.streamState.store(1);  // packets arrive
    std::vector<float> in(2 * 4096);
    std::vector<float> block(2 * 4096);
    Timestamp t = 0;
    uint32_t second = 43200;
    // Two seconds of packets, 10 ms each, a mark each second; callbacks of about 21 ms.
    for (int k = 0; k < 200; ++k, t += 1920) {
        o.marks.notePacket(t);
        if (k % 100 == 0) {
            o.marks.store(second++, t, 0.0);
        }
        if (k % 2 == 0) {
            out.onAudio(in.data(), block.data(), 4096);
        }
    }
    out.housekeeping();
    EXPECT_TRUE(o.config.waitForLine("No GPS lock: no NMEA data, no pulses (nothing at the pulse input); the stream "
                                     "carries GPS time"));
    // What the readouts show: the record the output published, with the stream as it is now.
    const GpsStatusSnapshot shown = withStreamOfNow(config, out.publishedStatus());
    EXPECT_TRUE(shown.streamHasGps);
    EXPECT_EQ(shown.latestStreamSecond, 43201u);
    EXPECT_FALSE(shown.pulsesOk);
    // No callback from here on: the stream goes on without marks.
    for (int k = 0; k < 150; ++k, t += 1920) {
        o.marks.notePacket(t);
    }
    out.housekeeping();
    EXPECT_TRUE(o.config.list.contains("no GPS time in the stream"));
    EXPECT_FALSE(withStreamOfNow(config, out.publishedStatus()).streamHasGps);
}

// --- Mark ring and its writer ------------------------------------------------------------------------

// Whether the stream carries GPS time is told from the stream time its packets cover since the last mark:
// a pause of the packets (the decoder's own threads held up on a busy machine, or the network) says
// nothing of it, a jump of the timestamps (a restart, another stream) is no stream time that passed.
TEST(GpsMarkRing, TheStreamCarriesGpsTimeWhileAMarkComesWithinTwoSecondsOfItsTime) {
    struct Step {
        Timestamp stamp;
        bool mark;
        bool carries;  // after the step
    };
    constexpr Timestamp kSecond = 192000;
    constexpr Timestamp kNearWrap = kTimestampModulus - kSecond / 2;
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"no packet yet, or packets without a mark", {{0, false, false}, {kSecond, false, false}}},
        {"a mark, then its stream goes on for less than two seconds",
         {{0, true, true}, {kSecond, false, true}, {2 * kSecond - 1, false, true}}},
        {"two seconds of the stream without a mark", {{0, true, true}, {kSecond, false, true}, {2 * kSecond, false, false}}},
        {"a mark again", {{0, true, true}, {kSecond, false, true}, {2 * kSecond, false, false}, {2 * kSecond + 1, true, true}}},
        {"a packet rebuilt or overtaken is no stream time",
         {{0, true, true}, {kSecond, false, true}, {kSecond / 2, false, true}, {kSecond + 10, false, true}}},
        {"a jump back (the encoder restarted) counts only the time after it",
         {{50 * kSecond, true, true}, {kSecond, false, true}, {2 * kSecond, false, true}, {3 * kSecond, false, false}}},
        {"a jump ahead (another stream) likewise",
         {{0, true, true}, {1000 * kSecond, false, true}, {1001 * kSecond, false, true}, {1002 * kSecond, false, false}}},
        {"across the timestamps' wrap",
         {{kNearWrap, true, true}, {(kNearWrap + kSecond) & kTimestampMask, false, true},
          {(kNearWrap + 2 * kSecond) & kTimestampMask, false, false}}},
    };
    for (const auto& c : cases) {
        GpsMarkRing ring;
        StreamGpsTime published;
        ring.publishTo(&published);
        uint32_t second = 100;
        size_t n = 0;
        for (const Step& step : c.steps) {
            ring.notePacket(step.stamp);
            if (step.mark) {
                ring.store(second++, step.stamp, 0.0);
            }
            EXPECT_EQ(published.marked.load(), step.carries) << c.name << ", step " << n;
            ++n;
        }
    }
}

TEST(GpsMarkRing, ReaderNeverSeesAHalfWrittenMark) {
    GpsMarkRing ring;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (uint32_t k = 0; k < 20000; ++k) {
            ring.store(k, static_cast<Timestamp>(k) * 1000, static_cast<double>(k) * 0.5);
        }
        done.store(true);
    });
    uint64_t checked = 0;
    while (!done.load() || checked == 0) {
        for (uint32_t i = 0; i < GpsMarkRing::kSize; ++i) {
            const StreamGpsMark m = ring.read(i);
            if (m.valid) {
                ASSERT_EQ(m.stamp, static_cast<Timestamp>(m.second) * 1000);
                ASSERT_EQ(m.offset, static_cast<double>(m.second) * 0.5);
                ++checked;
            }
        }
    }
    writer.join();
    EXPECT_EQ(ring.latestMarkSecond(), 19999u);
    EXPECT_EQ(ring.writeIndex(), 20000u % GpsMarkRing::kSize);
    // Retiring clears the mark that was read, not one written since.
    const StreamGpsMark seen = ring.read(3);
    ring.retire(3, seen);
    EXPECT_FALSE(ring.read(3).valid);
}

}  // namespace

namespace {

// What the output did each callback once it played by GPS time: the speed in use and the lock shown, and
// where each marked sample played against its own pulse plus the delay.
struct SteadyRun {
    struct Block {
        double second;  // the steady time of the callback
        double speed;
        int lockState;
        int32_t secondsRemaining = 0;
    };
    std::vector<Block> blocks;
    // Every callback's lock and estimate, also where the aligned fill declined (the readout still shows them).
    std::vector<Block> callbacks;
    std::vector<std::pair<double, double>> markErrors;  // steady time, frames off
    // Every marked sample the card played, also by the stream-clocked fill.
    struct PlayedMark {
        double second;
        double error;
        bool aligned;
    };
    std::vector<PlayedMark> everyMarkError;
    double cardPerSecond = 0.0;
};

// The card gains (or, negative, loses) frames just before a pulse: too few for its callbacks to show a gap,
// but every pulse from then on comes that many frames later.
struct CardStep {
    int pulse = 0;
    double frames = 0.0;
};

// Pulses, NMEA (150 ms after each pulse) and a live stream (each mark comes with the stream markLate after
// its pulse) on a steady clock that runs off the card's frame clock by ppm, each pulse a little off its
// place (up to jitter frames). The card hands its periods of 8192 frames over in 8 callbacks of 1024, as
// PortAudio on JACK does. The card gains (or loses, negative) steps' frames before their pulses, too few to
// show as a gap. A stall (from the period that begins at the card's frame `frame`) keeps the card `seconds`
// from the steady clock, and GPS time goes on: a pulse due in it is never seen. Its server then runs the
// periods of `caughtUp` of those seconds one right after the other, so the card loses the rest. A pulse due
// in those seconds is given in the cycles that make them up where `pulsesCaughtUp` (a receiver that writes
// into the server's cycles as they run), and is never seen otherwise. The pulses numbered in `missing` the
// receiver does not give. A loaded machine wakes each period's callbacks up late: by up to `wakeJitter`
// seconds, drawn for each period, and the period from `frame` of each of `lateWakes` by its `seconds` more.
struct CardStall {
    uint64_t frame = 0;
    double seconds = 0.0;
    double caughtUp = 0.0;
    bool pulsesCaughtUp = false;
    // The card was lost in the stall and opened again: its first callback after it is a stream's first.
    bool reopened = false;
    // The periods after it whose pulse input holds silence (a receiver's samples the card did not have).
    int silentPeriods = 0;
};
struct LateWake {
    uint64_t frame = 0;
    double seconds = 0.0;
    // Its pulse input holds silence: the server's first cycle after a stall, whose capture the card did not
    // have.
    bool silent = false;
    // The first of the period's callbacks held up (later ones: held up by the callback before them).
    uint32_t fromBlock = 0;
};
// Something other than the output's time line moves the player's reader under it (the buffer's own way back
// from a stream that ran dry): from the callback at steady second `at` on, the reader stands `samples` further
// on in the stream. The stream's marks of the seconds from `marksFrom` on do not come for `marksMissing`
// seconds (a stream paused and sent on at its time again).
struct StreamUpset {
    double at = 0.0;
    int64_t samples = 0;
    int marksFrom = 0;
    int marksMissing = 0;
};
// atEnd sees the output once the run is over, before it stops.
SteadyRun runOnSteadyClock(float delay, double ppm, double jitter, int seconds, double markLate,
                           const std::vector<CardStep>& steps = {}, const std::vector<CardStall>& stalls = {},
                           const std::vector<int>& missing = {}, double wakeJitter = 0.0,
                           const std::vector<LateWake>& lateWakes = {}, const std::vector<StreamUpset>& upsets = {},
                           const std::function<void(Output&)>& atEnd = {}) {
    constexpr uint32_t kRate = 192000;
    constexpr uint32_t kFirstSecond = 40000;
    SteadyRun run;
    const double cardPerSecond = kRate * (1.0 + ppm * 1e-6);
    run.cardPerSecond = cardPerSecond;
    const double phase = 0.2137;  // the first pulse's steady time
    // The marked sample of GPS second k is stream sample base + k * rate; the stream starts 400 samples
    // off its place.
    const auto base = static_cast<int64_t>((phase + delay) * kRate) + 400;
    Output o(kRate, base);
    o.config->settings.outputDelaySeconds.store(delay);
    auto& out = o.startFedByTest();
    auto& stream = o.stream;
    auto& marks = o.marks;
    uint32_t lcg = 12345;
    const auto noise = [&] {
        lcg = lcg * 1664525u + 1013904223u;
        return (static_cast<double>(lcg >> 8) / 16777216.0 - 0.5) * 2.0 * jitter;
    };
    // The steady time of a card frame, and the card frame of a steady time (NaN: in a stall).
    const auto steadyOf = [&](double frame) {
        double steady = frame / cardPerSecond;
        for (const CardStall& stall : stalls) {
            const double from = static_cast<double>(stall.frame);
            if (frame >= from) {
                steady += stall.seconds - std::min(stall.caughtUp, (frame - from) / cardPerSecond);
            }
        }
        return steady;
    };
    const auto frameOf = [&](double steady) {
        double lost = 0.0;
        for (const CardStall& stall : stalls) {
            const double at = steadyOf(static_cast<double>(stall.frame)) - stall.seconds;
            if (steady >= at && steady < at + stall.seconds) {
                if (!stall.pulsesCaughtUp || steady < at + stall.seconds - stall.caughtUp) {
                    return std::nan("");
                }
                return (steady - lost - (stall.seconds - stall.caughtUp)) * cardPerSecond;
            }
            lost += steady >= at ? stall.seconds - stall.caughtUp : 0.0;
        }
        return (steady - lost) * cardPerSecond;
    };
    // The GPS time a card frame holds: its steady time, but in cycles that a server ran one after the other
    // and that carry the pulses of their time, that time.
    const auto gpsOf = [&](double frame) {
        double gps = steadyOf(frame);
        for (const CardStall& stall : stalls) {
            const double from = static_cast<double>(stall.frame);
            const double into = (frame - from) / cardPerSecond;
            if (stall.pulsesCaughtUp && into >= 0.0 && into < stall.caughtUp) {
                gps += into - stall.caughtUp;
            }
        }
        return gps;
    };
    std::vector<double> pulseFrames;
    // Whether the receiver gave the pulse: one that rose while the card stood still is no frame's, but what
    // of it lasts beyond the stall reaches the card.
    std::vector<bool> given;
    double stepped = 0.0;
    for (int k = 0; k < seconds + 4; ++k) {
        for (const CardStep& step : steps) {
            stepped += step.pulse == k ? step.frames : 0.0;
        }
        pulseFrames.push_back(frameOf(phase + k) + stepped + noise());
        given.push_back(std::find(missing.begin(), missing.end(), k) == missing.end());
        if (!given.back()) {
            pulseFrames.back() = std::nan("");
        }
    }
    int sentSentence = -1;
    int storedMark = -1;
    std::vector<bool> upset(upsets.size(), false);
    uint32_t wakeLcg = 777;
    double wokeLate = 0.0;
    std::vector<float> in(2 * 1024);
    std::vector<float> block(2 * 1024);
    float previous = 0.0f;
    const uint64_t total = static_cast<uint64_t>(seconds) * kRate;
    for (uint64_t frame = 0; frame < total; frame += 1024) {
        // A period's callbacks come once its last frame is in: after a stall, the first of them carries the
        // frames the card took after it.
        const double steadyNow = steadyOf(static_cast<double>((frame / 8192 + 1) * 8192 - 1));
        // A receiver that writes its pulses into the cycles as they run sends its sentences and the stream by
        // them too.
        const double gpsNow = gpsOf(static_cast<double>((frame / 8192 + 1) * 8192 - 1));
        while (sentSentence + 1 < seconds && phase + sentSentence + 1 + 0.15 <= gpsNow) {
            ++sentSentence;
            const std::string text = sentence(kFirstSecond + static_cast<uint32_t>(sentSentence));
            out.nmeaReader.feed(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                static_cast<int64_t>((phase + sentSentence + 0.15) * 1e9));
        }
        while (storedMark + 1 < seconds && phase + storedMark + 1 + markLate <= gpsNow) {
            ++storedMark;
            const bool paused = std::any_of(upsets.begin(), upsets.end(), [&](const StreamUpset& u) {
                return storedMark >= u.marksFrom && storedMark < u.marksFrom + u.marksMissing;
            });
            if (!paused) {
                marks.store(kFirstSecond + static_cast<uint32_t>(storedMark),
                            static_cast<Timestamp>(base + static_cast<int64_t>(storedMark) * kRate), 0.0);
            }
        }
        for (size_t k = 0; k < upsets.size(); ++k) {
            if (upsets[k].samples != 0 && steadyNow >= upsets[k].at && !upset[k]) {
                upset[k] = true;
                o.source->placeReader(upsets[k].samples);
            }
        }
        for (uint32_t i = 0; i < 1024; ++i) {
            const double f = static_cast<double>(frame + i);
            const double near = std::floor(gpsOf(f) - phase + 0.5);
            double v = 0.0;
            if (near >= 0.0 && near < static_cast<double>(pulseFrames.size())) {
                const auto k = static_cast<size_t>(near);
                if (!std::isnan(pulseFrames[k])) {
                    v = gpstest::pulse(f, pulseFrames[k], 0.1 * kRate, 0.8);
                } else if (given[k]) {
                    v = gpstest::pulse(gpsOf(f) * cardPerSecond, (phase + near) * cardPerSecond, 0.1 * kRate, 0.8);
                }
            }
            in[2 * i] = static_cast<float>(v);
            in[2 * i + 1] = 0.0f;
        }
        for (const CardStall& stall : stalls) {
            if (frame >= stall.frame && frame < stall.frame + static_cast<uint64_t>(stall.silentPeriods) * 8192) {
                std::fill(in.begin(), in.end(), 0.0f);
            }
        }
        for (const LateWake& late : lateWakes) {
            if (late.silent && frame >= late.frame && frame < late.frame + 8192) {
                std::fill(in.begin(), in.end(), 0.0f);
            }
        }
        if (frame % 8192 == 0) {
            wakeLcg = wakeLcg * 1664525u + 1013904223u;
            wokeLate = static_cast<double>(wakeLcg >> 8) / 16777216.0 * wakeJitter;
        }
        double heldUp = 0.0;
        for (const LateWake& late : lateWakes) {
            heldUp += late.frame == frame / 8192 * 8192 && (frame % 8192) / 1024 >= late.fromBlock ? late.seconds : 0.0;
        }
        stream.lastCallbackNs.store(static_cast<int64_t>((steadyNow + wokeLate + heldUp) * 1e9));
        const bool reopened = std::any_of(stalls.begin(), stalls.end(),
                                          [&](const CardStall& stall) { return stall.reopened && stall.frame == frame; });
        stream.isFirstCallback.store(reopened);
        out.onAudio(in.data(), block.data(), 1024);
        stream.isFirstCallback.store(false);
        run.callbacks.push_back({steadyNow, 0.0, out.lockStatus.lockState, out.lockStatus.secondsRemaining});
        if (out.alignedPlaying) {
            // The speed the block played at (a choice within it takes effect at once; the one after a mark
            // that played, from the next block).
            const double speed = 1.0 / static_cast<double>(out.markResampler.step);
            run.blocks.push_back({steadyNow, speed, out.lockStatus.lockState});
        }
        for (uint32_t i = 0; i < 1024; ++i) {
            const float v = block[2 * i];
            // The ramp rises through zero at a marked sample (and falls by a whole step half a second after).
            if (i > 0 && previous < 0.0f && v >= 0.0f && v - previous < 0.1f) {
                const double at = static_cast<double>(frame + i) - 1.0 + -previous / (v - previous);
                const double k = std::round(gpsOf(at) - phase - delay);
                if (k >= 0.0 && k < static_cast<double>(pulseFrames.size()) &&
                    !std::isnan(pulseFrames[static_cast<size_t>(k)])) {
                    const double error = at - (pulseFrames[static_cast<size_t>(k)] + delay * cardPerSecond);
                    run.everyMarkError.push_back({steadyNow, error, out.alignedPlaying});
                    if (out.alignedPlaying) {
                        run.markErrors.emplace_back(steadyNow, error);
                    }
                }
            }
            previous = v;
        }
    }
    if (atEnd) {
        atEnd(o);
    }
    out.stop();
    return run;
}

}  // namespace

// The cases of a table that a run takes: all of them, or under ThreadSanitizer (which runs these simulations
// some ten times slower) those numbered in `underThreadSanitizer`. The simulated card's callbacks and the
// output's threads meet alike in every case, so those few keep the race detector's view of them; the other
// builds judge every case.
template <typename Case, std::size_t N>
std::vector<Case> casesOfThisRun(const Case (&cases)[N], std::initializer_list<std::size_t> underThreadSanitizer) {
#if defined(__SANITIZE_THREAD__)
    std::vector<Case> taken;
    for (const std::size_t k : underThreadSanitizer) {
        taken.push_back(cases[k]);
    }
    return taken;
#else
    (void)underThreadSanitizer;
    return std::vector<Case>(std::begin(cases), std::end(cases));
#endif
}

// With a delay below a second the stream's mark of a second comes after its pulse, less than the delay
// before its target: the speed chosen for it then also played on past the mark for the rest of the second,
// and each second had to undo more than the last, until the speed swung from one edge of the lock's band
// to the other (the pilot 19,002 and 18,998 Hz in turn) and the lock came and went. Judged every
// callback and every mark, never on a mean: from the lock on, the lock holds, the pilot (19 kHz at the
// stream's rate) stays within 2 Hz, and every mark plays within a sample of its own pulse plus the delay,
// also when the pulses are a few frames off their places, which a made-up pulse cannot know, and after the card
// gained or lost a few frames too few to show as a gap: that second's pulse interval is no measure of the
// card's rate, and taken into the average interval it put every later mark 2.5 samples off, closing only as
// the average forgot it. A pulse the receiver does not give, now and then, leaves the lock as it is: the
// made-up pulse stands in. (Taken for the pulses lost, it cost the lock for eight pulses.) A step of the card
// of a few frames once it is locked (a period a little late) leaves the lock and the pilot's band as they
// are; only the mark of its own second plays off, by what the band could not take up before it. (Below a
// delay of a second the real pulse came less than 0.3 s before its target: the speed that closed 13 frames
// there lay outside the band, and the lock went for a pulse.)
TEST(GpsTimeline, LocksSteadilyWithPulsesAndStreamOnASteadyClockAtEveryDelay) {
    struct Case {
        float delay;
        double jitter;
        double markLate;
        std::vector<CardStep> steps;
        std::vector<int> missing;
    };
    const Case cases[] = {{0.5f, 0.2, 0.03, {}, {}},
                          {0.3f, 2.0, 0.03, {}, {}},
                          {0.1f, 0.2, 0.05, {}, {}},
                          {1.5f, 2.0, 0.03, {}, {}},
                          {0.5f, 0.2, 0.03, {{12, 150.0}, {16, -4.0}}, {}},
                          {1.5f, 0.2, 0.03, {{12, 42.0}, {16, -4.0}}, {}},
                          {0.5f, 0.2, 0.03, {}, {40}},
                          {1.5f, 2.0, 0.03, {}, {38, 45}},
                          {0.3f, 0.2, 0.03, {{30, 13.0}}, {}},
                          {0.3f, 0.2, 0.03, {{30, -13.0}}, {}},
                          {0.5f, 2.0, 0.03, {{30, 4.0}, {41, -15.0}}, {}}};
    for (const Case& c : casesOfThisRun(cases, {1, 4})) {
        const SteadyRun run = runOnSteadyClock(c.delay, 15.6, c.jitter, 60, c.markLate, c.steps, {}, c.missing);
        std::string name = "delay " + std::to_string(c.delay) + ", pulses up to " + std::to_string(c.jitter) +
                           " frames off, marks " + std::to_string(c.markLate) + " s after their pulses";
        for (const CardStep& step : c.steps) {
            name += ", the card " + std::string(step.frames > 0.0 ? "gaining " : "losing ") +
                    std::to_string(std::fabs(step.frames)) + " frames before pulse " + std::to_string(step.pulse);
        }
        for (const int k : c.missing) {
            name += ", pulse " + std::to_string(k) + " missing";
        }
        double lockedAt = -1.0;
        for (const auto& b : run.blocks) {
            if (b.lockState == 1) {
                lockedAt = b.second;
                break;
            }
        }
        ASSERT_GE(lockedAt, 0.0) << name;
        ASSERT_LT(lockedAt, 40.0) << name;
        int judged = 0;
        for (const auto& b : run.blocks) {
            if (b.second < lockedAt + 1.0) {
                continue;
            }
            ++judged;
            ASSERT_EQ(b.lockState, 1) << name << ", lock lost at " << b.second << " s";
            const double pilot = 19000.0 * run.cardPerSecond / (192000.0 * b.speed);
            ASSERT_NEAR(pilot, 19000.0, 2.0) << name << ", at " << b.second << " s";
        }
        EXPECT_GT(judged, 15 * 187) << name;
        int marksJudged = 0;
        for (const auto& [at, error] : run.markErrors) {
            // A step's own second plays off by what the band could not take up before its mark.
            const bool stepped = std::any_of(c.steps.begin(), c.steps.end(), [&](const CardStep& step) {
                return at >= step.pulse && at < step.pulse + 1.0 + c.delay;
            });
            if (at >= lockedAt + 1.0 && !stepped) {
                ++marksJudged;
                EXPECT_LT(std::fabs(error), 1.0) << name << ", the mark at " << at << " s";
            }
        }
        EXPECT_GE(marksJudged, 15) << name;
    }
}

// The card loses time while the pulses go on on the steady clock, its periods of 8,192 frames coming in 8
// callbacks of 1,024, one right after the other (PortAudio on JACK). The first pulse after a loss moves the
// time line on by the frames lost, and the pulses stay in their band:
// - a stall of 0.577 s and 8,192 frames later 6 ms more, before the next pulse (a JACK server resumed
//   after SIGSTOP). Before the fix the callbacks of a period after its first, earlier than it by as many
//   blocks, were taken for cycles the server caught up: each gap counted 37 ms less, and the two counted
//   one interval too few (the loss taken as 81,000 frames played twice);
// - a loss of 2.5 ms alone (a server kept from its CPU), below what counts as a gap. Before the fix the
//   time line stayed, the next interval left the pulses' band and the lock went for eight pulses.
TEST(GpsTimeline, ThePulseAfterACardsLossMovesTheTimeLineOnByTheFramesLost) {
    constexpr uint32_t kRate = 192000;
    constexpr uint32_t kBlock = 1024;
    constexpr uint32_t kPeriod = 8192;
    constexpr double kPhase = 0.3712;  // the first pulse's steady time
    struct Loss {
        uint64_t junction;  // the card frame of the first period after it
        double seconds;
    };
    // The pulse due in the stall is hidden by it; the next one comes after both junctions. A stall that
    // begins 45 ms after a pulse and loses more than half an interval hides none: the next pulse comes 0.42 s
    // after that one on the card's frames (before the fix it was taken half a second after it, where the
    // detector woke, and the time line moved on by 96,016 frames).
    const uint64_t first = static_cast<uint64_t>(12.0 * kRate / kPeriod) * kPeriod;
    struct Case {
        const char* name;
        std::vector<Loss> losses;
    };
    const Case cases[] = {{"a stall and a second gap", {{first, 0.577}, {first + kPeriod, 0.006}}},
                          {"a loss of 2.5 ms", {{first, 0.0025}}},
                          {"a stall just after a pulse", {{first + 10 * kPeriod, 0.577}}}};
    for (const Case& c : cases) {
        const auto lostBefore = [&](uint64_t frame) {
            double s = 0.0;
            for (const Loss& l : c.losses) {
                s += frame >= l.junction ? l.seconds : 0.0;
            }
            return s;
        };
        Output o(kRate);
        auto& out = o.startFedByTest();
        auto& stream = o.stream;
        std::vector<float> in(2 * kBlock);
        std::vector<float> block(2 * kBlock);
        uint64_t played = 0;
        bool reliableBefore = false;
        for (uint64_t frame = 0; frame < 20 * kRate; frame += kBlock) {
            const uint64_t periodEnd = (frame / kPeriod + 1) * kPeriod;
            const double steadyNow = static_cast<double>(periodEnd) / kRate + lostBefore(frame);
            for (uint32_t i = 0; i < kBlock; ++i) {
                const double f = static_cast<double>(frame + i);
                const double lost = lostBefore(frame + i);
                const double k = std::floor(f / kRate + lost - kPhase + 0.5);
                const double start = (kPhase + k - lost) * kRate;
                in[2 * i] = k >= 0.0 ? static_cast<float>(gpstest::pulse(f, start, 0.1 * kRate, 0.8)) : 0.0f;
                in[2 * i + 1] = 0.0f;
            }
            stream.lastCallbackNs.store(static_cast<int64_t>(steadyNow * 1e9));
            out.onAudio(in.data(), block.data(), kBlock);
            played += kBlock;
            if (frame + kBlock == first) {
                reliableBefore = out.lockStatus.pulsesReliable;
            }
        }
        out.stop();
        const int64_t moved = static_cast<int64_t>(out.framesPlayed) - static_cast<int64_t>(played);
        double lostFrames = 0.0;
        for (const Loss& l : c.losses) {
            lostFrames += l.seconds * kRate;
        }
        EXPECT_NEAR(static_cast<double>(moved), lostFrames, 2.0) << c.name << ": the time line moved by " << moved;
        EXPECT_TRUE(reliableBefore) << c.name;
        EXPECT_TRUE(out.lockStatus.pulsesReliable) << c.name << ": the pulses left their band";
    }
}

// What the card lost, as its callbacks' lateness on the steady clock tells it (periods of 8,192 frames in 8
// callbacks of 1,024, one right after the other, as PortAudio on JACK hands them over):
// - a stall of 1 s after which the server runs the cycle it missed at once (a JACK dummy server), and a loss
//   of 2 ms three periods later. Before the fix the lateness of the stall's first period stood for the
//   card's pace for 64 callbacks: the 2 ms went untold, and the next pulse's interval left its band;
// - the callback thread held up 6 ms from the seventh block of a period, the server's cycle with it (a
//   server in synchronous mode waits for its client), and held up without it. A callback held up within its
//   period is still earlier than its period's first: taken for a server that caught up, it would have made
//   the next period's first callback a gap of 26 to 32 ms. Noted among the callbacks at the card's pace, it
//   would have shown the next period's first as 26 ms later than the card's pace;
// - every third period waking up 1 ms late, and a loss of 2 ms: against the latest callbacks, the
//   loss is a step of 1 ms only, too short to count, but every callback after it is later than any before;
// - after a stall of 1 s and the cycle it missed, a block held up by the callback before it comes a block's
//   time after it. Before the fix that span was taken for the card's period (1,024 frames). Until the next
//   periods set it right, what the server caught up counted 32 ms too much, which brought the next pulse's
//   count of the intervals the stall hid that much nearer one too few (the busy runs of the steady stall
//   test found the loss 33 ms short, of the 50 ms it may be); and the next period's first callback, 37 ms
//   after that block's frames, counted as a gap of as much. A block held up later in its period, taken
//   for a callback at the card's pace after the stall, made the catch-up 29 ms too large.
TEST(GpsTimeline, TheCardsCallbacksTellItsLossesAgainstItsOwnPace) {
    constexpr uint32_t kRate = 192000;
    constexpr uint32_t kBlock = 1024;
    constexpr uint32_t kBlocks = 8;
    constexpr double kPeriodSeconds = kBlocks * kBlock / static_cast<double>(kRate);
    constexpr int kAt = 100;  // the period of the event
    struct Case {
        const char* name;
        std::function<double(int period, uint32_t block)> late;  // seconds after the period's last frame
        double gap;       // what the card lost, seconds: in gaps of 5 ms or more
        double smallGap;  // and in steps shorter than that
        double rise;      // how much later every callback came since some point than those before it
        // What the next pulse takes the card to have lost in its gaps, less what the server caught up; NaN
        // where not judged.
        double lost = std::nan("");
    };
    // A stall of 1 s after which the server runs the cycle it missed at once, and the blocks from `fromBlock`
    // of period `heldAt` held up by `seconds` by the callback before them.
    const auto heldUpAfterAStall = [](int heldAt, uint32_t fromBlock, double seconds) {
        return [=](int p, uint32_t b) {
            return (p >= kAt ? 1.0 : 0.0) - (p >= kAt + 1 ? kPeriodSeconds : 0.0) +
                   (p == heldAt && b >= fromBlock ? seconds : 0.0);
        };
    };
    const Case cases[] = {
        {"a stall of 1 s, the cycle it missed run at once, and a loss of 2 ms three periods later",
         [](int p, uint32_t) {
             return (p >= kAt ? 1.0 : 0.0) - (p >= kAt + 1 ? kPeriodSeconds : 0.0) + (p >= kAt + 4 ? 0.002 : 0.0);
         },
         1.0, 0.002, 0.002, 1.0 - kPeriodSeconds},
        {"a stall of 1 s, the cycle it missed run at once, and the second block of a period three periods later "
         "held up 5.5 ms by the callback before it",
         heldUpAfterAStall(kAt + 4, 1, 0.0055), 1.0, 0.0, 0.0, 1.0 - kPeriodSeconds},
        {"a stall of 1 s, the cycle it missed run at once, and the second block of the last period held up 5.5 ms "
         "by the callback before it",
         heldUpAfterAStall(kAt + 39, 1, 0.0055), 1.0, 0.0, 0.0, 1.0 - kPeriodSeconds},
        {"a stall of 1 s, the cycle it missed run at once, and the seventh block of a period three periods later "
         "held up 3 ms by the callback before it",
         heldUpAfterAStall(kAt + 4, 6, 0.003), 1.0, 0.0, 0.0, 1.0 - kPeriodSeconds},
        {"the callback thread held up 6 ms from the seventh block, the server's cycle with it",
         [](int p, uint32_t b) { return (p == kAt && b >= 6) || p > kAt ? 0.006 : 0.0; }, 0.006, 0.0, 0.0},
        {"the callback thread held up 6 ms from the seventh block, the server's cycle on time",
         [](int p, uint32_t b) { return p == kAt && b >= 6 ? 0.006 : 0.0; }, 0.0, 0.0, 0.0},
        {"every third period waking up 1 ms late, and a loss of 2 ms",
         [](int p, uint32_t) { return (p % 3 == 2 ? 0.001 : 0.0) + (p >= kAt ? 0.002 : 0.0); }, 0.0, 0.0, 0.002}};
    for (const Case& c : cases) {
        Output o(kRate);
        auto& out = o.startFedByTest();
        std::vector<float> in(2 * kBlock, 0.0f);
        std::vector<float> block(2 * kBlock);
        for (int p = 0; p < kAt + 40; ++p) {
            for (uint32_t b = 0; b < kBlocks; ++b) {
                const double at = (p + 1) * kPeriodSeconds + c.late(p, b);
                o.stream.lastCallbackNs.store(static_cast<int64_t>(at * 1e9));
                out.onAudio(in.data(), block.data(), kBlock);
            }
        }
        out.stop();
        EXPECT_NEAR(out.gapSecondsSincePulse, c.gap, 0.0005) << c.name;
        EXPECT_NEAR(out.smallGapSecondsSincePulse, c.smallGap, 0.0005) << c.name;
        EXPECT_NEAR(out.latenessRiseSincePulse(), c.rise, 0.0005) << c.name;
        if (!std::isnan(c.lost)) {
            EXPECT_NEAR(out.gapSecondsSincePulse - out.caughtUpSeconds - out.caughtUpSinceGap(), c.lost, 0.006)
                << c.name;
        }
    }
}

// A card whose frames ran ahead of GPS time by more than the aligned fill's ring holds (a sound server that
// ran the cycles it missed one after the other, the steady clock seeing no gap to speak of): the first
// pulse after it finds that many frames played twice. The reader goes back by all of them (the player
// stands in for the stream that has played), the samples that play next are the ones GPS time asks for,
// and the log tells the skip as it was. Before the fix the reader went back no further than the ring:
// every such loss was told as the same 32,652 samples, and the output stayed ahead by the rest; and a
// reader placed more than half the ring back was taken for one ahead of the ring's write position, and
// the fill wrote a whole ring on over it (20,000 frames played twice played 32,768 samples ahead). A skip
// of 0.1 s or more is told on a line of its own: counted among the repeats of the few frames that the
// pulses after a loaded machine's short gaps take up, a stall's skip of 0.95 s was told as the latest of
// those, "221 samples ... repeated 2 times".
TEST(GpsTimeline, APulseThatFindsFramesPlayedTwiceBeyondTheRingMovesTheReaderBackByAllOfThem) {
    for (const int64_t twice : {10'000LL, 20'000LL, 60'000LL, 150'000LL}) {
        Output o;
        auto& out = *o.output;
        std::vector<float> block(2 * 4096);
        ASSERT_NO_FATAL_FAILURE(o.playAligned(block));
        const double before = o.playsNext();
        const auto playsNext = [&] { return o.playsNext(); };
        const uint64_t pulse = out.framesPlayed - 500;
        out.previousPulsePosition = pulse - 192000 - static_cast<uint64_t>(twice);
        out.previousPulseFraction = 0.0;
        out.gapSincePulse = true;
        out.addPulse(pulse, 0.0, false);
        const std::string name = std::to_string(twice) + " frames played twice";
        EXPECT_NEAR(playsNext(), before - static_cast<double>(twice), 0.01) << name;
        const std::string told = "finds " + std::to_string(twice) + " frames played twice: -" + std::to_string(twice) +
                                 " samples";
        EXPECT_TRUE(o.config.waitForLine(told)) << name << "; the log:\n" << o.config.dump();
        // A skip of a tenth of a second or more is an event of its own, which no summary of repeats may
        // stand for; a shorter one is counted among them with what it skipped.
        for (const auto& record : o.config.capture->captured()) {
            if (std::string(record.text).find(told) != std::string::npos) {
                const bool heard = static_cast<double>(twice) >= 0.1 * 192000.0;
                EXPECT_EQ(record.news, heard) << name;
                EXPECT_EQ(record.tallyFigures, heard ? 0 : 1) << name;
            }
        }
        // What plays is the ramp's value there (it rises by 1/192,000 a sample). (The long interval took the
        // pulses out of their band; the fill plays on as long as they count as steady.)
        out.lockStatus.pulsesReliable = true;
        ASSERT_TRUE(out.fillGpsAligned(block.data(), 64, 11, 0.0));
        const double at = before - static_cast<double>(twice);
        const double ramp = std::fmod(at + 96000.0, 192000.0) / 192000.0 - 0.5;
        EXPECT_NEAR(block[0], ramp, 2.0 / 192000.0) << name;
    }
}

// The card stands still (a sound server stopped and resumed) while GPS time, the pulses and the stream go
// on on the steady clock: from 3 s after the stall every mark plays within a sample of its own pulse plus
// the delay, and the pilot stays within 2 Hz of 19 kHz in every callback from the stall on. With the
// frames lost taken modulo one pulse interval the pilot went 95 Hz high after 0.577 s. Also where the
// receiver gave no pulse a few seconds before the stall: taken for the pulses lost, the aligned fill had
// declined, and the card came back one delay behind the stream, thousands of frames off. And where the
// server ran some of the stall's cycles one right after the other and the card left a gap of 7 ms soon
// after: measured against the stall's lateness, which those cycles had taken back, that gap went untold,
// and every mark played 1,300 frames early, the pilot 2 Hz high, until the speed control closed them. And
// where the server ran all but 47 ms of a stall of 1 s one cycle right after the other, with a pulse in
// those cycles: none of them came at the card's pace, the gap counted whole, and that pulse's interval
// one too many (the stream a second off). And where the card came back while a pulse was high (a stall of
// 1.25 s that ends 15 ms after a pulse's edge): the detector took the level at the return for the edge, the
// marks went 2,700 frames off their pulses and the pilot 95 Hz high. And where the server ran one period of
// the stall right after the first one (a JACK dummy server) and the card lost 2 or 7 ms 0.2 s later, after
// the first pulse: measured against the first period's lateness, which was still among the recent
// callbacks', the loss went untold, the next pulse's interval left its band and the pilot went 2 Hz high
// (TheCardsCallbacksTellItsLossesAgainstItsOwnPace has the callbacks' side of it). And where the card's
// periods woke up as much as 1 to 3 ms late (a loaded machine) and the card lost 2 ms after a stall:
// against the latest callbacks, some of which had woken up late, the loss showed as a step too short to
// count, the next pulse's interval left its band, the lock went and the marks stood 366 frames off. And
// where the stall ended 20 ms into a pulse and the card's first period after it held silence on the pulse
// input, the next one the pulse already high: that rise, 63 ms after the pulse's edge, was taken for it,
// the loss told short by as much, and the marks played that late. And where the server's first cycle after
// a stall of 50 or 60 ms ran that late on the pace before it, with a pulse in it, and the card lost 50 or
// 4 ms after it: that pulse found nothing lost and closed the gap, the next one's interval left the band,
// and the lock went for eight pulses (the running decoder's marks 717 frames off meanwhile). And where the
// pulse's edge fell into the card's first period after a stall, which gave silence on the pulse input (that
// period the server's first cycle, late on the pace before it, or the one after the stall), and the next
// period began with the pulse already high, 2,400 to 7,900 frames after its edge: that rise found less lost
// than the steady clock measured, by less than the period its first callbacks leave in doubt, and was taken
// for the edge; the marks played that late, or the next pulse found the rest and left the pulses not steady.
TEST(GpsTimeline, AfterAStallOnASteadyClockEveryMarkIsBackWithinASample) {
    constexpr double kStallAt = 40.0;  // steady seconds, long after the lock
    struct Case {
        double stall;
        std::vector<int> missing;
        double caughtUp = 0.0;  // of the stall, by the server
        double gapAfter = 0.0;  // a gap this long after the stall's end
        bool pulsesCaughtUp = false;
        double gap = 0.007;
        double wakeJitter = 0.0;
        // The periods from five before the stall's wake up this late, one after the other.
        std::vector<double> wokeLateBefore = {};
        // The periods after the stall whose pulse input holds silence.
        int silentPeriods = 0;
        // The server's first cycle after the stall runs that late on the pace before it, with the pulse of
        // steady second 40 in its frames, and the card loses the time after it (a JACK dummy server): the
        // stall lies in the period after that one.
        bool pulseInLateCycle = false;
        // That cycle's pulse input holds silence (a card whose capture after a gap gives zeros for a
        // period), and the pulse in it is steady second 40 plus this one's: the next cycle, which the server
        // runs right after it, begins with the pulse high, after its edge.
        bool lateCycleSilent = false;
        int lateCycleSecond = 0;
    };
    constexpr double kPeriod = 8192.0 / 192000.0;
    const Case cases[] = {{0.577, {}},
                          {1.0, {}},
                          {2.0, {}},
                          {1.25, {}},
                          {1.0, {37}},
                          {1.0, {}, 0.2, 1.5},
                          {1.0, {}, 0.953, 0.0, true},
                          {1.1, {}, 2.0 * kPeriod, 0.2, false, 0.002},
                          {1.1, {}, 2.0 * kPeriod, 0.2, false, 0.007},
                          {1.0, {}, kPeriod, 2.3, false, 0.002, 0.001},
                          {1.0, {}, kPeriod, 2.3, false, 0.002, 0.002},
                          {1.0, {}, kPeriod, 2.3, false, 0.002, 0.003},
                          {1.0, {}, kPeriod, 2.3, false, 0.004, 0.003},
                          {1.0, {}, kPeriod, 0.15, false, 0.002, 0.001},
                          {2.0, {}, kPeriod, 0.0, false, 0.0, 0.0, {0.06, 0.04, 0.02}},
                          {1.2557, {}, 0.0, 0.0, false, 0.007, 0.0, {}, 1},
                          {3.2305, {}, 0.6 * kPeriod, 0.0, false, 0.007, 0.0, {}, 1},
                          {0.06, {}, 0.056, 0.0, false, 0.007, 0.0, {}, 0, true},
                          {0.05, {}, 0.0, 0.0, false, 0.007, 0.0, {}, 0, true},
                          {0.05, {}, kPeriod, 0.0, false, 0.007, 0.0, {}, 0, true, true, 1},
                          {0.05, {}, kPeriod, 0.0, false, 0.007, 0.0, {}, 0, true, true, 3},
                          {3.0, {}, kPeriod, 0.0, false, 0.007, 0.0, {}, 0, true, true, 1},
                          {1.0, {}, 0.5 * kPeriod, 0.0, false, 0.007, 0.0, {}, 0, true, true, 2}};
    for (const auto& [stall, missing, caughtUp, gapAfter, pulsesCaughtUp, gap, wakeJitter, wokeLateBefore,
                      silentPeriods, pulseInLateCycle, lateCycleSilent, lateCycleSecond] : casesOfThisRun(cases, {1, 6})) {
        const auto periodAt = [](double cardSecond) {
            return static_cast<uint64_t>(cardSecond * 192000.0 / 8192.0) * 8192;
        };
        // (The run's pulses lie 0.2137 s into their steady seconds.)
        const uint64_t lateCycle = periodAt(kStallAt + lateCycleSecond + 0.2137);
        std::vector<CardStall> stalls = {{pulseInLateCycle ? lateCycle + 8192 : periodAt(kStallAt), stall, caughtUp,
                                          pulsesCaughtUp, false, silentPeriods}};
        std::string name =
            "a stall of " + std::to_string(stall) + " s" + (missing.empty() ? "" : ", a pulse missing 3 s before");
        if (pulsesCaughtUp) {
            name += ", " + std::to_string(caughtUp) + " s of it caught up with a pulse in it";
        }
        if (gapAfter > 0.0) {
            stalls.push_back({periodAt(kStallAt + caughtUp + gapAfter), gap, 0.0});
            name += ", " + std::to_string(caughtUp) + " s of it caught up, and a gap of " + std::to_string(gap) +
                    " s " + std::to_string(gapAfter) + " s after it";
        }
        if (wakeJitter > 0.0) {
            name += ", the card's periods waking up to " + std::to_string(wakeJitter) + " s late";
        }
        if (silentPeriods > 0) {
            // (The stall's end against the pulse of the second it ends in, on the steady clock.)
            const double end = static_cast<double>(periodAt(kStallAt)) / (192000.0 * (1.0 + 15.6e-6)) + stall;
            const double intoPulse = end - (std::floor(end - 0.2137 + 0.5) + 0.2137);
            name += ", ending " + std::to_string(std::fabs(intoPulse) * 1000.0) +
                    (intoPulse >= 0.0 ? " ms into a pulse" : " ms before a pulse") +
                    ", the pulse input silent for " + std::to_string(silentPeriods) + " period after it";
        }
        std::vector<LateWake> lateWakes;
        if (pulseInLateCycle) {
            lateWakes.push_back({lateCycle, stall, lateCycleSilent});
            name += ", its first cycle after it late on the pace before it with a pulse in it, " +
                    std::to_string(stall - caughtUp) + " s lost after that cycle";
            if (lateCycleSilent) {
                name += ", that cycle's pulse input silent";
            }
        }
        for (const double late : wokeLateBefore) {
            lateWakes.push_back({periodAt(kStallAt) - (5 - lateWakes.size()) * 8192, late});
            name += ", a period " + std::to_string(5 - lateWakes.size() + 1) + " before it waking up " +
                    std::to_string(late) + " s late";
        }
        std::vector<std::string> lines;
        const SteadyRun run = runOnSteadyClock(1.0f, 15.6, 0.2, 55, 0.02, {}, stalls, missing, wakeJitter, lateWakes,
                                               {}, [&](Output& o) { lines = o.config.lines(); });
        const double after = kStallAt + lateCycleSecond + stall + gapAfter;
        // The card only lost time: no pulse finds frames played twice, beyond the pulses' own error.
        for (const std::string& line : lines) {
            const size_t end = line.find(" frames played twice");
            const size_t begin = line.rfind(' ', end == std::string::npos ? 0 : end - 1);
            if (end != std::string::npos && begin != std::string::npos) {
                EXPECT_LE(std::atof(line.substr(begin + 1, end - begin - 1).c_str()), 100.0) << name << ": " << line;
            }
        }
        int judged = 0;
        for (const auto& b : run.blocks) {
            if (b.second < kStallAt) {
                continue;
            }
            const double pilot = 19000.0 * run.cardPerSecond / (192000.0 * b.speed);
            ASSERT_NEAR(pilot, 19000.0, 2.0) << name << ", at " << b.second << " s";
        }
        std::string path;
        for (const auto& [at, error] : run.markErrors) {
            if (at >= kStallAt - 2.0) {
                path += std::to_string(at) + " s: " + std::to_string(error) + "; ";
            }
        }
        for (const auto& [at, error] : run.markErrors) {
            if (at >= after + 3.0) {
                ++judged;
                EXPECT_LT(std::fabs(error), 1.0) << name << ", the mark at " << at << " s; the marks: " << path;
            }
        }
        EXPECT_GE(judged, 8) << name << ": " << path;
    }
}

// A JACK dummy server's first cycle after a stall runs late on the pace before it, and the server runs the
// next cycle right after it: that one's first callback comes as soon as the late cycle's callbacks are done, a
// few ms on a loaded machine, late enough to count as paced but no period after the one before. Its frames may
// lie on the pace before the stall too, with a pulse in them, and the card loses the time after that cycle.
// The lock stays shown, and every mark from the one after that pulse's plays within a sample of its pulse
// plus the delay, with the pilot within 2 Hz of 19 kHz. Before the fix that callback was taken for one at the
// card's pace: the pulse closed the gap, the frames lost after it came with no gap at the next pulse, whose
// interval left the pulses' band, and the output played them late (505 frames) for 9 s, without the lock.
// The same where the late cycle's callbacks were held up a few ms, less than a period, from its first or a
// later one, and the next cycle's first came a period after the late cycle's, as late, its frames on the
// pace before as well: a period from the gap's to the next was taken for the card's pace, and on two busy
// cores the 620 to 981 frames lost after that cycle cost the lock for 9 s, the marks 3 to 5 ms late.
TEST(GpsTimeline, APulseInACycleRunRightAfterTheLateOneLeavesTheLossAfterItToTheNextPulse) {
    constexpr double kPeriod = 8192.0 / 192000.0;
    constexpr double kPulse = 40.2137;  // the steady time of the pulse in the cycle after the late one
    struct Case {
        double late;       // the first cycle after the stall, on the pace before it
        double heldUp;     // the next cycle's first callback after the late one's
        double pulseInto;  // the pulse's place in the next cycle, of its period
        // The late cycle's callbacks from this one on held up that much more by the one before them.
        uint32_t heldFrom = 0;
        double heldAgain = 0.0;
    };
    const Case cases[] = {{0.0423, 0.003, 0.5}, {0.040, 0.006, 0.1}, {0.044, 0.009, 0.3}, {0.045, 0.012, 0.3},
                          {0.006, kPeriod + 0.00116, 0.3}, {0.019, kPeriod + 0.001, 0.5},
                          {0.008, kPeriod - 0.002, 0.1},   {0.006, kPeriod + 0.001, 0.1, 1, 0.003}};
    for (const Case& c : casesOfThisRun(cases, {0})) {
        // The time the card loses after the cycle run right after the late one.
        const double lost = c.late + c.heldUp - kPeriod;
        const std::string name = "a cycle " + std::to_string(c.late) + " s late, the next one right after it " +
                                 std::to_string(c.heldUp) + " s on with a pulse in it, " + std::to_string(lost) +
                                 " s lost after that";
        const auto next = static_cast<uint64_t>(
                              (kPulse * 192000.0 * (1.0 + 15.6e-6) - c.pulseInto * 8192.0) / 8192.0) * 8192;
        const std::vector<LateWake> lateWakes = {
            {next - 8192, c.late}, {next - 8192, c.heldAgain, false, c.heldFrom}, {next, lost}};
        const std::vector<CardStall> stalls = {{next + 8192, lost, 0.0}};
        const SteadyRun run = runOnSteadyClock(1.0f, 15.6, 0.2, 55, 0.02, {}, stalls, {}, 0.0, lateWakes);
        int unlocked = 0;
        for (const auto& b : run.callbacks) {
            unlocked += b.second >= kPulse - 1.0 && b.second < 53.0 && b.lockState != 1 ? 1 : 0;
        }
        EXPECT_EQ(unlocked, 0) << name << ": callbacks without the lock shown";
        for (const auto& b : run.blocks) {
            if (b.second >= kPulse - 1.0) {
                const double pilot = 19000.0 * run.cardPerSecond / (192000.0 * b.speed);
                ASSERT_NEAR(pilot, 19000.0, 2.0) << name << ", at " << b.second << " s";
            }
        }
        std::string path;
        for (const auto& [at, error] : run.markErrors) {
            if (at >= kPulse - 2.0) {
                path += std::to_string(at) + " s: " + std::to_string(error) + "; ";
            }
        }
        int judged = 0;
        for (const auto& [at, error] : run.markErrors) {
            if (at >= kPulse + 1.5) {
                ++judged;
                EXPECT_LT(std::fabs(error), 1.0) << name << ", the mark at " << at << " s; the marks: " << path;
            }
        }
        EXPECT_GE(judged, 8) << name << ": " << path;
    }
}

// Whatever else moved the stream under the locked output (the buffer's own way back from a stream that ran
// dry, which follows the stream clock: one delay behind a writer that the stream reaches some ms after its
// time, or on past the pilot that stood in), the next mark finds the output off its place on GPS time, and
// the output jumps there: from 3 s after it every mark plays within a sample of its pulse plus the delay, and
// the pilot never leaves 19 kHz +- 2 Hz. Also where the stream's marks did not come for longer than the
// fill plays without them (a stream paused 2.5 s): the fill that takes over from the speed-controlled one
// plays from its place at once. Before the fix the speed control pulled each of them in at 0.5 %, the pilot
// 95 Hz off, for as many seconds as the output stood off by 200 frames. And where the card was lost in a
// stall and opened again: started afresh, the output took the first pulse's interval after it for the
// pulses' own, found them not steady for eight pulses and played off GPS time until then; the time the card
// was away is a gap like a stall's, which the next pulse measures. Away for 9.7 s, the card came back to a
// ring of marks the stream had lapped while it was away: the fill's reader stepped from the newest mark onto
// the old lap's, walked back over it to a record it had retired, had no mark for ten seconds and played off
// GPS time.
TEST(GpsTimeline, AStreamMovedUnderTheLockedOutputIsPlayedFromItsPlaceOnGpsTimeAgain) {
    constexpr double kAt = 40.3;  // steady seconds, long after the lock
    constexpr uint64_t kStallFrame = static_cast<uint64_t>(40.0 * 192000.0 / 8192.0) * 8192;
    struct Case {
        const char* name;
        std::vector<StreamUpset> upsets;
        std::vector<CardStall> stalls;
        double judgedFrom;  // steady seconds
        int seconds = 55;   // the run's length
    };
    const Case cases[] = {
        {"the reader placed 6,708 samples back", {{kAt, -6708}}, {}, kAt},
        {"the reader placed 61,704 samples on", {{kAt, 61704}}, {}, kAt},
        {"the reader placed 320 samples back", {{kAt, -320}}, {}, kAt},
        {"a stall of 2 s, and the reader placed 3,000 samples back 50 ms after the first pulse after it",
         {{42.0 + 0.2137 + 0.05, -3000}}, {{kStallFrame, 2.0}}, 42.0},
        {"a stall of 3 s, and the reader placed 61,704 samples on 50 ms after the first pulse after it",
         {{43.0 + 0.2137 + 0.05, 61704}}, {{kStallFrame, 3.0}}, 43.0},
        {"the stream's marks missing 2.5 s, and the reader placed 6,708 samples back as they come again",
         {{43.2137 + 0.02, -6708, 40, 3}}, {}, 43.2137},
        {"the card lost in a stall of 6.3 s and opened again, the reader placed 21,000 samples on at its first read",
         {{46.3, 21000}}, {{kStallFrame, 6.3, 0.0, false, true}}, 46.3},
        {"the card lost in a stall of 9.7 s and opened again", {}, {{kStallFrame, 9.7, 0.0, false, true}}, 49.7, 62},
        {"the card lost in a stall of 10.6 s and opened again", {}, {{kStallFrame, 10.6, 0.0, false, true}}, 50.6, 63}};
    for (const Case& c : casesOfThisRun(cases, {0, 5})) {
        const SteadyRun run = runOnSteadyClock(1.0f, 15.6, 0.2, c.seconds, 0.02, {}, c.stalls, {}, 0.0, {}, c.upsets);
        for (const auto& b : run.blocks) {
            if (b.second < kAt - 0.3) {
                continue;
            }
            const double pilot = 19000.0 * run.cardPerSecond / (192000.0 * b.speed);
            ASSERT_NEAR(pilot, 19000.0, 2.0) << c.name << ", at " << b.second << " s";
        }
        std::string path;
        for (const auto& [at, error] : run.markErrors) {
            if (at >= kAt - 2.0) {
                path += std::to_string(at) + " s: " + std::to_string(error) + "; ";
            }
        }
        int judged = 0;
        for (const auto& [at, error] : run.markErrors) {
            if (at >= c.judgedFrom + 3.0) {
                ++judged;
                EXPECT_LT(std::fabs(error), 1.0) << c.name << ", the mark at " << at << " s; the marks: " << path;
            }
        }
        // (The marks end a second after the stream's 55th: a long stall leaves fewer of them after it.)
        EXPECT_GE(judged, 6) << c.name << ": " << path;
    }
}

// Sixty stalls of 50 to 75 ms, 1 to 3 s apart, some of whose cycles the server runs one right after the
// other (a loaded machine's sound server kept from its CPU again and again): the pilot stays within 2 Hz of
// 19 kHz in every callback, and every mark plays within a sample of its pulse plus the delay, but for those
// that play before the first pulse after a stall has told its loss (a mark due within the delay and a second
// after a stall), and the lock is shown throughout. Also where the pulses within a quarter of a second after
// a stall never reach the output (a rise there that the steady clock does not place is no edge to its
// detector; a receiver's pulse lost with the card's first periods).
TEST(GpsTimeline, ManySmallStallsLeaveEveryMarkAfterThemAtItsPlace) {
    constexpr uint32_t kRate = 192000;
    constexpr double kDelay = 1.0;
    constexpr double kPhase = 0.2137;  // the first pulse's steady time
#if defined(__SANITIZE_THREAD__)
    constexpr int kStalls = 12;  // the race detector runs the simulation some ten times slower
#else
    constexpr int kStalls = 60;
#endif
    struct Series {
        const char* name;
        bool pulsesAfterLost;
        bool inARow = false;  // stalls in seconds in a row, each ending 0.1 s before its second's pulse
    };
    const Series series[] = {{"every pulse given", false},
                             {"the pulses of a quarter of a second after each stall lost", true},
                             {"stalls in three seconds in a row, just before the pulses they cost", true, true}};
    for (const Series& c : series) {
        SCOPED_TRACE(c.name);
        std::vector<CardStall> stalls;
        std::vector<double> stalledAt;
        uint32_t lcg = 99;
        const auto next = [&] {
            lcg = lcg * 1664525u + 1013904223u;
            return static_cast<double>(lcg >> 8) / 16777216.0;
        };
        double at = 40.0;  // the card's seconds, long after the lock
        double stood = 0.0;  // what the stalls before took from the card, seconds
        for (int k = 0; k < kStalls; ++k) {
            const double seconds = 0.05 + 0.025 * next();
            const double caughtUp = next() < 0.3 ? 8192.0 / kRate : 0.0;
            if (c.inARow) {
                // Three seconds in a row, then two clear; on the card's frames, which the stalls before
                // left behind the steady clock.
                at = kPhase + 40 + k + k / 3 * 2 - 0.1 - seconds - stood;
            }
            const uint64_t frame = static_cast<uint64_t>(at * kRate / 8192.0) * 8192;
            stalls.push_back({frame, seconds, c.inARow ? 0.0 : caughtUp});
            stalledAt.push_back(static_cast<double>(frame) / kRate + stood);
            stood += stalls.back().seconds - stalls.back().caughtUp;
            at += 1.0 + 2.0 * next();
        }
        const int seconds = static_cast<int>(stalledAt.back()) + 12;
        std::vector<int> missing;
        for (size_t q = 0; c.pulsesAfterLost && q < stalls.size(); ++q) {
            for (int k = 0; k < seconds + 4; ++k) {
                const double pulse = kPhase + k;
                if (pulse >= stalledAt[q] && pulse < stalledAt[q] + stalls[q].seconds + 0.25) {
                    missing.push_back(k);
                }
            }
        }
        const SteadyRun run =
            runOnSteadyClock(static_cast<float>(kDelay), 15.6, 0.2, seconds, 0.02, {}, stalls, missing);
        int unlocked = 0;
        for (const auto& b : run.blocks) {
            if (b.second >= 40.0) {
                const double pilot = 19000.0 * run.cardPerSecond / (192000.0 * b.speed);
                ASSERT_NEAR(pilot, 19000.0, 2.0) << "at " << b.second << " s";
                // (Up to the stream's last marks.)
                unlocked += b.lockState == 1 || b.second > static_cast<double>(seconds) - 2.0 ? 0 : 1;
            }
        }
        EXPECT_EQ(unlocked, 0) << "callbacks without the lock shown";
        int judged = 0;
        for (const auto& [t, error] : run.markErrors) {
            // (On the steady clock, which runs ahead of the card's frames by what the stalls took.)
            const bool told = std::none_of(stalledAt.begin(), stalledAt.end(), [&](double s) {
                return t >= s && t < s + kDelay + 1.0 + 0.1;
            });
            if (t >= 40.0 && told) {
                ++judged;
                std::string near;
                for (size_t q = 0; q < stalledAt.size(); ++q) {
                    if (stalledAt[q] > t - 4.0 && stalledAt[q] < t + 1.0) {
                        near += std::to_string(stalledAt[q]) + " (" + std::to_string(stalls[q].seconds * kRate) + ") ";
                    }
                }
                EXPECT_LT(std::fabs(error), 1.0) << "the mark at " << t << " s; stalls at " << near;
            }
        }
        EXPECT_GE(judged, c.inARow ? kStalls / 6 : kStalls / 3);
    }
}

// A card back after more than the output buffer covers (a 2 s stall at a delay of 1 s) finds the buffer's
// reader placed anew, one delay behind the writer: the stream jumped under the aligned fill, which the time
// line knows nothing of. The first pulse after the gap takes the jump back with the frames the card lost,
// so that the reader lands where GPS time says, and the skip told is what the output skipped in all.
// Before the fix the pulse moved the reader on by the frames lost from the jumped place: 380,000 samples
// of jump left the output that far ahead, and the speed control pulled it in at 0.5 %. The buffer can
// also place its reader while the pulse's move passes over the stream (the reader reaching what the writer
// overwrote): before that fix the pass-over counted on by samples from the jumped place, and after a stall
// of 2 s the output played 73 ms off its place, the pilot 5 Hz low while the speed control closed it.
TEST(GpsTimeline, APulseAfterAGapTakesBackWhereTheBufferPlacedTheReaderMeanwhile) {
    struct Case {
        int64_t jump;  // where the buffer placed its reader
        int64_t lost;  // the card's frames lost
        // Placed once the time line's pass-over has read this many samples (the stream the writer overwrote
        // while the card was away reached), or 0: at the card's return.
        int64_t duringPassOver = 0;
    };
    for (const Case c : {Case{380'000, 371'000}, Case{200'000, 371'000}, Case{150'000, 371'000, 100'000},
                         Case{300'000, 371'000, 200'000}, Case{-120'000, 371'000, 200'000}}) {
        Output o;
        auto& out = *o.output;
        std::vector<float> block(2 * 4096);
        ASSERT_NO_FATAL_FAILURE(o.playAligned(block));
        out.gapSincePulse = true;
        out.placedJumpSinceGap = 0.0;
        const bool atReturn = c.duringPassOver == 0;
        if (atReturn) {
            o.source->placeReader(c.jump);
        }
        const double before = o.playsNext();
        ASSERT_TRUE(out.fillGpsAligned(block.data(), 4096, 11, 0.0));
        out.framesPlayed += 4096;
        const double played = o.playsNext() - before - static_cast<double>(atReturn ? c.jump : 0);
        const uint64_t pulse = out.framesPlayed - 500;
        out.previousPulsePosition = pulse - 192000 + static_cast<uint64_t>(c.lost);
        out.previousPulseFraction = 0.0;
        out.gapSecondsSincePulse = static_cast<double>(c.lost) / 192000.0;
        if (!atReturn) {
            o.source->placeReaderAfter(c.jump, c.duringPassOver);
        }
        out.addPulse(pulse, 0.0, false);
        std::string name = "the reader placed " + std::to_string(c.jump) + " on, " + std::to_string(c.lost) +
                           " frames lost";
        if (!atReturn) {
            name += ", once the pulse's pass-over had read " + std::to_string(c.duringPassOver) + " samples";
        }
        EXPECT_NEAR(o.playsNext(), before + played + static_cast<double>(c.lost), 0.01) << name;
        const std::string told = "finds " + std::to_string(c.lost) + " frames lost: " + std::to_string(c.lost) +
                                 " samples";
        EXPECT_TRUE(o.config.waitForLine(told)) << name << "; the log:\n" << o.config.dump();
    }
}

// With a delay above two seconds, the marks of the seconds whose pulses a stall hid play after the first
// pulse after it: that pulse tells where those pulses lay, and each of those marks is judged by its own.
// Before the fix only the pulse after the stall was queued: for as long as the delay no second's mark was
// judged, the aligned fill went without one for more than two seconds and played off GPS time until it had
// had marks for two seconds again, the readout "No GPS lock ... being aligned" for 3 s at a delay of 3 while
// every mark played at its place. Judged on every callback from the stall on: the aligned fill plays without
// a break and shows the lock, the pilot stays within 2 Hz, and every mark from 3 s after it plays within a
// sample of its pulse plus the delay.
// So too at a delay of 1 s after a stall of 2.5 s, where the buffer placed its reader one delay behind the
// writer at the card's return: the mark that came before the first pulse after the stall lay where the
// reader had been put, which says nothing of the lock. Before the fix it was judged by it: the lock went
// (course adjustment at 0.5 %) until the next mark, and that one, placed, found no held lock to keep.
TEST(GpsTimeline, AStallLeavesTheLockShownAtADelayAboveTwoSeconds) {
    constexpr double kStallAt = 40.0;  // steady seconds, long after the lock
    constexpr int kSeconds = 55;        // of the run, and of the stream's marks: judged up to there
    struct Case {
        float delay;
        double stall;
        int64_t placed = 0;  // where the buffer placed its reader at the card's return (0: nowhere)
    };
    const Case cases[] = {{3.0f, 1.5}, {3.0f, 2.5}, {3.0f, 4.0}, {6.0f, 3.0}, {1.0f, 2.5, 288'000}};
    for (const Case& c : casesOfThisRun(cases, {0, 4})) {
        const std::string name = "a stall of " + std::to_string(c.stall) + " s at a delay of " + std::to_string(c.delay);
        const auto period = static_cast<uint64_t>(kStallAt * 192000.0 / 8192.0) * 8192;
        std::vector<StreamUpset> upsets;
        if (c.placed != 0) {
            upsets.push_back({kStallAt + c.stall / 2.0, c.placed, 0, 0});
        }
        const SteadyRun run = runOnSteadyClock(c.delay, 15.6, 0.2, kSeconds, 0.03, {},
                                               {{period, c.stall, 0.0, false, false, 0}}, {}, 0.0, {}, upsets);
        const double back = kStallAt + c.stall;
        double previous = 0.0;
        int judged = 0;
        for (const auto& b : run.blocks) {
            if (b.second >= kSeconds) {
                break;
            }
            if (b.second >= kStallAt) {
                ++judged;
                ASSERT_EQ(b.lockState, 1) << name << ", at " << b.second << " s";
                ASSERT_NEAR(19000.0 * run.cardPerSecond / (192000.0 * b.speed), 19000.0, 2.0)
                    << name << ", at " << b.second << " s";
            }
            if (previous >= back) {
                ASSERT_LT(b.second - previous, 0.1) << name << ": the aligned fill stopped at " << previous << " s";
            }
            previous = b.second;
        }
        EXPECT_GT(previous, kSeconds - 0.1) << name << ": the aligned fill stopped at " << previous << " s";
        EXPECT_GT(judged, 10 * 187) << name;
        int marks = 0;
        for (const auto& [at, error] : run.markErrors) {
            if (at >= back + 3.0) {
                ++marks;
                EXPECT_LT(std::fabs(error), 1.0) << name << ", the mark at " << at << " s";
            }
        }
        EXPECT_GE(marks, 8) << name;
    }
}

// At a delay of 3 s the stream pauses and is sent on at its time: its marks of two, three or six seconds
// never come, and the programme resumes three seconds after they come again. The output that held the
// lock plays on by GPS time meanwhile: in every callback from the pause on it plays by the pulses, the
// pilot within 2 Hz of 19 kHz; every marked sample it plays, those in the pause too, lies within a sample of
// its pulse plus the delay; and the lock is shown again by the time the programme resumes. Before the fix
// the output left GPS time for the stream-clocked fill once no mark had come for two seconds, which read on
// from where the player stood (a mark played again 318 to 827 samples later) and drifted; the stream then
// had to carry marks for two seconds more before the aligned fill took over, within the lock's band: the
// marks played 2 to 10 samples early for three seconds after the programme resumed, and the lock was shown
// two seconds after it.
TEST(GpsTimeline, AStreamPausedAtADelayAboveTwoSecondsPlaysOnGpsTimeAndTheProgrammeResumesOnIt) {
    constexpr float kDelay = 3.0f;
    constexpr double kPauseAt = 40.2137;  // steady seconds (the pulse of the first mark missing), long after the lock
    constexpr int kSeconds = 60;
    const int marksMissing[] = {2, 3, 6};
    for (const int missing : casesOfThisRun(marksMissing, {1})) {
        const std::string name = "the stream's marks missing " + std::to_string(missing) + " s";
        const SteadyRun run = runOnSteadyClock(kDelay, 15.6, 0.2, kSeconds, 0.02, {}, {}, {}, 0.0, {},
                                               {{kPauseAt + missing + 0.02, 0, 40, missing}});
        // The first marked sample after the pause plays the delay after its pulse (and a period later its
        // callback is seen).
        const double resumes = kPauseAt + missing + kDelay + 8192.0 / 192000.0;
        std::string path;
        for (const auto& m : run.everyMarkError) {
            if (m.second >= kPauseAt - 1.0) {
                path += std::to_string(m.second) + " s: " + std::to_string(m.error) +
                        (m.aligned ? "" : " (stream-clocked)") + "; ";
            }
        }
        double previous = 0.0;
        for (const auto& b : run.blocks) {
            if (b.second < kPauseAt) {
                continue;
            }
            if (previous > 0.0) {
                ASSERT_LT(b.second - previous, 0.1) << name << ": GPS time left at " << previous << " s; " << path;
            }
            previous = b.second;
            ASSERT_NEAR(19000.0 * run.cardPerSecond / (192000.0 * b.speed), 19000.0, 2.0)
                << name << ", at " << b.second << " s";
        }
        EXPECT_GT(previous, kSeconds - 0.1) << name << ": GPS time left at " << previous << " s; " << path;
        int judged = 0;
        for (const auto& m : run.everyMarkError) {
            if (m.second >= kPauseAt) {
                ++judged;
                EXPECT_LT(std::fabs(m.error), 1.0) << name << ", the mark at " << m.second << " s; the marks: " << path;
            }
        }
        EXPECT_GE(judged, 15) << name << ": " << path;
        for (const auto& b : run.callbacks) {
            if (b.second >= resumes && b.second < kSeconds) {
                ASSERT_EQ(b.lockState, 1) << name << ", at " << b.second << " s (the programme resumed at " << resumes
                                          << " s)";
            }
        }
    }
}

// The "No GPS lock" readout's estimate follows the rule by which the lock is declared. Once the output has
// held the lock it takes its place again by a jump at the first mark it may place, within a second or two:
// estimated as if it had to close the distance within the lock's band, the readout said 587 to 1,443 s for
// locks that came back within 1 to 20 s. Judged on every callback without the lock after the first lock:
// the estimate is a figure, and the lock comes by then give or take two seconds.
TEST(GpsLockReport, TheEstimateWithoutTheLockFollowsTheRuleThatDeclaresIt) {
    constexpr int kSeconds = 55;  // of the run, and of the stream's marks: judged up to two before
    struct Case {
        double pauseAt;  // steady seconds, long after the lock
        int marksMissing;
        int64_t placed;  // where the buffer's own way back left the reader as the marks came again
    };
    const Case cases[] = {{40.2137, 3, -6708}, {40.2137, 5, 21000}};
    for (const Case& c : casesOfThisRun(cases, {0})) {
        const std::string name = "the stream's marks missing " + std::to_string(c.marksMissing) + " s";
        // Up to a period after the first mark's steady time after the pause, its mark is seen.
        const double back = c.pauseAt + c.marksMissing + 0.02 + 8192.0 / 192000.0;
        const SteadyRun run = runOnSteadyClock(1.0f, 15.6, 0.2, kSeconds, 0.02, {}, {}, {}, 0.0, {},
                                               {{c.pauseAt + c.marksMissing + 0.02, c.placed, 40, c.marksMissing}});
        std::string path;
        for (size_t k = 0; k < run.callbacks.size(); k += 24) {
            const auto& b = run.callbacks[k];
            if (b.second >= c.pauseAt - 0.5 && b.lockState != 1) {
                path += std::to_string(b.second) + ": " + std::to_string(b.lockState) + "/" +
                        std::to_string(b.secondsRemaining) + "; ";
            }
        }
        int judged = 0;
        bool lockedOnce = false;
        for (size_t k = 0; k < run.callbacks.size(); ++k) {
            const auto& b = run.callbacks[k];
            lockedOnce = lockedOnce || b.lockState == 1;
            if (!lockedOnce || b.lockState == 1 || b.second >= kSeconds - 2.0) {
                continue;
            }
            // While no mark comes, nothing tells when the stream will be back.
            ASSERT_GE(b.secondsRemaining, b.second < back ? kNoLockEstimate : 0)
                << name << ", at " << b.second << " s; " << path;
            if (b.secondsRemaining == kNoLockEstimate) {
                continue;
            }
            double lockAt = kSeconds + 60.0;
            for (size_t j = k; j < run.callbacks.size(); ++j) {
                if (run.callbacks[j].lockState == 1) {
                    lockAt = run.callbacks[j].second;
                    break;
                }
            }
            ++judged;
            ASSERT_NEAR(static_cast<double>(b.secondsRemaining), lockAt - b.second, 1.5)
                << name << ", at " << b.second << " s; " << path;
        }
        EXPECT_GT(judged, 0) << name << ": no estimate without the lock; " << path;
    }
}

// The lowest Delay that locks with the stream and the card as they are: how late the stream's marks come after
// their pulses, as the first callback to see each finds it (a mark seen at a block's start still sets the
// speed for a target in that block), or the card's period of 8,192 frames (43 ms), which the reader takes at
// once, whichever is more. A Delay at or above it locks, and holds the lock; below it the supervisor's pass
// says so once, with the parts (before the measure nothing said why a Delay of 0.022 s never locked). The
// lateness and the period were taken as one sum, which named 0.109 s for a Delay of 0.086 s that locked and
// held. (The simulated player hands out the stream whenever asked, so this output locks even at 0.022 s; the
// decoder's buffer, shorter than the card's period there, runs dry in every period: the record is judged as
// an output without the lock shows it.)
TEST(GpsLockReport, TheLowestDelayThatLocksIsToldOnceWhereTheDelayIsBelowIt) {
    constexpr double kPeriod = 8192.0 / 192000.0;
    struct Case {
        float delay;
        double markLate;
        bool below;
    };
    const Case cases[] = {{0.022f, 0.03, true}, {0.1f, 0.05, false}, {0.09f, 0.07, false}, {0.06f, 0.07, true}};
    for (const Case& c : casesOfThisRun(cases, {0, 2})) {
        const std::string name = "a Delay of " + std::to_string(c.delay) + " s, marks " + std::to_string(c.markLate) +
                                 " s after their pulses";
        const SteadyRun run = runOnSteadyClock(c.delay, 15.6, 0.2, 40, c.markLate, {}, {}, {}, 0.0, {}, {}, [&](Output& o) {
            GpsSyncedSoundcardOutput& out = *o.output;
            const GpsSyncStatus shown = out.publishedStatus();
            // Each mark comes markLate after its pulse; it is seen up to a period after it came, at the start
            // of a period whose first frame the card took a period before.
            EXPECT_GE(shown.markLateSeconds, c.markLate - kPeriod - 1e-6) << name;
            EXPECT_LE(shown.markLateSeconds, c.markLate + 1e-3) << name;
            EXPECT_NEAR(shown.leastDelaySeconds, std::max<double>(shown.markLateSeconds, kPeriod), 1e-6) << name;
            EXPECT_EQ(shown.leastDelaySeconds > c.delay, c.below) << name;
            if (c.markLate > kPeriod) {
                return;  // the passes below judge the words, alike for every case
            }
            GpsSyncStatus unlocked = shown;
            unlocked.lockState = 0;
            for (const GpsSyncStatus& record : {shown, unlocked, unlocked, shown, unlocked}) {
                out.reportLeastDelay(record);
            }
            o.config.get()->logger().log(1, SonmarixLogger::kInfo, "{}", "passes done");
            ASSERT_TRUE(o.config.waitForLine("passes done")) << name;
            // Told again only after a pass that found the output locked.
            const char told[] = "No GPS lock at a Delay of 0.022 s: the lowest that locks with the stream and the "
                                "card as they are is 0.0";
            EXPECT_EQ(o.config.count(told), c.below ? 2 : 0) << name << "; the log:\n" << o.config.dump();
            EXPECT_EQ(o.config.count("the lowest that locks"), c.below ? 2 : 0) << name;
        });
        // A Delay at or above the figure locks and holds it for the last 20 s; one below it does not.
        int locked = 0;
        int judged = 0;
        for (const auto& b : run.callbacks) {
            if (b.second >= 20.0) {
                ++judged;
                locked += b.lockState == 1 ? 1 : 0;
            }
        }
        if (c.below) {
            EXPECT_LT(locked, judged) << name;
        } else {
            EXPECT_EQ(locked, judged) << name;
        }
    }
}

// The figure the GPS page shows below the lowest Delay that locks is the one the log named: the marks' later
// asking for more is named too, and a figure that falls again keeps the larger, which the marks have
// needed. (The log named 0.085 s once while the page showed 0.105 to 0.119 s.)
TEST(GpsLockReport, ThePageShowsTheLowestDelayTheLogNamed) {
    Output o(192000, 0);
    o.config->settings.outputDelaySeconds.store(0.022f);
    GpsSyncedSoundcardOutput& out = *o.output;
    GpsSyncStatus record{};
    record.lockState = 0;
    struct Pass {
        float measured;
        float shown;
    };
    for (const Pass pass : {Pass{0.085f, 0.085f}, Pass{0.085f, 0.085f}, Pass{0.119f, 0.119f}, Pass{0.105f, 0.119f},
                            Pass{0.1194f, 0.119f}}) {
        record.leastDelaySeconds = pass.measured;
        EXPECT_FLOAT_EQ(out.reportLeastDelay(record), pass.shown) << pass.measured;
    }
    o.config.get()->logger().log(1, SonmarixLogger::kInfo, "{}", "passes done");
    ASSERT_TRUE(o.config.waitForLine("passes done"));
    EXPECT_EQ(o.config.count("the lowest that locks with the stream and the card as they are is 0.085 s"), 1)
        << o.config.dump();
    EXPECT_EQ(o.config.count("the lowest that locks with the stream and the card as they are is 0.119 s"), 1)
        << o.config.dump();
    EXPECT_EQ(o.config.count("the lowest that locks"), 2) << o.config.dump();
    // Through the repeat summary in front of the log's files, at the records' own times (within a second):
    // the larger figure is written when it is named, not held back as a repeat of the first for 10 s.
    auto written = std::make_shared<testsupport::CaptureSink>(false);
    int64_t now = 0;
    SonmarixLogger::RepeatSummary summary([&now] { return now; });
    summary.addSink(written);
    for (const SonmarixLogger::LogRecord& r : o.config.capture->captured()) {
        now = r.time;
        summary.consume(r);
    }
    std::string writtenText;
    for (const SonmarixLogger::LogRecord& r : written->captured()) {
        writtenText += std::string(r.text) + "\n";
    }
    EXPECT_NE(writtenText.find("the lowest that locks with the stream and the card as they are is 0.119 s"),
              std::string::npos)
        << writtenText;
    // Locked, the spell is over: the next figure below is named afresh.
    record.lockState = 1;
    EXPECT_FLOAT_EQ(out.reportLeastDelay(record), 0.1194f);
    record.lockState = 0;
    record.leastDelaySeconds = 0.09f;
    EXPECT_FLOAT_EQ(out.reportLeastDelay(record), 0.09f);
}
