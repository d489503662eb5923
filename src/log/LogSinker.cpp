/*
 * Hands a record to each attached sink whose minimum level it reaches, as a finished line or as
 * the whole record, whichever the sink asks for. The line is built in the sinker's own buffer and
 * stays valid until that sinker formats its next record.
 */
#include "log/Format.h"
#include "log/LogSink.h"
#include "platform/Clock.h"

namespace SonmarixLogger {

const char* levelName(int32_t level) {
    static const char* const kNames[] = {
        "   debug", "   trace", "    info", " warning",          "   error",
        "critical", "--------Shutdown", "--------Trace", "--------End trace",
    };
    // Guards the table against codes outside 0 to 8.
    if (level < 0 || level >= static_cast<int32_t>(std::size(kNames))) {
        return "   ?????";
    }
    return kNames[level];
}

void LogSinker::sink(const LogRecord& record) {
    if (sinks.empty()) {
        return;
    }
    const char* line = nullptr;
    unsigned length = 0;
    for (const auto& entry : sinks) {
        // A reference of its own keeps the sink alive for its whole turn.
        const std::shared_ptr<LogSink> target = entry;
        if (record.level < target->minLevel) {
            continue;
        }
        if (target->wantsLine()) {
            // Formatted on first need and then shared, so a record costs at most one formatting
            // here, and none if no sink wants a line.
            if (line == nullptr) {
                line = formatLine(record, &length);
            }
            target->write(line, length);
        } else {
            target->consume(record);
        }
    }
}

void LogSinker::flushSinks() {
    for (const auto& entry : sinks) {
        entry->flush();
    }
}

void LogSinker::closeSinks() {
    for (const auto& entry : sinks) {
        entry->close();
    }
}

const char* LogSinker::formatLine(const LogRecord& record, unsigned* length) {
    platform::LocalTime local;
    platform::toLocalTime(record.time / platform::kTicksPerSecond, local);
    // Time counts 100 ns ticks: 12,345,678 ticks are 1234 whole milliseconds, which leaves 234
    // after the full second.
    const int milliseconds = static_cast<int>((record.time / platform::kTicksPerMillisecond) % 1000);
    const auto result = fmt::format_to_n(lineBuffer, sizeof(lineBuffer), "{:d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d} {}: {}",
                                         local.year, local.month, local.day, local.hour, local.minute,
                                         local.second, milliseconds, levelName(record.level), record.text);
    size_t n = result.size;
    // A text that brings its own newline keeps it, provided the terminator still fits in the 512
    // bytes.
    if (n <= 511 && n > 0 && lineBuffer[n - 1] == '\n') {
        lineBuffer[n] = '\0';
    } else {
        // Leaves room for newline and terminator: a line of 600 characters is cut to 510, with the
        // newline at index 510, the terminator at 511 and a reported length of 511.
        n = n < 510 ? n : 510;
        lineBuffer[n++] = '\n';
        lineBuffer[n] = '\0';
    }
    *length = static_cast<unsigned>(n);
    return lineBuffer;
}

}  // namespace SonmarixLogger
