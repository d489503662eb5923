#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"

using testsupport::readFile;
using testsupport::TempDir;

extern char** environ;

namespace {

// The decoder started with its own HOME, standard output going to a file.
class DecoderProcess {
public:
    explicit DecoderProcess(const TempDir& home) : stdoutPath_(home.path() / "stdout.txt") {
        std::vector<std::string> env = {"HOME=" + home.str(), "TZ=UTC0", "PATH=/usr/bin:/bin"};
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            if (entry.rfind("ASAN_OPTIONS=", 0) == 0 || entry.rfind("UBSAN_OPTIONS=", 0) == 0 ||
                entry.rfind("TSAN_OPTIONS=", 0) == 0) {
                env.push_back(entry);
            }
        }
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        char program[] = SONMARIX_DECODER_PATH;
        char* argv[] = {program, nullptr};
        spawned_ = posix_spawn(&pid_, program, &actions, nullptr, argv, envp.data()) == 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~DecoderProcess() {
        if (spawned_ && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    bool spawned() const { return spawned_; }
    void signal(int sig) { kill(pid_, sig); }

    // Exit status, or -1 when the process has not ended in time (it is then killed).
    int waitForExit(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    std::string standardOutput() const { return readFile(stdoutPath_); }

private:
    std::filesystem::path stdoutPath_;
    pid_t pid_ = -1;
    bool spawned_ = false;
    bool reaped_ = false;
};

std::filesystem::path findLogFile(const std::filesystem::path& folder) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        if (std::regex_match(entry.path().filename().string(),
                             std::regex(R"(sonmarix_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.log)"))) {
            return entry.path();
        }
    }
    return {};
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

}  // namespace

class DecoderProcessTest : public ::testing::TestWithParam<int> {};

TEST_P(DecoderProcessTest, WritesDatedLogFileAndStopsCleanlyOnSignal) {
    TempDir home;
    DecoderProcess decoder(home);
    ASSERT_TRUE(decoder.spawned());
    const auto logFolder = home.path() / "Sonmarix_Decoder.log";
    std::filesystem::path logFile;
    ASSERT_TRUE(waitUntil(
        [&] {
            logFile = findLogFile(logFolder);
            return !logFile.empty() && readFile(logFile).find("Starting Sonmarix") != std::string::npos;
        },
        std::chrono::seconds(20)))
        << "no start line in " << logFolder;

    decoder.signal(GetParam());
    ASSERT_EQ(decoder.waitForExit(std::chrono::seconds(20)), 0);

    const std::string log = readFile(logFile);
    const std::string line = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )";
    EXPECT_TRUE(std::regex_search(log, std::regex(line + R"(    info: Starting Sonmarix \d+\.\d+\.\d+ / build [0-9a-f]{8}\n)")))
        << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(line + "    info: Received interrupt signal, shutting down\n"))) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(line + R"(    info: Sonmarix stopping\.\n$)"))) << log;
    EXPECT_LT(log.find("Received interrupt signal"), log.find("Sonmarix stopping."));

    const std::string out = decoder.standardOutput();
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(^This is Sonmarix \d+\.\d+\.\d+/build [0-9a-f]{8}\.\n.*PortAudio.*\n\n)")))
        << out;
    EXPECT_NE(out.find("    info: Sonmarix stopping.\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(StopSignals, DecoderProcessTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "Interrupt" : "Terminate"; });
