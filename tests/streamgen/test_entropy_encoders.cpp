#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>

#include "LegacyCodeEncoder.h"
#include "TreeCodeEncoder.h"
#include "codec/BitIo.h"
#include "codec/EntropyDecoder.h"
#include "codec/LegacyEntropyDecoder.h"

namespace {

using namespace streamgen;

std::string bitsOf(uint64_t code, uint32_t length) {
    std::string s;
    for (uint32_t i = length; i-- > 0;) {
        s += ((code >> i) & 1u) ? '1' : '0';
    }
    return s;
}

struct Expected {
    int32_t symbol;
    const char* word;
};

TEST(TreeCodeBook, MatchesTheReceiversWorkedTrees) {
    {
        const uint32_t counts[] = {3, 2, 1};
        const TreeCodeBook book = buildTreeCodeBook(counts, 1, 128);
        for (const Expected& e : {Expected{0, "0"}, {1, "110"}, {-1, "111"}, {-255, "1000"}, {2, "1001"},
                                  {-2, "1010"}, {256, "10110"}, {255, "10111"}}) {
            EXPECT_EQ(bitsOf(book.of(e.symbol).code, book.of(e.symbol).length), e.word) << e.symbol;
        }
    }
    {
        const uint32_t counts[] = {7, 5, 3, 2, 1};
        const TreeCodeBook book = buildTreeCodeBook(counts, 2, 576);
        for (const Expected& e :
             {Expected{0, "0"}, {1, "100"}, {-1, "101"}, {-2, "1100"}, {255, "11011"}, {-255, "11100"},
              {3, "11101"}, {-3, "11110"}, {2, "11111"}, {-4, "110100"}, {256, "1101010"}, {4, "1101011"}}) {
            EXPECT_EQ(bitsOf(book.of(e.symbol).code, book.of(e.symbol).length), e.word) << e.symbol;
        }
    }
    {
        const uint32_t none[] = {0};
        const TreeCodeBook book = buildTreeCodeBook(none, 0, 256);
        EXPECT_EQ(book.of(256).length, 1u) << "a lone zero-run leaf still takes one bit";
        EXPECT_EQ(book.of(0).length, 0u);
    }
}

TEST(TreeCodeBook, BinsBeyondTheHistogramHaveNoLeaves) {
    // Counts (7,6,5,4,3,2,1) at bitrate 256 cover the bins up to magnitudes 13-20; 21 and up, and the
    // escapes (Z = 0), have no code words.
    const uint32_t counts[] = {7, 6, 5, 4, 3, 2, 1};
    const TreeCodeBook book = buildTreeCodeBook(counts, 0, 256);
    for (int32_t m = 1; m <= 20; ++m) {
        EXPECT_GT(book.of(m).length, 0u) << m;
        EXPECT_GT(book.of(-m).length, 0u) << m;
    }
    EXPECT_EQ(book.of(21).length, 0u);
    EXPECT_EQ(book.of(255).length, 0u);
    EXPECT_LT(book.of(0).length, book.of(20).length);
}

TEST(TreeCodeBook, ZeroRunLengthsAreFibonacci) {
    EXPECT_EQ(zeroRunLength(0), 5u);
    EXPECT_EQ(zeroRunLength(1), 8u);
    EXPECT_EQ(zeroRunLength(2), 13u);
    EXPECT_EQ(zeroRunLength(9), 377u);
    EXPECT_EQ(zeroRunLength(14), 4181u);
}

TEST(LegacyCodeBook, MatchesTheReceiversWorkedLists) {
    {
        const uint32_t h[] = {3, 1};
        const auto book = buildLegacyCodeBook(h, 2);
        ASSERT_EQ(book.size(), 7u);
        for (const Expected& e : {Expected{0, "1"}, {-1, "00"}, {1, "011"}, {2, "01000"}, {-2, "01001"},
                                  {3, "01010"}, {-3, "01011"}}) {
            EXPECT_EQ(bitsOf(book[e.symbol + 3].code, book[e.symbol + 3].length), e.word) << e.symbol;
        }
    }
    {
        const uint32_t h[] = {0};
        const auto book = buildLegacyCodeBook(h, 1);
        for (const Expected& e : {Expected{2, "00"}, {-2, "01"}, {0, "10"}, {1, "110"}, {-1, "111"}}) {
            EXPECT_EQ(bitsOf(book[e.symbol + 2].code, book[e.symbol + 2].length), e.word) << e.symbol;
        }
    }
    const uint32_t tooMany[] = {1, 1, 1, 1};
    EXPECT_TRUE(buildLegacyCodeBook(tooMany, 2).empty()) << "K - 1 above the turnover point";
    EXPECT_FALSE(buildLegacyCodeBook(std::span(tooMany, 3), 2).empty()) << "K = M + 1";
}

TEST(LegacyCodeEncoder, QuadratureZerosTakeRunPrefixes) {
    // M = 2, W = 4: one zero then three more as one prefix of two ones ("110" = 2 more) and one more
    // zero; the final zero completes the count and takes no prefix.
    const int32_t values[] = {0, 0, 0, 0, 1, 0};
    LegacyCodeOptions options;
    options.turnover = 2;
    options.escapeWidth = 4;
    options.quadrature = true;
    EXPECT_FALSE(encodeLegacyPart(values, options).empty());
    options.quadrature = false;
    const int32_t tooLarge[] = {16};
    EXPECT_TRUE(encodeLegacyPart(tooLarge, options).empty()) << "16 does not fit four escape bits";
}

}  // namespace

