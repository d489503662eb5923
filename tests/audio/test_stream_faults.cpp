// Faults of the stream, through the running decoder into a JACK server and recorded by a JACK client of
// the test: an encoder that restarts from timestamp 0, reset packets that would change the pilot or the
// stream's version or bitrate, and a stream that arrives while the decoder's start waits for a thread.
// Each run is a few seconds of sonmarix-streamgen's stereo programme (1 kHz left, 3 kHz right, pilot and
// RDS), analysed as a receiver would: pilot level, programme in every 0.1 s, RDS groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "AudioTestSupport.h"
#include "DecoderProcess.h"
#include "JackRecorder.h"
#include "MachineWatch.h"
#include "MultiplexAnalysis.h"
#include "StationClockRelay.h"
#include "net/ZQPHeader.h"
#include "support/TempDir.h"

namespace {

using audiotest::JackDummyServer;
using audiotest::JackRecorder;
using audiotest::PilotTrack;
using audiotest::waitUntil;

// As in the long end-to-end run: 3 s ride out a sanitizer-built decoder's slow moments on a loaded machine.
constexpr double kDelaySeconds = 3.0;
// How much later than one delay a decoder's first stream may come on: its take-up of its first packets on
// a loaded machine, up to 1.6 s measured with a sanitizer build at a load of 35 to 45 on 8 cores, and no
// more than the delay.
constexpr double kTakeUpSeconds = kDelaySeconds;
// The same for a stream that follows another in a running decoder, after the stream time it rightly did
// not take: none measured on that machine. A restart left to wait out the decoder's lockout after the first
// run's start comes on 0.65 s later than this allows on a quiet machine, and fails.
constexpr double kRestartTakeUpSeconds = 0.75;
// sonmarix-streamgen's reset packets: one in every 50 packets of 2,040 samples.
constexpr double kResetIntervalSeconds = 50 * 2040 / audiotest::kMpxRate;
// A tone in a 0.1 s block of the analysis that is there at all (the programme's tones are at 0.5).
constexpr double kToneHeard = 0.05;

// One run of the encoder: its datagrams, collected at once and then sent on the card's clock, and the
// silence that follows before the next run.
struct Segment {
    int seconds = 0;
    double gapAfter = 0.0;
    std::vector<std::string> options;  // more options of sonmarix-streamgen
    audiotest::CardPacedRelay relay;
};

struct Recorded {
    std::vector<float> samples;
    std::vector<size_t> segmentStarts;  // card frame at which each segment's first datagram was sent
    std::string failure;
    int overwrittenLines = 0;
    int readposLines = 0;
    std::vector<std::string> lossNotices;  // the decoder's notifications of audio lost on the way to it
    std::vector<size_t> xruns;             // the frames at which the server reported an xrun
};

void collect(audiotest::DecoderProcess& decoder, Segment& segment) {
    std::vector<std::string> args = {SONMARIX_STREAMGEN_PATH, "--port", std::to_string(segment.relay.port),
                                     "--tones", "1000,3000", "--seconds", std::to_string(segment.seconds),
                                     "--start-timestamp", "0", "--version", "3", "--no-pacing", "--quiet"};
    args.insert(args.end(), segment.options.begin(), segment.options.end());
    const pid_t sender = decoder.spawnBeside(args, "streamgen.out");
    if (sender != 0) {
        segment.relay.collect(sender);
    }
}

// Plays the segments in turn into a decoder on a JACK server of the test's own, with the machine's account
// of the run; change may alter each segment's datagrams before they are sent.
Recorded play(const std::string& tag, std::vector<Segment>& segments, audiotest::MachineWatch& machine,
              const std::function<void(std::vector<std::vector<uint8_t>>&)>& change = {}) {
    Recorded out;
    JackDummyServer server(tag, 8192, true);
    if (!server.start()) {
        out.failure = "jackd did not come up: " + server.logTail();
        return out;
    }
    audiotest::DecoderProcess decoder(server.name, kDelaySeconds, audiotest::kFmOutputOnJackCard);
    if (!decoder.started()) {
        out.failure = "the decoder did not start";
        return out;
    }
    machine.followDecoder(decoder.pid);
    double total = kDelaySeconds + 1.0;
    for (Segment& segment : segments) {
        collect(decoder, segment);
        if (segment.relay.datagrams.empty()) {
            out.failure = "sonmarix-streamgen sent nothing";
            return out;
        }
        if (change) {
            change(segment.relay.datagrams);
        }
        total += segment.seconds + segment.gapAfter;
    }
    JackRecorder recorder(server.name, static_cast<size_t>((total + 8.0) * audiotest::kMpxRate));
    if (!recorder.ok() || !waitUntil([&] { return recorder.connectFrom("PortAudio"); }, audiotest::kDecoderStartStopMs)) {
        out.failure = decoder.failureReport("the decoder's PortAudio port never appeared", server);
        return out;
    }
    const auto frames = [&] { return static_cast<int64_t>(recorder.framesRecorded()); };
    const auto waitFrames = [&](double seconds) {
        const int64_t until = frames() + static_cast<int64_t>(seconds * audiotest::kMpxRate);
        return waitUntil([&] { return frames() >= until; }, static_cast<int>(seconds * 1000) + 30000);
    };
    const std::atomic<bool> keepGoing{true};
    for (const Segment& segment : segments) {
        out.segmentStarts.push_back(recorder.framesRecorded());
        if (!segment.relay.play(decoder.port, segment.seconds, audiotest::kMpxRate, frames, keepGoing) || !waitFrames(segment.gapAfter)) {
            out.failure = decoder.failureReport("the sound card stopped: " + recorder.run().describe(), server);
            return out;
        }
    }
    const bool drained = waitFrames(kDelaySeconds + 0.5);
    // The stream goes out on the card's frames, and a card that the machine kept from its cycles loses wall
    // time (the dummy driver does not catch up), which the decoder passes over as a station's stream on the
    // wall clock needs: against the card-paced stream the programme then comes on early by as much, and
    // an xrun's cycle is missing from the recording. Such an attempt tells of the machine, not the decoder.
    const size_t sent = out.segmentStarts.front();
    const size_t playedTo = recorder.framesRecorded();
    const int xruns = recorder.xrunsBetween(sent, playedTo);
    const int late = recorder.lateCyclesBetween(sent, playedTo);
    if (xruns > 0 || late > 0) {
        machine.keptFromRealTime("from the first datagram on the card had " + std::to_string(xruns) + " xruns and " +
                                 std::to_string(late) + " cycles late by more than a period");
    }
    for (const Segment& segment : segments) {
        machine.noteRelay(segment.relay.lateSeconds, decoder.port);
    }
    out.lossNotices = audiotest::notificationsWith(decoder.webPort, "Audio loss");
    decoder.stop();
    if (!drained) {
        out.failure = decoder.failureReport("the sound card stopped: " + recorder.run().describe(), server);
        return out;
    }
    const size_t n = recorder.framesRecorded();
    out.samples.assign(recorder.samples().begin(), recorder.samples().begin() + static_cast<long>(n));
    out.overwrittenLines = decoder.countLines("output stream overwritten");
    out.readposLines = decoder.countLines("Setting readpos");
    out.xruns = recorder.xrunPositions();
    decoder.printWarnings();
    return out;
}

// The checks of one stretch of a recording: the pilot at its level without a phase turn, both tones in
// every 0.1 s in their own channels, and nearly every RDS group intact.
void expectHealthy(const Recorded& run, size_t from, size_t to) {
    const std::vector<float>& samples = run.samples;
    ASSERT_LT(to, samples.size()) << "too little recorded";
    const PilotTrack pilot = audiotest::trackPilot(samples, from, (to - from) / PilotTrack::kBlock);
    const audiotest::PilotSummary p = audiotest::summarisePilot(pilot);
    const audiotest::ProgrammeSummary s = audiotest::summariseProgramme(samples, pilot);
    const audiotest::RdsResult rds = audiotest::decodeRds(samples, pilot);
    const size_t possible = rds.bits / 104;
    const auto seconds = [](size_t frames) { return static_cast<double>(frames) / audiotest::kMpxRate; };
    std::printf("%.2f s from %.2f s: pilot %.4f..%.4f, largest phase turn %.4f rad, weakest tone %.4f at %.1f s, "
                "worst leak %.1f dB, RDS %zu of %zu groups\n",
                seconds(to - from), seconds(from), p.lowest, p.highest, p.worstTurn, s.weakest,
                seconds(from) + 0.1 * static_cast<double>(s.weakestBlock), 20.0 * std::log10(s.worstLeak),
                rds.groups.size(), possible);
    const auto xruns = std::count_if(run.xruns.begin(), run.xruns.end(), [&](size_t at) { return at >= from && at <= to; });
    std::printf("the JACK server reported %td xruns in that stretch\n", xruns);
    for (const std::string& notice : run.lossNotices) {
        std::printf("the decoder noticed: %s\n", notice.c_str());
    }
    EXPECT_GT(p.lowest, audiotest::kPilotLevelLow);
    EXPECT_LT(p.highest, audiotest::kPilotLevelHigh);
    EXPECT_LT(p.worstTurn, audiotest::kPhaseTurnLimit);
    EXPECT_GT(s.weakest, audiotest::kToneLevelLow);
    EXPECT_LT(s.worstLeak, audiotest::kLeakLimit);
    EXPECT_GE(rds.groups.size() * 100, possible * 90);
}

// The start of the first 0.1 s block from `from` on in which either tone is heard (heard), or neither is
// (!heard): where a segment's programme comes on or goes off in the recording. `to` when there is none.
size_t firstBlockWhere(const std::vector<float>& samples, size_t from, size_t to, bool heard) {
    constexpr size_t kSpan = 19200;
    const PilotTrack pilot = audiotest::trackPilot(samples, from, (to - from) / PilotTrack::kBlock);
    for (size_t b = 0; (b + 1) * kSpan <= pilot.phase.size() * PilotTrack::kBlock; ++b) {
        const audiotest::StereoTones t = audiotest::decodeStereo(samples, pilot, b * kSpan);
        if ((std::max(t.left1k, t.right3k) > kToneHeard) == heard) {
            return from + b * kSpan;
        }
    }
    return to;
}

// Where the programme of a segment whose first datagram went out at segmentStart comes on: looked for from
// half a second before it is due.
size_t programmeOn(const Recorded& run, size_t segmentStart, size_t to) {
    const size_t due = segmentStart + static_cast<size_t>(kDelaySeconds * audiotest::kMpxRate);
    return firstBlockWhere(run.samples, due - static_cast<size_t>(0.5 * audiotest::kMpxRate), to, true);
}

// A segment's stream comes on one delay after its first datagram was sent, later by as long as the decoder
// took to take it up: on a loaded machine a decoder's first packets are decoded late, by more than a second
// at times, and everything after them plays that much later. A start later than lateAtMost fails. The
// stream is judged from the first whole 0.1 s after it came on until 0.3 s before its last datagram is due
// to play, so that a late start is not taken for a gap.
void expectOnAirAndHealthy(const Recorded& run, size_t segmentStart, int seconds, double lateAtMost = kTakeUpSeconds) {
    const size_t due = segmentStart + static_cast<size_t>(kDelaySeconds * audiotest::kMpxRate);
    const size_t to = due + static_cast<size_t>((seconds - 0.3) * audiotest::kMpxRate);
    ASSERT_LT(to, run.samples.size()) << "too little recorded";
    const size_t on = programmeOn(run, segmentStart, to);
    const double late = (static_cast<double>(on) - static_cast<double>(due)) / audiotest::kMpxRate;
    std::printf("the programme came on %.2f s after one delay from the first datagram (at most %.2f s allowed); "
                "judged from the next 0.1 s\n",
                late, lateAtMost);
    EXPECT_GE(late, -0.1) << "the stream played before its delay";
    ASSERT_LE(late, lateAtMost) << "the stream was not taken up in time";
    expectHealthy(run, on + static_cast<size_t>(0.1 * audiotest::kMpxRate), to);
}

// Puts ahead of each reset packet but the stream's first the copy that forge makes of it (the n-th copy
// made), where it makes one; the number of copies put in.
int forgeAheadOfResetPackets(
    std::vector<std::vector<uint8_t>>& datagrams,
    const std::function<std::vector<uint8_t>(const std::vector<uint8_t>&, const ZQP::Header&, int n)>& forge) {
    std::vector<std::vector<uint8_t>> out;
    int forged = 0;
    for (const auto& d : datagrams) {
        ZQP::Header header;
        if (ZQP::parseHeader(d.data(), static_cast<uint32_t>(d.size()), header) == ZQP::HeaderStatus::kOk && header.reset &&
            header.timestamp != 0) {
            std::vector<uint8_t> copy = forge(d, header, forged);
            if (!copy.empty()) {
                out.push_back(std::move(copy));
                ++forged;
            }
        }
        out.push_back(d);
    }
    datagrams = std::move(out);
    return forged;
}

class StreamFaults : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "real-time playout: a decoder built with ThreadSanitizer cannot keep up with the card";
#endif
    }
};

