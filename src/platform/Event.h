#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

// An event a thread can wait for with a time-out.
// Auto-reset: set() lets exactly one waiter through (the next one to come when none waits) and the event
// is unsignalled again. Manual-reset: set() releases every thread waiting at that moment, even if reset()
// follows before they run, and the event stays signalled until reset().
class Event {
public:
    Event(bool manualReset, bool initiallySignalled);

    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    void reset();

    // Negative time-out waits without limit, 0 only looks. True when the event was signalled.
    bool wait(int timeoutMs);

private:
    std::mutex mutex;
    std::condition_variable signalledCondition;
    const bool manualReset;
    bool signalled;
    // Counts the set() calls of a manual-reset event, so a waiter knows it was released even when the
    // event has been reset again by the time it wakes.
    uint64_t generation = 0;
};

}  // namespace platform
