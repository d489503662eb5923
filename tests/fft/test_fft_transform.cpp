/*
 * Checks the generic real FFT against FFTW, against closed forms and against itself, then runs the
 * dispatched entry points with the process-wide records. A test picks an order, so n = 2^order,
 * builds a record for it with a scale flag, and passes a seeded signal through the forward
 * transform, the inverse or both. Spectra hold real and imaginary parts in turn for bins 0 to n /
 * 2, which takes n + 2 floats. Comparisons with a reference use a tolerance, while two routes to
 * the same result are compared byte for byte. The last tests cover very large orders and several
 * threads sharing one record.
 */
#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "FftTestSupport.h"

namespace {

// Single-precision accuracy: the error of an FFT grows with log2 N; the bound is relative to the
// largest value of the reference.
template <typename A, typename B>
void expectClose(const A& got, const B& want, size_t count, int order, const char* what) {
    // Starts just above zero so that an all-zero reference still gives a positive bound.
    double largest = 1e-30;
    for (size_t i = 0; i < count; ++i) {
        largest = std::max(largest, std::fabs(static_cast<double>(want[i])));
    }
    // This is 8e-7 * (order + 2) * largest: at order 10 with a largest value of 100, the bound is
    // 9.6e-4.
    const double bound = 2e-7 * (order + 2) * largest * 4;
    double worst = 0.0;
    size_t worstAt = 0;
    for (size_t i = 0; i < count; ++i) {
        const double err = std::fabs(static_cast<double>(got[i]) - static_cast<double>(want[i]));
        if (err > worst) {
            worst = err;
            worstAt = i;
        }
    }
    EXPECT_LE(worst, bound) << what << " order " << order << " at " << worstAt;
}

// The parameter is the order, not the length, so both tests below derive n as 1 << order.
class TransformByOrder : public ::testing::TestWithParam<int> {};

TEST_P(TransformByOrder, ForwardAndInverseMatchFftw) {
    const int order = GetParam();
    const int n = 1 << order;
    GenericRecord rec(order, kFftScaleNone);
    ASSERT_EQ(rec.status, kFftOk);
    const std::vector<float> x = randomSignal(n, 1000 + order);

    // The fill of 99 makes a float that the transform fails to write stand out against the
    // reference and the exact zero checks.
    std::vector<float> spectrum(n + 2, 99.0f);
    ASSERT_EQ(fftForwardRealToCcs_Generic(x.data(), spectrum.data(), rec.spec, rec.work), kFftOk);
    const std::vector<double> want = referenceForward(x);
    expectClose(spectrum, want, want.size(), order, "forward");
    // Im of DC and Nyquist are exactly +0.0.
    EXPECT_EQ(std::signbit(spectrum[1]), false);
    // This comparison also holds for -0.0, which is why the sign bit is checked separately.
    EXPECT_EQ(spectrum[1], 0.0f);
    // At n = 1 there is no Nyquist bin: DC takes floats 0 and 1, and index n + 1 = 2 belongs to no
    // bin.
    if (n > 1) {
        EXPECT_EQ(spectrum[n + 1], 0.0f);
        EXPECT_FALSE(std::signbit(spectrum[n + 1]));
    }

    // Inverse of a random conjugate-symmetric spectrum; the unread imaginary parts hold NaN.
    std::vector<float> bins = randomSignal(n + 2, 2000 + order);
    bins[1] = NAN;
    if (n > 1) {
        bins[n + 1] = NAN;
    }
    std::vector<float> samples(n, 99.0f);
    ASSERT_EQ(fftInverseCcsToReal_Generic(bins.data(), samples.data(), rec.spec, rec.work), kFftOk);
    const std::vector<double> wantSamples = referenceInverse(bins, n);
    expectClose(samples, wantSamples, n, order, "inverse");
}

TEST_P(TransformByOrder, InPlaceEqualsOutOfPlaceAndRoundTripIsIdentity) {
    const int order = GetParam();
    const int n = 1 << order;
    GenericRecord rec(order, kFftScaleInverse);
    ASSERT_EQ(rec.status, kFftOk);
    const std::vector<float> x = randomSignal(n, 3000 + order);

    std::vector<float> outOfPlace(n + 2);
    ASSERT_EQ(fftForwardRealToCcs_Generic(x.data(), outOfPlace.data(), rec.spec, rec.work), kFftOk);
    std::vector<float> inPlace(x);
    // The in-place forward reads n floats but writes n + 2, so the buffer needs the extra room
    // before the call.
    inPlace.resize(n + 2);
    ASSERT_EQ(fftForwardRealToCcsInPlace_Generic(inPlace.data(), rec.spec, rec.work), kFftOk);
    // Both vectors were padded with zeros, so the comparison also holds at order 0, where the
    // transform fills two of the three floats.
    EXPECT_EQ(0, std::memcmp(inPlace.data(), outOfPlace.data(), sizeof(float) * (n + 2)));

    std::vector<float> back(n);
    // The forward is unscaled and this record scales the inverse by 1 / n, so the pair gives back
    // x with no further division.
    ASSERT_EQ(fftInverseCcsToReal_Generic(outOfPlace.data(), back.data(), rec.spec, rec.work), kFftOk);
    // In place, the inverse leaves the Nyquist bin's two floats alone.
    const float keepN = inPlace[n];
    const float keepN1 = inPlace[n + 1];
    ASSERT_EQ(fftInverseCcsToRealInPlace_Generic(inPlace.data(), rec.spec, rec.work), kFftOk);
    EXPECT_EQ(0, std::memcmp(inPlace.data(), back.data(), sizeof(float) * n));
    // At n = 1, index n is the imaginary part of DC and not part of a Nyquist bin, so the rule
    // about untouched floats does not apply.
    if (n > 1) {
        EXPECT_EQ(inPlace[n], keepN);
        EXPECT_EQ(inPlace[n + 1], keepN1);
    }
    expectClose(back, x, n, order, "round trip");
}

// Range excludes its end, so this runs orders 0 to 16.
INSTANTIATE_TEST_SUITE_P(Orders0To16, TransformByOrder, ::testing::Range(0, 17));
// The four-step scheme at its other splits, and the block scheme inside segments.
INSTANTIATE_TEST_SUITE_P(LargeOrders, TransformByOrder, ::testing::Values(17, 19, 20));

TEST(FftTransform, DispatchedEntriesRunWithTheProcessWideRecords) {
    // Must come first: the loop below reads fftSpecByOrder, and the shared work buffer takes its
    // size from fftMaxWorkBufferSize.
    ASSERT_TRUE(fftInitAllOrders());
    // The largest work buffer is order 16's: 4160 bytes on the generic level, 262208 on the others.
    int32_t specSize = 0;
    int32_t initSize = 0;
    int32_t workSize = 0;
    ASSERT_EQ(fftRealGetSize(16, kFftScaleInverse, 1, &specSize, &initSize, &workSize), kFftOk);
    EXPECT_EQ(fftMaxWorkBufferSize, workSize);
    EXPECT_TRUE(workSize == 4160 || workSize == 262208) << workSize;
    EXPECT_GE(cpuLevelIndex.load(), 0);
    // One buffer of the largest size serves each order in turn; the transforms need no buffer of
    // exactly their own size.
    std::vector<uint8_t> work(fftMaxWorkBufferSize);
    for (int order = 1; order <= 16; ++order) {
        const int n = 1 << order;
        const FftRealSpec* spec = fftSpecByOrder[order];
        ASSERT_NE(spec, nullptr);
        EXPECT_EQ(spec->inverseScaled, 1);
        EXPECT_EQ(spec->forwardScaled, 0);
        // Exact equality is sound here because 1 / 2^order is a power of two and has no rounding:
        // order 3 gives 0.125.
        EXPECT_EQ(spec->scale, 1.0f / static_cast<float>(n));
        const std::vector<float> x = randomSignal(n, 4000 + order);
        std::vector<float> spectrum(n + 2);
        ASSERT_EQ(fftForwardRealToCcs(x.data(), spectrum.data(), spec, work.data()), kFftOk);
        expectClose(spectrum, referenceForward(x), n + 2, order, "dispatched forward");
        // The in-place inverse overwrites its input, so it works on a copy and leaves the spectrum
        // for the out-of-place call it is compared with.
        std::vector<float> buf(spectrum);
        ASSERT_EQ(fftInverseCcsToRealInPlace(buf.data(), spec, work.data()), kFftOk);
        std::vector<float> back(n);
        ASSERT_EQ(fftInverseCcsToReal(spectrum.data(), back.data(), spec, work.data()), kFftOk);
        EXPECT_EQ(0, std::memcmp(buf.data(), back.data(), sizeof(float) * n));
        expectClose(back, x, n, order, "dispatched round trip");
        // After the inverse, buf holds n samples and still has room for n + 2 floats, so it can go
        // straight back through the forward. Here the status alone is checked.
        ASSERT_EQ(fftForwardRealToCcsInPlace(buf.data(), spec, work.data()), kFftOk);
    }
    fftReleaseAllOrders();
    // Releasing must also clear the table, so that a later lookup finds null and not a dangling
    // record; order 5 stands for the rest.
    EXPECT_EQ(fftSpecByOrder[5], nullptr);
}

// The inputs are small integers or halves whose sums and scalings are exact in float, so results
// are compared without a tolerance. A null work buffer is passed throughout.
TEST(FftTransform, SmallOrderClosedForms) {
    // Order 0: the sample and +0.0, scaled when the direction is.
    {
        GenericRecord fwd(0, kFftScaleForward);
        float src[1] = {-0.0f};
        float dst[2] = {7, 7};
        ASSERT_EQ(fftForwardRealToCcs_Generic(src, dst, fwd.spec, nullptr), kFftOk);
        EXPECT_EQ(dst[0], 0.0f);
        // -0.0 equals 0.0 in the check above, so the sign bit is what proves that the sample came
        // through unchanged.
        EXPECT_TRUE(std::signbit(dst[0]));
        EXPECT_EQ(dst[1], 0.0f);
        EXPECT_FALSE(std::signbit(dst[1]));
        GenericRecord both(0, kFftScaleNone);
        // The NaN sits in the unread imaginary part. Had it entered the sum, the output would be
        // NaN and the equality below would fail.
        float inv[2] = {3.5f, NAN};
        float out[1];
        ASSERT_EQ(fftInverseCcsToReal_Generic(inv, out, both.spec, nullptr), kFftOk);
        EXPECT_EQ(out[0], 3.5f);
    }
    // Order 1: (x0 + x1, 0, x0 - x1, 0); the inverse of (a, *, b, *) is (a + b, a - b).
    {
        GenericRecord rec(1, kFftScaleNone);
        const float x[2] = {3, 1};
        float dst[4];
        ASSERT_EQ(fftForwardRealToCcs_Generic(x, dst, rec.spec, nullptr), kFftOk);
        // With x = (3, 1), bin 0 is 3 + 1 = 4 and bin 1 is 3 - 1 = 2.
        EXPECT_EQ(dst[0], 4.0f);
        EXPECT_EQ(dst[1], 0.0f);
        EXPECT_EQ(dst[2], 2.0f);
        EXPECT_EQ(dst[3], 0.0f);
        const float spec[4] = {4, NAN, 2, NAN};
        float back[2];
        ASSERT_EQ(fftInverseCcsToReal_Generic(spec, back, rec.spec, nullptr), kFftOk);
        // Unscaled, (4, 2) gives 4 + 2 = 6 and 4 - 2 = 2, twice the original samples. The scaled
        // record below halves them back to (3, 1).
        EXPECT_EQ(back[0], 6.0f);
        EXPECT_EQ(back[1], 2.0f);
        GenericRecord scaled(1, kFftScaleInverse);
        ASSERT_EQ(fftInverseCcsToReal_Generic(spec, back, scaled.spec, nullptr), kFftOk);
        EXPECT_EQ(back[0], 3.0f);
        EXPECT_EQ(back[1], 1.0f);
    }
    // Order 2 forward: (sum, 0, x0 - x2, x3 - x1, x0 - x1 + x2 - x3, 0).
    {
        GenericRecord rec(2, kFftScaleNone);
        const float x[4] = {1, 2, 4, 8};
        float dst[6];
        ASSERT_EQ(fftForwardRealToCcs_Generic(x, dst, rec.spec, nullptr), kFftOk);
        // For (1, 2, 4, 8): the sum is 15, x0 - x2 = -3, x3 - x1 = 6, and 1 - 2 + 4 - 8 = -5. The
        // sign of the 6 fixes the forward direction's convention.
        const float want[6] = {15, 0, -3, 6, -5, 0};
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(dst[i], want[i]) << i;
        }
    }
}

