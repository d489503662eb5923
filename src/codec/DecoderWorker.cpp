/*
 * Runs a callback on a second thread, with one semaphore for each direction: the caller releases
 * workRequest, the loop runs the job and releases workDone, and waitDone collects it. The running
 * flag carries the stop to both sides and decides what waitDone returns. A thread that fails to
 * start reaches callers of startOrLog as a null pointer, not as an exception.
 */
#include "codec/DecoderWorker.h"

#include "codec/FloatRules.h"
#include "log/LogRecord.h"
#include "log/SonmarixInstanceConfig.h"
#include "platform/Threads.h"

#include <system_error>

using namespace SonmarixLogger;

namespace codec {

DecoderWorker::DecoderWorker(SonmarixInstanceConfig* config, Job job, void* owner)
    : config(config), job(job), owner(owner) {
    // loop() may run before this constructor returns; the semaphores and the flag it uses are
    // initialised by then.
    thread = std::thread([this] { loop(); });
    if (config != nullptr) {
        platform::setThreadAffinity(thread.native_handle(), config->threadAffinityMask.load(std::memory_order_relaxed));
        platform::setThreadPriority(thread.native_handle(), config->settings.priorityHighest.load(std::memory_order_relaxed));
    }
}

std::unique_ptr<DecoderWorker> DecoderWorker::startOrLog(SonmarixInstanceConfig* config, Job job, void* owner) {
    try {
        return std::make_unique<DecoderWorker>(config, job, owner);
    } catch (const std::system_error& e) {
        if (config != nullptr) {
            config->logger().log(1, kWarning, "The decoder's second thread could not be started ({}): one thread decodes",
                                 e.what());
        }
        return nullptr;
    }
}

DecoderWorker::~DecoderWorker() { stop(); }

void DecoderWorker::stop() {
    // Cleared before the cancels, so that a thread they wake finds the flag down: the worker
    // leaves without another job, and waitDone returns false.
    running.exchange(false);
    workRequest.cancel();
    workDone.cancel();
    if (thread.joinable()) {
        thread.join();
    }
}

bool DecoderWorker::waitDone() {
    workDone.wait(-1);
    return running.load();
}

void DecoderWorker::loop() {
    // Threads inherit their creator's floating-point environment; decoding is defined in the default one.
    setDecodingFloatEnvironment();
    platform::setCurrentThreadName("decoder worker");
    if (config != nullptr) {
        config->logger().log(1, kTrace, "Starting decoder worker thread");
    }
    while (running.load()) {
        const auto woken = workRequest.wait(-1);
        if (!running.load() || woken != platform::Semaphore::Acquired) {
            return;
        }
        job(owner);
        workDone.release();
    }
    if (config != nullptr) {
        config->logger().log(1, kTrace, "Decoder worker thread stopped");
    }
}

}  // namespace codec
