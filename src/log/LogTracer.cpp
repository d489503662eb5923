#include "log/LogTracer.h"

namespace SonmarixLogger {

LogTracer::LogTracer() : ring(kRingSize) {}

void LogTracer::consume(const LogRecord& record) {
    if (record.level == kTrace) {
        ring[index] = record;
        index = (index + 1) % kRingSize;
        if (count < kRingSize) {
            ++count;
        }
        return;
    }
    sink(record);
    if (record.level > kInfo && count != 0 && dumpAllowed(record.time)) {
        sink(LogRecord(kTraceBegin, platform::systemTime100ns()));
        for (int i = index - count; i < index; ++i) {
            sink(ring[(i + kRingSize) % kRingSize]);
        }
        count = 0;
        sink(LogRecord(kTraceEnd, platform::systemTime100ns()));
    }
}

bool LogTracer::dumpAllowed(int64_t time) {
    // A clock set back by more than the interval must not hold dumps back until it has caught up; the
    // small disorder of records stamped on different threads stays within the interval.
    if (dumped && time - lastDump < kDumpIntervalTicks && lastDump - time < kDumpIntervalTicks) {
        return false;
    }
    dumped = true;
    lastDump = time;
    return true;
}

}  // namespace SonmarixLogger
