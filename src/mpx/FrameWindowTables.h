#pragma once

#include <cstdint>

#include "mpx/AlignedArray.h"

namespace mpx {

// Analysis and synthesis windows of frames of N samples that overlap by T. Their product is a
// crossfade that rises over the first T samples, falls over the last T, and whose rising and falling
// halves add to one, so an untouched signal passes an analysis/overlap-add chain unchanged.
// `inverseCrossfade` undoes the fade-in of the first frame after a restart (capped at 100,000).
class FrameWindowTables {
public:
    FrameWindowTables(int32_t frameLength, int32_t taperLength);

    int32_t frameLength() const { return n; }
    int32_t taperLength() const { return t; }

    // The crossfade normaliser for a half-taper of h samples.
    static float normaliser(int32_t h);

    AlignedArray<float> analysisWindow;
    AlignedArray<float> synthesisWindow;
    AlignedArray<float> inverseCrossfade;

private:
    int32_t n;
    int32_t t;
};

// Multiplies the first and the last T samples of a frame by a window (the middle of every window is 1).
void applyFrameEnds(float* frame, const float* window, int32_t frameLength, int32_t taperLength);

}  // namespace mpx
