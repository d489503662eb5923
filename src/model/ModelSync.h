#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace SonmarixLogger {
class Logger;
}

// A lock that can be waited for with a time limit (it meets the standard TimedLockable requirements, so
// std::unique_lock works with it). Built on a plain mutex and a condition variable rather than
// std::timed_mutex: the thread sanitizer does not see the clock-based lock call std::timed_mutex makes, and
// would report every unlock after a timed lock as an unlock of an unlocked mutex.
class TimedLock {
public:
    TimedLock() = default;
    TimedLock(const TimedLock&) = delete;
    TimedLock& operator=(const TimedLock&) = delete;

    void lock();
    bool try_lock();
    bool try_lock_for(std::chrono::milliseconds wait);
    void unlock();

private:
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;  // guarded by mutex
};

// The model's lock and flags through which loading and saving the settings file and the web
// interface's update walk keep out of each other's way. They belong with the parameter model; they live
// in this small record beside it until the model carries them itself.
//
// Loading and saving hold the lock for their whole run. loading is raised while a file is applied to the
// parameters (the update walk skips its work then); busy is raised by the update walk while it runs (the
// loader waits up to 100 ms for it to fall).
struct ModelSync {
    TimedLock mutex;
    std::atomic<bool> loading{false};
    std::atomic<bool> busy{false};
    // How long a load or save waits for the lock before it logs that it is still waiting.
    std::chrono::milliseconds reportAfter{10000};
};

// Takes the model lock for `purpose` ("load" or "save"). Two writers of the settings file must never
// interleave, so this never gives up: after reportAfter it logs a warning (when logger is given) and
// goes on waiting.
std::unique_lock<TimedLock> lockModel(ModelSync& sync, SonmarixLogger::Logger* logger, const char* purpose);
