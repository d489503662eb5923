#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "AudioTestSupport.h"
#include "audio/GpsSynchronisedOutput.h"
#include "fft/Fft.h"

namespace gpstest {

// A stream for the output to feed: two channels, no device.
class FakeDuplexStream final : public AudioCallbackProvider {
public:
    explicit FakeDuplexStream(uint32_t rate) : AudioCallbackProvider(2, rate) {}
};

// The player stand-in: sample ts carries a ramp that crosses zero (rising) at every marked sample
// base + k x period, so the output shows where a marked sample was played.
class RampSource final : public MpxSampleSource {
public:
    RampSource(int64_t base, int64_t period) : base(base), period(period) {}
    int64_t getSamples(float* out, int count) override {
        largest = std::max(largest, count);
        if (readsBeforeJump > 0) {
            readsBeforeJump -= std::min<int64_t>(readsBeforeJump, count);
            if (readsBeforeJump == 0) {
                readsBeforeJump = -1;
            }
        } else if (pendingJump != 0) {
            next += pendingJump;
            pendingJump = 0;
            ++placements;
        }
        const int64_t first = next;
        for (int i = 0; i < count; ++i) {
            int64_t k = (next - base + period / 2) % period;
            if (k < 0) {
                k += period;
            }
            out[i] = static_cast<float>(static_cast<double>(k) / static_cast<double>(period) - 0.5);
            ++next;
        }
        return first;
    }
    double getStreamSpeed() const override { return -1.0; }
    uint32_t getFill() const override { return 96000; }
    int32_t bufferSampleRate() const override { return 192000; }
    void setFillControl(bool on) override { fillControl = on; }
    // The ramp itself stands in for the samples that played: their places are what is judged.
    void standInForPlayed(uint32_t samples) override { next -= samples; }
    uint32_t readerPlacements() const override { return placements; }
    // The buffer places its reader anew at the next read (a card back after more than the buffer covers).
    void placeReader(int64_t jump) { pendingJump = jump; }
    // ... or at the first read after `samples` more were read (the reader passing over the stream the
    // writer overwrote while the card was away).
    void placeReaderAfter(int64_t jump, int64_t samples) {
        pendingJump = jump;
        readsBeforeJump = samples;
    }

    int64_t base;
    int64_t period;
    int64_t next = 0;
    int largest = 0;
    uint32_t placements = 0;
    int64_t pendingJump = 0;
    int64_t readsBeforeJump = 0;
    bool fillControl = true;
};

// A smooth (raised-cosine, 8-sample) rising edge at x = 0 crossing half height exactly there.
inline double edge(double x) {
    constexpr double kHalfWidth = 4.0;
    if (x <= -kHalfWidth) {
        return 0.0;
    }
    if (x >= kHalfWidth) {
        return 1.0;
    }
    return 0.5 * (1.0 + std::sin(M_PI * x / (2.0 * kHalfWidth)));
}

// A pulse of the given height and width (frames) whose rising edge crosses half height at start.
inline double pulse(double frame, double start, double width, double height) {
    return height * (edge(frame - start) - edge(frame - start - width));
}

inline void initFft() {
    static const bool ok = fftInitAllOrders();
    ASSERT_TRUE(ok);
}

}  // namespace gpstest
