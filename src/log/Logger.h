#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/lockfree/queue.hpp>

#include "log/Format.h"
#include "log/LogRecord.h"
#include "log/LogSink.h"
#include "platform/Clock.h"

namespace SonmarixLogger {

class NonCopyable {
protected:
    NonCopyable() = default;
    ~NonCopyable() = default;

public:
    NonCopyable(const NonCopyable&) = delete;
    NonCopyable& operator=(const NonCopyable&) = delete;
};

inline constexpr int kQueueCapacity = 256;

class Logger;

// Told of every logger that goes, before it stops: a holder of loggers that outlives them (the sound
// libraries' message sink, which their own threads call at any time) lets go of it there, whether or not
// the logger's owner remembered to take it back first. One hook for the process; null: none.
void setLoggerGoneHook(void (*hook)(Logger* gone));

// Asynchronous logger: producers format on their own thread and push a fixed record into a bounded
// lock-free queue; one worker drains it into the sinks. A record that does not fit is dropped, so a log
// call never blocks and never allocates.
class Logger : private NonCopyable, public LogSinker {
public:
    Logger();
    ~Logger() override;

    // Formats on the caller's thread (cut to 510 characters plus a newline) and queues the record.
    // Only the switch test is inlined at the call site: with logging off a call costs one atomic load.
    template <typename... Args>
    void log(int channel, int level, fmt::format_string<Args...> format, const Args&... values) {
        if (enabled.load(std::memory_order_relaxed)) {
            logEnabled(false, false, nullptr, channel, level, format, values...);
        }
    }

    void warning(fmt::format_string<const char*> format, const char* text) { log(1, kWarning, format, text); }

    // As log, for a line that ends what the lines before it reported (a success after failures): the
    // repeats counted until then are summed up before it is written, never after.
    template <typename... Args>
    void logSettling(int channel, int level, fmt::format_string<Args...> format, const Args&... values) {
        if (enabled.load(std::memory_order_relaxed)) {
            logEnabled(true, false, nullptr, channel, level, format, values...);
        }
    }

    // As log, for a line that tells an event of its own, which no count of repeats may stand for (a card
    // lost, a card back): it is written whenever it comes, with its own time, after the repeats counted
    // until then.
    template <typename... Args>
    void logEvent(int channel, int level, fmt::format_string<Args...> format, const Args&... values) {
        if (enabled.load(std::memory_order_relaxed)) {
            logEnabled(true, true, nullptr, channel, level, format, values...);
        }
    }

    // As log, for a line that tells of durations (LogTally) that a summary of its repeats adds up.
    template <typename... Args>
    void logTallied(int channel, int level, const LogTally& tally, fmt::format_string<Args...> format,
                    const Args&... values) {
        if (enabled.load(std::memory_order_relaxed)) {
            logEnabled(false, false, &tally, channel, level, format, values...);
        }
    }

    // Switches logging off, makes sure the stop record is queued and joins the worker. A logger whose worker
    // could not be started writes what it holds on the caller's thread instead.
    void stop();

    // Why the worker could not be started (the system's refusal of a thread); empty when it runs.
    std::error_code workerRefusal() const { return refusal; }

    // Logging is switched on once the sinks are attached.
    void enable() {
        sinksAttached.store(true, std::memory_order_release);
        enabled.store(true, std::memory_order_release);
    }
    bool isEnabled() const { return enabled.load(std::memory_order_relaxed); }

    // Test seam: queue a prepared record as a log call would.
    bool pushRecord(const LogRecord& record) { return queue.push(record); }
    // Test seam: whether the queue is empty (a test that logs in bursts waits for it, so that nothing of
    // what it checks is dropped for want of room).
    bool queueEmpty() { return queue.empty(); }

    // For a process that must end at once (its stop's bound): from here on only the lines of logLast are
    // written, so that those that say how it ends are the last.
    void closeToOthers() {
        closed.store(true, std::memory_order_release);
        enabled.store(false, std::memory_order_release);
    }
    template <typename... Args>
    void logLast(int channel, int level, fmt::format_string<Args...> format, const Args&... values) {
        if (sinksAttached.load(std::memory_order_acquire)) {
            logEnabled(false, false, nullptr, channel, level, format, values...);
        }
    }

    // For a process that must end at once (its stop's bound): waits, within bound, until the worker has
    // written and flushed every line logged before the call.
    void awaitWritten(std::chrono::milliseconds bound);

    // The clock that stamps records and times the sinks' summaries, in 100 ns ticks since 1970. Tests
    // hand in one of their own so that minutes of logging need not take minutes.
    using Clock = int64_t (*)();
    void setClock(Clock replacement) { clock.store(replacement != nullptr ? replacement : &platform::systemTime100ns); }
    int64_t now() const { return clock.load(std::memory_order_relaxed)(); }

private:
    template <typename... Args>
    [[gnu::noinline]] void logEnabled(bool settles, bool news, const LogTally* tally, int /*channel*/, int level,
                                      fmt::format_string<Args...> format,
                                      const Args&... values) {
        LogRecord record(LogRecord::Unfilled{});
        const auto result = fmt::vformat_to_n(record.text, kRecordTextSize, format, fmt::make_format_args(values...));
        const size_t n = result.size;
        record.text[n < 510 ? n : 510] = '\n';
        record.text[n + 1 < 511 ? n + 1 : 511] = '\0';
        record.level = level;
        record.formatted = true;
        record.settles = settles;
        record.news = news;
        record.tallyFigures = 0;
        if (tally != nullptr) {
            for (int k = 0; k < tally->figures && k < kTallyFigures; ++k) {
                record.tallyNames[k] = tally->names[k];
                record.tallySeconds[k] = tally->seconds[k];
                ++record.tallyFigures;
            }
        }
        record.time = now();
        queue.push(record);
    }

    void run();

    std::atomic<bool> enabled{false};
    std::atomic<Clock> clock{&platform::systemTime100ns};
    boost::lockfree::queue<LogRecord, boost::lockfree::capacity<kQueueCapacity>> queue;
    std::atomic<bool> finished{false};
    // The worker's flushes of the sinks so far.
    std::atomic<uint64_t> flushes{0};
    // Set with the first enable and never cleared: stop switches logging off, but the worker still closes
    // the sinks, which it may touch only once they are all attached.
    std::atomic<bool> sinksAttached{false};
    // Closed to all but logLast: the worker still writes and flushes.
    std::atomic<bool> closed{false};
    // Producers never wake the worker (that would cost them a system call); only stop does, so shut-down
    // does not wait out the idle poll.
    std::mutex wakeMutex;
    std::condition_variable wakeUp;
    bool stopRequested = false;
    std::error_code refusal;
    std::thread worker;
};

}  // namespace SonmarixLogger
