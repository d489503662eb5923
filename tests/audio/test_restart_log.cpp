#include <gtest/gtest.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "AudioTestSupport.h"
#include "DecoderProcess.h"
#include "JackRecorder.h"
#include "StationClockRelay.h"

// What the log says about a sound card that is lost and comes back while the stream plays on.
namespace {

using audiotest::JackDummyServer;
using audiotest::JackRecorder;
using audiotest::StationClockRelay;
using audiotest::waitUntil;

size_t frames(double seconds) { return static_cast<size_t>(seconds * audiotest::kMpxRate); }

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
    struct StopSender {
        std::atomic<bool>& keepGoing;
        std::thread& sender;
        ~StopSender() {
            keepGoing = false;
            sender.join();
        }
    } stopSender{keepGoing, sender};

    ASSERT_TRUE(waitUntil([&] { return decoder.countLines("Receiving packets") > 0; }, 15000)) << decoder.outputTail();
    // The buffer fills to its delay and plays.
    const size_t receiving = recorder->framesRecorded();
    ASSERT_TRUE(waitUntil([&] { return recorder->framesRecorded() > receiving + frames(12.0); }, 72000))
        << decoder.failureReport("the card stopped before the kill", server);

    // A stream that was there before the card's first callback has placed the reader once already.
    const int placedBefore = decoder.countLines("reading one delay behind the stream again");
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
    EXPECT_EQ(decoder.countLines("of the stream were skipped") - placedBefore, 1) << decoder.outputTail();
    EXPECT_EQ(decoder.countLines("output stream overwritten"), 0) << decoder.outputTail(4000);
}

}  // namespace
