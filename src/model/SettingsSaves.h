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
    // The changes the text holds: the count of the settings' changes (settingsChangesMade) read before it
    // was taken.
    uint64_t changes = 0;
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
    // A stop waits for a save only so long: there a failed save is tried again this often.
    static constexpr std::chrono::milliseconds kStopRetryInterval{250};

    // The file holds every change made so far: the one it was read from has them.
    SettingsSaves();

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
    // Why the last write failed ("cannot write ...: reason"); empty when it did not.
    std::string failure() const;

    // Held by a stop while it tries a failed save again: it counts as a write under way (underWay), which
    // the stop waits for.
    class Retrying {
    public:
        Retrying();
        ~Retrying();
        Retrying(const Retrying&) = delete;
        Retrying& operator=(const Retrying&) = delete;
    };

    // The writes of the process under way, those waiting for another one's end included: a stop waits for
    // them (see the process's end guard). Safe from any thread.
    static int underWay();
    // Called (from the writing thread) whenever underWay() changes; one hook for the process, null: none.
    // It must not wait.
    static void setUnderWayHook(void (*hook)());
    // Some change the decoder made (and answered) is not in the settings file yet: a stop that ends now
    // loses it. Safe from any thread.
    static bool changesUnsaved();
    // What a stop that had to end with a write under way tells of it.
    struct Unfinished {
        // The line for standard error; empty when no write was under way and the file holds every change.
        std::string line;
        // The file holds every change the decoder made, safe from a power cut.
        bool saved = false;
    };
    // Says, in the log of the write under way (waiting a moment for the line to reach the file), what the
    // settings file holds since the stop had to end after waitedMs, with the step the write was held at, and
    // whether changes made after that write's text was taken are lost: from here on no write renames its
    // text into place, so that the line stays true. A write held after its rename has put its text into the
    // file, whose new name may not outlast a power cut yet; one that ends meanwhile is a save, of every
    // change only when no change came after its text. With no write under way, it says only changes that
    // the file lacks (in logger, when given).
    static Unfinished tellUnfinished(long long waitedMs, SonmarixLogger::Logger* logger = nullptr);

private:
    enum class State { kSaved, kFailed, kUnflushed };

    mutable std::mutex writing;
    std::atomic<uint64_t> taken{0};
    uint64_t written = 0;
    bool writtenWhole = true;
    State state = State::kSaved;
    std::string lastFailure;
    bool previousLost = false;
};
