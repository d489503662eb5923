#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "AudioTestSupport.h"
#include "BuiltStreams.h"
#include "DecoderProcess.h"
#include "JackRecorder.h"
#include "MachineWatch.h"
#include "PilotMeans.h"
#include "ProgrammeTimeCode.h"

// Stalls of the sound server shorter than the output buffer covers (SIGSTOP, then SIGCONT): the card's
// callbacks come back from where they stood, and the stream went on into the buffer meanwhile. The decoder
// plays into a JACK dummy server, a JACK client of the test records it, and the programme is a time code
// that tells which stream moment plays. (A namespace of its own: the unity build compiles this file with
// others whose anonymous namespaces hold the same names.)
namespace shortstalls {

using audiotest::JackDummyServer;
using audiotest::JackRecorder;
using audiotest::meanPilot;
using audiotest::PilotBlock;
using audiotest::waitUntil;

constexpr double kDelay = 0.5;
constexpr double kToleranceHz = 0.1;
// Means over 8 s: with every core of the machine busy, 4 s means of a pilot that nothing disturbed were
// seen 0.13 Hz apart.
constexpr double kMeanSeconds = 8.0;
// The pilot counts as settled when two means of kMeanSeconds, one after the other, lie this close.
constexpr double kSettledHz = 0.05;
// The speed control and its learning of the fill after the card's start take some 30 s to settle.
constexpr int kSettleMs = 90000;

size_t frames(double seconds) { return static_cast<size_t>(seconds * audiotest::kMpxRate); }

// A decoder at the delay playing a time code into a dummy server, recorded. The time code's stream, coded
// when the tests were built, is taken into `stream` once for all attempts and sent on the wall clock; the
// rig records `streamSeconds` of it.
struct StallRig {
    StallRig(audiotest::CardPacedRelay& stream, double streamSeconds)
        : server("short", 8192, true), stream(stream), streamSeconds(streamSeconds) {}

    // False with a failure said.
    bool start(audiotest::MachineWatch& machine) {
        if (!server.start()) {
            ADD_FAILURE() << "jackd did not come up: " << server.logTail();
            return false;
        }
        decoder = std::make_unique<audiotest::DecoderProcess>(server.name, kDelay, audiotest::kFmOutputOnJackCard);
        if (!decoder->started() ||
            !waitUntil([&] { return decoder->countLines("Successfully opened sound card") > 0; },
                       audiotest::kDecoderStartStopMs)) {
            ADD_FAILURE() << decoder->failureReport("the card never played", server);
            return false;
        }
        machine.followDecoder(decoder->pid);
        machine.followServer(server.pid);
        if (stream.datagrams.empty() &&
            !audiotest::takeBuiltStream(audiotest::timeCodeStream(), streamSeconds, stream.datagrams)) {
            return false;
        }
        sender = std::make_unique<audiotest::WallClockSender>(stream, decoder->port, audiotest::timeCodeStream().seconds);
        if (!sender->started()) {
            ADD_FAILURE() << "the stream's sending thread was refused: " << sender->whyNotStarted();
            return false;
        }
        recorder = std::make_unique<JackRecorder>(server.name, frames(streamSeconds + 30.0));
        if (!recorder->ok() || !waitUntil([&] { return recorder->connectFrom("PortAudio"); },
                                          audiotest::kDecoderStartStopMs)) {
            ADD_FAILURE() << decoder->failureReport("the decoder's PortAudio port never appeared", server);
            return false;
        }
        return true;
    }

    // Waits until the pilot has settled; its mean over the last kMeanSeconds, or a level of 0 after a
    // failure said.
    PilotBlock settledPilot() {
        PilotBlock last;
        size_t judgedAt = 0;
        const bool settled = waitUntil(
            [&] {
                const size_t at = recorder->framesRecorded();
                if (at < frames(2 * kMeanSeconds + 2.0) || at < judgedAt + frames(0.5)) {
                    return false;
                }
                judgedAt = at;
                const PilotBlock earlier = meanPilot(recorder->samples(), at - frames(2 * kMeanSeconds), kMeanSeconds);
                last = meanPilot(recorder->samples(), at - frames(kMeanSeconds), kMeanSeconds);
                return earlier.level > 0.08 && last.level > 0.08 &&
                       std::fabs(earlier.offsetHz - last.offsetHz) < kSettledHz;
            },
            kSettleMs);
        if (!settled) {
            ADD_FAILURE() << decoder->failureReport("the pilot never settled (last at " +
                                                        std::to_string(last.offsetHz) + " Hz)",
                                                    server);
            last.level = 0.0;
        }
        return last;
    }

