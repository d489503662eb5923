#pragma once

#include "log/LogSink.h"

namespace SonmarixLogger {

// Lines of info and above for whoever watches the console; flushed per line so they show at once.
class StdoutLogSink : public LogSink {
public:
    void write(const char* line, unsigned length) override;
    void consume(const LogRecord&) override {}
    bool wantsLine() override { return true; }
    void flush() override {}
};

}  // namespace SonmarixLogger
