// The tree code of versions 1-3 and the legacy code of version 0, against the worked bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CodecTestSupport.h"
#include "codec/EntropyDecoder.h"
#include "codec/LegacyEntropyDecoder.h"

using namespace codec;

namespace {

// Writes the word from its highest used bit down, as it stands in the stream: code 6 with length 3
// gives "110". The leading zeros matter, since code 0 with length 2 must give "00", and a length
// of 0 gives an empty string.
std::string bitsOf(const EntropyCode& code) {
    std::string s;
    for (uint32_t i = code.length; i-- > 0;) s += ((code.code >> i) & 1) ? '1' : '0';
    return s;
}

std::string bitsOf(const LegacyEntropyDecoder::Code& code) {
    std::string s;
    for (uint32_t i = code.length; i-- > 0;) s += ((code.code >> i) & 1) ? '1' : '0';
    return s;
}

// One histogram and the words its tree must give. Symbols are signed values, except that 255 and
// -255 are the escapes and 256 stands for a run of zeros.
struct TreeCase {
    std::vector<uint32_t> counts;
    uint32_t z;
    int32_t bitrate;
    std::vector<std::pair<int32_t, const char*>> words;
};

}  // namespace

// Outside the anonymous namespace: the test classes derived from it are not, and a unity build would
// otherwise warn that they have a base of internal linkage.
class EntropyFixture : public ::testing::Test {
protected:
    // Both decoders get a raw pointer to the config, so it must be declared first: it is then
    // built before them and destroyed after them. GoogleTest makes a new fixture for each test, so
    // counts and escape widths set in one test do not reach the next.
    std::unique_ptr<SonmarixInstanceConfig> config = codectest::quietConfig();
    std::unique_ptr<EntropyDecoder> tree = std::make_unique<EntropyDecoder>(config.get());
    std::unique_ptr<LegacyEntropyDecoder> legacy = std::make_unique<LegacyEntropyDecoder>(config.get());
};

TEST_F(EntropyFixture, TreeCodeWordsOfTheWorkedHistograms) {
    const TreeCase cases[] = {
        {{3, 2, 1}, 1, 128, {{0, "0"}, {1, "110"}, {-1, "111"}, {-255, "1000"}, {2, "1001"}, {-2, "1010"},
                             {256, "10110"}, {255, "10111"}}},
        {{7, 5, 3, 2, 1}, 2, 576, {{0, "0"}, {1, "100"}, {-1, "101"}, {-2, "1100"}, {255, "11011"}, {-255, "11100"},
                                   {3, "11101"}, {-3, "11110"}, {2, "11111"}, {-4, "110100"}, {256, "1101010"},
                                   {4, "1101011"}}},
    };
    for (const TreeCase& c : cases) {
        // The cases share one decoder, so counts left by the case before must go first.
        std::fill(std::begin(tree->counts), std::end(tree->counts), 0u);
        for (size_t i = 0; i < c.counts.size(); ++i) tree->counts[i] = c.counts[i];
        tree->escapeCount = c.z;
        // A negative result means that no tree was built, and the code words below would then say
        // nothing.
        ASSERT_GE(tree->buildTree(static_cast<uint32_t>(c.counts.size()), c.bitrate), 0);
        for (const auto& [symbol, word] : c.words) {
            EXPECT_EQ(bitsOf(tree->codeOf(symbol)), word) << "symbol " << symbol;
        }
    }
}

TEST_F(EntropyFixture, RampWeightsGiveTheWorkedCodeLengthOrder) {
    // Counts (7,6,5,4,3,2,1), Z = 0, bitrate 256: magnitudes from 21 on have no leaf; the weights fall
    // with the magnitude, so code lengths never shrink as the magnitude grows.
    std::fill(std::begin(tree->counts), std::end(tree->counts), 0u);
    const uint32_t h[7] = {7, 6, 5, 4, 3, 2, 1};
    for (int i = 0; i < 7; ++i) tree->counts[i] = h[i];
    tree->escapeCount = 0;
    ASSERT_GE(tree->buildTree(7, 256), 0);
    const uint32_t weights[21] = {13312, 5632, 4608, 2261, 1323, 1126, 717, 581, 428, 368, 227,
                                  187,   147,  96,   88,   80,   72,  32,  24,  16,  8};
    for (int m = 0; m <= 20; ++m) {
        EXPECT_EQ(tree->leafWeight(m), weights[m]) << m;
        EXPECT_EQ(tree->leafWeight(-m), weights[m]) << m;
    }
    // With Z = 0 the escape weighs as little as a magnitude beyond the last leaf, while the
    // zero-run symbol 256 still has weight 1 and so keeps its place in the tree.
    EXPECT_EQ(tree->leafWeight(21), 0u);
    EXPECT_EQ(tree->leafWeight(255), 0u);
    EXPECT_EQ(tree->leafWeight(256), 1u);
    // 256 entries at bitrate 128 use only 13 of them, and the largest alphabet builds.
    std::fill(std::begin(tree->counts), std::end(tree->counts), 15u);
    tree->escapeCount = 15;
    ASSERT_GE(tree->buildTree(256, 128), 0);
    EXPECT_GT(tree->codeOf(254).length, 0u);
    // Rebuilds from the same counts, so only the bitrate widens the alphabet. Plain magnitudes end
    // at 254 because 255 is the escape.
    ASSERT_GE(tree->buildTree(256, 60000), 0);
    for (int m = 0; m <= 254; ++m) EXPECT_GT(tree->codeOf(m).length, 0u) << m;
}

