#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "AudioTestSupport.h"
#include "DecoderProcess.h"
#include "JackRecorder.h"

// What the log says about a sound card that is lost and comes back while the stream plays on.
namespace {

using audiotest::JackDummyServer;
using audiotest::JackRecorder;
using audiotest::waitUntil;

// The sound server is killed at a 10 s delay while the stream plays, and started again a second later.
// While the card is away the stream fills the buffer and then laps the reader that stands still; the
// card that comes back reads one delay behind the stream, and the next 10 s of the stream are written
// over the entries it skipped. None of that loses audio still to be played: the log says once what was
// skipped, and no overflow.
TEST(RestartLog, ACardBackAfterARestartSaysWhatItSkippedAndNoOverflow) {
    JackDummyServer server("restartlog", 8192, true);
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    audiotest::DecoderProcess decoder(server.name, 10.0);
    ASSERT_TRUE(decoder.started());
    const pid_t sender = decoder.spawnBeside({SONMARIX_STREAMGEN_PATH, "--port", std::to_string(decoder.port),
                                              "--tones", "1000,400", "--seconds", "120"},
                                             "streamgen.out");
    ASSERT_NE(sender, 0);
    const auto stopSender = [&] {
        kill(sender, SIGTERM);
        waitpid(sender, nullptr, 0);
    };
    bool open = false;
    {
        // The test's own client leaves before the kill: one left on a killed server keeps the next from
        // starting.
        JackRecorder recorder(server.name, static_cast<size_t>(2 * audiotest::kMpxRate));
        open = recorder.ok() && waitUntil([&] { return recorder.connectFrom("PortAudio"); }, 30000);
    }
    if (!open) {
        stopSender();
        FAIL() << decoder.failureReport("the decoder's card never opened", server);
    }
    ASSERT_TRUE(waitUntil([&] { return decoder.countLines("Receiving packets") > 0; }, 15000)) << decoder.outputTail();
    // The buffer fills to its delay and plays.
    std::this_thread::sleep_for(std::chrono::seconds(12));

    // A stream that was there before the card's first callback has placed the reader once already.
    const int placedBefore = decoder.countLines("reading one delay behind the stream again");
    server.kill();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!server.start()) {
        stopSender();
        FAIL() << "jackd did not come up again: " << server.logTail();
    }
    {
        JackRecorder recorder(server.name, static_cast<size_t>(2 * audiotest::kMpxRate));
        open = recorder.ok() && waitUntil([&] { return recorder.connectFrom("PortAudio"); }, 120000);
    }
    if (!open) {
        stopSender();
        FAIL() << decoder.failureReport("the decoder did not open the card again", server);
    }
    const auto back = std::chrono::steady_clock::now();
    const auto placements = [&] { return decoder.countLines("reading one delay behind the stream again") - placedBefore; };
    EXPECT_TRUE(waitUntil([&] { return placements() > 0; }, 10000)) << decoder.outputTail();
    // The writer comes to the skipped entries within one delay of the card's return, and is past them
    // within two.
    std::this_thread::sleep_until(back + std::chrono::seconds(22));
    stopSender();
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
