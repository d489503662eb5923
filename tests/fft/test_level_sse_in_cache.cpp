#include <fftw3.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstring>
#include <string>
#include <vector>

#include "FftTestSupport.h"
#include "InCacheTestSupport.h"
#include "LevelTestSupport.h"
#include "fft/FftInternal.h"
#include "fft/levels/Levels.h"

namespace {

using InCacheFn = void (*)(const float*, float*, int32_t, const float*, const int32_t*, float*);
using PostFn = void (*)(float*, int32_t, int32_t, const float*);
using PreFn = void (*)(const float*, float*, int32_t, int32_t, const float*);
using ScaleFn = FftStatus (*)(float, float*, int32_t);
using InPlaceFn = void (*)(float*, int32_t, const int32_t*);
using CopyFn = void (*)(const float*, float*, int32_t, const int32_t*);

struct SseInCacheLevel {
    int32_t level;
    const char* name;
    FftGetSizeFn getSize;
    FftInitFn init;
    InCacheFn forward;
    InCacheFn inverse;
    PostFn post;
    PreFn pre;
    ScaleFn scale;
    int32_t lastInCacheOrder;  // real orders above it (Sse2's 16) reverse the bits first, then run passes
    int32_t lastOrder;         // the largest real order the kernels serve on this level
};

void PrintTo(const SseInCacheLevel& level, std::ostream* os) {
    *os << level.name;
}

const SseInCacheLevel kInCacheSse2 = {kCpuLevelSse2, "Sse2", fftRealGetSize_Sse2, fftRealInit_Sse2, fftComplexInCacheForward_Sse2,
                        fftComplexInCacheInverse_Sse2, fftRealPostForward_Sse2, fftRealPreInverse_Sse2, fftScale_Sse2,
                        15, 16};
const SseInCacheLevel kInCacheSsse3 = {kCpuLevelSsse3, "Ssse3", fftRealGetSize_Ssse3, fftRealInit_Ssse3,
                         fftComplexInCacheForward_Ssse3, fftComplexInCacheInverse_Ssse3, fftRealPostForward_Ssse3,
                         fftRealPreInverse_Ssse3, fftScale_Ssse3, 18, 18};
const SseInCacheLevel kInCacheSse42 = {kCpuLevelSse42, "Sse42", fftRealGetSize_Sse42, fftRealInit_Sse42,
                         fftComplexInCacheForward_Sse42, fftComplexInCacheInverse_Sse42, fftRealPostForward_Sse42,
                         fftRealPreInverse_Sse42, fftScale_Sse42, 18, 18};

// The record of one real order of a level (n = 2^(order - 1) complex points) and the complex transform
// the level's entry points run at that order: the in-cache kernel, or on Sse2 at real order 16 the bit
// reversal (in place or copying) followed by the radix passes with interleaved output.
struct SseRecord {
    SseRecord(const SseInCacheLevel& level, int32_t order)
        : level(level),
          record(level.getSize, level.init, order, kFftScaleInverse),
          order(order),
          n(int32_t{1} << (order - 1)) {
        EXPECT_EQ(record.status, kFftOk);
        EXPECT_EQ(record.spec->workBufferSize, 8 * n);
        twiddles = fftSpecTable<float>(record.spec, record.spec->twiddles);
        bitReverse = fftSpecTable<int32_t>(record.spec, record.spec->bitReverseTable);
        work = reinterpret_cast<float*>(record.work);
    }
    void transform(bool inverse, const float* src, float* dst) const {
        if (order <= level.lastInCacheOrder) {
            (inverse ? level.inverse : level.forward)(src, dst, n, twiddles, bitReverse, work);
            return;
        }
        if (src == dst) {
            fftBitReverseInPlace_Sse2(dst, n, bitReverse);
        } else {
            fftBitReverseCopy_Sse2(src, dst, n, bitReverse);
        }
        (inverse ? fftComplexRadix4Inverse_Sse2 : fftComplexRadix4Forward_Sse2)(dst, n, twiddles, work, 1);
    }
    // The spectrum (2n + 2 floats) of 2n real samples, composed as the level's forward entry does.
    void realForward(const float* samples, float* spectrum) const {
        transform(false, samples, spectrum);
        const float t0 = spectrum[0];
        const float t1 = spectrum[1];
        spectrum[0] = t0 + t1;
        spectrum[1] = t0 - t1;
        level.post(spectrum, n, 1, fftSpecTable<float>(record.spec, record.spec->forwardRealTable));
        spectrum[2 * n] = spectrum[1];
        spectrum[2 * n + 1] = 0.0f;
        spectrum[1] = 0.0f;
    }
    // The samples of a spectrum, composed as the level's inverse entry does: the fold, the complex
    // inverse in place, the scale 1/N.
    void realInverse(const float* spectrum, float* samples) const {
        samples[0] = spectrum[0] + spectrum[2 * n];
        samples[1] = spectrum[0] - spectrum[2 * n];
        level.pre(spectrum, samples, n, -1, fftSpecTable<float>(record.spec, record.spec->inverseRealTable));
        transform(true, samples, samples);
        EXPECT_EQ(level.scale(record.spec->scale, samples, 2 * n), kFftOk);
    }

