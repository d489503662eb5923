/*
 * Recomputes the predictor taps before each sample from the samples already decoded. Each adapt
 * copies what it needs of the ring into a linear work area, oldest sample first with zeros in
 * front while the history is short, tapers both ends, sums products at each lag and solves for the
 * taps with levinsonDurbin. The single-precision channel also keeps running sums in the history it
 * is given, while the other two only read theirs. Rounding is part of the result, so the order of
 * sums and products must not change.
 */
#include "codec/Predictors.h"

#include <algorithm>
#include <cstring>
#include <emmintrin.h>

#include "codec/FloatRules.h"
#include "codec/PredictorWindowTable.h"
#include "codec/PredictorsSimd.h"
#include "platform/Cpu.h"

namespace codec {

namespace {

// Divisor floors for a silent history: with r[0] = 0 the reciprocal stays finite, 2^114 or 2^1022,
// and times r[1] = 0 it gives a tap of 0 rather than NaN.
constexpr float kFloatDivisorFloor = 0x1p-114f;
constexpr double kDoubleDivisorFloor = 0x1p-1022;

// Partial sums by index: lane q of an accumulator takes the terms whose index is q modulo the lane count,
// in increasing index, exactly as separate scalar sums would (one rounding per product and per sum, no
// fused multiply-add), so the vector form gives the scalar form's bits. first must be a multiple of the
// lane count and the number of terms a multiple of it; terms reaching before the window read the zero
// lead entries, which leave every partial sum as it is.
inline __m128 laneProducts4(__m128 acc, const float* x, int lag, int first, int last) {
    for (int i = first; i <= last; i += 4) {
        acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(x + i), _mm_loadu_ps(x + i - lag)));
    }
    return acc;
}

inline float combine4(__m128 acc) {
    alignas(16) float s[4];
    _mm_store_ps(s, acc);
    return ((s[0] + s[1]) + s[2]) + s[3];
}

// The lane sums of lags lag0 .. lag0 + 3 side by side: each lag keeps its own terms and order; running
// them together only lets the four chains overlap.
inline void laneSums4Group(const float* x, int lag0, int first, int last, float* out) {
    __m128 a0 = _mm_setzero_ps();
    __m128 a1 = _mm_setzero_ps();
    __m128 a2 = _mm_setzero_ps();
    __m128 a3 = _mm_setzero_ps();
    // With lag0 = first = 4, the first pass for lag 7 multiplies x[4..7] by x[-3..0]; three of
    // those factors are lead zeros.
    for (int i = first; i <= last; i += 4) {
        const __m128 xi = _mm_loadu_ps(x + i);
        a0 = _mm_add_ps(a0, _mm_mul_ps(xi, _mm_loadu_ps(x + i - lag0)));
        a1 = _mm_add_ps(a1, _mm_mul_ps(xi, _mm_loadu_ps(x + i - lag0 - 1)));
        a2 = _mm_add_ps(a2, _mm_mul_ps(xi, _mm_loadu_ps(x + i - lag0 - 2)));
        a3 = _mm_add_ps(a3, _mm_mul_ps(xi, _mm_loadu_ps(x + i - lag0 - 3)));
    }
    out[0] = combine4(a0);
    out[1] = combine4(a1);
    out[2] = combine4(a2);
    out[3] = combine4(a3);
}

// Four double lanes as two pairs, four lags side by side (see laneSums4Group).
inline void laneSums4Group(const double* x, int lag0, int first, int last, double* out) {
    __m128d lo[4];
    __m128d hi[4];
    for (int k = 0; k < 4; ++k) {
        lo[k] = _mm_setzero_pd();
        hi[k] = _mm_setzero_pd();
    }
    for (int i = first; i <= last; i += 4) {
        const __m128d xl = _mm_loadu_pd(x + i);
        const __m128d xh = _mm_loadu_pd(x + i + 2);
        for (int k = 0; k < 4; ++k) {
            lo[k] = _mm_add_pd(lo[k], _mm_mul_pd(xl, _mm_loadu_pd(x + i - lag0 - k)));
            hi[k] = _mm_add_pd(hi[k], _mm_mul_pd(xh, _mm_loadu_pd(x + i + 2 - lag0 - k)));
        }
    }
    for (int k = 0; k < 4; ++k) {
        alignas(16) double s[4];
        _mm_store_pd(s, lo[k]);
        _mm_store_pd(s + 2, hi[k]);
        out[k] = ((s[0] + s[1]) + s[2]) + s[3];
    }
}

