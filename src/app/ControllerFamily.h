#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "app/AlignedNew.h"
#include "app/ChainInterfaces.h"
#include "app/FftRecords.h"
#include "app/ProcessSetup.h"
#include "platform/Semaphore.h"

class SonmarixInstanceConfig;

// The one object per process that owns the receive, decode and play chain and switches it on and off.
// Callers only record whether the chain should run (requestEnable); the controller's own thread carries
// out the start or stop sequence.

class SonmarixController {
public:
    explicit SonmarixController(SonmarixInstanceConfig* config) : config(config) {}
    virtual ~SonmarixController() = default;

    SonmarixController(const SonmarixController&) = delete;
    SonmarixController& operator=(const SonmarixController&) = delete;

    // Shared with every thread of the chain; not owned.
    SonmarixInstanceConfig* config;
};

// The chain's members. The sink and the FM output are chosen by the settings (through
// SonmarixStandaloneDecoderController::replaceSoundcardChain) and null until then.
class SonmarixDecoderController : public AlignedNew<SonmarixDecoderController>, public virtual SonmarixController {
public:
    SonmarixDecoderController() : SonmarixController(nullptr) {}
    ~SonmarixDecoderController() override = default;

    std::shared_ptr<PlayerControl> player;
    std::unique_ptr<ReceiverControl> receiver;
    std::unique_ptr<FmOutput> output;
    std::unique_ptr<SoundcardSink> sink;
};

// The controller thread and its requests.
class SonmarixStandaloneController : public virtual SonmarixController {
public:
    SonmarixStandaloneController() : SonmarixController(nullptr) {}
    // Stops and joins the thread when a derived destructor has not.
    ~SonmarixStandaloneController() override;

    virtual void setSoundcardFailureMode(bool exitOnFailure) = 0;
    virtual void enable() = 0;
    virtual void disable() = 0;

    // Starts the controller thread at the configuration's normal priority. Called once; a second call
    // while the thread runs does nothing. False when the thread could not be created: startRefusal() then
    // says so, for the start's verdict.
    bool start();
    // What the start could not have ("... could not be started: <why>"); empty when nothing was refused.
    const std::string& startRefusal() const { return refusal; }

    // Records the wanted state of the chain and wakes the controller thread; returns at once.
    void requestEnable(bool on);

    // Ends the controller thread after its current pass; requests made afterwards are never carried out.
    // A second call does nothing. Safe from any thread, the controller thread included.
    void stop();

    // Passes of the controller thread completed so far (one per request taken).
    uint64_t passCount() const { return passes.load(); }

    std::atomic<bool> enableRequested{false};
    // One post per request or stop; unbounded count, never cancelled.
    platform::Semaphore wakeup{0, INT32_MAX};
    std::atomic<bool> running{false};
    std::unique_ptr<std::thread> thread;

protected:
    // Stops the thread and joins it; a join that cannot be made is logged at warning and the thread
    // is left to end on its own.
    void stopAndJoin();

    // Set by a sink that arrives after an enable was refused for lack of one: the next pass enables again
    // although the request has not changed.
    std::atomic<bool> retryEnable{false};
    // Set by an enable that could not have the threads of the chain (the system's limit of threads, a
    // machine out of resources): the thread makes the enable again after kStartRetryMs, unasked, for as long
    // as the chain is wanted.
    std::atomic<bool> startRetryPending{false};
    static constexpr int kStartRetryMs = 2000;

    // Set while the start is made (the construction, start): the thread the system refused.
    std::string refusal;

private:
    void run();

    std::atomic<uint64_t> passes{0};
};

// The parts of the chain that later subsystems build, and the process-wide set-up the construction runs.
struct ControllerParts {
    // Null: no FFT to set up.
    FftSetup* fft = nullptr;
    // Null: the records the process shares.
    FftRecords* fftRecords = nullptr;
    // Null: no player (the chain cannot run). A factory that yields null counts as a failed allocation.
    std::function<std::shared_ptr<PlayerControl>(SonmarixInstanceConfig&)> makePlayer;
    // Null: no receiver (the chain cannot run). A factory that yields null counts as a failure.
    std::function<std::unique_ptr<ReceiverControl>(std::shared_ptr<PlayerControl>, SonmarixInstanceConfig&)>
        makeReceiver;
    // Null: the processor's own CPUID and AVX check.
    sonmarix::CpuidQuery cpuid;
    std::function<bool()> osSupportsAvx;
    // Null: the system is asked; otherwise true stands for a failed query.
    std::function<bool()> systemQueryFails;
};

class SonmarixStandaloneDecoderController : public SonmarixStandaloneController, public SonmarixDecoderController {
public:
    // Logs "Starting Sonmarix {} / build {}", sets up the process-wide FFT records, the vector-support
    // flags, PortAudio's silence and the socket count, and builds the player and the receiver. Does not
    // start the thread. A failed FFT set-up or player or receiver build is logged and makes isReady false.
    explicit SonmarixStandaloneDecoderController(SonmarixInstanceConfig* config, ControllerParts parts = {});
    // Stops and joins the thread first, then stops the chain (what of it exists, without a line for what
    // never was), deletes the sink, the output, the receiver and the player, and releases the FFT records.
    ~SonmarixStandaloneDecoderController() override;

    // False when the construction could not build what the chain needs; start-up must not go on then.
    bool isReady() const { return ready; }

    // Logged at critical and without effect when the sink is missing or is not a sound-card stream.
    void setSoundcardFailureMode(bool exitOnFailure) override;
    // Starts the sink, the FM output, then the receiver. Refused (critical log line, nothing started)
    // without a sink, an output or a receiver.
    void enable() override;
    // Stops the sink, the FM output, then the receiver. Refused (critical log line) without a sink or output.
    void disable() override;

    // Replaces the sink and the FM output (either may be null) under the chain lock. The old ones are
    // stopped and deleted. While the chain runs the new ones are started at once; when an enable was
    // refused for lack of them and is still wanted, the controller thread is woken to enable the chain.
    void replaceSoundcardChain(std::unique_ptr<SoundcardSink> newSink, std::unique_ptr<FmOutput> newOutput,
                               bool gpsOutput);

    // Runs f(sink, output) with the chain locked, for changes made to the sink and output in place (their
    // device). Either pointer may be null.
    template <typename F>
    decltype(auto) withChainLocked(F&& f) {
        std::lock_guard<std::mutex> lock(chainMutex);
        return f(sink.get(), output.get());
    }

    // True when the sink and output that exist are the GPS-synchronised pair.
    std::atomic<bool> gpsOutputActive{false};

private:
    void enableLocked();
    void disableLocked();
    // A part of the chain could not have its thread: everything stops, and the start is tried again.
    void startFailedLocked(const std::system_error& e);

    // Orders every use of sink, output and receiver: the settings thread replaces the sink and output
    // while the controller thread starts and stops them.
    std::mutex chainMutex;
    // Under chainMutex: the last enable went through and no disable followed.
    bool chainStarted = false;
    // Under chainMutex: the last enable was refused for lack of a sink or output.
    bool enableRefused = false;
    bool ready = true;
    FftRecords* fftRecords = nullptr;
};
