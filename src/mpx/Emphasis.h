#pragma once

#include <cstdint>

#include "mpx/AlignedArray.h"
#include "mpx/Audio.h"
#include "mpx/FftWork.h"

namespace mpx {

// The high tilt correction: the exact inverse of a first-order RC low-pass (gain sqrt(1 + (f/fc)^2) with
// the matching phase lead), band-limited below half the sample rate, held as a complex response on the
// bin grid of its user's transform. The response is redesigned only when the time constant, the sample
// rate or the transform size changes. Each owner designs at min(its own order, 12).
template <int Kind, int Direction>
class Emphasis : public Audio {
public:
    static_assert(Kind == 1 && Direction == 1, "only the RC pre-emphasis is used");

    Emphasis(int32_t fftOrder, float sampleRate, FftWork& fft);

    // Brings the kernel up to date; returns true when it designed anew.
    bool update();
    // Resets the time constant to its construction value (the kernel stays).
    void reset() override {
        Audio::reset();
        timeConstantUs = 25.0f;
    }
    // Forward transform of a frame of N floats (room for N + 2), complex product with the kernel, inverse.
    void apply(float* frame);
    // The shortest time constant the design can realise at 192 kHz. Its prewarped corner
    // fc * pi / (8 fs) reaches pi/2 at 159,154.94 / (4 x 192,000) = 0.207 us; at and below it the
    // recursion no longer inverts a low-pass and the kernel boosts the top of the multiplex (57 kHz)
    // and the pilot where an RC this short should change almost nothing. Such settings count as off.
    static constexpr float kShortestRcMicroseconds = 0.21f;

    // The per-frame step of the users: applies the correction only when it is on and its RC is at least
    // kShortestRcMicroseconds (NaN and smaller values leave the frame as it is).
    bool applyIfOn(float* frame, bool on, float rcMicroseconds);

    float timeConstantUs = 25.0f;
    float lastTauSquared = -1.0f;
    float lastSampleRate = -1.0f;
    int32_t lastFftSize = -1;
    AlignedArray<float> kernel;

private:
    FftWork& fft;
};

extern template class Emphasis<1, 1>;

}  // namespace mpx
