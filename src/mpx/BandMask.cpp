/*
 * Turns a pass band in hertz into gains and multiplies a spectrum by them. design runs shape only
 * when the rate changes; shape fills the gains and sets three limits, and apply trusts those
 * limits to decide which floats to touch. mergeMax combines two masks that have both been shaped
 * already.
 */
#include "mpx/BandMask.h"

#include <algorithm>
#include <cmath>

namespace mpx {

namespace {
constexpr float kSmallestGain = 1.9073486e-6f;  // 2^-19
}

BandMask::BandMask(int32_t points, int32_t low, int32_t high, int32_t transition)
    : lowHz(low), highHz(high), transitionHz(transition), gain(static_cast<size_t>(points) + 32), p(points) {}

// A new rate rewrites the gains, so a band merged in earlier has to be merged again.
void BandMask::design(uint32_t rate) {
    if (rate == designRate) {
        return;
    }
    designRate = rate;
    shape(rate);
}

// Raises one minus the reciprocal of the transition width in bins to the power 3.5: 4 bins give
// 0.75^3.5, about 0.365. One bin or less would give 0, which the floor lifts to 0.25.
float BandMask::decayPerBin(uint32_t rate) const {
    const float f = static_cast<float>(rate) / static_cast<float>(p);
    const float q = std::max(static_cast<float>(transitionHz), f) / f;
    const float r = 1.0f / q;
    const float w = 1.0f - r;
    const double wd = w;
    return std::max(0.25f, static_cast<float>(std::sqrt(wd) * wd * wd));
}

void BandMask::shape(uint32_t rate) {
    float* g = gain.data();
    std::fill(g, g + p + 1, 1.0f);
    const float f = static_cast<float>(rate) / static_cast<float>(p);
    const uint32_t lowBin = static_cast<uint32_t>(std::floor(static_cast<float>(lowHz) / f));
    const uint32_t highBin = static_cast<uint32_t>(std::ceil(static_cast<float>(highHz) / f));
    // Both limits round towards the inside of the band: low bin 5 gives 16, high bin 100 gives
    // 200.
    unityStart = (2 * lowBin + 7) & ~7u;
    unityEnd = (2 * highBin + 2) & ~7u;
    const float lambda = decayPerBin(rate);
    const uint32_t half = static_cast<uint32_t>(p) / 2;
    if (2 * highBin <= static_cast<uint32_t>(p)) {
        uint32_t z = static_cast<uint32_t>(p);
        float v = 1.0f;
        for (uint32_t b = highBin; b <= half; ++b) {
            g[2 * b] = v;
            if (b < half) {
                g[2 * b + 1] = v;
            }
            if (v < kSmallestGain) {
                z = std::min(z, 2 * b);
                v = 0.0f;
            }
            v *= lambda;
        }
        zeroStart = (z + 7) & ~7u;
    } else {
        zeroStart = static_cast<uint32_t>(p);
    }
    // The lower walk stays inside the spectrum even for an edge above Nyquist.
    if (lowBin >= 2) {
        float v = 1.0f;
        for (int64_t b = std::min<uint32_t>(lowBin, half); b >= 0; --b) {
            g[2 * b] = v;
            if (static_cast<uint32_t>(b) < half) {
                g[2 * b + 1] = v;
            }
            if (v < kSmallestGain) {
                v = 0.0f;
            }
            v *= lambda;
        }
    }
}

void BandMask::mergeMax(const BandMask& other) {
    for (int32_t i = 0; i <= p; ++i) {
        gain[i] = std::max(gain[i], other.gain[i]);
    }
    // The earlier end is kept because the gap between separate bands is not unity: 96 to 200
    // merged with 304 to 400 stays 96 to 200.
    unityStart = std::min(unityStart, other.unityStart);
    unityEnd = std::max(std::min(unityEnd, other.unityEnd), unityStart);
    zeroStart = std::max(zeroStart, other.zeroStart);
}

void BandMask::apply(float* spectrum) const {
    const float* g = gain.data();
    const uint32_t top = static_cast<uint32_t>(p);
    const uint32_t lowEnd = std::min(unityStart, top);
    for (uint32_t i = 0; i <= lowEnd; ++i) {
        spectrum[i] *= g[i];
    }
    if (unityEnd <= zeroStart) {
        const uint32_t end = std::min(zeroStart, top);
        for (uint32_t i = unityEnd; i <= end; ++i) {
            spectrum[i] *= g[i];
        }
    }
    if (zeroStart <= top) {
        std::fill(spectrum + zeroStart, spectrum + top + 1, 0.0f);
    }
}

}  // namespace mpx
