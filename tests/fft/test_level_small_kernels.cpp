#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "FftTestSupport.h"
#include "InCacheTestSupport.h"
#include "LevelTestSupport.h"
#include "fft/levels/SmallKernels.h"

namespace {

// ---- Helpers ----

// Floats in a 64-byte aligned block, starting byteOffset bytes past the boundary, with a guard pattern
// in every other byte of the block.
class GuardedFloats {
public:
    static constexpr uint8_t kGuard = 0xA5;
    GuardedFloats(size_t floats, size_t byteOffset) : size(floats), offset(byteOffset) {
        base = static_cast<uint8_t*>(alignedMallocCore(static_cast<int32_t>(4 * floats + 128)));
        std::memset(base, kGuard, 4 * floats + 128);
        data = reinterpret_cast<float*>(base + byteOffset);
    }
    ~GuardedFloats() { alignedFreeCore(base); }
    GuardedFloats(const GuardedFloats&) = delete;
    GuardedFloats& operator=(const GuardedFloats&) = delete;

    void fill(const std::vector<float>& v) { std::memcpy(data, v.data(), 4 * size); }
    bool guardsIntact() const {
        for (size_t i = 0; i < 4 * size + 128; ++i) {
            const bool inside = i >= offset && i < offset + 4 * size;
            if (!inside && base[i] != kGuard) {
                return false;
            }
        }
        return true;
    }

    uint8_t* base = nullptr;
    float* data = nullptr;
    size_t size;
    size_t offset;
};

// The packed spectrum of n real samples in double precision.
std::vector<double> packedDft(const float* x, int n) {
    std::vector<double> p(n);
    for (int k = 0; k <= n / 2; ++k) {
        double re = 0.0;
        double im = 0.0;
        for (int i = 0; i < n; ++i) {
            const double a = 2.0 * M_PI * static_cast<double>((k * i) % n) / n;
            re += x[i] * std::cos(a);
            im -= x[i] * std::sin(a);
        }
        if (k == 0) {
            p[0] = re;
        } else if (k == n / 2) {
            p[n > 1 ? 1 : 0] = re;
        } else {
            p[2 * k] = re;
            p[2 * k + 1] = im;
        }
    }
    return p;
}

// The unnormalised inverse of a packed spectrum: x_j = X0 + (-1)^j X_{N/2} + 2 sum (Re cos - Im sin).
std::vector<double> packedInverse(const float* p, int n) {
    std::vector<double> x(n);
    for (int j = 0; j < n; ++j) {
        double v = p[0] + ((j % 2 == 0) ? p[1] : -p[1]);
        for (int k = 1; k < n / 2; ++k) {
            const double a = 2.0 * M_PI * static_cast<double>((k * j) % n) / n;
            v += 2.0 * (p[2 * k] * std::cos(a) - p[2 * k + 1] * std::sin(a));
        }
        x[j] = v;
    }
    return x;
}

double largestError(const float* got, const std::vector<double>& want) {
    double worst = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - want[i]));
    }
    return worst;
}

// ---- The table ----

