#pragma once

#include <atomic>
#include <functional>
#include <system_error>
#include <thread>

namespace platform {

// Turns SIGINT, SIGTERM and SIGHUP into calls on a thread of its own, where the handler may lock,
// log and wake other threads as any code can (a signal handler may not).
class SignalWaiter {
public:
    // Blocks the three stop signals in the calling thread and ignores SIGPIPE for the process. Call it
    // in main before any thread starts: threads inherit the mask, so the signals reach only the waiter.
    static bool blockStopSignals();

    // Starts the waiting thread; the handler runs on it once per signal received.
    explicit SignalWaiter(std::function<void(int signal)> handler);
    ~SignalWaiter();

    SignalWaiter(const SignalWaiter&) = delete;
    SignalWaiter& operator=(const SignalWaiter&) = delete;

    // False when the thread could not be started; startError() then says why.
    bool isRunning() const { return thread.joinable(); }
    std::error_code startError() const { return refusal; }

    // Ends the waiting thread and joins it. From the handler itself it only asks the thread to end
    // after the handler returns.
    void stop();

private:
    void run();

    std::function<void(int)> handler;
    std::atomic<bool> stopping{false};
    std::error_code refusal;
    std::thread thread;
};

}  // namespace platform
