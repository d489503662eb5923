// A stream protected with another key than the decoder's, from a live sonmarix-streamgen into a real
// decoder: what the decoder says of it, read through the JSON interface as the GUIs read it.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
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

// "Active hash" as the GUIs show it: the key in use, and a key that waits for the encoder, by their last
// four digits.
std::string activeHash(const audiotest::DecoderProcess& decoder) {
    return audiotest::jsonValue(audiotest::httpGet(decoder.webPort, "/json-1/{\"5350\":{}}"), 5350);
}

// The station plays under key B and the operator has activated key C, which waits for the encoder. A stop
// and a start of the decoder keep both: the stream under B plays on, and the encoder's move to C is
// followed. In between the encoder starts again under a key that is neither (X): nothing of it takes C into
// use, nor is told as a bitstream error; once X stops, what said that the datagrams do not decrypt goes
// while the outage stays; and the stream's return counts every datagram of X.
TEST(KeyMismatch, TheKeyInUseAndTheKeyWaitingOutlastARestart) {
    const std::string keyB = kEncoderKey;
    const std::string keyC = "a1b2c3d4e5f60718293a4b5c6d7e1100";
    const std::string keyX = kDecoderKey;
    const std::string bInUse = std::string(28, '*') + "eeff";
    const std::string bInUseCWaiting = "****eeff (next ****1100 waiting)";
    audiotest::DecoderProcess decoder("none", 1.0, "Password protect stream=1\nStream hash key=" + keyB + "\n");
    ASSERT_TRUE(decoder.started());
    const auto encoder = [&](const std::string& key, std::vector<std::string> more) {
        // A programme the codec decodes, so that any bitstream error told is one of the datagrams.
        std::vector<std::string> args = {SONMARIX_STREAMGEN_PATH, "--port", std::to_string(decoder.port), "--key", key,
                                         "--version", "3", "--tones", "440,880", "--quiet"};
        args.insert(args.end(), more.begin(), more.end());
        return decoder.spawnBeside(args, "streamgen.out");
    };
    // Each start: first the web interface, then what it says of the stream.
    const auto answers = [&] { return waitUntil([&] { return streamStatus(decoder) != -1; }, audiotest::kDecoderStartStopMs); };
    ASSERT_TRUE(answers()) << decoder.outputTail();
    audiotest::ChildGuard underB(encoder(keyB, {"--seconds", "600"}));
    ASSERT_TRUE(waitUntil([&] { return streamStatus(decoder) == kReceiving && activeHash(decoder) == bInUse; }, 15000))
        << "status " << streamStatus(decoder) << ", active hash " << activeHash(decoder) << "\n" << decoder.outputTail();
    audiotest::httpGet(decoder.webPort, "/json-1/{\"11286\":{\"new_value\":\"" + keyC + "\"},\"11287\":{}}");
    ASSERT_TRUE(waitUntil([&] { return activeHash(decoder) == bInUseCWaiting; }, 10000)) << activeHash(decoder);

    // The stop saves the change; the file keeps the key in use beside the new one.
    decoder.stop();
    std::stringstream saved;
    saved << std::ifstream(decoder.settingsPath()).rdbuf();
    EXPECT_NE(saved.str().find("\nStream hash key=" + keyC + "\n"), std::string::npos) << saved.str();
    EXPECT_NE(saved.str().find("\nStream hash key in use=" + keyB + "\n"), std::string::npos) << saved.str();
    decoder.start();
    ASSERT_TRUE(answers()) << decoder.outputTail();
    ASSERT_TRUE(waitUntil([&] { return streamStatus(decoder) == kReceiving && activeHash(decoder) == bInUseCWaiting; }, 15000))
        << "status " << streamStatus(decoder) << ", active hash " << activeHash(decoder) << "\n" << decoder.outputTail();

    // The encoder starts again under X, three times as fast as a stream: 1,500 datagrams in about 5 s, of
    // which a dozen meet the check by chance under B or C.
    underB.end();
    audiotest::ChildGuard underX(encoder(keyX, {"--packets", "1500", "--speed", "3", "--start-timestamp", "1000000000"}));
    std::set<std::string> shown;
    bool toldMismatch = false;
    ASSERT_TRUE(waitUntil(
        [&] {
            shown.insert(activeHash(decoder));
            toldMismatch = toldMismatch || !audiotest::notificationsWith(decoder.webPort, kMismatchNote).empty();
            return testsupport::waitForProcessExit(underX.pid, std::chrono::seconds(0)) != -1;
        },
        30000));
    underX.release();
    EXPECT_EQ(shown, std::set<std::string>{bInUseCWaiting}) << "a datagram under another key took C into use";
    ASSERT_TRUE(waitUntil([&] { return !audiotest::notificationsWith(decoder.webPort, "Receiving no Sonmarix packets").empty(); },
                          15000));
    EXPECT_TRUE(toldMismatch || !audiotest::notificationsWith(decoder.webPort, kMismatchNote).empty());
    EXPECT_TRUE(waitUntil([&] { return audiotest::notificationsWith(decoder.webPort, kMismatchNote).empty(); }, 8000))
        << "told after the datagrams under another key stopped\n" << decoder.outputTail(3000);
    EXPECT_EQ(streamStatus(decoder), kNoPackets);
    EXPECT_FALSE(audiotest::notificationsWith(decoder.webPort, "Receiving no Sonmarix packets").empty());
    EXPECT_TRUE(audiotest::notificationsWith(decoder.webPort, "Bitstream error").empty()) << decoder.outputTail(3000);

    // The encoder moves to C: followed, and its return counts the datagrams under X.
    audiotest::ChildGuard underC(encoder(keyC, {"--seconds", "600"}));
    ASSERT_TRUE(waitUntil([&] { return streamStatus(decoder) == kReceiving && activeHash(decoder) == std::string(28, '*') + "1100"; }, 15000))
        << "status " << streamStatus(decoder) << ", active hash " << activeHash(decoder) << "\n" << decoder.outputTail(3000);
    const auto back = audiotest::notificationsWith(decoder.webPort, "Stream is back");
    ASSERT_EQ(back.size(), 1u);
    std::smatch count;
    ASSERT_TRUE(std::regex_search(back[0], count, std::regex("received ([0-9]+) undecodable"))) << back[0];
    EXPECT_GE(std::stoi(count[1]), 1450) << back[0];
    EXPECT_LE(std::stoi(count[1]), 1500) << back[0];
}