    const SseInCacheLevel& level;
    LevelRecord record;
    int32_t order;
    int32_t n;
    const float* twiddles = nullptr;
    const int32_t* bitReverse = nullptr;
    float* work = nullptr;
};

constexpr int32_t kFirstOrder = 7;
constexpr double kSseRelativeBound = 4e-7;
// A round trip adds the errors of two transforms and the real edges.
constexpr double kSseRoundTripBound = 1e-6;

std::string describe(const SseInCacheLevel& level, bool inverse, int32_t order) {
    return std::string(level.name) + (inverse ? " inverse" : " forward") + ", real order " + std::to_string(order);
}

class SseInCache : public ::testing::TestWithParam<SseInCacheLevel> {};

// Both directions of every order the level's kernels serve against FFTW; then the real transforms
// composed through the same record against FFTW's r2c and c2r, and the real round trip.
TEST_P(SseInCache, MatchesFftwAtEveryOrderAndRoundTrips) {
    const SseInCacheLevel& level = GetParam();
    SKIP_UNLESS_HOST_RUNS(level.level);
    for (int32_t order = kFirstOrder; order <= level.lastOrder; ++order) {
        const SseRecord rec(level, order);
        const int32_t n = rec.n;
        const size_t floats = 2 * static_cast<size_t>(n);
        const std::vector<float> x = randomSignal(floats, 20000 + order);
        for (bool inverse : {false, true}) {
            FloatBlock dst(floats, 0);
            rec.transform(inverse, x.data(), dst.data);
            EXPECT_LE(relativeError(dst.data, referenceDft(x.data(), n, inverse ? FFTW_BACKWARD : FFTW_FORWARD)),
                      kSseRelativeBound)
                << describe(level, inverse, order);
        }

        FloatBlock spectrum(floats + 2, 0);
        rec.realForward(x.data(), spectrum.data);
        std::vector<double> samples(x.begin(), x.end());
        std::vector<double> want(floats + 2);
        fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(floats), samples.data(),
                                              reinterpret_cast<fftw_complex*>(want.data()), FFTW_ESTIMATE);
        fftw_execute(plan);
        fftw_destroy_plan(plan);
        EXPECT_LE(relativeError(spectrum.data, want), kSseRelativeBound) << describe(level, false, order) << " (real)";

        // A random spectrum; the imaginary parts of bins 0 and n are never read.
        std::vector<float> bins = randomSignal(floats + 2, 21000 + order);
        bins[1] = NAN;
        bins[floats + 1] = NAN;
        FloatBlock out(floats, 0);
        rec.realInverse(bins.data(), out.data);
        std::vector<double> in(bins.begin(), bins.end());
        in[1] = 0.0;
        in[floats + 1] = 0.0;
        std::vector<double> real(floats);
        plan = fftw_plan_dft_c2r_1d(static_cast<int>(floats), reinterpret_cast<fftw_complex*>(in.data()), real.data(),
                                    FFTW_ESTIMATE);
        fftw_execute(plan);
        fftw_destroy_plan(plan);
        for (double& v : real) {
            v /= static_cast<double>(floats);
        }
        EXPECT_LE(relativeError(out.data, real), kSseRelativeBound) << describe(level, true, order) << " (real)";

        rec.realInverse(spectrum.data, out.data);
        EXPECT_LE(relativeError(out.data, std::vector<double>(x.begin(), x.end())), kSseRoundTripBound)
            << level.name << " round trip, real order " << order;
    }
}

