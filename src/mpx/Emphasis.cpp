/*
 * Applies a first-order treble boost to a frame by multiplying spectra. applyIfOn stores the time
 * constant, lets update rebuild the kernel's spectrum if a parameter changed, and then runs apply.
 * The kernel is designed at eight times the sample rate and centred on index 0, so the filter adds
 * no delay.
 */
#include "mpx/Emphasis.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace mpx {

template <int Kind, int Direction>
Emphasis<Kind, Direction>::Emphasis(int32_t order, float rate, FftWork& work)
    : kernel(32768 + 64), fft(work) {
    fftOrder = order;
    fftSize = 1 << order;
    fftMask = fftSize - 1;
    halfSize = fftSize / 2;
    halfMask = halfSize - 1;
    sampleRate = rate;
}

template <int Kind, int Direction>
bool Emphasis<Kind, Direction>::update() {
    // This is 1,000,000 / (2π * time constant): 50 microseconds give about 3,183 Hz.
    const float fc = 159154.94f / timeConstantUs;
    const double ratio = static_cast<double>(timeConstantUs) / static_cast<double>(159154.9375f);
    const float q = static_cast<float>(ratio * ratio);
    // The kernel already matches these three values, so the costly design is skipped and the
    // stored spectrum stays in use.
    if (q == lastTauSquared && sampleRate == lastSampleRate && fftSize == lastFftSize) {
        return false;
    }
    lastTauSquared = q;
    lastSampleRate = sampleRate;
    lastFftSize = fftSize;

    // The design length stops at m = 4,096, so l is at most 32,768 and l + 2 floats fit the kernel
    // array.
    const int32_t o = std::min(fftOrder, 12);
    const int32_t m = 1 << o;
    const int32_t l = 8 * m;
    const int32_t lo = o + 3;
    float* k = kernel.data();

    const double w = static_cast<double>(fc) * 3.14159265358979323846 / (static_cast<double>(sampleRate) * 8.0);
    const double kk = std::tan(w);
    const double b = kk / (kk + 1.0);
    const double a = (kk - 1.0) / (kk + 1.0);

    std::fill(k, k + l + 2, 0.0f);
    // The impulse sits in the middle so that the response has room on both sides.
    k[l / 2] = 1.0f;
    fft.forwardInPlace(lo, k);
    std::fill(k + m, k + l, 0.0f);
    fft.inverseInPlace(lo, k);

    double xPrev = 0.0;
    double yPrev = 0.0;
    for (int32_t n = 0; n < l; ++n) {
        const double x = k[n];
        // This inverts a one-pole low-pass, giving a gain of 1 at zero frequency and a rise above
        // fc. Its pole lies at half the oversampled rate, so the result is band-limited again
        // below.
        const double y = (x + a * xPrev) / b - yPrev;
        k[n] = static_cast<float>(y);
        xPrev = x;
        yPrev = y;
    }

    fft.forwardInPlace(lo, k);
    std::fill(k + m, k + l + 1, 0.0f);
    fft.inverseInPlace(lo, k);

    const int32_t h = l / 2;
    float sum = 0.0f;
    // A triangle fades the kernel out at both ends, and dividing by the sum restores a gain of
    // exactly 1 at zero frequency, up to rounding.
    for (int32_t i = 0; i < h; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(h);
        k[i] *= t;
        k[h + i] *= 1.0f - t;
        sum += k[i];
        sum += k[h + i];
    }
    for (int32_t i = 0; i < l; ++i) {
        k[i] /= sum;
    }
    // Swapping the halves moves the centre to index 0; otherwise the output would be shifted by
    // half the kernel.
    for (int32_t i = 0; i < h; ++i) {
        std::swap(k[i], k[h + i]);
    }

    fft.forwardInPlace(lo, k);
    if (fftOrder != o) {
        fft.inverseInPlace(o, k);
        const int32_t nn = fftSize;
        // For longer frames the kernel's second half moves to the frame's end: with m = 4,096 and
        // nn = 16,384, samples 2,048 to 4,095 go to 14,336 onwards. The copy must precede the
        // fill, which clears its source.
        std::memcpy(k + nn - m / 2, k + m / 2, sizeof(float) * static_cast<size_t>(m / 2));
        std::fill(k + m / 2, k + nn - m / 2, 0.0f);
        fft.forwardInPlace(fftOrder, k);
    }
    return true;
}

template <int Kind, int Direction>
void Emphasis<Kind, Direction>::apply(float* frame) {
    fft.forwardInPlace(fftOrder, frame);
    const float* k = kernel.data();
    // The product is a circular convolution: what the kernel spreads past one end of the frame
    // reappears at the other.
    for (int32_t b = 0; b <= halfSize; ++b) {
        const float xr = frame[2 * b];
        const float xi = frame[2 * b + 1];
        const float kr = k[2 * b];
        const float ki = k[2 * b + 1];
        frame[2 * b] = xr * kr - xi * ki;
        frame[2 * b + 1] = xi * kr + xr * ki;
    }
    fft.inverseInPlace(fftOrder, frame);
}

template <int Kind, int Direction>
bool Emphasis<Kind, Direction>::applyIfOn(float* frame, bool on, float rcMicroseconds) {
    // The negated comparison also turns away a NaN time constant; the frame is then left
    // untouched.
    if (!on || !(rcMicroseconds >= kShortestRcMicroseconds)) {
        return false;
    }
    timeConstantUs = rcMicroseconds;
    update();
    apply(frame);
    return true;
}

// The member definitions live here, so another pair of template arguments needs its own
// instantiation line to link.
template class Emphasis<1, 1>;

}  // namespace mpx
