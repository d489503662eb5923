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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "AudioTestSupport.h"
#include "audio/PortaudioWrapper.h"

namespace {

constexpr const char* kLoopServerVariable = "SONMARIX_TEST_JACK_OPEN_LOOP";
constexpr int kTwinOpens = 150;

int twinProcess(jack_nframes_t, void*) { return 0; }

// This test binary, started again by the test below with the variable set, is a program of its own: before
// the test framework starts, it opens, activates and closes a client of one name on the server the variable
// names, kTwinOpens times, and exits with the number of opens that failed.
[[maybe_unused]] const bool openLoopRan = [] {
    const char* server = std::getenv(kLoopServerVariable);
    if (server == nullptr) {
        return false;
    }
    int failed = 0;
    for (int i = 0; i < kTwinOpens; ++i) {
        jack_status_t status{};
        jack_client_t* client = jack_client_open(
            "sonmarix-twin", static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status, server);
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
    std::fprintf(stderr, "opens on %s: %d of %d failed\n", server, failed, kTwinOpens);
    std::fflush(stderr);
    std::_Exit(std::min(failed, 100));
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
    std::array<TwinLoop, 2> loops{{{first.name, (first.dir.path() / "loop.out").string()},
                                   {second.name, (second.dir.path() / "loop.out").string()}}};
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
    for (TwinLoop& loop : loops) {
        int status = 0;
        const bool ended =
            audiotest::waitUntil([&] { return waitpid(loop.pid, &status, WNOHANG) == loop.pid; }, 300000);
        if (ended) {
            loop.guard.release();
        } else {
            loop.guard.end();
        }
        EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the loop on " << loop.server << " (" << (ended ? "ended" : "still ran after 300 s")
            << "): " << twinLoopOutput(loop.output);
    }
}

// A program whose JACK server froze while it opened its card keeps its turn for as long as the freeze lasts
// (here: the whole test). Another program's open of that name, on a server that runs, does not wait for
// the freeze to end: it opens within the bound the decoder puts on each sound-library call.
TEST(JackClientOpens, AnOpenWhoseServerFrozeDoesNotHoldUpAnotherServersOpen) {
    audiotest::JackDummyServer server("thawed");
    ASSERT_TRUE(server.start()) << "jackd did not come up: " << server.logTail();
    const std::string name = "sonmarix-held";
    const int held = ::open(jackOpenTurnPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    const auto start = std::chrono::steady_clock::now();
    jack_status_t status{};
    jack_client_t* client =
        jack_client_open(name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
                         server.name.c_str());
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    ::close(held);
    ASSERT_NE(client, nullptr) << "status " << status;
    jack_client_close(client);
    EXPECT_LT(tookMs, PortaudioWrapper::kDefaultCallTimeoutMs);
}

}  // namespace
