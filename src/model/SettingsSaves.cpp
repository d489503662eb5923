#include "model/SettingsSaves.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "log/Logger.h"
#include "log/Notification.h"
#include "log/SonmarixInstanceConfig.h"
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
// The changes the text of the write that holds the file has (SettingsSnapshot::changes); guarded by
// currentMutex.
uint64_t currentChanges = 0;
// The changes the settings file holds (as SettingsSnapshot::changes): those of the last text renamed into
// place, or all made when the file was read.
std::atomic<uint64_t> changesInFile{0};

void fileHolds(uint64_t changes) {
    uint64_t held = changesInFile.load();
    while (held < changes && !changesInFile.compare_exchange_weak(held, changes)) {
    }
}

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
    Current(SonmarixLogger::Logger* logger, const char* file, uint64_t changes) {
        std::lock_guard<std::mutex> lock(currentMutex);
        currentLogger = logger;
        currentChanges = changes;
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

SettingsSaves::SettingsSaves() { changesInFile.store(settingsChangesMade().load()); }

bool SettingsSaves::changesUnsaved() { return settingsChangesMade().load() > changesInFile.load(); }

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
        Current current(logger, file, snapshot.changes);
        saved = writeSettingsFile(file, snapshot.text, logger, &report);
        if (saved || report.unflushed) {
            fileHolds(snapshot.changes);
        }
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

SettingsSaves::Unfinished SettingsSaves::tellUnfinished(long long waitedMs, SonmarixLogger::Logger* withoutWrite) {
    // Held until this returns, and from here on no write renames its text into place: what is said of the
    // file stays true until the process has ended, right after.
    std::lock_guard<std::mutex> lock(currentMutex);
    const char* step = writesUnderWay.load() > 0 ? endSettingsWrites(kRenameWait) : nullptr;
    SonmarixLogger::Logger* logger = currentLogger;
    std::string text;
    bool renamed = false;
    // The changes made after the text of the write under way was taken, which no write saves any more.
    bool newerLost = false;
    if (!currentFile.empty()) {
        const int outcome = outcomeOf(step);
        newerLost = settingsChangesMade().load() > currentChanges;
        renamed = outcome == kRenamedUnflushed ||
                  (outcome == kUnderWay && step != nullptr && std::strcmp(step, kSettingsFolderFlushStep) == 0);
        if (outcome == kWritten && !newerLost) {
            text = fmt::format("Settings saved to {}: its save ended as the stop did", currentFile);
        } else if (outcome == kWritten) {
            text = fmt::format("Settings not saved: the stop had to end after {} ms, as the save of {} ended: the "
                               "file has the text that save took, and the changes made after it was taken are lost",
                               waitedMs, currentFile);
        } else if (renamed && !newerLost) {
            text = fmt::format(
                "Settings written to {}, but not yet safe from a power cut: the stop had to end after {} ms with "
                "the save held at the flush of its folder. The file holds the changes; its new name may not "
                "outlast a power cut",
                currentFile, waitedMs);
        } else if (renamed) {
            text = fmt::format(
                "Settings not saved: the stop had to end after {} ms with the save of {} held at the flush of its "
                "folder: the changes made after that save's text was taken are lost, and the file has that text "
                "only, under a new name that may not outlast a power cut",
                waitedMs, currentFile);
        } else if (outcome == kNotWritten) {
            text = fmt::format("Settings not saved: the stop had to end after {} ms, as the save of {} failed: the "
                               "changes since the last save are lost",
                               waitedMs, currentFile);
        } else if (step != nullptr && std::strcmp(step, kSettingsRenameStep) == 0 && !newerLost) {
            text = fmt::format("Settings perhaps not saved: the stop had to end after {} ms with the save of {} "
                               "held at the rename of its \".NEW\": the file holds either the changes or the "
                               "version before them",
                               waitedMs, currentFile);
        } else if (step != nullptr && std::strcmp(step, kSettingsRenameStep) == 0) {
            text = fmt::format("Settings not saved: the stop had to end after {} ms with the save of {} held at the "
                               "rename of its \".NEW\": the changes made after that save's text was taken are lost, "
                               "and the file has either that text or the version before it",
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
    } else if (writesUnderWay.load() > 0) {
        text = fmt::format("Settings not saved: the stop had to end after {} ms with a save waiting for the one "
                           "before it: the changes since the last save are lost",
                           waitedMs);
    } else if (changesUnsaved()) {
        logger = withoutWrite;
        text = fmt::format("Settings not saved: the stop had to end after {} ms before its save: the changes "
                           "since the last save are lost",
                           waitedMs);
    } else {
        return {"", true};
    }
    if (logger != nullptr) {
        logger->closeToOthers();
        logger->logLast(1, text.rfind("Settings saved", 0) == 0 ? SonmarixLogger::kInfo : SonmarixLogger::kCritical,
                        "{}", text);
        logger->awaitWritten(kLogWriteBound);
    }
    if (renamed && !newerLost && currentOutcome.load() == kWritten) {
        // The folder's flush came back while the line was written: the save is done.
        text = fmt::format("Settings saved to {}: the flush of its folder ended as the stop did", currentFile);
        if (logger != nullptr) {
            logger->logLast(1, SonmarixLogger::kInfo, "{}", text);
            logger->awaitWritten(kLogWriteBound);
        }
        return {"Sonmarix: " + text + "\n", true};
    }
    const bool saved = !newerLost && currentOutcome.load() == kWritten && !currentFile.empty();
    return {"Sonmarix: " + text + "\n", saved};
}
