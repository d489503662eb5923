/*
 * Produces test-signal samples one call at a time. nextSample picks a frequency from the signal
 * kind, advances phase by frequency / r, then shapes that phase as a square, a sawtooth or a sine.
 * The phase is a position in turns shared by every kind, so a change of kind goes on from the same
 * point. The settings are read through the pointer on each sample, so they must outlive this
 * object, and an edit acts on the next sample.
 */
#include "mpx/Calibrate.h"

#include <algorithm>
#include <cmath>

namespace mpx {

namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kHalfPi = 1.5707964f;
constexpr float kFourOverPi = 1.2732395f;

float fixedFrequency(int32_t kind, float free) {
    switch (kind) {
        case 3:
            return 400.0f;
        case 4:
            return 5023.11f;
        case 5:
            return 6360.78f;
        case 6:
            return 8665.62f;
        case 7:
            return 13587.0f;
        case 8:
            return 31189.4f;
        default:
            return free;
    }
}

}  // namespace

Calibrate::Calibrate(const CalibrateSettings* s) : settings(s) { reset(); }

void Calibrate::reset() {
    // A ratio of exactly 1 marks a fresh sweep: the next sweep sample is still 400 Hz, and only
    // then is the rising ratio set.
    Audio::reset();
    sweepFrequency = 400.0f;
    sweepRatio = 1.0f;
}

float squareSeries(float theta, float s, int32_t n) {
    // The sum starts at the third harmonic because s is the fundamental. For n = 10, m is 4:
    // harmonics 3, 5, 7 and 9 with linear weights 0.8, 0.6, 0.4 and 0.2, squared here since n <=
    // 50. Below n = 4 only s is returned.
    const int32_t m = (n - 2) / 2;
    const float twoOverN = 2.0f / static_cast<float>(n);
    const bool squared = n <= 50;
    float sum = 0.0f;
    for (int32_t j = 0; j < m; ++j) {
        const float h = static_cast<float>(3 + 2 * j);
        const float w = 1.0f - static_cast<float>(j + 1) * twoOverN;
        const float g = squared ? w * w : w;
        sum += g * std::sin(h * theta) / h;
    }
    return s + sum;
}

float Calibrate::square(float r, float f0, float d, bool hard) const {
    if (!hard && d < 0.002f) {
        const float p = phase;
        float v;
        // Each edge is a quarter sine 0.025 turns wide on either side of the zero crossing; at p =
        // 0.0125 the value is sin(π/4), about 23,170.
        if (p < 0.025f) {
            v = 32767.0f * std::sin((kTwoPi * p / 0.025f) * 0.25f);
        } else if (p > 0.475f && p < 0.525f) {
            v = 32767.0f * std::sin((kTwoPi * (0.5f - p) / 0.025f) * 0.25f);
        } else if (p > 0.975f) {
            v = 32767.0f * std::sin((kTwoPi * (p - 1.0f) / 0.025f) * 0.25f);
        } else {
            v = p < 0.5f ? 32767.0f : -32768.0f;
        }
        return v;
    }
    const float theta = kTwoPi * phase;
    const float s = std::sin(theta);
    // n bounds the harmonics below half the sample rate: 192,000 and 1,000 Hz give n = 96 and a
    // highest harmonic of 95.
    int32_t n = static_cast<int32_t>(r / std::max(0.01f, f0)) / 2;
    n = std::min(n, 5000);
    float value;
    if (hard && d < 5.6689343e-5f) {
        value = s < 0.0f ? -1.0f : 1.0f;
    } else {
        const float log2n = static_cast<float>(std::log(static_cast<double>(n)) / std::log(2.0));
        // The series is summed only while |s| <= t; beyond that the plateau is taken as flat. n =
        // 32 gives t = 1, so it is summed everywhere, while n = 1,024 reaches the lower bound of
        // 0.025.
        const float t = std::max(0.025f, std::min(1.0f, 2.0f * (1.0f - log2n / 10.0f)));
        if (s < -t) {
            value = -1.0f;
        } else if (s > t) {
            value = 1.0f;
        } else {
            value = squareSeries(theta, s, n);
        }
    }
    return 32767.0f * std::max(-1.0f, std::min(1.0f, kFourOverPi * value));
}

float Calibrate::sawtooth(int32_t kind) const {
    const float a = negativeLevel;
    const float b = positiveLevel;
    const float w = 0.03333333f;
    // The first tenth of the cycle maps to p = 0 and therefore to silence; the ramp uses the rest.
    const float p = std::max(0.0f, (phase - 0.1f) / 0.9f);
    // Kind 9 places the jump so that the ramp's ends match both levels: a = 1, b = 0.5 give c =
    // 1/3 and span = 1.5, hence +0.5 and -1. Kind 10 stays symmetric and is clipped at each level.
    const float c = kind == 9 ? b / (a + b) : 0.5f;
    const float span = kind == 9 ? a + b : 2.0f * std::max(a, b);
    const float q = p > c ? p - 1.0f : p;
    float y = q;
    // Both blends reach v = 1 at the jump, where cos(π/2) is zero, so the two sides meet near zero
    // instead of stepping.
    if (q > c - w) {
        const float u = (c - q) / w;
        const float v = (1.0f - u) * (1.0f - u);
        y = q * (1.0f - v) + c * std::cos(kHalfPi * v) * v;
    } else if (q < c - 0.9666667f) {
        const float u = ((c - 0.9666667f) - q) / w;
        const float v = u * u;
        y = q * (1.0f - v) + (c - 1.0f) * std::cos(kHalfPi * v) * v;
    }
    return std::max(-32767.0f * a, std::min(32767.0f * b, 1.0280299f * (32767.0f * span * y)));
}

float Calibrate::nextSample(float r) {
    const int32_t kind = settings->signalKind;
    const float f0 = settings->frequency;
    float frequency = fixedFrequency(kind, f0);
    if (kind == 11 || kind == 12) {
        const float k = kind == 11 ? 512.0f : 64.0f;
        const float low = kind == 11 ? 30.0f : 10.0f;
        const float high = kind == 11 ? 60000.0f : 80000.0f;
        // Equivalent to multiplying f + k by the ratio, so the sweep is nearly linear well below k
        // and logarithmic well above it. The ratio flips only after a limit is passed.
        const float f = k * (sweepRatio - 1.0f) + sweepRatio * sweepFrequency;
        sweepFrequency = f;
        if (f < low || sweepRatio == 1.0f) {
            sweepRatio = 1.0f + 0.5f / r;
        } else if (f > high) {
            sweepRatio = 1.0f / (1.0f + 0.5f / r);
        }
        frequency = f;
    }
    const float d = frequency / r;
    phase += d;
    if (phase > 1.0f) {
        phase -= 1.0f;
    }
    // From 0.025 turns per sample upwards, 4,800 Hz at a rate of 192,000, a square falls through
    // to the plain sine.
    if ((kind == 1 || kind == 2) && d < 0.025f) {
        return square(r, f0, d, kind == 2);
    }
    if (kind == 9 || kind == 10) {
        return sawtooth(kind);
    }
    return 32767.0f * std::sin(kTwoPi * phase);
}

}  // namespace mpx
