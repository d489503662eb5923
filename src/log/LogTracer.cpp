#include "log/LogTracer.h"

#include "log/RepeatSummary.h"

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
    if (record.level > kInfo && count != 0 && dumpAllowed(record)) {
        sink(LogRecord(kTraceBegin, platform::systemTime100ns()));
        for (int i = index - count; i < index; ++i) {
            sink(ring[(i + kRingSize) % kRingSize]);
        }
        count = 0;
        sink(LogRecord(kTraceEnd, platform::systemTime100ns()));
    }
}

bool LogTracer::dumpAllowed(const LogRecord& record) {
    const uint64_t kind = logKind(record);
    const auto found = lastDump.find(kind);
    if (found != lastDump.end() && record.time - found->second < kDumpIntervalTicks) {
        return false;
    }
    if (lastDump.size() >= 1024) {
        // Kinds whose minute is over are forgotten, so that the table stays small.
        std::erase_if(lastDump, [&](const auto& entry) { return record.time - entry.second >= kDumpIntervalTicks; });
    }
    lastDump[kind] = record.time;
    return true;
}

}  // namespace SonmarixLogger
