#pragma once

#include <atomic>
#include <cstdint>

class SonmarixInstanceConfig;

// The per-bin spectral gate of the modulator's refinement: a soft spectral-subtraction gate whose
// thresholds the caller scales to the quantisation noise. The analysing pass (pass 0) measures each bin
// of the spectrum held in `floors`, stores a floor per bin there and writes the gated spectrum; later
// passes pull each bin of `spectrum` towards its floor by at most subtractLimit. No pass raises a bin or
// changes its phase. Spectra: bins 0..n/2 as (re, im) pairs.
namespace morebits1ch_filter {

// Portable form: exact arithmetic, compact floors (float b), bin 0 untouched on later passes. Warns once
// per `warned` flag (one per modulator variant) that the slow path runs.
void applyBinGains(float subtractLimit, float gateThreshold, float gateSlope, float* spectrum, int32_t sampleCount,
                   int32_t pass, float* floors, SonmarixInstanceConfig* config, std::atomic<bool>* warned);
// Vector forms: approximate reciprocal and square root; floors in both floats of their bin; they run in
// whole groups of 4 (8) floats past the spectrum, so both arrays need 4 x floor(n/4) + 4
// (8 x floor(n/8) + 8) floats, 16 (32) byte aligned.
void applyBinGainsSse(float subtractLimit, float gateThreshold, float gateSlope, float* spectrum, int32_t sampleCount,
                      int32_t pass, float* floors);
void applyBinGainsAvx(float subtractLimit, float gateThreshold, float gateSlope, float* spectrum, int32_t sampleCount,
                      int32_t pass, float* floors);

}  // namespace morebits1ch_filter

namespace codec {

// Per modulator variant: the once-only warning of the portable form.
struct BinGainContext {
    std::atomic<bool> warned{false};
};

// The gate in the shape the modulator takes (mpx::BinGainStage): picks the AVX, SSE or portable form from
// the processor's features. context: a BinGainContext (may be null: the warning is then not limited).
void morebits1chGate(float subtractLimit, float gateThreshold, float gateSlope, float* spectrum, int32_t sampleCount,
                     int32_t pass, float* floors, SonmarixInstanceConfig* config, void* context);

}  // namespace codec
