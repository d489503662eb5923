// The in-cache path of the generic level: bit reversal, radix-4 passes, radix-2 joins, scaling and the
// real split. Plain scalar code written so that the compiler can vectorise the inner loops.

#include <cstring>

#include "fft/FftInternal.h"
#include "fft/MemoryPrimitives.h"

namespace {

constexpr int32_t kTwoLevelPoints = 262144;

// Complex values move as whole 8-byte units.
inline void swapPair(float* data, int32_t a, int32_t b) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, data + 2 * a, sizeof x);
    std::memcpy(&y, data + 2 * b, sizeof y);
    std::memcpy(data + 2 * a, &y, sizeof y);
    std::memcpy(data + 2 * b, &x, sizeof x);
}

inline void copyPair(const float* src, int32_t from, float* dst, int32_t to) {
    std::memcpy(dst + 2 * to, src + 2 * from, 2 * sizeof(float));
}

// First pass: the radix-4 butterfly of four consecutive points, no twiddles.
template <bool kForward>
inline void firstQuad(float* __restrict p) {
    const float ar = p[0], ai = p[1], br = p[2], bi = p[3], cr = p[4], ci = p[5], dr = p[6], di = p[7];
    const float s0r = ar + br, s0i = ai + bi, d0r = ar - br, d0i = ai - bi;
    const float s1r = cr + dr, s1i = ci + di, d1r = cr - dr, d1i = ci - di;
    p[0] = s0r + s1r;
    p[1] = s0i + s1i;
    p[4] = s0r - s1r;
    p[5] = s0i - s1i;
    // forward: b' = d0 - i d1, d' = d0 + i d1; inverse the other way round.
    if (kForward) {
        p[2] = d0r + d1i;
        p[3] = d0i - d1r;
        p[6] = d0r - d1i;
        p[7] = d0i + d1r;
    } else {
        p[2] = d0r - d1i;
        p[3] = d0i + d1r;
        p[6] = d0r + d1i;
        p[7] = d0i - d1r;
    }
}

// Radix-2 pass on groups of eight (odd orders), with w = 1, t(1 -+ i), -+i, t1(1 +- i).
template <bool kForward>
inline void radix2Group(float* __restrict p, float t0, float t1) {
    {
        for (int32_t j = 0; j < 4; ++j) {
            const float ur = p[2 * j], ui = p[2 * j + 1];
            const float vr = p[2 * j + 8], vi = p[2 * j + 9];
            float wr, wi;
            switch (j) {
                case 0:
                    wr = vr;
                    wi = vi;
                    break;
                case 1:
                    // forward t0 (1 - i) v with t0 = cos(pi/4); inverse t0 (1 + i) v
                    if (kForward) {
                        wr = t0 * (vr + vi);
                        wi = t0 * (vi - vr);
                    } else {
                        wr = t0 * (vr - vi);
                        wi = t0 * (vi + vr);
                    }
                    break;
                case 2:
                    if (kForward) {
                        wr = vi;
                        wi = -vr;
                    } else {
                        wr = -vi;
                        wi = vr;
                    }
                    break;
                default:
                    // forward t1 (1 + i) v with t1 = -sin(pi/4); inverse t1 (1 - i) v
                    if (kForward) {
                        wr = t1 * (vr - vi);
                        wi = t1 * (vi + vr);
                    } else {
                        wr = t1 * (vr + vi);
                        wi = t1 * (vi - vr);
                    }
                    break;
            }
            p[2 * j] = ur + wr;
            p[2 * j + 1] = ui + wi;
            p[2 * j + 8] = ur - wr;
            p[2 * j + 9] = ui - wi;
        }
    }
}

// The three twiddles (w, w^2, w^3) of consecutive butterflies, each as separate real and imaginary
// arrays, so that the butterfly loop reads them contiguously and vectorises.
struct TwiddleView {
    const float* w1r;
    const float* w1i;
    const float* w2r;
    const float* w2i;
    const float* w3r;
    const float* w3i;
};