TEST(FftTransform, ImpulseConstantAlternatingAndSingleBin) {
    for (int order = 1; order <= 12; ++order) {
        const int n = 1 << order;
        GenericRecord rec(order, kFftScaleNone);
        std::vector<float> x(n, 0.0f);
        std::vector<float> dst(n + 2);
        x[0] = 1.0f;
        ASSERT_EQ(fftForwardRealToCcs_Generic(x.data(), dst.data(), rec.spec, rec.work), kFftOk);
        // The loop includes k = n / 2, so it covers all n + 2 floats. An impulse at sample 0 has
        // no phase, hence 1 + 0i in each bin.
        for (int k = 0; k <= n / 2; ++k) {
            EXPECT_NEAR(dst[2 * k], 1.0f, 1e-6) << order;
            EXPECT_NEAR(dst[2 * k + 1], 0.0f, 1e-6) << order;
        }
        for (int i = 0; i < n; ++i) {
            x[i] = (i % 2 == 0) ? 1.0f : -1.0f;
        }
        ASSERT_EQ(fftForwardRealToCcs_Generic(x.data(), dst.data(), rec.spec, rec.work), kFftOk);
        for (int i = 0; i < n + 2; ++i) {
            // The alternating signal is the Nyquist frequency itself. Its n terms add up in bin n
            // / 2, whose real part is float 2 * (n / 2) = n, and cancel elsewhere. The tolerance
            // grows with n because the sum does.
            EXPECT_NEAR(dst[i], i == n ? static_cast<float>(n) : 0.0f, 1e-5 * n) << order << " " << i;
        }
        // A single bin k gives 2 cos(2 pi k n / N).
        if (n >= 4) {
            // Keeps k strictly between DC and Nyquist, which have no mirror bin and so would lack
            // the factor 2. At n = 4 the formula gives 0 and is raised to 1; at n = 16 it gives 3.
            const int k = n / 4 - 1 > 0 ? n / 4 - 1 : 1;
            std::vector<float> bins(n + 2, 0.0f);
            bins[2 * k] = 1.0f;
            std::vector<float> out(n);
            ASSERT_EQ(fftInverseCcsToReal_Generic(bins.data(), out.data(), rec.spec, rec.work), kFftOk);
            for (int i = 0; i < n; ++i) {
                EXPECT_NEAR(out[i], 2.0 * std::cos(2.0 * M_PI * k * i / n), 2e-6 * order) << order << " " << i;
            }
        }
    }
}

