/*
 * Joins the playout thread to the sound card through the timestamped output buffer. On the playout
 * side feedOutputChunk drains the active modulator, fades in after a restart and writes to the
 * buffer. On the callback side getSamples reads the buffer, lets the backup file and the test tone
 * act on the block, and uses the short-drop verdict to start or stop the backup. The two sides
 * share the buffer and the atomic choice of frame size, while the dropout timer is touched by the
 * callback side alone.
 */
#include "playout/SonmarixPlayer.h"

#include <algorithm>

#include "log/SonmarixInstanceConfig.h"
#include "mpx/GeneratedToneBuffer.h"
#include "playout/MonitorOutputControl.h"
#include "playout/MonitoringPlayer.h"

using SonmarixLogger::kInfo;

namespace {

bool flag(SonmarixInstanceConfig& config, SettingFlag which) {
    return config.settings.settingFlags[which].load(std::memory_order_relaxed);
}

// The two sample hooks of the configuration: the first sees each block as it came from the output buffer,
// the second the block as it goes to the sound card.
constexpr size_t kFirstSampleHookSlot = 3;
constexpr size_t kSecondSampleHookSlot = 4;

// The hooks are installed before the sound card starts and stay while it runs, so the slot is only read.
void callHook(SonmarixInstanceConfig& config, size_t slot, const float* samples, uint32_t count) {
    if (SampleHook* hook = config.sampleHooks[slot].get()) {
        hook->processSamples(samples, static_cast<int32_t>(count));
    }
}

// The test-tone buffer of one frame size as the sample source reads it.
template <int32_t N>
class GeneratedTone final : public ToneSource {
public:
    explicit GeneratedTone(SonmarixInstanceConfig& config) : buffer(&config) {}
    void read(float* out, uint32_t n) override { buffer.read(out, n); }

private:
    mpx::GeneratedToneBuffer<N> buffer;
};

}  // namespace

// The members are built in the order the class declares them, so reports exists before the output
// buffer and the backup player receive its address. The sample rate is read once here; the
// short-drop rule and the monitor player keep using that value.
SonmarixPlayer::SonmarixPlayer(SonmarixInstanceConfig& config, Options options)
    : config(config),
      clock(options.clock ? std::move(options.clock) : defaultMonotonicClock()),
      reports(config),
      shortFrames(std::make_unique<mpx::MPXModulator1024>(&config)),
      longFrames(std::make_unique<mpx::MPXModulator8192>(&config)),
      output(config, &reports),
      sampleRate(config.runtime.mpxRate.load()),
      backup(std::make_unique<BackupFilePlayer>(config, &reports, std::move(options.backup))) {
    // The modulators keep the address of a gate context held in this object. Both contexts are
    // declared before the modulators and so are destroyed after them.
    shortFrames->setBinGainStage(&codec::morebits1chGate, &shortGate);
    longFrames->setBinGainStage(&codec::morebits1chGate, &longGate);
    if (options.withTones) {
        toneBufferA = std::make_unique<GeneratedTone<1024>>(config);
        toneBufferB = std::make_unique<GeneratedTone<8192>>(config);
    }
    if (options.withMonitor) {
        monitorPlayer = std::make_unique<MonitoringPlayer>(&config, static_cast<uint32_t>(sampleRate));
    }
    if (options.reportThread) {
        reports.startThread();
    }
}

SonmarixPlayer::~SonmarixPlayer() {
    // Nothing may still use a member while it goes: the monitor stream first, then the players and
    // their threads, the report thread last (the backup player's teardown can still post).
    if (monitorStream != nullptr && monitorStream->isEnabled()) {
        monitorStream->stop();
    }
    monitorPlayer.reset();
    toneBufferB.reset();
    toneBufferA.reset();
    backup.reset();
    reports.stopThread();
}

