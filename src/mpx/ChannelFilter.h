#pragma once

#include <cstdint>

#include "mpx/AlignedArray.h"
#include "mpx/BandMask.h"
#include "mpx/FftWork.h"

class SonmarixInstanceConfig;

namespace mpx {

// The stream decoder's per-bin gain stage (shrink every bin's magnitude, never below its floor, never
// amplify). It lives with the stream decoder; the modulator is handed it so that this library does not
// depend on that one. Pass 0 reads the reference spectrum from referenceAndFloors, writes the shrunk
// spectrum into `spectrum` and leaves its per-bin floors in referenceAndFloors; later passes shrink
// `spectrum` in place. `context` is the caller's per-modulator state.
using BinGainStage = void (*)(float shrink, float floorThreshold, float floorFactor, float* spectrum,
                              int32_t blockLength, int32_t pass, float* referenceAndFloors,
                              SonmarixInstanceConfig* config, void* context);

// Band limit of one decoded plane (0 to 16.5 kHz with a 500 Hz skirt) and, given the plane's quantiser
// step sizes, the refinement that pulls the quarter-rate block towards a sparser spectrum while keeping
// every sample inside its quantisation cell. Nothing is carried from one call to the next.
class ChannelFilter {
public:
    ChannelFilter(SonmarixInstanceConfig* config, int32_t fftOrder, uint32_t mpxRate, FftWork& fft);

    void setGainStage(BinGainStage stage, void* context) {
        gainStage = stage;
        gainContext = context;
    }

    // samples: Nf floats in place. stepSizes: null for the plain band limit; otherwise Nf floats whose
    // first M entries are replaced by the quarter-rate, non-negative step sizes. weightPasses: how often
    // the band weights are applied; a plain pass that follows at once is folded in here (2), which spares
    // an inverse and forward transform pair that would only round.
    void process(float* samples, float* stepSizes, float strength, float cellWidth, float floorGain,
                 int32_t weightPasses = 1);

    BandMask bandMask;

private:
    SonmarixInstanceConfig* config;
    int32_t order;
    int32_t nf;
    int32_t m;
    FftWork& fft;
    BinGainStage gainStage = nullptr;
    void* gainContext = nullptr;
    AlignedArray<float> fullSpectrum;
    AlignedArray<float> workSpectrum;
    AlignedArray<float> refSpectrum;
    AlignedArray<float> refinedBlock;
    AlignedArray<float> stepSpectrum;
};

}  // namespace mpx