    // Stands the server still for about `seconds`; the time it stood still.
    double stall(double seconds) {
        const auto from = std::chrono::steady_clock::now();
        if (!server.stall()) {
            ADD_FAILURE() << "the sound server did not stand still";
            return 0.0;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        server.resume();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    }

    // Waits until `seconds` more have been recorded after frame `from`.
    bool recordedBeyond(size_t from, double seconds) {
        const bool ok = waitUntil([&] { return recorder->framesRecorded() > from + frames(seconds); },
                                  static_cast<int>(seconds * 1000) + 30000);
        if (!ok) {
            ADD_FAILURE() << decoder->failureReport("the card did not play on after the stalls", server);
        }
        return ok;
    }

    ~StallRig() { server.resume(); }

    JackDummyServer server;
    audiotest::CardPacedRelay& stream;
    double streamSeconds;
    std::unique_ptr<audiotest::DecoderProcess> decoder;
    std::unique_ptr<audiotest::WallClockSender> sender;
    std::unique_ptr<JackRecorder> recorder;
};

// How the programme's place moved against the card's frames between the marks of the time code in a
// recording: the largest step back (programme played again) and the whole move forward (skipped).
struct ProgrammeMoves {
    int marks = 0;
    double largestStepBack = 0.0;  // seconds
    double moved = 0.0;            // seconds, last mark against the first
};

ProgrammeMoves programmeMoves(const std::vector<float>& x, size_t from, size_t to) {
    const std::vector<audiotest::TimeCodeMark> marks = audiotest::readTimeCode(x, from, to);
    ProgrammeMoves out;
    out.marks = static_cast<int>(marks.size());
    const auto place = [](const audiotest::TimeCodeMark& m) {
        return (static_cast<double>(m.streamSample()) - static_cast<double>(m.frame)) / audiotest::kMpxRate;
    };
    for (size_t i = 1; i < marks.size(); ++i) {
        out.largestStepBack = std::max(out.largestStepBack, place(marks[i - 1]) - place(marks[i]));
    }
    if (!marks.empty()) {
        out.moved = place(marks.back()) - place(marks.front());
    }
    return out;
}

class ShortStalls : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "real-time playout: a decoder built with ThreadSanitizer cannot keep up with the card";
#endif
    }
};