TEST_F(EntropyFixture, DecodesTheWorkedPart) {
    const std::vector<uint8_t> part = {0x04, 0xF5, 0xA2, 0x92, 0xEA, 0xBF, 0xB2, 0xC0};
    int32_t out[64];
    uint32_t used = 0;
    tree->escapeWidth = 8;
    // The part holds 0, 1, -1, a run of eight zeros, 2, an escape whose eight extra bits give 44,
    // and then zero bits, each of which reads as one more 0.
    ASSERT_EQ(tree->decodeResiduals(part.data(), 8, 14, out, used, 576, 1), 14u);
    const int32_t expected[14] = {0, 1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 44, 0};
    EXPECT_EQ(std::vector<int32_t>(out, out + 14), std::vector<int32_t>(expected, expected + 14));
    EXPECT_EQ(used, 8u);

    // Thirteen values come before the last four zero bits, so a request for 19 ends at 13 + 4 = 17
    // when the part runs out. The return value is the number decoded, not the number asked for.
    EXPECT_EQ(tree->decodeResiduals(part.data(), 8, 19, out, used, 576, 1), 17u);
    EXPECT_EQ(used, 8u);
    // Eleven values end exactly with the zero run (3 + 8), so the bytes holding only later symbols
    // are not counted as used.
    EXPECT_EQ(tree->decodeResiduals(part.data(), 8, 11, out, used, 576, 1), 11u);
    EXPECT_EQ(used, 6u);
    // The count is checked after a value is decoded, so even a request for none writes one: the
    // output needs room for at least one value.
    EXPECT_EQ(tree->decodeResiduals(part.data(), 8, 0, out, used, 576, 1), 1u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(used, 4u);

    // With no extra bits the escape itself gives 0 in place of 44, and the eight bits no longer
    // read make the part one byte shorter, 7 instead of 8.
    tree->escapeWidth = 0;
    ASSERT_EQ(tree->decodeResiduals(part.data(), 8, 14, out, used, 576, 1), 14u);
    const int32_t noEscapeBits[14] = {0, 1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0};
    EXPECT_EQ(std::vector<int32_t>(out, out + 14), std::vector<int32_t>(noEscapeBits, noEscapeBits + 14));
    EXPECT_EQ(used, 7u);
}

TEST_F(EntropyFixture, HeaderChecksAndZeroRuns) {
    int32_t out[4200];
    // Starts at a value no call here gives, to prove that a refused part sets it to 0.
    uint32_t used = 99;
    const uint8_t header[7] = {0x04, 0xF5, 0xA2, 0x80, 0, 0, 0};
    // Four bytes are refused although the same five values use just four when the part is 7 bytes
    // long: the size check asks for more than the values themselves need.
    EXPECT_EQ(tree->decodeResiduals(header, 4, 5, out, used, 576, 1), 0u);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(tree->decodeResiduals(header, 7, 5, out, used, 576, 1), 5u);
    EXPECT_EQ(used, 4u);
    for (uint32_t size : {1u, 2u}) {
        EXPECT_EQ(tree->decodeResiduals(header, size, 5, out, used, 576, 1), 0u);
    }

    const uint8_t single[3] = {0x00, 0x00, 0x00};
    EXPECT_EQ(tree->decodeResiduals(single, 3, 5, out, used, 576, 1), 5u);
    EXPECT_EQ(used, 2u);
    // The last argument changes how much is read: the same bytes give five values in 2 bytes with
    // 1, and in 3 bytes with 3.
    EXPECT_EQ(tree->decodeResiduals(single, 3, 5, out, used, 576, 3), 5u);
    EXPECT_EQ(used, 3u);
    const uint8_t runs[3] = {0x00, 0x03, 0x40};
    EXPECT_EQ(tree->decodeResiduals(runs, 3, 13, out, used, 576, 1), 13u);
    EXPECT_EQ(used, 3u);
    const uint8_t ones[3] = {0x00, 0x03, 0xFF};
    EXPECT_EQ(tree->decodeResiduals(ones, 3, 100, out, used, 576, 1), 100u);
    // Run lengths are Fibonacci numbers starting at 5, so index n gives F(n + 5): F(5) = 5, F(6) =
    // 8, F(14) = 377 and F(19) = 4181.
    EXPECT_EQ(EntropyDecoder::zeroRunLength(0), 5u);
    EXPECT_EQ(EntropyDecoder::zeroRunLength(1), 8u);
    EXPECT_EQ(EntropyDecoder::zeroRunLength(9), 377u);
    EXPECT_EQ(EntropyDecoder::zeroRunLength(14), 4181u);
}

TEST_F(EntropyFixture, EscapeBitsPastThePartCutItOff) {
    // Z = 2 tree of the worked example; the escape +255 (11011) is followed by fewer than E bits.
    const uint8_t part[5] = {0x04, 0xF5, 0xA2, 0x92, 0xD8};  // ... 0 100 101 1101 1000 ; 11011 at the end
    int32_t out[16];
    uint32_t used = 0;
    tree->escapeWidth = 12;
    const uint32_t count = tree->decodeResiduals(part, 5, 10, out, used, 576, 1);
    EXPECT_LT(count, 10u);
    EXPECT_LE(used, 5u);
}

TEST_F(EntropyFixture, LegacyCodeWordsAndParts) {
    // The first argument is M, the largest plain magnitude, and the second the number of bits
    // after an escape. Magnitude M + 1 is the escape, so M = 2 gives the seven symbols from -3 to
    // 3.
    legacy->configure(2, 4);
    const uint32_t h[2] = {3, 1};
    ASSERT_TRUE(legacy->buildTree(2, h));
    const std::pair<int32_t, const char*> words[] = {{0, "1"},      {-1, "00"},     {1, "011"},     {2, "01000"},
                                                     {-2, "01001"}, {3, "01010"},   {-3, "01011"}};
    for (const auto& [symbol, word] : words) {
        EXPECT_EQ(bitsOf(legacy->codeOf(symbol)), word) << symbol;
    }
    int32_t out[128];
    uint32_t used = 0;
    const uint8_t a[3] = {0x13, 0x18, 0x88};
    ASSERT_EQ(legacy->decodeResiduals(a, 3, 4, out, used), 4u);
    EXPECT_EQ(std::vector<int32_t>(out, out + 4), (std::vector<int32_t>{0, -1, 2, 0}));
    EXPECT_EQ(used, 3u);
    const uint8_t b[3] = {0x13, 0x1A, 0x9C};
    // 7 is above M = 2, so it comes as the escape symbol 3 followed by the magnitude in four bits.
    ASSERT_EQ(legacy->decodeResiduals(b, 3, 3, out, used), 3u);
    EXPECT_EQ(std::vector<int32_t>(out, out + 3), (std::vector<int32_t>{0, 7, -1}));
    const uint8_t q[3] = {0x13, 0x1E, 0x60};
    // The quadrature reader takes the bits after a zero as a run length, while the plain reader
    // below takes them as further symbols. The same bytes therefore end in 1 here and in -1 there.
    ASSERT_EQ(legacy->decodeQuadrature(q, 3, 4, out, used), 4u);
    EXPECT_EQ(std::vector<int32_t>(out, out + 4), (std::vector<int32_t>{0, 0, 0, 1}));
    EXPECT_EQ(used, 3u);
    ASSERT_EQ(legacy->decodeResiduals(q, 3, 4, out, used), 4u);
    EXPECT_EQ(std::vector<int32_t>(out, out + 4), (std::vector<int32_t>{0, 0, 0, -1}));
    // A long run stops at the expected count: code 1 (zero), twelve ones and a zero.
    const uint8_t run[4] = {0x13, 0x1F, 0xFF, 0x80};
    ASSERT_EQ(legacy->decodeQuadrature(run, 4, 100, out, used), 100u);

    legacy->configure(1, 4);
    const uint32_t none[1] = {0};
    // A histogram of zeros still builds: every symbol keeps a leaf, so all five have a word.
    ASSERT_TRUE(legacy->buildTree(1, none));
    const std::pair<int32_t, const char*> small[] = {{2, "00"}, {-2, "01"}, {0, "10"}, {1, "110"}, {-1, "111"}};
    for (const auto& [symbol, word] : small) {
        EXPECT_EQ(bitsOf(legacy->codeOf(symbol)), word) << symbol;
    }
    const uint32_t tooMany[3] = {1, 1, 1};
    EXPECT_TRUE(legacy->buildTree(2, tooMany));   // K = M + 1
    EXPECT_FALSE(legacy->buildTree(3, tooMany));  // K = M + 2
    // Streams at 544 kbit/s and above (M = 256) build their 515-leaf alphabet.
    legacy->configure(256, 11);
    const uint32_t full[16] = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 1};
    EXPECT_TRUE(legacy->buildTree(16, full));
    EXPECT_TRUE(legacy->buildTree(1, none));
    // A histogram longer than the part is refused.
    const uint8_t shortPart[1] = {0xF0};
    // A refusal returns 0 values and also clears the used count, which still held the figure of an
    // earlier call.
    EXPECT_EQ(legacy->decodeResiduals(shortPart, 1, 4, out, used), 0u);
    EXPECT_EQ(used, 0u);
}
