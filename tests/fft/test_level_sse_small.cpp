#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "FftTestSupport.h"
#include "InCacheTestSupport.h"
#include "LevelTestSupport.h"
#include "fft/FftInternal.h"
#include "fft/levels/Levels.h"

// The small complex kernels of the Sse2, Ssse3 and Sse42 levels: 1 to 32 points, forward and inverse.

namespace {

using Kernel = void (*)(const float*, float*);
using ScaledKernel = void (*)(const float*, float*, float);
using PostFn = void (*)(float*, int32_t, int32_t, const float*);
using PreFn = void (*)(const float*, float*, int32_t, int32_t, const float*);

constexpr int kOrders = 6;  // 1 to 32 complex points

struct SseSmallLevel {
    int32_t level;
    const char* name;
    // By complex order; orders 0 and 1 of the inverse rows are the direction-free forward members.
    Kernel forward[kOrders];
    ScaledKernel forwardScaled[kOrders];
    Kernel inverse[kOrders];
    ScaledKernel inverseScaled[kOrders];
    FftGetSizeFn getSize;
    FftInitFn init;
    PostFn post;
    PreFn pre;
};

void PrintTo(const SseSmallLevel& level, std::ostream* os) {
    *os << level.name;
}

const SseSmallLevel kSmallSse2 = {
    kCpuLevelSse2,
    "Sse2",
    {fftComplexForward1, fftComplexForward2_Sse2, fftComplexForward4_Sse2, fftComplexForward8_Sse2,
     fftComplexForward16_Sse2, fftComplexForward32_Sse2},
    {fftComplexForwardScaled1_Sse2, fftComplexForwardScaled2_Sse2, fftComplexForwardScaled4_Sse2,
     fftComplexForwardScaled8_Sse2, fftComplexForwardScaled16_Sse2, fftComplexForwardScaled32_Sse2},
    {fftComplexForward1, fftComplexForward2_Sse2, fftComplexSmallInverse4_Sse2, fftComplexSmallInverse8_Sse2,
     fftComplexSmallInverse16_Sse2, fftComplexSmallInverse32_Sse2},
    {fftComplexForwardScaled1_Sse2, fftComplexForwardScaled2_Sse2, fftComplexSmallInverse4Scaled_Sse2,
     fftComplexSmallInverse8Scaled_Sse2, fftComplexSmallInverse16Scaled_Sse2, fftComplexSmallInverse32Scaled_Sse2},
    fftRealGetSize_Sse2,
    fftRealInit_Sse2,
    fftRealPostForward_Sse2,
    fftRealPreInverse_Sse2,
};
const SseSmallLevel kSmallSsse3 = {
    kCpuLevelSsse3,
    "Ssse3",
    {fftComplexForward1, fftComplexForward2_Ssse3, fftComplexForward4_Ssse3, fftComplexForward8_Ssse3,
     fftComplexForward16_Ssse3, fftComplexForward32_Ssse3},
    {fftComplexForwardScaled1_Ssse3, fftComplexForwardScaled2_Ssse3, fftComplexForwardScaled4_Ssse3,
     fftComplexForwardScaled8_Ssse3, fftComplexForwardScaled16_Ssse3, fftComplexForwardScaled32_Ssse3},
    {fftComplexForward1, fftComplexForward2_Ssse3, fftComplexSmallInverse4_Ssse3, fftComplexSmallInverse8_Ssse3,
     fftComplexSmallInverse16_Ssse3, fftComplexSmallInverse32_Ssse3},
    {fftComplexForwardScaled1_Ssse3, fftComplexForwardScaled2_Ssse3, fftComplexSmallInverse4Scaled_Ssse3,
     fftComplexSmallInverse8Scaled_Ssse3, fftComplexSmallInverse16Scaled_Ssse3,
     fftComplexSmallInverse32Scaled_Ssse3},
    fftRealGetSize_Ssse3,
    fftRealInit_Ssse3,
    fftRealPostForward_Ssse3,
    fftRealPreInverse_Ssse3,
};
const SseSmallLevel kSmallSse42 = {
    kCpuLevelSse42,
    "Sse42",
    {fftComplexForward1, fftComplexForward2_Sse2, fftComplexForward4_Sse42, fftComplexForward8_Sse42,
     fftComplexForward16_Sse42, fftComplexForward32_Sse42},
    {fftComplexForwardScaled1_Sse42, fftComplexForwardScaled2_Sse42, fftComplexForwardScaled4_Sse42,
     fftComplexForwardScaled8_Sse42, fftComplexForwardScaled16_Sse42, fftComplexForwardScaled32_Sse42},
    {fftComplexForward1, fftComplexForward2_Sse2, fftComplexSmallInverse4_Sse42, fftComplexSmallInverse8_Sse42,
     fftComplexSmallInverse16_Sse42, fftComplexSmallInverse32_Sse42},
    {fftComplexForwardScaled1_Sse42, fftComplexForwardScaled2_Sse42, fftComplexSmallInverse4Scaled_Sse42,
     fftComplexSmallInverse8Scaled_Sse42, fftComplexSmallInverse16Scaled_Sse42,
     fftComplexSmallInverse32Scaled_Sse42},
    fftRealGetSize_Sse42,
    fftRealInit_Sse42,
    fftRealPostForward_Sse42,
    fftRealPreInverse_Sse42,
};
const SseSmallLevel kSmallLevels[] = {kSmallSse2, kSmallSsse3, kSmallSse42};

// One kernel of a level: direction, order and, when scaled, the factor it is called with.
struct Call {
    bool inverse = false;
    int order = 0;
    bool scaled = false;
    float factor = 1.0f;