TEST(FftTransform, ScaleFlagsScaleTheirDirection) {
    for (int order : {3, 6, 9, 13, 15}) {
        const int n = 1 << order;
        GenericRecord none(order, kFftScaleNone);
        GenericRecord fwd(order, kFftScaleForward);
        GenericRecord both(order, kFftScaleBoth);
        const std::vector<float> x = randomSignal(n, 77 + order);
        std::vector<float> a(n + 2), b(n + 2), c(n + 2);
        fftForwardRealToCcs_Generic(x.data(), a.data(), none.spec, none.work);
        fftForwardRealToCcs_Generic(x.data(), b.data(), fwd.spec, fwd.work);
        fftForwardRealToCcs_Generic(x.data(), c.data(), both.spec, both.work);
        // The references come from the unscaled result: a flag for one direction divides by n, and
        // the flag for both divides each direction by sqrt(n). At order 6 these are 64 and 8.
        std::vector<double> scaledA(n + 2), rootA(n + 2);
        for (int i = 0; i < n + 2; ++i) {
            scaledA[i] = a[i] / static_cast<double>(n);
            rootA[i] = a[i] / std::sqrt(static_cast<double>(n));
        }
        expectClose(b, scaledA, n + 2, order, "forward scaled");
        expectClose(c, rootA, n + 2, order, "both scaled");
        // Both scaled: the round trip is the identity too.
        std::vector<float> back(n);
        // The two factors 1 / sqrt(n) multiply to 1 / n, so no correction is needed before
        // comparing with x.
        fftInverseCcsToReal_Generic(c.data(), back.data(), both.spec, both.work);
        expectClose(back, x, n, order, "both round trip");
    }
}

