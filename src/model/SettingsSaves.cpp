#include "model/SettingsSaves.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "log/Logger.h"
#include "log/Notification.h"
#include "model/IniFile.h"

namespace {

std::atomic<int> writesUnderWay{0};
std::atomic<void (*)()> underWayHook{nullptr};

// The write that holds the file now, for a stop that must end before it has finished; guarded by
// currentMutex, which the stop's account holds while it logs, so that the write's logger stays.
std::mutex currentMutex;
SonmarixLogger::Logger* currentLogger = nullptr;
std::string currentFile;
// How the write that holds the file came out, set as soon as it has (its end waits for currentMutex).
enum Outcome : int { kUnderWay, kWritten, kRenamedUnflushed, kNotWritten };
std::atomic<int> currentOutcome{kUnderWay};

// A stop that tries a failed save again, and the last failure of its tries with its logger (guarded by
// currentMutex; the stop's tries keep the logger).
std::atomic<int> stopRetries{0};
SonmarixLogger::Logger* retriedLogger = nullptr;
std::string retriedFailure;

// How long a stop that tells what a write has done waits for a rename under way to come back.
constexpr std::chrono::milliseconds kRenameWait{200};

void tellUnderWay() {
    if (void (*hook)() = underWayHook.load()) {
        hook();
    }
}

// Counts a write from its call to its end, the wait for another one's end included.
class UnderWay {
public:
    UnderWay() {
        writesUnderWay.fetch_add(1);
        tellUnderWay();
    }
    ~UnderWay() {
        writesUnderWay.fetch_sub(1);
        tellUnderWay();
    }
    UnderWay(const UnderWay&) = delete;
    UnderWay& operator=(const UnderWay&) = delete;
};

// Names the write that holds the file while it runs.
class Current {
public:
    Current(SonmarixLogger::Logger* logger, const char* file) {
        std::lock_guard<std::mutex> lock(currentMutex);
        currentLogger = logger;
        currentFile = file != nullptr ? file : "";
        currentOutcome.store(kUnderWay);
    }
    void cameOut(Outcome outcome) { currentOutcome.store(outcome); }
    ~Current() {
        std::lock_guard<std::mutex> lock(currentMutex);
        currentLogger = nullptr;
        currentFile.clear();
    }
    Current(const Current&) = delete;
    Current& operator=(const Current&) = delete;
};

}  // namespace

SettingsSnapshot SettingsSaves::snapshot(std::string text) {
    return {taken.fetch_add(1) + 1, std::move(text)};
}

bool SettingsSaves::write(const char* file, const SettingsSnapshot& snapshot, SonmarixLogger::Logger* logger,
                          NotificationRing* notices) {
    const UnderWay underWay;
    std::lock_guard<std::mutex> lock(writing);
    if (snapshot.number != 0 && snapshot.number <= written) {
        return writtenWhole;
    }
    SettingsWriteReport report;
    bool saved = false;
    {
        Current current(logger, file);
        saved = writeSettingsFile(file, snapshot.text, logger, &report);
        current.cameOut(saved ? kWritten : report.unflushed ? kRenamedUnflushed : kNotWritten);
    }
    if (snapshot.number != 0) {
        written = snapshot.number;
    }
    writtenWhole = saved;
    const std::string name = file != nullptr ? file : "";
    const State now = saved ? State::kSaved : report.unflushed ? State::kUnflushed : State::kFailed;
    const long long retrySeconds = kRetryInterval.count() / 1000;
    if (now != state && logger != nullptr) {
        if (now == State::kFailed) {
            logger->log(1, SonmarixLogger::kError,
                        "Settings not saved: {}. The changes are held in memory and saved again every {} s until "
                        "a save succeeds",
                        report.failure, retrySeconds);
        } else if (now == State::kUnflushed) {
            logger->log(1, SonmarixLogger::kError,
                        "Settings written to {}, but not yet safe from a power cut: {}. The file holds the changes; "
                        "its new name may not outlast a power cut until the folder is flushed, which is tried "
                        "again every {} s",
                        name, report.failure, retrySeconds);
        } else {
            logger->log(1, SonmarixLogger::kInfo, "Settings saved again to {}", name);
        }
    }
    if (notices != nullptr) {
        // The reason may change while the saves fail (a folder made writable on a disk that is full): the
        // notification says the last one.
        if (now == State::kFailed) {
            postNotification(*notices, kNotifyIdSettingsNotSaved, kNotificationKindError, kNotifyIdSettingsNotSaved,
                             "Settings not saved: {}. The changes are held in memory only, and lost at a crash or a "
                             "power cut, until a save succeeds: it is tried again every {} s",
                             report.failure, retrySeconds);
        } else if (now == State::kUnflushed) {
            postNotification(*notices, kNotifyIdSettingsNotSaved, kNotificationKindWarning, kNotifyIdSettingsNotSaved,
                             "Settings written to {}, but not yet safe from a power cut: {}. The file holds the "
                             "changes; the folder's flush is tried again every {} s",
                             name, report.failure, retrySeconds);
        } else if (state != State::kSaved) {
            notices->withdraw(kNotifyIdSettingsNotSaved);
        }
        if (!report.previousNotKept.empty()) {
            postNotification(*notices, kNotifyIdSettingsPreviousNotKept, kNotificationKindWarning,
                             kNotifyIdSettingsPreviousNotKept,
                             "Settings saved without keeping the previous version as {}", report.previousNotKept);
        } else if (previousLost && saved) {
            notices->withdraw(kNotifyIdSettingsPreviousNotKept);
        }
    }
    if (!report.previousNotKept.empty()) {
        previousLost = true;
    } else if (saved) {
        previousLost = false;
    }
    state = now;
    lastFailure = saved ? std::string() : report.failure;
    if (!saved && stopRetries.load() > 0) {
        std::lock_guard<std::mutex> current(currentMutex);
        retriedLogger = logger;
        retriedFailure = report.failure;
    }
    return saved;
}

