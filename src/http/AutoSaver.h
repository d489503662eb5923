#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "log/Logger.h"

namespace http {

// Saves the settings a quiet period (30 s) after the last change a browser made. Every change starts the
// quiet period again, but no change waits longer than longestWait (30 s) from the moment it was made, so
// that an operator who goes on adjusting loses no more than that at a crash. A save that fails leaves the
// changes unsaved and is tried again every retryInterval. A stop ends the thread without saving (the
// shut-down saves what is left).
class AutoSaver {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;
    // Returns false when nothing could be saved (no model, or the settings are not loaded yet).
    using Save = std::function<bool()>;

    static constexpr std::chrono::milliseconds kQuietPeriod{30000};
    static constexpr std::chrono::milliseconds kLongestWait{30000};
    static constexpr std::chrono::milliseconds kRetryInterval{3000};

    // logger (may be null) hears of an error that ends the thread.
    AutoSaver(Save save, std::chrono::milliseconds quietPeriod = kQuietPeriod, Now now = {},
              SonmarixLogger::Logger* logger = nullptr, std::chrono::milliseconds longestWait = kLongestWait,
              std::chrono::milliseconds retryInterval = kRetryInterval);
    ~AutoSaver();

    AutoSaver(const AutoSaver&) = delete;
    AutoSaver& operator=(const AutoSaver&) = delete;

    void start();
    void stop();

    // A browser changed a setting: set the flag, then restart the quiet period.
    void noteChange();
    bool hasUnsavedChanges() const { return unsaved.load(); }

    // One look at the clock: saves when the quiet period since the last change is over, or the oldest
    // unsaved change has waited longestWait, and not before retryInterval after a save that failed. True
    // when it saved. The thread calls it; tests call it with their own clock and no thread.
    bool poll();

private:
    void run();
    // When the unsaved changes are to be saved; with mutex held.
    Clock::time_point due() const;

    Save save;
    const std::chrono::milliseconds quietPeriod;
    Now now;
    const std::chrono::milliseconds longestWait;
    const std::chrono::milliseconds retryInterval;
    std::atomic<bool> unsaved{false};
    std::mutex mutex;
    std::condition_variable wake;
    Clock::time_point lastChange{};
    // The oldest change that no save has written yet.
    Clock::time_point pendingSince{};
    // After a failed save, the time of the next try.
    Clock::time_point retryAt{};
    bool stopping = false;
    std::thread thread;
    SonmarixLogger::Logger* logger;
};

}  // namespace http