// x[0] = 1 gives exactly 1 at every frequency, a constant v exactly n v at frequency 0 and zeros
// elsewhere (only sums of equal values and products by 0 and 1); x[1] = 1 gives e^(-+2 pi i f / n),
// which fixes each direction's sign convention and the output order.
TEST_P(SseInCache, ImpulsesAndConstantsGiveExactValues) {
    const SseInCacheLevel& level = GetParam();
    SKIP_UNLESS_HOST_RUNS(level.level);
    for (int32_t order = kFirstOrder; order <= level.lastOrder; ++order) {
        const SseRecord rec(level, order);
        const int32_t n = rec.n;
        const size_t floats = 2 * static_cast<size_t>(n);
        for (bool inverse : {false, true}) {
            FloatBlock x(floats, 0);
            FloatBlock dst(floats, 0);
            std::fill(x.data, x.data + floats, 0.0f);
            x.data[0] = 1.0f;
            rec.transform(inverse, x.data, dst.data);
            int wrong = 0;
            for (int32_t f = 0; f < n; ++f) {
                wrong += dst.data[2 * f] != 1.0f || dst.data[2 * f + 1] != 0.0f;
            }
            EXPECT_EQ(wrong, 0) << "impulse: " << describe(level, inverse, order);

            for (int32_t p = 0; p < n; ++p) {
                x.data[2 * p] = 0.375f;
                x.data[2 * p + 1] = -1.25f;
            }
            rec.transform(inverse, x.data, dst.data);
            wrong = dst.data[0] != 0.375f * n || dst.data[1] != -1.25f * n;
            for (size_t i = 2; i < floats; ++i) {
                wrong += dst.data[i] != 0.0f;
            }
            EXPECT_EQ(wrong, 0) << "constant: " << describe(level, inverse, order);

            std::fill(x.data, x.data + floats, 0.0f);
            x.data[2] = 1.0f;
            rec.transform(inverse, x.data, dst.data);
            double worst = 0.0;
            for (int32_t f = 0; f < n; ++f) {
                const double angle = (inverse ? 2.0 : -2.0) * M_PI * f / n;
                worst = std::max(worst, std::abs(std::complex<double>(dst.data[2 * f], dst.data[2 * f + 1]) -
                                                 std::polar(1.0, angle)));
            }
            EXPECT_LE(worst, 2e-6) << "x[1] = 1: " << describe(level, inverse, order);
        }
    }
}

// Where the transform works must not change what it computes. An aligned destination apart from the
// source is its own buffer: work stays untouched and the source unchanged. In place, or with a
// destination 4, 8 or 12 bytes off a 16-byte boundary, the work buffer is the buffer. Any source
// alignment reads the same values (on Ssse3 and Sse42 an aligned source of 2,048 points or more takes
// the other visiting order). The orders cover each shape: the smallest of each parity, the first
// visiting-order and blocking sizes, and Sse2's fused first pass and radix passes.
TEST_P(SseInCache, PlacementAndAlignmentGiveTheSameBits) {
    const SseInCacheLevel& level = GetParam();
    SKIP_UNLESS_HOST_RUNS(level.level);
    constexpr uint32_t kPattern = 0x7FC0DEADu;
    const std::vector<int32_t> orders =
        level.level == kCpuLevelSse2 ? std::vector<int32_t>{7, 8, 14, 15, 16} : std::vector<int32_t>{7, 8, 12, 13, 14};
    for (int32_t order : orders) {
        const SseRecord rec(level, order);
        const size_t floats = 2 * static_cast<size_t>(rec.n);
        const size_t bytes = 4 * floats;
        const std::vector<float> x = randomSignal(floats, 22000 + order);
        auto fillWork = [&] { fillPattern(rec.work, floats, kPattern); };
        auto workUntouched = [&] { return holdsPattern(rec.work, floats, kPattern); };
        // At real order 16 the Sse2 radix passes use work only for a destination off a 16-byte boundary.
        const bool passes = order > level.lastInCacheOrder;
        for (bool inverse : {false, true}) {
            const std::string what = describe(level, inverse, order);
            FloatBlock src(floats, 0);
            std::memcpy(src.data, x.data(), bytes);
            FloatBlock aligned(floats, 0);
            fillWork();
            rec.transform(inverse, src.data, aligned.data);
            EXPECT_TRUE(workUntouched()) << what;
            EXPECT_EQ(std::memcmp(src.data, x.data(), bytes), 0) << "the source was written: " << what;

            FloatBlock inPlace(floats, 0);
            std::memcpy(inPlace.data, x.data(), bytes);
            fillWork();
            rec.transform(inverse, inPlace.data, inPlace.data);
            EXPECT_EQ(workUntouched(), passes) << what;
            EXPECT_EQ(std::memcmp(inPlace.data, aligned.data, bytes), 0) << "in place: " << what;

            for (size_t dstOffset : {4, 8, 12}) {
                FloatBlock shifted(floats, dstOffset);
                fillWork();
                rec.transform(inverse, src.data, shifted.data);
                EXPECT_FALSE(workUntouched()) << what;
                EXPECT_EQ(std::memcmp(shifted.data, aligned.data, bytes), 0) << "dst + " << dstOffset << ": " << what;
            }
            for (size_t srcOffset : {4, 8, 12}) {
                FloatBlock shifted(floats, srcOffset);
                std::memcpy(shifted.data, x.data(), bytes);
                FloatBlock out(floats, 16);
                rec.transform(inverse, shifted.data, out.data);
                EXPECT_EQ(std::memcmp(out.data, aligned.data, bytes), 0) << "src + " << srcOffset << ": " << what;
            }
        }
    }
}