// The encoder stops, is gone for 3 s and starts again from timestamp 0, the timestamps of its first run.
// The restarted stream is on air one delay after the first of its packets that the decoder can take (its
// first reset packet once the old stream has played out), later by no more than the decoder's take-up,
// and plays through: no chopping, its RDS intact.
TEST_F(StreamFaults, RestartedEncoderPlaysThroughWithItsRds) {
    audiotest::judgeUnspoiled(kDelaySeconds, [](audiotest::MachineWatch& machine) {
        std::vector<Segment> segments(2);
        segments[0].seconds = 2;
        segments[0].gapAfter = 3.0;
        segments[1].seconds = 6;
        const Recorded run = play("restart", segments, machine);
        ASSERT_TRUE(run.failure.empty()) << run.failure;
        // The first run plays out as late as it came on, and the restarted encoder's packets that come
        // meanwhile share its timestamps: the decoder follows the restart at its first reset packet after
        // the old stream has played out, and the stream time before that packet is not played.
        const size_t restart = run.segmentStarts[1];
        const size_t firstOn = programmeOn(run, run.segmentStarts[0], restart);
        const size_t firstOff = firstBlockWhere(run.samples, firstOn, restart + static_cast<size_t>(kDelaySeconds * audiotest::kMpxRate), false);
        const double playedOut = (static_cast<double>(firstOff) - static_cast<double>(restart)) / audiotest::kMpxRate;
        expectOnAirAndHealthy(run, restart, segments[1].seconds,
                              std::max(playedOut, 0.0) + kResetIntervalSeconds + kRestartTakeUpSeconds);
        EXPECT_EQ(run.overwrittenLines, 0);
    });
}

