#pragma once

#include <vector>

#include "log/LogSink.h"

namespace SonmarixLogger {

// Holds back the last 512 trace records and writes them out, framed by two marker lines, right after
// the next warning or worse: they explain what led up to it without flooding the log all the time. At
// most one dump a minute, whatever its warning: a fault that keeps warning would otherwise write a few
// hundred trace lines each time. A dump holds only the trace records that no dump has written yet.
class LogTracer : public LogSink, public LogSinker {
public:
    static constexpr int kRingSize = 512;
    static constexpr int64_t kDumpIntervalTicks = 60 * platform::kTicksPerSecond;

    LogTracer();

    void write(const char*, unsigned) override {}
    void consume(const LogRecord& record) override;
    bool wantsLine() override { return false; }
    void flush() override { flushSinks(); }
    void close() override { closeSinks(); }

    int heldCount() const { return count; }

private:
    // Whether a dump may follow a warning made at this time (the records' clock); notes the dump when it may.
    bool dumpAllowed(int64_t time);

    std::vector<LogRecord> ring;
    int32_t index = 0;
    int32_t count = 0;
    bool dumped = false;
    int64_t lastDump = 0;  // record time of the warning that had the last dump
};

}  // namespace SonmarixLogger