// The inverse is the conjugate twin of the forward transform on the same tables: the inverse of x is,
// value for value, the conjugate of the forward transform of the conjugate of x.
TEST_P(SseInCache, InverseIsTheConjugateOfTheForwardOfTheConjugate) {
    const SseInCacheLevel& level = GetParam();
    SKIP_UNLESS_HOST_RUNS(level.level);
    for (int32_t order = kFirstOrder; order <= level.lastOrder; ++order) {
        const SseRecord rec(level, order);
        const size_t floats = 2 * static_cast<size_t>(rec.n);
        std::vector<float> x = randomSignal(floats, 23000 + order);
        FloatBlock inverse(floats, 0);
        rec.transform(true, x.data(), inverse.data);
        conjugate(x);
        FloatBlock forward(floats, 0);
        rec.transform(false, x.data(), forward.data);
        EXPECT_EQ(conjugateMismatches(inverse.data, forward.data, floats), 0) << level.name << " real order " << order;
    }
}

INSTANTIATE_TEST_SUITE_P(SseLevels, SseInCache, ::testing::Values(kInCacheSse2, kInCacheSsse3, kInCacheSse42),
                         [](const ::testing::TestParamInfo<SseInCacheLevel>& info) { return info.param.name; });

// ---- The arithmetic, bit for bit ----

struct Cx {
    float re;
    float im;
};

// z times w, or times conj(w) for the inverse: each product rounded, then the sum or difference.
Cx times(Cx z, float wr, float wi, bool inverse) {
    if (inverse) {
        return {z.re * wr + z.im * wi, z.im * wr - z.re * wi};
    }
    return {z.re * wr - z.im * wi, z.im * wr + z.re * wi};
}

// -i d forward, +i d inverse: an exchange and a sign flip.
Cx rotate(Cx d, bool inverse) {
    return inverse ? Cx{-d.im, d.re} : Cx{d.im, -d.re};
}

uint32_t reverseBits(uint32_t x, int bits) {
    uint32_t r = 0;
    for (int b = 0; b < bits; ++b) {
        r = (r << 1) | ((x >> b) & 1);
    }
    return r;
}

// A scalar model of the SSE kernels, one rounded operation at a time in the order the kernels keep:
// bit reversal, 4-point transforms; on Sse2 for odd log2 n the eighth-root join with cos(pi/4) taken as
// the float with bits rootBits, then radix-4 stages from span 8; otherwise radix-4 stages from span 4
// and, for odd log2 n, a closing radix-2 stage. The stages read the record's table in its layout.
std::vector<float> modelTransform(const float* x, int32_t n, const float* twiddles, bool inverse, bool sse2Form,
                                  uint32_t rootBits) {
    const int bits = std::countr_zero(static_cast<uint32_t>(n));
    std::vector<Cx> z(n);
    for (int32_t p = 0; p < n; ++p) {
        const uint32_t from = reverseBits(p, bits);
        z[p] = {x[2 * from], x[2 * from + 1]};
    }
    for (int32_t g = 0; g < n; g += 4) {
        const Cx s0 = {z[g].re + z[g + 1].re, z[g].im + z[g + 1].im};
        const Cx d0 = {z[g].re - z[g + 1].re, z[g].im - z[g + 1].im};
        const Cx s1 = {z[g + 2].re + z[g + 3].re, z[g + 2].im + z[g + 3].im};
        const Cx r = rotate({z[g + 2].re - z[g + 3].re, z[g + 2].im - z[g + 3].im}, inverse);
        z[g] = {s0.re + s1.re, s0.im + s1.im};
        z[g + 1] = {d0.re + r.re, d0.im + r.im};
        z[g + 2] = {s0.re - s1.re, s0.im - s1.im};
        z[g + 3] = {d0.re - r.re, d0.im - r.im};
    }
    int32_t span = 4;
    if (sse2Form && bits % 2 == 1) {
        const float c = std::bit_cast<float>(rootBits);
        const float rootRe[4] = {1.0f, c, 0.0f, -c};
        const float rootIm[4] = {0.0f, -c, -1.0f, -c};
        for (int32_t g = 0; g < n; g += 8) {
            for (int k = 0; k < 4; ++k) {
                const Cx e = z[g + k];
                const Cx t = times(z[g + 4 + k], rootRe[k], rootIm[k], inverse);
                z[g + k] = {e.re + t.re, e.im + t.im};
                z[g + 4 + k] = {e.re - t.re, e.im - t.im};
            }
        }
        span = 8;
    }
    const float* w = twiddles;
    for (; 4 * span <= n; w += 6 * span, span *= 4) {
        for (int32_t g = 0; g < n; g += 4 * span) {
            for (int32_t k = 0; k < span; ++k) {
                const float* record = w + 24 * (k / 4);
                const int lane = k % 4;
                const Cx a = z[g + k];
                const Cx b = times(z[g + span + k], record[8 + lane], record[12 + lane], inverse);
                const Cx c = times(z[g + 2 * span + k], record[lane], record[4 + lane], inverse);
                const Cx d = times(z[g + 3 * span + k], record[16 + lane], record[20 + lane], inverse);
                const Cx s1 = {a.re + b.re, a.im + b.im};
                const Cx d1 = {a.re - b.re, a.im - b.im};
                const Cx s2 = {c.re + d.re, c.im + d.im};
                const Cx r = rotate({c.re - d.re, c.im - d.im}, inverse);
                z[g + k] = {s1.re + s2.re, s1.im + s2.im};
                z[g + span + k] = {d1.re + r.re, d1.im + r.im};
                z[g + 2 * span + k] = {s1.re - s2.re, s1.im - s2.im};
                z[g + 3 * span + k] = {d1.re - r.re, d1.im - r.im};
            }
        }
    }
    if (span < n) {
        for (int32_t k = 0; k < span; ++k) {
            const float* record = w + 8 * (k / 4);
            const Cx a = z[k];
            const Cx b = times(z[span + k], record[k % 4], record[4 + k % 4], inverse);
            z[k] = {a.re + b.re, a.im + b.im};
            z[span + k] = {a.re - b.re, a.im - b.im};
        }
    }
    std::vector<float> out(2 * static_cast<size_t>(n));
    std::memcpy(out.data(), z.data(), 4 * out.size());
    return out;
}

