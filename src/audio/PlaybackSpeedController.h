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
    //
    // The fill tells the clocks apart only while the source is written about as fast as it is read. When
    // nothing arrives (the stream stopped, or the playout holds back at a lost packet while the buffer
    // drains into generated pilot), when the writer catches up in a burst afterwards, or when an empty
    // buffer delivered nothing, there is nothing to measure: the speed is held where it was and the
    // histories are left alone.
    int32_t update(uint32_t fill, uint32_t capacity, int32_t frames, double streamSpeed, double cardSpeed,
                   bool dataFlowing);

    // The range of the fill correction around the clock ratio. An FM output carries the 19 kHz pilot,
    // which may stray by 2 Hz (1/9,500) at most; the monitor output (fastResponse) has no pilot and keeps
    // the wide range that lets it follow a second card.
    float correctionLimit() const { return fastResponse ? 1.0f / 1900.0f : 1.0f / 9500.0f; }
    // True while the last update held the speed.
    bool holding() const { return held; }

    // The source's reader was placed anew, one delay behind its writer. Where the fill then settles is
    // set by the moment of the placement and by how the stream arrives (packets late or in bursts), not
    // by the clocks: the mean fill of the next seconds of flowing stream becomes the level the correction
    // steers to, and the speed is held until it is known.
    void sourceRepositioned();
    // While set, update holds the speed: the fill says nothing of the clocks (a card's gap being judged,
    // whose lost time is still in the fill and is about to be taken out of it).
    void hold(bool on) { holdRequested = on; }
    // The fill fraction the correction steers to: half, or where the stream settled after a placement.
    float fillTarget() const { return fillReference; }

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

    // Arrivals into the source against what was read from it, in bins of sampleRate / 8 frames read;
    // the last kFlowBins complete bins (a second) and the open one judge whether the source flows.
    static constexpr int kFlowBins = 8;
    struct FlowBin {
        double arrived = 0.0;
        double consumed = 0.0;
    };
    FlowBin flowBins[kFlowBins] = {};
    FlowBin openBin;
    int32_t flowBinIndex = 0;
    int32_t flowBinsFilled = 0;
    uint32_t previousFill = 0;
    int32_t previousAnswer = 0;
    bool havePrevious = false;
    // Frames of difference between the answer and what the source took that are no arrival.
    static constexpr double kArrivalNoise = 64.0;
    bool arrivedLastUpdate = false;
    uint32_t fillAtArrival = 0;
    bool fillAtArrivalKnown = false;
    float heldTotal = 1.0f;
    // Output frames of flowing stream over which the fill after a placement is averaged.
    static constexpr double kReferenceSeconds = 4.0;
    float fillReference = 0.5f;
    bool learningReference = false;
    double referenceSum = 0.0;
    double referenceFrames = 0.0;

private:
    void checkSpeeds(double streamSpeed, double cardSpeed);
    bool sourceFlows(uint32_t fill);
    void controlStep(float rate, float u, float r, bool measure, bool newReference);

    bool held = false;
    bool holdRequested = false;

    SecondsClock secondsClock;
    void* clockContext = nullptr;
};
