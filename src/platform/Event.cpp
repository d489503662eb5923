/*
 * Implements a waitable event on a mutex and a condition variable: set() records the signal under
 * the mutex and notifies after releasing it, and wait() consumes the signal unless the event is
 * manual-reset.
 */
#include "platform/Event.h"

#include <chrono>

namespace platform {

Event::Event(bool manualReset, bool initiallySignalled) : manualReset(manualReset), signalled(initiallySignalled) {}

void Event::set() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (manualReset) {
            // A waiter that arrived at generation 4 still sees 5 after a quick reset(), so it is
            // released.
            ++generation;
        } else if (signalled) {
            // A signal nobody has taken yet does not add up: two set() calls let one waiter
            // through.
            return;
        }
        signalled = true;
    }
    if (manualReset) {
        signalledCondition.notify_all();
    } else {
        signalledCondition.notify_one();
    }
}

void Event::reset() {
    std::lock_guard<std::mutex> lock(mutex);
    signalled = false;
}

bool Event::wait(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex);
    const uint64_t arrival = generation;
    const auto released = [&] { return signalled || generation != arrival; };
    if (timeoutMs < 0) {
        signalledCondition.wait(lock, released);
    } else if (!signalledCondition.wait_for(lock, std::chrono::milliseconds(timeoutMs), released)) {
        return false;
    }
    if (!manualReset) {
        signalled = false;
    }
    return true;
}

}  // namespace platform
