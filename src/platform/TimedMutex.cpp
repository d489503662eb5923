/*
 * Passes a lock from thread to thread in order of arrival, with the inner mutex held only for the
 * bookkeeping. A thread that finds held set queues a Waiter and sleeps until unlock() grants it
 * the lock. Because held stays true across the hand-over, a woken waiter already owns the lock and
 * sets nothing itself.
 */
#include "platform/TimedMutex.h"

namespace platform {

void TimedMutex::enqueue(Waiter& waiter) {
    if (last == nullptr) {
        first = &waiter;
    } else {
        last->next = &waiter;
    }
    last = &waiter;
}

// Needs the guard, as enqueue() does. When the tail leaves, last must move back, or the next
// enqueue() would write into a stack object that is gone.
void TimedMutex::leave(Waiter& waiter) {
    Waiter* previous = nullptr;
    for (Waiter* w = first; w != nullptr; previous = w, w = w->next) {
        if (w == &waiter) {
            (previous == nullptr ? first : previous->next) = w->next;
            if (last == w) {
                last = previous;
            }
            return;
        }
    }
}

void TimedMutex::lock() {
    std::unique_lock<std::mutex> guard(mutex);
    if (!held) {
        held = true;
        return;
    }
    Waiter self;
    enqueue(self);
    handedOver.wait(guard, [&self] { return self.granted; });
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
    if (!held) {
        held = true;
        return true;
    }
    Waiter self;
    enqueue(self);
    if (handedOver.wait_for(guard, wait, [&self] { return self.granted; })) {
        return true;
    }
    // The predicate was tested once more under the guard, so the waiter is not granted here and
    // still queued.
    leave(self);
    return false;
}

void TimedMutex::unlock() {
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (first == nullptr) {
            held = false;
            return;
        }
        // The lock stays held: it passes to the longest waiter without a moment in which it is free.
        Waiter* next = first;
        first = next->next;
        if (first == nullptr) {
            last = nullptr;
        }
        next->granted = true;
    }
    // The waiters share one condition variable, so notify_one() could wake one that was not
    // granted and leave the new owner asleep.
    handedOver.notify_all();
}

}  // namespace platform
