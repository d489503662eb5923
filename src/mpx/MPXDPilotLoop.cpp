/*
 * Follows the pilot with an oscillator whose phase error first corrects the frequency and then,
 * through it, the phase. A run works on local copies and stores them at its end, so successive
 * calls must carry successive samples. The rate has to be set first, because the detector's
 * quadrature term is zero until then.
 */
#include "mpx/MPXDPilotLoop.h"

#include <cmath>

namespace mpx {

void MPXDPilotLoop::setSampleRate(uint32_t rate) {
    const float r = 19000.0f / static_cast<float>(rate);
    const float w = (r + r) * kPi;
    const float s = std::sin(w);
    quadratureScale = 1.0f / (s + s);
}

float MPXDPilotLoop::guardState(float v) {
    // NaN fails both comparisons and ends as 0, while -3.95e27 passes them and is clipped to
    // -3.9e27.
    if (v > -4e27f && v < 4e27f) {
        return v < -3.9e27f ? -3.9e27f : v;
    }
    return 0.0f;
}

void MPXDPilotLoop::run(float* pilot, float* pilotPhase, uint32_t count) {
    float theta = phase;
    float f = frequency;
    float x1 = previous1;
    float x2 = previous2;
    const float kp = proportionalGain;
    const float ki = integralGain;
    const float toTurns = radiansToTurns;
    const float fMin = minFrequency;
    const float fMax = maxFrequency;
    const float q = quadratureScale;
    for (uint32_t i = 0; i < count; ++i) {
        const float x = pilot[i];
        // The error belongs to the previous sample: x1 and a are amplitude times sine and cosine
        // there, and atan2 cancels the amplitude.
        const float a = (x - x2) * q;
        const float c = std::cos(theta);
        const float s = std::sin(theta);
        // atan2 of signed zeros follows IEEE: a silent pilot gives 0 or +π, never a NaN.
        const float e = std::atan2(x1 * c - a * s, a * c + x1 * s);
        f = f + ki * e;
        if (fMax < f) {
            f = fMax;
        }
        if (!(f > fMin)) {
            f = fMin;  // also catches a NaN error
        }
        theta = f + (theta + kp * e);
        // One turn is enough, since with the default gains a step stays below 0.7 radians.
        if (-kPi > theta) {
            theta += kTwoPi;
        }
        if (theta > kPi) {
            theta -= kTwoPi;
        }
        const float shifted = theta + kPi;
        float u = shifted * toTurns + 0.5f;
        if (u >= 1.0f) {
            u -= 1.0f;
        }
        float v = (shifted + f) * toTurns + 0.5f;
        if (v >= 1.0f) {
            v -= 1.0f;
        }
        pilotPhase[i] = u;
        pilot[i] = v;
        // The delay line keeps the input value read before pilot[i] was overwritten, which is what
        // lets the loop run in place.
        x2 = x1;
        x1 = x;
    }
    previous1 = x1;
    previous2 = x2;
    phase = guardState(theta);
    frequency = guardState(f);
}

}  // namespace mpx
