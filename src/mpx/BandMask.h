#pragma once

#include <cstdint>

#include "mpx/AlignedArray.h"

namespace mpx {

// A real gain per float of a conjugate-symmetric spectrum of P points (bin b at floats 2b, 2b + 1):
// 1 across the pass band, falling geometrically by a fixed factor per bin outside it, 0 beyond the first
// gain below 2^-19. The three limits (multiples of 8) let a user skip the unity run and clear the stop
// band instead of multiplying it. Every band filter of the multiplex side (modulator channels, clip
// stage, monitor demodulator) is one of these.
class BandMask {
public:
    BandMask(int32_t points, int32_t lowHz, int32_t highHz, int32_t transitionHz);

    // Designs the gains for a sample rate; nothing happens when the rate is the one designed for.
    void design(uint32_t rate);
    // Designs without the rate comparison (a temporary band that is merged into another mask).
    void shape(uint32_t rate);
    // Gain by gain the larger of the two; the limits merged so that the contract still holds.
    void mergeMax(const BandMask& other);
    // Applies the mask to a spectrum of P + 2 floats (float P + 1 is never touched).
    void apply(float* spectrum) const;

    float decayPerBin(uint32_t rate) const;

    int32_t points() const { return p; }
    int32_t lowHz;
    int32_t highHz;
    int32_t transitionHz;
    uint32_t designRate = 0;
    AlignedArray<float> gain;
    uint32_t unityStart = 0;
    uint32_t unityEnd = 0;
    uint32_t zeroStart = 0;

private:
    int32_t p;
};

}  // namespace mpx