TEST(FftTransform, ArgumentChecksComeBeforeAnyWrite) {
    GenericRecord rec(14, kFftScaleInverse);
    // Order 14 is used because its record asks for a work buffer. With a size of 0, a null work
    // pointer would be accepted and the checks below would not see an error.
    ASSERT_GT(rec.spec->workBufferSize, 0);
    std::vector<float> src(16386, 1.0f);
    // The fill of 5 is the witness for the loop further down: a refused call must leave each float
    // of dst as it was.
    std::vector<float> dst(16386, 5.0f);
    EXPECT_EQ(fftForwardRealToCcs_Generic(src.data(), dst.data(), nullptr, rec.work), kFftNullPointer);
    EXPECT_EQ(fftForwardRealToCcs_Generic(nullptr, dst.data(), rec.spec, rec.work), kFftNullPointer);
    EXPECT_EQ(fftInverseCcsToReal_Generic(src.data(), nullptr, rec.spec, rec.work), kFftNullPointer);
    EXPECT_EQ(fftInverseCcsToReal_Generic(src.data(), dst.data(), rec.spec, nullptr), kFftNullPointer);
    EXPECT_EQ(fftForwardRealToCcsInPlace_Generic(dst.data(), rec.spec, nullptr), kFftNullPointer);
    // A record whose set-up rejected the flag is refused; a null record is reported before the id.
    alignas(64) uint8_t block[256] = {};
    FftRealSpec* bad = nullptr;
    // A refused set-up must also leave the caller's pointer as it was, here null.
    EXPECT_EQ(fftRealInit_Generic(&bad, 4, 3, 1, block, nullptr), kFftBadFlag);
    EXPECT_EQ(bad, nullptr);
    EXPECT_EQ(fftForwardRealToCcs_Generic(src.data(), dst.data(), reinterpret_cast<FftRealSpec*>(block), nullptr),
              kFftBadSpec);
    // The in-place call uses dst as its buffer, so the loop below covers its early return as well.
    EXPECT_EQ(fftInverseCcsToRealInPlace_Generic(dst.data(), reinterpret_cast<FftRealSpec*>(block), nullptr),
              kFftBadSpec);
    for (float v : dst) {
        ASSERT_EQ(v, 5.0f);
    }
    // Records without a work size accept a null work buffer at every order.
    for (int order : {1, 6, 11, 12, 13}) {
        GenericRecord r(order, kFftScaleInverse);
        EXPECT_EQ(r.spec->workBufferSize, 0);
        std::vector<float> buf(((size_t{1}) << order) + 2, 0.5f);
        EXPECT_EQ(fftForwardRealToCcsInPlace_Generic(buf.data(), r.spec, nullptr), kFftOk) << order;
        EXPECT_EQ(fftInverseCcsToRealInPlace_Generic(buf.data(), r.spec, nullptr), kFftOk) << order;
    }
}

