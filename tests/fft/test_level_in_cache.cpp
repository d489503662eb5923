#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "FftTestSupport.h"
#include "LevelTestSupport.h"
#include "fft/FftInternal.h"
#include "fft/levels/Levels.h"

namespace {

using InCacheFn = void (*)(const float*, float*, int32_t, const float*, const int32_t*, float*);
using PostFn = void (*)(float*, int32_t, int32_t, const float*);

struct InCacheLevel {
    int32_t level;
    const char* name;
    FftGetSizeFn getSize;
    FftInitFn init;
    InCacheFn forward;
    PostFn post;
};

void PrintTo(const InCacheLevel& level, std::ostream* os) {
    *os << level.name;
}

const InCacheLevel kAvx = {kCpuLevelAvx,        "Avx", fftRealGetSize_Avx, fftRealInit_Avx, fftComplexInCacheForward_Avx,
                           fftRealPostForward_Avx};
const InCacheLevel kAvx2 = {kCpuLevelAvx2,         "Avx2", fftRealGetSize_Avx2, fftRealInit_Avx2,
                            fftComplexInCacheForward_Avx2, fftRealPostForward_Avx2};

// Floats in a 64-byte aligned block, starting byteOffset bytes past the boundary.
class FloatBlock {
public:
    FloatBlock(size_t floats, size_t byteOffset) {
        base = static_cast<uint8_t*>(alignedMallocCore(static_cast<int32_t>(4 * floats + 64)));
        data = reinterpret_cast<float*>(base + byteOffset);
    }
    ~FloatBlock() { alignedFreeCore(base); }
    FloatBlock(const FloatBlock&) = delete;
    FloatBlock& operator=(const FloatBlock&) = delete;

    uint8_t* base = nullptr;
    float* data = nullptr;
};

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

    LevelRecord record;
    int32_t n;
    const float* twiddles = nullptr;
    const int32_t* bitReverse = nullptr;
    float* work = nullptr;
};

// The DFT of n interleaved complex values by FFTW in double precision; sign -1 forward, +1 inverse.
std::vector<std::complex<double>> referenceDft(const float* x, int32_t n, int sign) {
    std::vector<std::complex<double>> in(static_cast<size_t>(n));
    std::vector<std::complex<double>> out(static_cast<size_t>(n));
    for (int32_t j = 0; j < n; ++j) {
        in[j] = {x[2 * j], x[2 * j + 1]};
    }
    fftw_plan plan = fftw_plan_dft_1d(n, reinterpret_cast<fftw_complex*>(in.data()),
                                      reinterpret_cast<fftw_complex*>(out.data()), sign, FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    return out;
}

// The largest error over the largest reference magnitude. Single precision through log2 n radix stages
// stays near 2e-7 for random input (at most 1.9e-7 at these sizes); a wrong twiddle or a misplaced point gives errors of order 1.
double relativeError(const float* got, const std::vector<std::complex<double>>& want) {
    double largest = 1e-30;
    double worst = 0.0;
    for (size_t f = 0; f < want.size(); ++f) {
        largest = std::max(largest, std::abs(want[f]));
        worst = std::max(worst, std::abs(std::complex<double>(got[2 * f], got[2 * f + 1]) - want[f]));
    }
    return worst / largest;
}

constexpr double kRelativeBound = 4e-7;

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
        FloatBlock dst(2 * static_cast<size_t>(n) + 2, 0);
        rec.forward(level, x.data(), dst.data);
        EXPECT_LE(relativeError(dst.data, referenceDft(x.data(), n, FFTW_FORWARD)), kRelativeBound)
            << level.name << " order " << order;

        // The real spectrum: bins 0 and n from Z[0], the rest from the level's split.
        float* z = dst.data;
        const float t0 = z[0];
        const float t1 = z[1];
        z[0] = t0 + t1;
        z[1] = t0 - t1;
        level.post(z, n, 1, fftSpecTable<float>(rec.record.spec, rec.record.spec->forwardRealTable));
        z[2 * n] = z[1];
        z[2 * n + 1] = 0.0f;
        z[1] = 0.0f;
        std::vector<double> samples(x.begin(), x.end());
        std::vector<std::complex<double>> spectrum(static_cast<size_t>(n) + 1);
        fftw_plan plan = fftw_plan_dft_r2c_1d(2 * n, samples.data(), reinterpret_cast<fftw_complex*>(spectrum.data()),
                                              FFTW_ESTIMATE);
        fftw_execute(plan);
        fftw_destroy_plan(plan);
        EXPECT_LE(relativeError(z, spectrum), kRelativeBound) << level.name << " real order " << order;
    }
}

