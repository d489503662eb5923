#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "platform/Semaphore.h"

class SonmarixInstanceConfig;

namespace codec {

// The worker thread of a stream decoder, which decodes channel 2 of each packet while the caller
// decodes channel 1. One job is in flight at a time: post() hands it over, waitDone() waits for it.
// The stop cannot be missed: the semaphore's cancel also releases a wait that begins after it.
// Declare it as the owner's last member, so that the thread is joined before the job's data goes.
class DecoderWorker {
public:
    using Job = void (*)(void* owner);

    // Starts the thread at the configuration's highest priority and affinity (when set). The job runs
    // on the worker with the owner pointer; it logs its own trace line.
    DecoderWorker(SonmarixInstanceConfig* config, Job job, void* owner);
    // The worker, or null (logged) when its thread cannot be had: the owner then decodes both halves on
    // the caller's thread.
    static std::unique_ptr<DecoderWorker> startOrLog(SonmarixInstanceConfig* config, Job job, void* owner);
    ~DecoderWorker();
    DecoderWorker(const DecoderWorker&) = delete;
    DecoderWorker& operator=(const DecoderWorker&) = delete;

    void post() { workRequest.release(); }
    // Waits for the job posted last; false when the worker is being stopped (the job's results are then
    // not to be used).
    bool waitDone();
    // Ends the thread and joins it; idempotent.
    void stop();

private:
    void loop();

    SonmarixInstanceConfig* config;
    Job job;
    void* owner;
    platform::Semaphore workRequest{0, 1 << 30};
    platform::Semaphore workDone{0, 1 << 30};
    std::atomic<bool> running{true};
    std::thread thread;
};

}  // namespace codec