TEST(FftTransform, UnalignedWorkBufferOfTheReportedSizeWorks) {
    GenericRecord rec(16, kFftScaleInverse);
    std::vector<uint8_t> work(rec.workSize + 3);
    // Starting 3 bytes in leaves exactly workSize bytes up to the end of the vector.
    uint8_t* unaligned = work.data() + 3;
    if ((reinterpret_cast<uintptr_t>(unaligned) & 63) == 0) {
        ++unaligned;
    }
    std::vector<uint8_t> exact(work.begin(), work.end());
    const int n = 1 << 16;
    const std::vector<float> x = randomSignal(n, 5);
    std::vector<float> a(n + 2), b(n + 2);
    ASSERT_EQ(fftForwardRealToCcs_Generic(x.data(), a.data(), rec.spec, unaligned), kFftOk);
    ASSERT_EQ(fftForwardRealToCcs_Generic(x.data(), b.data(), rec.spec, rec.work), kFftOk);
    // The position of the work buffer may change where scratch data lies, but not one bit of the
    // result.
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), sizeof(float) * (n + 2)));
}

TEST(FftTransform, OutOfPlaceLeavesSourceIntact) {
    for (int order : {5, 6, 10, 12, 14}) {
        const int n = 1 << order;
        GenericRecord rec(order, kFftScaleInverse);
        // n + 2 values let the same array serve as samples for the forward, which reads the first
        // n, and as a spectrum for the inverse. The outputs do not matter here.
        const std::vector<float> x = randomSignal(n + 2, 9);
        std::vector<float> src(x);
        std::vector<float> dst(n + 2);
        fftForwardRealToCcs_Generic(src.data(), dst.data(), rec.spec, rec.work);
        fftInverseCcsToReal_Generic(src.data(), dst.data(), rec.spec, rec.work);
        EXPECT_EQ(src, x) << order;
    }
}

}  // namespace

