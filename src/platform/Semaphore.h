#pragma once

#include <condition_variable>
#include <mutex>

namespace platform {

// A counting semaphore with an upper limit and a cancel that releases every waiter, present and future,
// so that a thread blocked on it can be stopped.
class Semaphore {
public:
    enum WaitResult { Acquired, TimedOut, Cancelled };

    // A maximum below 1 is taken as 1 and the initial count is kept within 0..maximum.
    Semaphore(int initial, int maximum);

    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Adds n to the count; false, with the count unchanged, when n is not positive or the count would
    // pass the maximum.
    bool release(int n = 1);

    // Negative time-out waits without limit, 0 only tries. Cancelled wins over an available count.
    WaitResult wait(int timeoutMs);

    void cancel();

    // Clears the cancel and sets a new count (kept within 0..maximum). Only while no thread waits.
    void reset(int count);

    int count() const;

private:
    mutable std::mutex mutex;
    std::condition_variable changed;
    const int maximum;
    int available;
    bool cancelled = false;
};

}  // namespace platform
