#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "AudioTestSupport.h"
#include "DecoderProcess.h"
#include "MachineWatch.h"
#include "app/ProcessEntry.h"
#include "http/HttpTestClient.h"
#include "log/SonmarixInstanceConfig.h"
#include "support/DecoderWaits.h"
#include "support/TempDir.h"
#include "support/TimeFactor.h"

// The whole decoder against a JACK server that freezes, dies and comes back, as an unattended site meets
// it: what a stop does then, and how soon a server that is back is played to again.
namespace {

using audiotest::DecoderProcess;
using audiotest::httpGet;
using audiotest::JackDummyServer;
using audiotest::preloading;
using audiotest::secondsOfDayNow;
using audiotest::threadNamed;

// A frozen server is let run again on every way out of a test, before the decoder and the server go.
class ServerThaw {
public:
    explicit ServerThaw(JackDummyServer& server) : server(server) {}
    ~ServerThaw() { server.resume(); }
    ServerThaw(const ServerThaw&) = delete;
    ServerThaw& operator=(const ServerThaw&) = delete;

private:
    JackDummyServer& server;
};

// How soon the tile says that a card stopped taking samples: the decoder's threshold of silence and the
// slice its supervisor watches in, with room for a busy machine's scheduling.
constexpr auto kTileSaysStopped = std::chrono::milliseconds(1200);

bool waitForLine(const DecoderProcess& decoder, const std::string& part, int times = 1,
                 int timeoutMs = audiotest::kDecoderStartStopMs) {
    return audiotest::waitUntil([&] { return decoder.countLines(part) >= times; }, timeoutMs);
}

// Sends SIGTERM and waits for the end; the exit status (128 + signal when a signal ended it), or -1 when
// the decoder did not end within limit (it is then left to the DecoderProcess, which kills it).
int stopAndWait(DecoderProcess& decoder, std::chrono::milliseconds limit = testsupport::kDecoderStartStopLimit) {
    kill(decoder.pid, SIGTERM);
    const int status = testsupport::waitForProcessExit(decoder.pid, limit);
    if (status != -1) {
        decoder.pid = 0;
    }
    return status;
}

// A state tile's number as the web interface reads it (11714 the stream, 11715 what is played), or -1.
int tileShown(int webPort, int id) {
    const std::string reply = httptest::request(webPort, "/json-1/{\"" + std::to_string(id) + "\":{}}");
    const std::string field = "\"value\": \"";
    const size_t at = reply.find(field);
    return at == std::string::npos ? -1 : std::atoi(reply.c_str() + at + field.size());
}
int playStateShown(int webPort) { return tileShown(webPort, 11715); }
int streamStateShown(int webPort) { return tileShown(webPort, 11714); }

// A number with more than one decimal in a text: a time the operator is shown to a tenth of a second has one.
bool hasFinerThanTenths(const std::string& text) {
    for (size_t i = 0; i + 2 < text.size(); ++i) {
        if (text[i] == '.' && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 2])) && i > 0 &&
            std::isdigit(static_cast<unsigned char>(text[i - 1]))) {
            return true;
        }
    }
    return false;
}

// A metadata database of JACK's with room for the records of about ten clients that are never closed, and
// more stops than that which leave the sound library in a call.
constexpr int kSmallMetadataMutexes = 300;
constexpr int kStopsBesideAHeldOpening = 14;

// The sound server freezes while the decoder lists the cards: the library call does not come back, and
// a stop must still end the decoder, with the settings written and status 0.
TEST(SoundServerFaults, AStopEndsTheDecoderWhileItsSoundServerStaysFrozen) {
    JackDummyServer server("frozen", 8192, true);
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    ASSERT_TRUE(server.stall()) << "the sound server did not stop";
    ServerThaw thawFirst(server);
    DecoderProcess decoder(server.name, 1.0, audiotest::kFmOutputOnJackCard);
    // Before the decoder's own end on a way out: a decoder that hangs on the frozen server ends then.
    ServerThaw thaw(server);
    ASSERT_TRUE(decoder.started());
    ASSERT_TRUE(waitForLine(decoder, "did not return within")) << decoder.outputTail();
    ASSERT_TRUE(waitForLine(decoder, "Now listening on port")) << decoder.outputTail();

    // The server stays frozen for as long as the test waits: a stop that waits for the library never ends.
    const int status = stopAndWait(decoder, std::chrono::seconds(60));
    ASSERT_NE(status, -1) << "the decoder did not end while its sound server was frozen; "
                          << testsupport::decoderProgress(decoder.pid, decoder.outputTail());
    EXPECT_EQ(status, 0) << decoder.outputTail();
    EXPECT_EQ(decoder.countLines("Sonmarix stopping."), 1) << decoder.outputTail();
    EXPECT_EQ(decoder.countLines("the decoder ends without waiting for it"), 1) << decoder.outputTail();
}

// Lines that call a card or device missing, absent or unknown: none may come from a server that is there
// but does not answer.
const char* const kMissingCardLines[] = {"is not there", "device not found", "Invalid device index",
                                         "Unknown audio device", "is gone", "Failed to open soundcard after"};

void expectNoMissingCardLine(const DecoderProcess& decoder) {
    for (const char* line : kMissingCardLines) {
        EXPECT_EQ(decoder.countLines(line), 0) << "\"" << line << "\" from a frozen server: "
                                              << decoder.outputTail(4000, true);
    }
}

// A server frozen before the decoder starts, and one frozen while the card plays (past the watchdog's
// verdict and the bound of the library call it leaves hanging): the log says once that the sound server
// does not answer, naming the call and its bound, and never that the card is missing; once the server
// runs again the card plays.
TEST(SoundServerFaults, AFrozenSoundServerIsSaidNotToAnswerAndItsCardIsNeverCalledMissing) {
    const std::string silent = "The sound server does not answer: sound library call ";
    {
        SCOPED_TRACE("frozen before the start");
        JackDummyServer server("unanswering", 8192, true);
        ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
        ASSERT_TRUE(server.stall()) << "the sound server did not stop";
        ServerThaw thawFirst(server);
        DecoderProcess decoder(server.name, 1.0, audiotest::kFmOutputOnJackCard);
        ServerThaw thaw(server);
        ASSERT_TRUE(decoder.started());
        // The card tile, as both GUIs read it, says what the notification says: not listed yet, not missing.
        const auto cardTile = [&] {
            return audiotest::jsonValue(audiotest::httpGet(decoder.webPort, "/json-1/{\"11715\":{}}"), 11715);
        };
        const std::string notListedYet = std::to_string(kPlayingNowCardNotListedYet);
        // The web interface answers from the start: while the start's listing still waits for the frozen
        // server, before its first library call gives up. An answer counts as early when it was asked for
        // before the decoder logged that the call gave up, by the log's own clock.
        double askedAt = 0;
        ASSERT_TRUE(audiotest::waitUntil(
            [&] {
                askedAt = secondsOfDayNow();
                return !cardTile().empty();
            },
            audiotest::kDecoderStartStopMs))
            << "no answer from the web interface\n" << decoder.outputTail(4000, true);
        EXPECT_EQ(cardTile(), notListedYet) << decoder.outputTail(4000, true);
        ASSERT_TRUE(waitForLine(decoder, silent)) << decoder.outputTail();
        const std::vector<double> gaveUp = decoder.lineTimes(silent);
        ASSERT_FALSE(gaveUp.empty()) << decoder.outputTail();
        EXPECT_LT(askedAt, gaveUp.front())
            << "the web interface answered only after the start's listing gave up on the frozen server\n"
            << decoder.outputTail(4000, true);
        ASSERT_TRUE(waitForLine(decoder, "Now listening on port")) << decoder.outputTail();
        EXPECT_EQ(cardTile(), notListedYet) << decoder.outputTail(4000, true);
        EXPECT_FALSE(audiotest::notificationsWith(decoder.webPort, "is not listed yet: the sound library did not answer").empty());
        // Past a listing again (every 10 s) while the server stays frozen.
        std::this_thread::sleep_for(std::chrono::seconds(12));
        EXPECT_EQ(cardTile(), notListedYet) << decoder.outputTail(4000, true);
        EXPECT_EQ(decoder.countLines(silent), 1) << decoder.outputTail(4000, true);
        EXPECT_EQ(decoder.countLines(" ms, and sound-card requests are refused until it does"), 1)
            << decoder.outputTail(4000, true);
        server.resume();
        ASSERT_TRUE(waitForLine(decoder, "Successfully opened sound card", 1, 60000))
            << decoder.failureReport("the card did not play once the server ran again", server);
        expectNoMissingCardLine(decoder);
        EXPECT_EQ(stopAndWait(decoder), 0) << decoder.outputTail(4000, true);
    }
    {
        SCOPED_TRACE("frozen while playing");
        JackDummyServer server("unanswered", 8192, true);
        ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
        DecoderProcess decoder(server.name, 1.0, audiotest::kFmOutputOnJackCard);
        ServerThaw thaw(server);
        ASSERT_TRUE(decoder.started());
        ASSERT_TRUE(waitForLine(decoder, "Successfully opened sound card"))
            << decoder.failureReport("the card never played", server);
        ASSERT_TRUE(server.stall()) << "the sound server did not stop";
        // The watchdog's 5 s, then the bound of the call the reopen leaves hanging.
        ASSERT_TRUE(waitForLine(decoder, silent, 1, 60000)) << decoder.outputTail(4000, true);
        // Several passes of the supervisor with the call still hanging.
        std::this_thread::sleep_for(std::chrono::seconds(8));
        EXPECT_EQ(decoder.countLines(silent), 1) << decoder.outputTail(4000, true);
        EXPECT_EQ(decoder.countLines("Failed to open soundcard - attempt #"), 0) << decoder.outputTail(4000, true);
        server.resume();
        ASSERT_TRUE(waitForLine(decoder, "Successfully opened sound card", 2, 60000))
            << decoder.failureReport("the card did not play once the server ran again", server);
        expectNoMissingCardLine(decoder);
        EXPECT_EQ(stopAndWait(decoder), 0) << decoder.outputTail(4000, true);
    }
}

