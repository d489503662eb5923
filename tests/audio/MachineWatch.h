#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AudioTestSupport.h"
#include "StationClockRelay.h"

// What the machine did to a real-time run, apart from what the decoder does: how long the decoder's threads
// were ready to run but kept waiting for a CPU, how late the test's own relay sent the stream, and datagrams
// dropped at the decoder's socket. A decoder that the machine keeps off the CPU for most of its playout
// delay falls behind the card whatever it does; a run that fails so is run again, saying why, and a failure
// without such a wait stands.
namespace audiotest {

// How long each thread of a process waited for a CPU, sampled every 50 ms on a thread of its own.
class CpuWaitWatch {
public:
    CpuWaitWatch() = default;
    ~CpuWaitWatch() { stop(); }
    CpuWaitWatch(const CpuWaitWatch&) = delete;
    CpuWaitWatch& operator=(const CpuWaitWatch&) = delete;

    void follow(pid_t pid) {
        stop();
        running.store(true);
        start = std::chrono::steady_clock::now();
        sampler = std::thread([this, pid] {
            while (running.load()) {
                sample(pid, start);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }

    void stop() {
        running.store(false);
        if (sampler.joinable()) {
            sampler.join();
        }
    }

    // The longest time that one thread of the process waited for a CPU within any span of window seconds,
    // and that thread's name.
    std::pair<double, std::string> worstWait(double window) const {
        return worstWaitBetween(window, std::chrono::steady_clock::time_point::min(),
                                std::chrono::steady_clock::time_point::max());
    }
    // The same within the samples taken from `since` to `until`, of the threads of that name only when given.
    std::pair<double, std::string> worstWaitBetween(double window, std::chrono::steady_clock::time_point since,
                                                    std::chrono::steady_clock::time_point until,
                                                    const std::string& name = {}) const {
        std::lock_guard<std::mutex> lock(mutex);
        const auto at = [this](std::chrono::steady_clock::time_point t) {
            if (t == std::chrono::steady_clock::time_point::min()) {
                return -1e300;
            }
            if (t == std::chrono::steady_clock::time_point::max()) {
                return 1e300;
            }
            return std::chrono::duration<double>(t - start).count();
        };
        const double first = at(since);
        const double last = at(until);
        std::pair<double, std::string> worst{0.0, ""};
        for (const auto& [tid, thread] : threads) {
            if (!name.empty() && thread.name != name) {
                continue;
            }
            const auto& series = thread.waits;
            size_t from = 0;
            while (from < series.size() && series[from].first < first) {
                ++from;
            }
            for (size_t to = from; to < series.size() && series[to].first <= last; ++to) {
                while (series[to].first - series[from].first > window) {
                    ++from;
                }
                if (series[to].second - series[from].second > worst.first) {
                    worst = {series[to].second - series[from].second, thread.name};
                }
            }
        }
        return worst;
    }

private:
    // Each thread's wait from the kernel's run delay (its schedstat line), taken no faster than the time
    // that passed between two samples: on the virtual machines that run these tests it was once seen to add
    // up to more than that. (A thread's state and CPU time, sampled, do not serve: a thread that runs in
    // short bursts is often seen running, and its CPU time, counted in clock ticks, misses most of them; a
    // decoder's playout thread on two quiet cores, whose run delay grew by 0.02 s at most in any half
    // second, was taken to have waited 0.40 s, and three failed attempts of a test were put down to the
    // machine.)
    void sample(pid_t pid, std::chrono::steady_clock::time_point start) {
        // Without exceptions: the process can end while its threads are listed, and this runs on a thread.
        std::error_code error;
        for (std::filesystem::directory_iterator task("/proc/" + std::to_string(pid) + "/task", error), end;
             !error && task != end; task.increment(error)) {
            const TaskStat stat = readTaskStat(task->path() / "stat");
            const double delay = runDelaySeconds(task->path() / "schedstat");
            if (!stat.ok || std::isnan(delay)) {
                continue;
            }
            const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::lock_guard<std::mutex> lock(mutex);
            Thread& thread = threads[std::atoi(task->path().filename().c_str())];
            thread.name = stat.name;
            if (!thread.waits.empty()) {
                thread.waited += std::clamp(delay - thread.lastDelay, 0.0, at - thread.lastAt);
            }
            thread.lastAt = at;
            thread.lastDelay = delay;
            thread.waits.emplace_back(at, thread.waited);
        }
    }

    // The second field of a schedstat line (nanoseconds spent ready to run but not running), in seconds;
    // NaN where it cannot be read. Read with the system call, as readTaskStat reads.
    static double runDelaySeconds(const std::filesystem::path& file) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return std::nan("");
        }
        char buffer[128];
        const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
        ::close(fd);
        if (got <= 0) {
            return std::nan("");
        }
        buffer[got] = '\0';
        unsigned long long ran = 0;
        unsigned long long waited = 0;
        if (std::sscanf(buffer, "%llu %llu", &ran, &waited) != 2) {
            return std::nan("");
        }
        return static_cast<double>(waited) * 1e-9;
    }

    std::atomic<bool> running{false};
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::thread sampler;
    struct Thread {
        std::string name;
        double lastAt = 0.0;
        double lastDelay = 0.0;  // the run delay read at lastAt
        double waited = 0.0;     // seconds ready to run but not running, as taken so far
        std::vector<std::pair<double, double>> waits;  // (seconds from the start, waited so far)
    };
    mutable std::mutex mutex;
    std::map<int, Thread> threads;
};

// One attempt's account of the machine, judged against the playout delay that the decoder rides out.
class MachineWatch {
public:
    explicit MachineWatch(double delaySeconds) : delay(delaySeconds) {}

