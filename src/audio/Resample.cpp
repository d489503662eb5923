/*
 * Converts audio between sample rates by weighting the ring's frames around a fractional read
 * position with a windowed sinc. The sinc table and the window must be filled before the first
 * frame is made, and buildKernel also puts the speed back to 1, so the real rates are configured
 * after it. Writes move writePos and reads move readPos, both wrapping at the ring's size, and the
 * distance between them decides how many frames can be made.
 */
#include "audio/Resample.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr float kPi = 3.14159274f;

}  // namespace

void SincKernelTables::buildSinc() {
    for (int j = 0; j < kSincSize; ++j) {
        const float x = static_cast<float>(j - kSincCentre) * 0.00390625f;
        if (x == 0.0f) {
            sinc[j] = 1.0f;
        } else {
            const float a = kPi * x;
            sinc[j] = std::sin(a) / a;
        }
    }
}

template <int N>
void Resample<N>::configure(float inRate, float outRate) {
    // The negated comparisons also catch NaN rates, which would otherwise spread into step and
    // readPos.
    if (!(inRate > 0.0f) || !(outRate > 0.0f)) {
        cutoff = 1.0f;
        step = 1.0f;
        return;
    }
    const float factor = outRate / inRate;
    // Going from 48000 to 44100 gives cutoff 0.91875, which widens the sinc to filter out what the
    // lower rate cannot hold, and step about 1.088.
    cutoff = std::min(1.0f, factor);
    step = std::max(0.001f, 1.0f / factor);
}

template <int N>
void Resample<N>::buildKernel(int32_t zeroCrossings, float rate) {
    configure(rate, rate);
    // Equal rates leave cutoff at 1, so this is zeroCrossings itself, capped so that the 2h + 1
    // taps (at most 1023) fit the window.
    halfLength = std::min(static_cast<int32_t>(static_cast<float>(zeroCrossings) / cutoff + 0.5f), kMaxHalfLength);
    readPos = 0.0;
    writePos = 0;
    const int h = halfLength;
    for (int j = 0; j <= 2 * h; ++j) {
        // Dividing by h + 1 keeps the outermost taps slightly above zero.
        const float distance = static_cast<float>(std::abs(j - h)) / static_cast<float>(h + 1);
        tables->window[j] = 0.5f - 0.5f * std::cos(kPi * (1.0f - distance));
    }
}

template <int N>
void Resample<N>::write(const float* frames, int count) {
    for (int i = 0; i < count; ++i) {
        float* slot = ring[(writePos + i) & kRingMask];
        for (int c = 0; c < N; ++c) {
            slot[c] = frames[i * N + c];
        }
    }
    writePos = (writePos + count) & kRingMask;
}

template <int N>
void Resample<N>::writeMono(const float* samples, int count) {
    const int first = std::min(kRingSize - writePos, count);
    for (int i = 0; i < first; ++i) {
        ring[writePos + i][0] = samples[i];
    }
    for (int i = first; i < count; ++i) {
        ring[i - first][0] = samples[i];
    }
    writePos = (writePos + count) & kRingMask;
}

template <int N>
double Resample<N>::backlog() const {
    double b = static_cast<double>(writePos) - readPos - static_cast<double>(halfLength);
    // Brings a wrapped difference back: writePos 100, readPos 32700 and halfLength 16 give -32616,
    // which becomes 152.
    if (b < -16384.0) {
        b += 32768.0;
    }
    if (b > 16384.0) {
        b -= 32768.0;
    }
    return b;
}

template <int N>
template <int C>
void Resample<N>::frameAt(float (&sums)[C]) {
    const int h = halfLength;
    const int p = static_cast<int>(readPos);
    float x = (static_cast<float>(-h) - static_cast<float>(readPos) + static_cast<float>(p)) * cutoff;
    float weightSum = 0.0f;
    for (int c = 0; c < C; ++c) {
        sums[c] = 0.0f;
    }
    const float* window = tables->window;
    const float* sinc = tables->sinc;
    for (int k = 0; k <= 2 * h; ++k) {
        const float t = x * static_cast<float>(SincKernelTables::kPointsPerUnit) +
                        static_cast<float>(SincKernelTables::kSincCentre);
        const int i = static_cast<int>(t);
        const float f = t - static_cast<float>(i);
        const float s = (1.0f - f) * sinc[i] + f * sinc[i + 1];
        const float weight = s * window[k];
        weightSum += weight;
        // The mask also wraps negative indexes: -13 becomes 32755.
        const float* tap = ring[(p - h + k) & kRingMask];
        for (int c = 0; c < C; ++c) {
            sums[c] += weight * tap[c];
        }
        x += cutoff;
    }
    for (int c = 0; c < C; ++c) {
        // Weights that cancel out give silence rather than a NaN on the card.
        sums[c] = weightSum != 0.0f ? sums[c] / weightSum : 0.0f;
    }
    readPos += static_cast<double>(step);
    if (readPos >= static_cast<double>(kRingSize)) {
        readPos -= static_cast<double>(kRingSize);
    }
}

template <int N>
float Resample<N>::nextSample() {
    float sums[1];
    frameAt<1>(sums);
    return sums[0];
}

template <int N>
template <typename Make>
int Resample<N>::produce(int count, Make&& make) {
    if (count <= 0) {
        return 0;
    }
    const int available = (writePos - static_cast<int>(readPos) - halfLength) & kRingMask;
    int certain = static_cast<int>(static_cast<float>(available) / step) - 1;
    certain = std::clamp(certain, 0, count);
    int q = 0;
    // The newest tap lies halfLength ahead, so the distance must exceed it. With writePos 1000,
    // readPos 0, halfLength 16 and step 2, 491 frames are certain, one more passes at 982, and 984
    // stops.
    while (q < certain || (q < count && ((writePos - static_cast<int>(readPos)) & kRingMask) > halfLength)) {
        make(q);
        ++q;
    }
    return q;
}

template <int N>
int Resample<N>::read(float* out, int count) {
    return produce(count, [&](int q) {
        float sums[N];
        frameAt<N>(sums);
        for (int c = 0; c < N; ++c) {
            out[q * N + c] = sums[c];
        }
    });
}

template <int N>
int Resample<N>::readMono(float* out, int count) {
    return produce(count, [&](int q) { out[q] = nextSample(); });
}

// The template bodies are visible only here, so another channel count needs its own line.
template class Resample<1>;
template class Resample<2>;
