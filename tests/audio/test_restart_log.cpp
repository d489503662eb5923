#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AudioTestSupport.h"
#include "DecoderProcess.h"
#include "JackRecorder.h"
#include "MachineWatch.h"
#include "MultiplexAnalysis.h"
#include "StationClockRelay.h"

// What the log says about a sound card that is lost and comes back while the stream plays on.
namespace {

using audiotest::JackDummyServer;
using audiotest::JackRecorder;
using audiotest::StationClockRelay;
using audiotest::waitUntil;

size_t frames(double seconds) { return static_cast<size_t>(seconds * audiotest::kMpxRate); }

// The stream status the GUIs show, from the JSON interface: 1 receiving, 2 no packets (0 nothing yet).
int shownStreamStatus(const audiotest::DecoderProcess& decoder) {
    const std::string value = audiotest::jsonValue(audiotest::httpGet(decoder.webPort, "/json-1/{\"11714\":{}}"), 11714);
    return value.empty() ? -1 : std::atoi(value.c_str());
}

// A live sonmarix-streamgen, ended (if it has not ended of itself) on every way out of the test.
struct LiveEncoder {
    pid_t pid = 0;
    LiveEncoder(audiotest::DecoderProcess& decoder, int64_t startTimestamp, int seconds, const std::string& tones) {
        pid = decoder.spawnBeside({SONMARIX_STREAMGEN_PATH, "--port", std::to_string(decoder.port), "--tones", tones,
                                   "--version", "3", "--quiet", "--start-timestamp", std::to_string(startTimestamp),
                                   "--seconds", std::to_string(seconds)},
                                  "streamgen-" + std::to_string(startTimestamp) + ".out");
    }
    ~LiveEncoder() {
        if (pid != 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    // Waits (at most limitMs) for the encoder to end of itself after its seconds.
    bool ended(int limitMs) {
        const bool done = waitUntil([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, limitMs);
        if (done) {
            pid = 0;
        }
        return done;
    }
};

// The sound server is killed at a 10 s delay while the stream plays, and started again a second later.
// While the card is away the stream fills the buffer and then laps the reader that stands still; the
// card that comes back reads one delay behind the stream, and the next 10 s of the stream are written
// over the entries it skipped. None of that loses audio still to be played: the log says once what was
// skipped, and no overflow.
// The stream comes on the station's clock: the card's frames while it plays and the wall clock while its
// server is away. A loaded machine slows the dummy card by tens of per cent, which no station's card
// does; a stream on the wall clock would then overrun a buffer that plays too slowly, which says nothing
// of the restart.
TEST(RestartLog, ACardBackAfterARestartSaysWhatItSkippedAndNoOverflow) {
    const double streamSeconds = audiotest::wholeRowSets(120.0);
    JackDummyServer server("restartlog", 8192, true);
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    audiotest::DecoderProcess decoder(server.name, 10.0, audiotest::kFmOutputOnJackCard);
    ASSERT_TRUE(decoder.started());
    audiotest::CardPacedRelay stream;
    ASSERT_TRUE(decoder.collectStream(stream, audiotest::stationStream(streamSeconds))) << "sonmarix-streamgen sent nothing";
    auto recorder = std::make_unique<JackRecorder>(server.name, frames(60.0));
    if (!recorder->ok() || !waitUntil([&] { return recorder->connectFrom("PortAudio"); }, audiotest::kDecoderStartStopMs)) {
        FAIL() << decoder.failureReport("the decoder's card never opened", server);
    }

    // The relay's clock: the recorder's frames, continued by the one that records after the restart.
    audiotest::CardClock clock(recorder.get());
    const auto cardFrames = [&] { return clock.frames(); };
    std::atomic<bool> keepGoing{true};
    std::atomic<bool> cardAway{false};
    StationClockRelay relay;
    std::thread sender(
        [&] { relay.play(stream, decoder.port, streamSeconds, {}, cardFrames, keepGoing, nullptr, &cardAway); });
    audiotest::StopRelayOnExit stopSender{keepGoing, sender};

    ASSERT_TRUE(waitUntil([&] { return decoder.countLines("Receiving packets") > 0; }, 15000)) << decoder.outputTail();
    // The buffer fills to its delay and plays.
    const size_t receiving = recorder->framesRecorded();
    ASSERT_TRUE(waitUntil([&] { return recorder->framesRecorded() > receiving + frames(12.0); }, 72000))
        << decoder.failureReport("the card stopped before the kill", server);

    // A stream that was there before the card's first callback has placed the reader once already.
    const int placedBefore = decoder.countLines("reading one delay behind the stream again");
    const int skipsBefore = decoder.placementSkipsTold();
    // The test's own client goes first: one left on a killed server keeps the next from starting.
    std::printf("before the kill: %s\n", recorder->run().describe().c_str());
    clock.leave();
    cardAway = true;
    recorder.reset();
    server.kill();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(server.start()) << "jackd did not come up again: " << server.logTail();
    recorder = std::make_unique<JackRecorder>(server.name, frames(60.0));
    if (!recorder->ok() || !waitUntil([&] { return recorder->connectFrom("PortAudio"); }, 120000)) {
        FAIL() << decoder.failureReport("the decoder did not open the card again", server);
    }
    const size_t back = recorder->framesRecorded();
    clock.follow(*recorder, back);
    cardAway = false;
    const auto placements = [&] { return decoder.countLines("reading one delay behind the stream again") - placedBefore; };
    EXPECT_TRUE(waitUntil([&] { return placements() > 0; }, 10000)) << decoder.outputTail();
    // The writer comes to the skipped entries within one delay of the card's return, and is past them
    // within two.
    const bool played = waitUntil([&] { return recorder->framesRecorded() > back + frames(22.0); }, 82000);
    const audiotest::SocketQueue socket = audiotest::streamSocket(decoder.port);
    std::printf("after the restart: %s; the decoder's stream socket holds %lu bytes unread, %lu datagrams dropped\n",
                recorder->run().describe().c_str(), socket.unread, socket.drops);
    keepGoing = false;
    ASSERT_TRUE(played) << decoder.failureReport("the card stopped after the restart", server);
    decoder.printWarnings();
    std::ifstream log(decoder.outputPath());
    for (std::string line; std::getline(log, line);) {
        if (line.find("Sound card started") != std::string::npos) {
            std::printf("decoder: %s\n", line.c_str());
        }
    }
    // Said once, with what was skipped (nothing, where the reader went back among played entries).
    EXPECT_EQ(placements(), 1) << decoder.outputTail();
    EXPECT_EQ(decoder.placementSkipsTold() - skipsBefore, 1) << decoder.outputTail();
    EXPECT_EQ(decoder.countLines("output stream overwritten"), 0) << decoder.outputTail(4000);
}

// The encoder stands at ten minutes of stream time (or at a few seconds, for a card that never opened),
// stops, and starts again from timestamp 0 while no card reads: its sound server was killed, or there
// never was one. The reception follows the restarted stream as it does with a card: the stream status
// turns back to receiving with the new stream's first packets, none of them counted as undecodable or
// arriving too late, and the card that comes back plays the new programme at once.
TEST(RestartLog, AnEncoderThatRestartsWhileNoCardReadsIsFollowedAtOnce) {
    constexpr double kDelaySeconds = 3.0;
    const struct {
        const char* name;
        bool cardBefore;
        int64_t firstStart;
    } cases[] = {{"the card's sound server killed", true, 600 * 192000}, {"no card at all", false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A decoder that the machine keeps from a CPU for most of its delay underflows the card whatever
        // it does: such a run is made again, and a failure where the decoder had its CPU stands.
        audiotest::judgeUnspoiled(kDelaySeconds, [&](audiotest::MachineWatch& machine) {
        JackDummyServer server(c.cardBefore ? "restartlost" : "restartnone", 8192, true);
        if (c.cardBefore) {
            ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
        }
        audiotest::DecoderProcess decoder(server.name, kDelaySeconds, audiotest::kFmOutputOnJackCard);
        ASSERT_TRUE(decoder.started());
        machine.followDecoder(decoder.pid);
        std::unique_ptr<JackRecorder> recorder;
        if (c.cardBefore) {
            recorder = std::make_unique<JackRecorder>(server.name, frames(30.0));
            if (!recorder->ok() || !waitUntil([&] { return recorder->connectFrom("PortAudio"); }, audiotest::kDecoderStartStopMs)) {
                FAIL() << decoder.failureReport("the decoder's card never opened", server);
            }
        }
        // The first run's programme is another than the second's, so that the card is heard to play the
        // second.
        LiveEncoder first(decoder, c.firstStart, 8, "500,5000");
        ASSERT_NE(first.pid, 0);
        ASSERT_TRUE(waitUntil([&] { return decoder.countLines("Receiving packets") > 0; }, 20000)) << decoder.outputTail();
        if (c.cardBefore) {
            ASSERT_TRUE(waitUntil([&] { return recorder->framesRecorded() > frames(kDelaySeconds + 1.0); }, 30000))
                << decoder.failureReport("the card did not play the first run", server);
            recorder.reset();  // the test's own client goes first: one left on a killed server blocks the next
            server.kill();
        }
        ASSERT_TRUE(first.ended(60000)) << "the first run did not end";
        ASSERT_TRUE(waitUntil([&] { return shownStreamStatus(decoder) == 2; }, 20000))
            << "the outage was not shown: " << shownStreamStatus(decoder) << "\n" << decoder.outputTail();
        const int lateBefore = decoder.countLines("ms too late");

        LiveEncoder second(decoder, 0, 120, "1000,3000");
        ASSERT_NE(second.pid, 0);
        // The restarted encoder's first packet is a reset packet: it is followed with it, within the
        // decoder's take-up of a packet on a loaded machine.
        EXPECT_TRUE(waitUntil([&] { return shownStreamStatus(decoder) == 1; }, 10000))
            << "the restarted stream is not shown as received: " << shownStreamStatus(decoder) << "\n"
            << decoder.outputTail(3000, true);
        std::vector<std::string> back;
        EXPECT_TRUE(waitUntil([&] { return !(back = audiotest::notificationsWith(decoder.webPort, "Stream is back")).empty(); }, 10000));
        for (const std::string& text : back) {
            EXPECT_NE(text.find("(received 0 undecodable packets in the meantime)"), std::string::npos) << text;
        }
        EXPECT_EQ(decoder.countLines("ms too late"), lateBefore) << decoder.outputTail(3000, true);
        EXPECT_EQ(decoder.countLines("(received 0 undecodable packets in the meantime)"), 1) << decoder.outputTail(3000, true);

#if defined(__SANITIZE_THREAD__)
        return;  // real-time playout: a decoder built with ThreadSanitizer cannot keep up with the card
#endif
        // The card comes (back) once the restarted stream has filled one delay: it plays the restarted
        // programme from its first reads on.
        std::this_thread::sleep_for(std::chrono::duration<double>(kDelaySeconds + 1.0));
        ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
        recorder = std::make_unique<JackRecorder>(server.name, frames(30.0));
        if (!recorder->ok() || !waitUntil([&] { return recorder->connectFrom("PortAudio"); }, 120000)) {
            FAIL() << decoder.failureReport("the decoder did not open the card", server);
        }
        ASSERT_TRUE(waitUntil([&] { return recorder->firstConnectedFrame() != JackRecorder::kNotConnected; }, 30000));
        const size_t connected = recorder->firstConnectedFrame();
        ASSERT_TRUE(waitUntil([&] { return recorder->framesRecorded() > connected + frames(5.0); }, 60000))
            << decoder.failureReport("the card stopped after it came", server);
        const std::vector<float> samples(recorder->samples().begin(),
                                         recorder->samples().begin() + static_cast<long>(connected + frames(5.0)));
        // Judged from a moment after the card's first sample, for two seconds: the output chain takes up
        // to a second to hand the buffer's samples on (measured 0.5 s, with a sanitizer build).
        const auto sounding = std::find_if(samples.begin() + static_cast<long>(connected), samples.end(),
                                           [](float x) { return std::fabs(x) > 1e-3f; });
        ASSERT_LT(sounding - samples.begin(), static_cast<long>(connected + frames(2.5))) << "the card played nothing";
        const size_t start = static_cast<size_t>(sounding - samples.begin()) + frames(1.0);
        const audiotest::PilotTrack pilot =
            audiotest::trackPilot(samples, start, frames(2.0) / audiotest::PilotTrack::kBlock);
        double weakest = 1.0;
        for (size_t b = 0; b < 20; ++b) {
            const audiotest::StereoTones t = audiotest::decodeStereo(samples, pilot, b * 19200);
            weakest = std::min({weakest, t.left1k, t.right3k});
        }
        std::printf("the card sounded %.2f s after it was connected; weakest tone from 1 s later on: %.3f\n",
                    static_cast<double>(start - connected) / audiotest::kMpxRate - 1.0, weakest);
        EXPECT_GT(weakest, audiotest::kToneLevelLow) << "the card does not play the restarted programme\n"
                                                     << decoder.outputTail(3000, true);
        });
    }
}

}  // namespace
