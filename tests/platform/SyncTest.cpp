#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestThreadState.h"
#include "platform/Event.h"
#include "platform/Semaphore.h"
#include "platform/TimedMutex.h"

namespace platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(EventTest, AutoResetLetsExactlyOneWaiterThrough) {
    Event event(false, false);
    std::atomic<int> released{0};
    std::atomic<int> timedOut{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&] { (event.wait(300) ? released : timedOut).fetch_add(1); });
    }
    event.set();
    for (std::thread& t : waiters) {
        t.join();
    }
    EXPECT_EQ(released.load(), 1);
    EXPECT_EQ(timedOut.load(), 1);
    EXPECT_FALSE(event.wait(0));
}

TEST(EventTest, AutoResetKeepsOneSetUntilSomeoneWaits) {
    Event event(false, false);
    event.set();
    event.set();  // a second set before any wait is the same single signal
    EXPECT_TRUE(event.wait(0));
    EXPECT_FALSE(event.wait(0));

    Event initially(false, true);
    EXPECT_TRUE(initially.wait(0));
    EXPECT_FALSE(initially.wait(0));
}

TEST(EventTest, ManualResetReleasesEveryWaiterAndStaysSet) {
    Event event(true, false);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            if (event.wait(-1)) {
                released.fetch_add(1);
            }
        });
    }
    event.set();
    for (std::thread& t : waiters) {
        t.join();
    }
    EXPECT_EQ(released.load(), 4);
    EXPECT_TRUE(event.wait(0));
    EXPECT_TRUE(event.wait(0));
    event.reset();
    EXPECT_FALSE(event.wait(0));
}

TEST(EventTest, ManualResetReleasesWaitersEvenWhenResetAtOnce) {
    Event event(true, false);
    constexpr int kWaiters = 3;
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    // One at a time, so that a waiter found asleep is asleep in the event and not on its lock.
    for (int i = 0; i < kWaiters; ++i) {
        std::atomic<pid_t> tid{0};
        waiters.emplace_back([&] {
            tid.store(gettid());
            if (event.wait(5000)) {
                released.fetch_add(1);
            }
        });
        while (tid.load() == 0) {
            std::this_thread::yield();
        }
        EXPECT_TRUE(test::waitUntilSleeping(tid.load()));
    }
    event.set();
    event.reset();
    for (std::thread& t : waiters) {
        t.join();
    }
    EXPECT_EQ(released.load(), kWaiters);
    EXPECT_FALSE(event.wait(0));
}

TEST(EventTest, WaitTimesOutWhenNeverSet) {
    for (bool manual : {false, true}) {
        Event event(manual, false);
        const auto start = steady_clock::now();
        EXPECT_FALSE(event.wait(30));
        EXPECT_GE(steady_clock::now() - start, milliseconds(30));
        EXPECT_FALSE(event.wait(0));
    }
}

TEST(EventTest, InfiniteWaitEndsWhenAnotherThreadSets) {
    Event event(false, false);
    std::atomic<bool> result{false};
    std::thread waiter([&] { result.store(event.wait(-1)); });
    event.set();
    waiter.join();
    EXPECT_TRUE(result.load());
}

TEST(SemaphoreTest, ReleaseNeverPassesTheMaximum) {
    Semaphore semaphore(0, 2);
    EXPECT_TRUE(semaphore.release(1));
    EXPECT_FALSE(semaphore.release(2));
    EXPECT_EQ(semaphore.count(), 1);
    EXPECT_TRUE(semaphore.release());
    EXPECT_FALSE(semaphore.release());
    EXPECT_FALSE(semaphore.release(INT_MAX));
    EXPECT_FALSE(semaphore.release(0));
    EXPECT_FALSE(semaphore.release(-1));
    EXPECT_EQ(semaphore.count(), 2);
}

TEST(SemaphoreTest, ConstructorKeepsCountsInRange) {
    EXPECT_EQ(Semaphore(5, 2).count(), 2);
    EXPECT_EQ(Semaphore(-3, 4).count(), 0);
    Semaphore noMaximum(0, 0);
    EXPECT_TRUE(noMaximum.release());
    EXPECT_FALSE(noMaximum.release());
}

