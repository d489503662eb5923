#include "net/PacketWatchdog.h"

#include <algorithm>

#include "log/SonmarixInstanceConfig.h"
#include "net/ReceiverStatus.h"
#include "net/ThreadSetup.h"
#include "platform/Threads.h"

using SonmarixLogger::kInfo;
using SonmarixLogger::kWarning;

Timer::Timer(SonmarixInstanceConfig& config, int32_t thresholdSeconds, TimerOptions options)
    : timerConfig(config),
      clock(options.clock ? std::move(options.clock) : defaultMonotonicClock()),
      interval(options.interval),
      threadWanted(options.startThread),
      thresholdSeconds(thresholdSeconds),
      lastResetNs(clock()) {}

Timer::~Timer() {
    stopTimerThread();
}

void Timer::reset() {
    lastResetNs.store(clock());
}

void Timer::tick() {
    const int64_t seconds = (clock() - lastResetNs.load()) / kNanosPerSecond;
    elapsed.store(static_cast<uint64_t>(seconds), std::memory_order_relaxed);
    if (seconds >= thresholdSeconds) {
        onTimeout();
    }
}

uint64_t Timer::secondsSinceReset() const {
    return roundedSeconds(clock() - lastResetNs.load());
}

uint64_t Timer::roundedSeconds(int64_t ns) {
    return static_cast<uint64_t>((std::max<int64_t>(0, ns) + kNanosPerSecond / 2) / kNanosPerSecond);
}

void Timer::startTimerThread() {
    if (!threadWanted) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        running = true;
    }
    thread = platform::startNamedThread("the packet watchdog's timer thread", &Timer::run, this);
    applyThreadSettings(timerConfig, thread, timerConfig.settings.priorityNormal.load(), "timer");
}

void Timer::stopTimerThread() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        running = false;
    }
    wakeup.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

void Timer::run() {
    platform::setCurrentThreadName("packet watchdog");
    std::unique_lock<std::mutex> lock(mutex);
    while (running) {
        lock.unlock();
        tick();
        lock.lock();
        // The stop wakes the wait, so the owner's destruction never waits out a whole interval.
        wakeup.wait_for(lock, interval, [this] { return !running; });
    }
}

PacketArrivalWatchDog::PacketArrivalWatchDog(SonmarixInstanceConfig& config, TimerOptions options)
    : Timer(config, kThresholdSeconds, std::move(options)), config(config) {
    startTimerThread();
}

PacketArrivalWatchDog::~PacketArrivalWatchDog() {
    stopTimerThread();
}

void PacketArrivalWatchDog::arm() {
    packetSinceStart.store(false);
    reset();
    if (const auto status = config.getStatus()) {
        status->nothingReceivedYet();
    }
    armed.store(true);
}

void PacketArrivalWatchDog::onTimeout() {
    const bool started = packetSinceStart.load();
    if (const auto status = config.getStatus(); status && started) {
        status->noPacketsSince(elapsedSeconds());
    } else if (status) {
        status->nothingReceivedYet();
    }
    if (!armed.load()) {
        return;
    }
    // Only the first time-out of an outage reports it; the exchange keeps a packet that arrives at the
    // same moment from seeing half of the switch.
    bool wasReceiving = true;
    if (receiving.compare_exchange_strong(wasReceiving, false)) {
        config.postFileEvent(kFileEventNoStream);
        config.logger().log(1, kWarning, "No packets in timestamp range received for at least {} seconds!",
                            reportSeconds);
        if (started) {
            firstPacketUnlogged.store(false);
        }
    }
}

void PacketArrivalWatchDog::countUselessPacket() {
    uselessPackets.store(uselessPackets.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void PacketArrivalWatchDog::packetArrived(uint64_t receiveTime) {
    if (firstPacketUnlogged.exchange(false)) {
        config.logger().log(1, kInfo, "Receiving packets.");
    }
    // A packet held back for a check can be handed on after one read later.
    const int64_t arrival = std::max(static_cast<int64_t>(receiveTime), lastArrivalNs);
    const int32_t useless = uselessPackets.load(std::memory_order_relaxed);
    const bool first = !packetSinceStart.exchange(true);
    if (!receiving.load() && armed.load() && first) {
        config.postFileEvent(kFileEventStreamOk);
    } else if (!receiving.load() && armed.load()) {
        // The outage lasted from the last packet's arrival to this one's. The processing step can be behind
        // the socket (a stream that decodes slower than it plays, for a while), so the time it handled the
        // last packet would cut the outage short by as much.
        if (const auto status = config.getStatus()) {
            status->streamIsBack(roundedSeconds(arrival - lastArrivalNs), useless);
        }
        config.postFileEvent(kFileEventStreamOk);
        config.logger().log(1, kInfo, "Receiving packets again (received {} undecodable packets in the meantime).",
                            useless);
    }
    uselessPackets.store(0, std::memory_order_relaxed);
    lastArrivalNs = arrival;
    receiving.store(true);
    reset();
}
