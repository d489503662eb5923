#pragma once

#include <cstdint>

#include "mpx/AlignedArray.h"
#include "mpx/Audio.h"

namespace mpx {

// The analysis window of the web interface's multiplex display (the four-term Blackman-Nuttall set)
// for frames of 2^order samples, and the two-channel spectrum of a frame. HTTP worker threads only,
// serialised by the server.
class BlackmanHarris : public Audio {
public:
    // The display transforms up to 65,536 samples; the two-channel frame buffer holds 8,192 entries.
    static constexpr int32_t kMaxOrder = 16;
    static constexpr int32_t kMaxFrameOrder = 13;

    // area: the server's shared work area (spectra of the two channels) and its FFT work buffer.
    explicit BlackmanHarris(const SharedArea& area);

    // Switches the frame size; an order above 16 (beyond the window table) or below 1 is refused (false).
    bool setFftOrder(int32_t order);
    void reset() override;
    // Windows channel 0 and 1 of frameBuffer (real parts of its 4-float entries), transforms both and
    // leaves bins 0 .. n/2 of the two spectra in frameBuffer's entries. Does nothing at orders above 13.
    void process() override;

    // Tapers frameSize samples in place: samples i and n - 1 - i both by t(i), for i below taperLength.
    void applyWindow(float* samples) const;
    // Forward transform of frameSize samples in place (room for frameSize + 2 floats, CCS layout,
    // unscaled) with the block's order and FFT work buffer; false when either is missing.
    bool transform(float* samples) const;

    int32_t frameSize = 0;
    int32_t taperShift = 0;
    int32_t taperLength = 0;
    int32_t frameFloats = 0;
    int32_t flatFloats = 0;
    int32_t hopFloats = 0;
    int32_t historySize = 0;
    int32_t historyLast = 0;

    bool spectrumReady = false;
    AlignedArray<float> frameBuffer;  // 8,192 entries of {ch0 re, ch0 im, ch1 re, ch1 im}
    AlignedArray<float> window;       // t(0) .. t(M - 1)
    bool resultReady = false;

private:
    AlignedArray<float> ownSpectra;  // used when no shared area was attached
    float* spectrum0 = nullptr;
    float* spectrum1 = nullptr;
};

}  // namespace mpx
