#pragma once

#include <cstdint>

namespace mpx {

// The element-wise loops of the frame step, built twice from one source: a portable form and an AVX2
// form (own file, -mavx2, no FMA). Both perform the same IEEE operations in the same order per
// element, so their results are identical; the form is chosen once from the processor.
struct MultiplexKernels {
    // pilotAndRds = g·p19 + rds·p57; audio = ((0.5·(L+R)) + ((0.5·(L−R))·p38)) + Q·p38s;
    // rds ← pilotAndRds; mpx ← pilotAndRds + audio.
    void (*sumMultiplex)(const float* gain, const float* p19, float* rds, const float* p57, const float* left,
                         const float* right, const float* quad, const float* p38, const float* p38s, float* mpx,
                         int32_t n);
    // out[j] = x[j] − clamp(x[j], level·w[j]).
    void (*clipResidue)(const float* x, const float* w, float level, float* out, int32_t n);
    // x[j] −= corr[j]; q[j] = 1 − max((D − E)/D, 0) with D = max(|x − fixed|, 1/65535), E = max(|x| − level·w, 0).
    void (*subtractAndMeasure)(float* x, const float* fixed, const float* corr, const float* w, float level, float* q,
                               int32_t n);
    // out[j] = max(lower, min(upper, z)) with lower/upper = s ∓ halfWidth·step.
    void (*project)(const float* s, const float* step, const float* z, float halfWidth, float* out, int32_t n);
};

const MultiplexKernels& portableMultiplexKernels();
// Null when this build has no AVX2 form.
const MultiplexKernels* avx2MultiplexKernels();
// The form for this processor (AVX2 where it may be used), chosen on the first call.
const MultiplexKernels& multiplexKernels();

}  // namespace mpx
