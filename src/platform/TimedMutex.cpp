#include "platform/TimedMutex.h"

namespace platform {

void TimedMutex::lock() {
    std::unique_lock<std::mutex> guard(mutex);
    released.wait(guard, [this] { return !held; });
    held = true;
}

bool TimedMutex::try_lock() {
    std::lock_guard<std::mutex> guard(mutex);
    if (held) {
        return false;
    }
    held = true;
    return true;
}

bool TimedMutex::try_lock_for(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> guard(mutex);
    if (!released.wait_for(guard, wait, [this] { return !held; })) {
        return false;
    }
    held = true;
    return true;
}

void TimedMutex::unlock() {
    {
        std::lock_guard<std::mutex> guard(mutex);
        held = false;
    }
    released.notify_one();
}

}  // namespace platform
