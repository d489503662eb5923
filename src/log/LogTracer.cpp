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
    if (record.level > kInfo && count != 0) {
        sink(LogRecord(kTraceBegin, platform::systemTime100ns()));
        for (int i = index - count; i < index; ++i) {
            sink(ring[(i + kRingSize) % kRingSize]);
        }
        count = 0;
        sink(LogRecord(kTraceEnd, platform::systemTime100ns()));
    }
}

}  // namespace SonmarixLogger
