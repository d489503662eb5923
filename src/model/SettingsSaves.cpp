#include "model/SettingsSaves.h"

#include <chrono>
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
    }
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
        const Current current(logger, file);
        saved = writeSettingsFile(file, snapshot.text, logger, &report);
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
    return saved;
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

std::string SettingsSaves::tellUnfinished(long long waitedMs) {
    if (writesUnderWay.load() == 0) {
        return {};
    }
    std::lock_guard<std::mutex> lock(currentMutex);
    const char* step = settingsWriteStep();
    const std::string held = currentFile.empty()
                                 ? std::string("a save waiting for the one before it")
                                 : fmt::format("the save of {} held at {}", currentFile, step != nullptr ? step : "its end");
    const std::string text = fmt::format(
        "Settings not saved: the stop had to end after {} ms with {}: the changes since the last save are lost",
        waitedMs, held);
    if (currentLogger != nullptr) {
        currentLogger->log(1, SonmarixLogger::kCritical, "{}", text);
        // The logger writes the line within its poll; the process ends right after this.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
        while (!currentLogger->queueEmpty() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return "Sonmarix: " + text + "\n";
}
