#include "platform/Threads.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace platform {

namespace {

constexpr int kNiceMin = -20;
constexpr int kNiceMax = 19;

struct PriorityMapping {
    int windowsPriority;
    int niceOffset;    // from the process's nice value; used below normal, and above it when FIFO is refused
    int fifoPriority;  // 0: stay in the normal time-sharing class
};

// Real-time priorities are kept at the bottom of the FIFO range so that sound servers and the sound-card
// callback thread, which ask for more, still pre-empt the decoder.
constexpr PriorityMapping kMappings[] = {
    {kThreadPriorityLowest, 10, 0},       {kThreadPriorityBelowNormal, 5, 0},
    {kThreadPriorityNormal, 0, 0},        {kThreadPriorityAboveNormal, -5, 1},
    {kThreadPriorityHighest, -10, 2},     {kThreadPriorityTimeCritical, -15, 3},
};

const PriorityMapping* findMapping(int windowsPriority) {
    for (const PriorityMapping& m : kMappings) {
        if (m.windowsPriority == windowsPriority) {
            return &m;
        }
    }
    return nullptr;
}

// The main thread's nice value when first asked: the main thread keeps the normal priority, so this is
// the level "normal" means for every other thread.
int processNice() {
    static const int nice = [] {
        errno = 0;
        const int value = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
        return errno == 0 ? value : 0;
    }();
    return nice;
}

bool setNice(pid_t tid, int offset) {
    const int nice = std::clamp(processNice() + offset, kNiceMin, kNiceMax);
    return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0;
}

bool applyPriority(pid_t tid, int windowsPriority) {
    const PriorityMapping* mapping = findMapping(windowsPriority);
    if (mapping == nullptr || tid <= 0) {
        return false;
    }
    if (mapping->fifoPriority > 0) {
        sched_param param{};
        param.sched_priority = mapping->fifoPriority;
        if (sched_setscheduler(tid, SCHED_FIFO, &param) == 0) {
            return true;
        }
        return setNice(tid, mapping->niceOffset);
    }
    // A thread that ran in real time before must leave that class, or its nice value means nothing.
    const int policy = sched_getscheduler(tid);
    if (policy == SCHED_FIFO || policy == SCHED_RR) {
        sched_param param{};
        param.sched_priority = 0;
        if (sched_setscheduler(tid, SCHED_OTHER, &param) != 0) {
            return false;
        }
    }
    return setNice(tid, mapping->niceOffset);
}

}  // namespace

int threadKernelId(std::thread::native_handle_type thread) {
    if (pthread_equal(thread, pthread_self())) {
        return static_cast<int>(gettid());
    }
    // The kernel names a thread's CPU-time clock after the thread: the clock id holds the bitwise
    // complement of the thread id above three flag bits, of which bit 2 marks a per-thread clock.
    clockid_t clock = 0;
    if (pthread_getcpuclockid(thread, &clock) != 0) {
        return -1;
    }
    if ((clock & 4) == 0) {
        return -1;
    }
    const int tid = ~(clock >> 3);
    return tid > 0 ? tid : -1;
}

bool setThreadPriority(std::thread::native_handle_type thread, int windowsPriority) {
    return applyPriority(threadKernelId(thread), windowsPriority);
}

bool setCurrentThreadPriority(int windowsPriority) {
    return applyPriority(gettid(), windowsPriority);
}

bool setThreadAffinity(std::thread::native_handle_type thread, uint64_t mask) {
    if (mask == 0) {
        return true;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < 64; ++cpu) {
        if ((mask >> cpu) & 1u) {
            CPU_SET(cpu, &set);
        }
    }
    return pthread_setaffinity_np(thread, sizeof(set), &set) == 0;
}

void setCurrentThreadName(const char* name) {
    if (name == nullptr) {
        return;
    }
    char shortName[16] = {};
    std::strncpy(shortName, name, sizeof(shortName) - 1);
    pthread_setname_np(pthread_self(), shortName);
}

}  // namespace platform
