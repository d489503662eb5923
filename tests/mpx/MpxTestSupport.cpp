#include "MpxTestSupport.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "fft/Fft.h"

namespace mpxtest {

namespace {

class FftEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(fftInitAllOrders()); }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new FftEnvironment);

}  // namespace

Tone measureTone(const float* x, size_t n, double frequency, double rate) {
    std::vector<double> in(n);
    double wsum = 0.0;
    const double pi = 3.14159265358979323846;
    for (size_t i = 0; i < n; ++i) {
        const double t = 2.0 * pi * (static_cast<double>(i) + 0.5) / static_cast<double>(n);
        const double w = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
        wsum += w;
        in[i] = x[i] * w;
    }
    std::vector<fftw_complex> out(n / 2 + 1);
    fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), in.data(), out.data(), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    const size_t bin = static_cast<size_t>(std::lround(frequency * static_cast<double>(n) / rate));
    const double re = out[bin][0];
    const double im = out[bin][1];
    // The window is symmetric and the tone sits on a bin, so the bin's phase is the cosine phase at sample 0.
    return Tone{2.0 * std::sqrt(re * re + im * im) / wsum, std::atan2(im, re)};
}

void referenceGate(float shrink, float floorThreshold, float floorFactor, float* spectrum, int32_t blockLength,
                   int32_t pass, float* ref, SonmarixInstanceConfig*, void*) {
    // Floors are kept in the imaginary slot's twin array: the bin's real slot of ref after pass 0.
    static thread_local std::vector<float> floors;
    const int32_t bins = blockLength / 2 + 1;
    if (pass == 0) {
        floors.assign(static_cast<size_t>(bins), 0.0f);
        for (int32_t k = 0; k < bins; ++k) {
            const float re = ref[2 * k];
            const float im = ref[2 * k + 1];
            const float m = std::sqrt(re * re + im * im) + 1e-10f;
            const float floor = m * std::min(1.0f, floorFactor * std::max(0.0f, (m - floorThreshold) / m));
            const float g = std::min(1.0f, std::max(floor, m - shrink) / m);
            spectrum[2 * k] = re * g;
            spectrum[2 * k + 1] = im * g;
            floors[static_cast<size_t>(k)] = floor;
        }
        return;
    }
    for (int32_t k = 1; k < bins; ++k) {
        const float re = spectrum[2 * k];
        const float im = spectrum[2 * k + 1];
        const float m = std::sqrt(re * re + im * im) + 1e-10f;
        const float g = std::min(1.0f, std::max(floors[static_cast<size_t>(k)], m - shrink) / m);
        spectrum[2 * k] = re * g;
        spectrum[2 * k + 1] = im * g;
    }
}

const uint16_t kRdsOffsets[5] = {0x0FC, 0x198, 0x168, 0x1B4, 0x350};

uint16_t rdsCheckword(uint16_t info, int offset) {
    // g(x) = x^10 + x^8 + x^7 + x^5 + x^4 + x^3 + 1
    uint32_t reg = static_cast<uint32_t>(info) << 10;
    for (int bit = 25; bit >= 10; --bit) {
        if (reg & (1u << bit)) {
            reg ^= 0x5B9u << (bit - 10);
        }
    }
    return static_cast<uint16_t>((reg & 0x3FF) ^ kRdsOffsets[offset]);
}

mpx::RdsSection RdsEncoderClock::next(uint64_t blockStart, uint32_t count) {
    // Bit k spans k * 3,072/19 to (k + 1) * 3,072/19 samples; a block carries the bits that end inside
    // it and reports the distance from its end back to the last bit boundary.
    const double period = 3072.0 / 19.0;
    const double end = static_cast<double>(blockStart + count);
    mpx::RdsSection s;
    while (nextBit < stream.size() && static_cast<double>(nextBit + 1) * period <= end && s.bitCount < 63) {
        s.bits |= static_cast<uint64_t>(stream[nextBit] & 1) << s.bitCount;
        ++s.bitCount;
        ++nextBit;
    }
    // The boundary that ends the last bit carried (the next bit's leading boundary) lies at or before
    // the block's end when the clock is running; the distance back, in bit periods.
    const double lastBoundary = std::floor(end / period) * period;
    const double back = (end - lastBoundary) / period;  // [0, 1)
    // Encode `back` as phase (mod 0.5) plus half-bit flags: back = (phase mod 0.5) + A/2 + B/2 with B = 0.
    const bool half = back >= 0.5;
    s.halfBitFlag1 = half;
    s.halfBitFlag2 = false;
    s.phase = static_cast<float>(half ? back - 0.5 : back);
    // A half-bit shift of the reference inverts the biphase symbols; the regenerator undoes it.
    if (half) {
        s.bits ^= s.bitCount >= 64 ? ~0ull : ((1ull << s.bitCount) - 1);
    }
    return s;
}

}  // namespace mpxtest
