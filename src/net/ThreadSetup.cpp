/*
 * Adjusts an already started thread from outside through its native handle, so its first
 * instructions may run before the settings hold.
 */
#include "net/ThreadSetup.h"

#include "log/SonmarixInstanceConfig.h"
#include "platform/Threads.h"

void applyThreadSettings(SonmarixInstanceConfig& config, std::thread& thread, int priority, const char* role) {
    if (!thread.joinable()) {
        return;
    }
    // Read once, so the mask logged on a refusal is the one that was tried.
    const uint64_t mask = config.threadAffinityMask.load(std::memory_order_relaxed);
    if (!platform::setThreadAffinity(thread.native_handle(), mask)) {
        config.logger().log(1, SonmarixLogger::kDebug, "Could not set the processor affinity {:#x} of the {} thread",
                            mask, role);
    }
    // Tried even when the affinity was refused; neither setting depends on the other.
    if (!platform::setThreadPriority(thread.native_handle(), priority)) {
        config.logger().log(1, SonmarixLogger::kDebug, "Could not set priority {} of the {} thread", priority, role);
    }
}
