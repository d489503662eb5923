#pragma once

#include <cstdint>

#include "mpx/AlignedArray.h"
#include "mpx/Calibrate.h"
#include "mpx/Emphasis.h"
#include "mpx/FftWork.h"
#include "mpx/FrameWindowTables.h"
#include "mpx/SlidingWindowBuffer.h"

class SonmarixInstanceConfig;

namespace mpx {

// The FM output's test tone, made frame by frame in the modulator's frame size and overlap-added with
// the same crossfade, so that a change of kind or frequency is crossfaded over 512 samples. Runs on the
// sound-card callback thread: nothing is allocated, locked or logged after construction.
template <int32_t N>
class GeneratedToneBuffer {
public:
    static constexpr int32_t kHop = N - 512;

    explicit GeneratedToneBuffer(SonmarixInstanceConfig* config);
    GeneratedToneBuffer(const GeneratedToneBuffer&) = delete;
    GeneratedToneBuffer& operator=(const GeneratedToneBuffer&) = delete;

    // Writes the next n tone samples to out, making frames whenever the ring runs empty.
    void read(float* out, uint32_t n);
    uint32_t ready() const { return toneRing.available(); }

    Calibrate& generator() { return calibrate; }

private:
    void refill();

    SonmarixInstanceConfig* config;
    CalibrateSettings generatorSettings;
    Calibrate calibrate;
    SlidingWindowBuffer toneRing;
    FrameWindowTables windowTables;
    AlignedArray<float> toneFrame;
    FftWork fft;
    Emphasis<1, 1> emphasis;
};

using GeneratedToneBufferA = GeneratedToneBuffer<1024>;
using GeneratedToneBufferB = GeneratedToneBuffer<8192>;

extern template class GeneratedToneBuffer<1024>;
extern template class GeneratedToneBuffer<8192>;

}  // namespace mpx