// Where the transform works must not change what it computes: an aligned destination is its own scratch
// and leaves the work buffer alone; in place, or with a destination 16 bytes off a 32-byte boundary, the
// work buffer is the scratch. Any source offset reads the same values. The sizes cover each shape: the
// smallest of each parity, the largest single sweep, the 128-step first pass, quarters without and with
// block recursion.
TEST_P(InCacheByLevel, PlacementAndAlignmentGiveTheSameBits) {
    const InCacheLevel& level = GetParam();
    SKIP_UNLESS_HOST_RUNS(level.level);
    constexpr uint32_t kPattern = 0x7FC0DEADu;
    for (int32_t order : {8, 9, 12, 13, 14, 15}) {
        const InCacheRecord rec(level, order);
        const size_t floats = 2 * static_cast<size_t>(rec.n);
        const size_t bytes = 4 * floats;
        const std::vector<float> x = randomSignal(floats, 8000 + order);
        auto fillWork = [&] {
            for (size_t i = 0; i < floats; ++i) {
                std::memcpy(rec.work + i, &kPattern, 4);
            }
        };
        auto workUntouched = [&] {
            for (size_t i = 0; i < floats; ++i) {
                if (std::memcmp(rec.work + i, &kPattern, 4) != 0) {
                    return false;
                }
            }
            return true;
        };

        FloatBlock src(floats, 0);
        std::memcpy(src.data, x.data(), bytes);
        FloatBlock aligned(floats, 0);
        fillWork();
        rec.forward(level, src.data, aligned.data);
        EXPECT_TRUE(workUntouched()) << level.name << " order " << order;
        EXPECT_EQ(std::memcmp(src.data, x.data(), bytes), 0) << "the source was written";

        FloatBlock inPlace(floats, 0);
        std::memcpy(inPlace.data, x.data(), bytes);
        fillWork();
        rec.forward(level, inPlace.data, inPlace.data);
        EXPECT_FALSE(workUntouched());
        EXPECT_EQ(std::memcmp(inPlace.data, aligned.data, bytes), 0) << level.name << " in place, order " << order;

        FloatBlock off16(floats, 16);
        fillWork();
        rec.forward(level, src.data, off16.data);
        EXPECT_FALSE(workUntouched());
        EXPECT_EQ(std::memcmp(off16.data, aligned.data, bytes), 0) << level.name << " dst + 16, order " << order;

        for (size_t srcOffset : {4, 8, 24}) {
            FloatBlock shifted(floats, srcOffset);
            std::memcpy(shifted.data, x.data(), bytes);
            FloatBlock out(floats, 32);
            rec.forward(level, shifted.data, out.data);
            EXPECT_EQ(std::memcmp(out.data, aligned.data, bytes), 0)
                << level.name << " src + " << srcOffset << ", order " << order;
        }
    }
}

// x[0] = 1 gives exactly 1 at every frequency (only sums of ones and zeros); x[1] = 1 gives the
// twiddle sequence e^(-2 pi i f / n), which fixes the sign convention and the output order.
TEST_P(InCacheByLevel, ImpulsesGiveOnesAndTheTwiddleSequence) {
    const InCacheLevel& level = GetParam();
    SKIP_UNLESS_HOST_RUNS(level.level);
    for (int32_t order = 8; order <= 16; ++order) {
        const InCacheRecord rec(level, order);
        const int32_t n = rec.n;
        FloatBlock x(2 * static_cast<size_t>(n), 0);
        FloatBlock dst(2 * static_cast<size_t>(n), 0);
        std::fill(x.data, x.data + 2 * n, 0.0f);
        x.data[0] = 1.0f;
        rec.forward(level, x.data, dst.data);
        int wrong = 0;
        for (int32_t f = 0; f < n; ++f) {
            wrong += dst.data[2 * f] != 1.0f || dst.data[2 * f + 1] != 0.0f;
        }
        EXPECT_EQ(wrong, 0) << level.name << " order " << order;

        x.data[0] = 0.0f;
        x.data[2] = 1.0f;
        rec.forward(level, x.data, dst.data);
        double worst = 0.0;
        for (int32_t f = 0; f < n; ++f) {
            const double angle = -2.0 * M_PI * f / n;
            worst = std::max(worst, std::abs(std::complex<double>(dst.data[2 * f], dst.data[2 * f + 1]) -
                                             std::polar(1.0, angle)));
        }
        EXPECT_LE(worst, 2e-6) << level.name << " order " << order;
    }
}

