#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <thread>

#include "AudioTestSupport.h"

namespace {

// How a program the tests start ended, or -1 while it still runs after the given time.
int endingSignal(pid_t pid, int waitMs) {
    int status = 0;
    const bool ended = audiotest::waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, waitMs);
    return ended ? (WIFSIGNALED(status) ? WTERMSIG(status) : 0) : -1;
}

std::string commandName(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// A test that is killed or crashes ends what it started: its starter gone, a decoder would otherwise go on
// and join the next JACK server of its name. The starter here is a thread that ends, as a test process does.
TEST(TiedPrograms, AProgramEndsWithTheTestThatStartedIt) {
    testsupport::TempDir out;
    pid_t tied = 0;
    std::thread starter([&] {
        tied = audiotest::spawnTiedProgram({"sleep", "600"}, (out.path() / "tied.out").string());
        // The tie is made as the program starts: the starter ends once it runs.
        audiotest::waitUntil([&] { return commandName(tied) == "sleep"; }, 60000);
    });
    starter.join();
    ASSERT_NE(tied, 0);
    const int signal = endingSignal(tied, 60000);
    if (signal == -1) {
        kill(tied, SIGKILL);
        waitpid(tied, nullptr, 0);
    }
    EXPECT_EQ(signal, SIGKILL) << "the program outlived the test that started it";

    // While the test runs, the program runs.
    const pid_t running = audiotest::spawnTiedProgram({"sleep", "600"}, (out.path() / "running.out").string());
    ASSERT_NE(running, 0);
    EXPECT_EQ(endingSignal(running, 500), -1);
    kill(running, SIGTERM);
    EXPECT_EQ(endingSignal(running, 60000), SIGTERM);
}

}  // namespace
