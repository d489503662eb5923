#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "FftTestSupport.h"
#include "InCacheTestSupport.h"
#include "LevelTestSupport.h"
#include "fft/levels/Levels.h"

namespace {

using EntryFn = FftStatus (*)(const float*, float*, const FftRealSpec*, uint8_t*);
using EntryInPlaceFn = FftStatus (*)(float*, const FftRealSpec*, uint8_t*);

struct TransformLevel {
    int32_t level;
    const char* name;
    FftGetSizeFn getSize;
    FftInitFn init;
    EntryFn forward;
    EntryFn inverse;
    EntryInPlaceFn forwardInPlace;
    EntryInPlaceFn inverseInPlace;
    int32_t lastOrderWithoutWork;    // the half-size kernels need no work buffer up to this order
    std::vector<int> ordersAbove16;  // run through the entries as well: in-cache tops and large orders
};

void PrintTo(const TransformLevel& level, std::ostream* os) {
    *os << level.name;
}

// Orders above 16 per level: the top in-cache orders of Ssse3 and Sse42 (17, 18); the first large order
// (Sse2 17, whose out-of-place bit reversal copies and then reverses in place; Ssse3 and Sse42 19, with
// their bit-reversing copy); the first tiled order (Sse2 18, Ssse3 and Sse42 20); order 20 everywhere
// (on Sse2 an out-of-place source is copied in pieces before the reversal).
const TransformLevel kSse2Entries = {kCpuLevelSse2,
                                   "Sse2",
                                   fftRealGetSize_Sse2,
                                   fftRealInit_Sse2,
                                   fftForwardRealToCcs_Sse2,
                                   fftInverseCcsToReal_Sse2,
                                   fftForwardRealToCcsInPlace_Sse2,
                                   fftInverseCcsToRealInPlace_Sse2,
                                   6, {17, 18, 20}};
const TransformLevel kSsse3Entries = {kCpuLevelSsse3,
                                   "Ssse3",
                                   fftRealGetSize_Ssse3,
                                   fftRealInit_Ssse3,
                                   fftForwardRealToCcs_Ssse3,
                                   fftInverseCcsToReal_Ssse3,
                                   fftForwardRealToCcsInPlace_Ssse3,
                                   fftInverseCcsToRealInPlace_Ssse3,
                                   6, {17, 18, 19, 20}};
const TransformLevel kSse42Entries = {kCpuLevelSse42,
                                   "Sse42",
                                   fftRealGetSize_Sse42,
                                   fftRealInit_Sse42,
                                   fftForwardRealToCcs_Sse42,
                                   fftInverseCcsToReal_Sse42,
                                   fftForwardRealToCcsInPlace_Sse42,
                                   fftInverseCcsToRealInPlace_Sse42,
                                   6, {17, 18, 19, 20}};
const TransformLevel kAvxEntries = {kCpuLevelAvx,
                                   "Avx",
                                   fftRealGetSize_Avx,
                                   fftRealInit_Avx,
                                   fftForwardRealToCcs_Avx,
                                   fftInverseCcsToReal_Avx,
                                   fftForwardRealToCcsInPlace_Avx,
                                   fftInverseCcsToRealInPlace_Avx,
                                   7, {20}};
const TransformLevel kAvx2Entries = {kCpuLevelAvx2,
                                   "Avx2",
                                   fftRealGetSize_Avx2,
                                   fftRealInit_Avx2,
                                   fftForwardRealToCcs_Avx2,
                                   fftInverseCcsToReal_Avx2,
                                   fftForwardRealToCcsInPlace_Avx2,
                                   fftInverseCcsToRealInPlace_Avx2,
                                   7, {20}};

// Forces the level of every dispatched entry for one test, so records and transforms come from it.
class ForcedLevel {
public:
    explicit ForcedLevel(int32_t level) { cpuSetLevelForTesting(level); }
    ~ForcedLevel() { cpuSetLevelForTesting(-1); }
    ForcedLevel(const ForcedLevel&) = delete;
    ForcedLevel& operator=(const ForcedLevel&) = delete;
};

// A record built through the dispatched set-up (of the forced level).
class DispatchedRecord : public LevelRecord {
public:
    DispatchedRecord(int32_t order, int32_t flag) : LevelRecord(fftRealGetSize, fftRealInit, order, flag) {}
};

// The root mean square error relative to the root mean square of the reference.
template <typename Got>
double relativeRms(const Got& got, const std::vector<double>& want) {
    double error = 0.0;
    double power = 1e-300;
    for (size_t i = 0; i < want.size(); ++i) {
        const double d = static_cast<double>(got[i]) - want[i];
        error += d * d;
        power += want[i] * want[i];
    }
    return std::sqrt(error / power);
}

// Single precision through log2 N radix-2 levels: for random input the relative RMS error grows from
// about 5e-8 at order 1 to 1.5e-7 at order 16, half of this bound or less; a wrong twiddle, sign or
// position gives errors of order 1. A round trip adds the errors of both directions.
double transformBound(int order) {
    return 2.5e-8 * (order + 3);
}

class LevelTransforms : public ::testing::TestWithParam<TransformLevel> {};

// Every order the system sets up, through the dispatched entries with records from the dispatched
// set-up of the forced level: the forward of random samples and the inverse of a random spectrum
// (whose unread imaginary parts of DC and Nyquist hold NaN) against FFTW in double precision.
TEST_P(LevelTransforms, ForwardAndInverseMatchFftwAtOrders1To16) {
    const TransformLevel& level = GetParam();
    SKIP_UNLESS_HOST_RUNS(level.level);
    const ForcedLevel forced(level.level);
    for (int order = 1; order <= 16; ++order) {
        const int n = 1 << order;
        const DispatchedRecord rec(order, kFftScaleNone);
        ASSERT_EQ(rec.status, kFftOk) << level.name << " order " << order;
        const std::vector<float> x = randomSignal(n, 1000 + order);
        std::vector<float> spectrum(n + 2, 99.0f);
        ASSERT_EQ(fftForwardRealToCcs(x.data(), spectrum.data(), rec.spec, rec.work), kFftOk);
        EXPECT_LE(relativeRms(spectrum, referenceForward(x)), transformBound(order))
            << level.name << " order " << order;
        EXPECT_EQ(bitsOf(&spectrum[1], 1)[0], 0u) << level.name << " order " << order;
        EXPECT_EQ(bitsOf(&spectrum[n + 1], 1)[0], 0u) << level.name << " order " << order;

        std::vector<float> bins = randomSignal(n + 2, 2000 + order);
        bins[1] = NAN;
        bins[n + 1] = NAN;
        std::vector<float> samples(n, 99.0f);
        ASSERT_EQ(fftInverseCcsToReal(bins.data(), samples.data(), rec.spec, rec.work), kFftOk);
        EXPECT_LE(relativeRms(samples, referenceInverse(bins, n)), transformBound(order))
            << level.name << " order " << order;
    }
}

// The system's records (inverse scaled by 1/N): forward then inverse is the identity; in place gives
// the bits of out of place in both directions; the in-place inverse leaves the two floats of the
// Nyquist bin alone; an out-of-place call leaves its source as it was.
TEST_P(LevelTransforms, RoundTripAndInPlaceAtOrders1To16) {
    const TransformLevel& level = GetParam();
    SKIP_UNLESS_HOST_RUNS(level.level);
    const ForcedLevel forced(level.level);
    for (int order = 1; order <= 16; ++order) {
        const int n = 1 << order;
        const DispatchedRecord rec(order, kFftScaleInverse);
        ASSERT_EQ(rec.status, kFftOk);
        const std::vector<float> x = randomSignal(n, 3000 + order);
        std::vector<float> source(x);
        std::vector<float> outOfPlace(n + 2);
        ASSERT_EQ(fftForwardRealToCcs(source.data(), outOfPlace.data(), rec.spec, rec.work), kFftOk);
        EXPECT_EQ(source, x);
        std::vector<float> inPlace(x);
        inPlace.resize(n + 2);
        ASSERT_EQ(fftForwardRealToCcsInPlace(inPlace.data(), rec.spec, rec.work), kFftOk);
        EXPECT_EQ(bitsOf(inPlace.data(), n + 2), bitsOf(outOfPlace.data(), n + 2)) << level.name << " order " << order;

        const std::vector<float> spectrum(outOfPlace);
        std::vector<float> back(n);
        ASSERT_EQ(fftInverseCcsToReal(outOfPlace.data(), back.data(), rec.spec, rec.work), kFftOk);
        EXPECT_EQ(outOfPlace, spectrum);
        ASSERT_EQ(fftInverseCcsToRealInPlace(inPlace.data(), rec.spec, rec.work), kFftOk);
        EXPECT_EQ(bitsOf(inPlace.data(), n), bitsOf(back.data(), n)) << level.name << " order " << order;
        EXPECT_EQ(bitsOf(&inPlace[n], 2), bitsOf(&spectrum[n], 2)) << level.name << " order " << order;
        EXPECT_LE(relativeRms(back, std::vector<double>(x.begin(), x.end())), 2 * transformBound(order))
            << level.name << " order " << order;
    }
}

// The other scale flags scale their direction once, on every path: direct (3), half-size (5, 6, 7) and
// in-cache (7 or 8, 13; 16, which Sse2 runs as a bit reversal and radix passes); with both directions
// scaled by 1/sqrt(N) the round trip is the identity too.
TEST_P(LevelTransforms, ScaleFlagsScaleTheirDirection) {
    const TransformLevel& level = GetParam();
    SKIP_UNLESS_HOST_RUNS(level.level);
    const ForcedLevel forced(level.level);
    for (int order : {3, 5, 6, 7, 8, 13, 16}) {
        const int n = 1 << order;
        const DispatchedRecord none(order, kFftScaleNone);
        const DispatchedRecord forwardScaled(order, kFftScaleForward);
        const DispatchedRecord both(order, kFftScaleBoth);
        const std::vector<float> x = randomSignal(n, 4000 + order);
        const std::vector<double> reference = referenceForward(x);
        std::vector<float> a(n + 2);
        std::vector<float> b(n + 2);
        fftForwardRealToCcs(x.data(), a.data(), forwardScaled.spec, forwardScaled.work);
        fftForwardRealToCcs(x.data(), b.data(), both.spec, both.work);
        std::vector<double> scaled(n + 2);
        std::vector<double> rootScaled(n + 2);
        for (int i = 0; i < n + 2; ++i) {
            scaled[i] = reference[i] / n;
            rootScaled[i] = reference[i] / std::sqrt(static_cast<double>(n));
        }
        EXPECT_LE(relativeRms(a, scaled), transformBound(order)) << level.name << " order " << order;
        EXPECT_LE(relativeRms(b, rootScaled), transformBound(order)) << level.name << " order " << order;
        std::vector<float> back(n);
        fftInverseCcsToReal(b.data(), back.data(), both.spec, both.work);
        EXPECT_LE(relativeRms(back, std::vector<double>(x.begin(), x.end())), 2 * transformBound(order))
            << level.name << " order " << order;
        // Unscaled: the inverse of the forward is N times the input.
        fftForwardRealToCcs(x.data(), a.data(), none.spec, none.work);
        fftInverseCcsToReal(a.data(), back.data(), none.spec, none.work);
        std::vector<double> times(x.begin(), x.end());
        for (double& v : times) {
            v *= n;
        }
        EXPECT_LE(relativeRms(back, times), 2 * transformBound(order)) << level.name << " order " << order;
    }
}

// The checks come before any write; a null work buffer is accepted exactly when the record needs none
// (up to the last half-size order: 6 on the 128-bit levels, 7 on Avx and Avx2); a work buffer at any address of the reported size gives the bits
// of an aligned one.
TEST_P(LevelTransforms, ArgumentChecksAndWorkBuffer) {
    const TransformLevel& level = GetParam();
    SKIP_UNLESS_HOST_RUNS(level.level);
    const LevelRecord rec(level.getSize, level.init, 10, kFftScaleInverse);
    ASSERT_EQ(rec.status, kFftOk);
    std::vector<float> src(1026, 1.0f);
    std::vector<float> dst(1026, 5.0f);
    EXPECT_EQ(level.forward(src.data(), dst.data(), nullptr, rec.work), kFftNullPointer);
    EXPECT_EQ(level.forward(nullptr, dst.data(), rec.spec, rec.work), kFftNullPointer);
    EXPECT_EQ(level.inverse(src.data(), nullptr, rec.spec, rec.work), kFftNullPointer);
    EXPECT_EQ(level.inverse(src.data(), dst.data(), rec.spec, nullptr), kFftNullPointer);
    EXPECT_EQ(level.forwardInPlace(dst.data(), rec.spec, nullptr), kFftNullPointer);
    alignas(64) uint8_t rejected[256] = {};
    FftRealSpec* none = nullptr;
    EXPECT_EQ(level.init(&none, 4, 3, 1, rejected, nullptr), kFftBadFlag);
    EXPECT_EQ(level.forward(src.data(), dst.data(), reinterpret_cast<FftRealSpec*>(rejected), nullptr), kFftBadSpec);
    EXPECT_EQ(level.inverseInPlace(dst.data(), reinterpret_cast<FftRealSpec*>(rejected), nullptr), kFftBadSpec);
    for (float v : dst) {
        ASSERT_EQ(v, 5.0f);
    }
    for (int order = 1; order <= 9; ++order) {
        const LevelRecord r(level.getSize, level.init, order, kFftScaleInverse);
        const bool needsNone = order <= level.lastOrderWithoutWork;
        EXPECT_EQ(r.spec->workBufferSize == 0, needsNone) << level.name << " order " << order;
        std::vector<float> buf((size_t{1} << order) + 2, 0.5f);
        const FftStatus expected = needsNone ? kFftOk : kFftNullPointer;
        EXPECT_EQ(level.forwardInPlace(buf.data(), r.spec, nullptr), expected) << level.name << " order " << order;
        EXPECT_EQ(level.inverseInPlace(buf.data(), r.spec, nullptr), expected) << level.name << " order " << order;
    }
    for (int order : {8, 13, 16}) {
        const int n = 1 << order;
        const LevelRecord r(level.getSize, level.init, order, kFftScaleInverse);
        std::vector<uint8_t> work(static_cast<size_t>(r.workSize) + 8);
        uint8_t* unaligned = work.data() + 3;
        if ((reinterpret_cast<uintptr_t>(unaligned) & 63) == 0) {
            ++unaligned;
        }
        const std::vector<float> x = randomSignal(n + 2, 5000 + order);
        std::vector<float> a(n + 2);
        std::vector<float> b(n + 2);
        ASSERT_EQ(level.forward(x.data(), a.data(), r.spec, unaligned), kFftOk);
        ASSERT_EQ(level.forward(x.data(), b.data(), r.spec, r.work), kFftOk);
        EXPECT_EQ(bitsOf(a.data(), n + 2), bitsOf(b.data(), n + 2)) << level.name << " order " << order;
        ASSERT_EQ(level.inverse(x.data(), a.data(), r.spec, unaligned), kFftOk);
        ASSERT_EQ(level.inverse(x.data(), b.data(), r.spec, r.work), kFftOk);
        EXPECT_EQ(bitsOf(a.data(), n), bitsOf(b.data(), n)) << level.name << " order " << order;
    }
}

// The dispatch hands a forced level's own set-up out: its order-12 record is 35,136 bytes with a work
// buffer of 16,448 where the generic one is 31,040 bytes with none; the dispatched record's header (its
// table offsets, scale and work size) is the level's own.
TEST_P(LevelTransforms, SetUpComesFromTheForcedLevel) {
    const TransformLevel& level = GetParam();
    SKIP_UNLESS_HOST_RUNS(level.level);
    int32_t specSize = 0;
    int32_t initSize = 0;
    int32_t workSize = 0;
    {
        const ForcedLevel forced(level.level);
        ASSERT_EQ(fftRealGetSize(12, kFftScaleInverse, 1, &specSize, &initSize, &workSize), kFftOk);
        EXPECT_EQ(specSize, 35136) << level.name;
        EXPECT_EQ(workSize, 16448) << level.name;
        const DispatchedRecord dispatched(12, kFftScaleInverse);
        const LevelRecord own(level.getSize, level.init, 12, kFftScaleInverse);
        ASSERT_EQ(dispatched.status, kFftOk);
        ASSERT_EQ(own.status, kFftOk);
        EXPECT_EQ(std::memcmp(dispatched.spec, own.spec, sizeof(FftRealSpec)), 0) << level.name;
    }
    const ForcedLevel forced(kCpuLevelGeneric);
    ASSERT_EQ(fftRealGetSize(12, kFftScaleInverse, 1, &specSize, &initSize, &workSize), kFftOk);
    EXPECT_EQ(specSize, 31040);
    EXPECT_EQ(workSize, 0);
}

// Above order 16 (the top of the in-cache range, then the large-order scheme, which scales by itself):
// the forward out of place against FFTW, leaving its source alone; in place the same bits; the in-place
// inverse of the system's records gives the input back.
TEST_P(LevelTransforms, OrdersAbove16ThroughTheEntries) {
    const TransformLevel& level = GetParam();
    SKIP_UNLESS_HOST_RUNS(level.level);
    const ForcedLevel forced(level.level);
    for (int order : level.ordersAbove16) {
        const int n = 1 << order;
        const std::string what = std::string(level.name) + " order " + std::to_string(order);
        const DispatchedRecord rec(order, kFftScaleInverse);
        ASSERT_EQ(rec.status, kFftOk) << what;
        const std::vector<float> x = randomSignal(n, 7000 + order);
        std::vector<float> source(x);
        std::vector<float> outOfPlace(n + 2);
        ASSERT_EQ(fftForwardRealToCcs(source.data(), outOfPlace.data(), rec.spec, rec.work), kFftOk);
        EXPECT_EQ(source, x) << what;
        EXPECT_LE(relativeRms(outOfPlace, referenceForward(x)), transformBound(order)) << what;
        std::vector<float> buf(x);
        buf.resize(n + 2);
        ASSERT_EQ(fftForwardRealToCcsInPlace(buf.data(), rec.spec, rec.work), kFftOk);
        EXPECT_EQ(bitsOf(buf.data(), n + 2), bitsOf(outOfPlace.data(), n + 2)) << what;
        ASSERT_EQ(fftInverseCcsToRealInPlace(buf.data(), rec.spec, rec.work), kFftOk);
        EXPECT_LE(relativeRms(buf, std::vector<double>(x.begin(), x.end())), 2 * transformBound(order)) << what;
    }
}

// Callers' arrays need only float alignment: with source and destination off 16-byte alignment (by 4 and
// by 8 bytes) every path gives the bits of aligned arrays, out of place and in place, both directions:
// in-cache (13, 16) and the first and last order above 16 of the level.
TEST_P(LevelTransforms, UnalignedArraysGiveTheBitsOfAlignedOnes) {
    const TransformLevel& level = GetParam();
    SKIP_UNLESS_HOST_RUNS(level.level);
    const ForcedLevel forced(level.level);
    for (int order : {13, 16, level.ordersAbove16.front(), level.ordersAbove16.back()}) {
        const int n = 1 << order;
        const size_t floats = static_cast<size_t>(n) + 2;
        const std::string what = std::string(level.name) + " order " + std::to_string(order);
        const DispatchedRecord rec(order, kFftScaleInverse);
        ASSERT_EQ(rec.status, kFftOk) << what;
        const std::vector<float> x = randomSignal(floats, 8000 + order);
        // Forward, then inverse of the forward's result: aligned (offset 0), then unaligned.
        std::vector<uint32_t> results[2][4];
        const size_t offsets[2][2] = {{0, 0}, {4, 8}};
        for (int a = 0; a < 2; ++a) {
            FloatBlock src(floats, offsets[a][0]);
            FloatBlock dst(floats, offsets[a][1]);
            std::copy(x.begin(), x.end(), src.data);
            ASSERT_EQ(fftForwardRealToCcs(src.data, dst.data, rec.spec, rec.work), kFftOk);
            results[a][0] = bitsOf(dst.data, floats);
            ASSERT_EQ(fftForwardRealToCcsInPlace(src.data, rec.spec, rec.work), kFftOk);
            results[a][1] = bitsOf(src.data, floats);
            ASSERT_EQ(fftInverseCcsToReal(src.data, dst.data, rec.spec, rec.work), kFftOk);
            results[a][2] = bitsOf(dst.data, static_cast<size_t>(n));
            ASSERT_EQ(fftInverseCcsToRealInPlace(src.data, rec.spec, rec.work), kFftOk);
            results[a][3] = bitsOf(src.data, static_cast<size_t>(n));
        }
        EXPECT_EQ(results[0][0], results[0][1]) << what;
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(results[1][k], results[0][k]) << what << " call " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, LevelTransforms,
                         ::testing::Values(kSse2Entries, kSsse3Entries, kSse42Entries, kAvxEntries, kAvx2Entries),
                         [](const auto& info) { return std::string(info.param.name); });

// Where nothing is fused the two levels give the same bits: the forward direct orders 1 to 3 and the
// inverse of orders 1 and 2 (the shared 2-point member, the shared scaled 4-point member).
TEST(LevelTransforms, AvxAndAvx2AgreeWhereNothingIsFused) {
    SKIP_UNLESS_HOST_RUNS(kCpuLevelAvx2);
    for (int order = 1; order <= 3; ++order) {
        const int n = 1 << order;
        for (int32_t flag : {kFftScaleNone, kFftScaleForward, kFftScaleInverse}) {
            const LevelRecord avx(fftRealGetSize_Avx, fftRealInit_Avx, order, flag);
            const LevelRecord avx2(fftRealGetSize_Avx2, fftRealInit_Avx2, order, flag);
            const std::vector<float> x = randomSignal(n + 2, 6000 + order);
            std::vector<float> a(n + 2);
            std::vector<float> b(n + 2);
            fftForwardRealToCcs_Avx(x.data(), a.data(), avx.spec, nullptr);
            fftForwardRealToCcs_Avx2(x.data(), b.data(), avx2.spec, nullptr);
            EXPECT_EQ(bitsOf(a.data(), n + 2), bitsOf(b.data(), n + 2)) << order << " " << flag;
            if (order == 1 || (order == 2 && flag == kFftScaleInverse)) {
                fftInverseCcsToReal_Avx(x.data(), a.data(), avx.spec, nullptr);
                fftInverseCcsToReal_Avx2(x.data(), b.data(), avx2.spec, nullptr);
                EXPECT_EQ(bitsOf(a.data(), n), bitsOf(b.data(), n)) << order << " " << flag;
            }
        }
    }
}

}  // namespace
