/*
 * Carries events from the sound-card callback to the status object, the arrival statistics and the
 * operator's notifications. The callback side only pushes into the ring; a worker thread drains it
 * and does the work that may lock. The ring has one producer and one consumer, so posting and
 * delivering must each stay on one thread at a time. The stop flag is guarded by its mutex, while
 * the counters are relaxed atomics.
 */
#include "playout/CallbackReports.h"

#include <algorithm>
#include <chrono>

#include "log/Notification.h"
#include "log/SonmarixInstanceConfig.h"
#include "net/ReceiverStatus.h"
#include "platform/Threads.h"

CallbackReports::CallbackReports(SonmarixInstanceConfig& config) : config(config) {}

// Joins the worker before the members it uses go away; destroying a joinable std::thread would
// terminate the program.
CallbackReports::~CallbackReports() { stopThread(); }

void CallbackReports::post(CallbackEvent event, float value, Timestamp timestamp) {
    if (!queue.push(CallbackReport{event, value, timestamp})) {
        dropped.fetch_add(1, std::memory_order_relaxed);
    }
}

void CallbackReports::startThread(int pollMillis) {
    // A second start changes nothing: the running worker keeps its first poll interval.
    if (worker.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        stopRequested = false;
    }
    worker = platform::startNamedThread("the playout's report thread", [this, pollMillis] {
        platform::setCurrentThreadName("playout-report");
        // A poll interval above the idle limit stays as it is instead of being shortened.
        const int longest = std::max(pollMillis, kIdlePollMillis);
        int wait = pollMillis;
        std::unique_lock<std::mutex> lock(stopMutex);
        while (!stopRequested) {
            // Delivery runs unlocked, so stopThread can set its flag while a handler is busy.
            lock.unlock();
            lookCount.fetch_add(1, std::memory_order_relaxed);
            // With a poll of 10 ms, empty looks wait 20, 40, 80, 160, then 250 ms; one delivered
            // report brings it back to 10.
            wait = deliver() > 0 ? pollMillis : std::min(wait * 2, longest);
            lock.lock();
            // The predicate is tested before sleeping, so a stop requested during delivery is not
            // missed.
            stopSignal.wait_for(lock, std::chrono::milliseconds(wait), [this] { return stopRequested; });
        }
        lock.unlock();
        // Hands on what was queued after the last look.
        deliver();
    });
}

void CallbackReports::stopThread() {
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        stopRequested = true;
    }
    stopSignal.notify_all();
    if (worker.joinable()) {
        worker.join();
    }
}

int CallbackReports::deliver() {
    int delivered = 0;
    CallbackReport report;
    while (queue.pop(report)) {
        handle(report);
        ++delivered;
    }
    return delivered;
}

void CallbackReports::handle(const CallbackReport& report) {
    switch (report.event) {
        case CallbackEvent::kSilencePlayed:
            // Without a status object the report is discarded, yet still counts as delivered.
            if (auto status = config.getStatus()) {
                status->silencePlayed(report.value, report.timestamp);
            }
            break;
        case CallbackEvent::kCardSilencePlayed:
            // The packets came on time: the card took no samples while the stream went on past its reader.
            postNotification(config.notifications, kNotificationKindWarning, kNotifyIdNone,
                             "Audio loss\nThe sound card stood still while the stream went on\n{:.3f} Seconds of "
                             "silence in place of the stream it overwrote",
                             report.value / 1000.0f);
            break;
        case CallbackEvent::kPilotOnlyBlock:
            if (auto status = config.getStatus()) {
                const int32_t slot = status->slotForTimestamp(report.timestamp);
                if (slot >= 0) {
                    ArrivalSlot& entry = config.arrivalStats.slots[static_cast<size_t>(slot)];
                    // Only the first report for a slot sets the margin mark.
                    if (!entry.flag.exchange(true, std::memory_order_relaxed)) {
                        config.arrivalStats.marginRecorded.store(true, std::memory_order_relaxed);
                    }
                }
            }
            break;
        case CallbackEvent::kBackupStarted:
            postNotificationText(config.notifications, kNotificationKindInfo, kNotifyIdNone, "Started backup file player");
            break;
        case CallbackEvent::kBackupStopped:
            postNotificationText(config.notifications, kNotificationKindInfo, kNotifyIdNone, "Stopped backup file player");
            break;
        case CallbackEvent::kBackupCannotStart:
            postNotificationText(config.notifications, kNotificationKindError, kNotifyIdNone,
                                 "Backup player start requested, but cannot start because player encountered an "
                                 "error before (see log)");
            break;
    }
}
