#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

// One rule for every wait of a test on the decoder's start-up or stop. A decoder built with the sanitizers
// takes a second to start alone and can take minutes on a machine with every core busy (a 20 s wait for a
// stop during the start-up ran out there), so each such wait gives it a loaded machine's time, and a wait
// that runs out says how far the decoder got. The suites that run the decoder get a CTest time-out above
// this limit (tests/CMakeLists.txt), so that a test's own report comes before CTest ends it.
namespace testsupport {

inline constexpr std::chrono::seconds kDecoderStartStopLimit{300};

// The process's exit status (128 + the signal when a signal ended it), or -1 when it has not ended within
// the limit; it is then left running.
inline int waitForProcessExit(pid_t pid, std::chrono::milliseconds limit = kDecoderStartStopLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (r < 0 || std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// How far the decoder got, for a wait that ran out: the milestones its log or output shows, its last line,
// and what the system says of the process (its state, whether a stop signal waits to be taken, whether it
// already blocks the stop signals, which its own code does first).
inline std::string decoderProgress(pid_t pid, const std::string& log) {
    std::ostringstream out;
    out << "the decoder got as far as:";
    const std::pair<const char*, const char*> milestones[] = {
        {"Starting Sonmarix", "started"},
        {"Now listening on port", "listening for the stream"},
        {"Received interrupt signal", "took the stop signal"},
        {"Sonmarix stopping.", "stopping"},
    };
    bool any = false;
    for (const auto& [text, meaning] : milestones) {
        if (log.find(text) != std::string::npos) {
            out << (any ? ", " : " ") << meaning;
            any = true;
        }
    }
    if (!any) {
        out << " nothing in its log yet";
    }
    std::string last = log;
    while (!last.empty() && last.back() == '\n') {
        last.pop_back();
    }
    last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
    out << "; its last line: \"" << last << "\"";
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    std::string state;
    unsigned long long pending = 0;
    unsigned long long blocked = 0;
    bool found = false;
    while (std::getline(status, line)) {
        found = true;
        if (line.rfind("State:", 0) == 0) {
            state = line.substr(6);
            state.erase(0, state.find_first_not_of(" \t"));
        } else if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) {
            pending |= std::stoull(line.substr(7), nullptr, 16);
        } else if (line.rfind("SigBlk:", 0) == 0) {
            blocked = std::stoull(line.substr(7), nullptr, 16);
        }
    }
    if (!found) {
        out << "; the process is gone";
        return out.str();
    }
    const unsigned long long stops = (1ull << (SIGHUP - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
    out << "; process state " << state << ", stop signal " << ((pending & stops) != 0 ? "pending" : "not pending")
        << ", stop signals " << ((blocked & stops) == stops ? "blocked (its own code runs)" : "not yet blocked");
    return out.str();
}

}  // namespace testsupport
