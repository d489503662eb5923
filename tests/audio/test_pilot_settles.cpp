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
#include <string>
#include <thread>
#include <vector>

#include "AudioTestSupport.h"
#include "DecoderProcess.h"
#include "JackRecorder.h"
#include "MultiplexAnalysis.h"
#include "StationClockRelay.h"

// The pilot's frequency where the stream's mean rate is the card's: under arrival jitter, and after the
// sound server was killed and started again. The decoder plays into a JACK dummy server; a JACK client
// of the test records it; the datagrams go out on the card's clock (a loaded machine slows the dummy
// card by per cents, which no station's card does), and on the wall clock while the card is away.
namespace {

using audiotest::JackDummyServer;
using audiotest::JackRecorder;
using audiotest::PilotTrack;
using audiotest::StationClockRelay;
using audiotest::waitUntil;

constexpr double kSettleDelay = 1.0;
constexpr double kSettleToleranceHz = 0.5;

// The mean pilot frequency over x[from, from + seconds) from its phase at both ends, and the block's level.
struct PilotBlock {
    double offsetHz = 0.0;
    double level = 0.0;
};

PilotBlock meanPilot(const std::vector<float>& x, size_t from, double seconds) {
    const size_t blocks = static_cast<size_t>(seconds * audiotest::kMpxRate) / PilotTrack::kBlock;
    const PilotTrack track = audiotest::trackPilot(x, from, blocks);
    PilotBlock out;
    for (double a : track.amplitude) {
        out.level += a / static_cast<double>(blocks);
    }
    out.offsetHz = (track.phase.back() - track.phase.front()) / (2.0 * audiotest::kAnalysisPi) /
                   (static_cast<double>((blocks - 1) * PilotTrack::kBlock) / audiotest::kMpxRate);
    return out;
}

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

std::vector<std::string> settleProgramme(double seconds) {
    return {"--tones", "1000,3000", "--version", "3", "--no-pacing", "--quiet", "--k", "10", "--m", "3",
            "--seconds", std::to_string(seconds)};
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
// the reader's placement left was steered towards half, and the pilot sat 1 to 1.6 Hz high.
TEST_F(PilotSettles, ArrivalJitterLeavesThePilotAt19kHz) {
    constexpr double kStreamSeconds = 36.0;
    JackDummyServer server("settle", 8192, true);
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    audiotest::DecoderProcess decoder(server.name, kSettleDelay);
    ASSERT_TRUE(decoder.started());
    audiotest::CardPacedRelay stream;
    ASSERT_TRUE(decoder.collectStream(stream, settleProgramme(kStreamSeconds))) << "sonmarix-streamgen sent nothing";
    JackRecorder recorder(server.name, static_cast<size_t>((kStreamSeconds + 60.0) * audiotest::kMpxRate));
    ASSERT_TRUE(recorder.ok());
    ASSERT_TRUE(waitUntil([&] { return recorder.connectFrom("PortAudio"); }, 30000))
        << decoder.failureReport("the decoder's PortAudio port never appeared", server);
    const std::atomic<bool> keepGoing{true};
    const size_t start = recorder.framesRecorded();
    StationClockRelay relay;
    const bool played = relay.play(stream, decoder.port, kStreamSeconds, {8, 0.3, 0.030},
                                   [&] { return static_cast<int64_t>(recorder.framesRecorded()); }, keepGoing);
    const size_t end = recorder.framesRecorded();
    decoder.stop();
    ASSERT_TRUE(played) << decoder.failureReport("the sound card stopped", server);
    const std::vector<float>& x = recorder.samples();
    // The first stream seconds lie in the buffer; the speed law's mean level covers about 22 s.
    double worst = 0.0;
    for (double at = 24.0; at + 4.0 <= static_cast<double>(end - start) / audiotest::kMpxRate; at += 4.0) {
        const PilotBlock block = meanPilot(x, start + static_cast<size_t>(at * audiotest::kMpxRate), 4.0);
        std::printf("%5.1f s: pilot %+.3f Hz, level %.4f\n", at, block.offsetHz, block.level);
        EXPECT_GT(block.level, 0.08) << "the stream plays at " << at << " s";
        worst = std::max(worst, std::fabs(block.offsetHz));
    }
    printFillLines(decoder);
    decoder.printWarnings();
    EXPECT_LT(worst, kSettleToleranceHz);
}

// The sound server is killed while the stream plays and started again 10 s later. Meanwhile the stream
// went on and the writer lapped the reader; the card's first callback places the reader one delay
// behind the writer again, and the pilot is back within 0.5 Hz of 19 kHz. Before the fix the reader kept
// its old place, the buffer sat wherever the lapse left it (63 to 70 %) and the pilot at the correction's
// limit, 2 Hz high, for minutes. About two minutes: run with --gtest_also_run_disabled_tests.
TEST_F(PilotSettles, DISABLED_ThePilotSettlesAfterTheSoundServerIsKilledAndStartedAgain) {
    constexpr double kBefore = 12.0;
    constexpr double kOutage = 10.0;
    constexpr double kAfter = 60.0;
    constexpr double kStreamSeconds = kBefore + kOutage + kAfter + 20.0;
    JackDummyServer server("restart", 8192, true);
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    audiotest::DecoderProcess decoder(server.name, kSettleDelay);
    ASSERT_TRUE(decoder.started());
    audiotest::CardPacedRelay stream;
    ASSERT_TRUE(decoder.collectStream(stream, settleProgramme(kStreamSeconds))) << "sonmarix-streamgen sent nothing";
    auto before = std::make_unique<JackRecorder>(server.name, static_cast<size_t>((kBefore + 30.0) * audiotest::kMpxRate));
    ASSERT_TRUE(waitUntil([&] { return before->connectFrom("PortAudio"); }, 30000))
        << decoder.failureReport("the decoder's PortAudio port never appeared", server);

    // The relay's clock: the recorder's frames, continued by the one that records after the restart.
    std::atomic<JackRecorder*> current{before.get()};
    std::atomic<int64_t> offset{0};
    const auto cardFrames = [&] {
        const JackRecorder* recorder = current.load();
        return offset.load() + (recorder != nullptr ? static_cast<int64_t>(recorder->framesRecorded()) : 0);
    };
    const std::atomic<bool> keepGoing{true};
    std::atomic<bool> played{false};
    std::thread sender([&] {
        StationClockRelay relay;
        played = relay.play(stream, decoder.port, kStreamSeconds, {}, cardFrames, keepGoing);
    });
    std::unique_ptr<JackRecorder> after;
    size_t afterStart = 0;
    bool back = waitUntil([&] { return before->framesRecorded() > kBefore * audiotest::kMpxRate; },
                          static_cast<int>(kBefore * 1000) + 60000);
    const char* stage = "the card did not play before the kill";
    if (back) {
        // The test's own client goes first: one left on a killed server keeps the next one from starting.
        offset = cardFrames();
        current = nullptr;
        before.reset();
        server.kill();
        std::this_thread::sleep_for(std::chrono::duration<double>(kOutage));
        back = server.start();
        stage = "the sound server did not start again";
    }
    const auto restarted = std::chrono::steady_clock::now();
    if (back) {
        after = std::make_unique<JackRecorder>(server.name, static_cast<size_t>((kAfter + 30.0) * audiotest::kMpxRate));
        back = after->ok() && waitUntil([&] { return after->connectFrom("PortAudio"); }, 120000);
        stage = "the decoder did not open the card again";
        std::printf("the decoder's card is back %.1f s after the server's restart\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count());
    }
    if (back) {
        afterStart = after->framesRecorded();
        offset = cardFrames() - static_cast<int64_t>(afterStart);
        current = after.get();
        back = waitUntil([&] { return after->framesRecorded() > afterStart + kAfter * audiotest::kMpxRate; },
                         static_cast<int>(kAfter * 1000) + 60000);
        stage = "the card stopped after the restart";
    }
    const size_t afterEnd = after ? after->framesRecorded() : 0;
    decoder.stop();
    sender.join();
    ASSERT_TRUE(back) << decoder.failureReport(stage, server);
    (void)played;
    const double recorded = static_cast<double>(afterEnd - afterStart) / audiotest::kMpxRate;
    std::printf("recorded %.1f s after the restart\n", recorded);
    printFillLines(decoder);
    const std::vector<float>& x = after->samples();
    std::vector<double> offsets;
    for (double at = 0.0; at + 10.0 <= recorded; at += 10.0) {
        const PilotBlock block = meanPilot(x, afterStart + static_cast<size_t>(at * audiotest::kMpxRate), 10.0);
        std::printf("%5.1f s after the restart: pilot %+.3f Hz, level %.4f\n", at, block.offsetHz, block.level);
        offsets.push_back(block.offsetHz);
    }
    decoder.printWarnings();
    ASSERT_GE(offsets.size(), 5u);
    // Within a minute: the blocks from 30 s on.
    for (size_t b = 3; b < offsets.size(); ++b) {
        EXPECT_LT(std::fabs(offsets[b]), kSettleToleranceHz) << "block from " << b * 10 << " s";
    }
    EXPECT_GE(decoder.countLines("reading one delay behind the stream again"), 1);
}

}  // namespace
