#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "audio/SoundcardStream.h"

class SonmarixInstanceConfig;

// A stream without a device, for debugging: a thread of its own calls the client with 1,024 frames at a
// time, paced to the sample rate on the monotonic clock; a late call is caught up without sleeping. One
// buffer serves as the input and the output of every call.
class FakeSoundcardStream : public AudioCallbackProvider {
public:
    static constexpr unsigned long kFramesPerCall = 1024;

    // The pacing clock and sleep; the defaults are the monotonic clock and a real sleep.
    struct Pacing {
        std::function<int64_t()> nowNs;
        std::function<void(int64_t)> sleepNs;
    };

    FakeSoundcardStream(SonmarixInstanceConfig* config, int32_t channels, uint32_t sampleRate, Pacing pacing = {});
    ~FakeSoundcardStream() override;

    // Starts the thread (ending a running one first). A stream without a rate or a channel stays stopped.
    void start() override;
    // Ends the thread and returns when it has; on the thread itself (from the client) it only asks it to end.
    void stop() override;

    SonmarixInstanceConfig* const config;
    std::atomic<bool> running{false};

private:
    void run();
    void join();
    // True on the stream's own thread (from its client), which must not join itself.
    bool onOwnThread() const;

    Pacing pacing;
    std::vector<float> buffer;
    std::thread thread;
    // The running thread's id, written by the thread itself (the thread object is the owner's).
    std::atomic<std::thread::id> runner{};
};
