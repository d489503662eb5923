// Every level value of both quantizers that is known from outside our own code, compared bit for bit,
// and the shape of the tables (steps, ends, the turnover rule).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "QuantizerTestSupport.h"
#include "codec/tables/Quantizer.h"

namespace {

using quantizer_test::bitsOf;
using quantizer_test::DirtyQuantizer;
using quantizer_test::hex;

// Expected values are given as bit patterns, so no decimal conversion stands between the list and
// the table. Float and double have separate types because their patterns differ in width.
struct FloatHexCheck {
    int band;
    int index;
    std::uint32_t bits;
};
struct DoubleHexCheck {
    int band;
    int index;
    std::uint64_t bits;
};
// A value given as the shortest decimal that reads back as it: the literal is that exact value.
template <typename Sample>
struct DecimalCheck {
    int band;
    int index;
    Sample value;
};

class QuantizerLevelsTest : public ::testing::Test {
protected:
    DirtyQuantizer<float> single{nullptr};
    DirtyQuantizer<double> twin{nullptr};
    // The references reach into objects held by single and twin, so those two must stay declared
    // first. GoogleTest builds a new fixture for each test, so each one gets its own pair of
    // quantizers.
    const Quantizer<float, 1>& f = *single.object;
    const Quantizer<double, 1>& d = *twin.object;
};

TEST_F(QuantizerLevelsTest, BandRatiosAreTheNearestDoubles) {
    constexpr std::uint64_t kRatioBits[8] = {0x3FF6B851EB851EB8, 0x3FF2CCCCCCCCCCCD, 0x3FF13D70A3D70A3D,
                                             0x3FF08E5604189375, 0x3FF03FE5C91D14E4, 0x3FF01C970F7B9E06,
                                             0x3FF00CA2DB61BB06, 0x3FF0057A355043E5};
    for (std::size_t k = 0; k < 8; ++k) {
        const double r = kQuantizerBands[k].growthRatio;
        EXPECT_EQ(bitsOf(r), kRatioBits[k]) << "band " << k << ": " << hex(r);
        // levels[T+1] / T gives r back, and no neighbour of r gives levels[T+1].
        const double turnover = d.bands[k].turnover;
        // This is the first product of the band, T * r rounded once. Dividing it by T undoes the
        // multiplication: 4.26 / 3 is 1.42 again, to the last bit.
        const double first = d.bands[k].levels[d.bands[k].turnover + 1];
        EXPECT_EQ(first / turnover, r) << "band " << k;
        // The ratios lie between 1 and 2, so 0.0 and 2.0 merely give the direction to the
        // neighbour. If a neighbour produced the same first level, that level could not prove
        // which ratio had been used.
        EXPECT_NE(turnover * std::nextafter(r, 0.0), first) << "band " << k;
        EXPECT_NE(turnover * std::nextafter(r, 2.0), first) << "band " << k;
    }
}

TEST_F(QuantizerLevelsTest, TurnoverIsTheFirstIndexWhoseGeometricStepReachesOne) {
    // T is the smallest integer with T * (r - 1) >= 1, r taken as the exact decimal num / den.
    struct Decimal {
        std::uint64_t num, den;
    };
    constexpr Decimal kRatios[8] = {{142, 100},           {1175, 1000},          {10775, 10000},
                                    {103475, 100000},     {10156, 10000},        {100698, 100000},
                                    {1003085, 1000000},   {100133725, 100000000}};
    // The rule is tested in integers, as T * (num - den) >= den, so no rounding can tip it. Band
    // 0: 3 * 42 = 126 reaches 100 and 2 * 42 = 84 does not. Band 7 is much closer: 748 * 133725 =
    // 100026300 reaches 100000000, while 747 * 133725 = 99892575 falls short.
    for (std::size_t k = 0; k < 8; ++k) {
        const std::uint64_t t = kQuantizerBands[k].turnover;
        const std::uint64_t excess = kRatios[k].num - kRatios[k].den;
        EXPECT_GE(t * excess, kRatios[k].den) << "band " << k;
        EXPECT_LT((t - 1) * excess, kRatios[k].den) << "band " << k;
        // Both integers are exact as doubles, so the division rounds once and gives the double
        // nearest to the decimal. This ties the fractions used above to the ratios in
        // kQuantizerBands.
        EXPECT_EQ(static_cast<double>(kRatios[k].num) / static_cast<double>(kRatios[k].den),
                  kQuantizerBands[k].growthRatio);
    }
}

TEST_F(QuantizerLevelsTest, DoubleCheckValuesByBitPattern) {
    // Several rows sit where a slightly different evaluation goes wrong. Band 0 index 11 ends in
    // 51A9, one unit above the exact value rounded once, and band 3 index 140 ends in 0DED, where
    // rounding each product through extended precision gives 0DEE.
    const DoubleHexCheck checks[] = {
        {0, 3, 0x4008000000000000},  {0, 4, 0x40110A3D70A3D70A},  {0, 5, 0x401832617C1BDA50},
        {0, 6, 0x40212E02A77A2CEC},  {0, 11, 0x4048CC03F8B251A9}, {0, 16, 0x4071E54F7404F9CA},
        {0, 30, 0x40E2F2D5F1209FCC}, {0, 31, 0x40EAE82FCC2934D5},
        {1, 7, 0x401C333333333334},  {1, 8, 0x40209147AE147AE2},  {1, 32, 0x4078D50D50BFBBE6},
        {1, 63, 0x40ECC5CBA913111C},
        {2, 14, 0x402C03D70A3D70A3}, {2, 15, 0x402E2FA858793DD8}, {2, 64, 0x408248BD8E0B544F},
        {2, 126, 0x40ED39CBD3039F47}, {2, 127, 0x40EF7DA2A920B3F0},
        {3, 30, 0x403E01FBE76C8B44}, {3, 31, 0x403F0CEED56B0101}, {3, 128, 0x408AAA77CD24D027},
        {3, 140, 0x409416B37A7E0DED}, {3, 142, 0x4095825435D52F6F}, {3, 254, 0x40EED5B487023CD8},
        {3, 255, 0x40EFE802EDBF903D},
        {4, 66, 0x405080E560418938}, {4, 67, 0x4050C2CDEBB0BDA4}, {4, 256, 0x4093886EB040A239},
        {4, 288, 0x40A007054FDB2EE1}, {4, 510, 0x40EF21528C25EB21}, {4, 511, 0x40EF9DA4D5666859},
        {5, 145, 0x40622029F16B11C7}, {5, 146, 0x4062408D5BE79522}, {5, 147, 0x4062612AA62806CA},
        {5, 500, 0x409AC468BFDE60D8}, {5, 512, 0x409D18EC0933B09A}, {5, 584, 0x40A801998619E97B},
        {5, 1023, 0x40EFCB73FAD86208},
        {6, 326, 0x4074600AC083126F}, {6, 327, 0x407470222C5F5982}, {6, 1000, 0x40A44E95F1A45298},
        {6, 1024, 0x40A5DD755A3AA11A}, {6, 1186, 0x40B201B72C18940C}, {6, 2047, 0x40EFECE0360ABD87},
        {7, 748, 0x4087600000000000}, {7, 749, 0x4087680089E34331}, {7, 750, 0x40877003D11062B9},
        {7, 1000, 0x40905E037127F78E}, {7, 2000, 0x40AF23D32DBBF260}, {7, 2048, 0x40B099F7BA50BF0E},
        {7, 2422, 0x40BB5D97B6952403}, {7, 3000, 0x40CD9F81CA15BAD2}, {7, 4094, 0x40EFF3B3764FACE3},
        {7, 4095, 0x40EFFEA3AB149878},
    };
    for (const auto& c : checks) {
        const double level = d.bands[c.band].levels[c.index];
        EXPECT_EQ(bitsOf(level), c.bits) << "band " << c.band << " [" << c.index << "] = " << hex(level);
    }
}

TEST_F(QuantizerLevelsTest, DoubleCheckValuesByShortestDecimal) {
    // A literal is read as the nearest double, so two spellings of one value must match the same
    // entry: band 0 index 6 appears as 8.589863999999999 and as 8.5898639999999986. Indices 140,
    // 1164 and 2103 of bands 3, 6 and 7 are the first ones that rounding each product twice would
    // get wrong.
    const DecimalCheck<double> checks[] = {
        // levels[T + 1], [T + 2], [T + 3], [N / 2], [N - 2], [N - 1]
        {0, 4, 4.26}, {0, 5, 6.049199999999999}, {0, 6, 8.589863999999999}, {0, 16, 286.3318977541318},
        {0, 30, 38806.68568450175}, {0, 31, 55105.49367199248},
        {1, 7, 7.050000000000001}, {1, 8, 8.283750000000001}, {1, 9, 9.733406250000002},
        {1, 32, 397.31575083633504}, {1, 62, 50150.09735231879}, {1, 63, 58926.36438897459},
        {2, 14, 14.007499999999999}, {2, 15, 15.093081249999997}, {2, 16, 16.262795046874995},
        {2, 64, 585.092556084166}, {2, 126, 59854.369508563126}, {2, 127, 64493.08314547676},
        {3, 30, 30.00775}, {3, 31, 31.050519312500004}, {3, 32, 32.12952485860938},
        {3, 128, 853.3084967494987}, {3, 254, 63149.64148055919}, {3, 255, 65344.091522008624},
        {4, 66, 66.01400000000001}, {4, 67, 67.04381840000002}, {4, 68, 68.08970196704003},
        {4, 256, 1250.1080942248357}, {4, 510, 63754.57960792469}, {4, 511, 64749.151049808315},
        {5, 145, 145.00512}, {5, 146, 146.0172557376}, {5, 147, 147.03645618264846},
        {5, 512, 1862.2305038525142}, {5, 1022, 64664.26778164169}, {5, 1023, 65115.62437075755},
        {6, 326, 326.002625}, {6, 327, 327.008343098125}, {6, 328, 328.0171638365827},
        {6, 1024, 2798.729204017797}, {6, 2046, 65181.92037256889}, {6, 2047, 65383.00659691827},
        {7, 749, 749.000263}, {7, 750, 750.0018636016968}, {7, 751, 751.0048035937981},
        {7, 2048, 4249.967686697621}, {7, 4094, 65437.60819228904}, {7, 4095, 65525.114633844176},
        // interior rows
        {0, 7, 12.197606879999997}, {3, 140, 1285.6752719589233}, {3, 142, 1376.5822366056634},
        {4, 108, 126.47046673641907}, {4, 109, 128.44340601750721}, {4, 288, 2051.510374879334},
        {5, 500, 1713.1022944208726}, {5, 584, 3072.799851236106}, {6, 1000, 2599.292859206278},
        {6, 1164, 4307.6849261520665}, {6, 1186, 4609.7155166017}, {7, 756, 756.0396571827653},
        {7, 1000, 1047.5033613438459}, {7, 2000, 3985.9124582990044}, {7, 2103, 4574.1047523899169},
        {7, 2422, 7005.592629739086}, {7, 3000, 15167.013979641171},
        // the same rows written with 17 significant digits
        {0, 6, 8.5898639999999986}, {1, 9, 9.7334062500000016}, {4, 68, 68.089701967040028},
        {6, 327, 327.00834309812501}, {6, 328, 328.01716383658271}, {7, 750, 750.00186360169675},
        {7, 751, 751.00480359379810}, {0, 31, 55105.493671992481}, {5, 1023, 65115.624370757549},
        {6, 2047, 65383.006596918269}, {0, 16, 286.33189775413177}, {7, 2048, 4249.9676866976206},
    };
    for (const auto& c : checks) {
        const double level = d.bands[c.band].levels[c.index];
        // Patterns are compared, not values within a tolerance, and a failure prints both in hex
        // because neighbouring doubles can look alike in shortened decimal output.
        EXPECT_EQ(bitsOf(level), bitsOf(c.value))
            << "band " << c.band << " [" << c.index << "] = " << hex(level) << ", expected " << hex(c.value);
    }
}

TEST_F(QuantizerLevelsTest, FloatCheckValuesByBitPattern) {
    // The patterns at the turnover are whole numbers, such as 0x40400000 for 3.0 in band 0, so an
    // error there points to the linear part or the start of the product and not to the ratio.
    const FloatHexCheck checks[] = {
        // levels[T], [T + 1], [T + 2], [N - 1] of every band
        {0, 3, 0x40400000}, {0, 4, 0x408851EC}, {0, 5, 0x40C1930C}, {0, 31, 0x4757417E},
        {1, 6, 0x40C00000}, {1, 7, 0x40E1999A}, {1, 8, 0x41048A3D}, {1, 63, 0x47662E5D},
        {2, 13, 0x41500000}, {2, 14, 0x41601EB8}, {2, 15, 0x41717D43}, {2, 127, 0x477BED15},
        {3, 29, 0x41E80000}, {3, 30, 0x41F00FDF}, {3, 31, 0x41F86777}, {3, 255, 0x477F4017},
        {4, 65, 0x42820000}, {4, 66, 0x4284072B}, {4, 67, 0x4286166F}, {4, 511, 0x477CED27},
        {5, 144, 0x43100000}, {5, 145, 0x43110150}, {5, 146, 0x4312046B}, {5, 1023, 0x477E5BA0},
        {6, 325, 0x43A28000}, {6, 326, 0x43A30056}, {6, 327, 0x43A38111}, {6, 2047, 0x477F6702},
        {7, 748, 0x443B0000}, {7, 749, 0x443B4004}, {7, 750, 0x443B801F}, {7, 4095, 0x477FF51D},
        // interior rows
        {0, 6, 0x41097015}, {0, 16, 0x438F2A7C}, {3, 142, 0x44AC12A2}, {4, 288, 0x4500382A},
        {5, 512, 0x44E8C760}, {5, 584, 0x45400CCC}, {6, 590, 0x4437CA68}, {6, 1186, 0x45900DB9},
        {7, 2048, 0x4584CFBE}, {7, 2422, 0x45DAECBE},
    };
    for (const auto& c : checks) {
        const float level = f.bands[c.band].levels[c.index];
        EXPECT_EQ(bitsOf(level), c.bits) << "band " << c.band << " [" << c.index << "] = " << hex(level);
    }
}

TEST_F(QuantizerLevelsTest, FloatBandZeroInFull) {
    // Entries 0 to 3 are the linear part up to the turnover, and the products start at index 4.
    // Since patterns are compared, entry 0 must be positive zero.
    const float expected[32] = {0,         1,         2,        3,         4.26f,     6.0492f,   8.589864f,
                                12.197607f, 17.320602f, 24.595255f, 34.925262f, 49.593872f, 70.423294f,
                                100.00108f, 142.00154f, 201.64218f, 286.3319f, 406.5913f, 577.3596f,
                                819.8507f, 1164.188f, 1653.147f, 2347.4688f, 3333.4055f, 4733.4355f,
                                6721.479f, 9544.5f,  13553.189f, 19245.53f, 27328.652f, 38806.688f,
                                55105.492f};
    for (int u = 0; u < 32; ++u) {
        EXPECT_EQ(bitsOf(f.bands[0].levels[u]), bitsOf(expected[u])) << "u " << u << " = " << hex(f.bands[0].levels[u]);
    }
}

TEST_F(QuantizerLevelsTest, FloatCheckValuesByShortestDecimal) {
    // The f suffix makes the compiler round each decimal once, straight to float. Some rows, such
    // as 735.16259765625f, spell out all digits of the stored float; a shorter spelling that reads
    // back as the same float would serve equally well.
    const DecimalCheck<float> checks[] = {
        // levels[T + 1] .. [T + 4], then [N - 3], [N - 2] of every band
        {1, 7, 7.05f}, {1, 8, 8.28375f}, {1, 9, 9.733406f}, {1, 10, 11.436752f},
        {2, 14, 14.0075f}, {2, 15, 15.093081f}, {2, 16, 16.262794f}, {2, 17, 17.52316f},
        {3, 30, 30.00775f}, {3, 31, 31.05052f}, {3, 32, 32.129524f}, {3, 33, 33.246025f},
        {4, 66, 66.014f}, {4, 67, 67.043816f}, {4, 68, 68.0897f}, {4, 69, 69.1519f},
        {5, 145, 145.00513f}, {5, 146, 146.01726f}, {5, 147, 147.03645f}, {5, 148, 148.06277f},
        {6, 326, 326.00262f}, {6, 327, 327.00833f}, {6, 328, 328.01715f}, {6, 329, 329.02908f},
        {7, 749, 749.00024f}, {7, 750, 750.0019f}, {7, 751, 751.0048f}, {7, 752, 752.0091f},
        {0, 29, 27328.652f}, {0, 30, 38806.688f}, {1, 61, 42680.934f}, {1, 62, 50150.098f},
        {2, 125, 55549.3f}, {2, 126, 59854.37f}, {3, 253, 61028.887f}, {3, 254, 63149.64f},
        {4, 509, 62775.285f}, {4, 510, 63754.58f}, {5, 1021, 64216.04f}, {5, 1022, 64664.27f},
        {6, 2045, 64981.453f}, {6, 2046, 65181.92f}, {7, 4093, 65350.22f}, {7, 4094, 65437.61f},
        // interior rows
        {3, 142, 1376.5823f}, {4, 288, 2051.5103f}, {4, 300, 2470.279f}, {5, 500, 1713.1023f},
        {5, 512, 1862.23046875f}, {5, 584, 3072.7998f}, {6, 590, 735.16259765625f}, {6, 1000, 2599.293f},
        {6, 1186, 4609.7153f}, {7, 1000, 1047.5034f}, {7, 2000, 3985.9124f}, {7, 2048, 4249.9677734375f},
        {7, 2422, 7005.593f}, {7, 3000, 15167.014f},
        // last levels in their shortest form
        {0, 31, 55105.492f}, {1, 63, 58926.363f}, {2, 127, 64493.082f}, {3, 255, 65344.09f},
        {4, 511, 64749.152f}, {5, 1023, 65115.625f}, {6, 2047, 65383.008f}, {7, 4095, 65525.113f},
    };
    for (const auto& c : checks) {
        const float level = f.bands[c.band].levels[c.index];
        EXPECT_EQ(bitsOf(level), bitsOf(c.value))
            << "band " << c.band << " [" << c.index << "] = " << hex(level) << ", expected " << hex(c.value);
    }
}

TEST_F(QuantizerLevelsTest, FloatTableIsTheDoubleTableRoundedOnce) {
    for (std::size_t k = 0; k < 8; ++k) {
        for (std::uint32_t u = 0; u < f.bands[k].levelCount; ++u) {
            // The cast rounds to nearest under the default mode. The loop starts at 0 and so
            // covers all 8160 levels, linear part included, which lets each value that is pinned
            // in the double table vouch for its float counterpart as well.
            ASSERT_EQ(bitsOf(f.bands[k].levels[u]), bitsOf(static_cast<float>(d.bands[k].levels[u])))
                << "band " << k << " u " << u;
        }
    }
}

TEST_F(QuantizerLevelsTest, BandOneTieRoundsToEven) {
    // 6 * r of band 1 lies exactly halfway between 7.05 (…333) and 7.050000000000001 (…334); the even
    // pattern wins. A toward-zero rule, or writing the decimal 7.05, would fail here.
    const double r = kQuantizerBands[1].growthRatio;
    // Starting at 6 and advancing once gives 6 * r without rounding, with r the exact value of the
    // double and not the decimal 1.175.
    quantizer_test::ExactPowers exact(6, quantizer_test::ratioOf(r));
    exact.next();
    bool certain = false;
    // Set to a value other than 0, so the check for a tie cannot pass unless rounded() has written
    // the distance.
    double distance = 1.0;
    exact.rounded(53, &certain, &distance);
    ASSERT_TRUE(certain);
    EXPECT_EQ(distance, 0.0) << "6 * r is no tie";
    EXPECT_EQ(bitsOf(d.bands[1].levels[7]), 0x401C333333333334u) << hex(d.bands[1].levels[7]);
    EXPECT_NE(bitsOf(d.bands[1].levels[7]), bitsOf(7.05));
    // The tie leaves no trace in the float table: 7.05 and the double above it round to the same
    // float, so this entry must be checked in double to see the rule.
    EXPECT_EQ(bitsOf(f.bands[1].levels[7]), 0x40E1999Au) << hex(f.bands[1].levels[7]);
}

TEST_F(QuantizerLevelsTest, BandSixLevel590SitsJustBelowAFloatMidpoint) {
    const double chain = d.bands[6].levels[590];
    EXPECT_EQ(bitsOf(chain), bitsOf(735.162628170156)) << hex(chain);
    const float stored = f.bands[6].levels[590];
    EXPECT_EQ(bitsOf(stored), 0x4437CA68u) << hex(stored);
    // The target 1e6f merely gives the direction; the result is the next float up, one unit of
    // 2^-14 above the stored one.
    const float above = std::nextafter(stored, 1e6f);
    const double midpoint = (static_cast<double>(stored) + static_cast<double>(above)) / 2;  // exact
    EXPECT_EQ(midpoint, 735.1626281738281);
    // Being strictly between the stored float and the midpoint is what makes the stored float the
    // nearest one. The margin is about 3.7e-9, so a double evaluation that came out higher by more
    // than that would store 735.16266 instead.
    EXPECT_LT(chain, midpoint);
    EXPECT_GT(chain, static_cast<double>(stored));
    EXPECT_EQ(above, 735.16266f);
}

TEST_F(QuantizerLevelsTest, DoubleStepsIncreaseStrictlyAboveTheTurnover) {
    // A first step is T * (r - 1), 3 * 0.42 = 1.26 in band 0, plus the rounding error of the
    // product. Neighbouring levels above the turnover are within a factor of two, so their
    // subtraction is exact and the steps can be compared bit for bit.
    const double kFirstSteps[8] = {1.2599999999999998, 1.0500000000000007, 1.0074999999999985,
                                   1.0077500000000015, 1.01400000000001,   1.0051200000000051,
                                   1.0026250000000232, 1.000263000000018};
    for (std::size_t k = 0; k < 8; ++k) {
        SCOPED_TRACE(testing::Message() << "band " << k);
        const auto& band = d.bands[k];
        const std::uint32_t t = band.turnover;
        // The loop runs up to and including t, so the step that arrives at the turnover is still
        // exactly 1.
        for (std::uint32_t u = 1; u <= t; ++u) ASSERT_EQ(band.levels[u] - band.levels[u - 1], 1.0);
        EXPECT_EQ(bitsOf(band.levels[t + 1] - band.levels[t]), bitsOf(kFirstSteps[k]));
        EXPECT_GT(band.levels[t + 1] - band.levels[t], 1.0);
        // Starts at t + 1 so that the first comparison sets the second geometric step against the
        // first. In band 0 that is about 1.79 against 1.26. The bound u + 1 keeps the upper
        // neighbour inside the table.
        for (std::uint32_t u = t + 1; u + 1 < band.levelCount; ++u) {
            ASSERT_GT(band.levels[u + 1] - band.levels[u], band.levels[u] - band.levels[u - 1]) << "u " << u;
        }
        // No level but the turnover's is a whole number.
        for (std::uint32_t u = t + 1; u < band.levelCount; ++u) ASSERT_NE(band.levels[u], std::floor(band.levels[u]));
        // Each band ends with the last product below 65,536.
        const double last = band.levels[band.levelCount - 1];
        // Together the two checks fix the level count: the last entry is still below 65,536 and
        // one more product would reach or pass it.
        EXPECT_LT(last, 65536.0);
        EXPECT_GE(last * kQuantizerBands[k].growthRatio, 65536.0);
    }
    // The overshoot of that next product depends on the ratio. Band 0 would jump from 55105.49 to
    // 78249.80, while band 7 would pass the limit by less than 77. The tolerance of 0.005 matches
    // the two decimals given.
    EXPECT_NEAR(d.bands[0].levels[31] * kQuantizerBands[0].growthRatio, 78249.80, 0.005);
    EXPECT_NEAR(d.bands[7].levels[4095] * kQuantizerBands[7].growthRatio, 65612.74, 0.005);
}

TEST_F(QuantizerLevelsTest, FloatStepsNeverDecrease) {
    // The spacing of floats shows in these steps. Near 749 it is 2^-14, so the exact 1.000263 of
    // band 7 becomes 1 + 4 * 2^-14 = 1.000244140625, written here as 1.0002441f.
    const float kFirstSteps[8] = {1.2600002f, 1.0500002f, 1.0074997f, 1.0077496f,
                                  1.0139999f, 1.005127f,  1.0026245f, 1.0002441f};
    for (std::size_t k = 0; k < 8; ++k) {
        SCOPED_TRACE(testing::Message() << "band " << k);
        const auto& band = f.bands[k];
        const std::uint32_t t = band.turnover;
        for (std::uint32_t u = 1; u <= t; ++u) ASSERT_EQ(band.levels[u] - band.levels[u - 1], 1.0f);
        EXPECT_EQ(bitsOf(band.levels[t + 1] - band.levels[t]), bitsOf(kFirstSteps[k]));
        // Unlike the double test this loop starts at 1 and takes in the linear part, where two
        // steps in a row are both 1. That is why the steps may be equal here, while the levels
        // themselves must still rise strictly.
        for (std::uint32_t u = 1; u + 1 < band.levelCount; ++u) {
            ASSERT_LT(band.levels[u], band.levels[u + 1]) << "u " << u;
            ASSERT_GE(band.levels[u + 1] - band.levels[u], band.levels[u] - band.levels[u - 1]) << "u " << u;
        }
        EXPECT_LT(band.levels[band.levelCount - 1], 65536.0f);
    }
    // The same kind of difference with all its digits, at both ends of bands 0 and 7. The last two
    // are multiples of 1/256, the spacing of floats from 32,768 to 65,536: 87.50390625 is 87 +
    // 129/256.
    EXPECT_EQ(f.bands[0].levels[4] - f.bands[0].levels[3], 1.260000228881836f);
    EXPECT_EQ(f.bands[7].levels[749] - f.bands[7].levels[748], 1.000244140625f);
    EXPECT_EQ(f.bands[0].levels[31] - f.bands[0].levels[30], 16298.8046875f);
    EXPECT_EQ(f.bands[7].levels[4095] - f.bands[7].levels[4094], 87.50390625f);
}

}  // namespace