// Two double lanes (even and odd index), lags 0 .. lags - 1 side by side, from index 0.
template <int Lags>
inline void laneSums2All(const double* x, int last, double* out) {
    __m128d acc[Lags];
    for (int k = 0; k < Lags; ++k) {
        acc[k] = _mm_setzero_pd();
    }
    for (int i = 0; i <= last; i += 2) {
        const __m128d xi = _mm_loadu_pd(x + i);
        for (int k = 0; k < Lags; ++k) {
            acc[k] = _mm_add_pd(acc[k], _mm_mul_pd(xi, _mm_loadu_pd(x + i - k)));
        }
    }
    for (int k = 0; k < Lags; ++k) {
        alignas(16) double s[2];
        _mm_store_pd(s, acc[k]);
        out[k] = s[0] + s[1];
    }
}

}  // namespace

void autocorrelate4LanesSse2(const double* x, double* r, int lags, int last) {
    // A group can start at index g, since earlier terms reach only lead zeros. Results are written
    // four at a time, so r needs room up to the next multiple of four.
    for (int g = 0; g < lags; g += 4) {
        laneSums4Group(x, g, g, last, r + g);
    }
}

template <typename T, int P>
void levinsonDurbin(const T* r, T (*c)[P + 1], T floorValue) {
    // Row m of c holds the taps of order m in entries 1 to m. For r = 1, 0.5, 0.4 the first tap is
    // 0.5 and e is 0.75; then t = 0.25, k = 0.15 / 0.75 = 0.2, and row 2 becomes 0.4 and 0.2 with
    // e = 0.72.
    T k = (T(1) / formatMax(r[0], floorValue)) * r[1];
    c[1][1] = k;
    T e = (T(1) - k * k) * r[0];
    for (int m = 2; m <= P; ++m) {
        const T q = T(1) / formatMax(e, floorValue);
        T t = T(0);
        for (int j = 1; j <= m - 1; ++j) {
            t = t + c[m - 1][j] * r[m - j];
        }
        k = (r[m] - t) * q;
        for (int j = 1; j <= m - 1; ++j) {
            c[m][j] = c[m - 1][j] - k * c[m - 1][m - j];
        }
        c[m][m] = k;
        e = (T(1) - k * k) * e;
    }
}

template void levinsonDurbin<float, 11>(const float*, float (*)[12], float);
template void levinsonDurbin<float, 3>(const float*, float (*)[4], float);
template void levinsonDurbin<double, 15>(const double*, double (*)[16], double);
template void levinsonDurbin<double, 5>(const double*, double (*)[6], double);

// --- version 3 channel ---

void FloatChannelPredictor::reset() {
    // The 16 entries on either side of the 320 samples start at zero. The lead ones must stay so,
    // because lagged loads reach into them.
    std::fill(buffer, buffer + 16 + 320 + 16, 0.0f);
    std::memset(coefficients, 0, sizeof(coefficients));
}

void FloatChannelPredictor::adapt(PredictorHistory<float>& history) {
    const float* window = predictorWindowTable().floatRows[8];
    float* x = analysis();
    const uint32_t n = std::min<uint32_t>(history.sampleCount, kRing);
    // Stays set through the first call with a full ring, which then builds the middle sums from
    // nothing.
    if (n < kRing) {
        history.refreshAll = true;
    }
    const uint32_t start = (history.writePos + kRing - n) % kRing;
    if (history.refreshAll) {
        for (uint32_t i = 0; i < kRing - n; ++i) {
            x[i] = 0.0f;
        }
        for (uint32_t i = 0; i < n; ++i) {
            x[kRing - n + i] = history.ring[(start + i) % kRing];
        }
    } else {
        // The sums below touch entries 0 to 20 and 297 to 319 only, so the stale samples between
        // need no copying. Entries tapered last time lie inside the copied ranges and are
        // overwritten.
        for (uint32_t i = 0; i <= 20; ++i) {
            x[i] = history.ring[(start + i) % kRing];
        }
        for (uint32_t i = 296; i < kRing; ++i) {
            x[i] = history.ring[(start + i) % kRing];
        }
    }
    for (uint32_t i = 0; i < 8; ++i) {
        x[kRing - n + i] = x[kRing - n + i] * window[i];
    }
    for (uint32_t i = 0; i < 8; ++i) {
        x[312 + i] = x[312 + i] * window[24 + i];
    }

    float r[12];
    if (n < kRing) {
        for (int g = 0; g <= kOrder; g += 4) {
            laneSums4Group(x, g, g, 319, r + g);
        }
    } else {
        if (history.refreshAll) {
            for (int g = 0; g <= kOrder; g += 4) {
                float middle[4];
                // The middle range keeps clear of tapered entries: at lag g + 3 the lowest index
                // read is 9, and the rising taper ends at 7.
                laneSums4Group(x, g, g + 12, 307, middle);
                for (int k = 0; k < 4; ++k) {
                    history.middleSums[g + k] = static_cast<double>(middle[k]);
                }
            }
        }
        for (int lag = 0; lag <= kOrder; ++lag) {
            const int g = 4 * (lag / 4);
            // Each lane takes its head terms, then its tail terms.
            const float head = combine4(laneProducts4(laneProducts4(_mm_setzero_ps(), x, lag, g, g + 11), x, lag, 308, 319));
            r[lag] = static_cast<float>(history.middleSums[lag]) + head;
            // Moves the sum on for the next call, when each sample sits one index lower. For lag
            // 5, g is 4: x[308] * x[303] enters and x[16] * x[11] leaves. r[lag] has to be taken
            // before this.
            const float d = x[308] * x[308 - lag] - x[g + 12] * x[g + 12 - lag];
            history.middleSums[lag] = history.middleSums[lag] + static_cast<double>(d);
        }
        history.refreshAll = false;
    }
    levinsonDurbin<float, 11>(r, coefficients, kFloatDivisorFloor);
}