constexpr uint32_t kKernelRootBits = 0x3F3504F4u;
constexpr uint32_t kNearestRootBits = 0x3F3504F3u;

// Each kernel gives the model's bits at every order and in both directions: Sse2's fused first pass
// (16,384 points), its radix passes (32,768 points, and the smallest sizes of both parities), and the
// Ssse3 and Sse42 blocking and visiting orders all compute what the plain stage-by-stage sequence does.
// The Sse2 join uses cos(pi/4) one unit above the nearest float: a model with the nearest float gives
// other bits.
TEST(SseInCacheArithmetic, KernelsGiveTheModelsBits) {
    for (const SseInCacheLevel* level : {&kInCacheSse2, &kInCacheSsse3, &kInCacheSse42}) {
        if (!hostRuns(level->level)) {
            continue;
        }
        const bool sse2 = level == &kInCacheSse2;
        for (int32_t order = kFirstOrder; order <= level->lastOrder; ++order) {
            const SseRecord rec(*level, order);
            const int32_t n = rec.n;
            const size_t floats = 2 * static_cast<size_t>(n);
            const std::vector<float> x = randomSignal(floats, 24000 + order);
            for (bool inverse : {false, true}) {
                const std::vector<float> want =
                    modelTransform(x.data(), n, rec.twiddles, inverse, sse2, kKernelRootBits);
                FloatBlock dst(floats, 0);
                rec.transform(inverse, x.data(), dst.data);
                EXPECT_EQ(std::memcmp(dst.data, want.data(), 4 * floats), 0) << describe(*level, inverse, order);
                if (sse2 && order % 2 == 0) {
                    const std::vector<float> nearest =
                        modelTransform(x.data(), n, rec.twiddles, inverse, sse2, kNearestRootBits);
                    EXPECT_NE(std::memcmp(dst.data, nearest.data(), 4 * floats), 0) << describe(*level, inverse, order);
                }
                if (sse2 && order <= kFirstOrder + 1) {
                    // The radix passes on input already in bit-reversed order, at the smallest sizes.
                    FloatBlock data(floats, 0);
                    fftBitReverseCopy_Sse2(x.data(), data.data, n, rec.bitReverse);
                    (inverse ? fftComplexRadix4Inverse_Sse2 : fftComplexRadix4Forward_Sse2)(data.data, n, rec.twiddles,
                                                                                            rec.work, 1);
                    EXPECT_EQ(std::memcmp(data.data, want.data(), 4 * floats), 0)
                        << "radix passes: " << describe(*level, inverse, order);
                }
            }
        }
    }
}

// The Sse42 kernels are copies of the Ssse3 ones, so the two give the same bytes at every order. For
// an even log2 n the Sse2 kernels have the same stages on the same table values as well.
TEST(SseInCacheArithmetic, LevelsThatShareTheirArithmeticGiveTheSameBytes) {
    SKIP_UNLESS_HOST_RUNS(kCpuLevelSse42);
    for (int32_t order = kFirstOrder; order <= kInCacheSse42.lastOrder; ++order) {
        const SseRecord ssse3(kInCacheSsse3, order);
        const SseRecord sse42(kInCacheSse42, order);
        const size_t floats = 2 * static_cast<size_t>(ssse3.n);
        const std::vector<float> x = randomSignal(floats, 25000 + order);
        for (bool inverse : {false, true}) {
            FloatBlock a(floats, 0);
            FloatBlock b(floats, 0);
            ssse3.transform(inverse, x.data(), a.data);
            sse42.transform(inverse, x.data(), b.data);
            EXPECT_EQ(std::memcmp(a.data, b.data, 4 * floats), 0) << "Ssse3 and " << describe(kInCacheSse42, inverse, order);
            if (order % 2 == 1 && order <= kInCacheSse2.lastOrder) {
                const SseRecord sse2(kInCacheSse2, order);
                sse2.transform(inverse, x.data(), a.data);
                EXPECT_EQ(std::memcmp(a.data, b.data, 4 * floats), 0)
                    << "Sse2 and " << describe(kInCacheSse42, inverse, order);
            }
        }
    }
    for (const FftKernelConstants* block : {&fftKernelConstants_Ssse3, &fftKernelConstants_Sse42}) {
        EXPECT_EQ(std::memcmp(block, &fftKernelConstants_Sse2, sizeof(FftKernelConstants)), 0);
    }
}

