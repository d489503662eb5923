#pragma once

#include <cstdint>

// The last stage of each decoded channel of stream versions 1 to 3: lifts the sample-to-sample
// difference by a factor that follows the balance of two envelopes of its own output (above 7 kHz
// against 400 Hz to 3 kHz). It is the exact inverse of a one-pole smoothing the sender may apply, so it
// needs no side information. Its state belongs to the decoder and runs on across packets and streams.
namespace codec {

struct IirHistory {
    double inputs[5] = {};
    double outputs[5] = {};
};

// 1/0.55 and 1 - 0.99, both formed in single precision.
extern const float highBandWeight;
extern const float envelopeInputWeight;

class AdaptiveTrebleBoost {
public:
    // Filters count samples in place.
    void process(float* samples, uint32_t count);

    // The lift factor S for an envelope ratio Q (1 below Q = 1, towards 40/121 for large Q).
    static float liftFactor(float q);

    float previousInput = 0.0f;
    float highEnvelope = 0.0f;
    float bandEnvelope = 0.0f;
    IirHistory bandPass;
    IirHistory highPass;
};

}  // namespace codec