// Stalls of 0.08 to 0.2 s every 1 to 3 s for 40 s at a delay of 0.5 s: each is less than half the delay,
// which the buffer covers, but together they are more than the whole buffer. Each gap is taken out of the
// buffer as the card comes back, so the writer never meets the reader, the fill control never resets it,
// the programme skips what the card lost and plays nothing twice, and the pilot is back where it was. Before
// the fix the gaps stayed in the fill, which the speed control drains at 2 Hz of pilot (1/9,500) at most:
// the writer ran into the reader ("output stream overwritten") and the pilot stood at the correction's limit.
TEST_F(ShortStalls, RepeatedShortStallsOverwriteNothingAndLeaveThePilotWhereItWas) {
    constexpr double kStallingSeconds = 40.0;
    // The speed control stretches the programme by 1/9,500 at most (5 ms over the run); a mark is read to
    // a millisecond.
    constexpr double kProgrammeTolerance = 0.015;
    audiotest::CardPacedRelay stream;
    audiotest::judgeUnspoiled(kDelay, [&](audiotest::MachineWatch& machine) {
        StallRig rig(stream, 150.0);
        ASSERT_TRUE(rig.start(machine));
        const PilotBlock before = rig.settledPilot();
        ASSERT_GT(before.level, 0.08);
        audiotest::DecoderProcess& decoder = *rig.decoder;
        const int overwrittenBefore = decoder.countLines("output stream overwritten");
        const int resetsBefore = decoder.countLines("Buffer out of range");
        const size_t stallsFrom = rig.recorder->framesRecorded();
        const audiotest::CardRun runBefore = rig.recorder->run();

        std::mt19937 random(116);
        std::uniform_real_distribution<double> stallLength(0.08, 0.2);
        std::uniform_real_distribution<double> pause(1.0, 3.0);
        double stalled = 0.0;
        int stalls = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(kStallingSeconds);
        while (std::chrono::steady_clock::now() < end) {
            stalled += rig.stall(stallLength(random));
            ++stalls;
            std::this_thread::sleep_for(std::chrono::duration<double>(pause(random)));
        }
        const size_t resumedAt = rig.recorder->framesRecorded();
        ASSERT_TRUE(rig.recordedBeyond(resumedAt, 4.0 + kMeanSeconds));
        const PilotBlock after = meanPilot(rig.recorder->samples(), resumedAt + frames(4.0), kMeanSeconds);
        const size_t end2 = rig.recorder->framesRecorded();
        const audiotest::CardRun runAfter = rig.recorder->run();
        // The card's lost time: wall time against the frames it played.
        const double lost = runAfter.lagSeconds - runBefore.lagSeconds;
        const ProgrammeMoves moves =
            programmeMoves(rig.recorder->samples(), stallsFrom - std::min(stallsFrom, frames(3.0)), end2);
        const int overwritten = decoder.countLines("output stream overwritten") - overwrittenBefore;
        const int resets = decoder.countLines("Buffer out of range") - resetsBefore;
        std::printf("%d stalls, %.3f s in all; the card lost %.3f s; the programme moved %.3f s (%d marks), its "
                    "largest step back %.4f s; pilot %+.3f Hz before, %+.3f Hz from 4 s after; %d overwritten, %d "
                    "resets, %d skips told (%s)\n",
                    stalls, stalled, lost, moves.moved, moves.marks, moves.largestStepBack, before.offsetHz,
                    after.offsetHz, overwritten, resets, decoder.countLines("of the stream were skipped"),
                    rig.recorder->run().describe().c_str());
        machine.noteRelay(0.0, decoder.port);
        for (const char* part : {"Sound card back after", "overwritten", "Buffer out of range", "Setting readpos"}) {
            for (const std::string& line : decoder.linesWith(part)) {
                std::printf("decoder: %s\n", line.c_str());
            }
        }
        decoder.printWarnings();
        EXPECT_EQ(overwritten, 0) << "the writer ran into the reader";
        EXPECT_EQ(resets, 0) << "the fill control reset the buffer";
        EXPECT_GT(after.level, 0.08) << "the stream did not play after the stalls";
        EXPECT_LT(std::fabs(after.offsetHz - before.offsetHz), kToleranceHz)
            << "the pilot " << after.offsetHz << " Hz off 19 kHz from 4 s after the last stall, against "
            << before.offsetHz << " Hz before the first";
        EXPECT_GT(moves.marks, static_cast<int>(kStallingSeconds / 2)) << "the time code was not read";
        EXPECT_LT(moves.largestStepBack, kProgrammeTolerance) << "programme played twice";
        EXPECT_LT(moves.moved, stalled + kProgrammeTolerance) << "more programme skipped than the stalls' length";
        EXPECT_GT(moves.moved, -kProgrammeTolerance) << "programme played twice";
    });
}

// One stall of 0.2 s at a delay of 0.5 s, less than half the delay: the gap is taken out of the buffer
// when the card comes back, told once, and the pilot from 4 to 14 s after the stall is within 0.1 Hz of
// where it was. Before the fix the gap stayed in the fill, unsaid, and the pilot stood 2 Hz high for
// minutes while the speed control drained it.
TEST_F(ShortStalls, AStallShorterThanHalfTheDelayIsTakenUpAtOnce) {
    audiotest::CardPacedRelay stream;
    audiotest::judgeUnspoiled(kDelay, [&](audiotest::MachineWatch& machine) {
        StallRig rig(stream, 120.0);
        ASSERT_TRUE(rig.start(machine));
        const PilotBlock before = rig.settledPilot();
        ASSERT_GT(before.level, 0.08);
        audiotest::DecoderProcess& decoder = *rig.decoder;
        const size_t skipsBefore = decoder.linesWith("of the stream were skipped").size();
        const int overwrittenBefore = decoder.countLines("output stream overwritten");
        rig.stall(0.2);
        const size_t resumedAt = rig.recorder->framesRecorded();
        ASSERT_TRUE(rig.recordedBeyond(resumedAt, 14.0));
        const PilotBlock after = meanPilot(rig.recorder->samples(), resumedAt + frames(4.0), 10.0);
        // The stall's gap among those told: a dummy card kept from its CPU loses some ms now and then on its
        // own, told as it should be, and a summary of returns within 10 s of another tells them together.
        const int skips = decoder.cardReturnsToldOfAtLeast(0.1, skipsBefore);
        std::printf("pilot %+.3f Hz before, %+.3f Hz from 4 to 14 s after; %d returns of 0.1 s or more told (%s)\n",
                    before.offsetHz, after.offsetHz, skips, rig.recorder->run().describe().c_str());
        for (const std::string& line : decoder.linesWith("Sound card back after")) {
            std::printf("decoder: %s\n", line.c_str());
        }
        machine.noteRelay(0.0, decoder.port);
        decoder.printWarnings();
        EXPECT_GT(after.level, 0.08) << "the stream did not play after the stall";
        EXPECT_LT(std::fabs(after.offsetHz - before.offsetHz), kToleranceHz)
            << "the pilot " << after.offsetHz << " Hz off 19 kHz from 4 to 14 s after the stall, against "
            << before.offsetHz << " Hz before it";
        EXPECT_EQ(skips, 1) << "what the stall skipped was not told once";
        EXPECT_EQ(decoder.countLines("output stream overwritten") - overwrittenBefore, 0);
    });
}