// The sharing the two halves and the AVX blocks rely on: slots 0 and 1 of every row are the forward
// members in both halves; the Avx2 level runs the Avx level's real members for 1, 2 and 4 points and its
// 1- and 2-point complex ones; the Avx level's scaled 4-point inverse is the Avx2 member.
TEST(LevelSmallKernels, TableSharesMembersAcrossHalvesAndLevels) {
    for (int level = kCpuLevelSse2; level < kCpuLevelCount; ++level) {
        const FftKernelBlock& fwd = fftSmallKernelTable[0][level];
        const FftKernelBlock& inv = fftSmallKernelTable[1][level];
        for (int slot = 0; slot < 2; ++slot) {
            EXPECT_EQ(inv.directScaled[slot], fwd.directScaled[slot]) << level;
            EXPECT_EQ(inv.direct[slot], fwd.direct[slot]) << level;
            EXPECT_EQ(inv.halfScaled[slot], fwd.halfScaled[slot]) << level;
            EXPECT_EQ(inv.half[slot], fwd.half[slot]) << level;
        }
        EXPECT_EQ(fwd.direct[0], fftRealForward1) << level;
        for (int slot = 0; slot < 6; ++slot) {
            EXPECT_NE(fwd.direct[slot], nullptr) << level << " " << slot;
            EXPECT_NE(fwd.directScaled[slot], nullptr) << level << " " << slot;
            EXPECT_NE(inv.direct[slot], nullptr) << level << " " << slot;
            EXPECT_NE(inv.directScaled[slot], nullptr) << level << " " << slot;
        }
    }
    const FftKernelBlock& avx = fftSmallKernelTable[0][kCpuLevelAvx];
    const FftKernelBlock& avx2 = fftSmallKernelTable[0][kCpuLevelAvx2];
    for (int slot = 0; slot < 3; ++slot) {
        EXPECT_EQ(avx2.direct[slot], avx.direct[slot]) << slot;
        EXPECT_EQ(avx2.directScaled[slot], avx.directScaled[slot]) << slot;
    }
    for (int slot = 0; slot < 2; ++slot) {
        EXPECT_EQ(avx2.half[slot], avx.half[slot]) << slot;
        EXPECT_EQ(avx2.halfScaled[slot], avx.halfScaled[slot]) << slot;
    }
    EXPECT_EQ(avx.half[0], fftComplexForward1);
    EXPECT_EQ(fftSmallKernelTable[1][kCpuLevelAvx].directScaled[2], fftRealSmallInverse4Scaled_Avx2);
    EXPECT_EQ(fftSmallKernelTable[1][kCpuLevelAvx2].directScaled[2], fftRealSmallInverse4Scaled_Avx2);
    // Complex slots: points 1 to 32 on the 128-bit levels, 1 to 64 on the Avx levels.
    for (int level = kCpuLevelSse2; level < kCpuLevelCount; ++level) {
        const int slots = level >= kCpuLevelAvx ? 7 : 6;
        for (int slot = 0; slot < slots; ++slot) {
            for (int dir = 0; dir < 2; ++dir) {
                EXPECT_NE(fftSmallKernelTable[dir][level].half[slot], nullptr) << level << " " << slot;
                EXPECT_NE(fftSmallKernelTable[dir][level].halfScaled[slot], nullptr) << level << " " << slot;
            }
        }
    }
}

// ---- Real direct kernels of the five levels ----

struct RealLevel {
    int32_t level;
    const char* name;
};

void PrintTo(const RealLevel& level, std::ostream* os) {
    *os << level.name;
}

class RealDirectByLevel : public ::testing::TestWithParam<RealLevel> {};

// Orders 0 to 5 against a double-precision DFT of the same input (the 32-point kernels within 1e-6 for
// inputs in [-1, 1]), the worked inputs, the scaled row, and in place.
TEST_P(RealDirectByLevel, ForwardMatchesTheDefinition) {
    const RealLevel& level = GetParam();
    SKIP_UNLESS_HOST_RUNS(level.level);
    const FftKernelBlock& k = fftSmallKernelTable[0][level.level];
    for (int order = 0; order <= 5; ++order) {
        const int n = 1 << order;
        const std::vector<float> x = randomSignal(n, 100 + order);
        std::vector<float> p(n);
        k.direct[order](x.data(), p.data());
        EXPECT_LE(largestError(p.data(), packedDft(x.data(), n)), 1e-6) << level.name << " order " << order;

        // A row-A kernel with 1.0 is the row-B kernel; a power of two scales exactly; 0 gives zeros.
        std::vector<float> scaled(n);
        k.directScaled[order](x.data(), scaled.data(), 1.0f);
        EXPECT_EQ(bitsOf(scaled.data(), n), bitsOf(p.data(), n)) << level.name << " order " << order;
        k.directScaled[order](x.data(), scaled.data(), 0.25f);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(scaled[i], 0.25f * p[i]) << level.name << " order " << order;
        }
        k.directScaled[order](x.data(), scaled.data(), 0.0f);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(scaled[i], 0.0f) << level.name << " order " << order;
        }

        std::vector<float> same(x);
        k.direct[order](same.data(), same.data());
        EXPECT_EQ(bitsOf(same.data(), n), bitsOf(p.data(), n)) << level.name << " order " << order;

        // Ones give N at DC; the alternating input gives N at Nyquist; the rest is zero.
        std::vector<float> ones(n, 1.0f);
        k.direct[order](ones.data(), p.data());
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(p[i], i == 0 ? static_cast<float>(n) : 0.0f) << level.name << " order " << order;
        }
        if (n > 1) {
            for (int i = 0; i < n; ++i) {
                ones[i] = i % 2 == 0 ? 1.0f : -1.0f;
            }
            k.direct[order](ones.data(), p.data());
            for (int i = 0; i < n; ++i) {
                EXPECT_EQ(p[i], i == 1 ? static_cast<float>(n) : 0.0f) << level.name << " order " << order;
            }
        }
    }
    // (3, 1) gives (4, 2), scaled by 0.5 (2, 1).
    const float pair[2] = {3, 1};
    float out[2];
    k.direct[1](pair, out);
    EXPECT_EQ(out[0], 4.0f);
    EXPECT_EQ(out[1], 2.0f);
    k.directScaled[1](pair, out, 0.5f);
    EXPECT_EQ(out[0], 2.0f);
    EXPECT_EQ(out[1], 1.0f);
}