// The constant block: cos(pi/4) as 0x3F3504F4 in the eighth roots, and masks with only sign bits.
TEST(SseInCacheArithmetic, ConstantBlockHoldsTheRootsAndSignMasks) {
    const FftKernelConstants& k = fftKernelConstants_Sse2;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&k) % 16, 0u);
    const uint32_t expected[5][4] = {{0x3F800000u, 0x3F3504F4u, 0x00000000u, 0xBF3504F4u},
                                     {0x00000000u, 0xBF3504F4u, 0xBF800000u, 0xBF3504F4u},
                                     {0, 0, 0x80000000u, 0},
                                     {0, 0, 0, 0x80000000u},
                                     {0x80000000u, 0, 0x80000000u, 0}};
    for (int v = 0; v < 5; ++v) {
        for (int lane = 0; lane < 4; ++lane) {
            EXPECT_EQ(std::bit_cast<uint32_t>(k.lanes[v][lane]), expected[v][lane])
                << "vector " << v << " lane " << lane;
        }
    }
}

// ---- The Sse2 radix passes: buffers and the split layout ----

// Flag 0 leaves the natural-order transform in the 4-wide split layout in data's own bytes: output p
// at floats 8 (p / 4) + p % 4 (real) and + 4 (imaginary), so output 5 at floats 9 and 13. Aligned data
// is its own buffer and leaves work alone; data 8 bytes off a 16-byte boundary goes through work with
// the same result. The sizes are those of the callers (4,096 .. 32,768 points).
TEST(SseRadixPasses, SplitLayoutAndBufferChoice) {
    SKIP_UNLESS_HOST_RUNS(kCpuLevelSse2);
    constexpr uint32_t kPattern = 0x7FC0BEEFu;
    for (int32_t order : {13, 14, 15, 16}) {
        const SseRecord rec(kInCacheSse2, order);
        const int32_t n = rec.n;
        const size_t floats = 2 * static_cast<size_t>(n);
        const std::vector<float> x = randomSignal(floats, 26000 + order);
        FloatBlock reversed(floats, 0);
        fftBitReverseCopy_Sse2(x.data(), reversed.data, n, rec.bitReverse);
        for (bool inverse : {false, true}) {
            const std::string what = describe(kInCacheSse2, inverse, order);
            const auto passes = inverse ? fftComplexRadix4Inverse_Sse2 : fftComplexRadix4Forward_Sse2;
            FloatBlock interleaved(floats, 0);
            std::memcpy(interleaved.data, reversed.data, 4 * floats);
            passes(interleaved.data, n, rec.twiddles, rec.work, 1);
            EXPECT_LE(
                relativeError(interleaved.data, referenceDft(x.data(), n, inverse ? FFTW_BACKWARD : FFTW_FORWARD)),
                kSseRelativeBound)
                << what;

            FloatBlock split(floats, 0);
            std::memcpy(split.data, reversed.data, 4 * floats);
            for (size_t i = 0; i < floats; ++i) {
                std::memcpy(rec.work + i, &kPattern, 4);
            }
            passes(split.data, n, rec.twiddles, rec.work, 0);
            int untouched = 0;
            for (size_t i = 0; i < floats; ++i) {
                untouched += std::memcmp(rec.work + i, &kPattern, 4) == 0;
            }
            EXPECT_EQ(untouched, static_cast<int>(floats)) << "aligned data used work: " << what;
            EXPECT_EQ(split.data[9], interleaved.data[10]) << what;
            EXPECT_EQ(split.data[13], interleaved.data[11]) << what;
            int misplaced = 0;
            for (int32_t p = 0; p < n; ++p) {
                misplaced += split.data[8 * (p / 4) + p % 4] != interleaved.data[2 * p] ||
                             split.data[8 * (p / 4) + 4 + p % 4] != interleaved.data[2 * p + 1];
            }
            EXPECT_EQ(misplaced, 0) << what;

            for (int32_t flag : {0, 1}) {
                FloatBlock shifted(floats, 8);
                std::memcpy(shifted.data, reversed.data, 4 * floats);
                passes(shifted.data, n, rec.twiddles, rec.work, flag);
                EXPECT_EQ(std::memcmp(shifted.data, (flag == 1 ? interleaved : split).data, 4 * floats), 0)
                    << "data + 8, flag " << flag << ": " << what;
            }
        }
    }
}

// ---- The Ssse3 and Sse42 stage routines ----

