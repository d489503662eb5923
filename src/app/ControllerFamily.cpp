/*
 * Runs a receive and playback chain from a dedicated thread: a request stores the wanted state in
 * an atomic flag and posts a semaphore, and the thread's loop compares that flag with what it last
 * acted on before calling the virtual enable or disable. The derived controller builds the parts
 * in its constructor and starts or stops them under one mutex. The sink and output arrive
 * separately and may find the chain running or an enable already refused; two retry flags carry
 * such cases back to the loop. The thread must be joined before the parts are destroyed, because
 * its passes call into the derived class.
 */
#include "app/ControllerFamily.h"

#include <cstdlib>
#include <ctime>
#include <exception>
#include <system_error>

#include "BuildInfo.h"
#include "log/SonmarixInstanceConfig.h"
#include "platform/Cpu.h"
#include "platform/Threads.h"

namespace {

SonmarixLogger::Logger& loggerOf(SonmarixInstanceConfig* config) { return config->logger(); }

}  // namespace

// --- SonmarixStandaloneController ---

SonmarixStandaloneController::~SonmarixStandaloneController() { stopAndJoin(); }

bool SonmarixStandaloneController::start() {
    // The flag goes up before the thread exists, since run() leaves its loop as soon as it reads
    // false; a refused thread puts it back, so start can be called again.
    if (running.exchange(true)) {
        return true;
    }
    try {
        thread = std::make_unique<std::thread>(
            platform::startNamedThread("the controller thread", &SonmarixStandaloneController::run, this));
    } catch (const std::system_error& e) {
        running.store(false);
        // The start ends on it, and its last line says so.
        refusal = e.what();
        return false;
    }
    if (!platform::setThreadPriority(thread->native_handle(), config->settings.priorityNormal.load())) {
        loggerOf(config).log(1, SonmarixLogger::kDebug, "Controller thread runs without its priority");
    }
    return true;
}

void SonmarixStandaloneController::requestEnable(bool on) {
    // Only the latest value is kept, while posts add up: on then off before the thread wakes gives
    // two passes that both read off.
    enableRequested.exchange(on);
    wakeup.release();
}

void SonmarixStandaloneController::stop() {
    if (running.exchange(false)) {
        wakeup.release();
    }
}

void SonmarixStandaloneController::run() {
    platform::setCurrentThreadName("Controller");
    bool chainOn = false;  // the request last acted on, not its outcome
    while (running.load()) {
        // Read before the wait, because it sets the wait's length. A retry that becomes pending
        // during the wait therefore counts from the next pass on.
        const bool startAgain = startRetryPending.load();
        const bool timedOut = wakeup.wait(startAgain ? kStartRetryMs : -1) == platform::Semaphore::TimedOut;
        if (!running.load()) {
            break;
        }
        const bool wanted = enableRequested.load();
        // Taking retryEnable clears it even when the chain is no longer wanted, so a stale retry
        // cannot fire after a later request. A wake-up by a post is not a timeout and does not
        // trigger the timed retry.
        const bool retry = retryEnable.exchange(false) || (timedOut && startAgain);
        if (!wanted) {
            startRetryPending.store(false);
        }
        if (!wanted && chainOn) {
            disable();
        } else if (wanted && (!chainOn || retry)) {
            enable();
        }
        // Set even if enable was refused or failed. Another request for on then changes nothing by
        // itself; one of the two retry flags has to bring the next attempt.
        chainOn = wanted;
        passes.fetch_add(1);
    }
}

void SonmarixStandaloneController::stopAndJoin() {
    stop();
    // The derived destructor joins first and the base destructor calls this again; the joined
    // thread is no longer joinable, so the second call ends here.
    if (!thread || !thread->joinable()) {
        return;
    }
    if (thread->get_id() == std::this_thread::get_id()) {
        // The last reference went on the controller thread itself: it ends when this pass returns.
        loggerOf(config).warning("Failed to join thread: {}",
                                 std::make_error_code(std::errc::resource_deadlock_would_occur).message().c_str());
        // A std::thread destroyed while still joinable ends the process, so it is detached where
        // it cannot be joined.
        thread->detach();
        return;
    }
    try {
        thread->join();
    } catch (const std::system_error& e) {
        loggerOf(config).warning("Failed to join thread: {}", e.what());
        thread->detach();
    }
}

// --- SonmarixStandaloneDecoderController ---

