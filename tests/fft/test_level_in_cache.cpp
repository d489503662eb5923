#include <fftw3.h>
#include <gtest/gtest.h>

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

struct InCacheLevel {
    int32_t level;
    const char* name;
    FftGetSizeFn getSize;
    FftInitFn init;
    InCacheFn forward;
    InCacheFn inverse;
    PostFn post;
    PreFn pre;
    ScaleFn scale;
};

void PrintTo(const InCacheLevel& level, std::ostream* os) {
    *os << level.name;
}

const InCacheLevel kAvx = {kCpuLevelAvx, "Avx", fftRealGetSize_Avx, fftRealInit_Avx,
                           fftComplexInCacheForward_Avx, fftComplexInCacheInverse_Avx,
                           fftRealPostForward_Avx, fftRealPreInverse_Avx, fftScale_Avx};
const InCacheLevel kAvx2 = {kCpuLevelAvx2, "Avx2", fftRealGetSize_Avx2, fftRealInit_Avx2,
                            fftComplexInCacheForward_Avx2, fftComplexInCacheInverse_Avx2,
                            fftRealPostForward_Avx2, fftRealPreInverse_Avx2, fftScale_Avx2};

// The record of one real order of a level, with its in-cache tables (n = 2^(order - 1) points).
struct InCacheRecord {
    InCacheRecord(const InCacheLevel& level, int32_t order)
        : record(level.getSize, level.init, order, kFftScaleInverse), n(int32_t{1} << (order - 1)) {
        EXPECT_EQ(record.status, kFftOk);
        EXPECT_EQ(record.spec->workBufferSize, 8 * n);
        twiddles = fftSpecTable<float>(record.spec, record.spec->twiddles);
        bitReverse = fftSpecTable<int32_t>(record.spec, record.spec->bitReverseTable);
        work = reinterpret_cast<float*>(record.work);
    }
    void forward(const InCacheLevel& level, const float* src, float* dst) const {
        level.forward(src, dst, n, twiddles, bitReverse, work);
    }
    void inverse(const InCacheLevel& level, const float* src, float* dst) const {
        level.inverse(src, dst, n, twiddles, bitReverse, work);
    }
    void transform(const InCacheLevel& level, bool inverseDirection, const float* src, float* dst) const {
        (inverseDirection ? level.inverse : level.forward)(src, dst, n, twiddles, bitReverse, work);
    }
    // The spectrum (2n + 2 floats) of 2n real samples, the way the level's forward entry composes it: the
    // complex DFT of the samples read as n complex values, bins 0 and n from its first value, the others
    // from the level's split.
    void realForward(const InCacheLevel& level, const float* samples, float* spectrum) const {
        forward(level, samples, spectrum);
        const float t0 = spectrum[0];
        const float t1 = spectrum[1];
        spectrum[0] = t0 + t1;
        spectrum[1] = t0 - t1;
        level.post(spectrum, n, 1, fftSpecTable<float>(record.spec, record.spec->forwardRealTable));
        spectrum[2 * n] = spectrum[1];
        spectrum[2 * n + 1] = 0.0f;
        spectrum[1] = 0.0f;
    }
    // The samples of a spectrum, the way the level's inverse entry composes it: bins 0 and n folded
    // into the first value, the level's fold of the others, the complex inverse in place, the scale 1/N.
    void realInverse(const InCacheLevel& level, const float* spectrum, float* samples) const {
        samples[0] = spectrum[0] + spectrum[2 * n];
        samples[1] = spectrum[0] - spectrum[2 * n];
        level.pre(spectrum, samples, n, -1, fftSpecTable<float>(record.spec, record.spec->inverseRealTable));
        inverse(level, samples, samples);
        EXPECT_EQ(level.scale(record.spec->scale, samples, 2 * n), kFftOk);
    }

    LevelRecord record;
    int32_t n;
    const float* twiddles = nullptr;
    const int32_t* bitReverse = nullptr;
    float* work = nullptr;
};

constexpr double kRelativeBound = 4e-7;
// A round trip adds the errors of two transforms and the real edges (at most 6e-7 here).
constexpr double kRoundTripBound = 1e-6;

