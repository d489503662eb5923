#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "net/MonotonicClock.h"
#include "net/ReceptionLinks.h"

class SonmarixInstanceConfig;

// How a timer measures and paces itself. Tests hand in their own clock and a short interval, or no
// thread at all and call tick() themselves.
struct TimerOptions {
    MonotonicClock clock;  // the steady clock when empty
    std::chrono::milliseconds interval{1000};
    bool startThread = true;
};

// A thread that, once a second, calls onTimeout while at least thresholdSeconds have passed since the
// last reset. A derived class starts the thread at the end of its own construction and stops it at the
// start of its destruction, so the thread never sees a half-built or half-destroyed object.
class Timer {
public:
    Timer(SonmarixInstanceConfig& config, int32_t thresholdSeconds, TimerOptions options);
    virtual ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    virtual void onTimeout() {}
    virtual void reset();

    // One pass of the thread: measures the whole seconds since the last reset and calls onTimeout when
    // they reach the threshold.
    void tick();

    // Whole seconds since the last reset as the last pass measured them.
    uint64_t elapsedSeconds() const { return elapsed.load(std::memory_order_relaxed); }
    // The time since the last reset as it is now, to the nearest second (the last pass can be up to an
    // interval old, and its whole seconds are cut short).
    uint64_t secondsSinceReset() const;
    // A span of the clock in seconds, to the nearest second; none when negative.
    static uint64_t roundedSeconds(int64_t ns);

protected:
    // Starts the thread (unless the options said not to) at the normal priority of the configuration.
    void startTimerThread();
    // Wakes and joins the thread; harmless when none runs.
    void stopTimerThread();

    SonmarixInstanceConfig& timerConfig;

private:
    void run();

    MonotonicClock clock;
    const std::chrono::milliseconds interval;
    const bool threadWanted;
    const int32_t thresholdSeconds;
    std::atomic<int64_t> lastResetNs;
    std::atomic<uint64_t> elapsed{0};
    std::mutex mutex;
    std::condition_variable wakeup;
    bool running = false;  // guarded by mutex
    std::thread thread;
};

// Tells the operator when the stream stops and when it comes back: a notification from the fifth second
// without packets on, a warning and the no-stream marker file at the first time-out of an outage while
// the receiver runs, and the stream-back message with the stream-ok marker file at the next packet.
class PacketArrivalWatchDog : public Timer, public ArrivalWatch {
public:
    static constexpr int32_t kThresholdSeconds = 5;

    explicit PacketArrivalWatchDog(SonmarixInstanceConfig& config, TimerOptions options = {});
    ~PacketArrivalWatchDog() override;

    void onTimeout() override;

    // ArrivalWatch, on the packet-processing thread.
    bool isReceiving() override { return receiving.load(); }
    void countUselessPacket() override;
    void packetArrived(uint64_t receiveTime) override;

    // The receiver's start and stop: outages are only reported while armed. Until the first packet after
    // a start nothing has been received: that is no outage of a stream, and its first packet no return.
    void arm();
    void disarm() { armed.store(false); }
    bool isArmed() const { return armed.load(); }

    int32_t uselessPacketCount() const { return uselessPackets.load(std::memory_order_relaxed); }

private:
    SonmarixInstanceConfig& config;
    std::atomic<bool> receiving{true};
    std::atomic<bool> firstPacketUnlogged{true};
    std::atomic<bool> armed{false};
    std::atomic<bool> packetSinceStart{false};
    const int32_t reportSeconds = kThresholdSeconds;
    // When the datagram of the last packet handed to decoding was read (the receiver's clock); only the
    // processing thread uses it.
    int64_t lastArrivalNs = 0;
    // Datagrams of the followed port since the last packet handed to decoding; only the processing
    // thread changes it.
    std::atomic<int32_t> uselessPackets{0};
};