// A stage leaves the record pointer behind its L/4 records of 24 floats, and a stage over no groups
// changes nothing. The closing stage without interleaving leaves the split layout of what it writes
// interleaved, in place or into another array, radix-4 (even log2 n) and radix-2 (odd).
TEST(SseStageRoutines, StagePointerAndClosingStageLayouts) {
    SKIP_UNLESS_HOST_RUNS(kCpuLevelSsse3);
    using StageFn = const float* (*)(float*, int32_t, int32_t, const float*);
    using LastFn = void (*)(const float*, float*, int32_t, int32_t, const float*, bool);
    struct Routines {
        int32_t level;
        StageFn stage[2];
        LastFn last[2];
    };
    const Routines routines[] = {
        {kCpuLevelSsse3,
         {fftRadix4StageSplitForward_Ssse3, fftRadix4StageSplitInverse_Ssse3},
         {fftLastStageForward_Ssse3, fftLastStageInverse_Ssse3}},
        {kCpuLevelSse42,
         {fftRadix4StageSplitForward_Sse42, fftRadix4StageSplitInverse_Sse42},
         {fftLastStageForward_Sse42, fftLastStageInverse_Sse42}},
    };
    for (const Routines& r : routines) {
        if (!hostRuns(r.level)) {
            continue;
        }
        for (int32_t order : {9, 10}) {  // 256 points: spans 4, 16, closing 64; 512: spans 4 .. 64, closing 256
            const SseRecord rec(kInCacheSsse3, order);
            const int32_t n = rec.n;
            const size_t floats = 2 * static_cast<size_t>(n);
            for (int inverse = 0; inverse < 2; ++inverse) {
                std::vector<float> data = randomSignal(floats, 27000 + order);
                const std::vector<float> before = data;
                EXPECT_EQ(r.stage[inverse](data.data(), 16, 0, rec.twiddles + 24), rec.twiddles + 24 + 96);
                EXPECT_EQ(data, before);
                const float* w = rec.twiddles;
                int32_t span = 4;
                for (; 4 * span < n; span *= 4) {
                    const float* next = r.stage[inverse](data.data(), span, n / (4 * span), w);
                    EXPECT_EQ(next, w + 6 * span);
                    w = next;
                }
                EXPECT_EQ(4 * span == n, order % 2 == 1);
                FloatBlock interleaved(floats, 0);
                r.last[inverse](data.data(), interleaved.data, n, span, w, true);
                FloatBlock split(floats, 4);
                r.last[inverse](data.data(), split.data, n, span, w, false);
                r.last[inverse](data.data(), data.data(), n, span, w, false);
                int misplaced = 0;
                for (int32_t p = 0; p < n; ++p) {
                    const size_t re = 8 * static_cast<size_t>(p / 4) + p % 4;
                    misplaced += split.data[re] != interleaved.data[2 * p] ||
                                 split.data[re + 4] != interleaved.data[2 * p + 1] ||
                                 data[re] != interleaved.data[2 * p] || data[re + 4] != interleaved.data[2 * p + 1];
                }
                EXPECT_EQ(misplaced, 0) << "level " << r.level << " inverse " << inverse << " order " << order;
            }
        }
    }
}

// ---- Bit-reversal permutations ----

struct BitReverseLevel {
    int32_t level;
    const char* name;
    InPlaceFn inPlace;
    CopyFn copy;
    InPlaceFn tile;
};

const BitReverseLevel kBitReverseLevels[] = {
    {kCpuLevelSse2, "Sse2", fftBitReverseInPlace_Sse2, fftBitReverseCopy_Sse2, fftTileBitReverse_Sse2},
    {kCpuLevelSsse3, "Ssse3", fftBitReverseInPlace_Ssse3, fftBitReverseCopy_Ssse3, fftTileBitReverse_Ssse3},
    {kCpuLevelSse42, "Sse42", fftBitReverseInPlace_Sse42, fftBitReverseCopy_Sse42, fftTileBitReverse_Sse42},
    {kCpuLevelAvx, "Avx", fftBitReverseInPlace_Avx, fftBitReverseCopy_Avx, fftTileBitReverse_Avx},
    {kCpuLevelAvx2, "Avx2", fftBitReverseInPlace_Avx2, fftBitReverseCopy_Avx2, fftTileBitReverse_Avx2},
};

// n complex values whose 32-bit words are all different and include signalling NaNs, infinities and
// denormals: the kernels move bits, so every word must arrive unchanged.
std::vector<uint32_t> labelledWords(int32_t n) {
    std::vector<uint32_t> words(2 * static_cast<size_t>(n));
    for (size_t i = 0; i < words.size(); ++i) {
        words[i] = (i % 3 == 0 ? 0x7F800001u : i % 3 == 1 ? 0x00000001u : 0xFF800000u) + static_cast<uint32_t>(i);
    }
    return words;
}

