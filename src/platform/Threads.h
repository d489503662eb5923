#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace platform {

// Thread priorities in the values the configuration block stores (the Windows scale).
inline constexpr int kThreadPriorityLowest = -2;
inline constexpr int kThreadPriorityBelowNormal = -1;
inline constexpr int kThreadPriorityNormal = 0;
inline constexpr int kThreadPriorityAboveNormal = 1;
inline constexpr int kThreadPriorityHighest = 2;
inline constexpr int kThreadPriorityTimeCritical = 15;

// Priorities below normal become a higher nice value for that one thread. Priorities above normal ask
// for SCHED_FIFO and, where that is refused, a lower nice value. Nice values count from the process's
// own, so a decoder started under `nice` keeps its threads in the same order. Returns false when the
// value is not one of the six above or the system refuses; the thread then runs on unchanged.
bool setThreadPriority(std::thread::native_handle_type thread, int windowsPriority);
bool setCurrentThreadPriority(int windowsPriority);

// Pins the thread to the processors whose bits are set; 0 leaves the affinity alone and succeeds.
bool setThreadAffinity(std::thread::native_handle_type thread, uint64_t mask);

// Names the calling thread for debuggers and `top -H`; the system keeps at most 15 characters.
void setCurrentThreadName(const char* name);

// Kernel thread id of a running thread, -1 when it cannot be found.
int threadKernelId(std::thread::native_handle_type thread);

// A thread of the chain the start cannot do without. When the system refuses it, the std::system_error
// names it ("<which> could not be started: <why>"), in the words of the line that ends the start.
template <typename... Args>
std::thread startNamedThread(const char* which, Args&&... args) {
    try {
        return std::thread(std::forward<Args>(args)...);
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), std::string(which) + " could not be started");
    }
}

}  // namespace platform