// Stops spread over the opening of the card (from its first line on), and stops while the server is
// frozen in the middle of the open and runs again at moments around the end of the open's bound: each
// ends the decoder with status 0 and its shut-down lines, whatever the library was doing.
TEST(SoundServerFaults, AStopAtAnyMomentOfTheCardsOpeningEndsTheDecoderCleanly) {
    JackDummyServer server("opening", 8192, true);
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    ServerThaw thaw(server);
    struct Case {
        int delayMs;     // from the line "Opening output device" to the stop
        int freezeMs;    // how long the server is frozen from that line on (0: not frozen)
    };
    std::vector<Case> cases;
    for (int delay = 0; delay <= 300; delay += 25) {
        cases.push_back({delay, 0});
    }
    for (const int freeze : {500, 1500, 2800, 3100, 3400, 4000}) {
        cases.push_back({100, freeze});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE("stop " + std::to_string(c.delayMs) + " ms into the opening, server frozen for " +
                     std::to_string(c.freezeMs) + " ms");
        DecoderProcess decoder(server.name, 1.0, audiotest::kFmOutputOnJackCard);
        ASSERT_TRUE(decoder.started());
        ASSERT_TRUE(audiotest::waitUntil([&] { return decoder.countLines("Opening output device") > 0; },
                                         audiotest::kDecoderStartStopMs))
            << decoder.failureReport("the card was never opened", server);
        const auto opening = std::chrono::steady_clock::now();
        if (c.freezeMs > 0) {
            ASSERT_TRUE(server.stall()) << "the sound server did not stop";
        }
        std::this_thread::sleep_until(opening + std::chrono::milliseconds(c.delayMs));
        kill(decoder.pid, SIGTERM);
        if (c.freezeMs > 0) {
            std::this_thread::sleep_until(opening + std::chrono::milliseconds(c.freezeMs));
            server.resume();
        }
        const int status = testsupport::waitForProcessExit(decoder.pid);
        ASSERT_NE(status, -1) << testsupport::decoderProgress(decoder.pid, decoder.outputTail());
        decoder.pid = 0;
        EXPECT_EQ(status, 0) << decoder.outputTail(4000, true);
        EXPECT_EQ(decoder.countLines("Sonmarix stopping."), 1) << decoder.outputTail(4000, true);
        EXPECT_EQ(decoder.countLines("Exception"), 0) << decoder.outputTail(4000, true);
        if (HasFailure()) {
            return;
        }
        // A server that ran into a killed client's leftovers is not what this test looks at.
        if (!server.waitUntilRunning()) {
            ASSERT_TRUE(server.start()) << "jackd did not come back: " << server.logTail();
        }
    }
}

// The cores this test may run on.
int coresOfThisTest() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    return sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
}

// Every core this test may run on kept busy by a spinning child process, for as long as it lives.
class CoreLoad {
public:
    CoreLoad() {
        const int cores = coresOfThisTest();
        for (int i = 0; i < cores; ++i) {
            const pid_t child = fork();
            if (child == 0) {
                volatile unsigned long spin = 0;
                for (;;) {
                    spin = spin + 1;
                }
            }
            if (child > 0) {
                children.push_back(child);
            }
        }
    }
    ~CoreLoad() {
        for (const pid_t child : children) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }
    CoreLoad(const CoreLoad&) = delete;
    CoreLoad& operator=(const CoreLoad&) = delete;

private:
    std::vector<pid_t> children;
};

// A sound server that answers, but slowly: frozen for most of each cycle, so that each library call takes
// seconds and still comes back within its bound. Let run again on every way out.
class SluggishServer {
public:
    SluggishServer(JackDummyServer& server, std::chrono::milliseconds frozen) : server(server) {
        thread = std::thread([this, frozen] {
            std::unique_lock<std::mutex> lock(mutex);
            while (!done) {
                (void)this->server.stall();
                woken.wait_for(lock, frozen, [this] { return done; });
                this->server.resume();
                woken.wait_for(lock, std::chrono::milliseconds(40), [this] { return done; });
            }
        });
    }
    ~SluggishServer() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        woken.notify_all();
        thread.join();
        server.resume();
    }
    SluggishServer(const SluggishServer&) = delete;
    SluggishServer& operator=(const SluggishServer&) = delete;

private:
    JackDummyServer& server;
    std::mutex mutex;
    std::condition_variable woken;
    bool done = false;
    std::thread thread;
};

// The bound of a stop, from the signal to the end of the process: the decoder's own (its guard ends the
// process there whatever is still running), widened by the run's factor for the kernel's time to take down
// a sanitized process on busy cores.
const std::chrono::milliseconds kStopWithin = testsupport::widened(sonmarix::kStopBound);

// Stops (SIGINT) at random moments of the card's opening with every core busy, and with a sound server
// that answers each call only after seconds: every stop ends the decoder with status 0 within seconds.
// SONMARIX_STOP_TRIES sets how many stops on the answering server (a by-hand run long enough to meet a
// rare wait: scripts/stop-while-opening.sh does the same from outside); CI makes a few.
TEST(SoundServerFaults, EveryStopDuringTheCardsOpeningEndsWithinSecondsWithEveryCoreBusy) {
    const char* triesText = std::getenv("SONMARIX_STOP_TRIES");
    const int tries = triesText != nullptr ? std::max(1, std::atoi(triesText)) : 4;
    JackDummyServer server("stopping", 8192, true);
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    ServerThaw thaw(server);
    std::mt19937 random(std::random_device{}());
    struct Case {
        bool sluggish;
        int count;
    };
    for (const Case& c : {Case{false, tries}, Case{true, 2}}) {
        for (int attempt = 0; attempt < c.count; ++attempt) {
            const int delayMs = std::uniform_int_distribution<int>(0, 300)(random);
            SCOPED_TRACE(std::string(c.sluggish ? "a sluggish" : "an answering") + " server, stop " +
                         std::to_string(delayMs) + " ms into the opening, try " + std::to_string(attempt + 1));
            DecoderProcess decoder(server.name, 1.0, audiotest::kFmOutputOnJackCard);
            ASSERT_TRUE(decoder.started());
            ASSERT_TRUE(waitForLine(decoder, "Opening output device"))
                << decoder.failureReport("the card was never opened", server);
            std::chrono::steady_clock::time_point signalled;
            int status = -1;
            {
                CoreLoad load;
                std::optional<SluggishServer> sluggish;
                if (c.sluggish) {
                    // Just within the library's call bound: each call comes back, seconds late.
                    sluggish.emplace(server, std::chrono::milliseconds(2700));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                signalled = std::chrono::steady_clock::now();
                kill(decoder.pid, SIGINT);
                status = testsupport::waitForProcessExit(decoder.pid, std::chrono::seconds(60));
            }
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - signalled);
            ASSERT_NE(status, -1) << testsupport::decoderProgress(decoder.pid, decoder.outputTail(4000, true));
            decoder.pid = 0;
            std::printf("stop %d ms into the opening (%s server): ended after %lld ms\n", delayMs,
                        c.sluggish ? "sluggish" : "answering", static_cast<long long>(took.count()));
            EXPECT_EQ(status, 0) << decoder.outputTail(4000, true);
            EXPECT_EQ(decoder.countLines("Sonmarix stopping."), 1) << decoder.outputTail(4000, true);
            // A server that answers late keeps the stop within the same bound: the library's calls at a
            // stop are bounded, and a call left behind is not waited for past the stop's bound.
            EXPECT_LE(took, kStopWithin) << "the stop took " << took.count() << " ms: "
                                        << decoder.outputTail(4000, true);
            if (HasFailure()) {
                return;
            }
            if (!server.waitUntilRunning()) {
                ASSERT_TRUE(server.start()) << "jackd did not come back: " << server.logTail();
            }
        }
    }
}

// The decoder's end waits in a library's finaliser (preloaded for the test) after the log is written: the
// process still ends with status 0 within seconds of the stop, with the log and the settings written.
TEST(SoundServerFaults, TheProcessEndsWithinSecondsWhateverItsLibrariesDoAtExit) {
    JackDummyServer server("exiting", 8192, true);
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    DecoderProcess decoder(server.name, 1.0, audiotest::kFmOutputOnJackCard, false,
                           preloading(SONMARIX_SLOW_EXIT_PATH));
    ASSERT_TRUE(decoder.started());
    ASSERT_TRUE(waitForLine(decoder, "Successfully opened sound card"))
        << decoder.failureReport("the card never played", server);
    const auto signalled = std::chrono::steady_clock::now();
    kill(decoder.pid, SIGINT);
    const int status = testsupport::waitForProcessExit(decoder.pid, std::chrono::seconds(60));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
    ASSERT_NE(status, -1) << testsupport::decoderProgress(decoder.pid, decoder.outputTail(4000, true));
    decoder.pid = 0;
    EXPECT_EQ(status, 0) << decoder.outputTail(4000, true);
    EXPECT_EQ(decoder.countLines("Sonmarix stopping."), 1) << decoder.outputTail(4000, true);
    EXPECT_EQ(decoder.countLines("Soundcard callback loop stopped"), 1) << decoder.outputTail(4000, true);
    EXPECT_LE(took, kStopWithin) << "the stop took " << took.count() << " ms: " << decoder.outputTail(4000, true);
}