TEST(SemaphoreTest, WaitTakesOneAndTimesOutWhenEmpty) {
    Semaphore semaphore(2, 4);
    EXPECT_EQ(semaphore.wait(0), Semaphore::Acquired);
    EXPECT_EQ(semaphore.wait(-1), Semaphore::Acquired);
    EXPECT_EQ(semaphore.wait(0), Semaphore::TimedOut);
    const auto start = steady_clock::now();
    EXPECT_EQ(semaphore.wait(20), Semaphore::TimedOut);
    EXPECT_GE(steady_clock::now() - start, milliseconds(20));
    EXPECT_EQ(semaphore.count(), 0);
}

TEST(SemaphoreTest, ReleaseOfSeveralWakesAsManyWaiters) {
    Semaphore semaphore(0, 8);
    std::atomic<int> acquired{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            if (semaphore.wait(5000) == Semaphore::Acquired) {
                acquired.fetch_add(1);
            }
        });
    }
    EXPECT_TRUE(semaphore.release(3));
    for (std::thread& t : waiters) {
        t.join();
    }
    EXPECT_EQ(acquired.load(), 3);
    EXPECT_EQ(semaphore.count(), 0);
}

TEST(SemaphoreTest, CancelWakesABlockedWaiterAndEveryLaterOne) {
    Semaphore semaphore(0, 4);
    std::atomic<pid_t> tid{0};
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        tid.store(gettid());
        result.store(semaphore.wait(-1));
    });
    while (tid.load() == 0) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(test::waitUntilSleeping(tid.load()));
    semaphore.cancel();
    waiter.join();
    EXPECT_EQ(result.load(), Semaphore::Cancelled);

    // Cancelled wins over an available count, so a stopping consumer never takes one more item.
    EXPECT_TRUE(semaphore.release());
    EXPECT_EQ(semaphore.wait(-1), Semaphore::Cancelled);

    semaphore.reset(1);
    EXPECT_EQ(semaphore.wait(0), Semaphore::Acquired);
    EXPECT_EQ(semaphore.wait(0), Semaphore::TimedOut);
}

// The web server's requests wait a bounded time for its lock. Served in the order they came, a waiter's
// wait is bounded by the holders before it; a thread that comes later, or that runs while the waiter is
// still being woken, never takes the lock first. A waiter that gave up is passed over.
TEST(TimedMutexTest, WaitersGetTheLockInTheOrderTheyCameAndOneThatGaveUpIsPassedOver) {
    TimedMutex mutex;
    mutex.lock();
    std::vector<int> order;  // guarded by mutex
    // A waiter keeps the lock until the test has tried it: on a loaded machine all three could otherwise
    // take and give it back before the test's own try, which would then rightly succeed.
    std::atomic<bool> tried{false};
    std::vector<std::thread> waiters;
    const auto startWaiter = [&](int index, bool timed) {
        std::atomic<pid_t> tid{0};
        waiters.emplace_back([&, index, timed] {
            tid.store(gettid());
            if (timed) {
                if (!mutex.try_lock_for(milliseconds(60000))) {
                    return;
                }
            } else {
                mutex.lock();
            }
            order.push_back(index);
            while (!tried.load()) {
                std::this_thread::yield();
            }
            mutex.unlock();
        });
        while (tid.load() == 0) {
            std::this_thread::yield();
        }
        ASSERT_TRUE(test::waitUntilSleeping(tid.load()));
    };
    startWaiter(0, true);
    std::thread gone([&] {
        EXPECT_FALSE(mutex.try_lock_for(milliseconds(50)));
    });
    gone.join();
    startWaiter(1, false);
    startWaiter(2, true);

    mutex.unlock();
    // The lock went to the first waiter at the unlock, before that thread even ran again.
    const bool tookIt = mutex.try_lock();
    tried.store(true);
    EXPECT_FALSE(tookIt);
    if (tookIt) {
        mutex.unlock();
    }
    for (std::thread& t : waiters) {
        t.join();
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

}  // namespace
}  // namespace platform
