#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "AudioTestSupport.h"
#include "DecoderProcess.h"
#include "JackRecorder.h"
#include "MachineWatch.h"
#include "http/HttpTestClient.h"
#include "log/SonmarixInstanceConfig.h"

namespace {

constexpr double kRelistCardRate = 192000.0;
// The decoder looks for a missing card every 10 s. Two such periods from the server's start leave a whole
// period for what a loaded machine makes of the look and the opening; a decoder that stopped looking, or
// looked less often, would not play by then.
constexpr double kLookPeriodSeconds = 10.0;
constexpr int kTwoLooksMs = static_cast<int>(2 * kLookPeriodSeconds * 1000);
// A look re-initialises the sound library, whose JACK client reaches a running server within this after the
// look began: on two busy cores under ThreadSanitizer a re-initialisation took 5.6 s. The look's listing and
// the card's opening took 11 s more there.
constexpr double kReachServerSeconds = 10.0;
constexpr int kLoadedLookAndOpenMs = 45000;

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
    // The page answers while the start's listing still runs, and shows no card until that listing is taken:
    // the start has found none once the decoder says that there is no card to fall back on. A server started
    // before that would be the start's own card.
    ASSERT_TRUE(audiotest::waitUntil([&] { return decoder.countLines("error: Cannot retrieve default soundcard") > 0; },
                                     audiotest::kDecoderStartStopMs))
        << decoder.outputTail();
    ASSERT_TRUE(audiotest::waitUntil([&] { return !deviceChoice().empty(); }, 60000)) << decoder.outputTail();
    ASSERT_NE(deviceChoice().find("No sound cards found"), std::string::npos) << deviceChoice();

    // What the machine gave the decoder and the server while the list was taken again, told with a bound missed.
    audiotest::MachineWatch machine(kLookPeriodSeconds);
    machine.followDecoder(decoder.pid);
    ASSERT_TRUE(server.start()) << server.logTail();
    machine.followServer(server.pid);
    // A browser's update requests: the list is taken again within its interval of the server's start.
    const auto serverStarted = std::chrono::steady_clock::now();
    const bool offered = audiotest::waitUntil(
        [&] {
            (void)httptest::request(webPort, "/json-1/{\"9048\":{}}");
            return deviceChoice().find("(JACK Audio Connection Kit)") != std::string::npos;
        },
        60000);
    const double offeredAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - serverStarted).count();
    EXPECT_TRUE(offered) << "the server's card was not offered within 60 s of its start; " << machine.describe() << "\n"
                         << deviceChoice() << "\n" << decoder.outputTail();
    EXPECT_TRUE(audiotest::waitUntil([&] { return decoder.countLines("Sound cards found: 1 offered") == 1; }, 10000))
        << "the listing that offered it was told " << decoder.countLines("Sound cards found: 1 offered")
        << " times within 10 s; " << machine.describe() << "\n" << decoder.outputTail();
    machine.finish();
    std::printf("offered %.1f s after the server's start; %s\n", offeredAfter, machine.describe().c_str());
    // No card was named: the decoder said once that there is none to fall back on.
    EXPECT_EQ(decoder.countLines("error: Cannot retrieve default soundcard"), 1) << decoder.outputTail();
    EXPECT_EQ(decoder.countLines("No sound card is chosen for this output"), 1) << decoder.outputTail();
    EXPECT_EQ(decoder.countLines("named in the settings"), 0) << decoder.outputTail();
}

// Whether a thread of the process has this name.
bool hasThread(pid_t pid, const std::string& name) {
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) {
            return true;
        }
    }
    return false;
}

// A first start on a machine too busy for the sound library: the server of the only card stalls (SIGSTOP)
// while the decoder lists the cards, so that the library's first call does not come back within its 3 s
// bound and the listing is cut short. The decoder does not take that for a machine without cards: it says
// that the library did not answer, and once the server runs again it plays on the card that a start with
// an answering library chooses, without anybody choosing it.
TEST(DeviceListRefresh, AFirstStartWhoseCardListingWasCutShortPlaysOnceTheLibraryAnswers) {
    audiotest::JackDummyServer server("cutshort", 8192, true);
    ASSERT_TRUE(server.start()) << server.logTail();
    ASSERT_TRUE(server.stall()) << "the sound server did not stop";
    audiotest::DecoderProcess decoder(server.name, 1.0);
    // The server runs again before the decoder is stopped, whatever fails below.
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{server.pid};
    ASSERT_TRUE(decoder.started());
    // The first sound-library call starts the PortAudio worker, whose initialisation waits on the server;
    // the server stays stalled well past that call's 3 s bound.
    ASSERT_TRUE(audiotest::waitUntil([&] { return hasThread(decoder.pid, "PortAudio"); }, audiotest::kDecoderStartStopMs))
        << decoder.outputTail();
    std::this_thread::sleep_for(std::chrono::seconds(8));
    server.resume();

    // Started: the output has no card yet.
    ASSERT_TRUE(audiotest::waitUntil([&] { return decoder.countLines("No sound card is chosen for this output") > 0; },
                                     audiotest::kDecoderStartStopMs))
        << decoder.outputTail();
    EXPECT_EQ(decoder.countLines("The sound library did not answer in time while the sound cards were listed"), 1)
        << decoder.outputTail();
    EXPECT_EQ(decoder.countLines("Cannot retrieve default soundcard"), 0) << decoder.outputTail();

    audiotest::JackRecorder recorder(server.name, static_cast<size_t>(5 * kRelistCardRate));
    ASSERT_TRUE(recorder.ok());
    // Found on the decoder's schedule of looks for cards, as a card that a start lacked is.
    const bool connected = audiotest::waitUntil([&] { return recorder.connectFrom("PortAudio"); }, kTwoLooksMs);
    EXPECT_TRUE(connected) << decoder.failureReport("the card was not open 20 s after the library answered", server)
                           << "\nthe decoder's threads:\n" << decoder.threadStacks();
}