INSTANTIATE_TEST_SUITE_P(AvxLevels, InCacheByLevel, ::testing::Values(kAvx, kAvx2),
                         [](const ::testing::TestParamInfo<InCacheLevel>& info) { return info.param.name; });

// The levels differ only in rounding: Avx2 fuses the second product of each twiddle multiplication and of
// the sqrt(1/2) rotation. The 4-point first pass has no products, so there the two give the same bytes.
TEST(InCacheFft, AvxAndAvx2DifferOnlyInRounding) {
    SKIP_UNLESS_HOST_RUNS(kCpuLevelAvx2);
    for (int32_t order = 8; order <= 16; ++order) {
        const InCacheRecord avx(kAvx, order);
        const InCacheRecord avx2(kAvx2, order);
        const int32_t n = avx.n;
        const size_t floats = 2 * static_cast<size_t>(n);
        const std::vector<float> x = randomSignal(floats, 9000 + order);
        FloatBlock a(floats, 0);
        FloatBlock b(floats, 0);
        avx.forward(kAvx, x.data(), a.data);
        avx2.forward(kAvx2, x.data(), b.data);
        std::vector<std::complex<double>> fromAvx(static_cast<size_t>(n));
        for (int32_t f = 0; f < n; ++f) {
            fromAvx[f] = {a.data[2 * f], a.data[2 * f + 1]};
        }
        EXPECT_LE(relativeError(b.data, fromAvx), kRelativeBound) << order;
        EXPECT_NE(std::memcmp(a.data, b.data, 4 * floats), 0) << "Avx2 fuses no product, order " << order;

        if (order % 2 == 1) {  // n = 2^(order-1) with an even exponent
            fftBitReverseRadix4Forward_Avx(x.data(), a.data, avx.bitReverse, n);
            fftBitReverseRadix4Forward_Avx2(x.data(), b.data, avx2.bitReverse, n);
            EXPECT_EQ(std::memcmp(a.data, b.data, 4 * floats), 0) << "4-point first pass, order " << order;
        }
    }
}

// A scalar model of one radix-4 stage in the 8-wide split layout, with each product rounded (Avx) or the
// real part's zi wi and the imaginary part's zr wi rounded alone and the other product fused (Avx2).
void modelStage(std::vector<float>& v, const float* w, int32_t s, int32_t count, bool fused) {
    auto re = [&](int32_t p) -> float& { return v[16 * (p / 8) + p % 8]; };
    auto im = [&](int32_t p) -> float& { return v[16 * (p / 8) + 8 + p % 8]; };
    auto product = [&](float zr, float zi, const float* row, int32_t lane, float& outRe, float& outIm) {
        const float wr = row[lane];
        const float wi = row[8 + lane];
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
            const float tr = cr + dr, ti = ci + di, ur = cr - dr, ui = ci - di;
            re(p) = sr + tr;
            im(p) = si + ti;
            re(p + 2 * s) = sr - tr;
            im(p + 2 * s) = si - ti;
            re(p + s) = xr + ui;
            im(p + s) = xi - ur;
            re(p + 3 * s) = xr - ui;
            im(p + 3 * s) = xi + ur;
        }
    }
}

// Each level fuses exactly what it says, no more: a stage gives the model's bits at spans 8 and 32, and
// no blocks leave the data alone.
TEST(InCacheFft, StageProductsRoundAsEachLevelSays) {
    SKIP_UNLESS_HOST_RUNS(kCpuLevelAvx2);
    for (const InCacheLevel* level : {&kAvx, &kAvx2}) {
        // Real order 16: an odd exponent, so the table starts with the spans 8 and 32.
        const InCacheRecord rec(*level, 16);
        const bool fused = level == &kAvx2;
        const auto stage = fused ? fftRadix4Stage8Forward_Avx2 : fftRadix4Stage8Forward_Avx;
        for (int32_t s : {8, 32}) {
            const int32_t count = s == 8 ? 3 : 2;
            const float* twiddles = rec.twiddles + (s == 8 ? 0 : 48);
            const std::vector<float> x = randomSignal(8 * static_cast<size_t>(s) * count, 100 + s);
            std::vector<float> got(x);
            stage(got.data(), twiddles, s, count);
            std::vector<float> want(x);
            modelStage(want, twiddles, s, count, fused);
            EXPECT_EQ(std::memcmp(got.data(), want.data(), 4 * x.size()), 0) << level->name << " span " << s;
            got = x;
            stage(got.data(), twiddles, s, 0);
            EXPECT_EQ(got, x);
        }
    }
}

}  // namespace
