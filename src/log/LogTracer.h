#pragma once

#include <vector>

#include "log/LogSink.h"

namespace SonmarixLogger {

// Holds back the last 512 trace records and writes them out, framed by two marker lines, right after
// the next warning or worse: they explain what led up to it without flooding the log all the time.
class LogTracer : public LogSink, public LogSinker {
public:
    static constexpr int kRingSize = 512;

    LogTracer();

    void write(const char*, unsigned) override {}
    void consume(const LogRecord& record) override;
    bool wantsLine() override { return false; }
    void flush() override { flushSinks(); }

    int heldCount() const { return count; }

private:
    std::vector<LogRecord> ring;
    int32_t index = 0;
    int32_t count = 0;
};

}  // namespace SonmarixLogger
