#include "platform/Signals.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>

namespace platform {

namespace {

// Sent to the waiting thread alone to end its wait; the stopping flag tells it apart from a real one.
constexpr int kWakeSignal = SIGHUP;

// The waiter whose thread this is, so that a stop from its own handler can be told apart without
// touching the thread object the owner may still be writing.
thread_local const SignalWaiter* runningWaiter = nullptr;

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

bool SignalWaiter::blockStopSignals() {
    const sigset_t set = stopSignals();
    bool ok = pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
    // A peer that closes its end must turn into a failed send, not the end of the process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ok = sigaction(SIGPIPE, &ignore, nullptr) == 0 && ok;
    return ok;
}

SignalWaiter::SignalWaiter(std::function<void(int signal)> handler) : handler(std::move(handler)) {
    // The thread must start with the signals blocked, or a stop right after the start could deliver the
    // wake signal to it before it blocks them and end the process.
    const sigset_t set = stopSignals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &set, &previous);
    try {
        thread = std::thread(&SignalWaiter::run, this);
    } catch (const std::system_error& e) {
        refusal = e.code();
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

SignalWaiter::~SignalWaiter() { stop(); }

void SignalWaiter::stop() {
    if (runningWaiter == this) {
        stopping.store(true);
        return;
    }
    if (!thread.joinable()) {
        return;
    }
    stopping.store(true);
    pthread_kill(thread.native_handle(), kWakeSignal);
    thread.join();
}

void SignalWaiter::run() {
    runningWaiter = this;
    const sigset_t set = stopSignals();
    while (!stopping.load()) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) {
            continue;
        }
        if (stopping.load()) {
            break;
        }
        if (handler) {
            try {
                handler(signal);
            } catch (...) {
                // A failing handler must not end the process from this thread.
            }
        }
    }
}

}  // namespace platform
