#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

class NotificationRing;
namespace SonmarixLogger {
class Logger;
}

// One text of the settings file, as taken under the model lock, and its place among the texts taken.
struct SettingsSnapshot {
    uint64_t number = 0;
    std::string text;
};

// The writes of the settings file of one process. Whoever saves takes the text under the lock that keeps
// the parameters still, and writes it here, outside that lock, so that a slow disk holds only the thread
// that writes. One write at a time; a text taken before one already written is not written over it.
//
// A save that fails is said once, as an error to the log and as a notification to the GUIs, which stays
// until a save succeeds; the success after failures is said once too. The callers keep their changes
// pending and try again every kRetryInterval.
class SettingsSaves {
public:
    static constexpr std::chrono::milliseconds kRetryInterval{3000};

    // Numbers text; call it with the model lock held, where the text was taken. Never waits for a write.
    SettingsSnapshot snapshot(std::string text);

    // Writes snapshot to file. True when the file holds it or a later text: a text taken after it and
    // written already holds every change it held. logger and notices may be null.
    bool write(const char* file, const SettingsSnapshot& snapshot, SonmarixLogger::Logger* logger,
               NotificationRing* notices);

    // The last write failed.
    bool failing() const;
    // The last write renamed its text into place but could not flush the folder: the file holds it.
    bool unflushed() const;

    // The writes of the process under way, those waiting for another one's end included: a stop waits for
    // them (see the process's end guard). Safe from any thread.
    static int underWay();
    // Called (from the writing thread) whenever underWay() changes; one hook for the process, null: none.
    // It must not wait.
    static void setUnderWayHook(void (*hook)());
    // Says, in the log of the write under way (waiting a moment for the line to reach the file), that the
    // settings were not saved since the stop had to end after waitedMs, with what the write was held at.
    // Returns the line for standard error; empty when no write is under way.
    static std::string tellUnfinished(long long waitedMs);

private:
    enum class State { kSaved, kFailed, kUnflushed };

    mutable std::mutex writing;
    std::atomic<uint64_t> taken{0};
    uint64_t written = 0;
    bool writtenWhole = true;
    State state = State::kSaved;
    bool previousLost = false;
};