    int points() const { return 1 << order; }
    int floats() const { return 2 << order; }
    void run(const SseSmallLevel& level, const float* src, float* dst) const {
        if (scaled) {
            (inverse ? level.inverseScaled : level.forwardScaled)[order](src, dst, factor);
        } else {
            (inverse ? level.inverse : level.forward)[order](src, dst);
        }
    }
    std::string describe() const {
        return std::string(inverse ? "inverse" : "forward") + " order " + std::to_string(order) +
               (scaled ? " scaled by " + std::to_string(factor) : " unscaled");
    }
};

// Every kernel of a row pair, with the factors of interest for the scaled ones: 1, a power of two as the
// entry points pass it (1/N), and a factor that rounds.
std::vector<Call> everyCall() {
    std::vector<Call> calls;
    for (bool inverse : {false, true}) {
        for (int order = 0; order < kOrders; ++order) {
            calls.push_back({inverse, order, false, 1.0f});
            for (float factor : {1.0f, 1.0f / 64.0f, 0.3f}) {
                calls.push_back({inverse, order, true, factor});
            }
        }
    }
    return calls;
}

// Floats in a 64-byte aligned block with guard floats around them, starting byteOffset bytes past the
// boundary; the guards hold a pattern no kernel writes.
class Buffer {
public:
    static constexpr size_t kGuard = 16;
    static constexpr float kPattern = -12345.678f;

    Buffer(size_t floats, size_t byteOffset) : count(floats) {
        storage.assign((2 * kGuard + floats) * sizeof(float) + 64 + byteOffset, 0);
        const uintptr_t base = reinterpret_cast<uintptr_t>(storage.data());
        const size_t skip = ((64 - base % 64) % 64) + byteOffset;
        guarded = reinterpret_cast<float*>(storage.data() + skip);
        data = guarded + kGuard;
        for (size_t i = 0; i < 2 * kGuard + floats; ++i) {
            guarded[i] = kPattern;
        }
    }
    void fill(const std::vector<float>& values) { std::memcpy(data, values.data(), sizeof(float) * count); }
    std::vector<float> values() const { return std::vector<float>(data, data + count); }
    bool guardsIntact() const {
        for (size_t i = 0; i < kGuard; ++i) {
            if (guarded[i] != kPattern || data[count + i] != kPattern) {
                return false;
            }
        }
        return true;
    }

    std::vector<uint8_t> storage;
    float* guarded = nullptr;
    float* data = nullptr;
    size_t count;
};

std::vector<float> runCall(const SseSmallLevel& level, const Call& call, const std::vector<float>& input) {
    std::vector<float> out(static_cast<size_t>(call.floats()));
    call.run(level, input.data(), out.data());
    return out;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(float) * a.size()) == 0;
}

// The same bits, except that any NaN matches any NaN: which of two NaN operands an operation passes on
// follows the operand order the compiler picked, which no level fixes.
bool sameValues(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::isnan(a[i]) != std::isnan(b[i]) ||
            (!std::isnan(a[i]) && std::memcmp(&a[i], &b[i], sizeof(float)) != 0)) {
            return false;
        }
    }
    return true;
}

// The nearest floats of cos and sin of 2 pi k / p; the zeros of the quarter turns are exact.
float floatCos(int k, int p) {
    return (4 * k) % p == 0 && (4 * k / p) % 2 == 1 ? 0.0f
                                                    : static_cast<float>(std::cos(2.0 * std::numbers::pi * k / p));
}
float floatSin(int k, int p) {
    return (2 * k) % p == 0 ? 0.0f : static_cast<float>(std::sin(2.0 * std::numbers::pi * k / p));
}