// Butterflies j = 0..count-1 of one group; a, b, c, d are the four legs, t the twiddles of these j.
template <bool kForward>
inline void butterflies(float* __restrict a, float* __restrict b, float* __restrict c, float* __restrict d,
                        TwiddleView t, int32_t count) {
    for (int32_t j = 0; j < count; ++j) {
        // Conjugated twiddles turn the forward butterfly into the inverse one.
        const float w1r = t.w1r[j], w1i = kForward ? t.w1i[j] : -t.w1i[j];
        const float w2r = t.w2r[j], w2i = kForward ? t.w2i[j] : -t.w2i[j];
        const float w3r = t.w3r[j], w3i = kForward ? t.w3i[j] : -t.w3i[j];
        const float ar = a[2 * j], ai = a[2 * j + 1];
        const float br = b[2 * j], bi = b[2 * j + 1];
        const float cr = c[2 * j], ci = c[2 * j + 1];
        const float dr = d[2 * j], di = d[2 * j + 1];
        // The second leg takes the square, the third the first power: the input is bit-reversed.
        const float bBr = w2r * br - w2i * bi, bBi = w2r * bi + w2i * br;
        const float cCr = w1r * cr - w1i * ci, cCi = w1r * ci + w1i * cr;
        const float dDr = w3r * dr - w3i * di, dDi = w3r * di + w3i * dr;
        const float s0r = ar + bBr, s0i = ai + bBi, d0r = ar - bBr, d0i = ai - bBi;
        const float s1r = cCr + dDr, s1i = cCi + dDi, d1r = cCr - dDr, d1i = cCi - dDi;
        a[2 * j] = s0r + s1r;
        a[2 * j + 1] = s0i + s1i;
        c[2 * j] = s0r - s1r;
        c[2 * j + 1] = s0i - s1i;
        if (kForward) {
            b[2 * j] = d0r + d1i;
            b[2 * j + 1] = d0i - d1r;
            d[2 * j] = d0r - d1i;
            d[2 * j + 1] = d0i + d1r;
        } else {
            b[2 * j] = d0r - d1i;
            b[2 * j + 1] = d0i + d1r;
            d[2 * j] = d0r + d1i;
            d[2 * j + 1] = d0i - d1r;
        }
    }
}

struct TwiddleArrays {
    float* w[6];
    TwiddleView view(int32_t at) const {
        return {w[0] + at, w[1] + at, w[2] + at, w[3] + at, w[4] + at, w[5] + at};
    }
    void gather(const float* twiddles, int32_t first, int32_t count, int32_t entryStride, int32_t at) const {
        for (int32_t j = 0; j < count; ++j) {
            const float* e = twiddles + 6 * (first + j) * entryStride;
            for (int k = 0; k < 6; ++k) {
                w[k][at + j] = e[k];
            }
        }
    }
};

TwiddleArrays arraysOf(FftRadix4Plan& plan) {
    return {{plan.w[0], plan.w[1], plan.w[2], plan.w[3], plan.w[4], plan.w[5]}};
}

int32_t log2Of(int32_t n) {
    int32_t m = 0;
    while ((1 << m) < n) {
        ++m;
    }
    return m;
}

// The fused first stage: the twiddle-free radix-4 pass together with the radix-2 pass (odd m) or the
// span-4 pass (even m), so that each group of 8 or 16 points is loaded once for both. Returns the span
// of the next pass.
template <bool kForward>
int32_t firstStage(float* data, int32_t n, float t0, float t1, TwiddleView span4) {
    if (n == 4) {
        firstQuad<kForward>(data);
        return 16;
    }
    if ((log2Of(n) & 1) != 0) {
        for (int32_t g = 0; g < n; g += 8) {
            float* p = data + 2 * g;
            firstQuad<kForward>(p);
            firstQuad<kForward>(p + 8);
            radix2Group<kForward>(p, t0, t1);
        }
        return 8;
    }
    for (int32_t g = 0; g < n; g += 16) {
        float* p = data + 2 * g;
        firstQuad<kForward>(p);
        firstQuad<kForward>(p + 8);
        firstQuad<kForward>(p + 16);
        firstQuad<kForward>(p + 24);
        butterflies<kForward>(p, p + 8, p + 16, p + 24, span4, 4);
    }
    return 16;
}

template <bool kForward>
void runPlan(float* data, const FftRadix4Plan& plan) {
    const int32_t n = plan.n;
    if (n < 4) {
        return;
    }
    auto view = [&](int32_t at) {
        return TwiddleView{plan.w[0] + at, plan.w[1] + at, plan.w[2] + at,
                           plan.w[3] + at, plan.w[4] + at, plan.w[5] + at};
    };
    int32_t span = firstStage<kForward>(data, n, plan.t0, plan.t1, view(0));
    int32_t at = span == 16 ? 4 : 0;
    for (; 4 * span <= n; span *= 4) {
        const TwiddleView t = view(at);
        for (int32_t g = 0; g < n; g += 4 * span) {
            float* a = data + 2 * g;
            butterflies<kForward>(a, a + 2 * span, a + 4 * span, a + 6 * span, t, span);
        }
        at += span;
    }
}

