#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AudioTestSupport.h"
#include "DecoderProcess.h"
#include "audio/PlaybackSpeedController.h"
#include "audio/StreamSyncedSoundcardOutput.h"
#include "JackRecorder.h"
#include "MachineWatch.h"
#include "MultiplexAnalysis.h"
#include "PilotMeans.h"
#include "ProgrammeTimeCode.h"
#include "BuiltStreams.h"
#include "StationClockRelay.h"

// The pilot's frequency where the stream's mean rate is the card's: under arrival jitter, and after the
// sound server was killed and started again. The decoder plays into a JACK dummy server; a JACK client
// of the test records it; the datagrams go out on the card's clock (a loaded machine slows the dummy
// card by per cents, which no station's card does), and on the wall clock while the card is away.
namespace {

using audiotest::JackDummyServer;
using audiotest::JackRecorder;
using audiotest::meanPilot;
using audiotest::PilotBlock;
using audiotest::PilotTrack;
using audiotest::StationClockRelay;
using audiotest::waitUntil;

constexpr double kSettleDelay = 1.0;
constexpr double kSettleToleranceHz = 0.5;
// Where the first output after a restart lies behind the writer: 10.004 s on a quiet machine (the codec's
// and the regeneration's own delay), 9.89 to 9.98 s with every core busy (the first cycles of the card come
// late). A reader left where the outage found it was 8.2 and 0.7 s off in a run with the placement taken
// out of the decoder.
constexpr double kDelayTolerance = 0.2;
// How far the programme's place may move against the card's frames over the 20 s after a restart: the
// speed control stretches the output by 0.07 % at most (14 ms); a reader that jumps moves by its jump.
constexpr double kProgrammeMoveTolerance = 0.05;

// The decoder's lines about the output buffer's fill and the card's restarts, for the run's figures.
void printFillLines(const audiotest::DecoderProcess& decoder) {
    std::ifstream log(decoder.outputPath());
    std::string line;
    while (std::getline(log, line)) {
        if (line.find("Buffer filling") != std::string::npos || line.find("Sound card") != std::string::npos) {
            std::printf("decoder: %s\n", line.c_str());
        }
    }
}

class PilotSettles : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "real-time playout: a decoder built with ThreadSanitizer cannot keep up with the card";
#endif
    }
};

// Packets held back and sent in bursts of eight, three in ten of them 30 ms late, recovery rows: the mean
// rate is the card's, so the pilot stays at 19 kHz. Before the fix the fill the bursts and the moment of
// the reader's placement left was steered towards half, and the pilot sat 1 to 1.6 Hz high. A machine that
// keeps the decoder off the CPU moves the stream's lateness at the output buffer by what it withheld, and
// the speed control answers that as it must: such a run is told of and run again.
TEST_F(PilotSettles, ArrivalJitterLeavesThePilotAt19kHz) {
    audiotest::judgeUnspoiled(kSettleDelay, [](audiotest::MachineWatch& machine) {
        const double kStreamSeconds = audiotest::wholeRowSets(36.0);
        JackDummyServer server("settle", 8192, true);
        ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
        audiotest::DecoderProcess decoder(server.name, kSettleDelay, audiotest::kFmOutputOnJackCard);
        ASSERT_TRUE(decoder.started());
        machine.followDecoder(decoder.pid);
        audiotest::CardPacedRelay stream;
        ASSERT_TRUE(decoder.collectStream(stream, audiotest::stationStream(kStreamSeconds)))
            << "sonmarix-streamgen sent nothing";
        ASSERT_EQ(stream.datagrams.size(), audiotest::expectedDatagrams(kStreamSeconds));
        JackRecorder recorder(server.name, static_cast<size_t>((kStreamSeconds + 60.0) * audiotest::kMpxRate));
        ASSERT_TRUE(recorder.ok());
        ASSERT_TRUE(waitUntil([&] { return recorder.connectFrom("PortAudio"); }, audiotest::kDecoderStartStopMs))
            << decoder.failureReport("the decoder's PortAudio port never appeared", server);
        const std::atomic<bool> keepGoing{true};
        const size_t start = recorder.framesRecorded();
        StationClockRelay relay;
        const bool played = relay.play(stream, decoder.port, kStreamSeconds, {8, 0.3, 0.030},
                                       [&] { return static_cast<int64_t>(recorder.framesRecorded()); }, keepGoing);
        const size_t end = recorder.framesRecorded();
        machine.noteRelay(relay.lateSeconds, decoder.port);
        decoder.stop();
        ASSERT_TRUE(played) << decoder.failureReport("the sound card stopped: " + recorder.run().describe(), server);
        const std::vector<float>& x = recorder.samples();
        // The first stream seconds lie in the buffer; the speed law's mean level covers about 22 s.
        double worst = 0.0;
        for (double at = 24.0; at + 4.0 <= static_cast<double>(end - start) / audiotest::kMpxRate; at += 4.0) {
            const size_t from = start + static_cast<size_t>(at * audiotest::kMpxRate);
            const PilotBlock block = meanPilot(x, from, 4.0);
            std::printf("%5.1f s: pilot %+.3f Hz, level %.4f, %d quiet 10 ms stretches, %d xruns\n", at,
                        block.offsetHz, block.level, block.quiet,
                        recorder.xrunsBetween(from, from + static_cast<size_t>(4.0 * audiotest::kMpxRate)));
            EXPECT_GT(block.level, 0.08) << "the stream plays at " << at << " s";
            // Silence is the decoder's own fault unless the machine made cycles late.
            EXPECT_TRUE(block.quiet == 0 || recorder.run().xruns > 0) << block.quiet << " quiet stretches from " << at << " s";
            worst = std::max(worst, std::fabs(block.offsetHz));
        }
        printFillLines(decoder);
        decoder.printWarnings();
        EXPECT_LT(worst, kSettleToleranceHz);
    });
}

