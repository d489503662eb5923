#pragma once

#include <cstdint>

#include "mpx/AlignedArray.h"
#include "mpx/BandMask.h"
#include "mpx/CarrierTable.h"
#include "mpx/FrameWindowTables.h"
#include "mpx/MPXDPilotLoop.h"
#include "mpx/SlidingWindowBuffer.h"

class SonmarixInstanceConfig;

namespace mpx {

// One demodulated sample position as the driver hands it out.
struct MPXDFrame {
    float left;
    float right;
    float quadrature;
    float pilotPhase;  // predicted for the following sample, in turns
    float rds;
    float raw;  // the multiplex sample of the same position
};

// The monitor demodulator: takes the regenerated multiplex apart again as an FM stereo receiver would.
// Every filter is a fast convolution with real per-bin gains (forward FFT of the windowed frame, mask,
// inverse, synthesis window, overlap-add), so every path is zero-phase and stays sample-aligned with the
// input. The subcarriers are demodulated in the time domain with carriers read from a table at the phase
// of a loop locked to the band-passed pilot; RDS is taken in whichever of its two phases carries more
// energy in the frame. Runs on one thread (the playout thread); allocates nothing after construction.
class MPXD {
public:
    static constexpr uint32_t kFrameLength = 4096;
    static constexpr uint32_t kHop = 3072;
    static constexpr uint32_t kOverlap = kFrameLength - kHop;
    static constexpr uint32_t kFrameFloats = kFrameLength + 32;
    static constexpr uint32_t kRingSlots = 192000;
    static constexpr uint32_t kDeemphasisBins = kFrameLength / 2 + 1;
    static constexpr uint32_t kDeemphasisEntries = 2080;
    static constexpr int32_t kFftOrder = 12;

    explicit MPXD(SonmarixInstanceConfig* config);
    ~MPXD();
    MPXD(const MPXD&) = delete;
    MPXD& operator=(const MPXD&) = delete;

    // Designs the three masks for the rate (once per rate) and the loop's quadrature scale.
    void setSampleRate(uint32_t rate);
    // Rebuilds the de-emphasis gains for mode 1 (50 µs), 2 (75 µs) or anything else (none) and makes the
    // mode the one the block processing applies.
    void setDeemphasis(int32_t mode);

    // Hands out the finished sample positions in order (at most maxFrames), each with its raw multiplex
    // sample; runs a block first (at most one) when every finished position has been handed out.
    uint32_t pullFrames(MPXDFrame* frames, uint32_t maxFrames);
    // One frame of 4,096 samples advancing by 3,072, when that many wait in `inputBuffer`.
    void processBlock();

    SonmarixInstanceConfig* config;
    uint8_t* fftWorkBuffer = nullptr;
    MPXDPilotLoop pilotLoop;
    CarrierTable carrierTable;
    uint32_t sampleRate = 0;
    SlidingWindowBuffer inputBuffer;
    FrameWindowTables overlapWindow;
    AlignedArray<float> inputFrame;
    AlignedArray<float> monoFrame;
    AlignedArray<float> differenceFrame;
    AlignedArray<float> pilotFrame;
    AlignedArray<float> rdsSineFrame;
    AlignedArray<float> rdsCosineFrame;
    AlignedArray<float> quadratureFrame;
    AlignedArray<float> leftFrame;
    AlignedArray<float> rightFrame;
    // The raw samples of the positions the last block finished; starts as 1.0 then zeros.
    AlignedArray<float> inputHopCopy;
    AlignedArray<float> pilotPhase;
    SlidingWindowBuffer pilotReconstructionBuffer;
    SlidingWindowBuffer leftReconstructionBuffer;
    SlidingWindowBuffer rightReconstructionBuffer;
    SlidingWindowBuffer pilotOutputBuffer;
    SlidingWindowBuffer rdsReconstructionBuffer;
    SlidingWindowBuffer quadReconstructionBuffer;
    BandMask audioBand;
    BandMask pilotBand;
    BandMask rdsBand;
    bool rdsUsesCosine = false;
    // Whether the last hop carried a pilot: without one the loop follows noise, and its jittering carrier
    // would fold the programme into the difference signal, so the output stays mono.
    bool pilotPresent = false;
    AlignedArray<float> deemphasisTable;
    int32_t deemphasisMode = 0;

    // The stages of one block, in the order processBlock runs them (public so that each can be examined).
    // Reads a frame when 4,096 samples wait: keeps the raw hop, windows it, copies it to the product
    // frames and leaves its spectrum in `inputFrame`. False (nothing changed) when too little waits.
    bool readFrame();
    // `monoFrame`: the multiplex below 16.5 kHz, that is (L + R) / 2.
    void separateMono();
    // `pilotFrame`[0 .. 3,071]: the band-passed pilot at the positions of this hop.
    void reconstructPilot();
    // Decides `pilotPresent` from the pilot block, runs the loop over it and writes the predicted phases to
    // `pilotOutputBuffer`.
    void trackPilot();
    // The carrier stage: from `pilotPhase` (carried on with the loop frequency past the hop) and the
    // windowed frame in `differenceFrame`, `rdsSineFrame` and `rdsCosineFrame`, forms the four products.
    void demodulateProducts();
    // Difference and quadrature to baseband with the audio mask, both RDS products with the RDS mask.
    void filterProducts();
    // RDS choice, left/right matrix, de-emphasis and the overlap-adds into the four output rings.
    void finishBlock();

private:
    void forward(float* frame);
    void inverse(float* frame);
    void filter(float* frame, const BandMask& mask);
    void writeOutput(SlidingWindowBuffer& ring, float* frame);
};

// Single-precision sum of squares of the first n samples.
float frameEnergy(const float* frame, uint32_t n);

// Fills table[0 .. 2,048] with the magnitude of a first-order low-pass of the mode's time constant at each
// bin of a 4,096-point spectrum, and entries 2,049 .. 2,079 with 0.
void buildDeemphasisTable(float* table, int32_t mode, uint32_t sampleRate);

}  // namespace mpx
