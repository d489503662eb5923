/*
 * Hands the model lock to its caller as a guard that releases it on destruction, after a timed try
 * that logs one warning on expiry, then an untimed wait.
 */
#include "model/ModelSync.h"

#include "log/Logger.h"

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