// Ahead of every other reset packet comes a copy that would set the pilot to 17.6 % of the deviation,
// and ahead of the others one with another bitrate field: the stream plays on at its own pilot level
// throughout.
TEST_F(StreamFaults, LoneResetPacketsLeaveThePilotAlone) {
    audiotest::judgeUnspoiled(kDelaySeconds, [](audiotest::MachineWatch& machine) {
        std::vector<Segment> segments(1);
        segments[0].seconds = 6;
        int forged = 0;
        const Recorded run = play("forged", segments, machine, [&](std::vector<std::vector<uint8_t>>& datagrams) {
            forged = forgeAheadOfResetPackets(datagrams, [](const std::vector<uint8_t>& d, const ZQP::Header& header, int n) {
                std::vector<uint8_t> copy;
                if (d.size() > header.headerLength + 5) {
                    copy = d;
                    uint8_t* block = copy.data() + header.headerLength;
                    if (n % 2 == 0) {
                        block[0] = 250;
                    } else {
                        block[0] = 20;
                        block[2] = 0xFF;
                        block[3] = 0xFF;
                    }
                }
                return copy;
            });
        });
        ASSERT_TRUE(run.failure.empty()) << run.failure;
        ASSERT_GE(forged, 6);
        expectOnAirAndHealthy(run, run.segmentStarts[0], segments[0].seconds);
    });
}

