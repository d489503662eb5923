/*
 * Multiplies each (re, im) bin by one real gain of at most 1, in plain C++ or SSE, and picks a
 * vector form to suit the processor. Pass 0 must run first: it takes its input from floors,
 * replaces it there with a floor per bin and writes the gated result to spectrum. Later passes
 * rework spectrum and only read floors, whose layout differs between the portable and vector
 * forms, so the two cannot share a block.
 */
#include "codec/SpectralGate.h"

#include <cmath>
#include <emmintrin.h>

#include "codec/FloatRules.h"
#include "log/LogRecord.h"
#include "log/Notification.h"
#include "log/SonmarixInstanceConfig.h"
#include "platform/Cpu.h"

using namespace SonmarixLogger;

namespace morebits1ch_filter {

void applyBinGains(float subtractLimit, float gateThreshold, float gateSlope, float* spectrum, int32_t sampleCount,
                   int32_t pass, float* floors, SonmarixInstanceConfig* config, std::atomic<bool>* warned) {
    const int32_t bins = sampleCount / 2;
    if (pass == 0) {
        // config is tested first, so a call without one leaves the flag clear for a later call
        // that can log.
        if (config != nullptr && (warned == nullptr || !warned->exchange(true))) {
            static const char* const kText =
                "morebits1ch_filter::XCODEPATH choosing non-optimized code path. CPU load will be high.";
            postNotificationText(config->notifications, kNotificationKindFailure, kNotifyIdNone, kText);
            config->logger().log(1, kCritical, "{}", kText);
        }
        for (int32_t b = 0; b <= bins; ++b) {
            const float re = floors[2 * b];
            const float im = floors[2 * b + 1];
            const float m = std::sqrt(re * re + im * im) + 1e-10f;
            const float r = 1.0f / m;
            const float g = codec::formatMin(1.0f, gateSlope * codec::formatMax(0.0f, (m - gateThreshold) * r));
            const float f = m * g;
            // Compacting in place works because slot b never lies beyond 2b and this bin's re and
            // im are already read.
            floors[b] = f;
            // With threshold 4, slope 1 and limit 3, magnitude 10 gives g = 0.6 and floor 6; 10 -
            // 3 = 7 is above the floor, so the gain is 0.7.
            const float gain = codec::formatMin(1.0f, codec::formatMax(f, m - subtractLimit) * r);
            spectrum[2 * b] = re * gain;
            spectrum[2 * b + 1] = im * gain;
        }
        return;
    }
    for (int32_t b = 1; b <= bins; ++b) {
        const float re = spectrum[2 * b];
        const float im = spectrum[2 * b + 1];
        const float m = std::sqrt(re * re + im * im) + 1e-10f;
        const float r = 1.0f / m;
        // At magnitude 7 with floor 6 and limit 3, the floor wins over 4 and the gain is 6/7. A
        // bin already below its floor is capped at gain 1.
        const float gain = codec::formatMin(1.0f, codec::formatMax(floors[b], m - subtractLimit) * r);
        spectrum[2 * b] = re * gain;
        spectrum[2 * b + 1] = im * gain;
    }
}

void applyBinGainsSse(float subtractLimit, float gateThreshold, float gateSlope, float* spectrum, int32_t sampleCount,
                      int32_t pass, float* floors) {
    const __m128 limit = _mm_set1_ps(subtractLimit);
    const __m128 threshold = _mm_set1_ps(gateThreshold);
    const __m128 slope = _mm_set1_ps(gateSlope);
    const __m128 tiny = _mm_set1_ps(1e-10f);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 zero = _mm_setzero_ps();
    const int32_t groups = sampleCount / 4 + 1;
    for (int32_t k = 0; k < groups; ++k) {
        float* source = (pass == 0 ? floors : spectrum) + 4 * k;
        const __m128 x = _mm_load_ps(source);
        const __m128 squares = _mm_mul_ps(x, x);
        const __m128 p = _mm_add_ps(squares, _mm_shuffle_ps(squares, squares, _MM_SHUFFLE(2, 3, 0, 1)));
        // Here tiny bounds the squared magnitude, so a silent bin gets m of about 1e-5 and both
        // reciprocals stay finite.
        const __m128 m = _mm_rcp_ps(_mm_rsqrt_ps(_mm_max_ps(p, tiny)));
        const __m128 r = _mm_rcp_ps(m);
        __m128 f;
        if (pass == 0) {
            const __m128 g = _mm_min_ps(one, _mm_mul_ps(slope, _mm_max_ps(zero, _mm_mul_ps(_mm_sub_ps(m, threshold), r))));
            f = _mm_mul_ps(m, g);
            _mm_store_ps(floors + 4 * k, f);
        } else {
            f = _mm_load_ps(floors + 4 * k);
        }
        const __m128 gain = _mm_min_ps(one, _mm_mul_ps(_mm_max_ps(f, _mm_sub_ps(m, limit)), r));
        _mm_store_ps(spectrum + 4 * k, _mm_mul_ps(x, gain));
    }
}

}  // namespace morebits1ch_filter

namespace codec {

void morebits1chGate(float subtractLimit, float gateThreshold, float gateSlope, float* spectrum, int32_t sampleCount,
                     int32_t pass, float* floors, SonmarixInstanceConfig* config, void* context) {
    // Decided once, on the first call, so later passes read floors in the layout pass 0 wrote.
    static const bool useAvx = platform::cpuHasAvx2();
    if (useAvx) {
        morebits1ch_filter::applyBinGainsAvx(subtractLimit, gateThreshold, gateSlope, spectrum, sampleCount, pass,
                                             floors);
    } else {
        // Every x86-64 processor has SSE2.
        (void)config;
        (void)context;
        morebits1ch_filter::applyBinGainsSse(subtractLimit, gateThreshold, gateSlope, spectrum, sampleCount, pass,
                                             floors);
    }
}

}  // namespace codec
