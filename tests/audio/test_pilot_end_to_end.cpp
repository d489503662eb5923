#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "AudioTestSupport.h"
#include "DecoderProcess.h"
#include "JackRecorder.h"
#include "MachineWatch.h"
#include "MultiplexAnalysis.h"

namespace {

using audiotest::JackDummyServer;
using audiotest::JackRecorder;
using audiotest::PilotTrack;
using audiotest::waitUntil;

constexpr double kDelay = 2.0;
constexpr double kLossySeconds = 6.0;
constexpr double kSecondSeconds = 2.0;
// The broadcast standard's pilot tolerance (which the modulator's phase tracker uses in full when it
// pulls the pilot onto a new stream's phase) with what 10 ms blocks measure beside the programme, and the
// step between neighbouring milliseconds that a receiver's stereo decoder rides through (a pilot 2 Hz
// off turns by 0.7 degrees a millisecond; a loaded machine's late cycles add a few degrees; the handover
// steps that make receivers lose lock are tens of degrees).
// At a new stream's start the tracker's full 2 Hz adds to the speed the controller holds (a few hundredths
// of a hertz on a loaded machine) for about 0.17 s.
constexpr double kPilotToleranceHz = 2.0 + 0.15;
constexpr double kPhaseStepLimitDegrees = 10.0;
// The pilot is counted where it plays at most 6 dB below its level (before the first stream the
// decoder's own pilot is silent: no pilot level is known yet).
constexpr double kPilotPresent = 0.045;

// One attempt for both checks: a stream with 1 % of its packets lost and no recovery rows, then nothing for
// a while (the buffer drains, then the decoder's own pilot plays), then a second stream from another
// encoder start. The decoder plays into a JACK server; a JACK client of the test records it; the stream's
// datagrams go to the decoder on the card's clock, so that the two clocks match.
struct Recording {
    std::vector<float> samples;
    size_t secondStreamSent = 0;  // card frame at which the second stream's first datagram went out
    // Why the machine kept the decoder from real time while it was recorded, empty where it did not.
    std::string notRealTime;
};

bool waitForCardFrames(const JackRecorder& recorder, double seconds) {
    const size_t until = recorder.framesRecorded() + static_cast<size_t>(seconds * audiotest::kMpxRate);
    return waitUntil([&] { return recorder.framesRecorded() >= until; }, static_cast<int>(seconds * 1000) + 30000);
}

// Records one attempt; a failed set-up fails it.
void record(audiotest::MachineWatch& machine, Recording& out) {
    JackDummyServer server("pilot", 8192, true);
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    audiotest::DecoderProcess decoder(server.name, kDelay, audiotest::kFmOutputOnJackCard);
    ASSERT_TRUE(decoder.started()) << "the decoder did not start";
    audiotest::CardPacedRelay lossy;
    audiotest::CardPacedRelay second;
    const std::vector<std::string> programme = {"--tones", "1000,3000", "--version", "3", "--no-pacing", "--quiet"};
    std::vector<std::string> lossyArgs = programme;
    lossyArgs.insert(lossyArgs.end(), {"--seconds", std::to_string(kLossySeconds), "--loss", "0.01", "--seed", "7"});
    std::vector<std::string> secondArgs = programme;
    secondArgs.insert(secondArgs.end(), {"--seconds", std::to_string(kSecondSeconds), "--start-timestamp", "400000000"});
    ASSERT_TRUE(decoder.collectStream(lossy, lossyArgs) && decoder.collectStream(second, secondArgs))
        << "sonmarix-streamgen sent nothing";
    const double total = kLossySeconds + kDelay + 1.5 + kSecondSeconds + kDelay + 1.0;
    JackRecorder recorder(server.name, static_cast<size_t>((total + 40.0) * audiotest::kMpxRate));
    ASSERT_TRUE(recorder.ok() && waitUntil([&] { return recorder.connectFrom("PortAudio"); }, audiotest::kDecoderStartStopMs))
        << decoder.failureReport("the decoder's PortAudio port never appeared", server);
    machine.followDecoder(decoder.pid);
    machine.followServer(server.pid);
    const std::atomic<bool> keepGoing{true};
    const auto frames = [&] { return static_cast<int64_t>(recorder.framesRecorded()); };
    bool played = lossy.play(decoder.port, kLossySeconds, audiotest::kMpxRate, frames, keepGoing);
    // Packets stop: a delay's worth of programme drains, then the decoder's own pilot plays.
    played = played && waitForCardFrames(recorder, kDelay + 1.5);
    out.secondStreamSent = recorder.framesRecorded();
    played = played && second.play(decoder.port, kSecondSeconds, audiotest::kMpxRate, frames, keepGoing);
    played = played && waitForCardFrames(recorder, kDelay + 1.0);
    // The window the checks judge ends here, while the decoder still plays: what the recorder takes while
    // the decoder stops (seconds on a loaded machine) is not the decoder's playout.
    const size_t n = recorder.framesRecorded();
    const audiotest::CardRun card = recorder.run();
    // The pilot's frequency follows the speed control, which answers a change in how late the stream reaches
    // the output buffer: a card that lost its pace or cycles, or a decoder kept from a CPU for half its delay,
    // moves it as a fault would. The decoder's lines of bare pilot played are no account of the machine here:
    // the first stream's lost packets (no recovery rows) and the pause are told so by design.
    const std::string cardAccount = card.notRealTime(static_cast<double>(server.period) / audiotest::kMpxRate);
    if (!cardAccount.empty() || machine.spoiled()) {
        out.notRealTime = (cardAccount.empty() ? card.describe() : cardAccount) + "; " + machine.describe();
    }
    decoder.stop();
    ASSERT_TRUE(played) << decoder.failureReport("the sound card stopped: " + recorder.run().describe(), server);
    out.samples.assign(recorder.samples().begin(), recorder.samples().begin() + static_cast<long>(n));
    std::printf("recorded %.2f s up to the decoder's stop; second stream sent from %.2f s; %s\n",
                static_cast<double>(n) / audiotest::kMpxRate,
                static_cast<double>(out.secondStreamSent) / audiotest::kMpxRate, card.describe().c_str());
}

class PilotEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "real-time playout: a decoder built with ThreadSanitizer cannot keep up with the card";
#endif
    }
};