// Stalls of the sound server at a delay of 0.5 s: 30 of 5 to 20 ms and 5 of 50 to 150 ms, 0.4 to 1 s apart.
// Each leaves the card a few ms behind (as much as it stood past the server's next cycle): those losses are
// taken up as the larger ones are, so the programme moves on by what the card lost and plays as long after
// its arrival as before the stalls, and 13 s after them (more than the fill control waits before a reset)
// the buffer was never reset. Before the fix a loss under 20 ms stayed in the fill (33 to 77 ms after the
// stalls).
TEST_F(ShortStalls, LossesOfAFewMsAtEveryStallKeepThePlayoutDelay) {
    // A mark is read to a millisecond, and a loss under 2 ms is left to the speed control: with every core
    // busy the playout delay was seen 7 ms off, where a loss under 20 ms that stays in the fill left it 33
    // to 77 ms off.
    constexpr double kDelayTolerance = 0.012;
    audiotest::CardPacedRelay stream;
    audiotest::judgeUnspoiled(kDelay, [&](audiotest::MachineWatch& machine) {
        StallRig rig(stream, 80.0);
        ASSERT_TRUE(rig.start(machine));
        audiotest::DecoderProcess& decoder = *rig.decoder;
        ASSERT_TRUE(rig.recordedBeyond(0, 8.0));
        const size_t stallsFrom = rig.recorder->framesRecorded();
        const audiotest::CardRun runBefore = rig.recorder->run();

        std::mt19937 random(123);
        std::vector<double> lengths;
        std::uniform_real_distribution<double> small(0.005, 0.020);
        std::uniform_real_distribution<double> large(0.05, 0.15);
        for (int i = 0; i < 35; ++i) {
            lengths.push_back(i < 30 ? small(random) : large(random));
        }
        std::shuffle(lengths.begin(), lengths.end(), random);
        std::uniform_real_distribution<double> pause(0.4, 1.0);
        double stalled = 0.0;
        for (const double length : lengths) {
            stalled += rig.stall(length);
            std::this_thread::sleep_for(std::chrono::duration<double>(pause(random)));
        }
        const size_t resumedAt = rig.recorder->framesRecorded();
        ASSERT_TRUE(rig.recordedBeyond(resumedAt, 13.0));
        const size_t end = rig.recorder->framesRecorded();
        const audiotest::CardRun runAfter = rig.recorder->run();
        const double lost = runAfter.lagSeconds - runBefore.lagSeconds;
        const ProgrammeMoves moves = programmeMoves(rig.recorder->samples(), stallsFrom - frames(3.0), end);
        const int resets = decoder.countLines("Buffer out of range");
        std::printf("%zu stalls, %.3f s in all; the card lost %.3f s; the programme moved %.3f s (%d marks), its "
                    "largest step back %.4f s: the playout delay %+.4f s; %d resets, %d skips told (%s)\n",
                    lengths.size(), stalled, lost, moves.moved, moves.marks, moves.largestStepBack, lost - moves.moved,
                    resets, decoder.countLines("of the stream were skipped"), rig.recorder->run().describe().c_str());
        machine.noteRelay(0.0, decoder.port);
        for (const char* part : {"Sound card back after", "Buffer out of range"}) {
            for (const std::string& line : decoder.linesWith(part)) {
                std::printf("decoder: %s\n", line.c_str());
            }
        }
        decoder.printWarnings();
        EXPECT_EQ(resets, 0) << "the fill control reset the buffer";
        EXPECT_GT(moves.marks, 15) << "the time code was not read";
        EXPECT_LT(moves.largestStepBack, kDelayTolerance) << "programme played twice";
        EXPECT_NEAR(lost - moves.moved, 0.0, kDelayTolerance)
            << "the programme moved on by " << moves.moved << " s while the card lost " << lost
            << " s: the playout delay changed by as much";
    });
}

}  // namespace shortstalls
