#pragma once

#include <cstdint>
#include <type_traits>

#include "platform/Clock.h"

namespace SonmarixLogger {

// Level codes of a record; 6 to 8 are the logger's own markers and never come from a log call.
enum LogLevel : int32_t {
    kDebug = 0,
    kTrace = 1,
    kInfo = 2,
    kWarning = 3,
    kError = 4,
    kCritical = 5,
    kShutdown = 6,
    kTraceBegin = 7,
    kTraceEnd = 8,
};

// The text a log line shows for a level; the six ordinary names are right-aligned to eight characters.
const char* levelName(int32_t level);

inline constexpr int kRecordTextSize = 512;
inline constexpr int kTallyFigures = 2;

// Durations a line tells of, for the summary of its repeats (LogRecord).
struct LogTally {
    int figures = 0;
    const char* names[kTallyFigures] = {};
    float seconds[kTallyFigures] = {};
};

// Fixed-size record copied whole through the lock-free queue and the trace ring, so it must stay
// trivially copyable and never own memory.
struct LogRecord {
    // A record the caller fills at once: the text is left unwritten, saving a 512-byte clear per log call.
    struct Unfilled {};

    LogRecord() : text{}, time(platform::systemTime100ns()) {}
    explicit LogRecord(int64_t stamp) : text{}, time(stamp) {}
    LogRecord(int32_t lvl, int64_t stamp) : level(lvl), text{}, time(stamp) {}
    explicit LogRecord(Unfilled) {}

    int32_t level = 0;
    bool formatted = true;
    // The line settles what came before it (a card opened after failed attempts): the repeats still
    // counted are summed up before it, so that no summary of a failure follows its end.
    bool settles = false;
    // The line tells an event of its own (a card lost, a card back): written whenever it comes, with its
    // own time, never held back as a repeat. It settles as well.
    bool news = false;
    // Durations the line tells of (the gap of a card that came back, and the stream it skipped), each
    // named by a static text: a summary of its repeats says their range and sum over the lines it counts,
    // where the latest line's own figures would stand for one event only.
    uint8_t tallyFigures = 0;
    char text[kRecordTextSize];
    int64_t time = 0;
    float tallySeconds[kTallyFigures] = {};
    const char* tallyNames[kTallyFigures] = {};
};

static_assert(std::is_trivially_copyable_v<LogRecord>);
static_assert(std::is_trivially_destructible_v<LogRecord>);
static_assert(sizeof(LogRecord) == 552);

}  // namespace SonmarixLogger
