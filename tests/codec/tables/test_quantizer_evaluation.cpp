// The tables are the double-precision running product and nothing else: every other way of computing
// the same mathematical levels is counted against our tables, band by band, and must differ exactly
// where and as often as it is known to. A table built from the wrong rule cannot pass these counts.

#include <array>
#include <cfenv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "QuantizerTestSupport.h"
#include "codec/tables/Quantizer.h"

namespace {

using quantizer_test::bitsOf;
using quantizer_test::decimalRatio;
using quantizer_test::DirtyQuantizer;
using quantizer_test::ExactPowers;
using quantizer_test::hex;
using quantizer_test::ratioOf;

struct Decimal {
    std::uint64_t num, den;
};
// Entry k belongs to band k of kQuantizerBands, so the order here must follow that table. Each num
// is larger than its den, which keeps the unsigned num - den used further down from wrapping: band
// 7 gives 133725 / 100000000, or 0.00133725.
constexpr Decimal kDecimalRatios[8] = {{142, 100},         {1175, 1000},        {10775, 10000},
                                       {103475, 100000},   {10156, 10000},      {100698, 100000},
                                       {1003085, 1000000}, {100133725, 100000000}};

double ratio(std::size_t k) { return kQuantizerBands[k].growthRatio; }
std::uint32_t turnover(std::size_t k) { return kQuantizerBands[k].turnover; }
std::uint32_t levelCount(std::size_t k) { return kQuantizerBands[k].levelCount; }

// A whole table computed another way: entries turnover .. levelCount - 1 of band k, indexed by u.
template <typename Sample>
using Method = std::function<std::vector<Sample>(std::size_t k)>;

// Calls level with n = 0, 1, 2 and so on, in rising order and once per entry. The lambdas passed
// in depend on that: they carry a running power or an ExactPowers that they advance on each call,
// so a skipped, repeated or reordered call would shift all later levels.
template <typename Sample>
std::vector<Sample> geometric(std::size_t k, const std::function<Sample(std::uint32_t n)>& level) {
    // Sized for the whole band, so an index means the same here as in band.levels. Entries below
    // the turnover stay zero, and compare does not read them.
    std::vector<Sample> out(levelCount(k));
    for (std::uint32_t u = turnover(k); u < levelCount(k); ++u) out[u] = level(u - turnover(k));
    return out;
}

// The defaults describe a band without any difference. first stays at -1 until a mismatch is
// found, so it cannot be mistaken for an index.
struct Difference {
    int count = 0;
    int first = -1;
    std::int64_t maxUlps = 0;
};

// Compares bit patterns, so a change of one unit in the last place already counts. For positive
// values the patterns rise together with the values, which makes their integer difference the
// number of representable steps between them: 0x4048CC03F8B251A9 against 0x4048CC03F8B251A8 is 1.
// The vector other must hold levelCount entries.
template <typename Sample>
Difference compare(const QuantizerBand<Sample>& band, const std::vector<Sample>& other) {
    Difference result;
    // The turnover entry is compared too, but the methods here all start from T exactly, so at
    // most levelCount - turnover - 1 entries can differ. That is 32 - 3 - 1 = 28 in band 0, 3347
    // in band 7 and 6819 over the eight bands.
    for (std::uint32_t u = band.turnover; u < band.levelCount; ++u) {
        const auto ours = bitsOf(band.levels[u]);
        const auto theirs = bitsOf(other[u]);
        if (ours == theirs) continue;
        ++result.count;
        if (result.first < 0) result.first = static_cast<int>(u);
        // Both patterns are widened to a signed type before the subtraction, so a smaller value of
        // ours gives a negative number and not a wrapped one.
        const std::int64_t ulps = std::llabs(static_cast<std::int64_t>(ours) - static_cast<std::int64_t>(theirs));
        if (ulps > result.maxUlps) result.maxUlps = ulps;
    }
    return result;
}

// Entries that a method gets wrong, as far as they are known: -1 leaves a figure unchecked.
struct Expected {
    const char* name;
    std::array<int, 8> counts;  // per band
    std::array<int, 8> firsts;  // first index that differs, per band
    // Checked in every call, unlike the other figures, so bands whose own count is -1 are still
    // held together by their sum.
    int total;
    std::int64_t maxUlps;  // largest difference over all bands, in units in the last place
};

// Builds a full table per band with method and compares it with the quantizer's. The checks are
// EXPECTs, so a wrong band does not hide the figures of the bands after it, and the trace puts the
// method's name on each failure.
template <typename Sample>
void expectDifferences(const Quantizer<Sample, 1>& quantizer, const Expected& expected, const Method<Sample>& method) {
    SCOPED_TRACE(expected.name);
    int total = 0;
    std::int64_t maxUlps = 0;
    for (std::size_t k = 0; k < 8; ++k) {
        const Difference diff = compare(quantizer.bands[k], method(k));
        if (expected.counts[k] >= 0) {
            EXPECT_EQ(diff.count, expected.counts[k]) << "band " << k;
        }
        if (expected.firsts[k] >= 0) {
            EXPECT_EQ(diff.first, expected.firsts[k]) << "band " << k;
        }
        total += diff.count;
        if (diff.maxUlps > maxUlps) maxUlps = diff.maxUlps;
    }
    EXPECT_EQ(total, expected.total);
    if (expected.maxUlps >= 0) {
        EXPECT_EQ(maxUlps, expected.maxUlps);
    }
}

// --- ways of computing T * r^n in double precision -------------------------------------------------

// r^n correctly rounded, then one rounded multiplication by T (what an exact pow function gives; the C
// library's pow is not exact in every case, so it is not used here).
std::vector<double> powerTimesTurnover(std::size_t k) {
    // Starting at 1 makes entry n the plain power r^n, and T enters later as a second rounding. In
    // band 0 the rounded 1.42^2 times 3 gives 6.0492 at index 5, where the running product gives
    // 6.049199999999999.
    ExactPowers power(1, ratioOf(ratio(k)));
    std::vector<double> out(levelCount(k));
    for (std::uint32_t u = turnover(k); u < levelCount(k); ++u) {
        bool certain = false;
        out[u] = static_cast<double>(turnover(k)) * power.rounded(53, &certain);
        EXPECT_TRUE(certain);
        // Advancing comes after the read, because the turnover entry needs r^0.
        power.next();
    }
    return out;
}

// T * r^n formed exactly and rounded once, with r the double ratio or the exact decimal.
std::vector<double> exactRoundedOnce(std::size_t k, quantizer_test::Ratio r) {
    // T is part of the exact product from the start, so the rounding to 53 bits is the sole one.
    // Starting at 1 and multiplying by T afterwards would bring back the second rounding of
    // powerTimesTurnover.
    ExactPowers exact(turnover(k), r);
    std::vector<double> out(levelCount(k));
    for (std::uint32_t u = turnover(k); u < levelCount(k); ++u) {
        bool certain = false;
        out[u] = exact.rounded(53, &certain);
        EXPECT_TRUE(certain);
        exact.next();
    }
    return out;
}

// Running is the format the product is carried in and Stored is the format written out; the stored
// copy does not feed back. So chain<long double, double> continues from the extended value, while
// chain<double, double> rounds whatever step returns to double before the next step. With the
// double ratio and a plain v * r, the latter is the tables' own rule.
template <typename Running, typename Stored, typename Step>
std::vector<Stored> chain(std::size_t k, Step step) {
    std::vector<Stored> out(levelCount(k));
    Running value = static_cast<Running>(turnover(k));
    for (std::uint32_t u = turnover(k); u < levelCount(k); ++u) {
        out[u] = static_cast<Stored>(value);
        value = step(value);
    }
    return out;
}

// The figures of the extended chains hold for a 64-bit significand. Where long double is the same
// as double, or has 113 bits, the products round differently and the counts would not apply.
constexpr bool kExtendedIs64Bit = std::numeric_limits<long double>::digits == 64;

class QuantizerEvaluationTest : public ::testing::Test {
protected:
    DirtyQuantizer<float> single{nullptr};
    DirtyQuantizer<double> twin{nullptr};
    // f and d refer to objects held by single and twin. Members are initialised in the order of
    // declaration, so the two holders must stay above the references.
    const Quantizer<float, 1>& f = *single.object;
    const Quantizer<double, 1>& d = *twin.object;
};

TEST_F(QuantizerEvaluationTest, ClosedFormsDifferWhereKnown) {
    // Of the 6819 entries that could differ, 6431 do, though none by more than 24 units in the
    // last place. A check with a tolerance would let this form pass; the counts do not.
    expectDifferences<double>(d,
                              {"power, then times T",
                               {23, 36, 103, 217, 421, 818, 1561, 3252},
                               {5, 10, 21, 31, 67, 146, 331, 750},
                               6431,
                               24},
                              powerTimesTurnover);
    expectDifferences<double>(d,
                              {"exact, rounded once",
                               {21, 39, 104, 222, 426, 812, 1552, 3231},
                               {11, 10, 22, 34, 67, 147, 329, 750},
                               6407,
                               23},
                              [](std::size_t k) { return exactRoundedOnce(k, ratioOf(ratio(k))); });
    // The largest difference is left unchecked here because band 7 gets a range of its own below.
    expectDifferences<double>(d,
                              {"exact decimal ratio, rounded once",
                               {27, 57, 114, 225, 446, 861, 1700, 3340},
                               {5, 7, 14, 31, 66, 147, 332, 756},
                               6770,
                               -1},
                              [](std::size_t k) {
                                  return exactRoundedOnce(k, decimalRatio(kDecimalRatios[k].num, kDecimalRatios[k].den));
                              });

    // Telling entries of those forms.
    const auto power0 = powerTimesTurnover(0);
    EXPECT_EQ(bitsOf(power0[5]), bitsOf(6.0492)) << hex(power0[5]);
    // Grouping alone moves this entry: 3 * (1.42 * 1.42) gives the same double as the power form,
    // while (3 * 1.42) * 1.42, the order of the running product, gives 6.049199999999999.
    EXPECT_EQ(bitsOf(3 * (1.42 * 1.42)), bitsOf(6.0492));
    const auto exact0 = exactRoundedOnce(0, ratioOf(ratio(0)));
    // Index 11 is the first entry of band 0 where the exact form leaves the table, which ends in
    // 51A9 there. Entries 4 to 10 agree in all bits.
    EXPECT_EQ(bitsOf(exact0[11]), 0x4048CC03F8B251A8u) << hex(exact0[11]);
    EXPECT_EQ(bitsOf(exact0[31]), bitsOf(55105.49367199245)) << hex(exact0[31]);
    const auto exact7 = exactRoundedOnce(7, ratioOf(ratio(7)));
    EXPECT_EQ(bitsOf(exact7[750]), bitsOf(750.0018636016966)) << hex(exact7[750]);
    EXPECT_EQ(bitsOf(powerTimesTurnover(7)[750]), bitsOf(750.0018636016966));
    // The top level of band 6 lies 16 units in the last place below the correctly rounded value.
    const auto exact6 = exactRoundedOnce(6, ratioOf(ratio(6)));
    EXPECT_EQ(static_cast<std::int64_t>(bitsOf(exact6[2047]) - bitsOf(d.bands[6].levels[2047])), 16);
    const auto decimal4 = exactRoundedOnce(4, decimalRatio(10156, 10000));
    // 65 * 1.0156 is 66.014 in decimal, so the exact decimal form gives the double nearest to
    // 66.014. The table multiplies by the rounded ratio and holds 66.01400000000001, which is why
    // the first difference comes right after the turnover.
    EXPECT_EQ(bitsOf(decimal4[66]), bitsOf(66.014)) << hex(decimal4[66]);
    const auto decimal7 = exactRoundedOnce(7, decimalRatio(100133725, 100000000));
    EXPECT_EQ(bitsOf(decimal7[756]), bitsOf(756.0396571827654)) << hex(decimal7[756]);
    // With the decimal ratio the error grows to about 1,300 units in the last place in band 7.
    const std::int64_t decimalUlps = compare(d.bands[7], decimal7).maxUlps;
    EXPECT_GT(decimalUlps, 1000);
    EXPECT_LT(decimalUlps, 1400);
    // Regrouping two factors first is already wrong at the second product.
    EXPECT_EQ(bitsOf(29 * (ratio(3) * ratio(3))), bitsOf(31.050519312500008));
    // The table holds 31.050519312500004 and 67.04381840000002 at these two places.
    EXPECT_EQ(bitsOf(65 * (ratio(4) * ratio(4))), bitsOf(67.0438184));
}

// These methods all keep a running value as the tables do, and change one thing at a time: the
// form of the step, the precision or last bit of the ratio, the format of the running value, or
// the rounding direction.
TEST_F(QuantizerEvaluationTest, OtherChainsDifferWhereKnown) {
    expectDifferences<double>(d,
                              {"d + d * (r - 1)", {27, 57, 114, 225, 446, 870, 1658, 3340}, {-1, -1, -1, -1, -1, -1, -1, -1}, 6737, -1},
                              [](std::size_t k) {
                                  // The excess comes from the integers and is rounded once, 42 /
                                  // 100 in band 0. Taking ratio(k) - 1 would carry over the
                                  // rounding error of the ratio, and the counts above would belong
                                  // to a different method.
                                  const double excess = static_cast<double>(kDecimalRatios[k].num - kDecimalRatios[k].den) /
                                                        static_cast<double>(kDecimalRatios[k].den);
                                  return chain<double, double>(k, [excess](double v) { return v + v * excess; });
                              });
    // These counts are the largest possible ones and the first differences all sit at turnover +
    // 1, so not one product survives when the ratio is cut to float precision.
    expectDifferences<double>(d,
                              {"float ratio widened to double",
                               {28, 57, 114, 226, 446, 879, 1722, 3347},
                               {4, 7, 14, 30, 66, 145, 326, 749},
                               6819,
                               -1},
                              [](std::size_t k) {
                                  const double r = static_cast<float>(ratio(k));
                                  return chain<double, double>(k, [r](double v) { return v * r; });
                              });
    expectDifferences<double>(d,
                              {"float chain",
                               {28, 57, 114, 226, 446, 879, 1722, 3347},
                               {4, 7, 14, 30, 66, 145, 326, 749},
                               6819,
                               -1},
                              [](std::size_t k) {
                                  const float r = static_cast<float>(ratio(k));
                                  // Stored is double here so that the float values can be compared
                                  // with the double table; widening them is exact and adds no
                                  // error.
                                  return chain<float, double>(k, [r](float v) { return v * r; });
                              });
    for (const double direction : {0.0, 2.0}) {
        expectDifferences<double>(d,
                                  {"ratio one unit in the last place off",
                                   {28, 57, 114, 226, 446, 879, 1722, 3347},
                                   {4, 7, 14, 30, 66, 145, 326, 749},
                                   6819,
                                   -1},
                                  [direction](std::size_t k) {
                                      // The ratios lie between 1 and 2, so stepping toward 0.0
                                      // gives the neighbour just below and toward 2.0 the one just
                                      // above. Either neighbour changes all 6819 products, which
                                      // ties the tables to the last bit of each ratio.
                                      const double r = std::nextafter(ratio(k), direction);
                                      return chain<double, double>(k, [r](double v) { return v * r; });
                                  });
    }
    expectDifferences<double>(d,
                              {"every product rounded toward zero",
                               {26, 57, 113, 225, 446, 879, 1722, 3347},
                               {-1, 7, -1, -1, -1, -1, -1, -1},
                               6815,
                               -1},
                              [](std::size_t k) {
                                  // volatile keeps the products at run time, between the two
                                  // changes of rounding mode. Without it the compiler could fold
                                  // them or move them out of that stretch, and they would be
                                  // rounded to nearest. Four of the 6819 products agree even so:
                                  // two in band 0 and one each in bands 2 and 3.
                                  volatile double r = ratio(k);
                                  std::vector<double> out(levelCount(k));
                                  const int saved = std::fegetround();
                                  std::fesetround(FE_TOWARDZERO);
                                  volatile double value = turnover(k);
                                  for (std::uint32_t u = turnover(k); u < levelCount(k); ++u) {
                                      out[u] = value;
                                      value = value * r;
                                  }
                                  // The mode must be restored before returning, or the comparisons
                                  // and the tests that follow in this thread would go on rounding
                                  // toward zero.
                                  std::fesetround(saved);
                                  return out;
                              });

    // These two values tell the float methods apart. The float product rounds again and gives
    // 4.259999752044678, while the widened ratio in a double product gives 4.259999871253967; the
    // table has 4.26.
    EXPECT_EQ(bitsOf(static_cast<double>(3.0f * static_cast<float>(ratio(0)))), bitsOf(4.259999752044678));
    EXPECT_EQ(bitsOf(3.0 * static_cast<float>(ratio(0))), bitsOf(4.259999871253967));
}

TEST_F(QuantizerEvaluationTest, ExtendedPrecisionChainsDifferWhereKnown) {
    if (!kExtendedIs64Bit) GTEST_SKIP() << "long double is not the 80-bit format here";
    // The 11 extra bits make the errors of the running value so small that the counts match those
    // of the exact form rounded once in all bands but band 6, which has 1551 here against 1552.
    expectDifferences<double>(d,
                              {"running value in extended precision",
                               {21, 39, 104, 222, 426, 812, 1551, 3231},
                               {11, 10, 22, 34, 67, 147, 329, 750},
                               6406,
                               -1},
                              [](std::size_t k) {
                                  const long double r = ratio(k);
                                  return chain<long double, double>(k, [r](long double v) { return v * r; });
                              });
    // The L suffix matters: without it the literals would be rounded to double first and would
    // repeat the ratios of the case above. With it the counts equal those of the exact decimal
    // ratio, band by band.
    constexpr long double kExtendedRatios[8] = {1.42L, 1.175L, 1.0775L, 1.03475L, 1.0156L, 1.00698L, 1.003085L, 1.00133725L};
    expectDifferences<double>(d,
                              {"running value and ratio in extended precision",
                               {27, 57, 114, 225, 446, 861, 1700, 3340},
                               {-1, -1, -1, -1, -1, -1, -1, -1},
                               6770,
                               -1},
                              [&kExtendedRatios](std::size_t k) {
                                  const long double r = kExtendedRatios[k];
                                  return chain<long double, double>(k, [r](long double v) { return v * r; });
                              });
    // Rounding each product to a 64-bit significand and then to double (double rounding) goes astray
    // only in bands 3, 6 and 7.
    expectDifferences<double>(d,
                              {"each product rounded twice",
                               {0, 0, 0, -1, 0, 0, -1, -1},
                               {-1, -1, -1, 140, -1, -1, 1164, 2103},
                               2993,
                               -1},
                              [](std::size_t k) {
                                  const long double r = ratio(k);
                                  // The long double r makes v * r an extended product, and the
                                  // cast rounds it a second time before it is fed back. Once an
                                  // entry is off, the rest of its band stays off: 116 entries from
                                  // 140 on in band 3, 884 from 1164 on in band 6 and 1993 from
                                  // 2103 on in band 7 make up the 2993.
                                  return chain<double, double>(k, [r](double v) { return static_cast<double>(v * r); });
                              });

    const auto extended = [](std::size_t k) {
        const long double r = ratio(k);
        return chain<long double, double>(k, [r](long double v) { return v * r; });
    };
    EXPECT_EQ(bitsOf(extended(0)[11]), 0x4048CC03F8B251A8u);
    EXPECT_EQ(bitsOf(extended(5)[147]), bitsOf(147.03645618264844));
    EXPECT_EQ(bitsOf(extended(7)[750]), bitsOf(750.0018636016966));
    const long double r3 = ratio(3);
    const auto twice = chain<double, double>(3, [r3](double v) { return static_cast<double>(v * r3); });
    // One unit above the table's pattern, which ends in 0DED.
    EXPECT_EQ(bitsOf(twice[140]), 0x409416B37A7E0DEEu) << hex(twice[140]);
}

TEST_F(QuantizerEvaluationTest, RegroupedChainsMissEveryLastLevel) {
    // T times a separately kept power of r, and vector chains stepping two or four places by r^2 or r^4.
    const std::array<std::pair<const char*, Method<double>>, 3> methods{{
        {"T times running power",
         [](std::size_t k) {
             const double r = ratio(k);
             double power = 1.0;
             return geometric<double>(k, [&](std::uint32_t) {
                 // The level is taken before power advances, so the first call returns T * 1. Both
                 // r and power are captured by reference, which works because geometric makes all
                 // its calls before this function returns.
                 const double level = turnover(k) * power;
                 power *= r;
                 return level;
             });
         }},
        {"stride 2",
         [](std::size_t k) {
             const double r = ratio(k), r2 = r * r;
             auto out = chain<double, double>(k, [r](double v) { return v * r; });
             // The plain chain supplies the entries at T and T + 1, and the loop overwrites the
             // rest as two interleaved chains. In band 0 entry 5 becomes 3 * (1.42 * 1.42), or
             // 6.0492. Stride 4 does the same from four starting entries.
             for (std::uint32_t u = turnover(k) + 2; u < levelCount(k); ++u) out[u] = out[u - 2] * r2;
             return out;
         }},
        {"stride 4",
         [](std::size_t k) {
             const double r = ratio(k), r4 = (r * r) * (r * r);
             auto out = chain<double, double>(k, [r](double v) { return v * r; });
             for (std::uint32_t u = turnover(k) + 4; u < levelCount(k); ++u) out[u] = out[u - 4] * r4;
             return out;
         }},
    }};
    for (const auto& [name, method] : methods) {
        SCOPED_TRACE(name);
        for (std::size_t k = 0; k < 8; ++k) {
            const auto other = method(k);
            EXPECT_NE(bitsOf(other[levelCount(k) - 1]), bitsOf(d.bands[k].levels[levelCount(k) - 1])) << "band " << k;
            if (k == 7) {
                // Integer form of "more than nine tenths": with 3347 possible differences in band
                // 7, at least 3013 are required.
                EXPECT_GT(compare(d.bands[7], other).count * 10, 3347 * 9);
            }
        }
    }
}

TEST_F(QuantizerEvaluationTest, SinglePrecisionShortcutsDifferWhereKnown) {
    // Bands 0 and 7 differ in all their 28 and 3347 products. Over all bands just 20 of the 6819
    // float levels come out right, and the double chain with the same float ratio below gets 11
    // right, so a wider running value does not make up for the narrowed ratio.
    expectDifferences<float>(f, {"float ratio, float chain", {28, -1, -1, -1, -1, -1, -1, 3347}, {4, -1, -1, -1, -1, 145, -1, 749}, 6799, -1},
                             [](std::size_t k) {
                                 const float r = static_cast<float>(ratio(k));
                                 return chain<float, float>(k, [r](float v) { return v * r; });
                             });
    expectDifferences<float>(f, {"float ratio, double chain", {28, -1, -1, -1, -1, -1, -1, 3347}, {4, -1, -1, -1, -1, 145, -1, 749}, 6808, -1},
                             [](std::size_t k) {
                                 const double r = static_cast<float>(ratio(k));
                                 return chain<double, float>(k, [r](double v) { return v * r; });
                             });
    expectDifferences<float>(f, {"double ratio, float chain", {23, -1, -1, -1, -1, -1, -1, 3249}, {-1, -1, -1, -1, -1, -1, -1, -1}, 6258, -1},
                             [](std::size_t k) {
                                 const double r = ratio(k);
                                 // v is promoted, so the product is formed in double and then
                                 // rounded to float, and that float is the next factor. The error
                                 // therefore builds up although the ratio is the full double.
                                 return chain<float, float>(k, [r](float v) { return static_cast<float>(v * r); });
                             });
    expectDifferences<float>(f, {"truncating conversion", {-1, -1, -1, -1, -1, -1, -1, -1}, {4, -1, -1, -1, -1, -1, -1, -1}, 3358, -1},
                             [](std::size_t k) {
                                 const double r = ratio(k);
                                 std::vector<float> out(levelCount(k));
                                 double value = turnover(k);
                                 for (std::uint32_t u = turnover(k); u < levelCount(k); ++u) {
                                     float stored = static_cast<float>(value);
                                     // The cast rounds to nearest, so a result above value is
                                     // moved down one float, which leaves the largest float not
                                     // above value. In band 0 the level 4.26 first becomes
                                     // 4.2600002 and then 4.2599998. The running value itself
                                     // stays in double, so no error builds up along the band.
                                     if (static_cast<double>(stored) > value) stored = std::nextafter(stored, 0.0f);
                                     out[u] = stored;
                                     value = value * r;
                                 }
                                 return out;
                             });

    const auto floatChain = [](std::size_t k) {
        const float r = static_cast<float>(ratio(k));
        return chain<float, float>(k, [r](float v) { return v * r; });
    };
    EXPECT_EQ(bitsOf(floatChain(0)[4]), bitsOf(4.2599998f));
    // The table ends at 65525.113. Floats of this size are 1/256 apart, so the gap of about 9.03
    // is roughly 2,300 units in the last place.
    EXPECT_EQ(bitsOf(floatChain(7)[4095]), bitsOf(65534.14f));
    // Its error grows along the table: 12 units in the last place at the end of band 0, over 2,000 at
    // the end of band 7.
    const auto endError = [this, &floatChain](std::size_t k) {
        const std::uint32_t last = levelCount(k) - 1;
        return std::llabs(static_cast<std::int64_t>(bitsOf(floatChain(k)[last])) -
                          static_cast<std::int64_t>(bitsOf(f.bands[k].levels[last])));
    };
    EXPECT_EQ(endError(0), 12);
    EXPECT_GT(endError(7), 2000);
    // The float running value with the double ratio is off by up to 3 units in band 0 and 19 in band 7,
    // and band 7 ends at 65525.184 instead of 65525.113.
    const auto doubleRatioFloatChain = [](std::size_t k) {
        const double r = ratio(k);
        return chain<float, float>(k, [r](float v) { return static_cast<float>(v * r); });
    };
    EXPECT_EQ(compare(f.bands[0], doubleRatioFloatChain(0)).maxUlps, 3);
    EXPECT_EQ(compare(f.bands[7], doubleRatioFloatChain(7)).maxUlps, 19);
    EXPECT_EQ(bitsOf(doubleRatioFloatChain(7)[4095]), bitsOf(65525.184f));
}

TEST_F(QuantizerEvaluationTest, FloatTableHasRoomOnBothSidesOfTheRule) {
    // Each float level is the exact T * r^n rounded once: a double power, the exact value with the
    // double ratio or with the decimal one, all give the same floats, ...
    const std::array<std::pair<const char*, Method<float>>, 3> sameFloats{{
        {"power, then times T",
         [](std::size_t k) {
             // The power form is off by up to 24 units in double, yet converting its levels to
             // float absorbs all of that.
             const auto levels = powerTimesTurnover(k);
             return std::vector<float>(levels.begin(), levels.end());
         }},
        {"exact, rounded once",
         [](std::size_t k) {
             ExactPowers exact(turnover(k), ratioOf(ratio(k)));
             return geometric<float>(k, [&](std::uint32_t) {
                 bool certain = false;
                 // Rounding straight to 24 bits leaves nothing for the cast to round. Going
                 // through 53 bits first would round twice, and this method is meant to be a
                 // single rounding.
                 const float level = static_cast<float>(exact.rounded(24, &certain));
                 EXPECT_TRUE(certain);
                 exact.next();
                 return level;
             });
         }},
        {"exact decimal, rounded once",
         [](std::size_t k) {
             ExactPowers exact(turnover(k), decimalRatio(kDecimalRatios[k].num, kDecimalRatios[k].den));
             return geometric<float>(k, [&](std::uint32_t) {
                 bool certain = false;
                 const float level = static_cast<float>(exact.rounded(24, &certain));
                 EXPECT_TRUE(certain);
                 exact.next();
                 return level;
             });
         }},
    }};
    for (const auto& [name, method] : sameFloats) {
        expectDifferences<float>(f, {name, {0, 0, 0, 0, 0, 0, 0, 0}, {-1, -1, -1, -1, -1, -1, -1, -1}, 0, 0}, method);
    }

    // ... and so does any ratio from 29 units in the last place below the double to 57 above, but no
    // ratio further out.
    const auto offsetRatio = [](int ulps) {
        return [ulps](std::size_t k) {
            double r = ratio(k);
            // Walks one neighbour at a time, downward for a negative count and upward for a
            // positive one; 0 leaves the ratio as it is. The same number of steps is applied in
            // all bands.
            for (int i = 0; i < std::abs(ulps); ++i) r = std::nextafter(r, ulps < 0 ? 0.0 : 2.0);
            return chain<double, float>(k, [r](double v) { return v * r; });
        };
    };
    const auto differing = [this](const Method<float>& method) {
        int count = 0;
        for (std::size_t k = 0; k < 8; ++k) count += compare(f.bands[k], method(k)).count;
        return count;
    };
    // The two values inside the range and the two just outside pin both ends exactly. The sum runs
    // over all bands, so a single changed float in any of them is enough to fail the inner checks.
    EXPECT_EQ(differing(offsetRatio(-29)), 0);
    EXPECT_EQ(differing(offsetRatio(57)), 0);
    EXPECT_GT(differing(offsetRatio(-30)), 0);
    EXPECT_GT(differing(offsetRatio(58)), 0);

    // The exact value that comes closest to a float midpoint is band 6 level 590, 6e-5 of a unit away
    // (5e-12 relative): no cheaper double evaluation can be trusted to land on the right side of it.
    double closest = 1.0;
    std::size_t closestBand = 0;
    std::uint32_t closestIndex = 0;
    for (std::size_t k = 0; k < 8; ++k) {
        ExactPowers exact(turnover(k), ratioOf(ratio(k)));
        for (std::uint32_t u = turnover(k); u < levelCount(k); ++u) {
            // The turnover level is a whole number and needs no rounding, so it is left out. The
            // exact value must still be advanced past it, which is why next() stands outside this
            // condition.
            if (u > turnover(k)) {
                double distance = 1.0;
                exact.rounded(24, nullptr, &distance);
                if (distance < closest) {
                    closest = distance;
                    closestBand = k;
                    closestIndex = u;
                }
            }
            exact.next();
        }
    }
    EXPECT_EQ(closestBand, 6u);
    EXPECT_EQ(closestIndex, 590u);
    EXPECT_NEAR(closest, 6.02e-5, 0.01e-5);
    // Turns the distance into a relative one. Level 590 is about 735.16, between 2^9 and 2^10, so
    // its float unit is 2^(9 - 23), about 6.1e-5; times 6.02e-5 and divided by 735.16 this gives
    // about 5.0e-12.
    const double ulp = std::ldexp(1.0, std::ilogb(f.bands[6].levels[590]) - 23);
    EXPECT_GT(closest * ulp / f.bands[6].levels[590], 4.9e-12);
}

TEST_F(QuantizerEvaluationTest, OnlyOneProductOfAllChainsIsATie) {
    int ties = 0;
    for (std::size_t k = 0; k < 8; ++k) {
        for (std::uint32_t u = turnover(k); u + 1 < levelCount(k); ++u) {
            // The exact product of the stored level and r, rounded: a distance of 0 is a tie.
            const double level = d.bands[k].levels[u];
            int exponent = 0;
            // frexp gives a mantissa from 0.5 up to 1, and scaling it by 2^53 makes it an integer
            // without loss, as ExactPowers needs. Level 6 becomes 0.75 * 2^53 with exponent 3, and
            // the scale is taken back after rounding with 2^(3 - 53).
            const double mantissa = std::frexp(level, &exponent);
            ExactPowers product(static_cast<std::uint64_t>(std::ldexp(mantissa, 53)), ratioOf(ratio(k)));
            product.next();
            double distance = 1.0;
            bool certain = false;
            const double rounded = std::ldexp(product.rounded(53, &certain, &distance), exponent - 53);
            ASSERT_TRUE(certain);
            // Beyond the search for ties, this shows for each step that the next level is the
            // correctly rounded product of the stored level and r.
            ASSERT_EQ(bitsOf(rounded), bitsOf(d.bands[k].levels[u + 1])) << "band " << k << " u " << u + 1;
            if (distance == 0.0) {
                ++ties;
                // The one tie is 6 * 1.175 in band 1, which gives entry 7. It is the one product
                // whose result depends on how halfway cases are rounded.
                EXPECT_EQ(k, 1u);
                EXPECT_EQ(u + 1, 7u);
            }
        }
    }
    EXPECT_EQ(ties, 1);
}

}  // namespace
