#pragma once

#include <cstdint>

#include "mpx/AlignedArray.h"
#include "mpx/BandMask.h"
#include "mpx/FftWork.h"

namespace mpx {

// Holds one multiplex frame within a peak level. Works on a band-limited 4x interpolation: clips the
// overshoot, keeps the correction inside the audio bands (optionally under the programme's own
// spectrum), subtracts it, then scales the programme part (never pilot and RDS) down where the frame
// would still exceed the level, with peak hold and a slow release. Nothing is carried between calls.
class CompositeLimiter {
public:
    CompositeLimiter(int32_t frameLength, uint32_t mpxRate, FftWork& fft);

    // composite: N floats, in place; fixedPart: pilot plus RDS, passed untouched.
    void process(float* composite, const float* fixedPart, float level, bool maskedClipping, bool singleChannel);

    const BandMask& mask(bool singleChannel) const { return singleChannel ? monoMask : stereoMask; }
    AlignedArray<float> limitShape;
    AlignedArray<float> releaseWeight;

private:
    void clipResidue(float* out, float level) const;

    int32_t n;
    int32_t u;
    int32_t order;
    int32_t order4;
    FftWork& fft;
    BandMask stereoMask;
    BandMask monoMask;
    AlignedArray<float> correction;
    AlignedArray<float> correctionSpectrum;
    AlignedArray<float> reduction;
    AlignedArray<float> overshoot;
    AlignedArray<float> composite4x;
    AlignedArray<float> fixed4x;
    AlignedArray<float> upsampleSpectrum;
    AlignedArray<float> programme;
    AlignedArray<float> programmePower;
    // Bins 0 .. N/2 of the corrected 4x multiplex, kept up to date from the spectra of the corrections
    // (all of them band-limited below N/2), so the decimation needs no forward transform of its own.
    AlignedArray<float> decimationSpectrum;
};

}  // namespace mpx
