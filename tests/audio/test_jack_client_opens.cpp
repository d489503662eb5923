#include <gtest/gtest.h>
#include <fcntl.h>
#include <jack/jack.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AudioTestSupport.h"
#include "audio/PortaudioWrapper.h"

namespace {

constexpr const char* kLoopServerVariable = "SONMARIX_TEST_JACK_OPEN_LOOP";
constexpr int kTwinOpens = 150;

int twinProcess(jack_nframes_t, void*) { return 0; }

// The longest a decoder's open waits for the turn of its client name before it goes ahead without it.
constexpr auto kOpenTurnWait = std::chrono::milliseconds(1000);
constexpr const char* kWaitedOutMarker = " waited out the turn";

// This test binary, started again by the test below with the variable set, is a program of its own: before
// the test framework starts, it opens, activates and closes a client of one name on the server the variable
// names, kTwinOpens times, and exits with the number of opens that failed. It says how many opens took the
// whole wait for the turn or longer: on a machine too busy for the twin's open to end within that wait,
// the two opens went ahead together, as JACK alone lets them.
[[maybe_unused]] const bool openLoopRan = [] {
    const char* server = std::getenv(kLoopServerVariable);
    if (server == nullptr) {
        return false;
    }
    int failed = 0;
    int waitedOut = 0;
    for (int i = 0; i < kTwinOpens; ++i) {
        jack_status_t status{};
        const auto begun = std::chrono::steady_clock::now();
        jack_client_t* client = jack_client_open(
            "sonmarix-twin", static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status, server);
        waitedOut += std::chrono::steady_clock::now() - begun >= kOpenTurnWait ? 1 : 0;
        if (client == nullptr) {
            ++failed;
            continue;
        }
        jack_set_process_callback(client, &twinProcess, nullptr);
        if (jack_activate(client) != 0) {
            ++failed;
        }
        jack_client_close(client);
    }
    std::fprintf(stderr, "opens on %s: %d of %d failed; %d%s\n", server, failed, kTwinOpens, waitedOut,
                 kWaitedOutMarker);
    std::fflush(stderr);
    std::_Exit(std::min(failed, 100));
}();

// Started with this variable set, the test binary opens one client of the name kHeldName on the server the
// variable names and exits: the program whose server froze in the middle of its open.
constexpr const char* kHeldOpenServerVariable = "SONMARIX_TEST_JACK_HELD_OPEN";
constexpr const char* kHeldName = "sonmarix-frozen-holder";

[[maybe_unused]] const bool heldOpenRan = [] {
    const char* server = std::getenv(kHeldOpenServerVariable);
    if (server == nullptr) {
        return false;
    }
    jack_status_t status{};
    jack_client_t* client =
        jack_client_open(kHeldName, static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status, server);
    if (client != nullptr) {
        jack_client_close(client);
    }
    std::_Exit(0);
}();

std::string twinLoopOutput(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A station with a JACK server per card runs a decoder on each, and each decoder's card is the client
// "PortAudio". Two programs open a client of one name on two servers at the same moment, over and over:
// every open succeeds, where JACK alone lets the two take each other's socket now and then.
TEST(JackClientOpens, ClientsOfOneNameOpenOnTwoServersAtTheSameTime) {
    audiotest::JackDummyServer first("twin-a");
    audiotest::JackDummyServer second("twin-b");
    ASSERT_TRUE(first.start()) << "jackd did not come up: " << first.logTail();
    ASSERT_TRUE(second.start()) << "jackd did not come up: " << second.logTail();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    struct TwinLoop {
        std::string server;
        std::string output;
        pid_t pid = 0;
        // Ends a loop the test left running on its way out; one that ended was reaped and released.
        audiotest::ChildGuard guard{};
    };
    // An attempt in which an open waited out its turn was spoiled by the machine and is run again, up to
    // three in all; a failed open in an attempt where every open had its turn stands.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        const std::string outputName = "loop" + std::to_string(attempt) + ".out";
        std::array<TwinLoop, 2> loops{{{first.name, (first.dir.path() / outputName).string()},
                                       {second.name, (second.dir.path() / outputName).string()}}};
        for (TwinLoop& loop : loops) {
            std::vector<std::string> env;
            for (char** e = environ; *e != nullptr; ++e) {
                env.emplace_back(*e);
            }
            env.push_back(std::string(kLoopServerVariable) + "=" + loop.server);
            loop.pid = audiotest::spawnTiedProgram({self}, loop.output, &env);
            ASSERT_NE(loop.pid, 0);
            loop.guard.pid = loop.pid;
        }
        bool allOpened = true;
        bool spoiled = false;
        std::string report;
        for (TwinLoop& loop : loops) {
            int status = 0;
            const bool ended =
                audiotest::waitUntil([&] { return waitpid(loop.pid, &status, WNOHANG) == loop.pid; }, 300000);
            if (ended) {
                loop.guard.release();
            } else {
                loop.guard.end();
            }
            const std::string output = twinLoopOutput(loop.output);
            allOpened = allOpened && ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            spoiled = spoiled || (output.find(kWaitedOutMarker) != std::string::npos &&
                                  output.find("; 0" + std::string(kWaitedOutMarker)) == std::string::npos);
            report += "the loop on " + loop.server + " (" + (ended ? "ended" : "still ran after 300 s") +
                      "): " + output;
        }
        if (allOpened) {
            return;
        }
        if (!spoiled || attempt == 3) {
            ADD_FAILURE() << report;
            return;
        }
        std::printf("attempt %d spoiled by the machine (an open waited out its turn): running again\n%s", attempt,
                    report.c_str());
    }
}

// A program whose JACK server froze while it opened its card keeps its turn for as long as the freeze lasts
// (here: until the other open is back, 30 s at most). Another program's open of that name, on a server that
// runs, does not wait for the freeze to end: it goes ahead after its own bounded wait for the turn.
TEST(JackClientOpens, AnOpenWhoseServerFrozeDoesNotHoldUpAnotherServersOpen) {
    audiotest::JackDummyServer server("thawed");
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    const std::string name = "sonmarix-held";
    const int held = ::open(jackOpenTurnPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    // The freeze ends after kFreeze, or as soon as the open is back: an open that waited for the frozen
    // one's turn takes the whole freeze, one that went ahead takes its wait for the turn and its own open,
    // however long a busy machine makes those.
    constexpr auto kFreeze = std::chrono::seconds(30);
    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;
    std::thread thaw([&] {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, kFreeze, [&] { return opened; });
        ::close(held);
    });
    struct Join {
        std::thread& thread;
        ~Join() { thread.join(); }
    } join{thaw};
    const auto start = std::chrono::steady_clock::now();
    jack_status_t status{};
    jack_client_t* client =
        jack_client_open(name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
                         server.name.c_str());
    const auto took = std::chrono::steady_clock::now() - start;
    {
        std::lock_guard<std::mutex> lock(mutex);
        opened = true;
    }
    changed.notify_all();
    ASSERT_NE(client, nullptr) << "status " << status;
    jack_client_close(client);
    EXPECT_LT(took, kFreeze / 2) << "the open waited for the frozen open's turn: "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// A program whose JACK server froze while it opened its card goes on holding the turn. Once it has held it
// for the whole wait, every later open of that name on another server goes ahead at once: a freeze that
// lasts costs the other decoders' cards that wait once, not at every reopen for as long as it lasts.
TEST(JackClientOpens, AnOpenThatHasHeldItsTurnForTheWholeWaitIsNotWaitedForAgain) {
    audiotest::JackDummyServer frozen("frozen-holder");
    audiotest::JackDummyServer live("live-opener");
    ASSERT_TRUE(frozen.start()) << "jackd did not come up: " << frozen.logTail();
    ASSERT_TRUE(live.start()) << "jackd did not come up: " << live.logTail();
    ASSERT_TRUE(frozen.stall()) << "the sound server did not stop";
    // On every way out the server is let go, so that the open on it comes back, and the program ends.
    struct Thaw {
        audiotest::JackDummyServer& server;
        ~Thaw() { server.resume(); }
    } thaw{frozen};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    env.push_back(std::string(kHeldOpenServerVariable) + "=" + frozen.name);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const pid_t holder = audiotest::spawnTiedProgram({self}, (frozen.dir.path() / "holder.out").string(), &env);
    ASSERT_NE(holder, 0);
    const audiotest::ChildGuard holderGuard{holder};
    // The frozen open has the turn once the lock file is locked.
    const int probe = ::open(jackOpenTurnPath(kHeldName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(probe, 0);
    const bool taken = audiotest::waitUntil(
        [&] {
            if (flock(probe, LOCK_EX | LOCK_NB) == 0) {
                flock(probe, LOCK_UN);
                return false;
            }
            return true;
        },
        30000);
    ::close(probe);
    ASSERT_TRUE(taken) << "the open on the frozen server never took its turn";
    std::this_thread::sleep_for(kOpenTurnWait + std::chrono::milliseconds(200));

    // Two opens after it: neither waits for the turn. An open that waits takes the whole wait and more.
    for (int open = 1; open <= 2; ++open) {
        const auto start = std::chrono::steady_clock::now();
        jack_status_t status{};
        jack_client_t* client = jack_client_open(
            kHeldName, static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status, live.name.c_str());
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_NE(client, nullptr) << "status " << status;
        jack_client_close(client);
        EXPECT_LT(took, kOpenTurnWait) << "open " << open << " waited for a turn held past the wait: "
                                       << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
}

}  // namespace