SonmarixStandaloneDecoderController::SonmarixStandaloneDecoderController(SonmarixInstanceConfig* config,
                                                                         ControllerParts parts)
    : SonmarixController(config) {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    // This constructor initialises the virtual base with the real config; the null that the two
    // intermediate constructors name is ignored by the language.
    config->controller.store(this);
    SonmarixLogger::Logger& log = config->logger();
    log.log(1, SonmarixLogger::kInfo, "Starting Sonmarix {} / build {}", sonmarix::kVersionText, sonmarix::kBuildId);

    if (parts.fft != nullptr) {
        fftRecords = parts.fftRecords != nullptr ? parts.fftRecords : &processFftRecords();
        // The pointer stays set when acquire fails, and the destructor calls release whenever it
        // is set.
        if (!fftRecords->acquire(*parts.fft, log)) {
            ready = false;
        }
    }

    sonmarix::checkOperatingSystem(parts.systemQueryFails);
    const sonmarix::CpuidQuery cpuid = parts.cpuid ? parts.cpuid : sonmarix::CpuidQuery(&sonmarix::readCpuid);
    const bool osAvx = parts.osSupportsAvx ? parts.osSupportsAvx() : platform::cpuHasAvx() == 1;
    const sonmarix::VectorSupport support = sonmarix::detectVectorSupport(cpuid, osAvx);
    sonmarix::cpuUseAvx2.store(support.useAvx2);
    sonmarix::cpuUseSse2.store(support.useSse2);

    sonmarix::silencePortAudioDiagnostics();
    sonmarix::socketStartup();

    // A thread the system refused is what the start could not have: the start's last line says which, and
    // why. Anything else is logged here.
    if (parts.makePlayer) {
        // Tells a system_error apart from other failures, which are logged here. The first refusal
        // is kept: if player and receiver both throw one, the player's text remains.
        bool refused = false;
        try {
            player = parts.makePlayer(*config);
        } catch (const std::system_error& e) {
            refused = true;
            if (refusal.empty()) {
                refusal = e.what();
            }
        } catch (const std::exception& e) {
            log.log(1, SonmarixLogger::kError, "Failed to build the player: {}", e.what());
        }
        if (!player) {
            if (!refused) {
                log.log(1, SonmarixLogger::kError, "Failed to allocate the player, the decoder cannot run");
            }
            ready = false;
        }
    }
    if (parts.makeReceiver) {
        bool refused = false;
        try {
            // Runs even when the player's build failed, so the factory can be handed a null
            // player.
            receiver = parts.makeReceiver(player, *config);
        } catch (const std::system_error& e) {
            refused = true;
            if (refusal.empty()) {
                refusal = e.what();
            }
        } catch (const std::exception& e) {
            log.log(1, SonmarixLogger::kError, "Failed to build the receiver: {}", e.what());
        }
        if (!receiver) {
            if (!refused) {
                log.log(1, SonmarixLogger::kError, "Failed to build the receiver, the decoder cannot run");
            }
            ready = false;
        }
    }
}

SonmarixStandaloneDecoderController::~SonmarixStandaloneDecoderController() {
    // The thread goes first, so that no pass of it is inside enable or disable while the chain is torn down.
    stopAndJoin();
    {
        std::lock_guard<std::mutex> lock(chainMutex);
        if (sink && output) {
            disableLocked();
        } else if (chainStarted && receiver) {
            // No card was ever chosen (or its pair is gone): nothing of it to stop, and nothing to say.
            receiver->stop();
        }
        chainStarted = false;
        sink.reset();
        output.reset();
        receiver.reset();
    }
    player.reset();
    if (fftRecords != nullptr) {
        fftRecords->release();
    }
    SonmarixStandaloneController* self = this;
    // Clears the configuration's pointer only if it still names this controller; one registered
    // since stays in place.
    config->controller.compare_exchange_strong(self, nullptr);
}

void SonmarixStandaloneDecoderController::setSoundcardFailureMode(bool exitOnFailure) {
    std::lock_guard<std::mutex> lock(chainMutex);
    if (!sink) {
        loggerOf(config).log(1, SonmarixLogger::kCritical,
                             "Attempt to change soundcard failure mode without setting sink mode!");
    } else if (!sink->setExitOnFailure(exitOnFailure)) {
        loggerOf(config).log(1, SonmarixLogger::kCritical, "Attempt to set soundcard mode when not using a soundcard!");
    }
}

