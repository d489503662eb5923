/*
 * Checks, for five SIMD levels, the step that turns an n-point complex transform into the spectrum
 * of N = 2n real samples, and the fold that undoes it. The tests walk kEdges, pass over levels the
 * host can't run, build the table with levelRealTable and call the members directly through
 * function pointers. Results are held against the generic code or another level bit for bit, or
 * against the double-precision formulas in postError and preError within a tolerance. The members
 * leave complex index 0 alone, so where that bin matters the test fills it in itself. The last
 * test ties levelRealTable to the set-up code of the Avx level.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "FftTestSupport.h"
#include "InCacheTestSupport.h"
#include "LevelTestSupport.h"
#include "fft/FftInternal.h"
#include "fft/levels/Levels.h"

namespace {

using PostFn = void (*)(float*, int32_t, int32_t, const float*);
using PreFn = void (*)(const float*, float*, int32_t, int32_t, const float*);

// One row per level: its two members and the facts levelRealTable needs to build a table they can
// read.
struct EdgeLevel {
    int32_t level;
    PostFn post;
    PreFn pre;
    // Smallest complex size that uses the two-level table. It is compared with n, not with the
    // real length N = 2n, so 1 << 17 corresponds to order 18.
    int32_t twoLevelFrom;  // n
    bool groupsOfFour;     // the Sse2 table layout
};

// AvxSetupTablesHaveTheLayoutTheMembersRead picks the Avx row by its index 3, so a row added or
// moved before it must be matched there.
const EdgeLevel kEdges[] = {
    {kCpuLevelSse2, fftRealPostForward_Sse2, fftRealPreInverse_Sse2, 1 << 18, true},
    {kCpuLevelSsse3, fftRealPostForward_Ssse3, fftRealPreInverse_Ssse3, 1 << 18, false},
    {kCpuLevelSse42, fftRealPostForward_Sse42, fftRealPreInverse_Sse42, 1 << 19, false},
    {kCpuLevelAvx, fftRealPostForward_Avx, fftRealPreInverse_Avx, 1 << 17, false},
    {kCpuLevelAvx2, fftRealPostForward_Avx2, fftRealPreInverse_Avx2, 1 << 17, false},
};

// A level's real table as its set-up lays it out: per bin k = 1..N/4 the forward pair (0.5 cos,
// 0.5 - 0.5 sin) or the inverse pair (cos, -sin); from the level's two-level size the fine pairs of
// k = 1..1024 (cos, -sin) and the coarse pairs of the angles 1024 c. Swapped pairs (bins 2, 1, 4, 3),
// or groups of four (four first values, then four second values) on Sse2.
std::vector<float> levelRealTable(int32_t order, bool forward, const EdgeLevel& level) {
    const SineTable sine(order);
    const int64_t quarter = (int64_t{1} << order) / 4;
    // The sine table may be finer than this order needs, so angles are read with a stride: with
    // sineOrder 12 and order 10, every 4th entry. sineOrder must not be below order, or the shift
    // count turns negative.
    const int64_t d = int64_t{1} << (sine.sineOrder - order);
    const bool twoLevel = quarter * 2 >= level.twoLevelFrom;
    auto pairOf = [&](int64_t k, float* out) {
        // The cosine comes from the same sine table, as cos(a) = sin(pi/2 - a). At k = quarter the
        // index reaches 0, the lowest entry used.
        const float c = sine.table[(quarter - k) * d];
        const float s = sine.table[k * d];
        if (forward && !twoLevel) {
            out[0] = 0.5f * c;
            out[1] = static_cast<float>(0.5 - 0.5 * static_cast<double>(s));
        } else {
            out[0] = c;
            out[1] = -s;
        }
    };
    const int64_t bins = twoLevel ? 1024 : quarter;
    // For n = 1 << 17 the quarter is 65536: 2048 floats of fine pairs plus 128 floats for 64
    // coarse pairs, 2176 in all. A direct table holds 2 * quarter = n floats.
    std::vector<float> table(static_cast<size_t>(2 * bins + (twoLevel ? 2 * quarter / 1024 : 0)));
    for (int64_t k = 1; k <= bins; ++k) {
        float pair[2];
        pairOf(k, pair);
        const int64_t i = k - 1;
        if (level.groupsOfFour) {
            // The xor swaps neighbours inside the group: i = 0, 1, 2, 3 go to lanes 1, 0, 3, 2. So
            // k = 1 lands in floats 1 and 5, and k = 2 in floats 0 and 4.
            const int64_t lane = (i & 3) ^ 1;
            table[static_cast<size_t>(2 * (i & ~3) + lane)] = pair[0];
            table[static_cast<size_t>(2 * (i & ~3) + 4 + lane)] = pair[1];
        } else {
            // Here the pair stays together and only the order of neighbouring pairs is swapped: k
            // = 1 goes to floats 2 and 3, k = 2 to floats 0 and 1.
            table[static_cast<size_t>(2 * (i ^ 1))] = pair[0];
            table[static_cast<size_t>(2 * (i ^ 1) + 1)] = pair[1];
        }
    }
    if (twoLevel) {
        // Fine k runs from 1 to 1024, not from 0, so 1024 c + k reaches each bin 1..N/4 exactly
        // once: bin 1024 is c = 0, k = 1024 and bin 1025 is c = 1, k = 1. The coarse pairs are
        // stored in plain order, without the swap.
        for (int64_t c = 0; c < quarter / 1024; ++c) {
            float pair[2];
            pair[0] = sine.table[(quarter - 1024 * c) * d];
            pair[1] = -sine.table[1024 * c * d];
            table[static_cast<size_t>(2048 + 2 * c)] = pair[0];
            table[static_cast<size_t>(2048 + 2 * c + 1)] = pair[1];
        }
    }
    return table;
}

using Complex = std::complex<double>;

// Widens the interleaved floats at 2k and 2k + 1 to double. There is no bounds check, so v must
// hold at least 2k + 2 floats.
Complex binOf(const std::vector<float>& v, int64_t k) {
    return {v[static_cast<size_t>(2 * k)], v[static_cast<size_t>(2 * k + 1)]};
}

// X[k] = E + W^k O from Z, in double precision.
double postError(const std::vector<float>& z, const std::vector<float>& x, int32_t n) {
    const double twoPiOverN = M_PI / n;  // 2 pi / N with N = 2n
    double worst = 0.0;
    for (int32_t k = 1; k < n; ++k) {
        const Complex zk = binOf(z, k);
        const Complex zm = std::conj(binOf(z, n - k));
        const Complex e = (zk + zm) / 2.0;
        const Complex o = (zk - zm) / Complex(0.0, 2.0);
        const Complex expected = e + std::polar(1.0, -twoPiOverN * k) * o;
        worst = std::max(worst, std::abs(expected - binOf(x, k)));
    }
    return worst;
}

// Z[k] = (X[k] + conj X[n-k]) + i e^(2 pi i k / N) (X[k] - conj X[n-k]), in double precision.
double preError(const std::vector<float>& x, const std::vector<float>& z, int32_t n) {
    const double twoPiOverN = M_PI / n;
    double worst = 0.0;
    for (int32_t k = 1; k < n; ++k) {
        const Complex xk = binOf(x, k);
        const Complex xm = std::conj(binOf(x, n - k));
        const Complex expected = (xk + xm) + Complex(0.0, 1.0) * std::polar(1.0, twoPiOverN * k) * (xk - xm);
        worst = std::max(worst, std::abs(expected - binOf(z, k)));
    }
    return worst;
}

// The direct form of levels 1 to 4 computes exactly what the generic split computes, whatever the
// alignment of the array; Avx2 fuses and stays within rounding.
TEST(LevelRealEdges, PostForwardEqualsGenericBitForBit) {
    for (int32_t order = 5; order <= 16; ++order) {
        // The largest n here is 32768, below the smallest twoLevelFrom of 1 << 17, so this test
        // covers the direct tables only.
        const int32_t n = 1 << (order - 1);
        const SineTable sine(order);
        std::vector<float> genericTable(static_cast<size_t>(n) + 64);
        fftBuildForwardRealTable_Generic(order, sine.table, sine.sineOrder,
                                         reinterpret_cast<uint8_t*>(genericTable.data()));
        const std::vector<float> z = randomSignal(static_cast<size_t>(2 * n), static_cast<uint32_t>(order));
        std::vector<float> expected = z;
        fftRealPostForward_Generic(expected.data(), n, 1, genericTable.data());
        for (const EdgeLevel& level : kEdges) {
            if (!hostRuns(level.level)) {
                continue;
            }
            const std::vector<float> table = levelRealTable(order, true, level);
            // Offsets count floats: 2 shifts the array by one whole complex value (8 bytes), 1 by
            // half of one (4 bytes). The buffer has 8 spare floats for the shift, and is refilled
            // on each pass because the member works in place.
            for (int32_t offset : {0, 2, 1}) {
                std::vector<float> buffer(static_cast<size_t>(2 * n + 8));
                std::memcpy(buffer.data() + offset, z.data(), 8 * static_cast<size_t>(n));
                level.post(buffer.data() + offset, n, 1, table.data());
                const float* x = buffer.data() + offset;
                EXPECT_EQ(bitsOf(x, 2), bitsOf(z.data(), 2)) << "elements 0 and 1 stay";
                if (level.level == kCpuLevelAvx2) {
                    // postError takes a vector indexed from bin 0, so the shifted result is copied
                    // out first.
                    const std::vector<float> result(x, x + 2 * n);
                    EXPECT_LT(postError(z, result, n), 4e-6) << "order " << order;
                } else {
                    const size_t floats = static_cast<size_t>(2 * n);
                    ASSERT_EQ(bitsOf(x, floats), bitsOf(expected.data(), floats))
                        << "level " << level.level << " order " << order << " offset " << offset;
                }
                // The middle bin is conj Z[N/4] exactly.
                EXPECT_EQ(x[n], z[static_cast<size_t>(n)]);
                EXPECT_EQ(x[n + 1], -z[static_cast<size_t>(n + 1)]);
            }
        }
    }
}

TEST(LevelRealEdges, PostForwardOfAnImpulseIsFlat) {
    for (const EdgeLevel& level : kEdges) {
        if (!hostRuns(level.level)) {
            continue;
        }
        for (int32_t order : {5, 6, 10}) {
            const int32_t n = 1 << (order - 1);
            std::vector<float> data(static_cast<size_t>(2 * n));
            // A unit impulse at sample 0 has Z[k] = 1 in all bins. Then Z[k] - conj Z[n-k] is
            // zero, the twiddle has nothing to scale, and the result can be compared with exact
            // values.
            for (int32_t k = 0; k < n; ++k) {
                data[static_cast<size_t>(2 * k)] = 1.0f;
            }
            // Bin 0 is set to (1, 1) by hand, the finished X[0] and X[N/2] of the impulse.
            data[1] = 1.0f;
            const std::vector<float> table = levelRealTable(order, true, level);
            level.post(data.data(), n, 1, table.data());
            for (int32_t k = 1; k < n; ++k) {
                ASSERT_EQ(data[static_cast<size_t>(2 * k)], 1.0f) << level.level << " bin " << k;
                // Compared by value, so a negative zero passes too.
                ASSERT_EQ(data[static_cast<size_t>(2 * k + 1)], 0.0f) << level.level << " bin " << k;
            }
        }
    }
}

// Each level takes its two-level table exactly from its own size on; levels 1 to 4 agree bit for bit
// where all of them are two-level.
TEST(LevelRealEdges, TwoLevelTablesFromEachLevelsSize) {
    std::vector<std::vector<uint32_t>> posts;
    std::vector<std::vector<uint32_t>> pres;
    for (const EdgeLevel& level : kEdges) {
        if (!hostRuns(level.level)) {
            continue;
        }
        // The last direct size, the first two-level size, and one size that is two-level for all
        // rows. For Sse42 the last two are the same, so that size runs twice.
        for (int32_t n : {level.twoLevelFrom / 2, level.twoLevelFrom, 1 << 19}) {
            const int32_t order = static_cast<int32_t>(std::log2(n)) + 1;
            // The fixed seed gives the levels the same input at equal n, which the comparison
            // after the loop depends on.
            const std::vector<float> z = randomSignal(static_cast<size_t>(2 * n), 77);
            std::vector<float> x = z;
            // The temporary table lives until the end of the full expression, so its pointer stays
            // valid during the call.
            level.post(x.data(), n, 1, levelRealTable(order, true, level).data());
            EXPECT_LT(postError(z, x, n), 4e-6) << "level " << level.level << " n " << n;
            std::vector<float> folded(z.size(), 0.0f);
            level.pre(z.data(), folded.data(), n, -1, levelRealTable(order, false, level).data());
            EXPECT_LT(preError(z, folded, n), 8e-6) << "level " << level.level << " n " << n;
            if (n == (1 << 19) && level.level != kCpuLevelAvx2) {
                posts.push_back(bitsOf(x.data(), x.size()));
                pres.push_back(bitsOf(folded.data(), folded.size()));
            }
        }
    }
    // The index counts recorded runs, not levels: Sse42 adds two entries, and levels the host
    // can't run add none. With no entries the loop does nothing.
    for (size_t i = 1; i < posts.size(); ++i) {
        EXPECT_EQ(posts[i], posts[0]) << i;
        EXPECT_EQ(pres[i], pres[0]) << i;
    }
}

// The fold of levels 1 to 4 is bit-identical across levels, in place or not, leaves complex index 0
// alone, never reads the imaginary parts of bins 0 and N/2, and doubles the middle bin exactly.
TEST(LevelRealEdges, PreInverseAgreesAcrossLevelsAndInPlace) {
    for (int32_t order = 5; order <= 16; ++order) {
        const int32_t n = 1 << (order - 1);
        // Holds n + 1 bins, 0 to N/2, hence 2n + 2 floats, while the folded result has only n.
        std::vector<float> spectrum = randomSignal(static_cast<size_t>(2 * n + 2), static_cast<uint32_t>(order + 100));
        std::vector<uint32_t> reference;
        for (const EdgeLevel& level : kEdges) {
            if (!hostRuns(level.level)) {
                continue;
            }
            const std::vector<float> table = levelRealTable(order, false, level);
            std::vector<float> dst(static_cast<size_t>(2 * n), 0.0f);
            // Marker values: a write to complex index 0 would replace them.
            dst[0] = 11.0f;
            dst[1] = 12.0f;
            std::vector<float> src = spectrum;
            src[1] = NAN;
            src[static_cast<size_t>(2 * n + 1)] = NAN;
            level.pre(src.data(), dst.data(), n, -1, table.data());
            EXPECT_EQ(dst[0], 11.0f);
            EXPECT_EQ(dst[1], 12.0f);
            EXPECT_LT(preError(spectrum, dst, n), 8e-6) << "level " << level.level << " order " << order;
            EXPECT_EQ(dst[static_cast<size_t>(n)], 2.0f * spectrum[static_cast<size_t>(n)]);
            EXPECT_EQ(dst[static_cast<size_t>(n + 1)], -2.0f * spectrum[static_cast<size_t>(n + 1)]);
            // In place gives the same bits.
            std::vector<float> same = src;
            // The markers go into the array that is now source and destination at once, so index 0
            // can take part in the comparison of all 2n floats. Bin N/2 lies beyond that range.
            same[0] = 11.0f;
            same[1] = 12.0f;
            level.pre(same.data(), same.data(), n, -1, table.data());
            ASSERT_EQ(bitsOf(same.data(), static_cast<size_t>(2 * n)), bitsOf(dst.data(), static_cast<size_t>(2 * n)))
                << "level " << level.level << " order " << order;
            // Avx2 has passed the error bound and the in-place check by now, and stays out of the
            // shared reference. The first other level that runs supplies it.
            if (level.level == kCpuLevelAvx2) {
                continue;
            }
            if (reference.empty()) {
                reference = bitsOf(dst.data(), dst.size());
            } else {
                ASSERT_EQ(bitsOf(dst.data(), dst.size()), reference) << "level " << level.level << " order " << order;
            }
        }
    }
}

// Folded by a level and passed through the complex inverse, the spectrum of a real signal gives N x.
TEST(LevelRealEdges, FoldThenComplexInverseGivesNTimesTheSignal) {
    const int32_t order = 10;
    const int32_t n = 512;
    GenericRecord record(order, kFftScaleNone);
    ASSERT_EQ(record.status, kFftOk);
    const std::vector<float> x = randomSignal(1024, 5);
    std::vector<float> spectrum(1026);
    ASSERT_EQ(fftForwardRealToCcs_Generic(x.data(), spectrum.data(), record.spec, record.work), kFftOk);
    for (const EdgeLevel& level : kEdges) {
        if (!hostRuns(level.level)) {
            continue;
        }
        std::vector<float> z(1024);
        // The fold formula at k = 0, where X[0] and X[N/2] are real: the sum becomes the real
        // part, the difference the imaginary part. The member skips this bin, so it must be set
        // before the inverse runs.
        z[0] = spectrum[0] + spectrum[1024];
        z[1] = spectrum[0] - spectrum[1024];
        level.pre(spectrum.data(), z.data(), n, -1, levelRealTable(order, false, level).data());
        // Only the fold belongs to the level under test; the forward transform, reordering and
        // inverse are generic.
        fftBitReverseInPlace_Generic(z.data(), n, fftSpecTable<int32_t>(record.spec, record.spec->bitReverseTable));
        fftComplexRadix4Inverse_Generic(z.data(), n, fftSpecTable<float>(record.spec, record.spec->twiddles));
        for (int32_t i = 0; i < 1024; ++i) {
            // The factor 1024 is 512 from the unscaled inverse times 2 from the fold. Even samples
            // come back as real parts and odd ones as imaginary parts, so z compares with x float
            // by float.
            ASSERT_NEAR(z[static_cast<size_t>(i)], 1024.0f * x[static_cast<size_t>(i)], 2e-3)
                << level.level << " " << i;
        }
    }
}

// The set-up of the Avx levels lays its real tables out as these members read them.
TEST(LevelRealEdges, AvxSetupTablesHaveTheLayoutTheMembersRead) {
    SKIP_UNLESS_HOST_RUNS(kCpuLevelAvx);
    const EdgeLevel& avx = kEdges[3];
    // Order 17 (n = 1 << 16) is the last direct table and order 18 the first two-level one, so
    // both layouts and the switch between them are covered.
    for (int32_t order : {5, 9, 13, 17, 18, 19}) {
        const SineTable sine(order);
        const std::vector<float> forward = levelRealTable(order, true, avx);
        const std::vector<float> inverse = levelRealTable(order, false, avx);
        // Reused for the inverse table, which has the same length. The 64 extra floats are room
        // behind the table and are not compared.
        std::vector<float> built(forward.size() + 64);
        fftBuildForwardRealTable_Avx(order, sine.table, sine.sineOrder, reinterpret_cast<uint8_t*>(built.data()));
        EXPECT_EQ(bitsOf(built.data(), forward.size()), bitsOf(forward.data(), forward.size())) << order;
        fftBuildInverseRealTable_Avx(order, sine.table, sine.sineOrder, reinterpret_cast<uint8_t*>(built.data()));
        EXPECT_EQ(bitsOf(built.data(), inverse.size()), bitsOf(inverse.data(), inverse.size())) << order;
    }
}

}  // namespace