    void followDecoder(pid_t pid) { decoderWait.follow(pid); }
    // A test whose bound includes the sound server's answers (a card opened on a server that has just
    // started) follows the server too: a server kept from running answers late whatever the decoder does.
    void followServer(pid_t pid) {
        serverWait.follow(pid);
        followingServer = true;
    }
    // Read once the stream has been sent, while the decoder still runs.
    void noteRelay(double lateSeconds, int streamPort) {
        relayLate = std::max(relayLate, lateSeconds);
        const SocketQueue queue = streamSocket(streamPort);
        drops = std::max(drops, queue.drops);
    }
    // The longest wait for a CPU of the decoder's thread of that name within any span of window seconds,
    // from `since` to `until`.
    double decoderThreadWait(const std::string& name, double window, std::chrono::steady_clock::time_point since,
                             std::chrono::steady_clock::time_point until) const {
        return decoderWait.worstWaitBetween(window, since, until, name).first;
    }
    void finish() {
        decoderWait.stop();
        serverWait.stop();
    }
    // The attempt measured that the machine kept the decoder from real time where its judgement needs it,
    // and why (the first reason counts).
    void keptFromRealTime(const std::string& why) {
        if (notRealTime.empty()) {
            notRealTime = why;
        }
    }
    const std::string& whyNotRealTime() const { return notRealTime; }
    // Another program on the machine held up the decoder in a way the decoder told of: the open of a JACK
    // client of its name on a server that froze, whose turn the decoder's open waited out.
    void heldUpBy(const std::string& why) { otherProgram = why; }
    // What the test's rig saw the card lose against the steady clock (a dummy card whose server the machine
    // kept from its CPU loses time as a real card's gap does): told with the account, and no spoiling of the
    // attempt, since the decoder is to ride out such a gap and the pulse it cost.
    void noteCard(const std::string& account) { card = account; }

    // A decoder thread kept waiting for half the playout delay within one delay, the relay as late, the
    // stream dropped at the socket, the decoder held up by another program, or the attempt's own measure
    // of the machine (keptFromRealTime).
    bool spoiled() const {
        return decoderWait.worstWait(delay).first > delay / 2 || serverWait.worstWait(delay).first > delay / 2 ||
               relayLate > delay / 2 || drops > 0 || !otherProgram.empty() || !notRealTime.empty();
    }

