// A stream protected with another key than the decoder's, from a live sonmarix-streamgen into a real
// decoder: what the decoder says of it, read through the JSON interface as the GUIs read it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AudioTestSupport.h"
#include "DecoderProcess.h"

namespace {

using audiotest::waitUntil;

constexpr const char* kEncoderKey = "00112233445566778899aabbccddeeff";
constexpr const char* kDecoderKey = "f0e1d2c3b4a5968778695a4b3c2d1e0f";
constexpr const char* kMismatchNote = "Stream packets do not decrypt with the stream key";
// The stream states of "Feedback: Stream status".
constexpr int kReceiving = 1;
constexpr int kNoPackets = 2;
constexpr int kDoesNotDecrypt = 3;

int streamStatus(const audiotest::DecoderProcess& decoder) {
    const std::string value = audiotest::jsonValue(audiotest::httpGet(decoder.webPort, "/json-1/{\"11714\":{}}"), 11714);
    return value.empty() ? -1 : std::atoi(value.c_str());
}

// One datagram in 256 of such a stream passes the 8-bit check by chance, with a garbage header. For 40 s the
// decoder says steadily that the datagrams do not decrypt: none of them is taken as the stream, ends an
// outage or is told as a bitstream error. The encoder's key activated, the stream is received and the
// notification that said it did not decrypt is withdrawn.
TEST(KeyMismatch, AStreamUnderAnotherKeyIsToldSteadilyAndNothingOfItIsTaken) {
    audiotest::DecoderProcess decoder("none", 1.0,
                                      std::string("Password protect stream=1\nStream hash key=") + kDecoderKey + "\n");
    ASSERT_TRUE(decoder.started());
    ASSERT_TRUE(waitUntil([&] { return streamStatus(decoder) == 0; }, 60000)) << decoder.outputTail();
    audiotest::ChildGuard encoder(decoder.spawnBeside(
        {SONMARIX_STREAMGEN_PATH, "--port", std::to_string(decoder.port), "--key", kEncoderKey, "--version", "3",
         "--seconds", "120", "--quiet"},
        "streamgen.out"));
    ASSERT_NE(encoder.pid, 0);

    // Said within a few seconds of the first datagram, and from then on without a break.
    ASSERT_TRUE(waitUntil([&] { return streamStatus(decoder) == kDoesNotDecrypt; }, 15000))
        << "status " << streamStatus(decoder) << "\n" << decoder.outputTail();
    std::set<int> seen;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (std::chrono::steady_clock::now() < until) {
        seen.insert(streamStatus(decoder));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(seen, std::set<int>{kDoesNotDecrypt}) << decoder.outputTail(4000);
    EXPECT_EQ(decoder.countLines("Receiving packets"), 0) << decoder.outputTail(4000);
    EXPECT_EQ(decoder.countLines("Reset packets agree"), 0);
    EXPECT_TRUE(audiotest::notificationsWith(decoder.webPort, "Stream is back").empty());
    EXPECT_TRUE(audiotest::notificationsWith(decoder.webPort, "Bitstream error").empty());
    EXPECT_TRUE(audiotest::notificationsWith(decoder.webPort, "Receiving no Sonmarix packets").empty());
    EXPECT_EQ(audiotest::notificationsWith(decoder.webPort, kMismatchNote).size(), 1u);

    // "New hash" and "Activate hash" in one request, as a browser sends a key typed and pressed at once.
    audiotest::httpGet(decoder.webPort, std::string("/json-1/{\"11286\":{\"new_value\":\"") + kEncoderKey +
                                            "\"},\"11287\":{}}");
    EXPECT_TRUE(waitUntil([&] { return streamStatus(decoder) == kReceiving; }, 10000))
        << "status " << streamStatus(decoder) << "\n" << decoder.outputTail(4000);
    EXPECT_TRUE(waitUntil([&] { return audiotest::notificationsWith(decoder.webPort, kMismatchNote).empty(); }, 10000))
        << "the notification stays listed while the stream decrypts: "
        << audiotest::httpGet(decoder.webPort, "/json-1/{\"11086\":{}}") << decoder.outputTail(3000);
    EXPECT_NE(streamStatus(decoder), kNoPackets);
}

}  // namespace
