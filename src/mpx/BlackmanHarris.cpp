/*
 * Windows two real signals held interleaved in one frame buffer, transforms each, and writes both
 * half spectra back over the frame. setFftOrder must have set the sizes and the taper before
 * process runs, which the constructor ensures. The spectra live in the shared area when one is
 * attached, otherwise in the object's own array.
 */
#include "mpx/BlackmanHarris.h"

#include <cmath>

#include "fft/Fft.h"

namespace mpx {

BlackmanHarris::BlackmanHarris(const SharedArea& area)
    : frameBuffer(8192 * 4), window(size_t{1} << (kMaxOrder - 1)), ownSpectra(2 * (8192 + 32)) {
    setSharedBuffers(area);
    spectrum0 = sharedSpectrumA != nullptr ? static_cast<float*>(sharedSpectrumA) : ownSpectra.data();
    spectrum1 = sharedSpectrumB != nullptr ? static_cast<float*>(sharedSpectrumB) : ownSpectra.data() + 8192 + 32;
    fftOrder = 0;
    setFftOrder(11);
    reset();
}

bool BlackmanHarris::setFftOrder(int32_t order) {
    if (order == fftOrder) {
        return true;
    }
    // A refused order leaves the previous geometry and window in force.
    if (order < 1 || order > kMaxOrder) {
        return false;
    }
    const int32_t n = 1 << order;
    const int32_t m = (n / 2) >> taperShift;
    fftOrder = order;
    frameSize = n;
    fftSize = n;
    fftMask = n - 1;
    halfSize = n / 2;
    halfMask = n / 2 - 1;
    taperLength = m;
    // Sizes in floats count two per sample: 2,048 samples with a 512-sample taper give 2,048 flat
    // floats and a hop of 3,072.
    frameFloats = 2 * n;
    flatFloats = 2 * n - 4 * m;
    hopFloats = 2 * (n - m);
    historySize = 2 * (n - m) + 2;
    historyLast = 2 * (n - m) + 1;
    runCount0 = runCount1 = 0;
    ringWritePos = 0;
    // Only the rising half is stored, from about 0.00036 at index 0 towards 1, so samples between
    // the tapers need no multiplication.
    for (int32_t i = 0; i < m; ++i) {
        const float x = (static_cast<float>(i) / static_cast<float>(m)) * 0.5f;
        const float c1 = std::cos(6.28318548f * x);
        const float c2 = std::cos(12.566371f * x);
        const float c3 = std::cos(18.849556f * x);
        window[i] = static_cast<float>(0.3635819 - 0.4891775 * static_cast<double>(c1) +
                                       0.1365995 * static_cast<double>(c2) - 0.0106411 * static_cast<double>(c3));
    }
    return true;
}

void BlackmanHarris::reset() {
    Audio::reset();
    spectrumReady = false;
    resultReady = false;
}

void BlackmanHarris::process() {
    const int32_t n = frameSize;
    if (fftOrder > kMaxFrameOrder) {
        return;
    }
    const float* frame = frameBuffer.data();
    // Of the four floats per sample, only slots 0 and 2 are read; both signals are copied out
    // before the results overwrite the buffer.
    for (int32_t i = 0; i < n; ++i) {
        spectrum0[i] = frame[4 * i];
        spectrum1[i] = frame[4 * i + 2];
    }
    applyWindow(spectrum0);
    applyWindow(spectrum1);
    transform(spectrum0);
    transform(spectrum1);
    float* out = frameBuffer.data();
    // The n / 2 + 1 bins include Nyquist, so each spectrum needs n + 2 floats, two more than the
    // samples it held.
    for (int32_t k = 0; k <= n / 2; ++k) {
        out[4 * k] = spectrum0[2 * k];
        out[4 * k + 1] = spectrum0[2 * k + 1];
        out[4 * k + 2] = spectrum1[2 * k];
        out[4 * k + 3] = spectrum1[2 * k + 1];
    }
    spectrumReady = true;
    resultReady = true;
}

void BlackmanHarris::applyWindow(float* samples) const {
    const int32_t n = frameSize;
    for (int32_t i = 0; i < taperLength; ++i) {
        const float t = window[i];
        samples[i] *= t;
        samples[n - 1 - i] *= t;
    }
}

// Without a spec for the order or a work buffer, returns false and leaves the samples
// untransformed.
bool BlackmanHarris::transform(float* samples) const {
    FftRealSpec* spec = fftSpecByOrder[fftOrder];
    if (spec == nullptr || workBuffer == nullptr) {
        return false;
    }
    fftForwardRealToCcsInPlace(samples, spec, static_cast<uint8_t*>(workBuffer));
    return true;
}

}  // namespace mpx