namespace {

// Residual-like values: mostly small, some zero stretches, now and then a large one.
std::vector<int32_t> randomResiduals(std::mt19937& random, size_t count, int32_t largest) {
    std::vector<int32_t> values(count);
    for (size_t i = 0; i < count; ++i) {
        const uint32_t kind = random() % 16;
        if (kind < 5) {
            const size_t run = std::min<size_t>(count - i, random() % 40);
            for (size_t k = 0; k < run; ++k) {
                values[i + k] = 0;
            }
            i += run > 0 ? run - 1 : 0;
        } else if (kind < 15) {
            values[i] = static_cast<int32_t>(random() % 9) - 4;
        } else {
            values[i] = static_cast<int32_t>(random() % (2 * largest + 1)) - largest;
        }
    }
    return values;
}

}  // namespace

// Parts coded by the sender decode with the receiver's decoder to the same values, using exactly the
// part's bytes, whatever follows them.
TEST(TreeCodeEncoder, PartsDecodeBackWithTheReceiversDecoder) {
    std::mt19937 random(11);
    auto receiver = std::make_unique<codec::EntropyDecoder>(nullptr);
    for (int round = 0; round < 300; ++round) {
        TreeCodeOptions options;
        options.version = 1 + round % 3;
        options.bitrate = static_cast<int32_t>(160 + random() % 900);
        options.escapeWidth = 5 + random() % 8;
        const size_t count = 1 + random() % 2048;
        const auto largest = static_cast<int32_t>((1u << options.escapeWidth) - 1);
        std::vector<int32_t> values = randomResiduals(random, count, round % 5 == 0 ? 0 : largest);
        options.followingBytes = random() % 3;
        Bytes part = encodeTreeCodePart(values, options);
        ASSERT_FALSE(part.empty()) << round;
        const size_t partBytes = part.size();
        part.resize(partBytes + options.followingBytes, 0xA5);  // the bytes of a following part
        receiver->escapeWidth = options.escapeWidth;
        std::vector<int32_t> decoded(count);
        uint32_t used = 0;
        ASSERT_EQ(receiver->decodeResiduals(part.data(), static_cast<uint32_t>(part.size()), static_cast<uint32_t>(count),
                                            decoded.data(), used, options.bitrate, options.version),
                  count)
            << round;
        EXPECT_EQ(used, partBytes) << round;
        ASSERT_EQ(decoded, values) << round;
    }
}