// Either source may be null, in which case getSamples leaves the block as it is. The pointers are
// replaced without a lock, so this must happen before the callback runs.
void SonmarixPlayer::setToneBuffers(std::unique_ptr<ToneSource> forShortFrames,
                                    std::unique_ptr<ToneSource> forLongFrames) {
    toneBufferA = std::move(forShortFrames);
    toneBufferB = std::move(forLongFrames);
}

// Both variants get the values, so a later change of frame size carries on with the same pilot and
// RDS carrier. The stores are separate and relaxed: a reader may briefly see the new gain with the
// old carrier flag.
void SonmarixPlayer::applyResetParameters(float pilotGain, bool rdsCarrierInQuadrature) {
    shortFrames->pilotGain.store(pilotGain, std::memory_order_relaxed);
    longFrames->pilotGain.store(pilotGain, std::memory_order_relaxed);
    shortFrames->rdsCarrierInQuadrature.store(rdsCarrierInQuadrature, std::memory_order_relaxed);
    longFrames->rdsCarrierInQuadrature.store(rdsCarrierInQuadrature, std::memory_order_relaxed);
    output.setPilotGain(pilotGain);
}

// --- chunk feed (playout thread) ------------------------------------------------------------------------

void SonmarixPlayer::feedOutputChunk() {
    if (useModulator8192.load(std::memory_order_relaxed)) {
        feedFrom(*longFrames);
    } else {
        feedFrom(*shortFrames);
    }
}

template <int32_t N>
void SonmarixPlayer::feedFrom(mpx::MPXModulator<N>& modulator) {
    uint64_t timestamp = 0;
    const uint32_t n = modulator.readOutput(chunkMpx, chunkPhases, &timestamp, kChunk);
    if (n == 0) {
        return;
    }
    // Checked only after the empty case has returned, so a restart that has no output yet keeps
    // its fade for the first chunk with samples.
    const bool faded = modulator.restartPending;
    if (faded) {
        // After a restart the output starts from the bare pilot at the stream's phase and amplitude and
        // reaches the full multiplex linearly.
        modulator.restartPending = false;
        // The fade fits into this one chunk: up to 1024 samples for the short frames, and up to
        // kChunk = 4096 for the long ones, although N is 8192 there.
        const uint32_t m = std::min<uint32_t>(N, n);
        config.logger().log(1, kInfo, "Stream reset - Resuming playback");
        const float g = modulator.pilotGain.load(std::memory_order_relaxed);
        const auto& rows = modulator.carriers().rows;
        for (uint32_t i = 0; i < m; ++i) {
            // The phase is a fraction of a turn and must lie in [0, 1) to index the 4096 rows.
            // Phase 0.3 gives x = 1228.8, so row 1228 weighs 0.2 and row 1229 weighs 0.8. The
            // modulo lets row 4095 blend into row 0.
            const float x = 4096.0f * chunkPhases[i];
            const uint32_t k = static_cast<uint32_t>(x);
            const float f = x - static_cast<float>(k);
            const float pilot = g * ((1.0f - f) * rows[k].pilot19 + f * rows[(k + 1) % 4096].pilot19);
            // With m = 1024 the weight is 0 at the first sample (pilot alone), 0.5 at sample 512
            // and 1023/1024 at the last, so the next chunk follows without a step in level.
            const float w = static_cast<float>(i) / static_cast<float>(m);
            chunkMpx[i] = w * chunkMpx[i] + (1.0f - w) * pilot;
        }
    }
    // The monitor gets the chunk after the fade, the same samples that go into the output buffer.
    if (monitorPlayer) {
        feedMonitorOutput(config, monitorStream, *monitorPlayer, chunkMpx, n, faded);
    }
    output.write(timestamp, chunkMpx, chunkPhases, n);
}

template void SonmarixPlayer::feedFrom<1024>(mpx::MPXModulator<1024>&);
template void SonmarixPlayer::feedFrom<8192>(mpx::MPXModulator<8192>&);

// --- sample source (sound-card callback) ----------------------------------------------------------------