// Kills (SIGKILL) of the sound server while the stream plays, each followed by its start `outage` seconds
// later; per restart the pilot's offset in 10 s blocks of a recording that starts when the decoder is back
// on the card. The stream plays `before` seconds ahead of the first kill and `after` seconds are recorded
// after each restart. With streamStops >= 0 the station's stream stands still from that many seconds
// after a kill (before the `outage` ends) until the card is back, so that the fill the outage leaves is
// known, and so is the writer's place when the card comes back: the last stream moment sent.
struct RestartRun {
    double delay = kSettleDelay;
    double before = 12.0;
    double outage = 10.0;
    double after = 60.0;
    int restarts = 1;
    double streamStops = -1.0;
    // Further settings of the decoder (the section after the delay's).
    std::string moreSettings;
};

// Where the stream's content played after a restart, read from the programme's time code in the
// recording: how far the decoder's first output lay behind the last stream moment that had arrived (the
// writer's place), and how far the programme's place moved against the card's frames from there on.
struct RestartDelay {
    bool measured = false;
    bool firstOutputRecorded = false;  // the recorder listened before the decoder's first output
    double behind = 0.0;               // seconds, at the decoder's first output (at the first recorded one)
    double behindAtMost = 0.0;         // when the first output was not recorded: the most it can have been
    double largestMove = 0.0;          // seconds
    int marks = 0;
    bool streamAllRead = true;         // the decoder had read every datagram sent when the card came back
    int xrunsAtStart = 0;              // the server's xruns around the decoder's first output
};

struct RestartResult {
    std::vector<double> offsets;
    // The decoder's lines from the kill until the end of the recording after the restart: the writer
    // running into the reader, and the placement that tells what was skipped.
    int overwritten = 0;
    int skipsTold = 0;
    // Quiet 10 ms stretches in the 10 s from the decoder's first output after the restart, in a run without
    // an xrun (the blocks above begin when the card is seen back, and the recorder may listen before the
    // decoder's first output).
    int quietFromFirstOutput = 0;
    // Per block: quiet 10 ms stretches in a run without an xrun (the decoder's own silence).
    std::vector<int> unexplainedQuiet;
    RestartDelay delay;
};


RestartDelay measureDelay(const JackRecorder& recorder, size_t connectedAt, size_t end, int period, int64_t written) {
    const std::vector<float>& x = recorder.samples();
    RestartDelay d;
    size_t first = 0;
    while (first < end && std::fabs(x[first]) < 1e-3f) {
        ++first;
    }
    const std::vector<audiotest::TimeCodeMark> marks = audiotest::readTimeCode(x, first, end);
    d.marks = static_cast<int>(marks.size());
    if (marks.empty()) {
        return d;
    }
    d.measured = true;
    // The stream sample that played at the first recorded output, counted back from the first mark.
    const double playedFirst =
        static_cast<double>(marks[0].streamSample()) - static_cast<double>(marks[0].frame - first);
    d.behind = (static_cast<double>(written) - playedFirst) / audiotest::kMpxRate;
    // The decoder's first output is recorded when the recorder took a cycle of silence from its port before
    // it, and no xrun lost cycles on their way to the recorder. Otherwise the output began no earlier than
    // the decoder's port was there, a cycle before the connection was asked for at most.
    const size_t cycle = static_cast<size_t>(period);
    const size_t earliest = connectedAt > 2 * cycle ? connectedAt - 2 * cycle : 0;
    const size_t listening = recorder.firstConnectedFrame();
    d.xrunsAtStart = recorder.xrunsBetween(earliest, first + 4 * cycle);
    d.firstOutputRecorded = listening != JackRecorder::kNotConnected && first >= listening + cycle && d.xrunsAtStart == 0;
    d.behindAtMost = d.behind + static_cast<double>(first - std::min(first, earliest)) / audiotest::kMpxRate;
    for (const audiotest::TimeCodeMark& m : marks) {
        const double move = (static_cast<double>(m.streamSample()) - playedFirst - static_cast<double>(m.frame - first)) /
                            audiotest::kMpxRate;
        d.largestMove = std::max(d.largestMove, std::fabs(move));
    }
    return d;
}

