/*
 * Hands out a bounded count under one mutex: release() adds to it, wait() takes one, and cancel()
 * sets a lasting flag that ends waits until reset() clears it.
 */
#include "platform/Semaphore.h"

#include <algorithm>
#include <chrono>

namespace platform {

Semaphore::Semaphore(int initial, int maximum)
    : maximum(std::max(maximum, 1)), available(std::clamp(initial, 0, std::max(maximum, 1))) {}

bool Semaphore::release(int n) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Comparing with the room left avoids the overflow that available + n could reach. With
        // maximum 5 and available 3, n = 2 passes and n = 3 is refused whole.
        if (n <= 0 || n > maximum - available) {
            return false;
        }
        available += n;
    }
    if (n == 1) {
        changed.notify_one();
    } else {
        changed.notify_all();
    }
    return true;
}

Semaphore::WaitResult Semaphore::wait(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex);
    const auto ready = [&] { return cancelled || available > 0; };
    if (timeoutMs < 0) {
        changed.wait(lock, ready);
    } else if (!changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
        return TimedOut;
    }
    // Tested before the count is touched, so a cancelled wait takes nothing.
    if (cancelled) {
        return Cancelled;
    }
    --available;
    return Acquired;
}

void Semaphore::cancel() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        cancelled = true;
    }
    changed.notify_all();
}

void Semaphore::reset(int count) {
    std::lock_guard<std::mutex> lock(mutex);
    cancelled = false;
    available = std::clamp(count, 0, maximum);
}

int Semaphore::count() const {
    std::lock_guard<std::mutex> lock(mutex);
    return available;
}

}  // namespace platform
