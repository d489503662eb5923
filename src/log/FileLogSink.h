#pragma once

#include <atomic>
#include <climits>
#include <cstdio>
#include <mutex>
#include <string>

#include "log/LogSink.h"

namespace SonmarixLogger {

// Writes log lines into dated files "<prefix>_YYYY-MM-DD_hh-mm-ss.log" in the log folder. A new file is
// started at the first line and then at the first line after 03:00 local time each day; each time, the
// oldest of the logger's own files are removed while the folder holds more than the size limit.
// Its own failures go to standard error or into the current file, never through the logger it serves.
class FileLogSink : public LogSink {
public:
    using Clock = int64_t (*)();

    // logLimitMegabytes is read afresh at every pruning pass, so a changed setting applies at the next rotation.
    FileLogSink(const std::atomic<int32_t>* logLimitMegabytes, std::string folder, std::string prefix);
    ~FileLogSink() override;

    void write(const char* line, unsigned length) override;
    void consume(const LogRecord&) override {}
    bool wantsLine() override { return true; }
    void flush() override;

    // Test seam: the wall clock that decides rotation, file names and the age limit of the pruning pass.
    void setClock(Clock clock) { now = clock; }

    std::string currentPath() const;
    int64_t nextRotationTime() const { return nextRotation; }

private:
    void rotate();
    bool createFolder(const std::string& folderPath);
    void removeOldLogs();
    bool isOwnLogFile(const char* name) const;
    void scheduleNextRotation();

    const std::atomic<int32_t>* limitMegabytes;
    int64_t nextRotation = 0;
    std::string folder;
    std::string prefix;
    std::string basePath;
    char path[PATH_MAX] = {};
    mutable std::mutex mutex;
    FILE* file = nullptr;
    Clock now;
};

}  // namespace SonmarixLogger
