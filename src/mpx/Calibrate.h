#pragma once

#include <cstdint>

#include "mpx/Audio.h"

namespace mpx {

// What a tone buffer copies in before each block: the test-signal kind and the tone frequency.
struct CalibrateSettings {
    int32_t signalKind = 0;
    bool active = false;
    float frequency = 30.0f;
};

// The test signals that replace the programme while the test tone is on: sines (free, 400 Hz, the
// Bessel-null frequencies), a square (smoothed, band-limited or plain sine depending on the step per
// sample), two sawtooths with a pause and two logarithmic sweeps. Samples are in 16-bit units.
class Calibrate : public Audio {
public:
    explicit Calibrate(const CalibrateSettings* settings);

    // Restarts a sweep at 400 Hz, rising; the phase is kept.
    void reset() override;
    float nextSample(float sampleRate);

    float phase = 0.0f;
    float positiveLevel = 1.0f;
    float negativeLevel = 1.0f;
    float sweepFrequency = 400.0f;
    float sweepRatio = 1.0f;

private:
    float square(float sampleRate, float frequency, float d, bool hardAllowed) const;
    float sawtooth(int32_t kind) const;

    const CalibrateSettings* settings;
};

// The band-limited square's odd-harmonic series s + Σ g_j sin(h_j θ)/h_j (portable form; the
// compiler vectorises the weight and reciprocal parts).
float squareSeries(float theta, float s, int32_t harmonicCount);

}  // namespace mpx