// Through lost packets, a stream that stops and a stream that starts, the pilot stays within 2 Hz of
// 19 kHz in every 10 ms, and its phase moves by no more than a few degrees from one millisecond to the
// next: the decoder's own pilot hands over to the second stream's without a step. An attempt that fails on
// a machine that kept the card from its pace or the decoder from its stream (the account above) is told of
// and made again; one that fails where the machine kept time fails.
TEST_F(PilotEndToEnd, PilotStaysAt19kHzThroughLossesPausesAndAStreamStart) {
    // Below CTest's time-out of the suite's sound-card tests (tests/CMakeLists.txt): another attempt starts
    // only where it can end before this.
    const auto testEnds = std::chrono::steady_clock::now() + std::chrono::seconds(600);
    const double attemptSeconds = std::chrono::duration<double>(testsupport::widened(std::chrono::seconds(60))).count();
    audiotest::judgeWhereTheMachineKeptTime(
        kDelay,
        [&](audiotest::MachineWatch& machine) {
            Recording recording;
            record(machine, recording);
            if (!recording.notRealTime.empty() && recording.samples.empty()) {
                machine.keptFromRealTime(recording.notRealTime);
            }
            const std::vector<float>& x = recording.samples;
            if (x.empty()) {
                return;
            }
            const size_t blocks = x.size() / PilotTrack::kBlock;
            const PilotTrack track = audiotest::trackPilot(x, 0, blocks);
            double worstOffset = 0.0;
            size_t worstBlock = 0;
            size_t counted = 0;
            size_t firstPresent = blocks;
            for (size_t b = 1; b < blocks; ++b) {
                if (track.amplitude[b] < kPilotPresent || track.amplitude[b - 1] < kPilotPresent) {
                    continue;
                }
                firstPresent = std::min(firstPresent, b);
                ++counted;
                if (std::fabs(track.offsetHz[b]) > worstOffset) {
                    worstOffset = std::fabs(track.offsetHz[b]);
                    worstBlock = b;
                }
            }
            const audiotest::PilotPhaseStep step =
                audiotest::largestPilotPhaseStep(x, firstPresent * PilotTrack::kBlock, x.size(), kPilotPresent);
            std::printf("pilot in %zu of %zu blocks from %.2f s: largest offset %.3f Hz at %.2f s; largest step "
                        "between milliseconds %.2f degrees at %.3f s\n",
                        counted, blocks, static_cast<double>(firstPresent) * 0.01, worstOffset,
                        static_cast<double>(worstBlock) * 0.01, step.degrees,
                        static_cast<double>(step.at) / audiotest::kMpxRate);
            // The pilot plays from the first stream on until the decoder is stopped: through the losses, the
            // pause and the handover.
            const double recorded = static_cast<double>(x.size()) / audiotest::kMpxRate;
            const bool playsThrough = static_cast<double>(counted) * 0.01 > recorded - static_cast<double>(firstPresent) * 0.01 - 1.0;
            const bool secondRecorded =
                recorded - static_cast<double>(recording.secondStreamSent) / audiotest::kMpxRate > kDelay + 0.5;
            if (!recording.notRealTime.empty() &&
                !(playsThrough && secondRecorded && worstOffset < kPilotToleranceHz && step.degrees < kPhaseStepLimitDegrees)) {
                machine.keptFromRealTime(recording.notRealTime);
            }
            EXPECT_TRUE(playsThrough) << "the pilot played in " << static_cast<double>(counted) * 0.01 << " s of the "
                                      << recorded - static_cast<double>(firstPresent) * 0.01
                                      << " s recorded from its first block on";
            EXPECT_TRUE(secondRecorded) << "the second stream's start was recorded";
            EXPECT_LT(worstOffset, kPilotToleranceHz);
            EXPECT_LT(step.degrees, kPhaseStepLimitDegrees);
        },
        testEnds, attemptSeconds);
}

}  // namespace
