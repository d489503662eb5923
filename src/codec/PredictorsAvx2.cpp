// Compiled with -mavx2 (no FMA: every product and sum stays separately rounded); called only where the
// processor and the system support AVX2. One 4-double accumulator holds the four partial sums by index
// modulo 4, so the results are those of the scalar partial sums to the bit.
#include <immintrin.h>

#include "codec/PredictorsSimd.h"

namespace codec {

void autocorrelate4LanesAvx2(const double* x, double* r, int lags, int last) {
    // Four lags side by side: each keeps its own terms in its own order; together their chains overlap.
    for (int lag0 = 0; lag0 < lags; lag0 += 4) {
        __m256d acc[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
        for (int i = lag0; i <= last; i += 4) {
            const __m256d xi = _mm256_loadu_pd(x + i);
            for (int k = 0; k < 4; ++k) {
                acc[k] = _mm256_add_pd(acc[k], _mm256_mul_pd(xi, _mm256_loadu_pd(x + i - lag0 - k)));
            }
        }
        for (int k = 0; k < 4 && lag0 + k < lags; ++k) {
            alignas(32) double s[4];
            _mm256_store_pd(s, acc[k]);
            r[lag0 + k] = ((s[0] + s[1]) + s[2]) + s[3];
        }
    }
}

}  // namespace codec
