/*
 * Turns a span of integers into one coded part by trial: the values become tokens once, several
 * histograms are derived from the token counts, each is expanded to a code book, and the cheapest
 * is written out. The cost estimate and the final writing must agree on the bits of each token, or
 * the choice rests on wrong sizes. Failure shows as an empty book or an empty part.
 */
#include "LegacyCodeEncoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "codec/BitIo.h"
#include "codec/LegacyEntropyDecoder.h"

namespace streamgen {

namespace {

constexpr uint32_t kMaxHistogramValues = 16;
constexpr uint32_t kLargestHistogramValue = 15;
constexpr int32_t kLargestTurnover = 256;  // bitrates up to 576 kbit/s

struct Token {
    int32_t value;
    bool escape;
    int32_t runPrefix;  // quadrature: ones of the run prefix after a zero; -1: no prefix
};

// In a quadrature part a zero absorbs some of the run behind it. With z further zeros, n is the
// bit length of z and 2^(n-1) of them are skipped; the rest start again as a new token. Six zeros
// followed by a 3: z = 5 gives n = 3 and skips 4, then the last zero sees z = 0 and gets n = 0. A
// zero that ends the input gets no prefix at all.
std::vector<Token> tokenize(std::span<const int32_t> values, const LegacyCodeOptions& options) {
    std::vector<Token> tokens;
    for (size_t i = 0; i < values.size();) {
        const int32_t v = values[i];
        Token token{v, std::abs(v) > options.turnover, -1};
        ++i;
        if (options.quadrature && v == 0 && i < values.size()) {
            size_t zeros = 0;
            while (i + zeros < values.size() && values[i + zeros] == 0) {
                ++zeros;
            }
            int32_t n = 0;
            while (n < 31 && (size_t{1} << n) <= zeros) {
                ++n;
            }
            token.runPrefix = n;
            if (n > 0) {
                i += size_t{1} << (n - 1);
            }
        }
        tokens.push_back(token);
    }
    return tokens;
}

uint64_t costOf(const std::vector<Token>& tokens, const std::vector<LegacyCodeWord>& book, size_t k,
                const LegacyCodeOptions& options) {
    if (book.empty()) {
        return UINT64_MAX;
    }
    const int32_t offset = options.turnover + 1;
    uint64_t bits = 4 + 4 * k;
    for (const Token& t : tokens) {
        // Both escapes sit one step outside the turnover point, so the symbol carries the sign:
        // with M = 8, -20 becomes symbol -9 at index 0 and 20 becomes 9 at index 18.
        const int32_t symbol = t.escape ? (t.value < 0 ? -offset : offset) : t.value;
        const LegacyCodeWord& word = book[static_cast<size_t>(symbol + offset)];
        if (word.length == 0 || word.length > 64) {
            return UINT64_MAX;
        }
        bits += word.length + (t.escape ? options.escapeWidth : 0) + (t.runPrefix >= 0 ? t.runPrefix + 1 : 0);
    }
    return bits;
}

}  // namespace

std::vector<LegacyCodeWord> buildLegacyCodeBook(std::span<const uint32_t> histogram, int32_t turnover) {
    const auto k = static_cast<int32_t>(histogram.size());
    if (k < 1 || k > static_cast<int32_t>(kMaxHistogramValues) || k - 1 > turnover || turnover < 1 ||
        turnover > kLargestTurnover) {
        return {};
    }
    // The receiver's own builder: the code book is exactly the tree it will walk.
    auto tree = std::make_unique<codec::LegacyEntropyDecoder>(nullptr);
    tree->configure(turnover, 0);
    if (!tree->buildTree(static_cast<uint32_t>(k), histogram.data())) {
        return {};
    }
    std::vector<LegacyCodeWord> book(static_cast<size_t>(2 * turnover + 3));
    for (int32_t symbol = -(turnover + 1); symbol <= turnover + 1; ++symbol) {
        const codec::LegacyEntropyDecoder::Code& word = tree->codeOf(symbol);
        book[static_cast<size_t>(symbol + turnover + 1)] = {word.code, word.length};
    }
    return book;
}

Bytes encodeLegacyPart(std::span<const int32_t> values, const LegacyCodeOptions& options) {
    // The cap keeps the shift below 64; 40 bits already exceed any int32_t magnitude.
    const uint64_t escapeLimit = uint64_t{1} << std::min<uint32_t>(options.escapeWidth, 40);
    for (int32_t v : values) {
        if (std::abs(v) > options.turnover && static_cast<uint64_t>(std::abs(v)) >= escapeLimit) {
            return {};
        }
    }
    const std::vector<Token> tokens = tokenize(values, options);
    // Counted over tokens, not values, so zeros swallowed by a run do not weigh on the histogram.
    std::vector<uint64_t> occurrences(kMaxHistogramValues, 0);
    for (const Token& t : tokens) {
        const auto magnitude = static_cast<uint32_t>(std::abs(t.value));
        if (!t.escape && magnitude < kMaxHistogramValues) {
            ++occurrences[magnitude];
        }
    }
    const size_t maxK = std::min<size_t>(kMaxHistogramValues, static_cast<size_t>(options.turnover) + 1);

    std::vector<uint32_t> bestHistogram;
    std::vector<LegacyCodeWord> bestBook;
    uint64_t bestBits = UINT64_MAX;
    for (size_t k : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{6}, size_t{8}, size_t{12}, size_t{16}}) {
        if (k > maxK) {
            break;
        }
        // At least 1, so that the division below is defined when none of the first k magnitudes
        // occurs.
        const uint64_t most = std::max<uint64_t>(1, *std::max_element(occurrences.begin(), occurrences.begin() + k));
        // Smaller exponents flatten the histogram and keep rare magnitudes from rounding to 0: a
        // count of 1 against a peak of 100 becomes 0, 1 and 3 for the three exponents.
        for (double exponent : {1.0, 0.6, 0.35}) {
            std::vector<uint32_t> histogram(k);
            for (size_t i = 0; i < k; ++i) {
                const double r = std::pow(static_cast<double>(occurrences[i]) / static_cast<double>(most), exponent);
                histogram[i] = static_cast<uint32_t>(std::lround(r * kLargestHistogramValue));
            }
            std::vector<LegacyCodeWord> book = buildLegacyCodeBook(histogram, options.turnover);
            const uint64_t bits = costOf(tokens, book, k, options);
            // A tie keeps the earlier candidate, and one that costs UINT64_MAX is never taken.
            if (bits < bestBits) {
                bestBits = bits;
                bestHistogram = std::move(histogram);
                bestBook = std::move(book);
            }
        }
    }
    if (bestBits == UINT64_MAX) {
        return {};
    }
    codec::BitWriter out;
    out.writeBits(bestHistogram.size() - 1, 4);
    for (uint32_t h : bestHistogram) {
        out.writeBits(h, 4);
    }
    const int32_t offset = options.turnover + 1;
    for (const Token& t : tokens) {
        const int32_t symbol = t.escape ? (t.value < 0 ? -offset : offset) : t.value;
        const LegacyCodeWord& word = bestBook[static_cast<size_t>(symbol + offset)];
        out.writeBits(word.code, word.length);
        if (t.escape) {
            out.writeBits(static_cast<uint64_t>(std::abs(t.value)), options.escapeWidth);
        }
        for (int32_t n = 0; n < t.runPrefix; ++n) {
            out.writeBit(1);
        }
        if (t.runPrefix >= 0) {
            out.writeBit(0);
        }
    }
    return out.take();
}

}  // namespace streamgen
