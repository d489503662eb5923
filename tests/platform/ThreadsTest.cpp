/*
 * Checks kernel ids, priorities, affinity and names of threads by setting them through the
 * platform functions and asking the kernel what came of it. ParkedThread supplies a live target:
 * its constructor returns once the thread runs, a test changes it through the native handle, and
 * finish() lets it read its own nice value and end. Changes meant for the calling thread run in a
 * short-lived std::thread, so the thread that runs the tests keeps its own priority and name for
 * the tests that follow.
 */
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Event.h"
#include "platform/Threads.h"

namespace platform {
namespace {

// On Linux PRIO_PROCESS with a thread id gives the nice value of that one thread, not of the whole
// process.
int niceOf(pid_t tid) {
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
}

// The process id is also the kernel id of the main thread. New threads inherit the nice value of
// their creator, which makes this the baseline for an unchanged thread.
int processNice() { return niceOf(getpid()); }

// A thread that parks until released, so its priority can be changed from outside and read from inside.
class ParkedThread {
public:
    ParkedThread() {
        thread = std::thread([this] {
            tid.store(gettid());
            started.set();
            release.wait(-1);
            finalNice.store(niceOf(gettid()));
        });
        // Without this wait a test could read tid while it is still 0.
        started.wait(-1);
    }
    ~ParkedThread() { finish(); }

    // Can be called twice: after the first join the thread is no longer joinable, and the stored
    // value is returned again. The destructor relies on this, and also joins when a failed ASSERT
    // leaves the test early.
    int finish() {
        if (thread.joinable()) {
            release.set();
            thread.join();
        }
        return finalNice.load();
    }

    std::atomic<pid_t> tid{0};

private:
    Event started{true, false};
    Event release{true, false};
    std::atomic<int> finalNice{0};

public:
    // Its native handle may be used until finish() has joined the thread.
    std::thread thread;
};

TEST(ThreadsTest, KernelIdOfAnotherThreadIsItsOwn) {
    ParkedThread parked;
    EXPECT_EQ(threadKernelId(parked.thread.native_handle()), parked.tid.load());
    EXPECT_EQ(threadKernelId(pthread_self()), gettid());
}

TEST(ThreadsTest, LowerPrioritiesRaiseTheNiceValueOfThatThreadOnly) {
    const int base = processNice();
    struct Case {
        int priority;
        int niceOffset;
    };
    for (const Case c : {Case{kThreadPriorityLowest, 10}, Case{kThreadPriorityBelowNormal, 5}}) {
        SCOPED_TRACE(c.priority);
        // A fresh thread for each case, since an unprivileged thread may not lower its nice value
        // again, as from 10 to 5.
        ParkedThread parked;
        EXPECT_TRUE(setThreadPriority(parked.thread.native_handle(), c.priority));
        // 19 is the highest nice value: a base of 0 gives 10 and 5, a base of 12 gives 19 and 17.
        EXPECT_EQ(parked.finish(), std::min(base + c.niceOffset, 19));
        EXPECT_EQ(niceOf(gettid()), base);
    }
}

TEST(ThreadsTest, CurrentThreadCanLowerItself) {
    // Outside the range of nice values, so a store that never happened cannot pass for a result.
    std::atomic<int> nice{-100};
    std::atomic<bool> ok{false};
    std::thread t([&] {
        ok.store(setCurrentThreadPriority(kThreadPriorityLowest));
        nice.store(niceOf(gettid()));
    });
    t.join();
    EXPECT_TRUE(ok.load());
    EXPECT_EQ(nice.load(), std::min(processNice() + 10, 19));
}

TEST(ThreadsTest, UnknownPriorityIsRefusedAndChangesNothing) {
    ParkedThread parked;
    for (int priority : {-15, -3, 3, 14, 16, 100}) {
        EXPECT_FALSE(setThreadPriority(parked.thread.native_handle(), priority)) << priority;
    }
    EXPECT_EQ(parked.finish(), processNice());
}

// Raising needs a right that a CI runner may lack: either outcome is allowed, but a reported success
// must have taken effect, and the thread must be able to go back to normal from it.
TEST(ThreadsTest, HigherPrioritiesTakeEffectWhenGranted) {
    for (int priority : {kThreadPriorityAboveNormal, kThreadPriorityHighest, kThreadPriorityTimeCritical}) {
        SCOPED_TRACE(priority);
        std::atomic<bool> raised{false};
        std::atomic<bool> effective{false};
        std::atomic<bool> backToNormal{false};
        std::thread t([&] {
            const int base = niceOf(gettid());
            raised.store(setCurrentThreadPriority(priority));
            // A refused raise must leave both the policy and the nice value as they were.
            if (!raised.load()) {
                effective.store(sched_getscheduler(0) == SCHED_OTHER && niceOf(gettid()) == base);
                return;
            }
            effective.store(sched_getscheduler(0) == SCHED_FIFO || niceOf(gettid()) < base);
            backToNormal.store(setCurrentThreadPriority(kThreadPriorityNormal) &&
                               sched_getscheduler(0) == SCHED_OTHER && niceOf(gettid()) == base);
        });
        t.join();
        EXPECT_TRUE(effective.load());
        if (raised.load()) {
            EXPECT_TRUE(backToNormal.load());
        }
    }
}

TEST(ThreadsTest, AffinityMaskZeroChangesNothing) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
    EXPECT_TRUE(setThreadAffinity(pthread_self(), 0));
    cpu_set_t after;
    ASSERT_EQ(sched_getaffinity(0, sizeof(after), &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

TEST(ThreadsTest, AffinityMaskPinsTheThread) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    // The mask has 64 bits, and processor 0 may be barred to this process. With processors 2 and 3
    // allowed, cpu becomes 2 and the mask 4.
    int cpu = 0;
    while (cpu < 64 && !CPU_ISSET(cpu, &allowed)) {
        ++cpu;
    }
    if (cpu == 64) {
        GTEST_SKIP() << "no processor below 64 is allowed";
    }
    ParkedThread parked;
    ASSERT_TRUE(setThreadAffinity(parked.thread.native_handle(), uint64_t{1} << cpu));
    cpu_set_t pinned;
    ASSERT_EQ(pthread_getaffinity_np(parked.thread.native_handle(), sizeof(pinned), &pinned), 0);
    EXPECT_EQ(CPU_COUNT(&pinned), 1);
    EXPECT_TRUE(CPU_ISSET(cpu, &pinned));
}

TEST(ThreadsTest, NameIsCutToFifteenCharacters) {
    struct Case {
        const char* name;
        const char* expected;
    };
    // Linux keeps 16 bytes for a name, the closing null included: the 17 characters of
    // "packet-processing" lose their last two.
    for (const Case c : {Case{"udp-receive", "udp-receive"}, Case{"packet-processing", "packet-processi"},
                         Case{"", ""}}) {
        char seen[32] = {};
        std::thread t([&] {
            setCurrentThreadName(c.name);
            pthread_getname_np(pthread_self(), seen, sizeof(seen));
        });
        t.join();
        EXPECT_STREQ(seen, c.expected);
    }
}

}  // namespace
}  // namespace platform
