#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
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

constexpr int kStreamSeconds = 25;
// A playout delay of 3 s rides out a sanitizer-built decoder's slow moments on a loaded machine.
constexpr double kEndToEndDelaySeconds = 3.0;
constexpr size_t kSkipAfterStart = 2 * 192000;  // the output's start-up alignment
constexpr size_t kAnalysed = 20 * 192000;

// The stream goes to the decoder through a relay paced by the sound card's clock (see CardPacedRelay):
// paced by the card, the stream keeps the card's rate, as a stream locked to the station's clock would.

// User plus system CPU seconds of a process so far.
double cpuSeconds(pid_t pid) {
    return audiotest::readTaskStat("/proc/" + std::to_string(pid) + "/stat").cpuSeconds;
}

// One run for every check below: sonmarix-streamgen's stereo programme (1 kHz left, 3 kHz right, pilot and
// RDS) through the running decoder into a JACK server; a JACK client of the test records the decoder's
// output port. The stream is of version 3, the lightest to decode: a sanitizer-built decoder has to keep
// up with the card on a loaded two-core machine.
struct Recording {
    std::vector<float> samples;
    size_t frames = 0;
    size_t start = std::string::npos;  // first sample of the analysed 20 s
    PilotTrack pilot;
    std::string failure;
};

// One attempt, with the machine's account of it: what it did to the decoder and the relay.
Recording record(audiotest::MachineWatch& machine) {
    Recording out;
    JackDummyServer server("e2e", 16384, true);
    if (!server.start()) {
        out.failure = "jackd did not come up: " + server.logTail();
        return out;
    }
    audiotest::DecoderProcess decoder(server.name, kEndToEndDelaySeconds, audiotest::kFmOutputOnJackCard);
    if (!decoder.started()) {
        out.failure = "the decoder did not start";
        return out;
    }
    machine.followDecoder(decoder.pid);
    audiotest::CardPacedRelay relay;
    decoder.collectStream(relay, {"--tones", "1000,3000", "--seconds", std::to_string(kStreamSeconds), "--version",
                                  "3", "--no-pacing", "--quiet"});
    JackRecorder recorder(server.name, static_cast<size_t>((kStreamSeconds + 6) * audiotest::kMpxRate));
    const bool connected = recorder.ok() && waitUntil([&] { return recorder.connectFrom("PortAudio"); }, audiotest::kDecoderStartStopMs);
    double cpu = 0.0;
    double wall = 0.0;
    if (connected && !relay.datagrams.empty()) {
        const double cpuBefore = cpuSeconds(decoder.pid);
        const auto before = std::chrono::steady_clock::now();
        const std::atomic<bool> keepGoing{true};
        if (!relay.play(decoder.port, kStreamSeconds, audiotest::kMpxRate,
                        [&] { return static_cast<int64_t>(recorder.framesRecorded()); }, keepGoing)) {
            out.failure = decoder.failureReport("the sound card stopped: " + recorder.run().describe(), server);
        }
        // The 25 s stream plays 3 s after it arrives: the analysed 20 s (from 2 s after its start) have
        // played once the last datagram is sent, and a moment more is recorded.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        cpu = cpuSeconds(decoder.pid) - cpuBefore;
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
        machine.noteRelay(relay.lateSeconds, decoder.port);
    }
    decoder.stop();
    if (!out.failure.empty()) {
        return out;
    }
    if (!connected) {
        out.failure = decoder.failureReport("the decoder's PortAudio port never appeared", server);
        return out;
    }
    if (relay.datagrams.empty()) {
        out.failure = "sonmarix-streamgen sent nothing";
        return out;
    }
    std::printf("%zu datagrams; decoder CPU: %.2f s over %.2f s of playout (%.3f s per second)\n",
                relay.datagrams.size(), cpu, wall, cpu / wall);
    out.frames = recorder.framesRecorded();
    out.samples.assign(recorder.samples().begin(), recorder.samples().begin() + static_cast<long>(out.frames));
    decoder.printWarnings();
    // The programme starts with the first 0.1 s that holds its 1 kHz tone.
    for (size_t b = 0; b + 19200 <= out.frames; b += 19200) {
        const PilotTrack probe = audiotest::trackPilot(out.samples, b, 10);
        const audiotest::StereoTones tones = audiotest::decodeStereo(out.samples, probe, 0);
        if (tones.left1k > 0.05) {
            out.start = b + kSkipAfterStart;
            break;
        }
    }
    if (out.start == std::string::npos || out.start + kAnalysed > out.frames) {
        out.failure = "too little programme recorded: " + std::to_string(out.frames) + " frames";
        out.start = std::string::npos;
        return out;
    }
    std::printf("programme analysed from %.2f s of the recording\n", static_cast<double>(out.start) / audiotest::kMpxRate);
    out.pilot = audiotest::trackPilot(out.samples, out.start, kAnalysed / PilotTrack::kBlock);
    return out;
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "real-time playout: a decoder built with ThreadSanitizer cannot keep up with the card";
#endif
    }
};