void SonmarixPlayer::startRule(bool forced, ShortDropVerdict verdict) {
    if (backup->isActive()) {
        return;
    }
    // A forced backup or a forceOn verdict skips the timeout altogether.
    if (forced || verdict == ShortDropVerdict::forceOn) {
        backup->start();
        return;
    }
    const int64_t now = clock();
    // The first call only sets the start time, and later calls measure from it. With a timeout of
    // 5 s the backup starts on the first call at least 5e9 ns later; with 0 it starts at once.
    // Complete blocks do not restart the timer, only stopRule does.
    if (!dropoutTimerRunning) {
        dropoutTimerRunning = true;
        dropoutTimerStart = now;
    }
    const double seconds = static_cast<double>(now - dropoutTimerStart) / 1e9;
    if (seconds >= static_cast<double>(config.settings.backupTimeoutSeconds.load(std::memory_order_relaxed))) {
        backup->start();
    }
}

void SonmarixPlayer::stopRule() {
    // The next dropout then has the whole timeout ahead of it again. This runs on every released
    // block, so the backup is told to stop even while it is not playing.
    dropoutTimerRunning = false;
    backup->stop();
}

int64_t SonmarixPlayer::getSamples(float* out, uint32_t count) {
    Timestamp timestamp = 0;
    const uint32_t taken = output.read(out, count, &timestamp);
    const bool complete = taken == count;
    // The callback also hears of incomplete blocks, with the requested count rather than the
    // number of samples taken.
    if (playbackCallback) {
        playbackCallback(timestamp, count, complete);
    }
    callHook(config, kFirstSampleHookSlot, out, count);
    backup->read(out, count);
    // The tone is read after the backup file and overwrites the block, so it wins when both are
    // active.
    if (flag(config, kFlagTestTone)) {
        ToneSource* tone = useModulator8192.load(std::memory_order_relaxed) ? toneBufferB.get() : toneBufferA.get();
        if (tone != nullptr) {
            tone->read(out, count);
        }
    }
    callHook(config, kSecondSampleHookSlot, out, count);

    const InstanceSettings& s = config.settings;
    // The values are matched to the fields by position, so their order must follow the declaration
    // of ShortDropSettings.
    const ShortDropSettings rule{flag(config, kFlagBackupOnShortDrops),
                                 s.dropoutWindowSeconds.load(std::memory_order_relaxed),
                                 s.secondsPerDropout.load(std::memory_order_relaxed),
                                 s.forceOnLevel.load(std::memory_order_relaxed),
                                 s.allowOffLevel.load(std::memory_order_relaxed),
                                 s.minimumDropouts.load(std::memory_order_relaxed)};
    // The drop statistics are updated on every callback, even with the backup disabled, so the
    // verdict has a continuous history when the backup is switched on.
    float silenceFraction = 0.0f;
    const ShortDropVerdict verdict =
        updateShortDrops(backup->shortDrops, complete, count, sampleRate, rule, silenceFraction);
    config.backupLossLevel.store(silenceFraction, std::memory_order_relaxed);

    const bool enabled = flag(config, kFlagBackupEnabled);
    const bool forced = flag(config, kFlagBackupForce);
    if (!complete) {
        if (enabled) {
            startRule(forced, verdict);
        }
        return -1;
    }
    // While the backup is forced, this return keeps complete blocks from reaching stopRule.
    if (enabled && forced) {
        startRule(forced, verdict);
        return -1;
    }
    // Does not depend on the enable flag: a backup that is disabled while it plays stops at the
    // next released block.
    if (verdict == ShortDropVerdict::release) {
        stopRule();
        return static_cast<int64_t>(timestamp);
    }
    // The block is complete but the rule does not release yet. The dropout timer goes on, so a run
    // of short drops can bring up the backup although most blocks arrive whole.
    if (enabled) {
        startRule(forced, verdict);
    }
    return -1;
}
