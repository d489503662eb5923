/*
 * Filters one block through its spectrum: forward transform, band weights, inverse transform. When
 * step sizes are given, a quarter-rate copy is first refined by five rounds that alternate between
 * shrinking bins and returning to the quantisation cells, and its spectrum replaces the low bins
 * of the full one. The member arrays are scratch space overwritten by each call, so one object
 * cannot serve two calls at once.
 */
#include "mpx/ChannelFilter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "mpx/MultiplexKernels.h"

namespace mpx {

// The mask is declared ahead of nf and so is sized from fftOrder; the arrays come after nf and m
// and may use them. Their spare floats hold the last bin, as an N-point spectrum takes N + 2
// floats.
ChannelFilter::ChannelFilter(SonmarixInstanceConfig* cfg, int32_t fftOrder, uint32_t mpxRate, FftWork& work)
    : bandMask(1 << fftOrder, 0, 16500, 500), config(cfg), order(fftOrder), nf(1 << fftOrder), m(nf / 4), fft(work),
      fullSpectrum(static_cast<size_t>(nf) + 32), workSpectrum(static_cast<size_t>(m) + 16),
      refSpectrum(static_cast<size_t>(m) + 16), refinedBlock(static_cast<size_t>(m) + 16),
      stepSpectrum(static_cast<size_t>(nf) + 32) {
    bandMask.design(mpxRate);
}

void ChannelFilter::process(float* samples, float* stepSizes, float strength, float cellWidth, float floorGain,
                            int32_t weightPasses) {
    float* full = fullSpectrum.data();
    fft.forward(order, samples, full);
    if (stepSizes != nullptr) {
        const int32_t quarter = order - 2;
        float* ref = refSpectrum.data();
        float* work = workSpectrum.data();
        float* refined = refinedBlock.data();
        fft.forward(order, stepSizes, stepSpectrum.data());
        // The quarter-rate blocks carry four times the amplitude of the band they keep.
        fft.inverse(quarter, full, samples);
        fft.inverse(quarter, stepSpectrum.data(), stepSizes);

        // 17 to 18 kHz low-pass at the quarter rate.
        fft.forward(quarter, samples, ref);
        const float mf = static_cast<float>(m);
        // m stands for 48 kHz here. With m = 4,096 the slope starts at bin 1,451 and ends before
        // 1,536, with gains from 85/86 down to 1/86.
        const int32_t y = static_cast<int32_t>(17.0f / 48.0f * mf + 0.5f);
        const int32_t wEnd = static_cast<int32_t>(0.375f * mf + 0.5f);
        if (y < wEnd) {
            const float span = static_cast<float>(wEnd - y + 1);
            for (int32_t i = 0; i < wEnd - y; ++i) {
                const float g = 1.0f - static_cast<float>(i + 1) / span;
                ref[2 * (y + i)] *= g;
                ref[2 * (y + i) + 1] *= g;
            }
        }
        if (2 * wEnd <= m) {
            std::fill(ref + 2 * wEnd, ref + m + 1, 0.0f);
        }
        fft.inverse(quarter, ref, samples);

        // Mid and treble magnitude sums decide how much the threshold rises for bright programme.
        auto magnitude = [ref](int32_t k) { return std::sqrt(ref[2 * k] * ref[2 * k] + ref[2 * k + 1] * ref[2 * k + 1]); };
        // On the same scale these bounds are 400 Hz, 4 kHz, 6 kHz and 16 kHz. Both sums start at 1
        // so that silence still gives a finite quotient.
        const int32_t a = static_cast<int32_t>(mf / 120.0f + 0.5f);
        const int32_t b = static_cast<int32_t>(mf / 12.0f + 0.5f);
        const int32_t c = static_cast<int32_t>(mf / 8.0f + 0.5f);
        const int32_t d = static_cast<int32_t>(mf / 3.0f + 0.5f);
        float low = 1.0f;
        for (int32_t k = a; k < b; ++k) {
            low += magnitude(k);
        }
        float high = 1.0f;
        for (int32_t i = 0; i < d - c; ++i) {
            high += magnitude(c + i) * static_cast<float>(i + 1) / static_cast<float>(d - c);
        }
        float energy = 0.0f;
        for (int32_t i = 0; i < m; ++i) {
            stepSizes[i] = std::max(0.0f, stepSizes[i]);
            energy += stepSizes[i] * stepSizes[i];
        }
        // Treble has no effect until 1.1 * high exceeds low, and raises the threshold by 25 % at
        // most. high / low = 2 gives q = 1.2, t = 0.4 and a factor of 1.1.
        const float q = std::max(0.0f, 1.1f * high / low - 1.0f);
        const float t = std::min(1.0f, q / 3.0f);
        const float thr = 12.0f * strength * (1.0f + 0.25f * t) * std::sqrt(energy / mf);
        const float floorFactor = 1.0f + floorGain;
        // This equals thr * (2 - 1 / floorFactor): thr itself at a floorGain of 0, and 1.5 * thr
        // at 1.
        const float floorThreshold = (2.0f * thr * floorFactor - thr) / floorFactor;
        const float halfWidth = 0.4f * cellWidth;

        float shrink = thr;
        // samples, stepSizes and halfWidth stay the same in every round, so the cells do not drift
        // while the shrink falls from thr to thr / 16. Round 0 starts from ref, later ones from
        // the spectrum of the last refined block.
        for (int32_t p = 0; p < 5; ++p) {
            if (p > 0) {
                fft.forward(quarter, refined, work);
            }
            if (gainStage != nullptr) {
                gainStage(shrink, floorThreshold, floorFactor, work, m, p, ref, config, gainContext);
            } else if (p == 0) {
                std::memcpy(work, ref, sizeof(float) * static_cast<size_t>(m + 2));
            }
            fft.inverseInPlace(quarter, work);
            multiplexKernels().project(samples, stepSizes, work, halfWidth, refined, m);
            shrink *= 0.5f;
        }
        // A quarter as many samples at four times the amplitude give bins on the scale of full, so
        // they replace its low bins without rescaling.
        fft.forward(quarter, refined, full);
    }
    for (int32_t pass = 0; pass < weightPasses; ++pass) {
        bandMask.apply(full);
    }
    // After a refinement samples still holds quarter-rate data in its first m entries; this
    // rewrites the whole block.
    fft.inverse(order, full, samples);
}

}  // namespace mpx