// A silent last part is shorter than the entries + 2 bytes the receiver wants to see; the sender
// lengthens it (escapes) instead of sending bytes the receiver would not consume.
TEST(TreeCodeEncoder, ShortLastPartIsLengthenedToTheHeaderMinimum) {
    auto receiver = std::make_unique<codec::EntropyDecoder>(nullptr);
    for (const std::vector<int32_t>& values : {std::vector<int32_t>(5, 0), std::vector<int32_t>{1, 0, 0, 0, 0, 0}}) {
        TreeCodeOptions options;
        options.version = 1;  // 3-bit header values: the shortest headers
        options.bitrate = 320;
        options.escapeWidth = 7;
        options.followingBytes = 16;  // another part follows: nothing to lengthen
        const Bytes inner = encodeTreeCodePart(values, options);
        ASSERT_FALSE(inner.empty());
        const size_t minimum = static_cast<size_t>(inner[0]) + 1 + 2;
        ASSERT_LT(inner.size(), minimum) << "the case must need lengthening";
        options.followingBytes = 0;
        const Bytes part = encodeTreeCodePart(values, options);
        ASSERT_FALSE(part.empty());
        EXPECT_GE(part.size(), static_cast<size_t>(part[0]) + 1 + 2);
        receiver->escapeWidth = options.escapeWidth;
        std::vector<int32_t> decoded(values.size());
        uint32_t used = 0;
        const auto count = static_cast<uint32_t>(values.size());
        ASSERT_EQ(receiver->decodeResiduals(part.data(), static_cast<uint32_t>(part.size()), count, decoded.data(), used,
                                            options.bitrate, options.version),
                  count);
        EXPECT_EQ(used, part.size());
        EXPECT_EQ(decoded, values);
    }
}

TEST(LegacyCodeEncoder, PartsDecodeBackWithTheReceiversDecoder) {
    std::mt19937 random(5);
    auto receiver = std::make_unique<codec::LegacyEntropyDecoder>(nullptr);
    for (int round = 0; round < 200; ++round) {
        LegacyCodeOptions options;
        options.turnover = 1 << (random() % 9);  // 1..256, as the bitrates 64..576 give
        options.escapeWidth = 5 + random() % 7;
        options.quadrature = round % 2 == 1;
        const size_t count = 1 + random() % 2048;
        std::vector<int32_t> values =
            randomResiduals(random, count, static_cast<int32_t>((1u << options.escapeWidth) - 1));
        Bytes part = encodeLegacyPart(values, options);
        ASSERT_FALSE(part.empty()) << round;
        const size_t partBytes = part.size();
        part.resize(partBytes + 3, 0x5A);
        receiver->configure(options.turnover, options.escapeWidth);
        std::vector<int32_t> decoded(count);
        uint32_t used = 0;
        const auto available = static_cast<uint32_t>(part.size());
        const uint32_t got =
            options.quadrature
                ? receiver->decodeQuadrature(part.data(), available, static_cast<uint32_t>(count), decoded.data(), used)
                : receiver->decodeResiduals(part.data(), available, static_cast<uint32_t>(count), decoded.data(), used);
        ASSERT_EQ(got, count) << round;
        EXPECT_EQ(used, partBytes) << round;
        ASSERT_EQ(decoded, values) << round;
    }
}

// The sender's bit writer is the mirror of the receiver's reader: fields of any width come back.
TEST(BitWriterMirror, FieldsComeBackThroughTheReader) {
    std::mt19937 random(3);
    codec::BitWriter writer;
    std::vector<std::pair<uint32_t, uint32_t>> fields;
    for (int i = 0; i < 500; ++i) {
        const uint32_t width = random() % 33;
        const uint32_t value = width == 32 ? static_cast<uint32_t>(random()) : static_cast<uint32_t>(random()) & ((1u << width) - 1);
        writer.writeBits(value, width);
        fields.emplace_back(value, width);
    }
    const auto bytes = writer.take();
    codec::BitReader reader(bytes.data(), static_cast<uint32_t>(bytes.size()));
    for (const auto& [value, width] : fields) {
        uint32_t read = 0;
        ASSERT_TRUE(reader.readBits(width, read));
        ASSERT_EQ(read, value);
    }
    EXPECT_EQ(reader.bytesUsed(), bytes.size());
}