class InCacheByLevel : public ::testing::TestWithParam<InCacheLevel> {};

// The forward transform of every in-cache order the system sets up (real orders 8 to 16, the
// modulator's 10 and 13 among them) against FFTW; then, through the same record's real table, the
// spectrum of the samples read as real values.
TEST_P(InCacheByLevel, ForwardMatchesFftwAtEveryOrder) {
    const InCacheLevel& level = GetParam();
    SKIP_UNLESS_HOST_RUNS(level.level);
    for (int32_t order = 8; order <= 16; ++order) {
        const InCacheRecord rec(level, order);
        const int32_t n = rec.n;
        const std::vector<float> x = randomSignal(2 * static_cast<size_t>(n), 7000 + order);
        FloatBlock dst(2 * static_cast<size_t>(n), 0);
        rec.forward(level, x.data(), dst.data);
        EXPECT_LE(relativeError(dst.data, referenceDft(x.data(), n, FFTW_FORWARD)), kRelativeBound)
            << level.name << " order " << order;

        FloatBlock spectrum(2 * static_cast<size_t>(n) + 2, 0);
        rec.realForward(level, x.data(), spectrum.data);
        std::vector<double> samples(x.begin(), x.end());
        std::vector<double> want(2 * static_cast<size_t>(n) + 2);
        fftw_plan plan =
            fftw_plan_dft_r2c_1d(2 * n, samples.data(), reinterpret_cast<fftw_complex*>(want.data()), FFTW_ESTIMATE);
        fftw_execute(plan);
        fftw_destroy_plan(plan);
        EXPECT_LE(relativeError(spectrum.data, want), kRelativeBound) << level.name << " real order " << order;
    }
}

// Where the transform works must not change what it computes, in either direction: an aligned
// destination is its own scratch and leaves the work buffer alone; in place, or with a destination 16
// bytes off a 32-byte boundary, the work buffer is the scratch. Any source offset reads the same values.
// The sizes cover each shape: the smallest of each parity, the largest single sweep, the 128-step first
// pass, quarters without and with block recursion.
TEST_P(InCacheByLevel, PlacementAndAlignmentGiveTheSameBits) {
    const InCacheLevel& level = GetParam();
    SKIP_UNLESS_HOST_RUNS(level.level);
    constexpr uint32_t kPattern = 0x7FC0DEADu;
    for (int32_t order : {8, 9, 12, 13, 14, 15}) {
        const InCacheRecord rec(level, order);
        const size_t floats = 2 * static_cast<size_t>(rec.n);
        const size_t bytes = 4 * floats;
        const std::vector<float> x = randomSignal(floats, 8000 + order);
        auto fillWork = [&] { fillPattern(rec.work, floats, kPattern); };
        auto workUntouched = [&] { return holdsPattern(rec.work, floats, kPattern); };
        for (bool inverse : {false, true}) {
            const std::string what = std::string(level.name) + (inverse ? " inverse" : " forward") + ", order " +
                                     std::to_string(order);
            FloatBlock src(floats, 0);
            std::memcpy(src.data, x.data(), bytes);
            FloatBlock aligned(floats, 0);
            fillWork();
            rec.transform(level, inverse, src.data, aligned.data);
            EXPECT_TRUE(workUntouched()) << what;
            EXPECT_EQ(std::memcmp(src.data, x.data(), bytes), 0) << "the source was written: " << what;

            FloatBlock inPlace(floats, 0);
            std::memcpy(inPlace.data, x.data(), bytes);
            fillWork();
            rec.transform(level, inverse, inPlace.data, inPlace.data);
            EXPECT_FALSE(workUntouched()) << what;
            EXPECT_EQ(std::memcmp(inPlace.data, aligned.data, bytes), 0) << "in place: " << what;

            FloatBlock off16(floats, 16);
            fillWork();
            rec.transform(level, inverse, src.data, off16.data);
            EXPECT_FALSE(workUntouched()) << what;
            EXPECT_EQ(std::memcmp(off16.data, aligned.data, bytes), 0) << "dst + 16: " << what;

            for (size_t srcOffset : {4, 8, 24}) {
                FloatBlock shifted(floats, srcOffset);
                std::memcpy(shifted.data, x.data(), bytes);
                FloatBlock out(floats, 32);
                rec.transform(level, inverse, shifted.data, out.data);
                EXPECT_EQ(std::memcmp(out.data, aligned.data, bytes), 0) << "src + " << srcOffset << ": " << what;
            }
        }
    }
}