// Two looks for the card at least, one every 10 s, each of which used to print some 5 KB of the sound
// libraries' complaints to standard error: what a minute of waiting does, look after look.
constexpr auto kQuietWindow = std::chrono::seconds(21);
constexpr double kMostStandardErrorBytesPerMinute = 1024.0;
// The delay of the stream the late card plays.
constexpr double kLateCardDelaySeconds = 1.0;

// The lines of the decoder's output that pass on what a sound library said.
int soundLibraryLines(const audiotest::DecoderProcess& decoder) {
    return decoder.countLines("ALSA lib ") + decoder.countLines("JACK: ");
}

// The order a machine's boot gives: the settings name the JACK server's card and the decoder starts before
// the server. With no browser asking for anything, the decoder keeps looking for the card and plays on it
// soon after the server is up; while the server is absent it does not blame the memory, and the stream
// that arrives meanwhile is not shown as played: the card is shown as not found. The log names the card
// that is missing once, and says when it is there, once, in the log and among the notifications (both
// outputs name it, as at a station with one sound server); while the decoder waits, neither standard error
// nor the log repeat what the sound libraries say at every look for the card. No card reads the stream
// meanwhile, and the card that comes plays from one delay behind the stream: nothing that was still to be
// played is lost, and the log says no overflow that the card's start could have caused.
TEST(DeviceListRefresh, ANamedCardWhoseServerStartsAfterTheDecoderPlaysWithoutABrowser) {
    audiotest::JackDummyServer server("named", 8192, true);  // named now, started later
    audiotest::DecoderProcess decoder(server.name, kLateCardDelaySeconds,
                                      audiotest::kFmOutputOnJackCard +
                                          "[Demodulated output sound card]\nDevice ID=system (JACK Audio Connection Kit)\n",
                                      /*standardErrorApart=*/true);
    ASSERT_TRUE(decoder.started());
    const std::string card = "Sound card \"system (JACK Audio Connection Kit)\" named in the settings ";
    // Up and running without the card.
    ASSERT_TRUE(audiotest::waitUntil([&] { return decoder.countLines(card + "is not there") > 0; }, 60000))
        << decoder.outputTail();
    const auto waitBegun = std::chrono::steady_clock::now();
    const uintmax_t errorBytesBefore = decoder.errorBytes();
    const int libraryLinesBefore = soundLibraryLines(decoder);
    const pid_t sender = decoder.spawnBeside({SONMARIX_STREAMGEN_PATH, "--port", std::to_string(decoder.port),
                                              "--tones", "1000,400", "--seconds", "90"},
                                             "streamgen.out");
    ASSERT_NE(sender, 0);
    // Ended with the test, however it ends.
    audiotest::ChildGuard senderGuard(sender);
    ASSERT_TRUE(audiotest::waitUntil([&] { return decoder.countLines("Receiving packets") > 0; }, 15000))
        << decoder.outputTail();
    // Asked again while a loaded machine keeps the web server from answering in time.
    EXPECT_TRUE(audiotest::waitUntil([&] { return shownPlayingNow(decoder.webPort) != -1; }, 15000));
    EXPECT_EQ(shownPlayingNow(decoder.webPort), kPlayingNowCardNotFound);

    // The decoder waits for the server: quietly.
    std::this_thread::sleep_until(waitBegun + kQuietWindow);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - waitBegun).count();
    const double errorBytesPerMinute = static_cast<double>(decoder.errorBytes() - errorBytesBefore) * 60.0 / waited;
    std::printf("standard error while the decoder waited for its card: %.0f bytes a minute\n", errorBytesPerMinute);
    std::ifstream errors(decoder.errorPath());
    const std::string errorText((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
    EXPECT_LT(errorBytesPerMinute, kMostStandardErrorBytesPerMinute)
        << "standard error ends with:\n" << errorText.substr(errorText.size() > 1500 ? errorText.size() - 1500 : 0);
    EXPECT_EQ(soundLibraryLines(decoder), libraryLinesBefore) << decoder.outputTail();
    // The card is named: the decoder says which one is missing, not that there is none.
    EXPECT_EQ(decoder.countLines(card + "is not there: it is looked for every 10 s"), 1) << decoder.outputTail();
    EXPECT_EQ(decoder.countLines("Cannot retrieve default soundcard"), 0) << decoder.outputTail();
    EXPECT_EQ(decoder.countLines("Unknown audio device"), 0) << decoder.outputTail();
    EXPECT_EQ(decoder.countLines("No sound card is chosen"), 0) << decoder.outputTail();
    ASSERT_TRUE(server.start()) << server.logTail();
    const auto serverUp = std::chrono::steady_clock::now();

    // The recorder records from the server's start: room for every wait below, or a late card would find it
    // full.
    const double recordedSeconds = kLookPeriodSeconds + kReachServerSeconds + kLoadedLookAndOpenMs / 1000.0 + 20.0;
    audiotest::JackRecorder recorder(server.name, static_cast<size_t>(recordedSeconds * kRelistCardRate), 1,
                                     "PortAudio");
    ASSERT_TRUE(recorder.ok());
    // The first look that begins after the server started shows there, within a look period and what its
    // client takes to reach the server on a loaded machine. Looks spaced much further apart, or none, would
    // show later.
    const bool looked = audiotest::waitUntil([&] { return recorder.watchedClientSince().has_value(); },
                                             static_cast<int>((kLookPeriodSeconds + kReachServerSeconds) * 1000));
    ASSERT_TRUE(looked) << decoder.failureReport("no look of the decoder came to the server", server)
                        << "\nthe decoder's threads:\n" << decoder.threadStacks();
    const double lookedAfter = std::chrono::duration<double>(*recorder.watchedClientSince() - serverUp).count();
    std::printf("the decoder's look came to the server %.1f s after it started\n", lookedAfter);
    // That look lists the cards and the output opens the one named: library calls, whose time is the
    // machine's.
    const bool connected =
        audiotest::waitUntil([&] { return recorder.connectFrom("PortAudio"); }, kLoadedLookAndOpenMs);
    ASSERT_TRUE(connected) << decoder.failureReport("the decoder's card was not open after its look came to the server",
                                                    server)
                           << "\nthe decoder's threads:\n" << decoder.threadStacks();
    // Playing: the card's callbacks run and fill the recorder for a second of the card's time.
    const size_t before = recorder.framesRecorded();
    const bool plays = audiotest::waitUntil(
        [&] { return recorder.framesRecorded() > before + static_cast<size_t>(kRelistCardRate); }, 15000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - serverUp).count();
    EXPECT_TRUE(plays) << decoder.failureReport("the card opened but does not play", server);
    std::printf("the named card played %.1f s after its server started\n", seconds);
    EXPECT_TRUE(audiotest::waitUntil([&] { return shownPlayingNow(decoder.webPort) == 1; }, 5000))
        << "the card plays the stream, and is shown as " << shownPlayingNow(decoder.webPort);
    senderGuard.end();
    EXPECT_EQ(decoder.countLines("Insufficient memory"), 0) << decoder.outputTail();
    EXPECT_EQ(decoder.countLines(card + "is there now"), 1) << decoder.outputTail();
    // The card's arrival takes the place of the message that said it was not there, which would otherwise
    // stay listed beside it while the card plays.
    const std::string notifications = httptest::request(decoder.webPort, "/json-1/{\"11086\":{}}");
    EXPECT_NE(notifications.find("named in the settings is there now"), std::string::npos) << notifications;
    EXPECT_EQ(notifications.find("named in the settings is not there"), std::string::npos) << notifications;
    // A line said again within 10 s of the first would come as a count when the 10 s are over.
    std::this_thread::sleep_until(serverUp + std::chrono::seconds(12));
    EXPECT_EQ(decoder.countLines(card + "is there now"), 1) << decoder.outputTail();
    // The card starts one delay behind the stream: nothing still to be played is written over before the
    // card could have fallen a whole delay behind. Only a card slower than the stream gets there, as one on
    // a machine too busy to run its cycles in time does; the decoder says so then, as it should.
    const std::vector<double> starts = decoder.lineTimes("Sound card started: reading one delay behind the stream");
    for (const double overwritten : decoder.lineTimes("output stream overwritten")) {
        double since = -1.0;
        for (const double start : starts) {
            since = start <= overwritten ? overwritten - start : since;
        }
        EXPECT_GE(since, kLateCardDelaySeconds)
            << "the stream was written over "
            << (since < 0 ? std::string("before the card started") : std::to_string(since) + " s after the card started")
            << ":\n" << decoder.outputTail();
    }
}

}  // namespace
