#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include <boost/lockfree/spsc_queue.hpp>

#include "net/Timestamp.h"

class SonmarixInstanceConfig;

// What the sound-card callback has to tell the status object and the operator. The status object and
// the notification ring take locks, which the callback must never do: the callback queues the event in a
// fixed lock-free ring, and a thread of the player's delivers it a few milliseconds later, or, after a
// quiet spell (no card plays), within a quarter of a second.
enum class CallbackEvent : uint8_t {
    kSilencePlayed,        // value: milliseconds of pilot-only playout, timestamp: where it ended
    kCardSilencePlayed,    // as kSilencePlayed, of stream the writer overwrote while the card stood still
    kPilotOnlyBlock,       // timestamp: played as pilot past the written data
    kBackupStarted,        // "Started backup file player"
    kBackupStopped,        // "Stopped backup file player"
    kBackupCannotStart,    // the start refused because of an earlier file error
};

struct CallbackReport {
    CallbackEvent event = CallbackEvent::kSilencePlayed;
    float value = 0.0f;
    Timestamp timestamp = 0;
};

class CallbackReports {
public:
    static constexpr int kCapacity = 256;
    // The longest wait between two looks of the delivering thread. Reports come only while a card plays:
    // a decoder that waits for its card must not wake a hundred times a second for nothing. The callbacks
    // of a quarter of a second fill a fraction of the ring.
    static constexpr int kIdlePollMillis = 250;

    explicit CallbackReports(SonmarixInstanceConfig& config);
    ~CallbackReports();
    CallbackReports(const CallbackReports&) = delete;
    CallbackReports& operator=(const CallbackReports&) = delete;

    // The callback side: never blocks, never allocates. A report that finds the ring full is dropped and
    // counted.
    void post(CallbackEvent event, float value = 0.0f, Timestamp timestamp = 0);

    // Starts the delivering thread (looks every pollMillis while reports come; each look that finds none
    // doubles the wait, up to kIdlePollMillis); without it, deliver() hands the reports on.
    void startThread(int pollMillis = 10);
    void stopThread();

    // Delivers everything queued so far on the calling thread; returns how many were delivered. Only one
    // thread may deliver at a time (the delivering thread, or a test while no thread runs).
    int deliver();

    uint64_t droppedReports() const { return dropped.load(std::memory_order_relaxed); }
    // How often the delivering thread has looked for reports.
    uint64_t looks() const { return lookCount.load(std::memory_order_relaxed); }

private:
    void handle(const CallbackReport& report);

    SonmarixInstanceConfig& config;
    boost::lockfree::spsc_queue<CallbackReport, boost::lockfree::capacity<kCapacity>> queue;
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> lookCount{0};
    std::mutex stopMutex;
    std::condition_variable stopSignal;
    bool stopRequested = false;
    std::thread worker;
};