// The three checks of one recording. A decoder that keeps the card fed passes them; one that the
// machine kept from running for most of its delay cannot, and that attempt is made again.
void checkRecording(const Recording& recording) {
    ASSERT_TRUE(recording.failure.empty()) << recording.failure;
    {
        // The pilot in every 10 ms block over 20 s: at its level, at 19 kHz within what the speed control
        // may stretch it, and with a continuous phase: a lost or repeated sample anywhere would turn it.
        SCOPED_TRACE("pilot");
        const audiotest::PilotSummary s = audiotest::summarisePilot(recording.pilot);
        std::printf("pilot level %.4f..%.4f, largest frequency offset %.2f Hz, largest phase turn %.4f rad\n",
                    s.lowest, s.highest, s.worstOffset, s.worstTurn);
        EXPECT_GT(s.lowest, audiotest::kPilotLevelLow);
        EXPECT_LT(s.highest, audiotest::kPilotLevelHigh);
        EXPECT_LT(s.worstOffset, audiotest::kPilotOffsetLimitHz);
        EXPECT_LT(s.worstTurn, audiotest::kPhaseTurnLimit);
    }
    {
        // Decoding the recording as a stereo receiver does, with the subcarrier at twice the pilot's phase:
        // the 1 kHz tone comes out left only and the 3 kHz tone right only, in every 0.1 s of the 20 s. A
        // pilot whose phase had moved against the programme's subcarrier would leak each tone into the other
        // channel (or swap them); a gap in the programme would drop a block's tones; a pilot that slipped
        // against the programme would move its phase against the 1 kHz tone.
        SCOPED_TRACE("stereo");
        const audiotest::ProgrammeSummary s = audiotest::summariseProgramme(recording.samples, recording.pilot);
        std::printf("weakest tone %.4f, worst leak %.1f dB, pilot against the programme moved %.3f rad at most\n",
                    s.weakest, 20.0 * std::log10(s.worstLeak), s.worstLockMove);
        EXPECT_GT(s.weakest, audiotest::kToneLevelLow);
        EXPECT_LT(s.worstLeak, audiotest::kLeakLimit) << "at least 30 dB between the channels";
        EXPECT_LT(s.worstLockMove, audiotest::kLockMoveLimit);
    }
    {
        // RDS demodulated at three times the pilot's phase: the groups of the stream come through,
        // programme identification C0DE and the name SONMARIX, with nearly every group of the 20 s intact.
        SCOPED_TRACE("RDS");
        const audiotest::RdsResult rds = audiotest::decodeRds(recording.samples, recording.pilot);
        int wrongPi = 0;
        for (const auto& g : rds.groups) {
            wrongPi += g.pi != 0xC0DE ? 1 : 0;
        }
        const size_t possible = rds.bits / 104;
        std::printf("RDS: %zu bits, %zu of %zu groups, name '%s'\n", rds.bits, rds.groups.size(), possible,
                    rds.ps().c_str());
        EXPECT_EQ(wrongPi, 0);
        EXPECT_EQ(rds.ps(), "SONMARIX");
        EXPECT_GE(rds.groups.size() * 100, possible * 95);
    }
}

// One recording serves three checks; CTest runs every test in a process of its own, so they are one
// test rather than three that would each play the whole stream.
TEST_F(EndToEnd, PilotStereoAndRdsComeThroughTheSoundCard) {
    audiotest::judgeUnspoiled(kEndToEndDelaySeconds, [](audiotest::MachineWatch& machine) { checkRecording(record(machine)); });
}

}  // namespace