// Sizes above the plan's capacity gather their twiddles in chunks, pass by pass.
constexpr int32_t kTwiddleChunk = 128;

template <bool kForward>
void radix4Chunked(float* data, int32_t n, const float* twiddles) {
    float store[6][kTwiddleChunk];
    const TwiddleArrays arrays{{store[0], store[1], store[2], store[3], store[4], store[5]}};
    const float* r2 = twiddles + 6 * (n / 8);
    arrays.gather(twiddles, 0, 4, n / 16, 0);
    int32_t span = firstStage<kForward>(data, n, r2[0], r2[1], arrays.view(0));
    for (; 4 * span <= n; span *= 4) {
        for (int32_t first = 0; first < span; first += kTwiddleChunk) {
            const int32_t count = span - first < kTwiddleChunk ? span - first : kTwiddleChunk;
            arrays.gather(twiddles, first, count, n / (4 * span), 0);
            for (int32_t g = 0; g < n; g += 4 * span) {
                float* a = data + 2 * (g + first);
                butterflies<kForward>(a, a + 2 * span, a + 4 * span, a + 6 * span, arrays.view(0), count);
            }
        }
    }
}

template <bool kForward>
void radix4(float* data, int32_t n, const float* twiddles) {
    if (n <= FftRadix4Plan::kMaxPoints) {
        FftRadix4Plan plan;
        fftRadix4Prepare_Generic(&plan, n, twiddles);
        runPlan<kForward>(data, plan);
    } else {
        radix4Chunked<kForward>(data, n, twiddles);
    }
}

template <bool kForward>
void join(float* data, int32_t total, int32_t block, const float* jt) {
    if (total / block < 2) {
        return;
    }
    for (int32_t b = block; b < total; b *= 2) {
        const int32_t step = total / b / 2;
        for (int32_t g = 0; g < total; g += 2 * b) {
            float* __restrict x = data + 2 * g;
            float* __restrict y = x + 2 * b;
            for (int32_t half = 0; half < 2; ++half) {
                for (int32_t k = 0; k < b / 2; ++k) {
                    float wr = jt[2 * step * k];
                    float wi = jt[2 * step * k + 1];
                    if (!kForward) {
                        wi = -wi;
                    }
                    if (half == 1) {
                        // times -i (forward) or +i (inverse)
                        const float r = wr;
                        wr = kForward ? wi : -wi;
                        wi = kForward ? -r : r;
                    }
                    const int32_t i = k + half * (b / 2);
                    const float yr = y[2 * i], yi = y[2 * i + 1];
                    const float tr = wr * yr - wi * yi;
                    const float ti = wr * yi + wi * yr;
                    const float xr = x[2 * i], xi = x[2 * i + 1];
                    x[2 * i] = xr + tr;
                    x[2 * i + 1] = xi + ti;
                    y[2 * i] = xr - tr;
                    y[2 * i + 1] = xi - ti;
                }
            }
        }
    }
}

// W_N^k for the two-level tables: coarse entry 1024 + k/1024 times fine entry k mod 1024.
inline void twoLevelTwiddle(const float* table, int32_t k, float* re, float* im) {
    const float* fine = table + 2 * (k & 1023);
    const float* coarse = table + 2 * (1024 + (k >> 10));
    *re = coarse[0] * fine[0] - coarse[1] * fine[1];
    *im = coarse[0] * fine[1] + coarse[1] * fine[0];
}

// The real split pairs bin k with bin n - k. It runs in chunks: the mirrored bins of a chunk are first
// copied into forward-ordered local arrays (with the chunk's twiddles), so that the arithmetic loop reads
// and writes everything contiguously and vectorises; the mirrored results are copied back afterwards.
// body(ar, ai, br, bi, t0, t1, &loRe, &loIm, &hiRe, &hiIm) gives the new bins k and n - k. src may be dst:
// each chunk reads all its inputs before it writes.
constexpr int32_t kSplitChunk = 64;

