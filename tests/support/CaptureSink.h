/*
 * Copies each delivery under one mutex and signals a condition variable, so a test thread can wait
 * for output that another thread hands in. A test can also call hold(), wait in waitUntilBlocked()
 * until a delivery is stuck, and let it go with release(). lines() and captured() return copies
 * made under the mutex, so the caller can go through them while deliveries continue.
 */
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "log/LogSink.h"

namespace testsupport {

// Records every line or record it is handed; optionally holds the logger's worker inside the sink.
class CaptureSink : public SonmarixLogger::LogSink {
public:
    explicit CaptureSink(bool lines = true) : lines_(lines) {}

    void write(const char* line, unsigned length) override {
        std::unique_lock<std::mutex> lock(mutex_);
        waitWhileHeld(lock);
        written.emplace_back(line, length);
        // The address only tells which buffer was handed in; the text itself is copied into
        // written.
        linePointers.push_back(line);
        changed_.notify_all();
    }
    void consume(const SonmarixLogger::LogRecord& record) override {
        std::unique_lock<std::mutex> lock(mutex_);
        waitWhileHeld(lock);
        records.push_back(record);
        recordPointers.push_back(&record);
        changed_.notify_all();
    }
    bool wantsLine() override {
        ++wantsLineCalls;
        return lines_;
    }
    void flush() override {}
    void close() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++closeCalls;
        // Lines and records count alike: two lines and one record give 3.
        deliveriesAtClose = written.size() + records.size();
    }

    // While held, the next delivery blocks inside the sink until release().
    void hold() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    void waitUntilBlocked() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return blocked_; });
    }
    // Waits until at least n deliveries have been captured.
    bool waitFor(size_t n, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(mutex_);
        // False when the time runs out first. A delivery stopped by hold() does not count yet,
        // because it is stored only after release().
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return written.size() + records.size() >= n; });
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return written;
    }
    std::vector<SonmarixLogger::LogRecord> captured() {
        std::lock_guard<std::mutex> lock(mutex_);
        return records;
    }

    std::vector<std::string> written;
    std::vector<const char*> linePointers;
    std::vector<SonmarixLogger::LogRecord> records;
    std::vector<const SonmarixLogger::LogRecord*> recordPointers;
    int wantsLineCalls = 0;
    int closeCalls = 0;
    size_t deliveriesAtClose = 0;  // lines and records captured when the sink was closed

private:
    void waitWhileHeld(std::unique_lock<std::mutex>& lock) {
        if (!held_) {
            return;
        }
        blocked_ = true;
        changed_.notify_all();
        // The wait gives up the mutex; otherwise release() could not take it to clear held_, nor
        // waitUntilBlocked() to see blocked_.
        changed_.wait(lock, [&] { return !held_; });
        blocked_ = false;
    }

    bool lines_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool blocked_ = false;
};

}  // namespace testsupport
