/*
 * Passes callables from posting threads to the one thread in run, through a mutex-guarded deque,
 * in posting order.
 */
#include "app/MessageLoop.h"

void MessageLoop::post(Command command) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(std::move(command));
    }
    posted.notify_all();
}

void MessageLoop::postWake() { post(Command{}); }

void MessageLoop::run(const std::atomic<bool>& quitRequested) {
    while (!quitRequested.load()) {
        Command next;
        {
            std::unique_lock<std::mutex> lock(mutex);
            posted.wait(lock, [this] { return !queue.empty(); });
            next = std::move(queue.front());
            queue.pop_front();
        }
        if (next) {
            // Called with the mutex released, so an operation can itself post without deadlocking.
            next();
            dispatched.fetch_add(1);
        }
    }
}
