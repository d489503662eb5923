#include "log/Logger.h"

#include <chrono>
#include <system_error>

namespace SonmarixLogger {

namespace {
constexpr auto kIdlePoll = std::chrono::milliseconds(100);
constexpr auto kStopRetry = std::chrono::milliseconds(1);
// Constant-initialised: loggers of static lifetime may go after every other destructor has run.
constinit std::atomic<void (*)(Logger*)> loggerGoneHook{nullptr};
}  // namespace

void setLoggerGoneHook(void (*hook)(Logger* gone)) { loggerGoneHook.store(hook, std::memory_order_release); }

Logger::Logger() {
    try {
        worker = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
        // Records are still taken; the stop writes them on its own thread (see workerRefusal).
        refusal = e.code();
    }
}

Logger::~Logger() {
    if (void (*hook)(Logger*) = loggerGoneHook.load(std::memory_order_acquire)) {
        hook(this);
    }
    stop();
    // Whatever is still queued (records that raced with stop) is discarded with the queue.
}

void Logger::stop() {
    enabled.store(false, std::memory_order_release);
    const LogRecord stopRecord(kShutdown, now());
    if (!worker.joinable()) {
        queue.push(stopRecord);
        if (refusal && !finished.load(std::memory_order_acquire)) {
            // No worker ever ran: what was logged (the reason the process ends, among others) is written
            // here, once.
            {
                std::lock_guard<std::mutex> lock(wakeMutex);
                stopRequested = true;
            }
            run();
        }
        return;
    }
    // The worker must see its stop record: a full queue only delays it until the worker makes room.
    while (!queue.push(stopRecord)) {
        std::this_thread::sleep_for(kStopRetry);
    }
    {
        std::lock_guard<std::mutex> lock(wakeMutex);
        stopRequested = true;
    }
    wakeUp.notify_all();
    worker.join();
}

void Logger::run() {
    bool running = true;
    while (running) {
        if (queue.empty()) {
            std::unique_lock<std::mutex> lock(wakeMutex);
            wakeUp.wait_for(lock, kIdlePoll, [this] { return stopRequested; });
        }
        bool sank = false;
        LogRecord record(int64_t{0});
        while (queue.pop(record)) {
            if (record.level == kShutdown) {
                running = false;
                break;
            }
            sink(record);
            sank = true;
        }
        if (!running) {
            // What the sinks still hold back (the repeats counted since their last summary) is written
            // before the log file closes: the last thing a fault said before the stop is not lost.
            if (sinksAttached.load(std::memory_order_acquire)) {
                closeSinks();
            }
            break;
        }
        // An idle poll touches the sinks only once logging is on: until then the sinks are being attached.
        if (!sank && !enabled.load(std::memory_order_acquire) && !closed.load(std::memory_order_acquire)) {
            continue;
        }
        // Once the queue is drained, buffered lines go to disk: a crash then loses at most one batch, and
        // the log file shown in the web interface is current. An idle poll flushes too, so that a sink
        // holding back repeats says so when its interval is over even if nothing else is logged.
        flushSinks();
        flushes.fetch_add(1, std::memory_order_release);
    }
    finished.store(true, std::memory_order_release);
}

void Logger::awaitWritten(std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    constexpr auto kLook = std::chrono::milliseconds(5);
    while (!queue.empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(kLook);
    }
    // The flush after the one under way follows the sinking of the last record taken.
    const uint64_t seen = flushes.load(std::memory_order_acquire);
    while (flushes.load(std::memory_order_acquire) < seen + 2 && !finished.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(kLook);
    }
}

}  // namespace SonmarixLogger
