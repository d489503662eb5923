#include <gtest/gtest.h>

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "ModulatorRig.h"
#include "mpx/RdsGenerator.h"

namespace {

constexpr double kBitPeriod = 3072.0 / 19.0;

// Type 0A groups carrying a programme-service name, each block with its checkword and offset word.
std::vector<int> groupBits(uint16_t pi, const std::string& name, int groups, std::vector<uint16_t>* words) {
    std::vector<int> bits;
    for (int g = 0; g < groups; ++g) {
        const int segment = g % 4;
        const uint16_t blocks[4] = {
            pi, static_cast<uint16_t>(0x0000 | segment), pi,
            static_cast<uint16_t>((static_cast<uint8_t>(name[2 * segment]) << 8) | static_cast<uint8_t>(name[2 * segment + 1]))};
        const int offsets[4] = {0, 1, 2, 3};  // A, B, C' is used in 0B only: 0A carries C
        for (int b = 0; b < 4; ++b) {
            words->push_back(blocks[b]);
            const uint16_t check = mpxtest::rdsCheckword(blocks[b], offsets[b]);
            for (int i = 15; i >= 0; --i) {
                bits.push_back((blocks[b] >> i) & 1);
            }
            for (int i = 9; i >= 0; --i) {
                bits.push_back((check >> i) & 1);
            }
        }
    }
    return bits;
}

// Low-passes a signal to `cutoff` Hz with FFTW (zeroing every bin above it).
std::vector<double> lowPass(const std::vector<double>& x, double cutoff) {
    const int n = static_cast<int>(x.size());
    std::vector<double> in(x);
    std::vector<fftw_complex> spec(static_cast<size_t>(n / 2 + 1));
    fftw_plan forward = fftw_plan_dft_r2c_1d(n, in.data(), spec.data(), FFTW_ESTIMATE);
    fftw_execute(forward);
    fftw_destroy_plan(forward);
    const size_t cut = static_cast<size_t>(cutoff * n / 192000.0);
    for (size_t k = cut; k < spec.size(); ++k) {
        spec[k][0] = spec[k][1] = 0.0;
    }
    std::vector<double> out(static_cast<size_t>(n));
    fftw_plan inverse = fftw_plan_dft_c2r_1d(n, spec.data(), out.data(), FFTW_ESTIMATE);
    fftw_execute(inverse);
    fftw_destroy_plan(inverse);
    for (double& v : out) {
        v /= n;
    }
    return out;
}

template <typename T>
class RdsRoundTrip : public ::testing::Test {};
using Variants = ::testing::Types<mpxtest::ModulatorRig<8192>, mpxtest::ModulatorRig<1024>>;
TYPED_TEST_SUITE(RdsRoundTrip, Variants);

// Groups regenerated into the multiplex come back through a coherent 57 kHz demodulation with every
// checkword valid, for blocks up to the longest whose bits a packet's RDS section can hold (63 bits,
// 10,185 samples): a block's RDS span is longer than the block itself by up to a bit's boundary offset.
TYPED_TEST(RdsRoundTrip, GroupsComeBackWithValidCheckwords) {
    for (const uint32_t blockLength : {4096u, 8400u, 10180u}) {
        SCOPED_TRACE(blockLength);
        TypeParam rig;
        std::vector<uint16_t> words;
        // Ten groups go out; the first eight are checked (the stream source keeps sending after them).
        const std::vector<int> bits = groupBits(0x1234, "SONMARIX", 10, &words);
        mpxtest::RdsEncoderClock clock(bits);
        auto silent = [](double) { return 0.0; };
        const uint64_t total = static_cast<uint64_t>(bits.size() * kBitPeriod) + 60000;
        while (rig.ts < total) {
            rig.block(blockLength, silent, silent, clock.next(rig.ts, blockLength));
        }
        ASSERT_GT(rig.mpx.size(), bits.size() * kBitPeriod);

        std::vector<double> product(rig.mpx.size());
        for (size_t i = 0; i < product.size(); ++i) {
            product[i] = 2.0 * rig.mpx[i] * std::sin(6.0 * std::numbers::pi * rig.phase[i]);
        }
        const std::vector<double> baseband = lowPass(product, 4000.0);
        std::vector<int> recovered;
        for (size_t k = 0; k < bits.size(); ++k) {
            const double start = static_cast<double>(k) * kBitPeriod - static_cast<double>(rig.firstTimestamp);
            const size_t early = static_cast<size_t>(std::lround(start + 0.25 * kBitPeriod));
            const size_t late = static_cast<size_t>(std::lround(start + 0.75 * kBitPeriod));
            ASSERT_LT(late, baseband.size());
            recovered.push_back(baseband[early] - baseband[late] > 0.0 ? 1 : 0);
        }
        // The first bits fall into the first frame's fade-in; from the second group on every group decodes.
        int groupsChecked = 0;
        for (size_t g = 1; g < 8; ++g) {
            for (int b = 0; b < 4; ++b) {
                const size_t at = (g * 4 + static_cast<size_t>(b)) * 26;
                uint32_t info = 0;
                uint32_t check = 0;
                for (int i = 0; i < 16; ++i) {
                    info = (info << 1) | static_cast<uint32_t>(recovered[at + static_cast<size_t>(i)]);
                }
                for (int i = 16; i < 26; ++i) {
                    check = (check << 1) | static_cast<uint32_t>(recovered[at + static_cast<size_t>(i)]);
                }
                EXPECT_EQ(info, words[g * 4 + static_cast<size_t>(b)]) << g << " " << b;
                EXPECT_EQ(check, mpxtest::rdsCheckword(static_cast<uint16_t>(info), b)) << g << " " << b;
            }
            ++groupsChecked;
        }
        EXPECT_EQ(groupsChecked, 7);
    }
}

TEST(RdsGenerator, BoundaryTableAndOutOfRangeWarning) {
    auto config = mpxtest::makeConfig();
    mpx::RdsGenerator gen(config.get());
    // Both flags set and phase 0.25: the last boundary lies 202 samples before the block's end.
    mpx::RdsSection s;
    s.bitCount = 1;
    s.bits = 1;
    s.phase = 0.25f;
    s.halfBitFlag1 = true;
    s.halfBitFlag2 = true;
    gen.generate(s, 0.09f, 0, 4096);
    EXPECT_EQ(gen.boundary(), 4096u - 202u);
    EXPECT_EQ(gen.pending(), 4096u - 202u);
    float out[4096];
    uint64_t t0 = 1;
    EXPECT_EQ(gen.take(out, &t0), 4096u - 202u);
    EXPECT_EQ(t0, 0u);
    // The bit sits a quarter and three quarters of a nominal period into its slot before the boundary.
    const int start = 4096 - 202 - static_cast<int>(std::lround(2 * 80.84210205078125));
    const float a = 80.84210205078125f * 0.09f;
    // Flags 1,1 with phase below 0.5: polarity 0, so bit value 1 gives +a first.
    EXPECT_FLOAT_EQ(out[start + static_cast<int>(std::lround(0.5 * 80.84210205078125))], a);
    EXPECT_FLOAT_EQ(out[start + static_cast<int>(std::lround(1.5 * 80.84210205078125))], -a);
    // The offset table: no combination of flags and phase puts the boundary more than 243 samples back,
    // and a phase of exactly 0.5 takes the rows for 0.5 or more.
    uint32_t largest = 0;
    for (int flags = 0; flags < 4; ++flags) {
        for (float phase : {0.0f, 0.25f, 0.49998f, 0.5f, 0.99998f}) {
            mpx::RdsGenerator probe(config.get());
            mpx::RdsSection p;
            p.phase = phase;
            p.halfBitFlag1 = (flags & 1) != 0;
            p.halfBitFlag2 = (flags & 2) != 0;
            probe.generate(p, 0.09f, 0, 4096);
            largest = std::max<uint32_t>(largest, 4096u - static_cast<uint32_t>(probe.boundary()));
        }
    }
    EXPECT_EQ(largest, 243u);
    {
        mpx::RdsGenerator probe(config.get());
        mpx::RdsSection p;
        p.phase = 0.5f;  // flags 0,0 and phase >= 0.5: half a bit back is cancelled, boundary 0 samples back
        probe.generate(p, 0.09f, 0, 4096);
        EXPECT_EQ(probe.boundary(), 4096u);
    }
    // Out-of-range intervals are counted; a block without bits counts but never logs.
    mpx::RdsSection empty;
    for (int i = 0; i < 25; ++i) {
        gen.generate(empty, 0.09f, 4096u * (i + 1), 4096);
        gen.take(out, &t0);
    }
    EXPECT_EQ(gen.outOfRange(), 25);
}

// A block whose last boundary lies before the one already placed, or whose span exceeds the ring, restarts
// the generator at that block instead of clearing ~2^32 samples or wrapping the ring onto itself.
TEST(RdsGenerator, NegativeOrOversizedSpanRestarts) {
    auto config = mpxtest::makeConfig();
    mpx::RdsGenerator gen(config.get());
    float out[4096];
    uint64_t t0 = 0;
    mpx::RdsSection s;
    s.bitCount = 10;
    s.bits = 0x2AA;
    gen.generate(s, 0.09f, 0, 4096);
    while (gen.take(out, &t0) == 4096) {
    }
    // 100 samples, boundary 202 before the end: behind the one placed.
    mpx::RdsSection late;
    late.bitCount = 1;
    late.phase = 0.25f;
    late.halfBitFlag1 = true;
    late.halfBitFlag2 = true;
    gen.generate(late, 0.09f, 4096, 100);
    EXPECT_LE(gen.pending(), mpx::RdsGenerator::kRingSize);
    EXPECT_EQ(gen.take(out, &t0), 0u);
    // A span longer than the ring.
    gen.generate(s, 0.09f, 4196, 20000);
    EXPECT_LE(gen.pending(), mpx::RdsGenerator::kRingSize);
    // The next block in sequence is laid out normally again.
    gen.generate(s, 0.09f, 24196, 4096);
    EXPECT_GT(gen.pending(), 0u);
    EXPECT_LE(gen.pending(), mpx::RdsGenerator::kRingSize);
}

}  // namespace
