#pragma once

#include <cstdint>

class SonmarixInstanceConfig;

namespace mpx {

// Keeps the regenerated pilot locked to the phase the encoder sent with each block. The whole phase
// error of a block is spread over its samples, within a pull range of 2 Hz that widens in 0.5 Hz steps
// while an encoder runs off frequency. Phases of a block are computed from its start phase, never
// accumulated, so they do not depend on how a vector loop groups the samples.
class PilotPhaseTracker {
public:
    using Clock = int64_t (*)();

    explicit PilotPhaseTracker(SonmarixInstanceConfig* config, double sampleRate = 192000.0, Clock clock = nullptr);

    // Writes `count` carrier phases (turns, 0 <= p < 1) and advances the carrier phase to the next block.
    // expectedTimestamp: the timestamp the modulator expected for this block.
    void track(uint64_t timestamp, uint64_t expectedTimestamp, float* phases, uint32_t count, double pilotPhase,
               uint64_t endTimestamp);
    // Holds back the phase-shift warning for at least one second (reset and discontinuities).
    void suppressWarnings();
    // Moves the carrier over a gap of `gap` samples, as if the pilot had run on.
    void skip(uint32_t gap);

    int64_t now() const;

    double carrierPhase = 0.0;
    double pilotFrequency = 19000.0;
    double sampleRate;
    int32_t phaseWrapMode = 2;
    bool phaseShiftWarningSuppressed = true;
    int64_t suppressionStart = 0;
    int32_t blocksSinceShiftWarning = 0;
    int32_t badBlockScore = 0;
    int32_t blocksSinceRangeChange = 0;
    float extraOffsetHz = 0.0f;
    bool tooFarReported = false;
    bool rangeAnnouncePending = false;

private:
    SonmarixInstanceConfig* config;
    Clock clock;
};

}  // namespace mpx