// A version-2 stream whose bitrate field (1,000) is above the largest of its version plays at that largest.
// Ahead of every reset packet but the first comes a copy that would change the stream, alternately to
// bitrate 320 and to version 3 (the header one bit longer, for the gain flag of that version): the stream
// plays on throughout.
TEST_F(StreamFaults, BitrateAboveTheLargestPlaysAndLoneResetPacketsLeaveTheStreamAlone) {
    audiotest::judgeUnspoiled(kDelaySeconds, [](audiotest::MachineWatch& machine) {
        std::vector<Segment> segments(1);
        segments[0].seconds = 6;
        segments[0].options = {"--version", "2", "--bitrate", "1000"};
        int forged = 0;
        const Recorded run = play("rates", segments, machine, [&](std::vector<std::vector<uint8_t>>& datagrams) {
            forged = forgeAheadOfResetPackets(datagrams, [](const std::vector<uint8_t>& d, const ZQP::Header& header, int n) {
                std::vector<uint8_t> copy;
                if (header.headerLength != 8 || d.size() <= 8 + 5) {
                    return copy;
                }
                if (n % 2 == 0) {
                    copy = d;
                    copy[8 + 2] = 0x01;  // 320
                    copy[8 + 3] = 0x40;
                } else {
                    copy = {3, d[1], static_cast<uint8_t>(d[2] >> 1)};
                    for (size_t k = 3; k < 8; ++k) {
                        copy.push_back(static_cast<uint8_t>((d[k - 1] << 7) | (d[k] >> 1)));
                    }
                    copy.push_back(static_cast<uint8_t>(d[7] << 7));
                    copy.insert(copy.end(), d.begin() + 8, d.end());
                    ZQP::Header check;
                    EXPECT_EQ(ZQP::parseHeader(copy.data(), static_cast<uint32_t>(copy.size()), check), ZQP::HeaderStatus::kOk);
                    EXPECT_EQ(check.version, 3);
                    EXPECT_EQ(check.timestamp, header.timestamp);
                }
                return copy;
            });
        });
        ASSERT_TRUE(run.failure.empty()) << run.failure;
        ASSERT_GE(forged, 6);
        expectOnAirAndHealthy(run, run.segmentStarts[0], segments[0].seconds);
    });
}

