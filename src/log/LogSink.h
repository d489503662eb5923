#pragma once

#include <memory>
#include <vector>

#include "log/LogRecord.h"

namespace SonmarixLogger {

// One output of the logger. A sink takes either finished lines (write) or whole records (consume).
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(const char* line, unsigned length) = 0;
    virtual void consume(const LogRecord& record) = 0;
    virtual bool wantsLine() = 0;
    virtual void flush() = 0;
    // The logger stops: whatever the sink still holds back is written out now, then flushed. Called once,
    // on the logger's worker thread, after the last record.
    virtual void close() { flush(); }

    int32_t minLevel = 0;
};

// Fans records out to an ordered list of sinks. Base of the logger and of the trace sink; each sinker
// formats into its own line buffer, so a nested dispatch never overwrites the outer one's line.
class LogSinker {
public:
    virtual ~LogSinker() = default;

    // Runs only on the logger's worker thread.
    void sink(const LogRecord& record);

    // Builds the log line of a record in lineBuffer; the line always ends with a newline.
    const char* formatLine(const LogRecord& record, unsigned* length);

    // Pushes buffered output of every sink out.
    void flushSinks();
    // Closes every sink (see LogSink::close), in list order.
    void closeSinks();

    void addSink(std::shared_ptr<LogSink> sink) { sinks.push_back(std::move(sink)); }

protected:
    std::vector<std::shared_ptr<LogSink>> sinks;
    char lineBuffer[kRecordTextSize] = {};
};

}  // namespace SonmarixLogger