// Orders 2 to 5 against the defining sum, the closed forms of single bins, and the round trip with the
// forward member of the same level.
TEST_P(RealDirectByLevel, InverseMatchesTheDefinition) {
    const RealLevel& level = GetParam();
    SKIP_UNLESS_HOST_RUNS(level.level);
    const FftKernelBlock& inv = fftSmallKernelTable[1][level.level];
    const FftKernelBlock& fwd = fftSmallKernelTable[0][level.level];
    for (int order = 2; order <= 5; ++order) {
        const int n = 1 << order;
        const std::vector<float> p = randomSignal(n, 200 + order);
        std::vector<float> x(n);
        inv.direct[order](p.data(), x.data());
        EXPECT_LE(largestError(x.data(), packedInverse(p.data(), n)), 2e-6 * n) << level.name << " order " << order;
        std::vector<float> scaled(n);
        inv.directScaled[order](p.data(), scaled.data(), 1.0f);
        EXPECT_EQ(bitsOf(scaled.data(), n), bitsOf(x.data(), n)) << level.name << " order " << order;
        std::vector<float> same(p);
        inv.direct[order](same.data(), same.data());
        EXPECT_EQ(bitsOf(same.data(), n), bitsOf(x.data(), n)) << level.name << " order " << order;

        const float s = 0.75f;
        auto single = [&](int index, auto expected) {
            std::vector<float> bins(n, 0.0f);
            bins[index] = 1.0f;
            std::vector<float> out(n);
            inv.directScaled[order](bins.data(), out.data(), s);
            for (int j = 0; j < n; ++j) {
                EXPECT_NEAR(out[j], expected(j), 1e-6) << level.name << " order " << order << " bin float " << index;
            }
        };
        single(0, [&](int) { return s; });
        single(1, [&](int j) { return j % 2 == 0 ? s : -s; });
        single(2, [&](int j) { return 2.0 * s * std::cos(2.0 * M_PI * j / n); });
        single(3, [&](int j) { return -2.0 * s * std::sin(2.0 * M_PI * j / n); });

        // The forward member, then the scaled inverse with 1/N, returns the input.
        const std::vector<float> signal = randomSignal(n, 300 + order);
        std::vector<float> spectrum(n);
        fwd.direct[order](signal.data(), spectrum.data());
        inv.directScaled[order](spectrum.data(), spectrum.data(), 1.0f / n);
        for (int j = 0; j < n; ++j) {
            EXPECT_NEAR(spectrum[j], signal[j], 1e-6) << level.name << " order " << order;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ProcessorLevels, RealDirectByLevel,
                         ::testing::Values(RealLevel{kCpuLevelSse2, "Sse2"}, RealLevel{kCpuLevelSsse3, "Ssse3"},
                                           RealLevel{kCpuLevelSse42, "Sse42"}, RealLevel{kCpuLevelAvx, "Avx"},
                                           RealLevel{kCpuLevelAvx2, "Avx2"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Levels Sse2 to Avx give the same bits in both directions; Avx2 agrees with them for the forward orders
// 0 to 3 and for the inverse members that fuse nothing (orders 0 and 1, the scaled 4-point one).
TEST(LevelSmallKernels, RealDirectLevelsAgreeBitForBit) {
    for (int order = 0; order <= 5; ++order) {
        const int n = 1 << order;
        const std::vector<float> x = randomSignal(n, 400 + order);
        for (int dir = 0; dir < 2; ++dir) {
            if (dir == 1 && order < 2) {
                continue;
            }
            std::vector<float> reference(n);
            std::vector<float> referenceScaled(n);
            fftSmallKernelTable[dir][kCpuLevelSse2].direct[order](x.data(), reference.data());
            fftSmallKernelTable[dir][kCpuLevelSse2].directScaled[order](x.data(), referenceScaled.data(), 0.3f);
            for (int level = kCpuLevelSsse3; level <= kCpuLevelAvx2; ++level) {
                if (!hostRuns(level)) {
                    continue;
                }
                std::vector<float> got(n);
                std::vector<float> gotScaled(n);
                fftSmallKernelTable[dir][level].direct[order](x.data(), got.data());
                fftSmallKernelTable[dir][level].directScaled[order](x.data(), gotScaled.data(), 0.3f);
                const bool same = level != kCpuLevelAvx2 || (dir == 0 && order <= 3);
                if (same) {
                    EXPECT_EQ(bitsOf(got.data(), n), bitsOf(reference.data(), n)) << level << " " << dir << " " << order;
                } else {
                    EXPECT_LE(largestError(got.data(), std::vector<double>(reference.begin(), reference.end())),
                              1e-5)
                        << level << " " << dir << " " << order;
                }
                if (same || (dir == 1 && order == 2)) {
                    EXPECT_EQ(bitsOf(gotScaled.data(), n), bitsOf(referenceScaled.data(), n))
                        << level << " " << dir << " " << order;
                }
            }
        }
    }
}

// ---- Complex kernels of the Avx and Avx2 levels ----

struct ComplexLevel {
    int32_t level;
    const char* name;
};

void PrintTo(const ComplexLevel& level, std::ostream* os) {
    *os << level.name;
}

class ComplexByLevel : public ::testing::TestWithParam<ComplexLevel> {};

FftKernel complexKernel(int level, bool inverse, int m) {
    return fftSmallKernelTable[inverse ? 1 : 0][level].half[m];
}
FftScaledKernel complexScaledKernel(int level, bool inverse, int m) {
    return fftSmallKernelTable[inverse ? 1 : 0][level].halfScaled[m];
}

// Every size in both directions against a double-precision DFT, unscaled and scaled, and the worked
// inputs: a tone e^(+-2 pi i n k0 / P) gives f P at k0 (which fixes each direction's sign), an impulse
// gives f everywhere, a constant c gives P c at 0 and exact zeros elsewhere.
TEST_P(ComplexByLevel, EverySizeMatchesTheDft) {
    const ComplexLevel& level = GetParam();
    SKIP_UNLESS_HOST_RUNS(level.level);
    for (int m = 0; m <= 6; ++m) {
        const int p = 1 << m;
        const size_t floats = 2 * static_cast<size_t>(p);
        for (bool inverse : {false, true}) {
            const std::string what =
                std::string(level.name) + (inverse ? " inverse " : " forward ") + std::to_string(p) + " points";
            const std::vector<float> z = randomSignal(floats, 500 + m + (inverse ? 10 : 0));
            const std::vector<double> want = referenceDft(z.data(), p, inverse ? 1 : -1);
            std::vector<float> out(floats);
            complexKernel(level.level, inverse, m)(z.data(), out.data());
            // Single precision through at most six radix-2 levels stays below 5e-7 of the largest value
            // (about 8 for these inputs); a wrong twiddle or a misplaced value gives errors of order 1.
            EXPECT_LE(largestError(out.data(), want), 4e-6) << what;
            const float f = 0.37f;
            complexScaledKernel(level.level, inverse, m)(z.data(), out.data(), f);
            std::vector<double> wantScaled(want);
            for (double& v : wantScaled) {
                v *= f;
            }
            EXPECT_LE(largestError(out.data(), wantScaled), 2e-6) << what << " scaled";

            for (int k0 : {1, p / 2 + 1, p - 1}) {
                if (k0 >= p) {
                    continue;
                }
                std::vector<float> tone(floats);
                for (int n = 0; n < p; ++n) {
                    const double a = (inverse ? -1.0 : 1.0) * 2.0 * M_PI * ((n * k0) % p) / p;
                    tone[2 * n] = static_cast<float>(std::cos(a));
                    tone[2 * n + 1] = static_cast<float>(std::sin(a));
                }
                complexScaledKernel(level.level, inverse, m)(tone.data(), out.data(), 0.5f);
                for (int k = 0; k < p; ++k) {
                    EXPECT_NEAR(out[2 * k], k == k0 ? 0.5 * p : 0.0, 2e-6 * p) << what << " tone " << k0 << " bin " << k;
                    EXPECT_NEAR(out[2 * k + 1], 0.0, 2e-6 * p) << what << " tone " << k0 << " bin " << k;
                }
            }

            std::vector<float> impulse(floats, 0.0f);
            impulse[0] = 1.0f;
            complexScaledKernel(level.level, inverse, m)(impulse.data(), out.data(), 0.375f);
            for (int k = 0; k < p; ++k) {
                EXPECT_EQ(out[2 * k], 0.375f) << what << " impulse " << k;
                EXPECT_EQ(out[2 * k + 1], 0.0f) << what << " impulse " << k;
            }
            std::vector<float> constant(floats);
            for (int n = 0; n < p; ++n) {
                constant[2 * n] = 0.625f;
                constant[2 * n + 1] = -1.5f;
            }
            complexKernel(level.level, inverse, m)(constant.data(), out.data());
            EXPECT_EQ(out[0], 0.625f * p) << what;
            EXPECT_EQ(out[1], -1.5f * p) << what;
            for (size_t i = 2; i < floats; ++i) {
                EXPECT_EQ(out[i], 0.0f) << what << " float " << i;
            }
        }
    }
}

// The scaled row with 1 is the unscaled row bit for bit, with 0 it writes zeros; forward then inverse
// gives P times the input.
TEST_P(ComplexByLevel, ScaledRowAndRoundTrip) {
    const ComplexLevel& level = GetParam();
    SKIP_UNLESS_HOST_RUNS(level.level);
    for (int m = 0; m <= 6; ++m) {
        const int p = 1 << m;
        const size_t floats = 2 * static_cast<size_t>(p);
        const std::vector<float> z = randomSignal(floats, 600 + m);
        for (bool inverse : {false, true}) {
            std::vector<float> plain(floats);
            std::vector<float> scaled(floats);
            complexKernel(level.level, inverse, m)(z.data(), plain.data());
            complexScaledKernel(level.level, inverse, m)(z.data(), scaled.data(), 1.0f);
            EXPECT_EQ(bitsOf(scaled.data(), floats), bitsOf(plain.data(), floats)) << level.name << " " << p;
            complexScaledKernel(level.level, inverse, m)(z.data(), scaled.data(), 0.0f);
            for (float v : scaled) {
                EXPECT_EQ(v, 0.0f) << level.name << " " << p;
            }
        }
        std::vector<float> spectrum(floats);
        std::vector<float> back(floats);
        complexKernel(level.level, false, m)(z.data(), spectrum.data());
        complexKernel(level.level, true, m)(spectrum.data(), back.data());
        complexScaledKernel(level.level, true, m)(spectrum.data(), spectrum.data(), 1.0f / p);
        for (size_t i = 0; i < floats; ++i) {
            EXPECT_NEAR(back[i], p * z[i], 2e-6 * p) << level.name << " " << p;
            EXPECT_NEAR(spectrum[i], z[i], 2e-6) << level.name << " " << p;
        }
    }
}

// Source and destination at every 4-byte offset from a 32-byte boundary, and in place, give the bits
// of the aligned call; only the 8P bytes of the destination change and the source stays as it was.
TEST_P(ComplexByLevel, AnyAlignmentAndInPlaceGiveTheSameBits) {
    const ComplexLevel& level = GetParam();
    SKIP_UNLESS_HOST_RUNS(level.level);
    for (int m = 2; m <= 6; ++m) {
        const int p = 1 << m;
        const size_t floats = 2 * static_cast<size_t>(p);
        const std::vector<float> z = randomSignal(floats, 700 + m);
        for (bool inverse : {false, true}) {
            for (bool withScale : {false, true}) {
                auto run = [&](const float* src, float* dst) {
                    if (withScale) {
                        complexScaledKernel(level.level, inverse, m)(src, dst, 0.8f);
                    } else {
                        complexKernel(level.level, inverse, m)(src, dst);
                    }
                };
                GuardedFloats alignedSrc(floats, 0);
                GuardedFloats alignedDst(floats, 0);
                alignedSrc.fill(z);
                run(alignedSrc.data, alignedDst.data);
                const std::vector<uint32_t> reference = bitsOf(alignedDst.data, floats);
                const std::string what = std::string(level.name) + " " + std::to_string(p) +
                                         (inverse ? " inverse" : " forward") + (withScale ? " scaled" : "");
                for (size_t srcOffset = 0; srcOffset < 32; srcOffset += 4) {
                    for (size_t dstOffset = 0; dstOffset < 32; dstOffset += 4) {
                        GuardedFloats src(floats, srcOffset);
                        GuardedFloats dst(floats, dstOffset);
                        src.fill(z);
                        run(src.data, dst.data);
                        ASSERT_EQ(bitsOf(dst.data, floats), reference) << what << " " << srcOffset << "/" << dstOffset;
                        ASSERT_TRUE(dst.guardsIntact()) << what;
                        ASSERT_EQ(bitsOf(src.data, floats), bitsOf(z.data(), floats)) << what;
                    }
                    GuardedFloats same(floats, srcOffset);
                    same.fill(z);
                    run(same.data, same.data);
                    ASSERT_EQ(bitsOf(same.data, floats), reference) << what << " in place " << srcOffset;
                    ASSERT_TRUE(same.guardsIntact()) << what;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AvxLevels, ComplexByLevel,
                         ::testing::Values(ComplexLevel{kCpuLevelAvx, "Avx"}, ComplexLevel{kCpuLevelAvx2, "Avx2"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Up to four points the two levels run the same instructions; from eight points Avx2 fuses products
// and may differ in the last bits only.
TEST(LevelSmallKernels, AvxAndAvx2ComplexKernelsAgreeUpToFourPoints) {
    SKIP_UNLESS_HOST_RUNS(kCpuLevelAvx2);
    for (int m = 0; m <= 6; ++m) {
        const int p = 1 << m;
        const size_t floats = 2 * static_cast<size_t>(p);
        const std::vector<float> z = randomSignal(floats, 800 + m);
        for (bool inverse : {false, true}) {
            std::vector<float> a(floats);
            std::vector<float> b(floats);
            complexScaledKernel(kCpuLevelAvx, inverse, m)(z.data(), a.data(), 0.6f);
            complexScaledKernel(kCpuLevelAvx2, inverse, m)(z.data(), b.data(), 0.6f);
            if (m <= 2) {
                EXPECT_EQ(bitsOf(a.data(), floats), bitsOf(b.data(), floats)) << p << " " << inverse;
            } else {
                EXPECT_LE(largestError(a.data(), std::vector<double>(b.begin(), b.end())), 4e-6) << p << " " << inverse;
            }
        }
    }
}

}  // namespace
