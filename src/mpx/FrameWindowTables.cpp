#include "mpx/FrameWindowTables.h"

#include <algorithm>
#include <cmath>

namespace mpx {

namespace {

// The raised cosine to the power 1.71 sampled at odd multiples of pi/(4H), with a floor that keeps the
// later divisions finite.
float shaping(int32_t k, float s) {
    const float x = static_cast<float>(2 * k + 1) * s;
    const float c = static_cast<float>(std::cos(static_cast<double>(x)));
    const float t = 0.5f - 0.5f * c;
    return std::max(std::pow(t, 1.71f), 1e-13f);
}

}  // namespace

float FrameWindowTables::normaliser(int32_t h) {
    // The values of the shaping formula on either side of the middle of a half-taper; the three sets in
    // use are given exactly so that every owner agrees to the last bit.
    switch (h) {
        case 256:
            return 0.61132365f;
        case 512:
            return 0.61132103f;
        case 1024:
            return 0.61132038f;
        default:
            break;
    }
    const double pi = 3.14159265358979323846;
    const double d = pi / (4.0 * h);
    auto g = [](double x) { return std::pow(0.5 - 0.5 * std::cos(x), 1.71); };
    return static_cast<float>(g(pi / 2 - d) + g(pi / 2 + d));
}

FrameWindowTables::FrameWindowTables(int32_t frameLength, int32_t taperLength)
    : analysisWindow(frameLength), synthesisWindow(frameLength), inverseCrossfade(frameLength),
      n(frameLength), t(taperLength) {
    const int32_t h = t / 2;
    float* a = analysisWindow.data();
    float* c = synthesisWindow.data();
    std::fill(a, a + n, 1.0f);
    std::fill(c, c + n, 1.0f);
    const double piOverT = 3.14159265358979323846 / static_cast<double>(t);
    for (int32_t j = 0; j < t; ++j) {
        const float v = static_cast<float>(0.5 * (1.0 - std::cos((j + 0.5) * piOverT)));
        a[j] = v;
        a[n - 1 - j] = v;
    }
    const float s = static_cast<float>(3.14159265358979323846 / (4.0 * h));
    const float nu = normaliser(h);
    for (int32_t i = 0; i < h; ++i) {
        c[i] = shaping(i, s) / nu;
        c[n - h + i] = shaping(3 * h + i, s) / nu;
    }
    for (int32_t i = 0; i < h; ++i) {
        c[h + i] = 1.0f - c[n - h + i];
        c[n - 2 * h + i] = 1.0f - c[i];
    }
    for (int32_t i = 0; i < n; ++i) {
        c[i] = c[i] / a[i];
        inverseCrossfade[i] = 1.0f / std::max(a[i] * c[i], 1e-5f);
    }
}

void applyFrameEnds(float* frame, const float* window, int32_t frameLength, int32_t taperLength) {
    for (int32_t i = 0; i < taperLength; ++i) {
        frame[i] *= window[i];
    }
    for (int32_t i = frameLength - taperLength; i < frameLength; ++i) {
        frame[i] *= window[i];
    }
}

}  // namespace mpx