// --- versions 1 and 2 channel ---

void DoubleChannelPredictor::reset() {
    std::fill(analysis, analysis + 160, 0.0);
    std::memset(coefficients, 0, sizeof(coefficients));
}

void DoubleChannelPredictor::adapt(const PredictorHistory<double>& history) {
    double* x = analysis + 16;
    const uint32_t w = std::min<uint32_t>(history.sampleCount, kRing);
    for (uint32_t i = 0; i + w < kRing; ++i) {
        x[i] = 0.0;
    }
    for (uint32_t k = 0; k < w; ++k) {
        // The subtraction may wrap; the mask still gives the right slot because the ring is a
        // power of two.
        x[kRing - w + k] = history.ring[(history.writePos - w + k) & (kRing - 1)];
    }
    // A short history gets a narrower taper so that the two halves meet without overlapping: 20
    // samples use row 10, with 10 entries at each end. From 32 on, row 16 applies.
    const uint32_t t = (w >= 16 && w < 32) ? w / 2 : 16;
    const double* window = predictorWindowTable().rows[t];
    for (uint32_t j = 0; j < 16; ++j) {
        x[kRing - w + j] = x[kRing - w + j] * window[j];
    }
    for (uint32_t j = 0; j < 16; ++j) {
        x[112 + j] = x[112 + j] * window[16 + j];
    }
    double r[16];
    static const bool useAvx2 = platform::cpuHasAvx2();
    if (useAvx2) {
        autocorrelate4LanesAvx2(x, r, kOrder + 1, 127);
    } else {
        autocorrelate4LanesSse2(x, r, kOrder + 1, 127);
    }
    levinsonDurbin<double, 15>(r, coefficients, kDoubleDivisorFloor);
}

// --- quadrature ---

template <typename T>
void QuadraturePredictor<T>::reset() {
    std::fill(buffer, buffer + 16 + kRing + 16, T(0));
    std::memset(coefficients, 0, sizeof(coefficients));
}

template <typename T>
void QuadraturePredictor<T>::adapt(const PredictorHistory<T>& history) {
    T* b = buffer + 16;
    const uint32_t n = std::min<uint32_t>(history.sampleCount, kRing);
    for (uint32_t i = 0; i + n < kRing; ++i) {
        b[i] = T(0);
    }
    for (uint32_t j = 0; j < n; ++j) {
        b[kRing - n + j] = history.ring[(history.writePos - n + j) & (kRing - 1)];
    }
    const T* window;
    if constexpr (kSingle) {
        window = predictorWindowTable().floatRows[4];
    } else {
        // The taper widens with the history: 6 samples give row 3, 9 give d = 2 and row 4, and 22
        // or more give row 11. resetState starts the count at 6, so n - 6 does not wrap.
        uint32_t d = n - 6u;
        d = std::min<uint32_t>(d, 16u);
        d = d - (d % 2u);
        window = predictorWindowTable().rows[(d + 6u) / 2u];
    }
    for (uint32_t j = 0; j < kFlank; ++j) {
        b[kRing - n + j] = b[kRing - n + j] * window[j];
    }
    for (uint32_t j = 0; j < kFlank; ++j) {
        b[kRing - kFlank + j] = b[kRing - kFlank + j] * window[32 - kFlank + j];
    }
    // The head flank may reach into the trailing entries; they hold zeros and must stay so.
    T r[kOrder + 1];
    if constexpr (kSingle) {
        // One group yields lags 0 to 3, exactly what order 3 needs.
        laneSums4Group(b, 0, 0, static_cast<int>(kRing) - 1, r);
    } else {
        // Two lanes here against four in the channel predictor; the lane count decides the
        // rounding.
        laneSums2All<kOrder + 1>(b, static_cast<int>(kRing) - 1, r);
    }
    levinsonDurbin<T, kOrder>(r, coefficients, kSingle ? T(kFloatDivisorFloor) : T(kDoubleDivisorFloor));
}

template struct QuadraturePredictor<float>;
template struct QuadraturePredictor<double>;

}  // namespace codec
