#include "model/SettingsSaves.h"

#include <utility>

#include "log/Logger.h"
#include "log/Notification.h"
#include "model/IniFile.h"

SettingsSnapshot SettingsSaves::snapshot(std::string text) {
    return {taken.fetch_add(1) + 1, std::move(text)};
}

bool SettingsSaves::write(const char* file, const SettingsSnapshot& snapshot, SonmarixLogger::Logger* logger,
                          NotificationRing* notices) {
    std::lock_guard<std::mutex> lock(writing);
    if (snapshot.number != 0 && snapshot.number <= written) {
        return writtenWhole;
    }
    std::string failure;
    const bool saved = writeSettingsFile(file, snapshot.text, logger, &failure);
    if (snapshot.number != 0) {
        written = snapshot.number;
    }
    writtenWhole = saved;
    const std::string name = file != nullptr ? file : "";
    if (!saved && !failed) {
        if (logger != nullptr) {
            logger->log(1, SonmarixLogger::kError,
                        "Settings not saved: {}. The changes are held in memory and saved again every {} s until "
                        "a save succeeds",
                        failure, kRetryInterval.count() / 1000);
        }
    } else if (saved && failed && logger != nullptr) {
        logger->log(1, SonmarixLogger::kInfo, "Settings saved again to {}", name);
    }
    if (notices != nullptr && !saved) {
        // The reason may change while the saves fail (a folder made writable on a disk that is full): the
        // notification says the last one.
        postNotification(*notices, kNotifyIdSettingsNotSaved, kNotificationKindError, kNotifyIdSettingsNotSaved,
                         "Settings not saved: {}. The changes are held in memory only, and lost at a crash or a "
                         "power cut, until a save succeeds: it is tried again every {} s",
                         failure, kRetryInterval.count() / 1000);
    } else if (notices != nullptr && failed) {
        notices->withdraw(kNotifyIdSettingsNotSaved);
    }
    failed = !saved;
    return saved;
}

bool SettingsSaves::failing() const {
    std::lock_guard<std::mutex> lock(writing);
    return failed;
}
