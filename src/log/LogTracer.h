#pragma once

#include <unordered_map>
#include <vector>

#include "log/LogSink.h"

namespace SonmarixLogger {

// Holds back the last 512 trace records and writes them out, framed by two marker lines, right after
// the next warning or worse: they explain what led up to it without flooding the log all the time. A
// warning of a kind (see logKind) that had its dump less than a minute ago gets none: a fault that
// repeats would otherwise write the same story again and again.
class LogTracer : public LogSink, public LogSinker {
public:
    static constexpr int kRingSize = 512;
    static constexpr int64_t kDumpIntervalTicks = 60 * platform::kTicksPerSecond;

    LogTracer();

    void write(const char*, unsigned) override {}
    void consume(const LogRecord& record) override;
    bool wantsLine() override { return false; }
    void flush() override { flushSinks(); }

    int heldCount() const { return count; }

private:
    // Whether a warning of this kind may have its dump now; notes the dump when it may.
    bool dumpAllowed(const LogRecord& record);

    std::vector<LogRecord> ring;
    std::unordered_map<uint64_t, int64_t> lastDump;  // by kind, record time
    int32_t index = 0;
    int32_t count = 0;
};

}  // namespace SonmarixLogger
