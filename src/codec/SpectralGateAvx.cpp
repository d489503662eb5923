// Compiled with -mavx; called only where the processor and the system support AVX.
#include <immintrin.h>

#include "codec/SpectralGate.h"

namespace morebits1ch_filter {

// Follows the steps of applyBinGainsSse with four bins per group. Bin 0 sits in the first group,
// so later passes gate it too. On pass 0, x is loaded from floors before f is stored over the same
// eight floats; the gated output still needs those values.
void applyBinGainsAvx(float subtractLimit, float gateThreshold, float gateSlope, float* spectrum, int32_t sampleCount,
                      int32_t pass, float* floors) {
    const __m256 limit = _mm256_set1_ps(subtractLimit);
    const __m256 threshold = _mm256_set1_ps(gateThreshold);
    const __m256 slope = _mm256_set1_ps(gateSlope);
    const __m256 tiny = _mm256_set1_ps(1e-10f);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 zero = _mm256_setzero_ps();
    // A sampleCount of 256 gives 33 groups or 264 floats, the last six of them past bin 128.
    const int32_t groups = sampleCount / 8 + 1;
    for (int32_t k = 0; k < groups; ++k) {
        float* source = (pass == 0 ? floors : spectrum) + 8 * k;
        const __m256 x = _mm256_load_ps(source);
        const __m256 squares = _mm256_mul_ps(x, x);
        // The permute stays within each 128-bit half, which is enough because a (re, im) pair
        // never straddles the two.
        const __m256 p = _mm256_add_ps(squares, _mm256_permute_ps(squares, _MM_SHUFFLE(2, 3, 0, 1)));
        const __m256 m = _mm256_rcp_ps(_mm256_rsqrt_ps(_mm256_max_ps(p, tiny)));
        const __m256 r = _mm256_rcp_ps(m);
        __m256 f;
        if (pass == 0) {
            const __m256 g =
                _mm256_min_ps(one, _mm256_mul_ps(slope, _mm256_max_ps(zero, _mm256_mul_ps(_mm256_sub_ps(m, threshold), r))));
            f = _mm256_mul_ps(m, g);
            _mm256_store_ps(floors + 8 * k, f);
        } else {
            f = _mm256_load_ps(floors + 8 * k);
        }
        const __m256 gain = _mm256_min_ps(one, _mm256_mul_ps(_mm256_max_ps(f, _mm256_sub_ps(m, limit)), r));
        _mm256_store_ps(spectrum + 8 * k, _mm256_mul_ps(x, gain));
    }
}

}  // namespace morebits1ch_filter
