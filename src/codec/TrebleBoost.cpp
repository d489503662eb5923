/*
 * Divides each step from the previous input by a factor of at most 1, taken from two envelopes of
 * the output. Filters and envelopes are updated after a sample is written, so its factor rests on
 * earlier outputs alone. The state carries over between calls, so a channel's blocks must be
 * processed in order.
 */
#include "codec/TrebleBoost.h"

#include <cmath>

#include "codec/FloatRules.h"

namespace codec {

// Both formed in single precision: 1.8181817531585693 and 0.009999990463256836.
const float highBandWeight = 1.0f / 0.55f;
const float envelopeInputWeight = 1.0f - 0.99f;

namespace {

constexpr float kStateBound = 4e27f;
constexpr float kStateFloor = -3.9e27f;
constexpr double kStateBoundD = 4e27;
constexpr double kStateFloorD = -3.9e27;

// The negated test also catches NaN, which fails both comparisons, and resets it to 0 before it
// can circulate in the feedback. A value of -3.95e27 becomes -3.9e27.
inline void guard(float& v) {
    if (!(v > -kStateBound && v < kStateBound)) {
        v = 0.0f;
    } else if (v < kStateFloor) {
        v = kStateFloor;
    }
}

inline void guard(double& v) {
    if (!(v > -kStateBoundD && v < kStateBoundD)) {
        v = 0.0;
    } else if (v < kStateFloorD) {
        v = kStateFloorD;
    }
}

}  // namespace

float AdaptiveTrebleBoost::liftFactor(float q) {
    if (q < 1.0f) {
        return 1.0f;
    }
    // For q = 3, s0 = 24/42 = 0.571 and the result is 0.816, enlarging the step about 1.225 times.
    // At q = 1 both are 1, so the curve meets the branch above without a jump.
    const float s0 = ((q + 18.0f) + q) / (q * 11.0f + 9.0f);
    return s0 + (1.0f - s0) * s0;
}

void AdaptiveTrebleBoost::process(float* samples, uint32_t count) {
    guard(previousInput);
    guard(highEnvelope);
    guard(bandEnvelope);
    for (int i = 0; i < 5; ++i) {
        guard(bandPass.inputs[i]);
        guard(bandPass.outputs[i]);
        guard(highPass.inputs[i]);
        guard(highPass.outputs[i]);
    }
    // The 0.001 minimum caps r at about 1000 when the band is silent.
    float r = 1.0f / formatMax(bandEnvelope, 0.001f);
    for (uint32_t i = 0; i < count; ++i) {
        const float x = samples[i];
        const float q = (r * highBandWeight) * highEnvelope;
        const float s = liftFactor(q);
        const float y = (x - previousInput) / formatMax(s, 0.001f) + previousInput;
        previousInput = x;
        samples[i] = y;

        const double d = static_cast<double>(y);
        highPass.inputs[0] = highPass.inputs[1];
        highPass.outputs[0] = highPass.outputs[1];
        highPass.inputs[1] = d / 1.644764842;
        highPass.outputs[1] = (highPass.inputs[1] - highPass.inputs[0]) + 0.2159792992 * highPass.outputs[0];
        highEnvelope = formatMin(std::fabs(static_cast<float>(highPass.outputs[1])) * envelopeInputWeight +
                                   0.99f * highEnvelope,
                               1.0f);

        double* b = bandPass.inputs;
        double* w = bandPass.outputs;
        // Shifting from the oldest slot up moves each value before it is overwritten; slot 4 then
        // takes the newest.
        for (int k = 0; k < 4; ++k) {
            b[k] = b[k + 1];
            w[k] = w[k + 1];
        }
        b[4] = d / 28.70646992;
        // b[n-k] = b[4-k], w[n-k] = w[4-k]
        w[4] = b[4] - 2.0 * b[2] + 2.465807258 * w[1] - 4.2731170649 * w[2] + 3.3547207868 * w[3] + b[0] -
               0.548193795 * w[0];
        bandEnvelope = formatMin(std::fabs(static_cast<float>(w[4])) * envelopeInputWeight + 0.99f * bandEnvelope, 1.0f);
        r = 1.0f / formatMax(bandEnvelope, 0.001f);
    }
}

}  // namespace codec
