// A stream protected with another key than the decoder's, from a live sonmarix-streamgen into a real
// decoder: what the decoder says of it, read through the JSON interface as the GUIs read it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AudioTestSupport.h"
#include "DecoderProcess.h"
#include "MachineWatch.h"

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

// The Stream tile's readout, as both GUIs read it, follows the decoder's verdict on the datagrams within
// half a second: of the encoder's move to a key the decoder lacks, and of that key's activation. The
// bound leaves the encoder's own start and a loaded machine's polling some room besides; the verdict that
// waits for the notice takes 3 s.
TEST(KeyMismatch, TheStreamTileFollowsWhetherTheDatagramsDecrypt) {
    constexpr auto kTileBound = std::chrono::milliseconds(2000);
    audiotest::DecoderProcess decoder("none", 1.0, std::string("Password protect stream=1\nStream hash key=") + kDecoderKey + "\n");
    ASSERT_TRUE(decoder.started());
    ASSERT_TRUE(waitUntil([&] { return streamStatus(decoder) != -1; }, audiotest::kDecoderStartStopMs)) << decoder.outputTail();
    const auto encoder = [&](const char* key) {
        return decoder.spawnBeside({SONMARIX_STREAMGEN_PATH, "--port", std::to_string(decoder.port), "--key", key,
                                    "--version", "3", "--seconds", "600", "--quiet"},
                                   "streamgen.out");
    };
    audiotest::ChildGuard underDecoderKey(encoder(kDecoderKey));
    ASSERT_TRUE(waitUntil([&] { return streamStatus(decoder) == kReceiving; }, 15000)) << decoder.outputTail();
    underDecoderKey.end();
    auto moved = std::chrono::steady_clock::now();
    audiotest::ChildGuard underOtherKey(encoder(kEncoderKey));
    ASSERT_TRUE(waitUntil([&] { return streamStatus(decoder) == kDoesNotDecrypt; }, 15000)) << decoder.outputTail();
    EXPECT_LE(std::chrono::steady_clock::now() - moved, kTileBound);

    moved = std::chrono::steady_clock::now();
    audiotest::httpGet(decoder.webPort, std::string("/json-1/{\"11286\":{\"new_value\":\"") + kEncoderKey +
                                            "\"},\"11287\":{}}");
    ASSERT_TRUE(waitUntil([&] { return streamStatus(decoder) == kReceiving; }, 15000)) << decoder.outputTail();
    EXPECT_LE(std::chrono::steady_clock::now() - moved, kTileBound);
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

// The file names the key in use beside the saved key (as the autosave wrote it while the saved key waited),
// and the encoder moves to the saved key. The decoder then stops with no change from a browser to save: the
// file it leaves names the key the station moved to, alone, so the start after it has that key in use, a key
// activated next waits beside it, and the stream under the key moved to plays on.
TEST(KeyMismatch, TheKeyTheEncoderMovedToIsTheKeyInUseAfterARestart) {
    const std::string keyB = kEncoderKey;
    const std::string keyC = "a1b2c3d4e5f60718293a4b5c6d7e1100";
    const std::string keyD = "0f1e2d3c4b5a69788796a5b4c3d2d00d";
    const std::string cInUse = std::string(28, '*') + "1100";
    audiotest::DecoderProcess decoder(
        "none", 1.0, "Password protect stream=1\nStream hash key=" + keyC + "\nStream hash key in use=" + keyB + "\n");
    ASSERT_TRUE(decoder.started());
    const auto underC = [&] {
        return decoder.spawnBeside({SONMARIX_STREAMGEN_PATH, "--port", std::to_string(decoder.port), "--key", keyC,
                                    "--version", "3", "--tones", "440,880", "--seconds", "600", "--quiet"},
                                   "streamgen.out");
    };
    const auto answers = [&] { return waitUntil([&] { return streamStatus(decoder) != -1; }, audiotest::kDecoderStartStopMs); };
    ASSERT_TRUE(answers()) << decoder.outputTail();
    ASSERT_EQ(activeHash(decoder), "****eeff (next ****1100 waiting)");
    {
        audiotest::ChildGuard encoder(underC());
        ASSERT_TRUE(waitUntil(
            [&] {
                return decoder.countLines("it is the key in use from now on") == 1 && streamStatus(decoder) == kReceiving &&
                       activeHash(decoder) == cInUse;
            },
            15000))
            << "status " << streamStatus(decoder) << ", active hash " << activeHash(decoder) << "\n" << decoder.outputTail();
    }
    decoder.stop();
    std::stringstream saved;
    saved << std::ifstream(decoder.settingsPath()).rdbuf();
    EXPECT_NE(saved.str().find("\nStream hash key=" + keyC + "\n"), std::string::npos) << saved.str();
    EXPECT_EQ(saved.str().find("Stream hash key in use"), std::string::npos) << saved.str();

    decoder.start();
    ASSERT_TRUE(answers()) << decoder.outputTail();
    EXPECT_EQ(activeHash(decoder), cInUse);
    audiotest::httpGet(decoder.webPort, "/json-1/{\"11286\":{\"new_value\":\"" + keyD + "\"},\"11287\":{}}");
    const std::string cInUseDWaiting = "****1100 (next ****d00d waiting)";
    ASSERT_TRUE(waitUntil([&] { return activeHash(decoder) == cInUseDWaiting; }, 10000)) << activeHash(decoder);
    audiotest::ChildGuard encoder(underC());
    EXPECT_TRUE(waitUntil([&] { return streamStatus(decoder) == kReceiving; }, 15000))
        << "status " << streamStatus(decoder) << ", active hash " << activeHash(decoder) << "\n" << decoder.outputTail();
    EXPECT_EQ(activeHash(decoder), cInUseDWaiting);
    // The keys themselves are in the settings file only.
    for (const std::string& key : {keyB, keyC, keyD}) {
        EXPECT_EQ(decoder.countLines(key), 0) << "a stream key went to the decoder's output";
    }
}

// A crash or a power cut (SIGKILL) at each moment of a key change, each followed by a start from the files
// left behind: a fraction of a second after the reply to an activation over JSON, and after the reply to
// one that cancels the waiting key; a fraction of a second after the encoder's packets took the waiting key
// into use; and inside the save itself, held at its rename. Each start reads the keys the station played
// under: the key in use and the key that waits beside it, as "Active hash" shows them.
TEST(KeyMismatch, ACrashAtAnyMomentOfAKeyChangeLeavesTheKeysTheStationNeeds) {
    const std::string key1 = "00112233445566778899aabbccdd1111";
    const std::string key2 = "a1b2c3d4e5f60718293a4b5c6d7e2222";
    const std::string key3 = "0f1e2d3c4b5a69788796a5b4c3d23333";
    const auto alone = [](const std::string& key) { return std::string(28, '*') + key.substr(28); };
    const auto beside = [](const std::string& inUse, const std::string& next) {
        return "****" + inUse.substr(28) + " (next ****" + next.substr(28) + " waiting)";
    };
    const auto keyLine = [](const std::string& key) { return "\nStream hash key=" + key + "\n"; };
    const std::string inUseLine = "Stream hash key in use=";
    audiotest::DecoderProcess decoder("none", 1.0, "Password protect stream=1\nStream hash key=" + key1 + "\n");
    ASSERT_TRUE(decoder.started());
    const auto answers = [&] { return waitUntil([&] { return streamStatus(decoder) != -1; }, audiotest::kDecoderStartStopMs); };
    const auto activate = [&](const std::string& key) {
        audiotest::httpGet(decoder.webPort, "/json-1/{\"11286\":{\"new_value\":\"" + key + "\"},\"11287\":{}}");
    };
    // The moment of the crash is what is judged: a change the file lacks that long after the decoder said it
    // is lost to the start that follows.
    const auto crashAfter = [&](std::chrono::milliseconds bound) {
        std::this_thread::sleep_for(testsupport::widened(bound));
        decoder.crash();
    };
    const auto restarted = [&] {
        decoder.start();
        return answers();
    };
    ASSERT_TRUE(answers()) << decoder.outputTail();
    ASSERT_EQ(activeHash(decoder), alone(key1));

    // An activation, then a cancel of the key it left waiting (the key in use activated again).
    activate(key2);
    crashAfter(std::chrono::milliseconds(500));
    EXPECT_NE(decoder.settingsText().find(keyLine(key2)), std::string::npos) << decoder.settingsText();
    EXPECT_NE(decoder.settingsText().find(inUseLine + key1 + "\n"), std::string::npos) << decoder.settingsText();
    ASSERT_TRUE(restarted()) << decoder.outputTail();
    EXPECT_EQ(activeHash(decoder), beside(key1, key2));
    activate(key1);
    crashAfter(std::chrono::milliseconds(500));
    EXPECT_NE(decoder.settingsText().find(keyLine(key1)), std::string::npos) << decoder.settingsText();
    EXPECT_EQ(decoder.settingsText().find(inUseLine), std::string::npos) << decoder.settingsText();
    ASSERT_TRUE(restarted()) << decoder.outputTail();
    EXPECT_EQ(activeHash(decoder), alone(key1));

    // The key waits, saved, when the encoder moves to it.
    activate(key2);
    ASSERT_TRUE(waitUntil([&] { return decoder.settingsText().find(keyLine(key2)) != std::string::npos; }, 10000))
        << decoder.settingsText();
    {
        audiotest::ChildGuard encoder(decoder.spawnBeside({SONMARIX_STREAMGEN_PATH, "--port", std::to_string(decoder.port),
                                                           "--key", key2, "--version", "3", "--seconds", "600", "--quiet"},
                                                          "streamgen.out"));
        const std::string moved = "it is the key in use from now on";
        ASSERT_TRUE(waitUntil([&] { return decoder.countLines(moved) == 1; }, 15000)) << decoder.outputTail();
        // From the line's own time: the log reaches the output a little after it is said.
        const double killAt = decoder.lineTimes(moved).back() +
                              std::chrono::duration<double>(testsupport::widened(std::chrono::milliseconds(200))).count();
        while (audiotest::secondsOfDayNow() < killAt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        decoder.crash();
        RecordProperty("crashAfterTheMoveMs", static_cast<int>((audiotest::secondsOfDayNow() - killAt) * 1000.0 + 200.0));
    }
    EXPECT_NE(decoder.settingsText().find(keyLine(key2)), std::string::npos) << decoder.settingsText();
    EXPECT_EQ(decoder.settingsText().find(inUseLine), std::string::npos) << decoder.settingsText();
    ASSERT_TRUE(restarted()) << decoder.outputTail();
    EXPECT_EQ(activeHash(decoder), alone(key2));

    // A save held at its rename (its first, where it has more than one) by strace, and the crash there.
    // strace holds the first rename of every thread of the decoder on its way out, once the rename is made,
    // and writes its line then, ending "(DELAYED)".
    decoder.stop();
    ASSERT_EQ(access("/usr/bin/strace", X_OK), 0) << "strace holds the save; scripts/setup.sh installs it";
    const std::string renames = (std::filesystem::path(decoder.settingsPath()).parent_path() / "renames.strace").string();
    decoder.setLauncher({"/usr/bin/strace", "-f", "--seccomp-bpf", "-qq", "-o", renames, "-e", "signal=none", "-e",
                         "trace=rename,renameat,renameat2", "-e",
                         "inject=rename,renameat,renameat2:delay_exit=120000000:when=1", "setpriv", "--pdeathsig", "KILL"});
    ASSERT_TRUE(restarted()) << decoder.outputTail();
    decoder.setLauncher({});
    const auto textOf = [](const std::string& path) {
        std::stringstream text;
        text << std::ifstream(path).rdbuf();
        return text.str();
    };
    // The renames of the settings file made so far, each held where strace's line says so.
    const auto heldRenames = [&] {
        std::istringstream in(textOf(renames));
        int held = 0;
        for (std::string line; std::getline(in, line);) {
            held += line.find("\"" + decoder.settingsPath() + "\"") != std::string::npos &&
                    line.find(" = 0 (DELAYED)") != std::string::npos;
        }
        return held;
    };
    const int heldBefore = heldRenames();
    activate(key3);
    // The crash comes inside the save of K3: once that save has begun, as its ".NEW" holding K3 shows (or the
    // file itself, once the ".NEW" has moved over it), and a rename of the settings file has been made and is
    // held. Neither alone will do: a save that has not begun leaves no ".NEW", and a ".NEW" is there before
    // any rename. Judged by the files and by strace, not by which thread saves or when.
    const std::string newFile = decoder.settingsPath() + ".NEW";
    bool begun = false;
    ASSERT_TRUE(waitUntil(
        [&] {
            begun = begun || textOf(newFile).find(keyLine(key3)) != std::string::npos ||
                    decoder.settingsText().find(keyLine(key3)) != std::string::npos;
            return begun && heldRenames() > heldBefore;
        },
        10000))
        << (begun ? "the save of K3 began, but no rename of the settings file was held" : "no save of K3 began")
        << "; strace's renames:\n" << textOf(renames) << decoder.outputTail();
    decoder.crash();
    ASSERT_TRUE(restarted()) << decoder.outputTail();
    EXPECT_EQ(activeHash(decoder), beside(key2, key3)) << decoder.settingsText();
    for (const std::string& key : {key1, key2, key3}) {
        EXPECT_EQ(decoder.countLines(key), 0) << "a stream key went to the decoder's output";
    }
}

// What the decoder told while it ran, read as a GUI reads it, about every 50 ms.
struct Reading {
    double at = 0.0;  // seconds since the test began
    int status = -1;
    bool mismatchTold = false;
};

#if defined(__SANITIZE_THREAD__)
// A decoder built with ThreadSanitizer codes ten times slower and falls behind a card at 192 kHz, whatever
// the machine has free.
constexpr bool kDecoderKeepsUpWithItsCard = false;
#else
constexpr bool kDecoderKeepsUpWithItsCard = true;
#endif

// The stream plays under B to a JACK card; the encoder moves to X, which the decoder refuses, for 17 s of
// stream (longer than the decoder's 15 s window); X is activated and the encoder goes on under X, its
// timestamps following on. The Stream readout says that the packets do not decrypt when the notification
// does. The outage's audio-loss notification, when it is first told, says what was lost: every datagram
// under X (never played), and the silence played; later changes keep its date. The stream-back message
// tells the outage to the nearest second.
// The audio loss is the playout's account, and holds only where the playout kept up with its card: a
// decoder that the card ran dry (as it says, by its underflows) plays the stream late and tells its own
// losses of late packets beside the outage. A run that the machine kept from a CPU is run again; a decoder
// built to fall behind its card (above) has its audio loss judged in the runs where it kept up, and the
// rest of its account in every run.
void tellAnOutageUnderARefusedKey(audiotest::MachineWatch& machine) {
    const std::string keyX = kDecoderKey;
    constexpr int kPacketsUnderB = 700;   // 7.4 s
    constexpr int kPacketsUnderX = 1600;  // 17.0 s
    constexpr long long kFirst = 1'000'000'000;
    audiotest::JackDummyServer server("refusedkey", 8192, true);
    ASSERT_TRUE(server.start()) << server.logTail();
    audiotest::DecoderProcess decoder(server.name, 1.0,
                                      std::string("Password protect stream=1\nStream hash key=") + kEncoderKey + "\n" +
                                          audiotest::kFmOutputOnJackCard);
    ASSERT_TRUE(decoder.started());
    machine.followDecoder(decoder.pid);
    const auto encoder = [&](const std::string& key, long long first, std::vector<std::string> more) {
        std::vector<std::string> args = {SONMARIX_STREAMGEN_PATH, "--port", std::to_string(decoder.port), "--key", key,
                                         "--version", "3", "--tones", "440,880", "--quiet", "--start-timestamp",
                                         std::to_string(first)};
        args.insert(args.end(), more.begin(), more.end());
        return decoder.spawnBeside(args, "streamgen.out");
    };
    const auto playingNow = [&] {
        const std::string v = audiotest::jsonValue(audiotest::httpGet(decoder.webPort, "/json-1/{\"11715\":{}}"), 11715);
        return v.empty() ? -1 : std::atoi(v.c_str());
    };
    ASSERT_TRUE(waitUntil([&] { return streamStatus(decoder) == 0; }, audiotest::kDecoderStartStopMs)) << decoder.outputTail();

    const auto began = std::chrono::steady_clock::now();
    const auto now = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(); };
    std::vector<Reading> readings;
    // Every audio-loss text, by the range it names, in the order its versions were seen.
    std::map<std::string, std::vector<std::string>> losses;
    const auto look = [&] {
        const std::string reply = audiotest::httpGet(decoder.webPort, "/json-1/{\"11086\":{},\"11714\":{}}");
        const std::string value = audiotest::jsonValue(reply, 11714);
        readings.push_back({now(), value.empty() ? -1 : std::atoi(value.c_str()), reply.find(kMismatchNote) != std::string::npos});
        for (size_t from = 0; (from = reply.find("Audio loss", from)) != std::string::npos;) {
            const size_t begin = reply.rfind('"', from) + 1;
            const size_t end = reply.find('"', from);
            const std::string text = reply.substr(begin, end - begin);
            const size_t range = text.rfind("\\n");
            auto& versions = losses[range == std::string::npos ? text : text.substr(range)];
            if (versions.empty() || versions.back() != text) {
                versions.push_back(text);
            }
            from = end;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };

    audiotest::ChildGuard underB(encoder(kEncoderKey, kFirst, {"--packets", std::to_string(kPacketsUnderB)}));
    ASSERT_TRUE(waitUntil([&] { return streamStatus(decoder) == kReceiving && playingNow() == 1; }, 20000))
        << decoder.failureReport("the stream under B did not play", server);
    ASSERT_NE(testsupport::waitForProcessExit(underB.pid, std::chrono::seconds(30)), -1);
    underB.release();
    const double lastUnderB = now();
    audiotest::ChildGuard underX(encoder(keyX, kFirst + 2040LL * kPacketsUnderB, {"--packets", std::to_string(kPacketsUnderX)}));
    while (testsupport::waitForProcessExit(underX.pid, std::chrono::seconds(0)) == -1 && now() < lastUnderB + 60.0) {
        look();
    }
    underX.release();

    // The key is typed and pressed, and the encoder goes on under it.
    audiotest::httpGet(decoder.webPort, "/json-1/{\"11286\":{\"new_value\":\"" + keyX + "\"},\"11287\":{}}");
    const double firstUnderX = now();
    audiotest::ChildGuard againX(encoder(keyX, kFirst + 2040LL * (kPacketsUnderB + kPacketsUnderX), {"--seconds", "600"}));
    double receiving = -1.0;
    while (now() < firstUnderX + 20.0) {
        look();
        if (receiving < 0.0 && readings.back().status == kReceiving) {
            receiving = readings.back().at;
        }
        if (receiving >= 0.0 && now() > receiving + 4.0) {
            break;
        }
    }
    ASSERT_GE(receiving, 0.0) << decoder.outputTail(4000);
    machine.noteRelay(0.0, decoder.port);
    // The card ran dry from when the stream first played, as the decoder's own lines time it.
    const std::vector<double> playback = decoder.lineTimes("Resuming playback");
    ASSERT_FALSE(playback.empty()) << decoder.outputTail(4000);
    const std::vector<double> underflows = decoder.lineTimes("Soundcard output underflow");
    const bool keptUp = std::none_of(underflows.begin(), underflows.end(), [&](double at) { return at > playback.front(); });

    // 1. The Stream readout: "Packets do not decrypt with the key" from the look at which the notification
    // is first listed, or at the next (the two are read in one reply, and the readout can be a look behind).
    size_t told = 0;
    while (told < readings.size() && !readings[told].mismatchTold) {
        ++told;
    }
    ASSERT_LT(told, readings.size()) << "the datagrams under X were never told\n" << decoder.outputTail(4000);
    const bool readoutFollows = readings[told].status == kDoesNotDecrypt ||
                                (told + 1 < readings.size() && readings[told + 1].status == kDoesNotDecrypt);
    EXPECT_TRUE(readoutFollows) << "the notification was listed " << readings[told].at - lastUnderB
                                << " s after the last packet under B, while the Stream readout said "
                                << readings[told].status;
    size_t steady = told + 1;
    while (steady < readings.size() && readings[steady].at < firstUnderX && readings[steady].status == kDoesNotDecrypt) {
        ++steady;
    }
    EXPECT_TRUE(steady == readings.size() || readings[steady].at >= firstUnderX)
        << "the Stream readout said " << readings[steady].status << " " << readings[steady].at - lastUnderB
        << " s after the last packet under B";

    // 2. The outage's audio loss: the record whose silence is that of the outage (over 10 s).
    const std::regex lossText(
        "Audio loss\\\\n(-?[0-9]+) Packets missing / ([0-9]+) Packets too late\\\\nPlayed ([0-9.]+) seconds of silence");
    const std::vector<std::string>* outage = nullptr;
    std::string all;
    for (const auto& [range, versions] : losses) {
        for (const std::string& v : versions) {
            all += v + "\n";
        }
        std::smatch m;
        if (std::regex_search(versions.back(), m, lossText) && std::stod(m[3]) > 10.0) {
            outage = &versions;
        }
    }
    if (!keptUp && !kDecoderKeepsUpWithItsCard) {
        std::printf("the outage's audio loss is not judged: the decoder, built to fall behind its card, ran it dry "
                    "while the stream played (%zu underflow lines)\n",
                    underflows.size());
    } else {
        ASSERT_NE(outage, nullptr) << "no audio loss of the outage was told:\n" << all << decoder.outputTail(4000);
        std::smatch first;
        ASSERT_TRUE(std::regex_search(outage->front(), first, lossText)) << outage->front();
        EXPECT_GE(std::stoi(first[1]) + std::stoi(first[2]), kPacketsUnderX) << "as first told:\n" << all;
        EXPECT_LE(std::stoi(first[1]) + std::stoi(first[2]), kPacketsUnderX + 100) << "as first told:\n" << all;
        EXPECT_GT(std::stod(first[3]), 15.0) << "as first told:\n" << all;
        for (const std::string& v : *outage) {
            EXPECT_EQ(v.substr(0, 19), outage->front().substr(0, 19)) << "re-dated:\n" << all;
        }
    }

    // 3. The outage as the stream-back message tells it: from the last packet under B (sent before its
    // encoder ended) to the first under X that played (sent after the second encoder under X started).
    const auto back = audiotest::notificationsWith(decoder.webPort, "Stream is back");
    ASSERT_EQ(back.size(), 1u) << all;
    std::smatch during;
    ASSERT_TRUE(std::regex_search(back[0], during, std::regex("during ([0-9]+)s"))) << back[0];
    const double toldSeconds = std::stod(during[1]);
    EXPECT_GE(toldSeconds + 0.5, firstUnderX - lastUnderB) << back[0];
    EXPECT_LE(toldSeconds - 0.5, receiving - lastUnderB + 0.5) << back[0];
}

TEST(KeyMismatch, AnOutageUnderARefusedKeyIsToldAsItHappened) {
    audiotest::judgeUnspoiled(1.0, tellAnOutageUnderARefusedKey);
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
