#pragma once

#include <cstdint>

namespace mpx {

// Second-order phase-locked loop of the monitor demodulator, run sample by sample on the band-passed
// pilot. The pilot is taken as A·sin θ; phases handed out are in turns, in [0, 1).
//
// The detector needs no Hilbert filter: for a 19 kHz sinusoid, (x[n] − x[n−2]) / (2·sin ω0) is the
// cosine component at n − 1, so together with x[n − 1] it gives the analytic value one sample back.
// Away from 19 kHz its amplitude is off by sin ω / sin ω0, which only adds a small ripple to the error.
// Everything is single precision, in the order written, so that two frames in a row give exactly the
// result of one uninterrupted pass.
struct MPXDPilotLoop {
    static constexpr float kPi = 3.14159274f;
    static constexpr float kTwoPi = 6.28318548f;

    float proportionalGain = 0.01f;
    float integralGain = 0.00005f;
    float radiansToTurns = 0.15915494f;
    // 18 and 20 kHz at 192 kHz, in radians per sample; fixed, whatever the rate.
    float minFrequency = 0.58904862f;
    float maxFrequency = 0.65449846f;
    float phase = 0.0f;      // θ, radians, in [−π, π]
    float frequency = 0.0f;  // ω, radians per sample
    // 1 / (2·sin ω0), ω0 = 2π·19,000 / rate; 0 until the rate is set.
    float quadratureScale = 0.0f;
    float previous2 = 0.0f;  // pilot sample before last of the previous run
    float previous1 = 0.0f;  // last pilot sample of the previous run

    void setSampleRate(uint32_t rate);

    // Walks over count pilot samples: pilotPhase[i] receives the phase of sample i, and pilot[i] is
    // overwritten with the phase predicted for sample i + 1. The state is stored at the end through a
    // guard that turns a non-finite or runaway phase or frequency into 0.
    void run(float* pilot, float* pilotPhase, uint32_t count);

    // The guard applied to the stored phase and frequency.
    static float guardState(float v);
};

}  // namespace mpx
