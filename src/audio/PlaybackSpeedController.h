#pragma once

#include <cstdint>
#include <memory>

#include "audio/DeferredNotices.h"
#include "audio/Resample.h"

class SonmarixInstanceConfig;

// The speed control of an output that follows a foreign clock: per chunk it watches the stream and
// sound-card speeds, sets its resampler to their ratio times a small correction that pulls the source
// buffer towards half full, and answers how many input frames to append. Runs on the callback thread
// only; allocates nothing there.
class PlaybackSpeedController {
public:
    static constexpr int kHistorySize = 1024;
    // Calendar seconds; replaceable so that tests can inject the time.
    using SecondsClock = int64_t (*)(void* context);

    // Builds the sinc table (once, here, not on the callback).
    PlaybackSpeedController(uint32_t sampleRate, SonmarixInstanceConfig& config);

    // fill and capacity of the source buffer, output frames wanted, measured speeds (negative: not yet),
    // and whether the previous read delivered stamped samples. Returns the input frames to fetch, which
    // may be 0 or less when the resampler holds enough.
    int32_t update(uint32_t fill, uint32_t capacity, int32_t frames, double streamSpeed, double cardSpeed,
                   bool dataFlowing);

    void setClock(SecondsClock clock, void* context) {
        secondsClock = clock;
        clockContext = context;
    }

    SonmarixInstanceConfig& config;
    uint32_t sampleRate;
    bool fastResponse = false;
    bool streamSpeedWarned = false;
    bool cardSpeedWarned = false;
    uint32_t logCounter = 0;
    float slowGain;
    float fastGain;
    float speedTolerance = 1.0f / 1900.0f;
    float extraTolerance = 1.0f / 4750.0f;
    int32_t zeroCrossings = 6;
    int32_t builtZeroCrossings = 0;
    bool kernelDirty = true;
    int64_t lastUpdateTime = 0;
    int32_t historyIndex = 0;
    bool historyValid = false;
    bool warmUp = true;
    float fillHistory[kHistorySize] = {};
    float levelHistory[kHistorySize] = {};
    float correctionHistory[kHistorySize] = {};
    // Notifications made here wait for the stream's supervisor to post them.
    DeferredNotices notices;

    std::unique_ptr<SincKernelTables> kernelTables;
    Resample<2> resampler;

private:
    void checkSpeeds(double streamSpeed, double cardSpeed);
    void controlStep(float rate, float u, float r);

    SecondsClock secondsClock;
    void* clockContext = nullptr;
};