template <typename Body>
void realSplit(const float* src, float* dst, int32_t n, const float* table, Body body) {
    const bool twoLevel = n >= kTwoLevelPoints;
    for (int32_t k0 = 1; k0 < n / 2; k0 += kSplitChunk) {
        const int32_t count = n / 2 - k0 < kSplitChunk ? n / 2 - k0 : kSplitChunk;
        float ar[kSplitChunk], ai[kSplitChunk], br[kSplitChunk], bi[kSplitChunk];
        float t0[kSplitChunk], t1[kSplitChunk];
        for (int32_t i = 0; i < count; ++i) {
            const int32_t k = k0 + i;
            ar[i] = src[2 * k];
            ai[i] = src[2 * k + 1];
            br[i] = src[2 * (n - k)];
            bi[i] = src[2 * (n - k) + 1];
        }
        if (twoLevel) {
            for (int32_t i = 0; i < count; ++i) {
                twoLevelTwiddle(table, k0 + i, &t0[i], &t1[i]);
            }
        } else {
            for (int32_t i = 0; i < count; ++i) {
                t0[i] = table[2 * (k0 + i)];
                t1[i] = table[2 * (k0 + i) + 1];
            }
        }
        float loRe[kSplitChunk], loIm[kSplitChunk], hiRe[kSplitChunk], hiIm[kSplitChunk];
        for (int32_t i = 0; i < count; ++i) {
            body(ar[i], ai[i], br[i], bi[i], t0[i], t1[i], &loRe[i], &loIm[i], &hiRe[i], &hiIm[i]);
        }
        for (int32_t i = 0; i < count; ++i) {
            const int32_t k = k0 + i;
            dst[2 * k] = loRe[i];
            dst[2 * k + 1] = loIm[i];
            dst[2 * (n - k)] = hiRe[i];
            dst[2 * (n - k) + 1] = hiIm[i];
        }
    }
}

// Walks a bit-reversal list: the pairs (a, b) of even complex indices, then, starting with the 0 that
// ends the pairs (index 0 itself), the self-mapped indices up to the final 0. h is half the size.
template <typename PairOp, typename SelfOp>
void walkBitReverseTable(const int32_t* t, int32_t h, PairOp pair, SelfOp self) {
    for (; t[0] / 2 > 0; t += 2) {
        pair(t[0] / 2, t[1] / 2, h);
    }
    do {
        self(t[0] / 2, h);
        ++t;
    } while (t[0] / 2 > 0);
}

}  // namespace

void fftRadix4Prepare_Generic(FftRadix4Plan* plan, int32_t n, const float* twiddles) {
    plan->n = n;
    plan->t0 = 0.0f;
    plan->t1 = 0.0f;
    if (n < 8) {
        return;
    }
    const TwiddleArrays arrays = arraysOf(*plan);
    int32_t span = 8;
    int32_t at = 0;
    if ((log2Of(n) & 1) != 0) {
        plan->t0 = twiddles[6 * (n / 8)];
        plan->t1 = twiddles[6 * (n / 8) + 1];
    } else {
        arrays.gather(twiddles, 0, 4, n / 16, 0);
        span = 16;
        at = 4;
    }
    for (; 4 * span <= n; span *= 4) {
        arrays.gather(twiddles, 0, span, n / (4 * span), at);
        at += span;
    }
}

void fftRadix4RunForward_Generic(float* data, const FftRadix4Plan& plan) {
    runPlan<true>(data, plan);
}

void fftRadix4RunInverse_Generic(float* data, const FftRadix4Plan& plan) {
    runPlan<false>(data, plan);
}

void fftBitReverseCopy_Generic(const float* src, float* dst, int32_t n, const int32_t* table) {
    if (n < 8) {
        copyPair(src, 0, dst, 0);
        copyPair(src, n - 1, dst, n - 1);
        if (n > 2) {
            copyPair(src, 1, dst, 2);
            copyPair(src, 2, dst, 1);
        }
        return;
    }
    walkBitReverseTable(table, n / 2, [&](int32_t a, int32_t b, int32_t h) {
        copyPair(src, a, dst, b);
        copyPair(src, a + h, dst, b + 1);
        copyPair(src, b, dst, a);
        copyPair(src, b + h, dst, a + 1);
        copyPair(src, a + 1, dst, b + h);
        copyPair(src, a + h + 1, dst, b + h + 1);
        copyPair(src, b + 1, dst, a + h);
        copyPair(src, b + h + 1, dst, a + h + 1);
    }, [&](int32_t c, int32_t h) {
        copyPair(src, c, dst, c);
        copyPair(src, c + h, dst, c + 1);
        copyPair(src, c + 1, dst, c + h);
        copyPair(src, c + h + 1, dst, c + h + 1);
    });
}