// A machine watch, when given, follows the decoder, the relay and the sound server from each restart on.
std::vector<RestartResult> pilotAfterRestarts(const RestartRun& run, audiotest::MachineWatch* machine = nullptr) {
    const double streamSeconds = audiotest::wholeRowSets(run.before + run.restarts * (run.outage + run.after + 20.0));
    JackDummyServer server("restart", 8192, true);
    std::vector<RestartResult> restarts;
    if (!server.start()) {
        ADD_FAILURE() << "jackd did not come up: " << server.logTail();
        return restarts;
    }
    audiotest::DecoderProcess decoder(server.name, run.delay, run.moreSettings + audiotest::kFmOutputOnJackCard);
    if (machine != nullptr) {
        machine->followDecoder(decoder.pid);
    }
    // The programme tells which stream second plays (tones would not: they repeat every millisecond). The
    // stream, coded when the tests were built, is paced over its whole length; the run needs streamSeconds.
    audiotest::CardPacedRelay stream;
    if (!decoder.started()) {
        ADD_FAILURE() << "the decoder did not start";
        return restarts;
    }
    if (!audiotest::takeBuiltStream(audiotest::timeCodeRowStream(), streamSeconds, stream.datagrams)) {
        return restarts;
    }
    const auto frames = [](double seconds) { return static_cast<size_t>(seconds * audiotest::kMpxRate); };
    auto recorder = std::make_unique<JackRecorder>(server.name, frames(run.before + 30.0));
    if (!waitUntil([&] { return recorder->connectFrom("PortAudio"); }, audiotest::kDecoderStartStopMs)) {
        ADD_FAILURE() << decoder.failureReport("the decoder's PortAudio port never appeared", server);
        return restarts;
    }

    // The relay's clock: the recorder's frames, continued by the one that records after each restart.
    audiotest::CardClock clock(recorder.get());
    const auto cardFrames = [&] { return clock.frames(); };
    std::atomic<bool> keepGoing{true};
    std::atomic<bool> paused{false};
    // From the kill until the decoder's card is recorded again: only then does the station's clock run on
    // without the card.
    std::atomic<bool> cardAway{false};
    StationClockRelay relay;
    std::thread sender(
        [&] { relay.play(stream, decoder.port, audiotest::timeCodeRowStream().seconds, {}, cardFrames, keepGoing, &paused,
                         &cardAway); });
    bool going = waitUntil([&] { return recorder->framesRecorded() > run.before * audiotest::kMpxRate; },
                           static_cast<int>(run.before * 1000) + 60000);
    const char* stage = "the card did not play before the kill";
    for (int k = 0; k < run.restarts && going; ++k) {
        {
            // Where the stream played against its arrival just before the kill, for comparison with the
            // restart's figure: the fill the speed control holds, one delay give or take the relay's timing.
            const size_t end = recorder->framesRecorded();
            const int64_t arrived = audiotest::streamSamplesIn(relay.sent.load());
            const size_t from = end > frames(3.0) ? end - frames(3.0) : 0;
            const std::vector<audiotest::TimeCodeMark> marks = audiotest::readTimeCode(recorder->samples(), from, end);
            if (!marks.empty()) {
                const double playing =
                    static_cast<double>(marks.back().streamSample()) + static_cast<double>(end - marks.back().frame);
                std::printf("kill %d: the stream plays %.3f s behind its last arrival; %s\n", k + 1,
                            (static_cast<double>(arrived) - playing) / audiotest::kMpxRate,
                            recorder->run().describe().c_str());
            }
        }
        const int overwrittenBefore = decoder.countLines("output stream overwritten");
        const int skipsBefore = decoder.placementSkipsTold();
        // The test's own client goes first: one left on a killed server keeps the next one from starting.
        clock.leave();
        cardAway = true;
        recorder.reset();
        const auto killed = std::chrono::steady_clock::now();
        server.kill();
        if (run.streamStops >= 0.0) {
            // The card comes back only once the stream is seen standing still: the writer's place is then
            // known when it does.
            std::this_thread::sleep_until(killed + std::chrono::duration<double>(run.streamStops));
            paused = true;
            stage = "the station's stream did not stand still";
            if (!(going = waitUntil([&] { return relay.standingStill.load(); }, 10000))) {
                break;
            }
        }
        std::this_thread::sleep_until(killed + std::chrono::duration<double>(run.outage));
        stage = "the sound server did not start again";
        if (!(going = server.start())) {
            break;
        }
        const auto restarted = std::chrono::steady_clock::now();
        if (machine != nullptr) {
            machine->followServer(server.pid);  // the card's clock, which paces the stream
        }
        // Listens from before the decoder is back, and joins its port within a millisecond of its coming,
        // so that the decoder's first output is recorded.
        recorder = std::make_unique<JackRecorder>(server.name, frames(run.after + 30.0));
        stage = "the decoder did not open the card again";
        going = recorder->ok() && waitUntil([&] { return recorder->connectFrom("PortAudio"); }, 120000);
        const size_t connectedAt = recorder->framesRecorded();
        // Read before the decoder's first output when the recorder joined before it: the stream stands still
        // by then, so what the decoder has not read now it had not read at its first output either.
        const audiotest::SocketQueue socketAtReturn = audiotest::streamSocket(decoder.port);
        if (!going) {
            break;
        }
        const double back = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
        std::printf("the decoder's card is back %.1f s after the server's restart, %.1f s after the kill\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count(), back);
        const size_t start = recorder->framesRecorded();
        clock.follow(*recorder, start);
        cardAway = false;
        // The writer's place while the card came back: what had arrived before the stream stood still, when
        // the decoder had read all of it and the system dropped none.
        const int64_t written = audiotest::streamSamplesIn(relay.sent.load());
        paused = false;
        stage = "the card stopped after the restart";
        if (!(going = waitUntil([&] { return recorder->framesRecorded() > start + run.after * audiotest::kMpxRate; },
                                static_cast<int>(run.after * 1000) + 60000))) {
            break;
        }
        RestartResult result;
        result.overwritten = decoder.countLines("output stream overwritten") - overwrittenBefore;
        result.skipsTold = decoder.placementSkipsTold() - skipsBefore;
        for (double at = 0.0; at + 10.0 <= run.after; at += 10.0) {
            const PilotBlock block = meanPilot(recorder->samples(), start + frames(at), 10.0);
            std::printf("restart %d, %4.1f s after the card is back: pilot %+.3f Hz, level %.4f, %d quiet 10 ms "
                        "stretches, %d xruns\n",
                        k + 1, at, block.offsetHz, block.level, block.quiet,
                        recorder->xrunsBetween(start + frames(at), start + frames(at + 10.0)));
            result.offsets.push_back(block.offsetHz);
            result.unexplainedQuiet.push_back(recorder->run().xruns > 0 ? 0 : block.quiet);
        }
        const size_t end = recorder->framesRecorded();
        {
            const std::vector<float>& x = recorder->samples();
            size_t first = 0;
            while (first < end && std::fabs(x[first]) < 1e-3f) {
                ++first;
            }
            if (first + frames(10.0) <= end && recorder->run().xruns == 0) {
                result.quietFromFirstOutput = meanPilot(x, first, 10.0).quiet;
            }
        }
        std::printf("restart %d: %s; the stream waited for the card %d times (a card standing still for over a "
                    "second while its server ran), so far\n",
                    k + 1, recorder->run().describe().c_str(), relay.stallsWaitedFor.load());
        if (run.streamStops >= 0.0) {
            result.delay = measureDelay(*recorder, connectedAt, end, server.period, written);
            result.delay.streamAllRead = socketAtReturn.found && socketAtReturn.unread == 0 && socketAtReturn.drops == 0;
            const RestartDelay& d = result.delay;
            if (!d.streamAllRead || !d.firstOutputRecorded) {
                std::printf("restart %d: when the card came back the decoder had %lu bytes of the stream unread "
                            "and the system had dropped %lu datagrams for it (socket %s)%s: its writer may lie "
                            "behind the last arrival, and only the least distance is judged\n",
                            k + 1, socketAtReturn.unread, socketAtReturn.drops,
                            socketAtReturn.found ? "found" : "not found",
                            d.firstOutputRecorded ? "" : ", counted after its first output");
            }
            if (d.firstOutputRecorded) {
                std::printf("restart %d: the decoder's first output plays the stream %.3f s behind its last "
                            "arrival (%d time-code marks; the programme moved by %.3f s at most from there)\n",
                            k + 1, d.behind, d.marks, d.largestMove);
            } else {
                std::printf("restart %d: the recorder joined after the decoder's first output, or the server "
                            "had %d xruns around it (a loaded machine's late cycles): that output played the "
                            "stream between %.3f and %.3f s behind its last arrival (%d time-code marks; the "
                            "programme moved by %.3f s at most from there)\n",
                            k + 1, d.xrunsAtStart, d.behind, d.behindAtMost, d.marks, d.largestMove);
            }
        }
        restarts.push_back(result);
    }
    if (machine != nullptr) {
        machine->noteRelay(0.0, decoder.port);  // the datagrams dropped at the socket, while it is there
    }
    decoder.stop();
    // The stream runs longer than the restarts need. Nothing plays it once the decoder has stopped, and the
    // recorder, full, no longer moves the relay's clock: left alone, the relay would send on until it gave
    // the card up for stopped a minute later.
    keepGoing = false;
    sender.join();
    if (machine != nullptr) {
        machine->noteRelay(relay.lateSeconds, decoder.port);
    }
    if (!going) {
        ADD_FAILURE() << decoder.failureReport(stage, server);
    }
    printFillLines(decoder);
    decoder.printWarnings();
    return restarts;
}

// After a restart of a run whose stream stood still: no silence of the decoder's own from 10 s on, and the
// programme played one delay behind the last arrival and on from there without a jump.
void expectPlayedOnFromOneDelayBehind(const RestartResult& r, const RestartRun& run) {
    for (size_t b = 1; b < r.unexplainedQuiet.size(); ++b) {
        EXPECT_EQ(r.unexplainedQuiet[b], 0) << "silence in the block from " << b * 10 << " s";
    }
    const RestartDelay& d = r.delay;
    ASSERT_TRUE(d.measured) << "no time code was read after the card came back";
    // A mark a second over the 20 s recorded, but for the ones the recording's ends cut.
    EXPECT_GE(d.marks, static_cast<int>(run.after) - 3);
    // Judged as far as the machine let it be known: where the recorder joined late, from the earliest
    // moment the output can have begun; where the decoder had not read all that was sent, only how close
    // to the last arrival it plays.
    if (d.streamAllRead && d.firstOutputRecorded) {
        EXPECT_LE(d.behind, run.delay + kDelayTolerance);
    }
    EXPECT_GE(d.firstOutputRecorded ? d.behind : d.behindAtMost, run.delay - kDelayTolerance);
    EXPECT_LT(d.largestMove, kProgrammeMoveTolerance);
}

// The sound server is killed twice and started again 9.5 s later each time; the decoder is back on the card
// within a few seconds of the restart (it looks for the card every second from the moment it finds the
// server gone, and opens it once the server takes clients), never before the server is. The delay is 10 s, and the station's stream stands still from 9 s
// after the kill until the card is back: the outage leaves the buffer 95 % full. The card's first callback places the reader one delay behind the writer, and the
// speed hold learns where the fill settles from there. Both are judged from the recording: the programme's
// time code shows the decoder's first output after each restart playing the stream one delay behind the
// last moment that had arrived, and the programme playing on from there without a jump. Before the fix the fill of the outage counted in
// the learned target as the last arrival until the flow judgement's open bin closed (0 to 23 updates of
// 1,024 frames, the bin's phase at the kill): 2,300 frames, 0.23 Hz, per update counted, and the pilot
// stays there for many minutes, since the fill correction takes about 1,000 s to close such a gap. Two
// restarts make a clean pass without the fix unlikely (about 2 %). The target is learned from the fill of
// a few seconds: a decoder thread or the card's server kept from a CPU for half a second in them moves it
// as arrival jitter's test says, and such an attempt is told of and run again (a fault of the decoder's
// own shows in every attempt, and the last is judged whatever the machine did).
TEST_F(PilotSettles, ThePilotSettlesAfterTheSoundServerIsBackWithTheBufferAlmostFull) {
    RestartRun run;
    run.delay = 10.0;
    run.before = 12.0;
    run.outage = 9.5;
    run.after = 20.0;
    run.restarts = 2;
    run.streamStops = 9.0;
    audiotest::judgeUnspoiled(kSettleDelay, [&](audiotest::MachineWatch& machine) {
        const std::vector<RestartResult> restarts = pilotAfterRestarts(run, &machine);
        ASSERT_EQ(restarts.size(), 2u);
        for (size_t k = 0; k < restarts.size(); ++k) {
            SCOPED_TRACE("restart " + std::to_string(k + 1));
            // The speed is held while the target is learned (about 5 s): every block from 10 s on.
            for (size_t b = 1; b < restarts[k].offsets.size(); ++b) {
                EXPECT_LT(std::fabs(restarts[k].offsets[b]), kSettleToleranceHz) << "block from " << b * 10 << " s";
            }
            expectPlayedOnFromOneDelayBehind(restarts[k], run);
        }
    });
}

// GPS synchronisation on, without a GPS receiver: the stream's clock keeps the time. The sound server is
// killed at a 1 s delay and started again 6 s later; the stream goes on meanwhile (until it stands still
// 5.5 s after the kill, so that the writer's place is known when the card comes back), and the writer laps
// the reader that stands still. The card's first callback places the reader one delay behind the writer,
// as it does without GPS: the programme plays one delay behind the last arrival and on from there without
// a jump, the log tells once what was skipped, and the writer never runs into the reader. Before the fix
// the reader stayed where the outage found it: "MPX Output buffer full, output stream overwritten" came
// tens of times and the programme played wherever the laps had left the reader.
TEST(GpsCardReturn, TheCardBackPlaysOneDelayBehindTheStreamAndOverwritesNothing) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "real-time playout: a decoder built with ThreadSanitizer cannot keep up with the card";
#endif
    RestartRun run;
    run.delay = 1.0;
    run.before = 8.0;
    run.outage = 6.0;
    run.after = 20.0;
    run.streamStops = 5.5;
    run.moreSettings = "Enable GPS synchronization=1\n";
    audiotest::judgeUnspoiled(run.delay, [&](audiotest::MachineWatch& machine) {
        const std::vector<RestartResult> restarts = pilotAfterRestarts(run, &machine);
        ASSERT_EQ(restarts.size(), 1u);
        const RestartResult& r = restarts[0];
        EXPECT_EQ(r.overwritten, 0) << "the writer ran into the reader after the card came back";
        EXPECT_EQ(r.skipsTold, 1) << "what the card's return skipped was not told once";
        // It plays: no silence of the decoder's own from its first output on.
        EXPECT_EQ(r.quietFromFirstOutput, 0) << "silence in the 10 s from the decoder's first output";
        expectPlayedOnFromOneDelayBehind(r, run);
    });
}

