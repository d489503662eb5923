#include "http/AutoSaver.h"

#include "http/ThreadGuard.h"

namespace http {

AutoSaver::AutoSaver(Save save, std::chrono::milliseconds quietPeriod, Now now, SonmarixLogger::Logger* logger)
    : save(std::move(save)),
      quietPeriod(quietPeriod),
      now(now ? std::move(now) : Now([] { return Clock::now(); })),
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
        unsaved.store(true);
        lastChange = now();
    }
    wake.notify_all();
}

bool AutoSaver::poll() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!unsaved.load() || now() - lastChange < quietPeriod) {
            return false;
        }
        unsaved.store(false);
    }
    // Outside the lock: a change that comes during the save starts a new quiet period.
    return save ? save() : false;
}

void AutoSaver::run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        if (unsaved.load()) {
            const auto due = lastChange + quietPeriod;
            if (now() >= due) {
                lock.unlock();
                poll();
                lock.lock();
                continue;
            }
            wake.wait_for(lock, std::chrono::duration_cast<std::chrono::milliseconds>(due - now()) +
                                    std::chrono::milliseconds(1));
        } else {
            wake.wait(lock);
        }
    }
}

}  // namespace http

