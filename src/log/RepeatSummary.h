#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "log/LogSink.h"

namespace SonmarixLogger {

// The kind of a log line: its level and its text with every run of digits taken as one, so that lines
// from one call site that differ only in counts, sizes, ports or addresses are one kind. A summary line
// of RepeatSummary is of the kind of the lines it counts.
uint64_t logKind(const LogRecord& record);
// The same for a text that is not (yet) a record.
uint64_t logKind(int32_t level, std::string_view text);

// Holds back repeats in front of the sinks it feeds: the first line of a kind passes as it is; further
// lines of that kind within the next 10 s are only counted, and when the interval is over one line says
// how many there were ("<latest text> … repeated N times in the last 10 s"), with the range and sum of
// the durations they told of (LogTally), where the latest text's own figures tell of one of them only. A kind that stays quiet for
// a whole interval starts over. A record that settles (see LogRecord) has every count still open summed up
// before it; a record of news is never counted, and settles. Summaries keep the order of what they count:
// one is written only after those of every kind whose latest repeat came before its own. Trace and debug
// records pass untouched: they reach a file only through the tracer's dumps, which are limited on their
// own.
class RepeatSummary : public LogSink, public LogSinker {
public:
    static constexpr int64_t kIntervalTicks = 10 * platform::kTicksPerSecond;
    // Beyond this many kinds at once, lines of further kinds pass unsummarised.
    static constexpr size_t kKindLimit = 1024;

    // clock gives the time in the records' 100 ns ticks (the logger's clock).
    explicit RepeatSummary(std::function<int64_t()> clock);

    void write(const char*, unsigned) override {}
    void consume(const LogRecord& record) override;
    bool wantsLine() override { return false; }
    // Writes the summaries of the intervals that are over, then flushes the sinks.
    void flush() override;
    // Writes the summaries of every interval still open, over the part of it that has passed, then closes
    // the sinks: repeats counted just before a stop are not lost with it.
    void close() override;

private:
    struct Kind {
        int64_t intervalStart = 0;
        uint32_t repeats = 0;
        // Where the latest repeat came among the records consumed.
        uint64_t latestSequence = 0;
        LogRecord latest{int64_t{0}};
        // The durations the counted lines told of: range and sum per figure.
        struct Tally {
            double sum = 0.0;
            double least = 0.0;
            double most = 0.0;
        };
        Tally tally[kTallyFigures];
    };

    // The summaries of every interval still open, over the part of it that has passed by now.
    void summariseOpen(int64_t now);
    // The summaries of every kind whose latest repeat came at or before the sequence number given, in the
    // order of those repeats.
    void summariseThrough(uint64_t sequence, int64_t now);
    // One line with the kind's count over the part of its interval that has passed; the kind starts a new
    // interval at now.
    void summarise(Kind& kind, int64_t now);

    std::function<int64_t()> clock;
    std::unordered_map<uint64_t, Kind> kinds;
    uint64_t consumed = 0;
    // Kept between calls: the worker does not allocate it anew at every flush.
    std::vector<Kind*> due;
};

}  // namespace SonmarixLogger
