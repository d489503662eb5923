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
// quiet period again; a stop ends the thread without saving (the shut-down saves what is left).
class AutoSaver {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;
    // Returns false when nothing could be saved (no model, or the settings are not loaded yet).
    using Save = std::function<bool()>;

    static constexpr std::chrono::milliseconds kQuietPeriod{30000};

    // logger (may be null) hears of an error that ends the thread.
    AutoSaver(Save save, std::chrono::milliseconds quietPeriod = kQuietPeriod, Now now = {},
              SonmarixLogger::Logger* logger = nullptr);
    ~AutoSaver();

    AutoSaver(const AutoSaver&) = delete;
    AutoSaver& operator=(const AutoSaver&) = delete;

    void start();
    void stop();

    // A browser changed a setting: set the flag, then restart the quiet period.
    void noteChange();
    bool hasUnsavedChanges() const { return unsaved.load(); }

    // One look at the clock: saves when the quiet period since the last change is over. True when it
    // saved. The thread calls it; tests call it with their own clock and no thread.
    bool poll();

private:
    void run();

    Save save;
    const std::chrono::milliseconds quietPeriod;
    Now now;
    std::atomic<bool> unsaved{false};
    std::mutex mutex;
    std::condition_variable wake;
    Clock::time_point lastChange{};
    bool stopping = false;
    std::thread thread;
    SonmarixLogger::Logger* logger;
};

}  // namespace http
