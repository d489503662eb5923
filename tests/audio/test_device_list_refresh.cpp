#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "AudioTestSupport.h"
#include "DecoderProcess.h"
#include "JackRecorder.h"
#include "http/HttpTestClient.h"

namespace {

constexpr double kRelistCardRate = 192000.0;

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
// soon after the server is up; while the server is absent it does not blame the memory.
TEST(DeviceListRefresh, ANamedCardWhoseServerStartsAfterTheDecoderPlaysWithoutABrowser) {
    audiotest::JackDummyServer server("named", 8192, true);  // named now, started later
    audiotest::DecoderProcess decoder(server.name, 1.0,
                                      "[FM output sound card]\nDevice ID=system (JACK Audio Connection Kit)\n");
    ASSERT_TRUE(decoder.started());
    // Up and running without the card, then the server comes about 3 s later.
    ASSERT_TRUE(audiotest::waitUntil([&] { return decoder.countLines("No sound card is chosen") > 0; }, 60000))
        << decoder.outputTail();
    std::this_thread::sleep_for(std::chrono::seconds(3));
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
    EXPECT_LT(seconds, 15.0) << decoder.outputTail();
    EXPECT_EQ(decoder.countLines("Insufficient memory"), 0) << decoder.outputTail();
}

}  // namespace
