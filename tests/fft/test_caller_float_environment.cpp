// The caller's floating-point environment around the FFT's entry points: rounding, flush-to-zero,
// denormals-are-zero, the exception masks and the flags already raised are as the caller left them.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "FftTestSupport.h"
#include "fft/VectorMath.h"

namespace {

// Rounding towards zero, flush-to-zero, denormals-are-zero, division by zero unmasked (nothing here
// divides by zero), and the inexact and denormal flags already raised by the caller's own work.
constexpr uint32_t kControl = (0x1F80u & ~0x0200u) | 0x6000u | 0x8000u | 0x0040u;
constexpr uint32_t kRaised = 0x0020u | 0x0002u;
constexpr uint32_t kCaller = kControl | kRaised;
constexpr uint32_t kFlagBits = 0x003Fu;

class CallerEnvironment {
public:
    CallerEnvironment() : saved(_mm_getcsr()) { _mm_setcsr(kCaller); }
    ~CallerEnvironment() { _mm_setcsr(saved); }
    CallerEnvironment(const CallerEnvironment&) = delete;
    CallerEnvironment& operator=(const CallerEnvironment&) = delete;

private:
    uint32_t saved;
};

}  // namespace

// The vector sine and cosine hand back the whole word as it was, even after elements that raise flags of
// their own (an infinity is an invalid operation).
TEST(CallerFloatEnvironment, VectorSineAndCosineRestoreTheWholeWord) {
    using Kernel = FftStatus (*)(const float*, float*, int32_t);
    const Kernel kernels[] = {vsSin_Generic, vsCos_Generic, vsSin, vsCos};
    const float src[] = {INFINITY, 1.0f, std::numeric_limits<float>::denorm_min(), NAN, 1e30f, -INFINITY};
    float dst[6];
    for (Kernel kernel : kernels) {
        uint32_t after = 0;
        {
            CallerEnvironment caller;
            kernel(src, dst, 6);
            after = _mm_getcsr();
        }
        EXPECT_EQ(after, kCaller) << std::hex << after;
    }
}

// A record's set-up (which builds its tables with the vector sine and cosine) and the transforms leave the
// caller's control bits as they were, and keep the flags it had raised.
TEST(CallerFloatEnvironment, SetUpAndTransformsKeepTheCallersControlBits) {
    for (int order : {1, 5, 10, 13}) {
        SCOPED_TRACE(order);
        const int n = 1 << order;
        const std::vector<float> x = randomSignal(n, 77 + order);
        std::vector<float> spectrum(n + 2);
        std::vector<float> back(n);
        std::vector<uint32_t> seen;
        {
            CallerEnvironment caller;
            GenericRecord rec(order, kFftScaleInverse);
            seen.push_back(_mm_getcsr());
            ASSERT_EQ(rec.status, kFftOk);
            fftForwardRealToCcs_Generic(x.data(), spectrum.data(), rec.spec, rec.work);
            seen.push_back(_mm_getcsr());
            fftInverseCcsToReal_Generic(spectrum.data(), back.data(), rec.spec, rec.work);
            seen.push_back(_mm_getcsr());
        }
        for (uint32_t word : seen) {
            EXPECT_EQ(word & ~kFlagBits, kControl) << std::hex << word;
            EXPECT_EQ(word & kRaised, kRaised) << std::hex << word;
        }
    }
}