// Packets of 8,400 samples: each block's RDS spans more than 8,192 samples, and RDS plays all the same.
TEST_F(StreamFaults, LongPacketsCarryRds) {
    audiotest::judgeUnspoiled(kDelaySeconds, [](audiotest::MachineWatch& machine) {
        std::vector<Segment> segments(1);
        segments[0].seconds = 6;
        segments[0].options = {"--duration", "8400"};
        const Recorded run = play("long", segments, machine);
        ASSERT_TRUE(run.failure.empty()) << run.failure;
        expectOnAirAndHealthy(run, run.segmentStarts[0], segments[0].seconds);
    });
}

// The system refuses the card's supervisor at the start while the stream arrives, and the controller
// starts the chain again seconds later: the stream is taken up as at any start, one delay behind it as it
// arrives. The decoder says that its card opened, never that the stream overwrote what was still to play,
// and from the first second after the card opened the pilot plays at its level without a phase turn, the
// programme in its channels and the RDS groups intact. Before the fix the stream socket, bound before the
// refused start, kept the datagrams of those seconds, and the reception took them as one burst: the writer
// lapped the buffer of a 0.5 s delay, "output stream overwritten" came for seconds, and the burst's trace
// lines filled the log's queue so that "Successfully opened sound card" was lost.
TEST_F(StreamFaults, AStartThatARefusedThreadDelaysTakesUpTheStreamAsAnyStart) {
    constexpr double kShortDelaySeconds = 0.5;
    // What arrives while the chain waits: more than the buffer of the delay holds.
    constexpr double kArrivedBeforeStartSeconds = 1.5;
    audiotest::judgeUnspoiled(kShortDelaySeconds, [&](audiotest::MachineWatch& machine) {
        const double streamSeconds = audiotest::wholeRowSets(24.0);
        JackDummyServer server("refused", 8192, true);
        ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
        testsupport::TempDir cue;
        const std::string trigger = (cue.path() / "no-supervisor").string();
        std::ofstream(trigger).put('\n');
        // Every thread the controller starts is refused while the cue is there: the card's supervisor,
        // the chain's first, at each attempt.
        audiotest::DecoderProcess decoder(server.name, kShortDelaySeconds, audiotest::kFmOutputOnJackCard, false,
                                          audiotest::preloading(SONMARIX_THREAD_FAULTS_PATH,
                                                                {"SONMARIX_TEST_THREAD_FAULTS=" + trigger,
                                                                 "SONMARIX_TEST_THREAD_FAULTS_FROM=Controller"}));
        ASSERT_TRUE(decoder.started());
        machine.followDecoder(decoder.pid);
        audiotest::CardPacedRelay stream;
        ASSERT_TRUE(decoder.collectStream(stream, audiotest::stationStream(streamSeconds))) << "sonmarix-streamgen sent nothing";
        const auto frames = [](double seconds) { return static_cast<size_t>(seconds * audiotest::kMpxRate); };
        JackRecorder recorder(server.name, frames(streamSeconds + 20.0));
        ASSERT_TRUE(recorder.ok());
        // The stream socket is bound before the chain's first start.
        ASSERT_TRUE(waitUntil([&] { return decoder.countLines("The decoder could not start its threads") > 0; },
                              audiotest::kDecoderStartStopMs))
            << decoder.failureReport("the refused start was not said", server);

        // The station's stream goes on the card's clock, which runs from the recorder's start.
        std::atomic<bool> keepGoing{true};
        audiotest::StationClockRelay relay;
        std::thread sender([&] {
            relay.play(stream, decoder.port, streamSeconds, {},
                       [&] { return static_cast<int64_t>(recorder.framesRecorded()); }, keepGoing);
        });
        audiotest::StopRelayOnExit stopSender{keepGoing, sender};
        ASSERT_TRUE(waitUntil([&] { return relay.sent.load() >= audiotest::expectedDatagrams(kArrivedBeforeStartSeconds); },
                              audiotest::kDecoderStartStopMs))
            << decoder.failureReport("the stream was not sent", server);
        ASSERT_TRUE(std::filesystem::exists(trigger + ".dealt")) << "no fault was dealt";
        ASSERT_EQ(decoder.countLines("The decoder started its threads"), 0) << decoder.outputTail(4000, true);
        std::filesystem::remove(trigger);

        ASSERT_TRUE(waitUntil([&] { return recorder.connectFrom("PortAudio"); }, audiotest::kDecoderStartStopMs))
            << decoder.failureReport("the card did not open after the refusal", server);
        ASSERT_TRUE(waitUntil([&] { return recorder.firstConnectedFrame() != JackRecorder::kNotConnected; },
                              audiotest::kDecoderStartStopMs))
            << decoder.failureReport("the card's port was never recorded", server);
        const size_t from = recorder.firstConnectedFrame() + frames(1.0);
        const size_t to = from + frames(10.0);
        const bool played = waitUntil([&] { return recorder.framesRecorded() > to + frames(0.5); }, 90000);
        machine.noteRelay(relay.lateSeconds, decoder.port);
        Recorded run;
        run.lossNotices = audiotest::notificationsWith(decoder.webPort, "Audio loss");
        decoder.stop();
        ASSERT_TRUE(played) << decoder.failureReport("the sound card stopped: " + recorder.run().describe(), server);
        decoder.printWarnings();
        EXPECT_EQ(decoder.countLines("The decoder started its threads"), 1) << decoder.outputTail(4000, true);
        EXPECT_EQ(decoder.countLines("Successfully opened sound card"), 1) << decoder.outputTail(4000, true);
        EXPECT_EQ(decoder.countLines("output stream overwritten"), 0) << decoder.outputTail(4000, true);
        run.samples.assign(recorder.samples().begin(), recorder.samples().begin() + static_cast<long>(recorder.framesRecorded()));
        run.xruns = recorder.xrunPositions();
        // On a loaded machine the first packets after the start are decoded late (see expectOnAirAndHealthy):
        // the programme is judged from its first whole 0.1 s, which comes within kTakeUpSeconds of the second
        // after the card opened.
        const size_t on = firstBlockWhere(run.samples, recorder.firstConnectedFrame(), to, true);
        const double late = (static_cast<double>(on) - static_cast<double>(from)) / audiotest::kMpxRate;
        std::printf("the programme came on %.2f s after the first second of the card\n", late);
        ASSERT_LE(late, kTakeUpSeconds) << "the stream was not taken up in time";
        expectHealthy(run, std::max(from, on + frames(0.1)), to);
    });
}

}  // namespace