class SseSmallKernels : public ::testing::TestWithParam<SseSmallLevel> {
protected:
    void SetUp() override { SKIP_UNLESS_HOST_RUNS(GetParam().level); }
};

// Single precision through at most five butterfly levels and two twiddle products stays below 1.5e-7 of
// the largest value for random input; a wrong twiddle, sign or misplaced point gives errors of order 1.
constexpr double kSmallRelativeBound = 3e-7;

TEST_P(SseSmallKernels, MatchFftwInBothDirections) {
    const SseSmallLevel& level = GetParam();
    for (const Call& call : everyCall()) {
        SCOPED_TRACE(call.describe());
        for (uint32_t seed = 1; seed <= 20; ++seed) {
            const std::vector<float> input = randomSignal(static_cast<size_t>(call.floats()), seed);
            std::vector<double> want = referenceDft(input.data(), call.points(), call.inverse ? +1 : -1);
            for (double& v : want) {
                v *= call.scaled ? call.factor : 1.0f;
            }
            EXPECT_LT(relativeError(runCall(level, call, input).data(), want), kSmallRelativeBound) << "seed " << seed;
        }
    }
}

// Worked values: a unit at z_1 gives W^k exactly for the forward kernels up to 16 points (the nearest
// floats of cos and -sin); the 32-point kernel is exact except at the indices that take two twiddle
// products (5, 6, 7 modulo 8), which stay within two units in the last place.
TEST_P(SseSmallKernels, ForwardUnitAtOneGivesTheTwiddles) {
    const SseSmallLevel& level = GetParam();
    for (int order = 0; order < kOrders; ++order) {
        const int p = 1 << order;
        if (p < 2) {
            continue;
        }
        std::vector<float> input(static_cast<size_t>(2 * p), 0.0f);
        input[2] = 1.0f;
        const std::vector<float> out = runCall(level, {false, order, false, 1.0f}, input);
        for (int k = 0; k < p; ++k) {
            SCOPED_TRACE("P " + std::to_string(p) + " k " + std::to_string(k));
            const float wantRe = floatCos(k, p);
            const float wantIm = -floatSin(k, p);
            if (p == 32 && k % 8 >= 5) {
                EXPECT_LE(ulpDistance(out[2 * k], wantRe), 2);
                EXPECT_LE(ulpDistance(out[2 * k + 1], wantIm), 2);
            } else {
                EXPECT_EQ(out[2 * k], wantRe);
                EXPECT_EQ(out[2 * k + 1], wantIm);
            }
        }
    }
    // The tabled cases.
    std::vector<float> four = {0, 0, 1, 0, 0, 0, 0, 0};
    EXPECT_EQ(runCall(level, {false, 2, false, 1.0f}, four), (std::vector<float>{1, 0, 0, -1, -1, 0, 0, 1}));
    std::vector<float> sixteen(32, 0.0f);
    sixteen[2] = 1.0f;
    const std::vector<float> x16 = runCall(level, {false, 4, false, 1.0f}, sixteen);
    EXPECT_EQ(x16[2], 0.9238795f);
    EXPECT_EQ(x16[3], -0.38268343f);
}

// The inverse of a unit at x_1 is s (cos, +sin) of 2 pi n / M: the sign fixes the direction.
TEST_P(SseSmallKernels, InverseUnitAtOneTurnsPositively) {
    const SseSmallLevel& level = GetParam();
    for (int order = 2; order < kOrders; ++order) {
        const int m = 1 << order;
        const float s = 1.0f / static_cast<float>(2 * m);
        std::vector<float> input(static_cast<size_t>(2 * m), 0.0f);
        input[2] = 1.0f;
        const std::vector<float> out = runCall(level, {true, order, true, s}, input);
        for (int n = 0; n < m; ++n) {
            SCOPED_TRACE("M " + std::to_string(m) + " n " + std::to_string(n));
            EXPECT_NEAR(out[2 * n], s * std::cos(2.0 * std::numbers::pi * n / m), 2e-7 * s);
            EXPECT_NEAR(out[2 * n + 1], s * std::sin(2.0 * std::numbers::pi * n / m), 2e-7 * s);
        }
        EXPECT_GT(out[3], 0.0f);
    }
}