    std::string describe() const {
        const auto [waited, thread] = decoderWait.worstWait(delay);
        char text[320];
        std::snprintf(text, sizeof text,
                      "within %.1f s the decoder's thread \"%s\" was kept waiting for a CPU for up to %.2f s; the relay "
                      "sent up to %.2f s late; %lu datagrams were dropped at the decoder's socket",
                      delay, thread.c_str(), waited, relayLate, drops);
        const std::string heldUp = (otherProgram.empty() ? std::string() : "; " + otherProgram) +
                                   (card.empty() ? std::string() : "; " + card) +
                                   (notRealTime.empty() ? std::string() : "; " + notRealTime);
        if (!followingServer) {
            return text + heldUp;
        }
        const auto [serverWaited, serverThread] = serverWait.worstWait(delay);
        char server[160];
        std::snprintf(server, sizeof server, "; the sound server's thread \"%s\" was kept waiting for up to %.2f s",
                      serverThread.c_str(), serverWaited);
        return std::string(text) + server + heldUp;
    }

private:
    double delay;
    CpuWaitWatch decoderWait;
    CpuWaitWatch serverWait;
    bool followingServer = false;
    std::string otherProgram;
    std::string card;
    std::string notRealTime;
    double relayLate = 0.0;
    unsigned long drops = 0;
};

// Runs one attempt of a real-time test with its failures held back, and returns them, after the machine's
// account.
inline std::vector<::testing::TestPartResult> heldAttempt(int n, MachineWatch& machine,
                                                          const std::function<void(MachineWatch&)>& attempt) {
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter hold(::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS,
                                                         &results);
        attempt(machine);
    }
    machine.finish();
    std::vector<::testing::TestPartResult> failures;
    for (int k = 0; k < results.size(); ++k) {
        if (results.GetTestPartResult(k).failed()) {
            failures.push_back(results.GetTestPartResult(k));
        }
    }
    std::printf("attempt %d: %s\n", n, machine.describe().c_str());
    return failures;
}

// Prints the failures of an attempt that is run again.
inline void printHeldFailures(const std::vector<::testing::TestPartResult>& failures) {
    for (const ::testing::TestPartResult& f : failures) {
        std::printf("%s:%d: %s\n", f.file_name() ? f.file_name() : "?", f.line_number(), f.message());
    }
}

// What an attempt that is not judged failed on first, for a skip's reasons: a run's list of skipped tests is
// all that is kept of a skipped test's output, and an account that blames the machine wrongly must not hide
// a fault of the decoder.
inline std::string firstFailureText(const std::vector<::testing::TestPartResult>& failures) {
    if (failures.empty()) {
        return {};
    }
    return "\n    first failure: " + std::string(failures.front().message()).substr(0, 300);
}

// Reports the failures of the attempt that is judged, with the machine's account.
inline void reportHeldFailures(const std::vector<::testing::TestPartResult>& failures, int n, int attempts,
                               const MachineWatch& machine) {
    for (const ::testing::TestPartResult& f : failures) {
        ADD_FAILURE_AT(f.file_name() ? f.file_name() : "?", f.line_number())
            << f.message() << "\n(attempt " << n << " of " << attempts << "; " << machine.describe() << ")";
    }
}

// Runs a real-time test's attempt with its failures held back. A failed attempt that the machine spoiled
// (above) is told of and run again, up to `attempts` in all; any other failure is reported as it was, with
// the machine's account. A run that passes passes. Where the machine spoiled every attempt, the test is
// skipped with the reasons: neither a pass nor a fault of the decoder.
inline void judgeUnspoiled(double delaySeconds, const std::function<void(MachineWatch&)>& attempt, int attempts = 3) {
    std::string reasons;
    for (int n = 1; n <= attempts; ++n) {
        MachineWatch machine(delaySeconds);
        const std::vector<::testing::TestPartResult> failures = heldAttempt(n, machine, attempt);
        if (failures.empty()) {
            return;
        }
        const std::string failedOn = firstFailureText(failures);
        if (machine.spoiled() && n == attempts) {
            printHeldFailures(failures);
            GTEST_SKIP() << "the machine kept the decoder from running for longer than it can ride out in every "
                            "attempt made at a delay of "
                         << delaySeconds << " s, so nothing was judged:" << reasons << "\n  attempt " << n << ": "
                         << machine.describe() << failedOn;
        }
        if (machine.spoiled()) {
            reasons += "\n  attempt " + std::to_string(n) + ": " + machine.describe() + failedOn;
            std::printf("attempt %d failed on a machine that kept the decoder from running for longer than it can "
                        "ride out; it is run again. Its failures:\n",
                        n);
            printHeldFailures(failures);
            continue;
        }
        reportHeldFailures(failures, n, attempts, machine);
        return;
    }
}

// Runs a real-time test's attempt whose judgement holds only where the machine kept the decoder in real
// time, with its failures held back: the attempt tells from what it measured of the machine when it did
// not (keptFromRealTime), and only then. An attempt on a machine that kept time is judged as it went; one
// on a machine that did not is told of with its failures and run again, up to `attempts` in all and while
// another attempt of `attemptSeconds` fits before `deadline`.
// Where none kept time the test is skipped with the reasons: neither a pass nor a fault of the decoder.
inline void judgeWhereTheMachineKeptTime(double delaySeconds, const std::function<void(MachineWatch&)>& attempt,
                                         std::chrono::steady_clock::time_point deadline, double attemptSeconds,
                                         int attempts = 3) {
    std::string reasons;
    for (int n = 1; n <= attempts; ++n) {
        if (std::chrono::steady_clock::now() + std::chrono::duration<double>(attemptSeconds) > deadline) {
            reasons += "\n  (no time left for attempt " + std::to_string(n) + ")";
            break;
        }
        MachineWatch machine(delaySeconds);
        const std::vector<::testing::TestPartResult> failures = heldAttempt(n, machine, attempt);
        const std::string why = machine.whyNotRealTime();
        if (why.empty()) {
            reportHeldFailures(failures, n, attempts, machine);
            return;
        }
        std::printf("attempt %d is not judged: the machine kept the decoder from real time (%s). Its %zu failures:\n", n,
                    why.c_str(), failures.size());
        printHeldFailures(failures);
        reasons += "\n  attempt " + std::to_string(n) + ": " + why + firstFailureText(failures);
    }
    GTEST_SKIP() << "the machine kept the decoder from real time in every attempt made at a delay of "
                 << delaySeconds << " s, so nothing was judged:" << reasons;
}

}  // namespace audiotest
