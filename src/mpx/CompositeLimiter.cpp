/*
 * Limits a frame in two stages: corrections subtracted at four times the rate, then a smoothed
 * gain reduction at the multiplex rate. c4 and f4 hold the interpolated multiplex and its fixed
 * part, and low holds the lower bins of c4's spectrum. Every correction taken from c4 must also be
 * taken from low, because the output is built from low alone. The work arrays are refilled on each
 * call, while the edge shape, release weights and masks are set once in the constructor.
 */
#include "mpx/CompositeLimiter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "mpx/MultiplexKernels.h"

namespace mpx {

namespace {

// Rounds up to the next power of two (3,000 gives 12), so the transform orders match the arrays
// only if frameLength is itself a power of two.
int32_t log2Of(int32_t v) {
    int32_t o = 0;
    while ((1 << o) < v) {
        ++o;
    }
    return o;
}

inline float clampTo(float x, float a) { return std::max(-a, std::min(a, x)); }

// Raised-cosine weights 0.5 * (1 + cos(πt / 4)) for distances t = 0 to 3.
constexpr float kSpread[4] = {1.0f, 0.85355339f, 0.5f, 0.14644661f};

}  // namespace

CompositeLimiter::CompositeLimiter(int32_t frameLength, uint32_t mpxRate, FftWork& work)
    : limitShape(static_cast<size_t>(frameLength) * 4 + 32), releaseWeight(frameLength), n(frameLength),
      u(frameLength * 4), order(log2Of(frameLength)), order4(log2Of(frameLength) + 2), fft(work),
      stereoMask(frameLength * 4, 0, 16500, 150), monoMask(frameLength * 4, 0, 16500, 150),
      correction(static_cast<size_t>(u) + 32), correctionSpectrum(static_cast<size_t>(u) + 32), reduction(frameLength),
      overshoot(static_cast<size_t>(u) + 32), composite4x(static_cast<size_t>(u) + 32),
      fixed4x(static_cast<size_t>(u) + 32), upsampleSpectrum(static_cast<size_t>(u) + 32), programme(frameLength),
      programmePower(static_cast<size_t>(frameLength) / 2), decimationSpectrum(static_cast<size_t>(frameLength) + 32) {
    float* w = limitShape.data();
    std::fill(w, w + u + 32, 1.0f);
    const double pi = 3.14159265358979323846;
    // Each ramp covers 2,048 samples at the 4x rate, 512 at the multiplex rate, so u must be at
    // least 2,048 for the writes to stay inside the frame.
    for (int32_t j = 0; j < 2048; ++j) {
        const float v = static_cast<float>(0.5 * (1.0 - std::cos(pi * (j + 0.5) / 2048.0)));
        w[j] = v;
        w[u - 1 - j] = v;
    }
    for (int32_t k = 0; k < n; ++k) {
        // Index 4k + 2 stands for the four fine samples of k. Where the shape is 0.5 the weight is
        // 4 and the reduction releases four times as fast; in the middle of the frame it is 1.
        const float s = w[4 * k + 2];
        releaseWeight[k] = 1.0f / (s * s);
    }
    const uint32_t rate4 = 4 * mpxRate;
    stereoMask.design(rate4);
    monoMask.design(rate4);
    if (rate4 != 0) {
        // The second band is 38 kHz ± 16.5 kHz; without it the correction could not act on the
        // stereo difference signal.
        BandMask upper(u, 21500, 54500, 150);
        upper.shape(rate4);
        stereoMask.mergeMax(upper);
    }
}

void CompositeLimiter::clipResidue(float* out, float level) const {
    multiplexKernels().clipResidue(composite4x.data(), limitShape.data(), level, out, u);
}

void CompositeLimiter::process(float* composite, const float* fixedPart, float level, bool maskedClipping,
                               bool singleChannel) {
    float* c4 = composite4x.data();
    float* f4 = fixed4x.data();
    float* up = upsampleSpectrum.data();
    float* corr = correction.data();
    float* spec = correctionSpectrum.data();
    const float* w = limitShape.data();
    const float* h = releaseWeight.data();
    float* red = reduction.data();

    for (int32_t i = 0; i < n; ++i) {
        programme[i] = composite[i] - fixedPart[i];
        // The inverse transform is four times as long as the forward one, so the factor 4 keeps
        // the interpolated signal at its true amplitude, comparable with level.
        c4[i] = 4.0f * composite[i];
        f4[i] = 4.0f * fixedPart[i];
    }
    // 4x interpolation: the short spectrum becomes the low bins of the long one.
    float* low = decimationSpectrum.data();
    // The short transform fills only the first n + 2 floats, so the higher bins must be cleared
    // before each interpolation.
    std::fill(up + n, up + u + 1, 0.0f);
    fft.forward(order, c4, up);
    std::memcpy(low, up, sizeof(float) * static_cast<size_t>(n + 2));
    fft.inverse(order4, up, c4);
    std::fill(up + n, up + u + 1, 0.0f);
    fft.forward(order, f4, up);
    fft.inverse(order4, up, f4);

    if (maskedClipping) {
        fft.forward(order, programme.data(), up);
        const int32_t bins = n / 2;
        for (int32_t k = 0; k < bins; ++k) {
            const float re = up[2 * k];
            const float im = up[2 * k + 1];
            programmePower[k] = (1e-9f + re * re) + im * im;
        }
        for (int32_t p = 0; p < 3; ++p) {
            clipResidue(corr, level);
            fft.forward(order4, corr, spec);
            const float passes = static_cast<float>(p + 1);
            for (int32_t k = 0; k < bins; ++k) {
                const float re = spec[2 * k];
                const float im = spec[2 * k + 1];
                const float q = (1e-9f + re * re) + im * im;
                // Caps the residue's power in each bin at one, two, then three times the
                // programme's. With q = 400 and a cap of 100 the gain is 0.5; below the cap it is
                // 1. The 1e-9 keeps the division finite in empty bins.
                const float g = std::sqrt(std::min(q, passes * programmePower[k]) / q);
                spec[2 * k] = re * g;
                spec[2 * k + 1] = im * g;
            }
            // Clearing everything from bin n / 2 upwards keeps the correction within the bins that
            // low can follow.
            std::fill(spec + n, spec + u + 2, 0.0f);
            fft.inverse(order4, spec, corr);
            const float f = p == 0 ? 1.0f : (p == 1 ? 1.41421356f : 2.0f);
            for (int32_t j = 0; j < u; ++j) {
                // Taking the same amount from both arrays leaves their difference, the programme
                // part, unchanged.
                c4[j] -= f * corr[j];
                f4[j] -= f * corr[j];
            }
            for (int32_t i = 0; i < n + 2; ++i) {
                low[i] -= f * spec[i];
            }
        }
    }

    // Overshoot, spread to its neighbours so that the band-limited correction still covers the peak.
    float* over = overshoot.data();
    clipResidue(over, level);
    std::memcpy(corr, over, sizeof(float) * static_cast<size_t>(u));
    // The bounds keep j - 3 and j + 3 inside the frame. Peaks are read from over and written to
    // corr, so a spread value is never spread again: a lone 100 becomes about 15, 50, 85, 100, 85,
    // 50, 15.
    for (int32_t j = 3; j <= u - 4; ++j) {
        const float x = over[j];
        if (x > 0.0f) {
            for (int32_t t = -3; t <= 3; ++t) {
                corr[j + t] = std::max(corr[j + t], kSpread[t < 0 ? -t : t] * x);
            }
        } else if (x < 0.0f) {
            for (int32_t t = -3; t <= 3; ++t) {
                corr[j + t] = std::min(corr[j + t], kSpread[t < 0 ? -t : t] * x);
            }
        }
    }
    fft.forward(order4, corr, spec);
    mask(singleChannel).apply(spec);
    fft.inverse(order4, spec, corr);
    for (int32_t i = 0; i < n + 2; ++i) {
        low[i] -= spec[i];
    }

    // The overshoot is spent: its array takes the demand of every 4x sample.
    multiplexKernels().subtractAndMeasure(c4, f4, corr, w, level, over, u);
    for (int32_t i = 0; i < n; ++i) {
        float r = 0.0f;
        for (int32_t j = 4 * i; j < 4 * i + 4; ++j) {
            // The largest demand of the four fine samples counts, so a peak between two output
            // samples is still covered.
            r = std::max(r, over[j]);
        }
        red[i] = r;
    }
    // Decimation: bins 0 .. N/2 of the corrected 4x multiplex back to the multiplex rate.
    low[n + 1] = 0.0f;
    fft.inverse(order, low, composite);

    // In the middle of the frame a reduction of 0.1 fades over 640 samples. The second pass runs
    // backwards over the first one's result, so the gain also comes down gradually ahead of a
    // peak.
    const float release = 1.0f / 6400.0f;
    float prev = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
        red[i] = std::max(red[i], prev);
        prev = red[i] - release * h[i];
    }
    prev = 0.0f;
    for (int32_t i = n - 1; i >= 0; --i) {
        red[i] = std::max(red[i], prev);
        prev = red[i] - release * h[i];
    }
    red[n - 1] = red[n - 2];
    red[0] = red[1];
    for (int32_t i = 0; i < n; ++i) {
        // The factor 0.25 undoes the scale low has carried since the interpolation. With a fixed
        // part of 0.1, a rescaled composite of 1.1 and a reduction of 0.2, the output is 0.1 + 0.8
        // * 1.0 = 0.9.
        composite[i] = fixedPart[i] + (1.0f - red[i]) * (0.25f * composite[i] - fixedPart[i]);
    }
}

}  // namespace mpx
