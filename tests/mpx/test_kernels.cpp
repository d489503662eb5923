/*
 * Runs each of four multiplex kernels twice on the same seeded random arrays, once in the portable
 * form and once in the AVX2 form, and compares the output bytes. Arrays that a kernel receives as
 * writable are duplicated first, so both forms start from equal data. The read-only inputs are
 * drawn once and shared by the calls.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "mpx/MultiplexKernels.h"
#include "platform/Cpu.h"

namespace {

// The AVX2 form gives the portable form's results bit for bit, also on lengths that leave a tail.
TEST(MultiplexKernels, Avx2FormEqualsPortableForm) {
    const mpx::MultiplexKernels* avx2 = mpx::avx2MultiplexKernels();
    // The null test comes first, and the skip returns from the test, so the calls through avx2
    // below run only with a valid pointer on a processor that has the instructions.
    if (avx2 == nullptr || !platform::cpuHasAvx2()) {
        GTEST_SKIP() << "no AVX2 on this processor";
    }
    const mpx::MultiplexKernels& portable = mpx::portableMultiplexKernels();
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> value(-1.5f, 1.5f);
    // 1037 = 129 * 8 + 5, so five floats remain after the last full 8-float AVX2 register.
    const int32_t n = 1037;
    // Each call advances the shared generator, so adding or reordering calls changes the data of
    // every later array.
    auto make = [&] {
        std::vector<float> v(static_cast<size_t>(n));
        for (float& x : v) {
            x = value(rng);
        }
        return v;
    };
    const auto g = make(), p19 = make(), p57 = make(), l = make(), r = make(), q = make(), p38 = make(),
               p38s = make(), fixed = make(), corr = make(), w = make(), step = make(), z = make();
    auto rdsA = make();
    auto rdsB = rdsA;
    std::vector<float> mpxA(static_cast<size_t>(n)), mpxB(static_cast<size_t>(n));
    portable.sumMultiplex(g.data(), p19.data(), rdsA.data(), p57.data(), l.data(), r.data(), q.data(), p38.data(),
                          p38s.data(), mpxA.data(), n);
    avx2->sumMultiplex(g.data(), p19.data(), rdsB.data(), p57.data(), l.data(), r.data(), q.data(), p38.data(),
                       p38s.data(), mpxB.data(), n);
    // Comparing bytes is stricter than comparing floats: 0.0f and -0.0f would count as different
    // here.
    EXPECT_EQ(0, std::memcmp(mpxA.data(), mpxB.data(), sizeof(float) * static_cast<size_t>(n)));
    EXPECT_EQ(0, std::memcmp(rdsA.data(), rdsB.data(), sizeof(float) * static_cast<size_t>(n)));

    std::vector<float> outA(static_cast<size_t>(n)), outB(static_cast<size_t>(n));
    portable.clipResidue(l.data(), w.data(), 0.7f, outA.data(), n);
    avx2->clipResidue(l.data(), w.data(), 0.7f, outB.data(), n);
    EXPECT_EQ(0, std::memcmp(outA.data(), outB.data(), sizeof(float) * static_cast<size_t>(n)));

    // x is passed writable, so each form gets its own copy, and both x and the output are
    // compared.
    auto xA = make();
    auto xB = xA;
    portable.subtractAndMeasure(xA.data(), fixed.data(), corr.data(), w.data(), 0.7f, outA.data(), n);
    avx2->subtractAndMeasure(xB.data(), fixed.data(), corr.data(), w.data(), 0.7f, outB.data(), n);
    EXPECT_EQ(0, std::memcmp(xA.data(), xB.data(), sizeof(float) * static_cast<size_t>(n)));
    EXPECT_EQ(0, std::memcmp(outA.data(), outB.data(), sizeof(float) * static_cast<size_t>(n)));

    portable.project(l.data(), step.data(), z.data(), 0.312f, outA.data(), n);
    avx2->project(l.data(), step.data(), z.data(), 0.312f, outB.data(), n);
    EXPECT_EQ(0, std::memcmp(outA.data(), outB.data(), sizeof(float) * static_cast<size_t>(n)));
}

}  // namespace
