#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "AudioTestSupport.h"
#include "DecoderProcess.h"
#include "http/HttpTestClient.h"

namespace {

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

}  // namespace