// When the recording reached its frames, noted as the test waits: the card's pace and the wall-clock times
// of a stretch of the recording, to read the machine's account and the decoder's log lines against.
class RecordingTimes {
public:
    explicit RecordingTimes(const JackRecorder& recorder) : recorder(recorder) {}
    void note() {
        const size_t frames = recorder.framesRecorded();
        if (marks.empty() || marks.back().second != frames) {
            marks.emplace_back(std::chrono::steady_clock::now(), frames);
        }
    }
    // When the recording first held that frame (the last note when it does not yet).
    std::chrono::steady_clock::time_point at(size_t frame) const {
        for (const auto& [time, frames] : marks) {
            if (frames >= frame) {
                return time;
            }
        }
        return marks.empty() ? std::chrono::steady_clock::now() : marks.back().first;
    }

private:
    const JackRecorder& recorder;
    std::vector<std::pair<std::chrono::steady_clock::time_point, size_t>> marks;
};

// The sound server stands still (SIGSTOP) for a second while the stream plays, and runs on: the card's
// callbacks come back after a gap that the output buffer could not cover (twice the delay of 0.5 s, the
// whole delay of 1 s). The output takes up the stream as after a card's return: the skip told once, the
// writer never running into the reader, and the pilot from 4 s after the stall within 0.1 Hz of the pilot
// before it. Before the fix the reader kept the place the stall found it at, with the writer's lap all
// round it: "output stream overwritten" came some 45 times, and the pilot stayed 0.6 to 0.9 Hz low for
// minutes (or at the correction's limit, 2 Hz high, until the fill control reset the buffer).
// The pilot follows the speed control, which steers the output buffer's fill: the stall comes once the
// pilot has settled (two 8 s means in a row within the bound of 19 kHz, once the speed law's history is
// full), and the comparison holds only
// where the machine kept the decoder in real time, before the stall and after it. The pilot moves by 0.5 Hz
// for 26 ms of change in how late the stream reaches the buffer: a card that lost cycles or its pace, or a
// buffer run dry before the stall (bare pilot played), moves it as a fault would. Such an
// attempt is told of, with what the machine did, and run again; where no attempt kept time, nothing is
// judged and the test is skipped, saying why.
TEST_F(PilotSettles, AServerThatStandsStillForASecondCostsOneResynchronisation) {
    constexpr double kStallSeconds = 1.0;
    // Means over 8 s: with every core of the machine busy, 4 s means of a pilot that nothing disturbed were
    // seen 0.13 Hz apart, more than the bound.
    constexpr double kBeforeSeconds = 8.0;
    constexpr double kJudgedFrom = 4.0;
    constexpr double kJudgedSeconds = 8.0;
    constexpr double kToleranceHz = 0.1;
    // The speed law's level is the mean over its history of updates, one per chunk of the card's block:
    // from the card's first output the pilot settles once that history is full, and two means after it
    // show it settled, both within the bound of 19 kHz. A pilot held off 19 kHz by a fill that the
    // correction closes slowly (0.3 to 0.5 Hz for a minute was seen on two cores) is no reference: the
    // card's return takes the fill it finds as the level to steer to, and the pilot after it is at 19 kHz.
    // The bound of that wait, widened by the run's factor.
    constexpr double kLevelHistorySeconds =
        PlaybackSpeedController::kHistorySize * StreamSyncedSoundcardOutput::kChunkFrames / audiotest::kMpxRate;
    constexpr double kSettleSeconds = 2.0 * kLevelHistorySeconds + 2.0 * kBeforeSeconds;
    // Below CTest's time-out of the suite's sound-card tests (tests/CMakeLists.txt): another attempt starts
    // only where it can end before this.
    constexpr double kTestSeconds = 780.0;
    const auto testEnds =
        std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<int>(kTestSeconds));
    const double settleBound = std::chrono::duration<double>(testsupport::widened(
                                   std::chrono::duration<double>(kSettleSeconds))).count();
    const double attemptSeconds = settleBound + kStallSeconds + kJudgedFrom + kJudgedSeconds + 20.0;
    const auto frames = [](double seconds) { return static_cast<size_t>(seconds * audiotest::kMpxRate); };
    // The station's stream, made once before the first attempt and sent on the wall clock, as the
    // encoder at the studio sends it whatever the card does. Made live beside the decoder, the test's
    // sanitized encoder took 45 % of a core: on two cores kept busy, the decoder's share of what was left
    // could not keep a delay of half a second filled. Long enough for the pilot to settle in the card's
    // time (the card keeps its pace where the machine keeps the decoder in real time), the stall and the
    // stretch judged after it.
    constexpr double kStreamSeconds = kSettleSeconds + kStallSeconds + kJudgedFrom + kJudgedSeconds + 20.0;
    const int packets = static_cast<int>(std::ceil((kStreamSeconds + 1.0) * audiotest::kMpxRate / 2040.0));
    const double streamSeconds = packets * 2040.0 / audiotest::kMpxRate;
    audiotest::CardPacedRelay stream;
    std::printf("| Delay | pilot before | pilot from %.0f s after | overwritten after | skips told |\n", kJudgedFrom);
    for (const double delay : {0.5, 1.0}) {
        SCOPED_TRACE("Delay " + std::to_string(delay) + " s");
        audiotest::judgeWhereTheMachineKeptTime(delay, [&](audiotest::MachineWatch& machine) {
            JackDummyServer server("stall", 8192, true);
            ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
            // Runs again on every way out, before the decoder and the server go.
            struct Thaw {
                JackDummyServer& server;
                ~Thaw() { server.resume(); }
            } thaw{server};
            audiotest::DecoderProcess decoder(server.name, delay, audiotest::kFmOutputOnJackCard);
            ASSERT_TRUE(decoder.started());
            ASSERT_TRUE(waitUntil([&] { return decoder.countLines("Successfully opened sound card") > 0; },
                                  audiotest::kDecoderStartStopMs))
                << decoder.failureReport("the card never played", server);
            if (stream.datagrams.empty()) {
                ASSERT_TRUE(decoder.collectStream(stream, {"--tones", "1000,400", "--no-pacing", "--quiet", "--packets",
                                                           std::to_string(packets)}))
                    << "sonmarix-streamgen sent nothing";
            }
            machine.followDecoder(decoder.pid);
            machine.followServer(server.pid);
            const auto streamStart = std::chrono::steady_clock::now();
            const audiotest::WallClockSender sender(stream, decoder.port, streamSeconds);
            ASSERT_TRUE(sender.started()) << "the stream's sending thread was refused: " << sender.whyNotStarted();
            JackRecorder recorder(server.name, frames(streamSeconds + 30.0));
            ASSERT_TRUE(recorder.ok());
            RecordingTimes times(recorder);
            ASSERT_TRUE(waitUntil([&] { return recorder.connectFrom("PortAudio"); }, audiotest::kDecoderStartStopMs))
                << decoder.failureReport("the decoder's PortAudio port never appeared", server);
            const auto secondsOfDay = [](std::chrono::steady_clock::time_point t) {
                return audiotest::secondsOfDayNow() -
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
            };
            // Why the machine did not keep the decoder in real time over the recording's frames [from, to),
            // empty where it did: the card's pace and lost cycles, and a buffer run dry where that counts
            // (after the stall it is the decoder's own doing, not the machine's). The playout thread's waits
            // for a CPU are told, not judged: on two cores a sanitized playout thread was seen ready and
            // waiting for 0.33 to 0.39 s of every 0.5 s while the pilot held within 0.03 Hz for 40 s.
            const auto notRealTime = [&](size_t from, size_t to, bool barePilotCounts) {
                const auto since = times.at(from);
                const auto until = times.at(to);
                const double wall = std::chrono::duration<double>(until - since).count();
                const double pace = wall > 0.0 ? static_cast<double>(to - from) / audiotest::kMpxRate / wall : 0.0;
                const int xruns = recorder.xrunsBetween(from, to);
                const int late = recorder.lateCyclesBetween(from, to);
                const double waited = machine.decoderThreadWait("playout", delay, since, until);
                int bare = 0;
                for (const double at : barePilotCounts ? decoder.lineTimes("of bare pilot played") : std::vector<double>{}) {
                    bare += at >= secondsOfDay(since) && at <= secondsOfDay(until) + 1.0 ? 1 : 0;
                }
                const double cycle = static_cast<double>(server.period) / audiotest::kMpxRate;
                char text[400] = "";
                if (std::fabs(pace * wall - wall) > cycle || xruns > 0 || late > 0 || bare > 0) {
                    std::snprintf(text, sizeof text,
                                  "from %.1f to %.1f s of the recording the card played %.3f s in %.3f s, with %d xruns "
                                  "and %d cycles late by more than a period; %d lines of bare pilot played (the playout "
                                  "thread waited for a CPU for up to %.2f s within %.1f s)",
                                  static_cast<double>(from) / audiotest::kMpxRate,
                                  static_cast<double>(to) / audiotest::kMpxRate, pace * wall, wall, xruns, late, bare,
                                  waited, delay);
                }
                return std::string(text);
            };

            // The pilot settled: two 8 s means in a row within the bound, on a machine that kept time. Each
            // mean is taken once, as its stretch has been recorded: the test's own analysis takes no more
            // of the machine than that.
            PilotBlock earlier;
            PilotBlock before;
            // The first mean begins once the card has played the delay and the speed law's history is full.
            size_t beforeFrom = frames(delay + kLevelHistorySeconds) - frames(kBeforeSeconds);
            std::string machineWhileSettling;
            // The stall and the stretch judged after it need stream still to come.
            const auto streamLeftFor = streamStart + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                         std::chrono::duration<double>(
                                                             streamSeconds - (kStallSeconds + kJudgedFrom + kJudgedSeconds + 5.0)));
            bool streamTooShort = false;
            const bool settled = waitUntil(
                [&] {
                    times.note();
                    if (std::chrono::steady_clock::now() > streamLeftFor) {
                        streamTooShort = true;
                        return true;
                    }
                    const size_t now = recorder.framesRecorded();
                    if (now < beforeFrom + frames(2.0 * kBeforeSeconds)) {
                        return false;
                    }
                    earlier = before;
                    beforeFrom += frames(kBeforeSeconds);
                    before = meanPilot(recorder.samples(), beforeFrom, kBeforeSeconds);
                    std::printf("  the pilot's 8 s mean from %.1f s of the recording: %+.3f Hz; the playout thread's "
                                "longest wait within %.1f s: %.2f s\n",
                                static_cast<double>(beforeFrom) / audiotest::kMpxRate, before.offsetHz, delay,
                                machine.decoderThreadWait("playout", delay, times.at(beforeFrom),
                                                          times.at(beforeFrom + frames(kBeforeSeconds))));
                    if (earlier.level == 0.0) {
                        return false;
                    }
                    const std::string machineNow =
                        notRealTime(beforeFrom - frames(kBeforeSeconds), beforeFrom + frames(kBeforeSeconds), true);
                    if (!machineNow.empty()) {
                        machineWhileSettling = machineNow;
                        return false;
                    }
                    return earlier.level > 0.08 && before.level > 0.08 &&
                           std::fabs(before.offsetHz - earlier.offsetHz) < kToleranceHz &&
                           std::fabs(before.offsetHz) < kToleranceHz && std::fabs(earlier.offsetHz) < kToleranceHz;
                },
                static_cast<int>(kSettleSeconds * 1000)) && !streamTooShort;
            const size_t stallAt = recorder.framesRecorded();
            std::printf("before the stall at %.1f s of the recording: 8 s means of the pilot %+.3f and %+.3f Hz%s\n",
                        static_cast<double>(stallAt) / audiotest::kMpxRate, earlier.offsetHz, before.offsetHz,
                        settled ? "" : ", not settled");
            // Without a settled pilot there is nothing to compare the pilot after the stall with: the stall is
            // not made, and the attempt is told of with what the machine did meanwhile.
            if (!settled) {
                char means[160];
                std::snprintf(means, sizeof means,
                              "the pilot did not settle within %.0f s before the stall (its last 8 s means %+.3f and "
                              "%+.3f Hz)",
                              streamTooShort ? kSettleSeconds : settleBound, earlier.offsetHz, before.offsetHz);
                machine.keptFromRealTime(std::string(means) + (machineWhileSettling.empty()
                                                                   ? "; the machine's account showed nothing amiss"
                                                                   : "; " + machineWhileSettling));
                return;
            }
            const int overwrittenBefore = decoder.countLines("output stream overwritten");
            // The stall's own return: the short losses of time that a server kept from a CPU has meanwhile are
            // taken up and told as returns of their own.
            const int skipsBefore = decoder.placementSkipsTold();

            ASSERT_TRUE(server.stall()) << "the sound server did not stand still";
            std::this_thread::sleep_for(std::chrono::duration<double>(kStallSeconds));
            server.resume();
            const size_t resumedAt = recorder.framesRecorded();
            ASSERT_TRUE(waitUntil(
                [&] {
                    times.note();
                    return recorder.framesRecorded() > resumedAt + frames(kJudgedFrom + kJudgedSeconds);
                },
                static_cast<int>((kJudgedFrom + kJudgedSeconds) * 1000) + 30000))
                << decoder.failureReport("the card did not play on after the stall", server);
            const size_t judgedEnd = resumedAt + frames(kJudgedFrom + kJudgedSeconds);
            const PilotBlock after = meanPilot(recorder.samples(), resumedAt + frames(kJudgedFrom), kJudgedSeconds);
            const int overwritten = decoder.countLines("output stream overwritten") - overwrittenBefore;
            const int skips = decoder.placementSkipsTold() - skipsBefore;
            std::printf("| %.1f s | %+.3f Hz | %+.3f Hz | %d | %d |  (%s)\n", delay, before.offsetHz, after.offsetHz,
                        overwritten, skips, recorder.run().describe().c_str());
            machine.noteRelay(0.0, decoder.port);
            printFillLines(decoder);
            decoder.printWarnings();
            // From the stall to the end of the judged stretch.
            const std::string machineBefore =
                notRealTime(beforeFrom - frames(kBeforeSeconds), beforeFrom + frames(kBeforeSeconds), true);
            const std::string machineAfter = notRealTime(resumedAt + frames(0.25), judgedEnd, false);
            std::printf("the machine before the stall: %s; after it: %s\n",
                        machineBefore.empty() ? "kept time" : machineBefore.c_str(),
                        machineAfter.empty() ? "kept time" : machineAfter.c_str());
            if (!machineAfter.empty()) {
                machine.keptFromRealTime("after the stall " + machineAfter);
            }
            EXPECT_GT(after.level, 0.08) << "the stream did not play after the stall";
            EXPECT_LT(std::fabs(after.offsetHz - before.offsetHz), kToleranceHz)
                << "the pilot " << after.offsetHz << " Hz off 19 kHz from " << kJudgedFrom
                << " s after the stall, against " << before.offsetHz << " Hz before it";
            EXPECT_EQ(overwritten, 0) << "the writer ran into the reader after the stall";
            EXPECT_EQ(skips, 1) << "what the stall skipped was not told once";
        }, testEnds, attemptSeconds);
    }
}

// The sound server is killed while the stream plays and started again 10 s later. Meanwhile the stream
// went on and the writer lapped the reader; the card's first callback places the reader one delay
// behind the writer again, and the pilot is back within 0.5 Hz of 19 kHz. Before the fix the reader kept
// its old place, the buffer sat wherever the lapse left it (63 to 70 %) and the pilot at the correction's
// limit, 2 Hz high, for minutes. About two minutes: run with --gtest_also_run_disabled_tests.
TEST_F(PilotSettles, DISABLED_ThePilotSettlesAfterTheSoundServerIsKilledAndStartedAgain) {
    const std::vector<RestartResult> restarts = pilotAfterRestarts(RestartRun{});
    ASSERT_EQ(restarts.size(), 1u);
    ASSERT_GE(restarts[0].offsets.size(), 5u);
    // Within a minute: the blocks from 30 s on.
    for (size_t b = 3; b < restarts[0].offsets.size(); ++b) {
        EXPECT_LT(std::fabs(restarts[0].offsets[b]), kSettleToleranceHz) << "block from " << b * 10 << " s";
    }
}

}  // namespace
