/*
 * Runs a background thread that sleeps until unsaved changes fall due and then calls the save
 * function. noteChange records the times and wakes the thread; run works out how long to sleep,
 * and poll checks the due time again before it saves. One mutex guards the times and the stop
 * flag.
 */
#include "http/AutoSaver.h"

#include <algorithm>

#include "http/ThreadGuard.h"

namespace http {

AutoSaver::AutoSaver(Save save, std::chrono::milliseconds quietPeriod, Now now, SonmarixLogger::Logger* logger,
                     std::chrono::milliseconds longestWait, std::chrono::milliseconds retryInterval)
    : save(std::move(save)),
      quietPeriod(quietPeriod),
      now(now ? std::move(now) : Now([] { return Clock::now(); })),
      longestWait(longestWait),
      retryInterval(retryInterval),
      logger(logger) {}

AutoSaver::~AutoSaver() { stop(); }

void AutoSaver::start() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!thread.joinable() && !stopping) {
        // A failed save that throws ends the autosave only; the shut-down still saves what is left.
        thread = std::thread([this] { runGuarded(logger, "settings autosave", [this] { run(); }); });
    }
}

void AutoSaver::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex, so that run cannot miss it between testing the flag and going to
        // sleep.
        stopping = true;
    }
    wake.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

void AutoSaver::noteChange() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        lastChange = now();
        // Only the first change after a save starts the longest wait; later ones move lastChange
        // alone.
        if (!unsaved.load()) {
            pendingSince = lastChange;
        }
        unsaved.store(true);
    }
    wake.notify_all();
}

AutoSaver::Clock::time_point AutoSaver::due() const {
    // With both periods at 30 s, changes at 0 s and 20 s give min(50, 30) = 30 s; a retry time of
    // 33 s moves that to 33 s.
    return std::max(retryAt, std::min(lastChange + quietPeriod, pendingSince + longestWait));
}

bool AutoSaver::poll() {
    Clock::time_point since;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!unsaved.load() || now() < due()) {
            return false;
        }
        // Cleared before the save, so that a change noted while it runs sets the flag again.
        unsaved.store(false);
        since = pendingSince;
    }
    // Outside the lock: a change that comes during the save starts a new quiet period.
    const bool saved = save ? save() : false;
    std::lock_guard<std::mutex> lock(mutex);
    if (saved) {
        retryAt = {};
        return true;
    }
    // What the save held is still unsaved, since the time it was changed.
    pendingSince = unsaved.load() ? std::min(pendingSince, since) : since;
    unsaved.store(true);
    retryAt = now() + retryInterval;
    return false;
}

void AutoSaver::run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        if (unsaved.load()) {
            const auto at = due();
            if (now() >= at) {
                lock.unlock();
                poll();
                lock.lock();
                continue;
            }
            // The cast drops fractions of a millisecond; the added one avoids waking just before
            // the due time.
            wake.wait_for(lock, std::chrono::duration_cast<std::chrono::milliseconds>(at - now()) +
                                    std::chrono::milliseconds(1));
        } else {
            wake.wait(lock);
        }
    }
}

}  // namespace http