// x[0] = 1 gives exactly 1 at every frequency (only sums of ones and zeros); x[1] = 1 gives the
// sequence e^(-+2 pi i f / n), which fixes each direction's sign convention and the output order.
TEST_P(InCacheByLevel, ImpulsesGiveOnesAndTheTwiddleSequence) {
    const InCacheLevel& level = GetParam();
    SKIP_UNLESS_HOST_RUNS(level.level);
    for (int32_t order = 8; order <= 16; ++order) {
        const InCacheRecord rec(level, order);
        const int32_t n = rec.n;
        for (bool inverse : {false, true}) {
            FloatBlock x(2 * static_cast<size_t>(n), 0);
            FloatBlock dst(2 * static_cast<size_t>(n), 0);
            std::fill(x.data, x.data + 2 * n, 0.0f);
            x.data[0] = 1.0f;
            rec.transform(level, inverse, x.data, dst.data);
            int wrong = 0;
            for (int32_t f = 0; f < n; ++f) {
                wrong += dst.data[2 * f] != 1.0f || dst.data[2 * f + 1] != 0.0f;
            }
            EXPECT_EQ(wrong, 0) << level.name << " inverse " << inverse << " order " << order;

            x.data[0] = 0.0f;
            x.data[2] = 1.0f;
            rec.transform(level, inverse, x.data, dst.data);
            double worst = 0.0;
            for (int32_t f = 0; f < n; ++f) {
                const double angle = (inverse ? 2.0 : -2.0) * M_PI * f / n;
                worst = std::max(worst, std::abs(std::complex<double>(dst.data[2 * f], dst.data[2 * f + 1]) -
                                                 std::polar(1.0, angle)));
            }
            EXPECT_LE(worst, 2e-6) << level.name << " inverse " << inverse << " order " << order;
        }
    }
}

// The inverse against FFTW at every in-cache order; then the real inverse composed through the same
// record (fold, complex inverse in place, scale 1/N) against FFTW's c2r, and the real round trip.
TEST_P(InCacheByLevel, InverseMatchesFftwAndTheRoundTripIsTheIdentity) {
    const InCacheLevel& level = GetParam();
    SKIP_UNLESS_HOST_RUNS(level.level);
    for (int32_t order = 8; order <= 16; ++order) {
        const InCacheRecord rec(level, order);
        const int32_t n = rec.n;
        const size_t floats = 2 * static_cast<size_t>(n);
        const std::vector<float> x = randomSignal(floats, 10000 + order);
        FloatBlock dst(floats, 0);
        rec.inverse(level, x.data(), dst.data);
        EXPECT_LE(relativeError(dst.data, referenceDft(x.data(), n, FFTW_BACKWARD)), kRelativeBound)
            << level.name << " order " << order;

        // A random spectrum; the imaginary parts of bins 0 and n are never read.
        std::vector<float> bins = randomSignal(floats + 2, 11000 + order);
        bins[1] = NAN;
        bins[floats + 1] = NAN;
        FloatBlock samples(floats, 0);
        rec.realInverse(level, bins.data(), samples.data);
        std::vector<double> in(bins.begin(), bins.end());
        in[1] = 0.0;
        in[floats + 1] = 0.0;
        std::vector<double> want(floats);
        fftw_plan plan = fftw_plan_dft_c2r_1d(static_cast<int>(floats), reinterpret_cast<fftw_complex*>(in.data()),
                                              want.data(), FFTW_ESTIMATE);
        fftw_execute(plan);
        fftw_destroy_plan(plan);
        for (double& v : want) {
            v /= static_cast<double>(floats);
        }
        EXPECT_LE(relativeError(samples.data, want), kRelativeBound) << level.name << " real order " << order;

        FloatBlock spectrum(floats + 2, 0);
        rec.realForward(level, x.data(), spectrum.data);
        rec.realInverse(level, spectrum.data, samples.data);
        EXPECT_LE(relativeError(samples.data, std::vector<double>(x.begin(), x.end())), kRoundTripBound)
            << level.name << " round trip, order " << order;
    }
}