void fftBitReverseInPlace_Generic(float* data, int32_t n, const int32_t* table) {
    if (n < 4) {
        return;
    }
    walkBitReverseTable(table, n / 2, [&](int32_t a, int32_t b, int32_t h) {
        swapPair(data, a, b);
        swapPair(data, a + 1, b + h);
        swapPair(data, a + h, b + 1);
        swapPair(data, a + h + 1, b + h + 1);
    }, [&](int32_t c, int32_t h) { swapPair(data, c + 1, c + h); });
}

void fftComplexRadix4Forward_Generic(float* data, int32_t n, const float* twiddles) {
    radix4<true>(data, n, twiddles);
}

void fftComplexRadix4Inverse_Generic(float* data, int32_t n, const float* twiddles) {
    radix4<false>(data, n, twiddles);
}

void fftRadix2JoinForward_Generic(float* data, int32_t total, int32_t block, const float* joinTwiddles) {
    join<true>(data, total, block, joinTwiddles);
}

void fftRadix2JoinInverse_Generic(float* data, int32_t total, int32_t block, const float* joinTwiddles) {
    join<false>(data, total, block, joinTwiddles);
}

FftStatus fftScale_Generic(float factor, float* data, int32_t count) {
    if (data == nullptr) {
        return kFftNullPointer;
    }
    if (count <= 0) {
        return kFftBadLength;
    }
    if (factor == 1.0f) {
        return kFftOk;
    }
    if (factor == 0.0f) {
        return fftZeroFloats_Generic(data, count);
    }
    for (int32_t i = 0; i < count; ++i) {
        data[i] *= factor;
    }
    return kFftOk;
}

void fftRealPostForward_Generic(float* data, int32_t n, int32_t, const float* table) {
    if (n <= 1) {
        return;
    }
    if (n < kTwoLevelPoints) {
        // The table holds (0.5 cos, 0.5 - 0.5 sin): the factor 0.5 of the split is in it.
        realSplit(data, data, n, table,
                  [](float ar, float ai, float br, float bi, float t0, float t1, float* loRe, float* loIm,
                     float* hiRe, float* hiIm) {
                      const float p = ai + bi;
                      const float q = ar - br;
                      const float f = p * t0 + q * t1;
                      const float g = p * t1 - q * t0;
                      *loRe = br + f;
                      *loIm = g - bi;
                      *hiRe = ar - f;
                      *hiIm = g - ai;
                  });
    } else {
        realSplit(data, data, n, table,
                  [](float ar, float ai, float br, float bi, float wr, float wi, float* loRe, float* loIm,
                     float* hiRe, float* hiIm) {
                      const float g = 0.5f * (ar + br);
                      const float h = 0.5f * (ar - br);
                      const float b = 0.5f * (ai + bi);
                      const float a = 0.5f * (ai - bi);
                      const float r = wi * h + wr * b;
                      const float s = wi * b - wr * h;
                      *loRe = g + r;
                      *loIm = s + a;
                      *hiRe = g - r;
                      *hiIm = s - a;
                  });
    }
    data[n + 1] = -data[n + 1];
}

void fftRealPreInverse_Generic(const float* src, float* dst, int32_t n, int32_t, const float* table) {
    if (n <= 1) {
        return;
    }
    const float mr = src[n];
    const float mi = src[n + 1];
    realSplit(src, dst, n, table,
              [](float ar, float ai, float br, float bi, float t0, float t1, float* loRe, float* loIm,
                 float* hiRe, float* hiIm) {
                  const float p = ar + br;
                  const float d = ai - bi;
                  const float r = ar - br;
                  const float s = ai + bi;
                  const float g = t1 * r - t0 * s;
                  const float h = t0 * r + t1 * s;
                  *loRe = p + g;
                  *loIm = d + h;
                  *hiRe = p - g;
                  *hiIm = h - d;
              });
    dst[n] = mr + mr;
    dst[n + 1] = -(mi + mi);
}