std::string SettingsSaves::failure() const {
    std::lock_guard<std::mutex> lock(writing);
    return lastFailure;
}

SettingsSaves::Retrying::Retrying() {
    stopRetries.fetch_add(1);
    writesUnderWay.fetch_add(1);
    tellUnderWay();
}

SettingsSaves::Retrying::~Retrying() {
    {
        std::lock_guard<std::mutex> lock(currentMutex);
        if (stopRetries.fetch_sub(1) == 1) {
            retriedLogger = nullptr;
            retriedFailure.clear();
        }
    }
    writesUnderWay.fetch_sub(1);
    tellUnderWay();
}

bool SettingsSaves::failing() const {
    std::lock_guard<std::mutex> lock(writing);
    return state != State::kSaved;
}

bool SettingsSaves::unflushed() const {
    std::lock_guard<std::mutex> lock(writing);
    return state == State::kUnflushed;
}

int SettingsSaves::underWay() { return writesUnderWay.load(); }

void SettingsSaves::setUnderWayHook(void (*hook)()) { underWayHook.store(hook); }

namespace {

// The outcome of the write that holds the file, once it has one: a write between its last step and its
// outcome has one within moments.
int outcomeOf(const char* step) {
    int outcome = currentOutcome.load();
    for (int look = 0; outcome == kUnderWay && step == nullptr && look < 50; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        outcome = currentOutcome.load();
    }
    return outcome;
}

// The logger writes a line within its poll; the process ends right after this.
constexpr std::chrono::milliseconds kLogWriteBound{1000};

}  // namespace

SettingsSaves::Unfinished SettingsSaves::tellUnfinished(long long waitedMs) {
    if (writesUnderWay.load() == 0) {
        return {};
    }
    // Held until the process has ended: the write under way cannot end meanwhile, and no write renames its
    // text into place after the step read here.
    std::lock_guard<std::mutex> lock(currentMutex);
    const char* step = endSettingsWrites(kRenameWait);
    SonmarixLogger::Logger* logger = currentLogger;
    std::string text;
    bool renamed = false;
    if (!currentFile.empty()) {
        const int outcome = outcomeOf(step);
        if (outcome == kWritten) {
            // It ends as soon as this returns.
            return {};
        }
        renamed = outcome == kRenamedUnflushed ||
                  (outcome == kUnderWay && step != nullptr && std::strcmp(step, kSettingsFolderFlushStep) == 0);
        if (renamed) {
            text = fmt::format(
                "Settings written to {}, but not yet safe from a power cut: the stop had to end after {} ms with "
                "the save held at the flush of its folder. The file holds the changes; its new name may not "
                "outlast a power cut",
                currentFile, waitedMs);
        } else if (outcome == kNotWritten) {
            text = fmt::format("Settings not saved: the stop had to end after {} ms, as the save of {} failed: the "
                               "changes since the last save are lost",
                               waitedMs, currentFile);
        } else if (step != nullptr && std::strcmp(step, kSettingsRenameStep) == 0) {
            text = fmt::format("Settings perhaps not saved: the stop had to end after {} ms with the save of {} "
                               "held at the rename of its \".NEW\": the file holds either the changes or the "
                               "version before them",
                               waitedMs, currentFile);
        } else {
            text = fmt::format("Settings not saved: the stop had to end after {} ms with the save of {} held at {}: "
                               "the changes since the last save are lost",
                               waitedMs, currentFile, step != nullptr ? step : "its end");
        }
    } else if (stopRetries.load() > 0 && !retriedFailure.empty()) {
        logger = retriedLogger;
        text = fmt::format("Settings not saved: the stop had to end after {} ms while its save failed ({}): the "
                           "changes since the last save are lost",
                           waitedMs, retriedFailure);
    } else {
        text = fmt::format("Settings not saved: the stop had to end after {} ms with a save waiting for the one "
                           "before it: the changes since the last save are lost",
                           waitedMs);
    }
    if (logger != nullptr) {
        logger->log(1, SonmarixLogger::kCritical, "{}", text);
        logger->awaitWritten(kLogWriteBound);
    }
    if (renamed && currentOutcome.load() == kWritten) {
        // The folder's flush came back while the line was written: the save is done.
        text = fmt::format("Settings saved to {}: the flush of its folder ended as the stop did", currentFile);
        if (logger != nullptr) {
            logger->log(1, SonmarixLogger::kInfo, "{}", text);
            logger->awaitWritten(kLogWriteBound);
        }
        return {"Sonmarix: " + text + "\n", true};
    }
    return {"Sonmarix: " + text + "\n", false};
}
