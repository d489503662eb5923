/*
 * Appends finished log lines to a dated file and starts a new one once the clock passes the next
 * rotation time. write() drives this: a due rotation makes the folder, prunes old files, closes
 * the current file and opens the next, then the following 03:00 is computed. While the file
 * pointer is null, lines are dropped. The mutex covers rotate()'s changes to file and path because
 * currentPath() may read them from another thread; the writing thread's own reads go without it.
 */
#include "log/FileLogSink.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/Format.h"
#include "platform/Clock.h"
#include "platform/SystemHelpers.h"

namespace SonmarixLogger {

namespace {
// A pass removes at most one file, so one rotation deletes no more than 100.
constexpr int kMaxPrunePasses = 100;
constexpr int64_t kBytesPerMegabyte = 1'048'576;
constexpr int kRotationHour = 3;
}  // namespace

FileLogSink::FileLogSink(const std::atomic<int32_t>* logLimitMegabytes, std::string folderPath, std::string filePrefix)
    : limitMegabytes(logLimitMegabytes),
      folder(std::move(folderPath)),
      prefix(std::move(filePrefix)),
      now(&platform::systemTime100ns) {
    // An empty folder would put the files at the file-system root; such a sink writes nothing.
    if (!folder.empty()) {
        // basePath stays empty for a sink without a folder; rotate() tests that before it touches
        // the disk.
        basePath = folder + "/" + prefix;
    }
}

FileLogSink::~FileLogSink() {
    std::lock_guard<std::mutex> lock(mutex);
    if (file != nullptr) {
        std::fclose(file);
        file = nullptr;
    }
}

void FileLogSink::write(const char* line, unsigned length) {
    // nextRotation starts at 0, so the first line opens the first file. The next time is set even
    // when rotate() fails, so a failed open is not retried at every line but at the next 03:00.
    if (now() > nextRotation) {
        rotate();
        scheduleNextRotation();
    }
    if (file != nullptr) {
        std::fwrite(line, 1, length, file);
    }
}

void FileLogSink::flush() {
    if (file != nullptr) {
        std::fflush(file);
    }
}

std::string FileLogSink::currentPath() const {
    std::lock_guard<std::mutex> lock(mutex);
    return file != nullptr ? std::string(path) : std::string();
}

void FileLogSink::scheduleNextRotation() {
    const int64_t t = now();
    platform::LocalTime local;
    platform::toLocalTime(t / platform::kTicksPerSecond, local);
    local.hour = kRotationHour;
    local.minute = 0;
    local.second = 0;
    int64_t r = platform::fromLocalTime(local) * platform::kTicksPerSecond;
    // A file started at 02:10 is due again at 03:00 the same day; one started at 14:00, or at
    // 03:00 sharp, is due at 03:00 the next day.
    if (t >= r) {
        // The next day's 03:00 by the calendar, so a change of daylight saving does not shift it by an hour.
        ++local.day;
        r = platform::fromLocalTime(local) * platform::kTicksPerSecond;
    }
    nextRotation = r;
}

void FileLogSink::rotate() {
    if (basePath.empty()) {
        std::fprintf(stderr, "Log folder is empty: no log file is written\n");
        return;
    }
    createFolder(folder);
    // Pruning runs while the old file is still open, so that its errors can be written there.
    removeOldLogs();

    std::lock_guard<std::mutex> lock(mutex);
    if (file != nullptr) {
        std::fputs("Rotating log...\n", file);
        std::fflush(file);
        std::fclose(file);
        file = nullptr;
    }
    platform::LocalTime local;
    platform::toLocalTime(now() / platform::kTicksPerSecond, local);
    const auto result = fmt::format_to_n(path, sizeof(path) - 1, "{}_{:d}-{:02d}-{:02d}_{:02d}-{:02d}-{:02d}.log", basePath,
                                         local.year, local.month, local.day, local.hour, local.minute, local.second);
    // result.size is the length before any cut, so a name too long for the buffer shows here.
    if (result.size >= sizeof(path)) {
        // A cut name could land anywhere; refuse it rather than write to an unintended file.
        path[0] = '\0';
        std::fprintf(stderr, "Log file name too long, no log file is written: %s\n", basePath.c_str());
        return;
    }
    *result.out = '\0';
    // Append mode continues a file of the same second instead of emptying it; the "e" closes the
    // descriptor in programs started by exec.
    file = std::fopen(path, "abe");
    if (file == nullptr) {
        const int code = errno;
        std::fprintf(stderr, "Failed to open file %s: %d / %s\n", path, code, platform::systemErrorText(code));
    }
}

bool FileLogSink::createFolder(const std::string& folderPath) {
    // mkdir makes only the last folder of the path, so a missing parent counts as a failure.
    if (mkdir(folderPath.c_str(), 0755) == 0 || errno == EEXIST) {
        return true;
    }
    std::fprintf(stderr, "Failed to create folder for log files: %s\n", folderPath.c_str());
    return false;
}

bool FileLogSink::isOwnLogFile(const char* name) const {
    const size_t nameLength = std::strlen(name);
    const size_t prefixLength = prefix.size();
    // The 5 covers "_" and ".log", and at least one character must stand between them: with prefix
    // "sonmarix", "sonmarix_.log" is refused and "sonmarix_a.log" accepted.
    return nameLength > prefixLength + 5 && std::strncmp(name, prefix.c_str(), prefixLength) == 0 &&
           name[prefixLength] == '_' && std::strcmp(name + nameLength - 4, ".log") == 0;
}

void FileLogSink::removeOldLogs() {
    // Only the logger's own files are counted and removed, and never the one being written: the folder may
    // hold other files of the operator's.
    const char* openName = nullptr;
    if (file != nullptr) {
        const char* slash = std::strrchr(path, '/');
        openName = slash != nullptr ? slash + 1 : path;
    }
    for (int pass = 0; pass < kMaxPrunePasses; ++pass) {
        DIR* dir = opendir(folder.c_str());
        if (dir == nullptr) {
            if (file != nullptr) {
                std::fputs("ERROR: Failed to remove old log files", file);
                std::fflush(file);
            }
            return;
        }
        std::string oldestName;
        // Starting from the present second means a file stamped now or in the future is never
        // chosen. The clock must therefore count from the same epoch as st_mtime.
        int64_t oldestTime = now() / platform::kTicksPerSecond;
        int64_t oldestSize = 0;
        int64_t total = 0;
        while (const dirent* entry = readdir(dir)) {
            if (!isOwnLogFile(entry->d_name)) {
                continue;
            }
            struct stat status {};
            const std::string entryPath = folder + "/" + entry->d_name;
            if (stat(entryPath.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
                continue;
            }
            total += static_cast<int64_t>(status.st_size);
            const bool isOpenFile = openName != nullptr && std::strcmp(entry->d_name, openName) == 0;
            if (!isOpenFile && static_cast<int64_t>(status.st_mtime) < oldestTime) {
                oldestName = entry->d_name;
                oldestTime = status.st_mtime;
                oldestSize = status.st_size;
            }
        }
        closedir(dir);

        // Widened before multiplying: 4096 megabytes already exceed 32 bits.
        const int64_t limit = static_cast<int64_t>(limitMegabytes->load(std::memory_order_relaxed)) * kBytesPerMegabyte;
        if (total <= limit || oldestName.empty()) {
            return;
        }
        const std::string victim = folder + "/" + oldestName;
        if (unlink(victim.c_str()) != 0) {
            const int code = errno;
            if (file != nullptr) {
                std::fputs("ERROR: Failed to remove old log file: ", file);
                std::fputs(platform::systemErrorText(code), file);
                std::fflush(file);
            }
            // Another pass would pick the same file again, so a failed removal ends the pruning.
            return;
        }
        // With a limit of 10 MB and closed files of 4, 5 and 6 MB, oldest first, removing the
        // first leaves 11 and calls for another pass; removing the second leaves 6 and ends here.
        if (total - oldestSize <= limit) {
            return;
        }
    }
}

}  // namespace SonmarixLogger
