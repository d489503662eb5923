#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "codec/SpectralGate.h"
#include "mpx/MPXModulator.h"
#include "net/MonotonicClock.h"
#include "net/Timestamp.h"
#include "playout/BackupFilePlayer.h"
#include "playout/CallbackReports.h"
#include "playout/MPXOutputBuffer.h"

class SonmarixInstanceConfig;
class MonitoringPlayer;
class MonitorStream;

// A test-signal source that overwrites a whole output block (the test-tone buffers of both frame sizes).
// Called on the sound-card callback: must not lock, allocate or block.
class ToneSource {
public:
    virtual ~ToneSource() = default;
    virtual void read(float* out, uint32_t n) = 0;
};

// Everything between the decoded stream and the sound cards: both modulator variants, the timestamped
// output buffer, the backup file player, the test-tone sources and the monitor player. One per process;
// the receiver's playout thread feeds it (feedOutputChunk), the sound-card output pulls from it
// (getSamples).
class SonmarixPlayer {
public:
    static constexpr uint32_t kChunk = 4096;

    struct Options {
        // Steady clock of the backup dropout timer; the platform clock when empty.
        MonotonicClock clock;
        BackupFilePlayer::Options backup;
        // Builds the monitor player (about 30 MB); a player without it feeds no monitor output.
        bool withMonitor = true;
        // Builds the two test-tone buffers; without them (or until setToneBuffers) the tone plays nothing.
        bool withTones = true;
        // Starts the thread that delivers the callback's reports; tests deliver them by hand.
        bool reportThread = true;
    };

    // Throws std::bad_alloc when a member cannot be built; check isUsable() for the output buffer's
    // reservation, which is reported by a log line instead.
    explicit SonmarixPlayer(SonmarixInstanceConfig& config, Options options);
    explicit SonmarixPlayer(SonmarixInstanceConfig& config) : SonmarixPlayer(config, Options{}) {}
    ~SonmarixPlayer();
    SonmarixPlayer(const SonmarixPlayer&) = delete;
    SonmarixPlayer& operator=(const SonmarixPlayer&) = delete;

    bool isUsable() const { return output.isUsable(); }

    // --- sound-card callback ---
    // Fills out[0, count) with the next samples (any count). Returns the timestamp of out[0] when the
    // block was complete, the short-drop rule releases and the backup is not forced on; -1 otherwise.
    int64_t getSamples(float* out, uint32_t count);
    double getStreamSpeed() const { return streamSpeed.load(); }

    // --- playout thread ---
    // Moves the active modulator's finished multiplex (at most 4,096 samples) into the output buffer,
    // fading it in from the bare pilot after a modulator restart and feeding the monitor output.
    void feedOutputChunk();
    mpx::MPXModulator8192& modulator8192() { return *longFrames; }
    mpx::MPXModulator1024& modulator1024() { return *shortFrames; }

    // --- packet-processing thread: the stream's pilot gain and 57 kHz flag at each accepted reset packet ---
    void applyResetParameters(float pilotGain, bool rdsCarrierInQuadrature);

    // --- set-up, before the threads that use them start ---
    std::function<void(Timestamp timestamp, uint32_t count, bool complete)> playbackCallback;
    void setToneBuffers(std::unique_ptr<ToneSource> forShortFrames, std::unique_ptr<ToneSource> forLongFrames);
    void setMonitorStream(MonitorStream* stream) { monitorStream = stream; }
    MonitoringPlayer* monitoringPlayer() { return monitorPlayer.get(); }

    MPXOutputBuffer& outputBuffer() { return output; }
    BackupFilePlayer& backupPlayer() { return *backup; }
    CallbackReports& callbackReports() { return reports; }

    // Written by the playout thread only; the callback reads useModulator8192 to pick the tone buffer.
    std::atomic<double> streamSpeed{-1.0};
    std::atomic<bool> useModulator8192{true};
    int32_t quietRdsBlocks = 0;

private:
    template <int32_t N>
    void feedFrom(mpx::MPXModulator<N>& modulator);
    void startRule(bool forced, ShortDropVerdict verdict);
    void stopRule();

    SonmarixInstanceConfig& config;
    MonotonicClock clock;
    CallbackReports reports;
    // The stream decoder's per-bin gate in each variant's refinement, with its once-only warning.
    codec::BinGainContext shortGate;
    codec::BinGainContext longGate;
    std::unique_ptr<mpx::MPXModulator1024> shortFrames;
    std::unique_ptr<mpx::MPXModulator8192> longFrames;
    MPXOutputBuffer output;
    int32_t sampleRate;
    alignas(64) float chunkPhases[kChunk] = {};
    alignas(64) float chunkMpx[kChunk] = {};
    bool dropoutTimerRunning = false;
    int64_t dropoutTimerStart = 0;
    std::unique_ptr<BackupFilePlayer> backup;
    std::unique_ptr<ToneSource> toneBufferA;
    std::unique_ptr<ToneSource> toneBufferB;
    std::unique_ptr<MonitoringPlayer> monitorPlayer;
    MonitorStream* monitorStream = nullptr;
};