// Element k of words moved to position rev_m(k).
std::vector<uint32_t> reversedWords(const std::vector<uint32_t>& words, int32_t n) {
    const int bits = std::countr_zero(static_cast<uint32_t>(n));
    std::vector<uint32_t> out(words.size());
    for (int32_t k = 0; k < n; ++k) {
        const uint32_t r = reverseBits(k, bits);
        out[2 * r] = words[2 * k];
        out[2 * r + 1] = words[2 * k + 1];
    }
    return out;
}

std::vector<int32_t> vectorList(int32_t n) {
    std::vector<int32_t> table(n / 4 + 1 + 16);
    fftBuildBitReverseTable_Sse2(std::countr_zero(static_cast<uint32_t>(n)), reinterpret_cast<uint8_t*>(table.data()));
    return table;
}

class BitReverse : public ::testing::TestWithParam<BitReverseLevel> {};

// In place and copying give the defining permutation at 16 points (one block, its own partner), at the
// sizes around the copy's change of traversal (32,768 source order, 65,536 destination order) and at the
// sizes the callers pass; in place twice restores the array. Arrays 8 bytes off a 16-byte boundary give
// the same bytes.
TEST_P(BitReverse, WholeArraysMoveEveryElementToItsReversedIndex) {
    const BitReverseLevel& level = GetParam();
    SKIP_UNLESS_HOST_RUNS(level.level);
    for (int32_t n : {16, 64, 1024, 32768, 65536, 131072}) {
        const std::vector<int32_t> table = vectorList(n);
        const std::vector<uint32_t> words = labelledWords(n);
        const std::vector<uint32_t> want = reversedWords(words, n);
        const size_t bytes = 4 * words.size();
        for (size_t offset : {0, 8}) {
            FloatBlock src(words.size(), offset);
            FloatBlock dst(words.size(), offset == 0 ? 8 : 0);
            std::memcpy(src.data, words.data(), bytes);
            level.copy(src.data, dst.data, n, table.data());
            EXPECT_EQ(std::memcmp(dst.data, want.data(), bytes), 0)
                << level.name << " copy, n " << n << " + " << offset;
            EXPECT_EQ(std::memcmp(src.data, words.data(), bytes), 0) << level.name << " source written, n " << n;

            level.inPlace(src.data, n, table.data());
            EXPECT_EQ(std::memcmp(src.data, want.data(), bytes), 0)
                << level.name << " in place, n " << n << " + " << offset;
            level.inPlace(src.data, n, table.data());
            EXPECT_EQ(std::memcmp(src.data, words.data(), bytes), 0) << level.name << " twice, n " << n;
        }
    }
}

// A tile reversed through its swap list: the 64-element tile with the list of pairs (4, 32), (8, 16),
// (12, 48), (20, 40), (28, 56), (44, 52), then the fixed points 60, 36, 24; the 4,096-element tile with
// the 1,025-word list that follows the row entries of the tiled table (order 17, 32 rows), where the
// 12-bit palindromes stay in place. 16-, 8- and 4-byte aligned tiles give the same bytes, and below 4
// elements nothing moves.
TEST_P(BitReverse, TilesMoveThroughTheirSwapLists) {
    const BitReverseLevel& level = GetParam();
    SKIP_UNLESS_HOST_RUNS(level.level);
    const std::vector<int32_t> list64 = {4, 32, 8, 16, 12, 48, 20, 40, 28, 56, 44, 52, 0, 60, 36, 24, 0};
    std::vector<int32_t> tiled(32 + 1025 + 64);
    fftBuildTiledBitReverseTable_Sse2(17, 6, reinterpret_cast<uint8_t*>(tiled.data()));
    EXPECT_EQ(tiled[32 + 1024], 0);
    for (int32_t n : {64, 4096}) {
        const int32_t* list = n == 64 ? list64.data() : tiled.data() + 32;
        const std::vector<uint32_t> words = labelledWords(n);
        const std::vector<uint32_t> want = reversedWords(words, n);
        const size_t bytes = 4 * words.size();
        for (size_t offset : {0, 8, 4}) {
            FloatBlock data(words.size(), offset);
            std::memcpy(data.data, words.data(), bytes);
            level.tile(data.data, n, list);
            EXPECT_EQ(std::memcmp(data.data, want.data(), bytes), 0) << level.name << " tile " << n << " + " << offset;
        }
        if (n == 4096) {
            int moved = 0;
            for (uint32_t k = 0; k < 4096; ++k) {
                moved += reverseBits(k, 12) == k && want[2 * k] != words[2 * k];
            }
            EXPECT_EQ(moved, 0);
        }
    }
    uint32_t two[4] = {1, 2, 3, 4};
    const int32_t empty[2] = {0, 0};
    level.tile(reinterpret_cast<float*>(two), 2, empty);
    EXPECT_EQ(two[1], 2u);
    EXPECT_EQ(two[2], 3u);
}

INSTANTIATE_TEST_SUITE_P(AllLevels, BitReverse, ::testing::ValuesIn(kBitReverseLevels),
                         [](const ::testing::TestParamInfo<BitReverseLevel>& info) { return info.param.name; });

}  // namespace