// An impulse gives the factor everywhere; a constant gives its sum at index 0 and exact zeros elsewhere.
TEST_P(SseSmallKernels, ImpulseAndConstantInputs) {
    const SseSmallLevel& level = GetParam();
    for (bool inverse : {false, true}) {
        for (int order = 0; order < kOrders; ++order) {
            const int p = 1 << order;
            const float f = 1.0f / 64.0f;
            SCOPED_TRACE(std::string(inverse ? "inverse" : "forward") + " P " + std::to_string(p));
            std::vector<float> impulse(static_cast<size_t>(2 * p), 0.0f);
            impulse[0] = 1.0f;
            const std::vector<float> spread = runCall(level, {inverse, order, true, f}, impulse);
            for (int k = 0; k < p; ++k) {
                EXPECT_EQ(spread[2 * k], f);
                EXPECT_EQ(spread[2 * k + 1], 0.0f);
            }
            std::vector<float> constant(static_cast<size_t>(2 * p));
            for (int k = 0; k < p; ++k) {
                constant[2 * k] = 0.75f;
                constant[2 * k + 1] = -0.25f;
            }
            const std::vector<float> sum = runCall(level, {inverse, order, false, 1.0f}, constant);
            EXPECT_EQ(sum[0], 0.75f * static_cast<float>(p));
            EXPECT_EQ(sum[1], -0.25f * static_cast<float>(p));
            for (int k = 1; k < p; ++k) {
                EXPECT_EQ(sum[2 * k], 0.0f) << "k " << k;
                EXPECT_EQ(sum[2 * k + 1], 0.0f) << "k " << k;
            }
        }
    }
}

// A factor of 1 gives the unscaled bits; a power of two gives exactly the unscaled result times it,
// whichever step the kernel scales at (the 16-point kernels scale before their last butterfly level).
TEST_P(SseSmallKernels, ScaledKernelsAgreeWithTheUnscaledOnes) {
    const SseSmallLevel& level = GetParam();
    for (bool inverse : {false, true}) {
        for (int order = 0; order < kOrders; ++order) {
            SCOPED_TRACE(std::string(inverse ? "inverse" : "forward") + " order " + std::to_string(order));
            const std::vector<float> input = randomSignal(static_cast<size_t>(2 << order), 7 + order);
            const std::vector<float> plain = runCall(level, {inverse, order, false, 1.0f}, input);
            EXPECT_TRUE(sameBits(runCall(level, {inverse, order, true, 1.0f}, input), plain));
            for (float f : {1.0f / 32.0f, 1.0f / 64.0f, 4.0f}) {
                std::vector<float> want = plain;
                for (float& v : want) {
                    v *= f;
                }
                EXPECT_TRUE(sameBits(runCall(level, {inverse, order, true, f}, input), want)) << "factor " << f;
            }
            const std::vector<float> zeros = runCall(level, {inverse, order, true, 0.0f}, input);
            for (float v : zeros) {
                EXPECT_EQ(v, 0.0f);
            }
        }
    }
}

// src == dst and any 4-byte alignment of either array give the bits of the aligned out-of-place call;
// only the 8P bytes of dst change and a separate src is left alone.
TEST_P(SseSmallKernels, InPlaceAndEveryAlignmentGiveTheSameBits) {
    const SseSmallLevel& level = GetParam();
    for (const Call& call : everyCall()) {
        SCOPED_TRACE(call.describe());
        const size_t floats = static_cast<size_t>(call.floats());
        const std::vector<float> input = randomSignal(floats, 99 + call.order);
        Buffer alignedSrc(floats, 0);
        Buffer alignedDst(floats, 0);
        alignedSrc.fill(input);
        call.run(level, alignedSrc.data, alignedDst.data);
        const std::vector<float> want = alignedDst.values();
        for (size_t srcOffset : {0, 4, 8, 12}) {
            Buffer inPlace(floats, srcOffset);
            inPlace.fill(input);
            call.run(level, inPlace.data, inPlace.data);
            EXPECT_TRUE(sameBits(inPlace.values(), want)) << "in place at +" << srcOffset;
            EXPECT_TRUE(inPlace.guardsIntact());
            for (size_t dstOffset : {0, 4, 8, 12}) {
                Buffer src(floats, srcOffset);
                Buffer dst(floats, dstOffset);
                src.fill(input);
                call.run(level, src.data, dst.data);
                EXPECT_TRUE(sameBits(dst.values(), want)) << "src +" << srcOffset << " dst +" << dstOffset;
                EXPECT_TRUE(sameBits(src.values(), input));
                EXPECT_TRUE(dst.guardsIntact());
            }
        }
    }
}

