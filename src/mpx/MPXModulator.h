#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "mpx/AlignedArray.h"
#include "mpx/CarrierTable.h"
#include "mpx/ChannelFilter.h"
#include "mpx/CompositeLimiter.h"
#include "mpx/Emphasis.h"
#include "mpx/FftWork.h"
#include "mpx/FrameWindowTables.h"
#include "mpx/PilotPhaseTracker.h"
#include "mpx/SlidingWindowBuffer.h"

class SonmarixInstanceConfig;

namespace mpx {

// The shaping filter of the RDS standard, cos(π f t_b / 4) from 0 to 2,375 Hz, as real gains on the
// spectrum of one frame (bin k's value in both its floats).
class RdsShaper {
public:
    RdsShaper(int32_t frameLength, uint32_t mpxRate);
    AlignedArray<float> response;
    uint32_t activeFloats = 0;
};

// The pilot gain of each sample of a frame of n: a linear ramp of 1/n per sample (capped at the gain) in the
// frame where the pilot was switched on or off, else the gain or 0 throughout.
void buildPilotGain(float* g, int32_t n, bool enabled, bool previouslyEnabled, float gain);

// Rebuilds the 192 kHz multiplex from the decoded planes: follows the transmitted pilot phase,
// synthesises the 19/38/57 kHz carriers, band-limits the channels, shapes the RDS impulses, sums the
// multiplex, limits its peaks and overlap-adds frames of N samples advancing N - 512. One template
// serves both frame sizes (8,192 and 1,024); everything runs on the playout thread except the two
// atomics that the packet thread sets.
template <int32_t N>
class MPXModulator {
public:
    static constexpr int32_t kFrame = N;
    static constexpr int32_t kTaper = 512;
    static constexpr int32_t kHop = N - kTaper;
    static constexpr int32_t kOrder = N == 8192 ? 13 : 10;
    // A ring holds what waits for the next frame (up to a frame, while the block's RDS is still behind by
    // its boundary offset) plus the next block, which a packet makes up to 10,240 samples long.
    static constexpr uint32_t kRingSlots = 32768;
    static constexpr uint32_t kBlockCapacity = 16384;
    static constexpr uint32_t kPrimingLength = N + 32;
    static constexpr int32_t kPadded = N + 32;

    explicit MPXModulator(SonmarixInstanceConfig* config);
    MPXModulator(const MPXModulator&) = delete;
    MPXModulator& operator=(const MPXModulator&) = delete;

    void process(uint64_t timestamp, const float* frames, size_t planeStride, uint32_t count, double pilotPhase,
                 uint64_t endTimestamp, float level);
    void addRdsSamples(const float* samples, uint32_t count, uint64_t timestamp, float level);
    uint32_t readOutput(float* mpx, float* phase, uint64_t* timestamp, uint32_t maxCount);
    void reset(uint64_t timestamp);
    bool processBlock(float level);

    void setPilotEnabled(bool on) { pilotEnabled = on; }
    void setQuietRdsAlignment(bool quiet) { quietRdsAlignment = quiet; }
    void setBinGainStage(BinGainStage stage, void* context) { channelFilter.setGainStage(stage, context); }

    const CarrierTable& carriers() const { return carrierTable; }
    const FrameWindowTables& windows() const { return windowTables; }
    PilotPhaseTracker& tracker() { return pilotTracker; }
    uint64_t nextTimestamp() const { return expectedTimestamp; }
    uint64_t nextRdsTimestamp() const { return expectedRdsTimestamp; }
    uint32_t outputAvailable() const { return mpxOutputBuffer.available(); }

    // Written by the packet thread at each accepted reset packet.
    std::atomic<float> pilotGain;
    std::atomic<bool> rdsCarrierInQuadrature{false};
    // The next read-out is the first since a restart; the player's feed clears it.
    bool restartPending = true;

private:
    void writeBlock(uint64_t timestamp, const float* frames, size_t planeStride, uint32_t count, double pilotPhase,
                    uint64_t endTimestamp);
    void filterPlanes();
    void shapeRds();
    void sumMultiplex();
    void finishFrame(float level);
    void primeRds(uint32_t gap, uint64_t timestamp, float level);

    SonmarixInstanceConfig* config;
    SlidingWindowBuffer rdsInputBuffer;
    SlidingWindowBuffer pilotPhaseBuffer;
    SlidingWindowBuffer pilot19Buffer;
    SlidingWindowBuffer pilot38Buffer;
    SlidingWindowBuffer pilot38ShiftedBuffer;
    SlidingWindowBuffer pilot57Buffer;
    SlidingWindowBuffer mpxAudioFrameInputBuffer;
    SlidingWindowBuffer mpxOutputBuffer;
    SlidingWindowBuffer phaseOutputBuffer;
    FrameWindowTables windowTables;
    FftWork fft;
    ChannelFilter channelFilter;
    RdsShaper rdsShaper;
    CompositeLimiter limiter;
    CarrierTable carrierTable;
    Emphasis<1, 1> tiltEmphasis;
    PilotPhaseTracker pilotTracker;

    uint64_t expectedTimestamp = 0;
    uint64_t expectedRdsTimestamp = 0;
    uint64_t outputTimestamp = 0;
    bool pilotEnabled = false;
    bool previousPilotEnabled = false;
    bool quietRdsAlignment = false;

    // Per-block work areas.
    AlignedArray<float> blockPhases;
    AlignedArray<float> pilot19Samples;
    AlignedArray<float> pilot38Samples;
    AlignedArray<float> pilot57Samples;
    AlignedArray<float> pilot38ShiftedSamples;
    // Per-frame work areas.
    AlignedArray<float> planes;  // five planes kPadded apart: ch1, ch2, quadrature, step 1, step 2
    AlignedArray<float> pilot19Frame;
    AlignedArray<float> pilot38Frame;
    AlignedArray<float> pilot57Frame;
    AlignedArray<float> pilot38ShiftedFrame;
    AlignedArray<float> pilotPhaseFrame;
    AlignedArray<float> rdsFrame;
    AlignedArray<float> pilotGainFrame;
    AlignedArray<float> mpxFrame;
    AlignedArray<float> primingZeros;
};

using MPXModulator8192 = MPXModulator<8192>;
using MPXModulator1024 = MPXModulator<1024>;

extern template class MPXModulator<8192>;
extern template class MPXModulator<1024>;

}  // namespace mpx
