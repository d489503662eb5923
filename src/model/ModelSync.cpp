#include "model/ModelSync.h"

#include "log/Logger.h"

void TimedLock::lock() {
    std::unique_lock<std::mutex> guard(mutex);
    released.wait(guard, [this] { return !held; });
    held = true;
}

bool TimedLock::try_lock() {
    std::lock_guard<std::mutex> guard(mutex);
    if (held) {
        return false;
    }
    held = true;
    return true;
}

bool TimedLock::try_lock_for(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> guard(mutex);
    if (!released.wait_for(guard, wait, [this] { return !held; })) {
        return false;
    }
    held = true;
    return true;
}

void TimedLock::unlock() {
    {
        std::lock_guard<std::mutex> guard(mutex);
        held = false;
    }
    released.notify_one();
}

std::unique_lock<TimedLock> lockModel(ModelSync& sync, SonmarixLogger::Logger* logger, const char* purpose) {
    std::unique_lock<TimedLock> lock(sync.mutex, std::defer_lock);
    if (!lock.try_lock_for(sync.reportAfter)) {
        if (logger != nullptr) {
            logger->log(1, SonmarixLogger::kWarning, "Settings {} waited {} ms for the model lock; still waiting",
                        purpose, static_cast<long long>(sync.reportAfter.count()));
        }
        lock.lock();
    }
    return lock;
}