namespace {

// Orders 22 (block scheme inside every segment) and 24 (a second four-step depth): forward checked on a
// few bins against a direct sum, then the round trip.
TEST(FftTransform, LargestSchemesOfTheGenericLevel) {
    for (int order : {22, 24}) {
        const int n = 1 << order;
        GenericRecord rec(order, kFftScaleInverse);
        ASSERT_EQ(rec.status, kFftOk) << order;
        // These two checks pin down which scheme each order selects. If the limits between schemes
        // move, the test fails here and does not quietly exercise a different path.
        EXPECT_EQ(rec.spec->blockTwiddles != 0, order == 22) << order;
        EXPECT_EQ(rec.spec->stageMatrices[1] != 0, order == 24);
        const std::vector<float> x = randomSignal(n, order);
        std::vector<float> buf(x);
        buf.resize(n + 2);
        ASSERT_EQ(fftForwardRealToCcsInPlace_Generic(buf.data(), rec.spec, rec.work), kFftOk);
        for (int k : {1, 12345, n / 4 + 3, n / 2 - 1}) {
            double re = 0.0, im = 0.0;
            for (int i = 0; i < n; ++i) {
                // k * i needs 64 bits: at order 24 it reaches about 1.4e14. Reducing it modulo n
                // keeps the angle below one turn, where sine and cosine lose no accuracy to a huge
                // argument.
                const double a = 2.0 * M_PI * static_cast<double>((static_cast<int64_t>(k) * i) % n) / n;
                re += x[i] * std::cos(a);
                im -= x[i] * std::sin(a);
            }
            EXPECT_NEAR(buf[2 * k], re, 2e-2) << order << " bin " << k;
            EXPECT_NEAR(buf[2 * k + 1], im, 2e-2) << order << " bin " << k;
        }
        ASSERT_EQ(fftInverseCcsToRealInPlace_Generic(buf.data(), rec.spec, rec.work), kFftOk);
        double worst = 0.0;
        for (int i = 0; i < n; ++i) {
            worst = std::max(worst, std::fabs(static_cast<double>(buf[i]) - x[i]));
        }
        EXPECT_LT(worst, 2e-5) << order;
    }
}

}  // namespace

#include <thread>

namespace {

// One record serves several threads at once, each with its own buffers.
TEST(FftTransform, ThreadsShareOneRecord) {
    // Order 14 has a non-empty work buffer, so threads that shared one would overwrite each
    // other's scratch data. The record itself is shared and must stay unwritten during a
    // transform.
    GenericRecord rec(14, kFftScaleInverse);
    const int n = 1 << 14;
    const std::vector<float> x = randomSignal(n, 99);
    std::vector<float> reference(n + 2);
    ASSERT_EQ(fftForwardRealToCcs_Generic(x.data(), reference.data(), rec.spec, rec.work), kFftOk);
    constexpr int kThreads = 4;
    // Sized in full before a thread starts: each thread writes its own element, and the outer
    // vector must not be reallocated while they run.
    std::vector<std::vector<float>> results(kThreads, std::vector<float>(n + 2));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs; the
        // other names outlive the threads, which are joined below.
        threads.emplace_back([&, t] {
            std::vector<uint8_t> work(rec.workSize);
            for (int round = 0; round < 5; ++round) {
                // The transform replaces the samples with the spectrum, so each round needs a new
                // copy. Repeating the work gives the threads more time to overlap.
                std::copy(x.begin(), x.end(), results[t].begin());
                fftForwardRealToCcsInPlace_Generic(results[t].data(), rec.spec, work.data());
            }
        });
    }
    // Joining before the comparison makes the threads' writes visible here and ends their use of
    // the captured locals.
    for (std::thread& th : threads) {
        th.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(0, std::memcmp(results[t].data(), reference.data(), sizeof(float) * (n + 2))) << t;
    }
}

}  // namespace
