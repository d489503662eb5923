// Large orders of the generic level: one bit reversal of the whole array, then either 1024-point blocks
// joined by radix-2 passes, or the four-step scheme (segments, then column transforms through the work
// buffer), recursing once more for the largest orders.

#include "fft/FftInternal.h"

namespace {

// The block twiddles are built for order 10 in buildBlockScheme, and 1 << 10 is 1024, so this size
// and that order must change together.
constexpr int32_t kBlockPoints = 1024;

// The twiddles of one radix-4 size are rearranged once per call and serve every block, segment and
// column of that size.
template <bool kForward>
void radix4(float* data, const FftRadix4Plan& plan) {
    if (kForward) {
        fftRadix4RunForward_Generic(data, plan);
    } else {
        fftRadix4RunInverse_Generic(data, plan);
    }
}

template <bool kForward>
bool scaled(const FftRealSpec* spec) {
    // Both directions share one scale factor; the flag of the direction being run decides whether
    // it is applied.
    return kForward ? spec->forwardScaled != 0 : spec->inverseScaled != 0;
}

template <bool kForward>
void blockScheme(const FftRealSpec* spec, float* data, int32_t m) {
    // Each block is scaled right after its own transform. The transform is linear, so the joins
    // carry the factor through and must not scale again. For m = 12, four blocks are joined into
    // two of 2048 points, then into one of 4096.
    const int32_t points = 1 << m;
    FftRadix4Plan plan;
    fftRadix4Prepare_Generic(&plan, kBlockPoints, fftSpecTable<float>(spec, spec->twiddles));
    for (int32_t block = points / kBlockPoints - 1; block >= 0; --block) {
        float* p = data + 2 * static_cast<int64_t>(block) * kBlockPoints;
        radix4<kForward>(p, plan);
        if (scaled<kForward>(spec)) {
            fftScale_Generic(spec->scale, p, 2 * kBlockPoints);
        }
    }
    const float* join = fftSpecTable<float>(spec, spec->blockTwiddles);
    if (kForward) {
        fftRadix2JoinForward_Generic(data, points, kBlockPoints, join);
    } else {
        fftRadix2JoinInverse_Generic(data, points, kBlockPoints, join);
    }
}

template <bool kForward>
void step(const FftRealSpec* spec, float* data, int32_t k, int32_t depth, uint8_t* work) {
    // The data must already be bit-reversed over all 2^k points. Each run of 2^e points is then a
    // bit-reversed input of its own, and each column meets its points in bit-reversed order, so
    // nothing is reordered here. With k = 14 and s = 4 there would be 16 segments of 1024 points.
    const int32_t s = fftSplitOrderTable[kCpuLevelGeneric][k];
    const int32_t e = k - s;
    const int64_t segments = int64_t{1} << s;
    const int64_t points = int64_t{1} << e;
    FftRadix4Plan plan;
    if (e <= 10) {
        fftRadix4Prepare_Generic(&plan, static_cast<int32_t>(points), fftSpecTable<float>(spec, spec->twiddles));
    }
    for (int64_t rho = 0; rho < segments; ++rho) {
        float* segment = data + 2 * rho * points;
        if (e <= 10) {
            radix4<kForward>(segment, plan);
            // Scaling happens only at the innermost transforms, here or in blockScheme, so each
            // point is scaled once however deep the recursion goes.
            if (scaled<kForward>(spec)) {
                fftScale_Generic(spec->scale, segment, static_cast<int32_t>(2 * points));
            }
        } else if (fftSplitOrderTable[kCpuLevelGeneric][e] == 0) {
            blockScheme<kForward>(spec, segment, e);
        } else if (depth + 1 < 3) {
            // The nested step has finished with the work buffer before the columns of this depth
            // start, so one buffer sized for the widest depth serves them all.
            step<kForward>(spec, segment, e, depth + 1, work);
        }
    }
    // Columns, four at a time through the work buffer, the matrix read in gather order.
    const float* matrix = fftSpecTable<float>(spec, spec->stageMatrices[depth]);
    // The segments are done, so the same plan object is refilled for the column length.
    fftRadix4Prepare_Generic(&plan, static_cast<int32_t>(segments),
                             fftSpecTable<float>(spec, spec->stageTwiddles[depth]));
    float* columns = reinterpret_cast<float*>(work);
    const int64_t columnFloats = 2 * segments;
    for (int64_t g = 0; g < points / 4; ++g) {
        // The matrix pointer only moves forward, so the nesting of group, segment and leg must
        // stay the same as in fftBuildLargeStage_Generic.
        for (int64_t rho = 0; rho < segments; ++rho) {
            const float* in = data + 2 * (rho * points + 4 * g);
            for (int64_t t = 0; t < 4; ++t) {
                const float wr = matrix[0];
                const float wi = kForward ? matrix[1] : -matrix[1];
                matrix += 2;
                const float xr = in[2 * t];
                const float xi = in[2 * t + 1];
                float* out = columns + t * columnFloats + 2 * rho;
                out[0] = xr * wr - xi * wi;
                out[1] = xr * wi + xi * wr;
            }
        }
        for (int64_t t = 0; t < 4; ++t) {
            radix4<kForward>(columns + t * columnFloats, plan);
        }
        // Point q of a column goes to segment q at the same column offset. Only the four columns
        // just read are overwritten, so later groups still find their input intact.
        for (int64_t q = 0; q < segments; ++q) {
            float* out = data + 2 * (q * points + 4 * g);
            for (int64_t t = 0; t < 4; ++t) {
                out[2 * t] = columns[t * columnFloats + 2 * q];
                out[2 * t + 1] = columns[t * columnFloats + 2 * q + 1];
            }
        }
    }
}

template <bool kForward>
void large(const FftRealSpec* spec, const float* src, float* dst, int32_t m, uint8_t* work) {
    const int32_t points = 1 << m;
    const int32_t* bitReverse = fftSpecTable<int32_t>(spec, spec->bitReverseTable);
    // The copy writes both ends of a pair without saving either, so equal pointers need the
    // swapping version.
    if (src == dst) {
        fftBitReverseInPlace_Generic(dst, points, bitReverse);
    } else {
        fftBitReverseCopy_Generic(src, dst, points, bitReverse);
    }
    if (fftSplitOrderTable[kCpuLevelGeneric][m] > 0) {
        step<kForward>(spec, dst, m, 0, work);
    } else {
        blockScheme<kForward>(spec, dst, m);
    }
}

}  // namespace

void fftComplexLargeForward_Generic(const FftRealSpec* spec, const float* src, float* dst, int32_t m, uint8_t* work) {
    large<true>(spec, src, dst, m, work);
}

void fftComplexLargeInverse_Generic(const FftRealSpec* spec, const float* src, float* dst, int32_t m, uint8_t* work) {
    large<false>(spec, src, dst, m, work);
}

// The step entry points do no bit reversal; the caller must have done it, and depth selects the
// stage tables.
void fftComplexLargeForwardStep_Generic(const FftRealSpec* spec, float* data, int32_t k, int32_t depth,
                                        uint8_t* work) {
    step<true>(spec, data, k, depth, work);
}

void fftComplexLargeInverseStep_Generic(const FftRealSpec* spec, float* data, int32_t k, int32_t depth,
                                        uint8_t* work) {
    step<false>(spec, data, k, depth, work);
}
