#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

// A lock that can be waited for with a time-out. Built from a mutex and a condition variable rather than
// std::timed_mutex: the thread sanitizer does not see the clock-based lock call that std::timed_mutex
// makes, and would report every later unlock as wrong. Meets the Lockable requirements, so it works with
// std::unique_lock (try_lock_for included).
//
// Waiters are served in the order they came: an unlock hands the lock straight to the longest waiter, so a
// thread that asks later, or that runs while the waiter is still being woken, cannot take it first. The
// web server's bounded wait relies on this: on a busy machine a waiter that had to win a race against the
// browsers' steady requests could lose every race until its bound ran out.
class TimedMutex {
public:
    TimedMutex() = default;
    TimedMutex(const TimedMutex&) = delete;
    TimedMutex& operator=(const TimedMutex&) = delete;

    void lock();
    bool try_lock();
    bool try_lock_for(std::chrono::milliseconds wait);
    void unlock();

private:
    // A waiting thread's place in the queue; it lives on that thread's stack for the length of its wait.
    struct Waiter {
        Waiter* next = nullptr;
        bool granted = false;  // the lock was handed to this waiter
    };
    void enqueue(Waiter& waiter);
    void leave(Waiter& waiter);

    std::mutex mutex;
    std::condition_variable handedOver;
    // Guarded by mutex. While a thread holds the lock, the waiters queue from first to last.
    bool held = false;
    Waiter* first = nullptr;
    Waiter* last = nullptr;
};

}  // namespace platform