// The thread that carries out the stop (the main worker, at the lowest priority) is kept from running from
// before the stop signal on, as a thread of low priority is on a machine whose every core is busy, and
// every core is: the guard says why at the stop's bound and the process ends with status 0. The bound is
// judged at the guard's line, which the decoder writes right before it ends the process; the kernel's time
// to take down a sanitized process after that is the machine's, and only needs to stay well short of the
// hold, which an end that waited for the held worker would outlast.
TEST(SoundServerFaults, AStopEndsWithinItsBoundWhileTheThreadThatCarriesItOutIsKeptFromRunning) {
    constexpr int kHoldSeconds = 60;
    JackDummyServer server("held", 8192, true);
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    DecoderProcess decoder(server.name, 1.0, audiotest::kFmOutputOnJackCard, true,
                           preloading(SONMARIX_THREAD_FAULTS_PATH, {"SONMARIX_TEST_HOLD_SECONDS=" + std::to_string(kHoldSeconds)}));
    ASSERT_TRUE(decoder.started());
    ASSERT_TRUE(waitForLine(decoder, "Successfully opened sound card"))
        << decoder.failureReport("the card never played", server);
    const pid_t worker = threadNamed(decoder.pid, "Main worker");
    ASSERT_NE(worker, 0) << "the decoder has no main worker";
    ASSERT_EQ(syscall(SYS_tgkill, decoder.pid, worker, SIGUSR2), 0);
    // Held once it sleeps in the preloaded library's handler (clock_nanosleep, system call 230).
    const std::string heldIn = "/proc/" + std::to_string(decoder.pid) + "/task/" + std::to_string(worker) + "/syscall";
    ASSERT_TRUE(audiotest::waitUntil(
        [&] {
            std::ifstream in(heldIn);
            std::string call;
            return static_cast<bool>(in >> call) && call == "230";
        },
        10000))
        << "the main worker was not held";

    // The guard's line is the last thing the process writes: the time of the error file's last change is
    // when it came, whenever the test gets to look.
    const auto wallNs = [] {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    };
    int64_t signalledNs = 0;
    std::chrono::steady_clock::time_point signalled;
    std::chrono::steady_clock::time_point ended;
    int status = -1;
    {
        CoreLoad load;
        signalled = std::chrono::steady_clock::now();
        signalledNs = wallNs();
        kill(decoder.pid, SIGINT);
        status = testsupport::waitForProcessExit(decoder.pid, std::chrono::seconds(120));
        ended = std::chrono::steady_clock::now();
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(ended - signalled);
    ASSERT_NE(status, -1) << testsupport::decoderProgress(decoder.pid, decoder.outputTail(4000, true));
    decoder.pid = 0;
    std::ifstream errors(decoder.errorPath());
    const std::string errorText((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
    EXPECT_EQ(status, 0) << errorText << decoder.outputTail(4000, true);
    const std::string guardLine = "the stop took longer than";
    ASSERT_NE(errorText.find(guardLine), std::string::npos) << "the guard said nothing: " << errorText
                                                            << decoder.outputTail(4000, true);
    struct stat written {};
    ASSERT_EQ(stat(decoder.errorPath().c_str(), &written), 0);
    const auto said = std::chrono::milliseconds(
        (static_cast<int64_t>(written.st_mtim.tv_sec) * 1'000'000'000 + written.st_mtim.tv_nsec - signalledNs) / 1'000'000);
    std::printf("the guard spoke %lld ms after the stop; the process ended at %lld ms\n",
                static_cast<long long>(said.count()), static_cast<long long>(took.count()));
    // The bound, and room for the guard's own thread to get a core on a machine whose every core is busy.
    EXPECT_LE(said, sonmarix::kStopBound + std::chrono::seconds(3))
        << "the guard spoke " << said.count() << " ms after the stop: " << errorText << decoder.outputTail(4000, true);
    EXPECT_GE(said, sonmarix::kStopBound - std::chrono::milliseconds(500)) << "the stop was not held";
    EXPECT_LT(took, std::chrono::seconds(kHoldSeconds) - std::chrono::seconds(10))
        << "the process ended " << took.count() << " ms after the stop, its guard at " << said.count() << " ms";
    size_t lines = 0;
    for (size_t at = errorText.find(guardLine); at != std::string::npos; at = errorText.find(guardLine, at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << errorText;
    EXPECT_EQ(decoder.countLines("Received interrupt signal, shutting down"), 1) << decoder.outputTail(4000, true);
}

// The stop comes while the card's opening is held inside the sound library (its port registration waits
// past the end of the stop, as on a machine whose every core is busy): the worker that made the call, and
// JACK's threads beside it, still run in the libraries when the stop is done. The process ends with status
// 0 and its stop lines, and without running its exit handlers beside that call: they would end the
// libraries' state under it.
TEST(SoundServerFaults, AStopThatLeavesTheSoundLibraryInTheCardsOpeningEndsWithoutTearingTheLibrariesDown) {
    JackDummyServer server("heldopen", 8192, true);
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    testsupport::TempDir cue;
    const std::string trigger = (cue.path() / "hold").string();
    std::ofstream(trigger).put('\n');
    DecoderProcess decoder(server.name, 1.0, audiotest::kFmOutputOnJackCard, true,
                           preloading(SONMARIX_THREAD_FAULTS_PATH, {"SONMARIX_TEST_HELD_PORT_REGISTRATION=" + trigger}));
    ASSERT_TRUE(decoder.started());
    ASSERT_TRUE(audiotest::waitUntil([&] { return std::filesystem::exists(trigger + ".held"); },
                                     audiotest::kDecoderStartStopMs))
        << decoder.failureReport("the card's opening never reached the sound library", server);

    const int status = stopAndWait(decoder, std::chrono::seconds(60));
    ASSERT_NE(status, -1) << testsupport::decoderProgress(decoder.pid, decoder.outputTail(4000, true));
    std::ifstream errors(decoder.errorPath());
    const std::string errorText((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
    EXPECT_EQ(status, 0) << errorText << decoder.outputTail(4000, true);
    EXPECT_FALSE(std::filesystem::exists(trigger + ".teardown"))
        << "the exit handlers ran while the sound library's call had not come back";
    // No sanitizer report, no fault description: nothing at all on standard error.
    EXPECT_EQ(errorText, "");
    for (const char* line : {"Received interrupt signal, shutting down", "Sonmarix stopping.",
                             "A sound-library call has not returned: the decoder ends without waiting for it"}) {
        EXPECT_EQ(decoder.countLines(line), 1) << line << ": " << decoder.outputTail(4000, true);
    }
    // A server whose client went in the middle of a card's opening takes seconds to end when asked; how it
    // deals with that client is not this test's question.
    server.kill();
}

// A station stops its decoder for years, and now and then the stop comes while the sound library is in the
// card's opening and does not come back from it (its port registration held past the stop's end, as on a
// machine whose every core is busy). Each such stop closes the decoder's client of the sound server all the
// same: the server lists no client of the decoder after it, and the records that JACK's clients keep beside
// the server stay free. Those records are made small here (room for about ten clients that are never
// closed, where a machine has room for some 160), so that these stops would take them all without the
// close: a fresh client then opens cleanly, the decoder that starts next plays, and nothing of it all goes
// to standard error.
TEST(SoundServerFaults, StopsThatLeaveTheSoundLibraryInTheCardsOpeningCloseTheDecodersClientOfTheServer) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a /dev/shm of the server's own needs root";
    }
    JackDummyServer server("closing", 8192, true);
    server.privateDatabaseConfig = "mutex_set_max " + std::to_string(kSmallMetadataMutexes) + "\n";
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    // A client's open and listing that the records beside the server cannot serve any more says so.
    const auto expectACleanListing = [&] {
        const std::string listing = server.portListing();
        EXPECT_NE(listing.find("system:playback_1"), std::string::npos) << listing;
        for (const char* complaint : {"BDB", "Cannot", "cannot", "PortAudio:"}) {
            EXPECT_EQ(listing.find(complaint), std::string::npos) << listing;
        }
    };
    testsupport::TempDir cue;
    const std::string trigger = (cue.path() / "hold").string();
    for (int stop = 1; stop <= kStopsBesideAHeldOpening; ++stop) {
        SCOPED_TRACE("stop " + std::to_string(stop));
        std::filesystem::remove(trigger + ".held");
        std::ofstream(trigger).put('\n');
        DecoderProcess decoder(server.name, 1.0, audiotest::kFmOutputOnJackCard, true,
                               preloading(SONMARIX_THREAD_FAULTS_PATH, {"SONMARIX_TEST_HELD_PORT_REGISTRATION=" + trigger}),
                               server.clientLauncher());
        ASSERT_TRUE(audiotest::waitUntil([&] { return std::filesystem::exists(trigger + ".held"); },
                                         audiotest::kDecoderStartStopMs))
            << decoder.failureReport("the card's opening never reached the sound library", server)
            << decoder.errorText();
        const int status = stopAndWait(decoder, std::chrono::seconds(60));
        ASSERT_NE(status, -1) << testsupport::decoderProgress(decoder.pid, decoder.outputTail(4000, true));
        EXPECT_EQ(status, 0) << decoder.errorText() << decoder.outputTail(4000, true);
        ASSERT_EQ(decoder.errorText(), "");
        ASSERT_EQ(decoder.countLines("the decoder ends without waiting for it"), 1) << decoder.outputTail(4000, true);
        // The server drops the client of a process that has gone by itself as well: what is left without
        // the close are the records beside it, which a fresh client needs.
        expectACleanListing();
        if (HasFailure()) {
            return;
        }
    }
    std::filesystem::remove(trigger);

    DecoderProcess decoder(server.name, 1.0, audiotest::kFmOutputOnJackCard, true, {}, server.clientLauncher());
    EXPECT_TRUE(waitForLine(decoder, "Successfully opened sound card"))
        << decoder.failureReport("the card did not play after the stops", server) << decoder.errorText();
    EXPECT_EQ(stopAndWait(decoder), 0) << decoder.outputTail(4000, true);
    EXPECT_EQ(decoder.errorText(), "");
}

// JACK's client library and the database it keeps beside the server print their own complaints straight to
// standard error, in pieces. Here the database has no room for any client ("BDB2034 unable to allocate
// memory for mutex; resize mutex region" at every open of the decoder's client, which opens all the same):
// the lines reach the decoder's log whole, and standard error, which a service manager shows, stays empty.
TEST(SoundServerFaults, TheSoundServerLibrariesOwnPrintsGoToTheLogAndNotToStandardError) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a /dev/shm of the server's own needs root";
    }
    JackDummyServer server("printing", 8192, true);
    server.privateDatabaseConfig = "mutex_set_max 100\n";
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    // The database leaks what a failed open took; the leak check of a sanitizer build, which knows that,
    // says nothing of it either.
    const char* leakOptions = std::getenv("LSAN_OPTIONS");
    DecoderProcess decoder(server.name, 1.0, audiotest::kFmOutputOnJackCard, true,
                           {std::string("LSAN_OPTIONS=") + (leakOptions != nullptr ? leakOptions : "") +
                            ":print_suppressions=0"},
                           server.clientLauncher());
    ASSERT_TRUE(waitForLine(decoder, "Successfully opened sound card"))
        << decoder.failureReport("the card never played", server) << decoder.errorText();
    EXPECT_EQ(stopAndWait(decoder), 0) << decoder.outputTail(4000, true);
    EXPECT_EQ(decoder.errorText(), "");
    const std::vector<std::string> lines = decoder.linesWith("JACK: BDB2034 unable to allocate memory for mutex; resize mutex region");
    ASSERT_FALSE(lines.empty()) << decoder.outputTail(4000, true);
    // Said whole, once at warning; its repeats at every listing go to debug, which no output shows.
    EXPECT_NE(lines.front().find("warning: JACK: BDB2034"), std::string::npos) << lines.front();
}

// The threads that JACK's client library starts while the cards are listed and the card opens cannot be
// had: they begin only after the library has stopped waiting for them (a machine whose every core is
// busy), or the system refuses them (its limit of threads). No fault ends the decoder: the failure is said
// once however often the card is looked for meanwhile, and the card plays once threads can be had again.
// Threads refused when the card's server has gone and is back are said as such, not as an absent server.
TEST(SoundServerFaults, ACardIsOpenedOnceItsSoundLibraryCanStartItsThreadsAgain) {
    JackDummyServer server("threads", 8192, true);
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    struct Case {
        const char* fault;
        // The line the failure is said by.
        const char* said;
    };
    for (const Case& c : {Case{"slow", "did not begin to run within"}, Case{"refuse", "Cannot start Jack client listener"}}) {
        SCOPED_TRACE(c.fault);
        testsupport::TempDir cue;
        const std::string trigger = (cue.path() / "no-threads").string();
        std::ofstream(trigger).put('\n');
        DecoderProcess decoder(server.name, 1.0, audiotest::kFmOutputOnJackCard, false,
                               preloading(SONMARIX_THREAD_FAULTS_PATH, {"SONMARIX_TEST_THREAD_FAULTS=" + trigger,
                                                                       "SONMARIX_TEST_THREAD_FAULTS_FROM=PortAudio",
                                                                       std::string("SONMARIX_TEST_THREAD_FAULT=") + c.fault}));
        ASSERT_TRUE(decoder.started());
        // The listing could not reach the server that runs: the card is not called missing for it. Where the
        // library's call, with the waits for its threads, outlasted the bound of a call (a ThreadSanitizer
        // decoder on two busy cores: 5 s), the listing did not answer, which the decoder says as such once
        // it has said that the call did not return within its bound.
        const std::string noThreads = "named in the settings is not listed yet: the sound library could not start its threads";
        const std::string noAnswer = "named in the settings is not listed yet: the sound library did not answer";
        ASSERT_TRUE(audiotest::waitUntil(
            [&] {
                return decoder.countLines(noThreads) > 0 ||
                       (decoder.countLines(noAnswer) > 0 && decoder.countLines("did not return within") > 0);
            },
            audiotest::kDecoderStartStopMs))
            << decoder.failureReport("the listing that could not run was not said", server);
        ASSERT_TRUE(std::filesystem::exists(trigger + ".dealt")) << "no fault was dealt";
        EXPECT_EQ(decoder.countLines("Successfully opened sound card"), 0) << decoder.outputTail(4000, true);

        std::filesystem::remove(trigger);
        ASSERT_TRUE(waitForLine(decoder, "Successfully opened sound card"))
            << decoder.failureReport("the card never played", server);
        if (std::string(c.fault) == "refuse") {
            // Threads are refused again while the card plays, and its server goes and is back at once: from
            // then on the card is missing from the list because the library has no threads, and the log says
            // so, not that the server is not there.
            std::ofstream(trigger).put('\n');
            const int unlistedBefore = decoder.countLines("is not among the devices listed");
            server.kill();
            ASSERT_TRUE(server.start()) << "jackd did not come back: " << server.logTail();
            const std::string threadless = "Failed to open soundcard stream: the sound library could not start the threads";
            ASSERT_TRUE(waitForLine(decoder, threadless, 1, 60000))
                << decoder.failureReport("the refused threads were not said", server);
            const std::vector<std::string> failures = decoder.linesWith("Failed to open soundcard stream: ");
            const auto said = std::find_if(failures.begin(), failures.end(),
                                           [&](const std::string& line) { return line.find(threadless) != std::string::npos; });
            for (auto later = said; later != failures.end(); ++later) {
                EXPECT_EQ(later->find("sound server of this device is not there"), std::string::npos)
                    << "a server that runs was called absent: " << decoder.outputTail(4000, true);
            }
            // The first line on the card's absence from the listing gives the cause, not a missing card.
            EXPECT_EQ(decoder.countLines("is not among the devices listed"), unlistedBefore)
                << "a card the listing could not reach for want of threads was called unlisted: "
                << decoder.outputTail(4000, true);
            EXPECT_GE(decoder.countLines("is not listed: the sound library could not start its threads while the cards "
                                         "were listed"),
                      1)
                << decoder.outputTail(4000, true);
            std::filesystem::remove(trigger);
            ASSERT_TRUE(waitForLine(decoder, "is back: playing again", 1, 60000))
                << decoder.failureReport("the card did not play again", server);
        }
        EXPECT_EQ(stopAndWait(decoder), 0) << decoder.outputTail(4000, true);
        EXPECT_EQ(decoder.countLines(c.said), 1) << decoder.outputTail(4000, true);
        EXPECT_EQ(decoder.countLines("Sonmarix stopping."), 1) << decoder.outputTail(4000, true);
        EXPECT_EQ(decoder.countLines("named in the settings is not there"), 0) << decoder.outputTail(4000, true);
        if (HasFailure()) {
            return;
        }
    }
}

// The system refuses one of the threads the decoder's chain starts with (the card's supervisor has begun
// to open the card): no fault ends the decoder; what started stops, the failure is said once, and the chain
// starts again unasked, the card with it.
TEST(SoundServerFaults, AChainThatCannotHaveItsThreadsStartsAgainWithoutAFault) {
    JackDummyServer server("chain", 8192, true);
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    testsupport::TempDir cue;
    const std::string trigger = (cue.path() / "no-threads").string();
    std::ofstream(trigger).put('\n');
    // The controller's first thread is the card's supervisor; the second, the chain's next part.
    DecoderProcess decoder(server.name, 1.0, audiotest::kFmOutputOnJackCard, false,
                           preloading(SONMARIX_THREAD_FAULTS_PATH,
                                      {"SONMARIX_TEST_THREAD_FAULTS=" + trigger, "SONMARIX_TEST_THREAD_FAULTS_FROM=Controller",
                                       "SONMARIX_TEST_THREAD_FAULT_CALLS=2"}));
    ASSERT_TRUE(decoder.started());
    ASSERT_TRUE(waitForLine(decoder, "The decoder started its threads"))
        << decoder.failureReport("the chain did not start again", server);
    ASSERT_TRUE(std::filesystem::exists(trigger + ".dealt")) << "no fault was dealt";
    ASSERT_TRUE(audiotest::waitUntil(
        [&] {
            const std::vector<double> opened = decoder.lineTimes("Successfully opened sound card");
            return !opened.empty() && opened.back() >= decoder.lineTimes("The decoder started its threads").front();
        },
        audiotest::kDecoderStartStopMs))
        << decoder.failureReport("the card was not opened again", server);
    EXPECT_EQ(stopAndWait(decoder), 0) << decoder.outputTail(4000, true);
    EXPECT_EQ(decoder.countLines("The decoder could not start its threads"), 1) << decoder.outputTail(4000, true);
    EXPECT_EQ(decoder.countLines("Sonmarix stopping."), 1) << decoder.outputTail(4000, true);
}

// What the decoder logs when its open of a JACK client went ahead after waiting out another program's turn.
constexpr const char* kTurnWaitedOut = "this open went ahead without waiting for it";

// The server dies and one of its name starts a second later: the decoder knows at once that the card's
// server has gone and starts the reopen then, instead of at the watchdog 5 s after the card stopped, and
// finds the new server by listing the devices afresh after the failed open, instead of after a series of
// opens that call the new server absent. Judged from the server's return (its first answer to jack_wait)
// to the decoder's "is back": the decoder's retry period and one listing and opening of the card, with
// room for a loaded machine. The listing and the opening wait on the new server's answers: an attempt
// whose decoder, or whose server, the machine kept from a CPU is made again, and so is one whose reopen
// waited out the turn of another program's open that its frozen server held.
TEST(SoundServerFaults, ASoundServerThatIsBackWithinASecondIsPlayedToAtOnce) {
    constexpr double kPlayedWithinSeconds = 2.0;
    for (const double delay : {1.0, 10.0}) {
        SCOPED_TRACE("Delay " + std::to_string(delay) + " s");
        JackDummyServer server("back", 8192, true);
        ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
        // The machine is judged over a second, the span in which a decoder kept from running misses its
        // bound, whatever the playout delay.
        audiotest::judgeUnspoiled(1.0, [&](audiotest::MachineWatch& machine) {
            if (!server.waitUntilRunning()) {
                ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
            }
            DecoderProcess decoder(server.name, delay, audiotest::kFmOutputOnJackCard);
            ASSERT_TRUE(decoder.started());
            ASSERT_TRUE(waitForLine(decoder, "Successfully opened sound card"))
                << decoder.failureReport("the card never played", server);
            machine.followDecoder(decoder.pid);

            server.kill();
            const double killedAt = secondsOfDayNow();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            ASSERT_TRUE(server.start()) << "jackd did not come back: " << server.logTail();
            const double backAt = secondsOfDayNow();
            machine.followServer(server.pid);
            const int absentWhenBack = decoder.countLines("the sound server of this device is not there");
            const int attemptsWhenBack = decoder.countLines("Failed to open soundcard - attempt #");
            const int turnsWaitedOutWhenBack = decoder.countLines(kTurnWaitedOut);
            ASSERT_TRUE(waitForLine(decoder, "is back: playing again", 1, 60000))
                << decoder.failureReport("the card did not play again", server);
            const double playedAt = decoder.lineTimes("is back: playing again").front();
            std::printf("the card played %.2f s after its server was back, %.2f s after the kill\n", playedAt - backAt,
                        playedAt - killedAt);
            if (decoder.countLines(kTurnWaitedOut) > turnsWaitedOutWhenBack) {
                // Another test's decoder opened its card on a server that froze in that open: the wait for
                // it is the decoder's rule for every program that opens a client of its name.
                machine.heldUpBy("the reopen waited a second for another program's open of its JACK client name");
            }
            EXPECT_LT(playedAt - backAt, kPlayedWithinSeconds)
                << "the card played " << playedAt - backAt << " s after its server was back, "
                << playedAt - killedAt << " s after the kill: " << decoder.outputTail(4000, true);
            EXPECT_EQ(decoder.countLines("Audio callback watchdog timeout"), 0)
                << "the reopen waited for the watchdog: " << decoder.outputTail(4000, true);
            EXPECT_EQ(decoder.countLines("Attempting to re-initialize soundcards"), 0)
                << "the card waited for a series of failed opens: " << decoder.outputTail(4000, true);
            EXPECT_EQ(decoder.countLines("the sound server of this device is not there"), absentWhenBack)
                << "a server that takes clients was called absent: " << decoder.outputTail(4000, true);
            EXPECT_LE(decoder.countLines("Failed to open soundcard - attempt #"), attemptsWhenBack + 1)
                << decoder.outputTail(4000, true);
        });
    }
}

// The card stops taking samples (its server is killed) while the stream fills the output buffer: the log
// says once that the card stopped and why, and never that the buffer overflowed; within about a second the
// play-state tile says the card is lost and one notification names the card and the cause. What the
// decoder learns later of the same loss adds no notification, and the card's return takes the loss
// message's place. The stream ends while the card is lost: once the card is back the play-state tile
// never says the stream plays while the stream tile says that no packets come.
TEST(SoundServerFaults, ACardThatStopsIsReportedOnceAndNotAsAFullBuffer) {
    JackDummyServer server("stops", 8192, true);
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    DecoderProcess decoder(server.name, 1.0, audiotest::kFmOutputOnJackCard);
    ASSERT_TRUE(decoder.started());
    ASSERT_TRUE(waitForLine(decoder, "Successfully opened sound card"))
        << decoder.failureReport("the card never played", server);
    const pid_t sender = decoder.spawnBeside({SONMARIX_STREAMGEN_PATH, "--port", std::to_string(decoder.port),
                                              "--tones", "1000,400", "--seconds", "60"},
                                             "streamgen.out");
    ASSERT_NE(sender, 0);
    struct SenderEnd {
        pid_t pid;
        void end() {
            if (pid != 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                pid = 0;
            }
        }
        ~SenderEnd() { end(); }
    } senderEnd{sender};
    // The stream plays: the buffer is filled to its delay and read by the card.
    ASSERT_TRUE(waitForLine(decoder, "Receiving packets", 1, 60000))
        << decoder.failureReport("no stream arrived", server);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(audiotest::waitUntil([&] { return playStateShown(decoder.webPort) == 1; }, 10000))
        << "the tile never said the stream plays: " << decoder.outputTail(4000, true);
    const int fullBefore = decoder.countLines("MPX Output buffer full");
    const std::string card = "Sound card \\\"system (JACK Audio Connection Kit)\\\"";
    // The card's messages, each from its name to the end of its quoted text.
    const auto cardMessages = [&] {
        const std::string reply = httpGet(decoder.webPort, "/json-1/{\"11086\":{}}");
        std::vector<std::string> texts;
        for (size_t from = reply.find(card); from != std::string::npos; from = reply.find(card, from + 1)) {
            size_t end = from + card.size();
            while (end < reply.size() && (reply[end] != '"' || reply[end - 1] == '\\')) {
                ++end;
            }
            texts.push_back(reply.substr(from, end - from));
        }
        return texts;
    };
    ASSERT_TRUE(cardMessages().empty());

    server.kill();
    // Judged by when each question was asked, not when its answer came: a slow reply on a busy machine
    // says nothing about how soon the decoder changed its tile or posted its message.
    const auto killed = std::chrono::steady_clock::now();
    auto lastAskedPlaying = killed;
    auto lastAskedUntold = killed;
    bool shownStopped = false;
    bool told = false;
    audiotest::waitUntil(
        [&] {
            const auto asked = std::chrono::steady_clock::now();
            if (!shownStopped) {
                const int shown = playStateShown(decoder.webPort);
                shownStopped = shown == kPlayingNowCardLost;
                if (!shownStopped && shown != -1) {
                    lastAskedPlaying = asked;
                }
            }
            if (!told) {
                const std::string reply = httpGet(decoder.webPort, "/json-1/{\"11086\":{}}");
                told = reply.find(card + " lost: its sound server has gone") != std::string::npos;
                if (!told && !reply.empty()) {
                    lastAskedUntold = asked;
                }
            }
            return shownStopped && told;
        },
        60000);
    ASSERT_TRUE(shownStopped) << decoder.outputTail(4000, true);
    ASSERT_TRUE(told) << "no notification named the card and its server's end: "
                      << httpGet(decoder.webPort, "/json-1/{\"11086\":{}}") << decoder.outputTail(4000, true);
    EXPECT_LT(lastAskedPlaying - killed, kTileSaysStopped)
        << "the tile still said the card plays "
        << std::chrono::duration_cast<std::chrono::milliseconds>(lastAskedPlaying - killed).count()
        << " ms after its server was killed: " << decoder.outputTail(4000, true);
    EXPECT_LT(lastAskedUntold - killed, kTileSaysStopped)
        << "no notification said the card was lost "
        << std::chrono::duration_cast<std::chrono::milliseconds>(lastAskedUntold - killed).count()
        << " ms after its server was killed: " << decoder.outputTail(4000, true);
    ASSERT_TRUE(waitForLine(decoder, "has stopped taking samples", 1, 60000))
        << decoder.failureReport("the card was never found silent", server);

    // The stream ends while the card is lost, and the server is back once the stream tile says so.
    senderEnd.end();
    ASSERT_TRUE(audiotest::waitUntil([&] { return streamStateShown(decoder.webPort) == 2; }, 30000))
        << decoder.outputTail(4000, true);
    ASSERT_TRUE(waitForLine(decoder, "Failed to open soundcard - attempt #", 2, 60000))
        << decoder.failureReport("the card was not looked for again", server);
    ASSERT_TRUE(server.start()) << "jackd did not come back: " << server.logTail();
    int disagreements = 0;
    std::string seen;
    const auto tilesAgreeUntil = [&](const std::function<bool()>& done, int timeoutMs) {
        return audiotest::waitUntil(
            [&] {
                const int stream = streamStateShown(decoder.webPort);
                const int play = playStateShown(decoder.webPort);
                const int streamAfter = streamStateShown(decoder.webPort);
                // Read on both sides of the play state: a stream that comes back between the two reads is
                // no disagreement.
                if (play == 1 && stream == 2 && streamAfter == 2) {
                    ++disagreements;
                }
                seen += " " + std::to_string(stream) + "/" + std::to_string(play);
                return done();
            },
            timeoutMs);
    };
    ASSERT_TRUE(tilesAgreeUntil([&] { return decoder.countLines("is back: playing again") > 0; }, 60000))
        << decoder.failureReport("the card did not play again", server);
    const auto back = std::chrono::steady_clock::now();
    tilesAgreeUntil([&] { return std::chrono::steady_clock::now() - back > std::chrono::seconds(3); }, 10000);
    EXPECT_EQ(disagreements, 0) << "the play-state tile said the stream plays while the stream tile said no "
                                   "packets come (stream/play as read:"
                                << seen << ")";

    // One message of the card's loss, that its return took the place of; no other message of it.
    const std::vector<std::string> messages = cardMessages();
    ASSERT_EQ(messages.size(), 1u) << httpGet(decoder.webPort, "/json-1/{\"11086\":{}}");
    EXPECT_NE(messages.front().find("is back: playing again (lost for "), std::string::npos) << messages.front();
    EXPECT_FALSE(hasFinerThanTenths(messages.front())) << messages.front();
    const std::string all = httpGet(decoder.webPort, "/json-1/{\"11086\":{}}");
    for (const char* repeat : {"Failed to open soundcard stream", "watchdog", "is gone", "has stopped taking samples"}) {
        EXPECT_EQ(all.find(repeat), std::string::npos) << "the loss was told again: " << all;
    }

    EXPECT_EQ(decoder.countLines("has stopped taking samples"), 1) << decoder.outputTail(4000, true);
    EXPECT_EQ(decoder.countLines("Audio callback watchdog timeout"), 0) << decoder.outputTail(4000, true);
    EXPECT_EQ(decoder.countLines("lost: "), 1) << decoder.outputTail(4000, true);
    EXPECT_EQ(decoder.countLines("MPX Output buffer full"), fullBefore)
        << "a card that stopped was reported as a full buffer: " << decoder.outputTail(4000, true);
}

}  // namespace

namespace {

// The seconds a line "... (lost for 2.5 s)" gives, or -1.
double lostForSeconds(const std::string& line) {
    const size_t at = line.find("(lost for ");
    return at == std::string::npos ? -1.0 : std::atof(line.c_str() + at + 10);
}

// The silence a loss line says the card had kept when the loss was found ("... stopped taking samples
// (0.6 s) ..." or "(none for 2.0 s)"), or 0 where it gives none (the library ended the stream).
double silenceAtLoss(const std::string& line) {
    const std::string mark = "stopped taking samples (";
    const size_t at = line.find(mark);
    if (at == std::string::npos) {
        return 0.0;
    }
    const char* figure = line.c_str() + at + mark.size();
    return std::atof(std::strncmp(figure, "none for ", 9) == 0 ? figure + 9 : figure);
}

// What the log says of the card's series of attempts, each from a loss (or the start) to the open that
// ends it, read from the decoder's output in order. Attempts that the log's repeat bound held back count
// through their summary ("<latest line> … repeated N times"): its number is that of the last of them.
// Every series must number its attempts 1, 2, 3 … across the re-initialisations within it, say "after N
// attempts" with the attempts made so far, and end in one line of its own that counts them all.
std::vector<std::string> seriesFaults(const std::vector<std::string>& lines) {
    const std::string repeated = " \xE2\x80\xA6 repeated ";
    const auto numberAfter = [](const std::string& line, const std::string& mark) {
        const size_t at = line.find(mark);
        return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + mark.size());
    };
    std::vector<std::string> faults;
    int next = 1;       // the number the series' next attempt must have
    bool back = false;  // the series' card is back: its line that counts the attempts is due
    bool counted = false;
    int series = 0;
    const auto fault = [&](const std::string& what, const std::string& line) {
        faults.push_back("series " + std::to_string(series) + ": " + what + ": " + line);
    };
    for (const std::string& line : lines) {
        const int held = line.find(repeated) == std::string::npos ? 1 : numberAfter(line, repeated);
        if (line.find("Sound card \"") != std::string::npos && line.find("\" lost: ") != std::string::npos) {
            if (back && !counted) {
                fault("no line counted its attempts before the next loss", line);
            }
            ++series;
            next = 1;
            back = false;
            counted = false;
        } else if (const int n = numberAfter(line, "Failed to open soundcard - attempt #"); n >= 0) {
            if (n != next + held - 1) {
                fault("attempt #" + std::to_string(n) + " where #" + std::to_string(next + held - 1) + " was due", line);
            }
            next = n + 1;
        } else if (const int after = numberAfter(line, "Failed to open soundcard after "); after >= 0) {
            if (after != next - 1) {
                fault("the failures said as " + std::to_string(after) + " after " + std::to_string(next - 1) + " attempts",
                      line);
            }
        } else if (line.find("is back: playing again") != std::string::npos) {
            back = true;
        } else if (line.find("Successfully opened sound card") != std::string::npos) {
            const int said = line.find(" attempts") == std::string::npos ? 1 : numberAfter(line, "sound card in ");
            if (counted) {
                fault("the series was counted twice", line);
            }
            if (said != next) {
                fault("counted as " + std::to_string(said) + " attempts, " + std::to_string(next) + " were made", line);
            }
            counted = true;
            next = 1;
        }
    }
    if (back && !counted) {
        fault("no line counted the attempts of the last series", "");
    }
    return faults;
}

// The highest number of a failed attempt to open the card that the log shows after the card's loss-th loss
// (lost: the text of a loss line), held-back repeats through their summary, which gives the latest's text.
int attemptsLoggedAfterLoss(const DecoderProcess& decoder, const std::string& lost, int loss) {
    const std::string attempt = "Failed to open soundcard - attempt #";
    int losses = 0;
    int highest = 0;
    for (const std::string& line : decoder.linesWith("")) {
        if (line.find(lost) != std::string::npos) {
            ++losses;
        } else if (const size_t at = line.find(attempt); losses == loss && at != std::string::npos) {
            highest = std::max(highest, std::atoi(line.c_str() + at + attempt.size()));
        }
    }
    return highest;
}

// How long a test waits for the decoder to log the card's loss after its server was killed, its attempts to
// open it again, and its return: a supervisor's pass is a second, and a sanitized decoder on busy cores is slow.
constexpr int kCardEventWithinMs = 60000;

// The sound server is killed and started again four times, each kill 0.15 to 0.9 s after the card was
// back (within the supervisor's pass after its open), well within the log's 10 s interval of repeats, and
// once for long enough that a series of attempts ends in a re-initialisation: each loss and each return
// of the card is written when it happens, with its own time, in the order of the events; each return
// counts the time the card was lost from its last samples; and each series of attempts has its own line
// that counts them, in one numbering with its attempts. What the sound library prints at a loss goes into
// the log once and standard error stays empty.
TEST(SoundServerFaults, EachLossAndReturnOfTheCardIsLoggedWhenItHappensAndNothingGoesToStandardError) {
    struct Kill {
        std::chrono::milliseconds afterReturn;
        // At least this long, and until the decoder has logged the loss and this many failed attempts to
        // open the card: how many attempts a given time holds is the machine's pace, not the decoder's. The
        // log holds repeats of an attempt's line back for up to 10 s, so only the long outage waits for them.
        std::chrono::milliseconds away;
        int failedAttempts;
    };
    // The second outlasts a series of attempts, so that it ends in a re-initialisation.
    constexpr Kill kKills[] = {{std::chrono::milliseconds(150), std::chrono::milliseconds(1500), 0},
                               {std::chrono::milliseconds(400), std::chrono::milliseconds(1500),
                                PortAudioSoundcardStream::kMaxOpenAttempts + 1},
                               {std::chrono::milliseconds(650), std::chrono::milliseconds(1500), 0},
                               {std::chrono::milliseconds(900), std::chrono::milliseconds(1500), 0}};
    JackDummyServer server("comesandgoes", 8192, true);
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    DecoderProcess decoder(server.name, 1.0, audiotest::kFmOutputOnJackCard, /*standardErrorApart=*/true);
    ASSERT_TRUE(decoder.started());
    ASSERT_TRUE(waitForLine(decoder, "Successfully opened sound card"))
        << decoder.failureReport("the card never played", server);
    const std::string card = "Sound card \"system (JACK Audio Connection Kit)\" ";
    const std::string lost = card + "lost: ";
    const std::string back = card + "is back: playing again";
    struct Cycle {
        double killedAt;
        double nextKillAt;
    };
    std::vector<Cycle> cycles;
    for (size_t cycle = 0; cycle < std::size(kKills); ++cycle) {
        // From the card's return (its first open for the first kill) as the test saw it.
        std::this_thread::sleep_for(kKills[cycle].afterReturn);
        const auto killed = std::chrono::steady_clock::now();
        const double killedAt = secondsOfDayNow();
        server.kill();
        ASSERT_TRUE(waitForLine(decoder, lost, static_cast<int>(cycle) + 1, kCardEventWithinMs))
            << decoder.failureReport("the loss after kill " + std::to_string(cycle + 1) + " was not logged", server);
        ASSERT_TRUE(audiotest::waitUntil(
            [&] { return attemptsLoggedAfterLoss(decoder, lost, static_cast<int>(cycle) + 1) >= kKills[cycle].failedAttempts; },
            kCardEventWithinMs))
            << decoder.failureReport("no failed attempt #" + std::to_string(kKills[cycle].failedAttempts) +
                                     " after kill " + std::to_string(cycle + 1), server);
        std::this_thread::sleep_until(killed + kKills[cycle].away);
        ASSERT_TRUE(server.start()) << "jackd did not come back: " << server.logTail();
        // Each return is waited for before the next kill (a loaded machine may take longer than a cycle).
        ASSERT_TRUE(waitForLine(decoder, back, static_cast<int>(cycle) + 1, kCardEventWithinMs))
            << decoder.failureReport("the card did not play again after kill " + std::to_string(cycle + 1), server);
        cycles.push_back({killedAt, 0.0});
        if (cycle > 0) {
            cycles[cycle - 1].nextKillAt = killedAt;
        }
    }
    // The last series' line, which comes with its return (judged below with the others').
    (void)waitForLine(decoder, "Successfully opened sound card", static_cast<int>(std::size(kKills)) + 1, 3000);
    cycles.back().nextKillAt = secondsOfDayNow();

    const std::vector<double> lostAt = decoder.lineTimes(lost);
    const std::vector<double> backAt = decoder.lineTimes(back);
    const std::vector<std::string> lostLines = decoder.linesWith(lost);
    const std::vector<std::string> backLines = decoder.linesWith(back);
    const std::vector<double> openedAt = decoder.lineTimes("Successfully opened sound card");
    ASSERT_EQ(lostAt.size(), 4u) << decoder.outputTail(6000, true);
    ASSERT_EQ(backAt.size(), 4u) << decoder.outputTail(6000, true);
    ASSERT_EQ(lostLines.size(), 4u) << decoder.outputTail(6000, true);
    ASSERT_FALSE(openedAt.empty()) << decoder.outputTail(6000, true);
    // The log's times are of milliseconds, and each figure of a line is rounded to a tenth. A line's figure
    // is reckoned a moment before the line is stamped (its notification is posted in between), and a thread
    // kept from a CPU in that moment moves the stamp: up to a tenth is the machine's.
    constexpr double kStamp = 0.001;
    constexpr double kTenth = 0.05;
    constexpr double kReckonedToStamped = 0.1;
    for (size_t i = 0; i < cycles.size(); ++i) {
        SCOPED_TRACE("kill " + std::to_string(i + 1));
        // A line of the kill's own millisecond is not before it.
        EXPECT_GE(lostAt[i], cycles[i].killedAt - kStamp) << decoder.outputTail(6000, true);
        EXPECT_LT(lostAt[i], backAt[i]) << decoder.outputTail(6000, true);
        EXPECT_LT(backAt[i], cycles[i].nextKillAt) << decoder.outputTail(6000, true);
        // The card is lost from its last samples, as far as the decoder's own lines tell them: before its
        // loss line by the silence that line gives (none where the library ended the stream), and no earlier
        // than the open before (the first open, or the return before). Those are the decoder's own times,
        // whatever the machine did to the test's: a figure reckoned from the loss's discovery, from the
        // attempt that reopened the card, or from an earlier loss falls outside them.
        const double lostFor = lostForSeconds(backLines[i]);
        const double silence = silenceAtLoss(lostLines[i]);
        const double known = backAt[i] - lostAt[i] + silence;
        const double sinceOpen = backAt[i] - (i == 0 ? openedAt.front() : backAt[i - 1]);
        std::printf("kill %zu: lost %.3f s after the kill (\"%s\"), back %.3f s after the loss, told lost for %.1f s "
                    "(from the lines %.3f s, since the open before %.3f s)\n",
                    i + 1, lostAt[i] - cycles[i].killedAt, lostLines[i].substr(lostLines[i].find(" lost: ") + 1).c_str(), backAt[i] - lostAt[i],
                    lostFor, known, sinceOpen);
        const double rounding = kTenth + (silence > 0.0 ? kTenth : 0.0) + 2 * kStamp;
        EXPECT_GE(lostFor + rounding + kReckonedToStamped, known)
            << "told shorter than its lines span: " << lostLines[i] << "\n" << backLines[i];
        if (silence > 0.0) {
            EXPECT_LE(lostFor - rounding - kReckonedToStamped, known)
                << "told longer than its lines span: " << lostLines[i] << "\n" << backLines[i];
        }
        EXPECT_LE(lostFor - kTenth - 2 * kStamp, sinceOpen)
            << "told longer than the card had played since it opened: " << backLines[i];
    }
    for (const std::string& part : {lost, back}) {
        for (const std::string& line : decoder.linesWith(part)) {
            EXPECT_EQ(line.find(" repeated "), std::string::npos) << "counted as a repeat: " << line;
        }
    }

    // Every series, each with its own line and count; the long one's numbering goes on past the four
    // attempts after which the library is initialised again.
    for (const std::string& fault : seriesFaults(decoder.linesWith(""))) {
        ADD_FAILURE() << fault;
    }
    const std::vector<std::string> opened = decoder.linesWith("Successfully opened sound card in ");
    EXPECT_TRUE(std::any_of(opened.begin(), opened.end(), [](const std::string& line) {
        return std::atoi(line.c_str() + line.find(" in ") + 4) > PortAudioSoundcardStream::kMaxOpenAttempts;
    })) << "no series was longer than the library's series of attempts";
    if (HasFailure()) {
        std::printf("%s\n", decoder.outputTail(12000, true).c_str());
    }

    EXPECT_EQ(stopAndWait(decoder), 0) << decoder.outputTail(4000, true);
    // PortAudio's own complaint at a loss: in the log, once, and nothing on standard error.
    const std::vector<std::string> library = decoder.linesWith("PortAudio: ");
    EXPECT_EQ(std::count_if(library.begin(), library.end(),
                            [](const std::string& l) { return l.find("jack_port_register") != std::string::npos; }),
              1)
        << decoder.outputTail(6000, true);
    std::ifstream errors(decoder.errorPath());
    const std::string written((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, "") << "standard error holds " << written.size() << " bytes";
}

}  // namespace

namespace {

// What a line says, without its time: the part after the level's name.
std::string lineText(const std::string& line) {
    const size_t at = line.find(": ", 24);
    return at == std::string::npos ? line : line.substr(at + 2);
}

// The FM output and the monitor output play one card of the server (as at a station with one sound
// server). The monitor output opens its card at the start without first saying that it has none; the
// server's death and return give one loss line and one return line for each output, each naming the output
// it is about.
TEST(SoundServerFaults, TwoOutputsOnOneCardEachSayTheirOwnLossAndReturn) {
    JackDummyServer server("twooutputs", 8192, true);
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    DecoderProcess decoder(server.name, 1.0,
                           audiotest::kFmOutputOnJackCard +
                               "[Demodulated output sound card]\nDemodulate output=1\n"
                               "Device ID=system (JACK Audio Connection Kit)\n");
    ASSERT_TRUE(decoder.started());
    // The monitor output plays what the playout plays: it opens with the stream.
    const pid_t sender = decoder.spawnBeside({SONMARIX_STREAMGEN_PATH, "--port", std::to_string(decoder.port),
                                              "--tones", "1000,400", "--seconds", "60"},
                                             "streamgen.out");
    ASSERT_NE(sender, 0);
    audiotest::ChildGuard senderGuard(sender);
    ASSERT_TRUE(waitForLine(decoder, "Successfully opened sound card", 2))
        << decoder.failureReport("the two outputs did not both open", server);
    EXPECT_EQ(decoder.countLines("No sound card is chosen for this output"), 0) << decoder.outputTail(4000, true);

    server.kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(server.start()) << "jackd did not come back: " << server.logTail();
    const std::string card = "Sound card \"system (JACK Audio Connection Kit)\" ";
    ASSERT_TRUE(waitForLine(decoder, card + "is back: playing again", 2, 60000))
        << decoder.failureReport("the two outputs did not both play again", server);
    for (const std::string& part : {card + "lost: ", card + "is back: playing again"}) {
        SCOPED_TRACE(part);
        const std::vector<std::string> lines = decoder.linesWith(part);
        ASSERT_EQ(lines.size(), 2u) << decoder.outputTail(6000, true);
        EXPECT_NE(lineText(lines[0]), lineText(lines[1])) << "the two outputs say the same";
        for (const char* output : {"FM output: ", "Monitor output: "}) {
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& line) { return line.find(output + part) != std::string::npos; }),
                      1)
                << output << decoder.outputTail(6000, true);
        }
    }
    EXPECT_EQ(stopAndWait(decoder), 0) << decoder.outputTail(4000, true);
}

}  // namespace

namespace {

// The text of every file of the decoder's log folder.
std::string logFolderText(const DecoderProcess& decoder) {
    const std::filesystem::path folder = std::filesystem::path(decoder.outputPath()).parent_path() / "Sonmarix_Decoder.log";
    std::string text;
    std::error_code error;
    for (const auto& file : std::filesystem::directory_iterator(folder, error)) {
        std::ifstream in(file.path());
        text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
}

// Lines that no start with a refused thread may write: the card of a server that runs called missing or
// unknown, and the chain's stop refused for want of a card that was never chosen.
const char* const kFalseLinesOfARefusedStart[] = {"is not there",     "device not found", "Invalid device index",
                                                   "Unknown audio device", "Attempt to disable Sonmarix",
                                                   "could not be built"};

// Each of the first thread creations of a start is refused in turn (one per start, as a system at its limit
// of threads or a cgroup's pids.max refuses one), several starts at once against one sound server (as many
// as the test has cores, up to six: a start is timed, and starts that wait for one core time the machine,
// not the start): every
// start either opens its card within seconds of its start (a listing the library could not run is made
// again at once, not after the relist interval) and ends with status 0 soon after SIGTERM, or ends by
// itself with a status other than 0 and says what it could not have, on standard error (where a service
// manager looks) and in its log file. None crashes, ignores its stop, runs without ever opening its card,
// or writes a false line.
TEST(SoundServerFaults, EachThreadOfTheStartThatTheSystemRefusesEndsTheStartCleanlyOrIsMadeAgain) {
    constexpr int kCreations = 24;
    const int atOnce = std::clamp(coresOfThisTest(), 1, 6);
    constexpr auto kVerdictWithin = std::chrono::seconds(15);
    // To its card's open from the last line that says the cards could not be listed yet (the line that says
    // the listing is made again, or the line that says the library answers again), as its log times them:
    // well under the 10 s of a relist, which a start that calls its card missing waits for. A start that
    // listed its cards at once has only the verdict's bound: how long a loaded machine takes over a start
    // (6.2 s for a ThreadSanitizer decoder on two busy cores) is not the decoder's.
    constexpr double kOpensWithinSeconds = 6.0;
    JackDummyServer server("refused", 8192, true);
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    struct Start {
        int call = 0;
        testsupport::TempDir cue;
        std::unique_ptr<DecoderProcess> decoder;
        std::chrono::steady_clock::time_point begun;
        // What the machine gave the start: its threads' waits for a CPU, told with every bound it missed.
        audiotest::CpuWaitWatch waits;
        std::string machineGave(double window) const {
            const auto [waited, thread] = waits.worstWait(window);
            char text[200];
            std::snprintf(text, sizeof text,
                          " (within any %.0f s of the start its thread \"%s\" was kept waiting for a CPU for up to %.2f s)",
                          window, thread.c_str(), waited);
            return text;
        }
    };
    const auto started = std::chrono::steady_clock::now();
    for (int first = 1; first <= kCreations; first += atOnce) {
        std::vector<std::unique_ptr<Start>> starts;
        for (int call = first; call < first + atOnce && call <= kCreations; ++call) {
            auto start = std::make_unique<Start>();
            start->call = call;
            const std::string trigger = (start->cue.path() / "refuse").string();
            std::ofstream(trigger).put('\n');
            start->decoder = std::make_unique<DecoderProcess>(
                server.name, 1.0, audiotest::kFmOutputOnJackCard, /*standardErrorApart=*/true,
                preloading(SONMARIX_THREAD_FAULTS_PATH, {"SONMARIX_TEST_THREAD_FAULTS=" + trigger,
                                                         "SONMARIX_TEST_THREAD_FAULT_CALLS=" + std::to_string(call)}));
            start->begun = std::chrono::steady_clock::now();
            if (start->decoder->started()) {
                start->waits.follow(start->decoder->pid);
            }
            starts.push_back(std::move(start));
        }
        for (const auto& start : starts) {
            SCOPED_TRACE("thread creation " + std::to_string(start->call) + " of the start refused");
            DecoderProcess& decoder = *start->decoder;
            ASSERT_TRUE(decoder.started());
            int endedWith = -1;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                start->begun + kVerdictWithin - std::chrono::steady_clock::now());
            const bool decided = audiotest::waitUntil(
                [&] {
                    int status = 0;
                    if (waitpid(decoder.pid, &status, WNOHANG) == decoder.pid) {
                        endedWith = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                        decoder.pid = 0;
                        // Its number may go to another process now.
                        start->waits.stop();
                        return true;
                    }
                    return decoder.countLines("Successfully opened sound card") > 0;
                },
                static_cast<int>(std::max<int64_t>(left.count(), 0)));
            ASSERT_TRUE(decided) << "the start neither opened its card nor ended within " << kVerdictWithin.count()
                                 << " s" << start->machineGave(static_cast<double>(kVerdictWithin.count())) << ": "
                                 << decoder.failureReport("no verdict", server);
            const std::string dealt = (start->cue.path() / "refuse.dealt").string();
            if (decoder.pid == 0) {
                EXPECT_GT(endedWith, 0) << decoder.outputTail(3000, true);
                EXPECT_LT(endedWith, 128) << "ended by a signal: " << decoder.outputTail(3000, true);
                const std::string logged = logFolderText(decoder);
                EXPECT_NE(logged.find("Resource temporarily unavailable"), std::string::npos)
                    << "the log does not say why the start ended: " << logged << decoder.outputTail(3000, true);
                // Standard error says what could not be had, as the log's last word on the start does.
                std::ifstream errors(decoder.errorPath());
                std::string said;
                std::getline(errors, said);
                EXPECT_EQ(said.rfind("Sonmarix cannot start: ", 0), 0u) << "standard error: " << said;
                EXPECT_NE(said.find(" could not be started: Resource temporarily unavailable"), std::string::npos)
                    << "standard error: " << said;
                EXPECT_NE(logged.find("critical: " + said), std::string::npos)
                    << "the log does not end the start as standard error does (" << said << "): " << logged;
            } else {
                // The web interface answers too (its threads are made again when the system refused them).
                EXPECT_TRUE(audiotest::waitUntil(
                    [&] { return !httpGet(decoder.webPort, "/json-1/{\"11715\":{}}").empty(); },
                    static_cast<int>(std::max<int64_t>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            start->begun + kVerdictWithin - std::chrono::steady_clock::now())
                            .count(),
                        1000))))
                    << "the web interface never answered within " << kVerdictWithin.count() << " s of the start"
                    << start->machineGave(static_cast<double>(kVerdictWithin.count())) << ": " << decoder.outputTail(3000, true);
                const int status = stopAndWait(decoder, kStopWithin);
                start->waits.stop();
                ASSERT_NE(status, -1) << "the decoder did not end within " << kStopWithin.count() << " ms of SIGTERM"
                                      << start->machineGave(static_cast<double>(kStopWithin.count()) / 1000.0) << "; "
                                      << testsupport::decoderProgress(decoder.pid, decoder.outputTail(3000, true));
                EXPECT_EQ(status, 0) << decoder.outputTail(3000, true) << "its standard error: " << decoder.errorText();
                const std::vector<double> begun = decoder.lineTimes("Starting Sonmarix");
                const std::vector<double> opened = decoder.lineTimes("Successfully opened sound card");
                ASSERT_FALSE(begun.empty()) << decoder.outputTail(3000, true);
                ASSERT_FALSE(opened.empty()) << decoder.outputTail(3000, true);
                double notYet = -1.0;
                for (const char* line : {"named in the settings is not listed yet", "returned late: requests are served again"}) {
                    for (double at : decoder.lineTimes(line)) {
                        if (at < opened.front()) {
                            notYet = std::max(notYet, at);
                        }
                    }
                }
                if (notYet >= 0.0) {
                    EXPECT_LT(opened.front() - notYet, kOpensWithinSeconds)
                        << "the card's open after the last line that said the cards could not be listed yet"
                        << start->machineGave(kOpensWithinSeconds) << ": " << decoder.outputTail(4000, true);
                    std::printf("creation %d refused: the card opened %.3f s after the last line that said the cards "
                                "could not be listed yet\n",
                                start->call, opened.front() - notYet);
                }
                std::printf("creation %d refused: the card opened %.3f s after the start's first line\n", start->call,
                            opened.front() - begun.front());
            }
            for (const char* line : kFalseLinesOfARefusedStart) {
                EXPECT_EQ(logFolderText(decoder).find(line), std::string::npos)
                    << "\"" << line << "\": " << decoder.outputTail(4000, true);
            }
            EXPECT_TRUE(std::filesystem::exists(dealt)) << "the refusal was never dealt";
            std::printf("creation %d refused: %s after %.1f s%s\n", start->call,
                        endedWith >= 0 ? ("ended with status " + std::to_string(endedWith)).c_str() : "card opened",
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - start->begun).count(),
                        start->machineGave(kOpensWithinSeconds).c_str());
        }
    }
    std::printf("%d refused starts, %d at once, took %.1f s\n", kCreations, atOnce,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

// The sound library's client open at the start fails on a server that runs: another program's open of a
// client of the same name took the socket the client hears from its server on (as two decoders starting at
// once on a busy machine do, when one waited out the other's turn). The server's card is not known then,
// not missing: the start says so, and opens the card within seconds, well before a relist (every 10 s)
// would have found it. So does a reopen once the server went and is back, when its open meets such a clash.
TEST(SoundServerFaults, AClientOpenThatAnotherOpenOfItsNameSpoiledIsMadeAgainAndItsCardIsNeverCalledMissing) {
    // From the failed open to the card's open, as its log times them: well under the 10 s of a relist, as
    // for a start whose threads were refused.
    constexpr double kOpensAfterTheClashSeconds = 6.0;
    JackDummyServer server("clashed", 8192, true);
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    testsupport::TempDir cue;
    const std::string trigger = (cue.path() / "clash").string();
    std::ofstream(trigger).put('\n');
    DecoderProcess decoder(server.name, 1.0, audiotest::kFmOutputOnJackCard, /*standardErrorApart=*/true,
                           preloading(SONMARIX_THREAD_FAULTS_PATH, {"SONMARIX_TEST_JACK_SOCKET_CLASH=" + trigger}));
    ASSERT_TRUE(decoder.started());
    // One clash: the other program's open has ended by the next attempt.
    ASSERT_TRUE(audiotest::waitUntil([&] { return std::filesystem::exists(trigger + ".dealt"); },
                                     audiotest::kDecoderStartStopMs))
        << decoder.failureReport("the clash was never dealt", server);
    std::filesystem::remove(trigger);
    ASSERT_TRUE(waitForLine(decoder, "Successfully opened sound card"))
        << decoder.failureReport("the card never played", server);
    const std::vector<double> clashed = decoder.lineTimes("Cannot bind server to socket");
    const std::vector<double> opened = decoder.lineTimes("Successfully opened sound card");
    ASSERT_FALSE(clashed.empty()) << decoder.outputTail(4000, true);
    EXPECT_LT(opened.front() - clashed.front(), kOpensAfterTheClashSeconds * testsupport::timeFactor())
        << decoder.outputTail(4000, true);
    // Said as what it is: the library's client could not be opened, not that the card is missing.
    EXPECT_GE(decoder.countLines("named in the settings is not listed yet: the sound library could not open its "
                                 "client of the sound server"),
              1)
        << decoder.outputTail(4000, true);
    for (const char* line : kFalseLinesOfARefusedStart) {
        EXPECT_EQ(logFolderText(decoder).find(line), std::string::npos)
            << "\"" << line << "\": " << decoder.outputTail(4000, true);
    }
    std::printf("the card opened %.3f s after the clash\n", opened.front() - clashed.front());

    // The server goes and is back at once, and the reopen's client open clashes: from then on the card is
    // missing from the list because the client could not be opened, and the log says so, not that the
    // server is not there.
    std::ofstream(trigger).put('\n');
    server.kill();
    ASSERT_TRUE(server.start()) << "jackd did not come back: " << server.logTail();
    const std::string clientless = "is not listed: the sound library could not open its client of the sound server";
    ASSERT_TRUE(waitForLine(decoder, clientless, 1, 60000))
        << decoder.failureReport("the spoiled open was not said", server);
    std::filesystem::remove(trigger);
    const std::vector<std::string> lines = decoder.linesWith("");
    const auto said = std::find_if(lines.begin(), lines.end(),
                                   [&](const std::string& line) { return line.find(clientless) != std::string::npos; });
    for (auto later = said; later != lines.end(); ++later) {
        EXPECT_EQ(later->find("sound server of this device is not there"), std::string::npos)
            << "a server that runs was called absent: " << decoder.outputTail(4000, true);
    }
    ASSERT_TRUE(waitForLine(decoder, "is back: playing again", 1, 60000))
        << decoder.failureReport("the card did not play again", server);
    EXPECT_EQ(stopAndWait(decoder), 0) << decoder.outputTail(4000, true);
}

}  // namespace