void SonmarixStandaloneDecoderController::enable() {
    std::lock_guard<std::mutex> lock(chainMutex);
    enableLocked();
}

void SonmarixStandaloneDecoderController::disable() {
    std::lock_guard<std::mutex> lock(chainMutex);
    disableLocked();
}

void SonmarixStandaloneDecoderController::enableLocked() {
    if (!sink || !output) {
        loggerOf(config).log(1, SonmarixLogger::kCritical, "Attempt to enable Sonmarix without setting sink mode!");
        enableRefused = true;
        return;
    }
    if (!receiver) {
        loggerOf(config).log(1, SonmarixLogger::kCritical, "Attempt to enable Sonmarix without a receiver!");
        // A missing receiver sets the same flag as a missing sink, so a new sink and output bring
        // another attempt here.
        enableRefused = true;
        return;
    }
    enableRefused = false;
    try {
        sink->start();
        output->start();
        receiver->start();
    } catch (const std::system_error& e) {
        startFailedLocked(e);
        return;
    }
    // The exchange ends the timed retries and logs the recovery once; an enable with no failure
    // before it logs nothing.
    if (startRetryPending.exchange(false)) {
        loggerOf(config).log(1, SonmarixLogger::kInfo, "The decoder started its threads");
    }
    chainStarted = true;
}

void SonmarixStandaloneDecoderController::startFailedLocked(const std::system_error& e) {
    // What started stops again (each part stops whatever of it did start), and the start is made again in a
    // while: said once until a start succeeds.
    if (!startRetryPending.exchange(true)) {
        loggerOf(config).log(1, SonmarixLogger::kError, "The decoder could not start its threads ({}): it tries again every {} s",
                             e.what(), kStartRetryMs / 1000);
    }
    sink->stop();
    output->stop();
    if (receiver) {
        receiver->stop();
    }
    chainStarted = false;
}

void SonmarixStandaloneDecoderController::disableLocked() {
    // Without this, a sink arriving after a disable would look like the answer to an old refusal.
    enableRefused = false;
    if (!sink || !output) {
        loggerOf(config).log(1, SonmarixLogger::kCritical, "Attempt to disable Sonmarix without setting sink mode!");
        // A receiver started with a sink that has since been taken away must still be stoppable.
        if (chainStarted && receiver) {
            receiver->stop();
        }
        chainStarted = false;
        return;
    }
    sink->stop();
    output->stop();
    if (receiver) {
        receiver->stop();
    } else {
        loggerOf(config).log(1, SonmarixLogger::kCritical, "Attempt to disable Sonmarix without a receiver!");
    }
    chainStarted = false;
}

void SonmarixStandaloneDecoderController::replaceSoundcardChain(std::unique_ptr<SoundcardSink> newSink,
                                                                std::unique_ptr<FmOutput> newOutput,
                                                                bool gpsOutput) {
    bool wakeForRetry = false;
    {
        std::lock_guard<std::mutex> lock(chainMutex);
        if (sink) {
            sink->stop();
        }
        if (output) {
            output->stop();
        }
        // The old pair goes before the new one is started: both may want the same device.
        sink.reset();
        output.reset();
        sink = std::move(newSink);
        output = std::move(newOutput);
        gpsOutputActive.store(gpsOutput);
        // The receiver is not touched by a swap. If the new pair is incomplete, chainStarted stays
        // true, and a later complete pair is started right here.
        if (chainStarted) {
            if (sink && output) {
                try {
                    sink->start();
                    output->start();
                } catch (const std::system_error& e) {
                    // The controller's pass makes the whole start again once the retry's wait is over.
                    startFailedLocked(e);
                    wakeForRetry = true;
                }
            }
        } else if (enableRefused && sink && output && enableRequested.load()) {
            // The full enable is left to the controller thread, as the receiver has to be started
            // too.
            wakeForRetry = true;
        }
    }
    // Done after the lock is released, so the woken thread does not run straight into chainMutex.
    if (wakeForRetry) {
        // After a failed start, retryEnable stays down: the woken pass does nothing, the next one
        // waits 2000 ms and then enables. After a refused enable with no retry pending, the flag
        // is set before the post, so the woken pass enables at once.
        if (!startRetryPending.load()) {
            retryEnable.store(true);
        }
        wakeup.release();
    }
}
