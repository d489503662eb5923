#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "AudioTestSupport.h"
#include "DecoderProcess.h"
#include "JackRecorder.h"
#include "http/HttpTestClient.h"
#include "log/SonmarixInstanceConfig.h"

namespace {

constexpr double kRelistCardRate = 192000.0;

// The "playing now" status (11715) as the remote control reads it, or -1.
int shownPlayingNow(int webPort) {
    const std::string reply = httptest::request(webPort, "/json-1/{\"11715\":{}}");
    const std::string field = "\"value\": \"";
    const size_t at = reply.find(field);
    return at == std::string::npos ? -1 : std::atoi(reply.c_str() + at + field.size());
}

// A sound server started after the decoder: the running decoder's device choice, which found no card at
// its start, offers the server's card once browsers keep asking for updates.
TEST(DeviceListRefresh, ASoundServerStartedAfterTheDecoderIsOffered) {
    audiotest::JackDummyServer server("relist", 8192, true);  // named now, started later
    audiotest::DecoderProcess decoder(server.name, 1.0);
    const int webPort = decoder.webPort;
    ASSERT_TRUE(decoder.started());
    const std::string choice = "AddEnum(9048,";
    auto deviceChoice = [&] {
        const std::string script = httptest::request(webPort, "/objects.js");
        const size_t at = script.find(choice);
        return at == std::string::npos ? std::string() : script.substr(at, script.find(';', at) - at);
    };
    ASSERT_TRUE(audiotest::waitUntil([&] { return !deviceChoice().empty(); }, 60000)) << decoder.outputTail();
    ASSERT_NE(deviceChoice().find("No sound cards found"), std::string::npos) << deviceChoice();

    ASSERT_TRUE(server.start()) << server.logTail();
    // A browser's update requests: the list is taken again within its interval of the server's start.
    const bool offered = audiotest::waitUntil(
        [&] {
            (void)httptest::request(webPort, "/json-1/{\"9048\":{}}");
            return deviceChoice().find("(JACK Audio Connection Kit)") != std::string::npos;
        },
        60000);
    EXPECT_TRUE(offered) << deviceChoice() << "\n" << decoder.outputTail();
    EXPECT_TRUE(audiotest::waitUntil([&] { return decoder.countLines("Sound cards found: 1 offered") == 1; }, 10000))
        << decoder.outputTail();
}

// The order a machine's boot gives: the settings name the JACK server's card and the decoder starts before
// the server. With no browser asking for anything, the decoder keeps looking for the card and plays on it
// soon after the server is up; while the server is absent it does not blame the memory, and the stream
// that arrives meanwhile is not shown as played: the card is shown as not found.
TEST(DeviceListRefresh, ANamedCardWhoseServerStartsAfterTheDecoderPlaysWithoutABrowser) {
    audiotest::JackDummyServer server("named", 8192, true);  // named now, started later
    audiotest::DecoderProcess decoder(server.name, 1.0,
                                      "[FM output sound card]\nDevice ID=system (JACK Audio Connection Kit)\n");
    ASSERT_TRUE(decoder.started());
    // Up and running without the card, then the server comes about 3 s later.
    ASSERT_TRUE(audiotest::waitUntil([&] { return decoder.countLines("No sound card is chosen") > 0; }, 60000))
        << decoder.outputTail();
    const pid_t sender = decoder.spawnBeside({SONMARIX_STREAMGEN_PATH, "--port", std::to_string(decoder.port),
                                              "--tones", "1000,400", "--seconds", "60"},
                                             "streamgen.out");
    ASSERT_NE(sender, 0);
    ASSERT_TRUE(audiotest::waitUntil([&] { return decoder.countLines("Receiving packets") > 0; }, 15000))
        << decoder.outputTail();
    // Asked again while a loaded machine keeps the web server from answering in time.
    EXPECT_TRUE(audiotest::waitUntil([&] { return shownPlayingNow(decoder.webPort) != -1; }, 15000));
    EXPECT_EQ(shownPlayingNow(decoder.webPort), kPlayingNowCardNotFound);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(server.start()) << server.logTail();
    const auto serverUp = std::chrono::steady_clock::now();

    audiotest::JackRecorder recorder(server.name, static_cast<size_t>(20 * kRelistCardRate));
    ASSERT_TRUE(recorder.ok());
    const bool connected = audiotest::waitUntil([&] { return recorder.connectFrom("PortAudio"); }, 15000);
    ASSERT_TRUE(connected) << decoder.failureReport("the decoder's card was not open 15 s after the server started",
                                                    server);
    // Playing: the card's callbacks run and fill the recorder for a second of the card's time.
    const size_t before = recorder.framesRecorded();
    const bool plays = audiotest::waitUntil(
        [&] { return recorder.framesRecorded() > before + static_cast<size_t>(kRelistCardRate); }, 15000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - serverUp).count();
    EXPECT_TRUE(plays) << decoder.failureReport("the card opened but does not play", server);
    std::printf("the named card played %.1f s after its server started\n", seconds);
    EXPECT_TRUE(audiotest::waitUntil([&] { return shownPlayingNow(decoder.webPort) == 1; }, 5000))
        << "the card plays the stream, and is shown as " << shownPlayingNow(decoder.webPort);
    kill(sender, SIGTERM);
    waitpid(sender, nullptr, 0);
    EXPECT_LT(seconds, 15.0) << decoder.outputTail();
    EXPECT_EQ(decoder.countLines("Insufficient memory"), 0) << decoder.outputTail();
}

}  // namespace
