#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

// A lock that can be waited for with a time-out. Built from a mutex and a condition variable rather than
// std::timed_mutex: the thread sanitizer does not see the clock-based lock call that std::timed_mutex
// makes, and would report every later unlock as wrong. Meets the Lockable requirements, so it works with
// std::unique_lock (try_lock_for included).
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
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;  // guarded by mutex
};

}  // namespace platform