// The station plays under key K, and a stop saves K alone (nothing waits). The decoder starts again while
// the stream is down, and the operator activates key C on every decoder before the encoder moves, as keys
// are changed: C waits beside K, the key the start read. The stream under K comes back and plays within
// seconds; no datagram of it that meets C's check by chance makes C the key in use. Through the JSON
// interface a refused text reads as the GUIs read it, in the reply of the press that refused it. Then K
// itself, typed in upper case, is activated: it is the key in use, nothing waits, and the file keeps K once.
TEST(KeyMismatch, AKeyActivatedWhileTheStreamIsDownWaitsBesideTheKeyTheStartRead) {
    const std::string keyK = kEncoderKey;
    const std::string keyC = "a1b2c3d4e5f60718293a4b5c6d7e1100";
    const std::string kInUse = std::string(28, '*') + "eeff";
    const std::string kInUseCWaiting = "****eeff (next ****1100 waiting)";
    audiotest::DecoderProcess decoder("none", 1.0, "Password protect stream=1\nStream hash key=" + keyK + "\n");
    ASSERT_TRUE(decoder.started());
    const auto encoderUnderK = [&] {
        return decoder.spawnBeside({SONMARIX_STREAMGEN_PATH, "--port", std::to_string(decoder.port), "--key", keyK,
                                    "--version", "3", "--tones", "440,880", "--seconds", "600", "--quiet"},
                                   "streamgen.out");
    };
    const auto answers = [&] { return waitUntil([&] { return streamStatus(decoder) != -1; }, audiotest::kDecoderStartStopMs); };
    const auto press = [&](const std::string& text) {
        return audiotest::httpGet(decoder.webPort, "/json-1/{\"11286\":{\"new_value\":\"" + text + "\"},\"11287\":{}}");
    };
    const auto savedFile = [&] {
        std::stringstream saved;
        saved << std::ifstream(decoder.settingsPath()).rdbuf();
        return saved.str();
    };
    ASSERT_TRUE(answers()) << decoder.outputTail();
    {
        audiotest::ChildGuard underK(encoderUnderK());
        ASSERT_TRUE(waitUntil([&] { return streamStatus(decoder) == kReceiving && activeHash(decoder) == kInUse; }, 15000))
            << "status " << streamStatus(decoder) << ", active hash " << activeHash(decoder) << "\n" << decoder.outputTail();
    }
    decoder.stop();
    ASSERT_EQ(savedFile().find("Stream hash key in use"), std::string::npos) << savedFile();
    decoder.start();
    ASSERT_TRUE(answers()) << decoder.outputTail();
    EXPECT_TRUE(waitUntil([&] { return activeHash(decoder) == kInUse; }, 10000))
        << "the key the start read is not the key in use: " << activeHash(decoder);

    const std::string refused = press(keyC + "g");
    EXPECT_EQ(audiotest::jsonValue(refused, 11286), "Not taken: character 33 is not a hexadecimal digit (0-9, a-f)")
        << refused;
    press(keyC);
    ASSERT_TRUE(waitUntil([&] { return activeHash(decoder) == kInUseCWaiting; }, 10000)) << activeHash(decoder);

    // The stream is back under K: received, and C waits all along. Judged for a while after the stream is
    // received: about one datagram in 256 meets C's check by chance.
    audiotest::ChildGuard underK(encoderUnderK());
    std::set<std::string> shown;
    EXPECT_TRUE(waitUntil(
        [&] {
            shown.insert(activeHash(decoder));
            return streamStatus(decoder) == kReceiving;
        },
        15000))
        << "the stream under the key the start read does not play: status " << streamStatus(decoder)
        << ", active hash " << activeHash(decoder) << "\n" << decoder.outputTail(3000);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        shown.insert(activeHash(decoder));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(shown, std::set<std::string>{kInUseCWaiting}) << "a datagram under K took C into use";
    EXPECT_EQ(streamStatus(decoder), kReceiving);

    // The key in use in upper case is the key in use.
    std::string upper = keyK;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    press(upper);
    EXPECT_TRUE(waitUntil([&] { return activeHash(decoder) == kInUse; }, 10000)) << activeHash(decoder);
    EXPECT_EQ(streamStatus(decoder), kReceiving);
    underK.end();
    decoder.stop();
    const std::string saved = savedFile();
    EXPECT_NE(saved.find("\nStream hash key=" + upper + "\n"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("Stream hash key in use"), std::string::npos) << saved;
}

}  // namespace