// The inverse is the conjugate twin of the forward transform on the same tables: the inverse of x is,
// value for value, the conjugate of the forward transform of the conjugate of x.
TEST_P(InCacheByLevel, InverseIsTheConjugateOfTheForwardOfTheConjugate) {
    const InCacheLevel& level = GetParam();
    SKIP_UNLESS_HOST_RUNS(level.level);
    for (int32_t order = 8; order <= 16; ++order) {
        const InCacheRecord rec(level, order);
        const size_t floats = 2 * static_cast<size_t>(rec.n);
        std::vector<float> x = randomSignal(floats, 12000 + order);
        FloatBlock inverse(floats, 0);
        rec.inverse(level, x.data(), inverse.data);
        conjugate(x);
        FloatBlock forward(floats, 0);
        rec.forward(level, x.data(), forward.data);
        EXPECT_EQ(conjugateMismatches(inverse.data, forward.data, floats), 0) << level.name << " order " << order;
    }
}

// Beyond the orders the system sets up, the routine serves up to 2^18 points: quarters of 2^16 that
// recurse through blocks of 2^14, 2^12 and 2^10 points (even exponent), and of 2^15 through 2^13 down to
// 2^11 (odd exponent).
TEST_P(InCacheByLevel, LargestSizesRecurseDepthFirst) {
    const InCacheLevel& level = GetParam();
    SKIP_UNLESS_HOST_RUNS(level.level);
    for (int32_t order : {18, 19}) {
        const InCacheRecord rec(level, order);
        const int32_t n = rec.n;
        const std::vector<float> x = randomSignal(2 * static_cast<size_t>(n), 13000 + order);
        FloatBlock dst(2 * static_cast<size_t>(n), 0);
        for (bool inverse : {false, true}) {
            rec.transform(level, inverse, x.data(), dst.data);
            EXPECT_LE(relativeError(dst.data, referenceDft(x.data(), n, inverse ? FFTW_BACKWARD : FFTW_FORWARD)),
                      kRelativeBound)
                << level.name << " inverse " << inverse << " order " << order;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AvxLevels, InCacheByLevel, ::testing::Values(kAvx, kAvx2),
                         [](const ::testing::TestParamInfo<InCacheLevel>& info) { return info.param.name; });

// The levels differ only in rounding: Avx2 fuses the second product of each twiddle multiplication and of
// the sqrt(1/2) rotation. The 4-point first passes have no products, so there the two give the same bytes.
TEST(InCacheFft, AvxAndAvx2DifferOnlyInRounding) {
    SKIP_UNLESS_HOST_RUNS(kCpuLevelAvx2);
    for (int32_t order = 8; order <= 16; ++order) {
        const InCacheRecord avx(kAvx, order);
        const InCacheRecord avx2(kAvx2, order);
        const int32_t n = avx.n;
        const size_t floats = 2 * static_cast<size_t>(n);
        const std::vector<float> x = randomSignal(floats, 9000 + order);
        for (bool inverse : {false, true}) {
            FloatBlock a(floats, 0);
            FloatBlock b(floats, 0);
            avx.transform(kAvx, inverse, x.data(), a.data);
            avx2.transform(kAvx2, inverse, x.data(), b.data);
            EXPECT_LE(relativeError(b.data, std::vector<double>(a.data, a.data + floats)), kRelativeBound)
                << "inverse " << inverse << " order " << order;
            EXPECT_NE(std::memcmp(a.data, b.data, 4 * floats), 0)
                << "Avx2 fuses no product: inverse " << inverse << " order " << order;

            if (order % 2 == 1) {  // n = 2^(order-1) with an even exponent
                (inverse ? fftBitReverseRadix4Inverse_Avx : fftBitReverseRadix4Forward_Avx)(x.data(), a.data,
                                                                                            avx.bitReverse, n);
                (inverse ? fftBitReverseRadix4Inverse_Avx2 : fftBitReverseRadix4Forward_Avx2)(x.data(), b.data,
                                                                                              avx2.bitReverse, n);
                EXPECT_EQ(std::memcmp(a.data, b.data, 4 * floats), 0)
                    << "4-point first pass: inverse " << inverse << " order " << order;
            }
        }
    }
}

// A scalar model of one radix-4 stage in the 8-wide split layout, with each product rounded (Avx) or the
// real part's zi wi and the imaginary part's zr wi rounded alone and the other product fused (Avx2). The
// inverse multiplies by the conjugate twiddles and rotates by +i.
void modelStage(std::vector<float>& v, const float* w, int32_t s, int32_t count, bool fused, bool inverse) {
    auto re = [&](int32_t p) -> float& { return v[16 * (p / 8) + p % 8]; };
    auto im = [&](int32_t p) -> float& { return v[16 * (p / 8) + 8 + p % 8]; };
    auto product = [&](float zr, float zi, const float* row, int32_t lane, float& outRe, float& outIm) {
        const float wr = row[lane];
        const float wi = inverse ? -row[8 + lane] : row[8 + lane];
        const float p = zi * wi;
        const float q = zr * wi;
        outRe = fused ? std::fma(zr, wr, -p) : zr * wr - p;
        outIm = fused ? std::fma(zi, wr, q) : zi * wr + q;
    };
    for (int32_t b = 0; b < count; ++b) {
        for (int32_t k = 0; k < s; ++k) {
            const int32_t p = 4 * s * b + k;
            const float* group = w + 48 * (k / 8);
            float br, bi, cr, ci, dr, di;
            product(re(p + s), im(p + s), group + 16, k % 8, br, bi);
            product(re(p + 2 * s), im(p + 2 * s), group, k % 8, cr, ci);
            product(re(p + 3 * s), im(p + 3 * s), group + 32, k % 8, dr, di);
            const float ar = re(p);
            const float ai = im(p);
            const float sr = ar + br, si = ai + bi, xr = ar - br, xi = ai - bi;
            const float tr = cr + dr, ti = ci + di;
            // -i (C - D) forward, +i (C - D) inverse.
            const float ur = inverse ? -(ci - di) : ci - di;
            const float ui = inverse ? cr - dr : -(cr - dr);
            re(p) = sr + tr;
            im(p) = si + ti;
            re(p + 2 * s) = sr - tr;
            im(p + 2 * s) = si - ti;
            re(p + s) = xr + ur;
            im(p + s) = xi + ui;
            re(p + 3 * s) = xr - ur;
            im(p + 3 * s) = xi - ui;
        }
    }
}

// Each level fuses exactly what it says, no more: a stage gives the model's bits at spans 8 and 32 in
// both directions, and no blocks leave the data alone.
TEST(InCacheFft, StageProductsRoundAsEachLevelSays) {
    SKIP_UNLESS_HOST_RUNS(kCpuLevelAvx2);
    using StageFn = void (*)(float*, const float*, int32_t, int32_t);
    for (const InCacheLevel* level : {&kAvx, &kAvx2}) {
        // Real order 16: an odd exponent, so the table starts with the spans 8 and 32.
        const InCacheRecord rec(*level, 16);
        const bool fused = level == &kAvx2;
        for (bool inverse : {false, true}) {
            const StageFn stage = inverse ? (fused ? fftRadix4Stage8Inverse_Avx2 : fftRadix4Stage8Inverse_Avx)
                                          : (fused ? fftRadix4Stage8Forward_Avx2 : fftRadix4Stage8Forward_Avx);
            for (int32_t s : {8, 32}) {
                const int32_t count = s == 8 ? 3 : 2;
                const float* twiddles = rec.twiddles + (s == 8 ? 0 : 48);
                const std::vector<float> x = randomSignal(8 * static_cast<size_t>(s) * count, 100 + s);
                std::vector<float> got(x);
                stage(got.data(), twiddles, s, count);
                std::vector<float> want(x);
                modelStage(want, twiddles, s, count, fused, inverse);
                EXPECT_EQ(std::memcmp(got.data(), want.data(), 4 * x.size()), 0)
                    << level->name << " inverse " << inverse << " span " << s;
                got = x;
                stage(got.data(), twiddles, s, 0);
                EXPECT_EQ(got, x);
            }
        }
    }
}

}  // namespace
