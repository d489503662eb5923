/*
 * Plays the part of a card: a thread calls the client block after block and sleeps off whatever it
 * is ahead of the sample rate. start() ends a former thread before it makes a new one; stop() and
 * the destructor clear running, which the loop reads between blocks. The runner id tells calls
 * made from the client's callback apart, since a thread cannot join itself.
 */
#include "audio/FakeSoundcardStream.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "log/SonmarixInstanceConfig.h"
#include "platform/Clock.h"
#include "platform/Threads.h"

FakeSoundcardStream::FakeSoundcardStream(SonmarixInstanceConfig* config, int32_t channels, uint32_t sampleRate,
                                         Pacing pacing)
    : AudioCallbackProvider(channels, sampleRate),
      config(config),
      pacing(std::move(pacing)),
      buffer(kFramesPerCall * static_cast<size_t>(std::max(channels, 1))) {
    // The parameter of the same name has been moved from, so the member is the one to test.
    if (!this->pacing.nowNs) {
        this->pacing.nowNs = [] { return platform::monotonicNanos(); };
    }
    if (!this->pacing.sleepNs) {
        this->pacing.sleepNs = [](int64_t ns) { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); };
    }
}

FakeSoundcardStream::~FakeSoundcardStream() {
    running.store(false);
    join();
}

void FakeSoundcardStream::start() {
    // On this thread stop() would not join, and assigning to a thread object that is still
    // joinable terminates the program.
    if (onOwnThread()) {
        config->logger().log(1, SonmarixLogger::kError, "Fake soundcard restarted from its own callback: not started");
        return;
    }
    stop();
    if (sampleRate == 0 || outputChannels < 1) {
        config->logger().log(1, SonmarixLogger::kError, "Fake soundcard needs a sample rate and a channel: not started");
        return;
    }
    enabled = true;
    running.store(true);
    try {
        thread = std::thread(&FakeSoundcardStream::run, this);
    } catch (const std::system_error& e) {
        running.store(false);
        config->logger().log(1, SonmarixLogger::kCritical, "Failed to start the fake soundcard: {}", e.what());
    }
}

void FakeSoundcardStream::stop() {
    enabled = false;
    running.store(false);
    if (!onOwnThread()) {
        join();
    }
}

bool FakeSoundcardStream::onOwnThread() const { return runner.load() == std::this_thread::get_id(); }

void FakeSoundcardStream::join() {
    if (thread.joinable()) {
        thread.join();
    }
}

void FakeSoundcardStream::run() {
    runner.store(std::this_thread::get_id());
    platform::setCurrentThreadName("FakeSoundcard");
    config->logger().log(1, SonmarixLogger::kInfo, "Running fake soundcard - you won't hear any audio.");
    config->logger().log(1, SonmarixLogger::kWarning, "THIS IS FOR DEBUGGING PURPOSES ONLY.");
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    const int64_t startNs = pacing.nowNs();
    uint64_t frames = 0;
    while (running.load()) {
        runClientCallback(buffer.data(), buffer.data(), kFramesPerCall);
        frames += kFramesPerCall;
        // Counted from the start, so late wake-ups do not add up. At 48,000 three blocks are due
        // at 64 ms: with 50 ms elapsed it sleeps 14, with 70 it calls again at once.
        const double due = static_cast<double>(frames) / static_cast<double>(sampleRate);
        const double elapsed = static_cast<double>(pacing.nowNs() - startNs) / 1'000'000'000.0;
        if (due > elapsed) {
            pacing.sleepNs(static_cast<int64_t>((due - elapsed) * 1'000'000'000.0));
        }
    }
    // The system may give an ended thread's id to a new one, which onOwnThread() would then
    // mistake for this thread.
    runner.store(std::thread::id());
}
