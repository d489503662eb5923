#include "log/FileEventNotifier.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/SystemHelpers.h"

FileEventNotifier::FileEventNotifier(SonmarixLogger::Logger& logger_, PathsInit pathsInit_)
    : logger(logger_), pathsInit(std::move(pathsInit_)) {
    if (!pathsInit) {
        pathsInit = [](SettingsPaths& block) { block.init(); };
    }
    try {
        thread = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
        refusal = e.code();
    }
}

FileEventNotifier::~FileEventNotifier() { stop(); }

void FileEventNotifier::post(FileEvent event) {
    bool stored = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if ((writeIndex + 1) % kRingSize != readIndex) {
            events[writeIndex] = event;
            writeIndex = (writeIndex + 1) % kRingSize;
            stored = true;
        }
    }
    if (!stored) {
        logger.log(1, SonmarixLogger::kError, "Notification execution skipped: too many notifications");
        return;
    }
    wakeup.notify_all();
}

void FileEventNotifier::stop() {
    {
        // Cleared under the mutex: the thread tests it under the same lock before it waits, so the
        // wake-up below cannot fall between its test and its wait.
        std::lock_guard<std::mutex> lock(mutex);
        running = false;
    }
    wakeup.notify_all();
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
        thread.join();
    }
}

void FileEventNotifier::run() {
    pathsInit(paths);
    for (;;) {
        FileEvent event = 0;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wakeup.wait(lock, [this] { return !running || readIndex != writeIndex; });
            if (!running) {
                return;
            }
            event = events[readIndex];
            readIndex = (readIndex + 1) % kRingSize;
        }
        writeMarker(event);
    }
}

void FileEventNotifier::writeMarker(FileEvent event) {
    const char* name = nullptr;
    if (event == kFileEventNoStream) {
        name = kNoStreamMarkerFile;
    } else if (event == kFileEventStreamOk) {
        name = kStreamOkMarkerFile;
    } else {
        return;
    }

    // Without a settings folder the path would fall back to the root; a path that does not fit would name
    // some other file. Neither is written.
    const char* folder = paths.settingsFolder;
    if (folder[0] == '\0') {
        logger.log(1, SonmarixLogger::kError, "Cannot write notification file {}: the settings folder is unknown",
                   name);
        return;
    }
    char path[kPathSize] = {};
    const int length = std::snprintf(path, sizeof path, "%s/%s", folder, name);
    if (length < 0 || static_cast<size_t>(length) >= sizeof path) {
        logger.log(1, SonmarixLogger::kError, "Cannot write notification file {}: the path in {} is too long", name,
                   folder);
        return;
    }

    // The file stays empty: its presence and its time stamp are the signal.
    FILE* file = std::fopen(path, "w");
    if (file == nullptr) {
        const int error = errno;
        logger.log(1, SonmarixLogger::kError, "Cannot create notification file {}: {}", static_cast<const char*>(path),
                   platform::systemErrorText(error));
        return;
    }
    std::fclose(file);
}