// The 1-point copy moves bits, NaN payloads and negative zero included; the 1- and 2-point members are
// the same transform in both directions.
TEST_P(SseSmallKernels, SmallestKernels) {
    const SseSmallLevel& level = GetParam();
    const uint32_t payload = 0x7FC01234u;
    float nan;
    std::memcpy(&nan, &payload, sizeof nan);
    const std::vector<float> odd = {nan, -0.0f};
    EXPECT_TRUE(sameBits(runCall(level, {false, 0, false, 1.0f}, odd), odd));
    EXPECT_EQ(runCall(level, {false, 0, true, 0.5f}, {3.0f, -5.0f}), (std::vector<float>{1.5f, -2.5f}));
    EXPECT_EQ(runCall(level, {false, 1, false, 1.0f}, {1.0f, 2.0f, 3.0f, 5.0f}),
              (std::vector<float>{4.0f, 7.0f, -2.0f, -3.0f}));
    EXPECT_EQ(runCall(level, {true, 1, true, 0.5f}, {1.0f, 2.0f, 3.0f, 5.0f}),
              (std::vector<float>{2.0f, 3.5f, -1.0f, -1.5f}));
}

// The real transforms of orders 5 and 6 as the level's entries compose them: the forward kernel of the
// N/2 complex values, the join and the level's real split against FFTW's real transform; the level's
// fold and the scaled inverse kernel back to the samples.
TEST_P(SseSmallKernels, RealOrdersFiveAndSixThroughTheLevelEdges) {
    const SseSmallLevel& level = GetParam();
    for (int32_t order = 5; order <= 6; ++order) {
        SCOPED_TRACE("order " + std::to_string(order));
        const int32_t n = int32_t{1} << order;
        const int32_t half = n / 2;
        LevelRecord record(level.getSize, level.init, order, kFftScaleInverse);
        ASSERT_EQ(record.status, kFftOk);
        const FftRealSpec* spec = record.spec;
        const std::vector<float> samples = randomSignal(static_cast<size_t>(n), 40 + order);

        std::vector<float> spectrum(static_cast<size_t>(n + 2));
        level.forward[order - 1](samples.data(), spectrum.data());
        const float t0 = spectrum[0];
        const float t1 = spectrum[1];
        spectrum[0] = t0 + t1;
        spectrum[1] = t0 - t1;
        level.post(spectrum.data(), half, 1, fftSpecTable<float>(spec, spec->forwardRealTable));
        spectrum[n] = spectrum[1];
        spectrum[n + 1] = 0.0f;
        spectrum[1] = 0.0f;

        std::vector<double> in(samples.begin(), samples.end());
        std::vector<double> want(static_cast<size_t>(n + 2));
        fftw_plan plan = fftw_plan_dft_r2c_1d(n, in.data(), reinterpret_cast<fftw_complex*>(want.data()),
                                              FFTW_ESTIMATE);
        fftw_execute(plan);
        fftw_destroy_plan(plan);
        EXPECT_LT(relativeError(spectrum.data(), want), 4e-7);

        std::vector<float> back(static_cast<size_t>(n + 2));
        back[0] = spectrum[0] + spectrum[n];
        back[1] = spectrum[0] - spectrum[n];
        level.pre(spectrum.data(), back.data(), half, -1, fftSpecTable<float>(spec, spec->inverseRealTable));
        level.inverseScaled[order - 1](back.data(), back.data(), spec->scale);
        back.resize(static_cast<size_t>(n));
        std::vector<double> input(samples.begin(), samples.end());
        EXPECT_LT(relativeError(back.data(), input), 1e-6);
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, SseSmallKernels, ::testing::ValuesIn(kSmallLevels),
                         [](const ::testing::TestParamInfo<SseSmallLevel>& info) { return info.param.name; });

// The three levels run one operation sequence: every member gives the Sse2 bits, for random input and for
// input with signed zeros, a denormal, infinities and NaN.
TEST(SseSmallKernelLevels, AgreeBitForBit) {
    std::vector<std::vector<float>> inputs;
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        inputs.push_back(randomSignal(64, 500 + seed));
    }
    std::vector<float> special = randomSignal(64, 600);
    special[3] = -0.0f;
    special[10] = 0.0f;
    special[17] = INFINITY;
    special[30] = -INFINITY;
    special[41] = NAN;
    special[50] = 1e-40f;
    inputs.push_back(special);
    for (const SseSmallLevel& level : {kSmallSsse3, kSmallSse42}) {
        if (!hostRuns(level.level)) {
            continue;
        }
        for (const Call& call : everyCall()) {
            for (const std::vector<float>& full : inputs) {
                const std::vector<float> input(full.begin(), full.begin() + call.floats());
                EXPECT_TRUE(sameValues(runCall(level, call, input), runCall(kSmallSse2, call, input)))
                    << level.name << " " << call.describe();
            }
        }
    }
}

}  // namespace
