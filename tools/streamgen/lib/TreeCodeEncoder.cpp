#include "TreeCodeEncoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "codec/BitIo.h"
#include "codec/EntropyDecoder.h"

namespace streamgen {

namespace {

constexpr int32_t kEscapePositive = 255;
constexpr int32_t kEscapeNegative = -255;
constexpr int32_t kZeroRun = 256;
constexpr uint32_t kLargestLiteral = 254;
constexpr uint32_t kMaxEntries = 256;
constexpr uint32_t kLongestRunPrefix = 40;  // F(45) still fits 32 bits

uint32_t threshold(int32_t bitrate) {
    if (bitrate <= 0) {
        return 0;
    }
    return std::max<int32_t>(2, (bitrate >> 6) - 2);
}

// Group sizes of the bins up to the one that reaches magnitude 254, and of the bin after it, whose size
// still shapes the ramp of the last one.
std::vector<uint32_t> binSizes(int32_t bitrate) {
    const uint32_t t = threshold(bitrate);
    std::vector<uint32_t> sizes{1};
    uint32_t first = 0;
    bool beyond = false;
    while (!beyond && sizes.size() < kMaxEntries + 1) {
        beyond = first + sizes.back() > kLargestLiteral;
        first += sizes.back();
        const size_t i = sizes.size() - 1;
        sizes.push_back(i < t ? sizes[i] : sizes[i] + sizes[i - 1]);
    }
    return sizes;
}

struct TreeToken {
    int32_t symbol;   // a literal value, an escape or the zero run
    uint32_t extra;   // escape magnitude, or the run's j
};

uint32_t tokenExtraBits(const TreeToken& token, uint32_t escapeWidth) {
    if (token.symbol == kZeroRun) {
        return token.extra + 1;
    }
    if (token.symbol == kEscapePositive || token.symbol == kEscapeNegative) {
        return escapeWidth;
    }
    return 0;
}

TreeToken escapeOf(int32_t value) {
    return {value < 0 ? kEscapeNegative : kEscapePositive, static_cast<uint32_t>(std::abs(value))};
}

// Zeros in runs where they are at least five long, the rest as literals; large magnitudes as escapes.
std::vector<TreeToken> tokenize(std::span<const int32_t> values) {
    std::vector<TreeToken> tokens;
    size_t i = 0;
    while (i < values.size()) {
        if (values[i] == 0) {
            size_t zeros = 0;
            while (i + zeros < values.size() && values[i + zeros] == 0) {
                ++zeros;
            }
            i += zeros;
            while (zeros >= zeroRunLength(0)) {
                uint32_t j = 0;
                while (j < kLongestRunPrefix && zeroRunLength(j + 1) <= zeros) {
                    ++j;
                }
                tokens.push_back({kZeroRun, j});
                zeros -= zeroRunLength(j);
            }
            for (; zeros > 0; --zeros) {
                tokens.push_back({0, 0});
            }
            continue;
        }
        const uint32_t magnitude = static_cast<uint32_t>(std::abs(values[i]));
        tokens.push_back(magnitude > kLargestLiteral ? escapeOf(values[i]) : TreeToken{values[i], 0});
        ++i;
    }
    return tokens;
}

struct Candidate {
    std::vector<uint32_t> counts;
    uint32_t escapeCount = 0;
    TreeCodeBook book;
    uint64_t bits = UINT64_MAX;
};

uint64_t costOf(const std::vector<TreeToken>& tokens, const Candidate& c, uint32_t w, uint32_t escapeWidth) {
    uint64_t bits = 8 + (static_cast<uint64_t>(c.counts.size()) + 1) * w;
    for (const TreeToken& token : tokens) {
        const TreeCodeWord& word = c.book.of(token.symbol);
        if (word.length == 0 || word.length > 64) {
            return UINT64_MAX;
        }
        bits += word.length + tokenExtraBits(token, escapeWidth);
    }
    return bits;
}

Bytes writePart(const std::vector<TreeToken>& tokens, const Candidate& c, uint32_t w, uint32_t escapeWidth) {
    codec::BitWriter out;
    out.writeByte(static_cast<uint8_t>(c.counts.size() - 1));
    for (uint32_t h : c.counts) {
        out.writeBits(h, w);
    }
    out.writeBits(c.escapeCount, w);
    for (const TreeToken& token : tokens) {
        const TreeCodeWord& word = c.book.of(token.symbol);
        out.writeBits(word.code, word.length);
        if (token.symbol == kZeroRun) {
            for (uint32_t k = 0; k < token.extra; ++k) {
                out.writeBit(1);
            }
            out.writeBit(0);
        } else if (token.symbol == kEscapePositive || token.symbol == kEscapeNegative) {
            out.writeBits(token.extra, escapeWidth);
        }
    }
    return out.take();
}

}  // namespace

uint32_t zeroRunLength(uint32_t j) {
    return codec::EntropyDecoder::zeroRunLength(j);
}

TreeCodeBook buildTreeCodeBook(std::span<const uint32_t> counts, uint32_t escapeCount, int32_t bitrate) {
    // The receiver's own builder: the code book is exactly the tree it will walk.
    auto tree = std::make_unique<codec::EntropyDecoder>(nullptr);
    const size_t entries = std::min<size_t>(counts.size(), kMaxEntries);
    std::copy(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(entries), tree->counts);
    tree->escapeCount = escapeCount;
    TreeCodeBook book;
    if (entries == 0 || tree->buildTree(static_cast<uint32_t>(entries), bitrate) < 0) {
        return book;
    }
    for (int32_t symbol = kEscapeNegative; symbol <= kZeroRun; ++symbol) {
        const codec::EntropyCode& word = tree->codeOf(symbol);
        book.words[static_cast<size_t>(symbol + 255)] = {word.code, word.length};
    }
    return book;
}

Bytes encodeTreeCodePart(std::span<const int32_t> values, const TreeCodeOptions& options) {
    const uint32_t w = options.version < 3 ? 3 : 4;
    const uint32_t largest = (1u << w) - 1;
    const uint32_t escapeLimit = options.escapeWidth >= 31 ? UINT32_MAX : (1u << options.escapeWidth);
    for (int32_t v : values) {
        const uint32_t magnitude = static_cast<uint32_t>(std::abs(v));
        if (magnitude > kLargestLiteral && magnitude >= escapeLimit) {
            return {};
        }
    }
    std::vector<TreeToken> tokens = tokenize(values);

    // How often each bin and the escapes occur.
    const std::vector<uint32_t> sizes = binSizes(options.bitrate);
    std::vector<uint32_t> binOfMagnitude(kLargestLiteral + 1);
    for (uint32_t i = 0, first = 0; i < sizes.size(); first += sizes[i], ++i) {
        for (uint32_t m = first; m < first + sizes[i] && m <= kLargestLiteral; ++m) {
            binOfMagnitude[m] = i;
        }
    }
    std::vector<uint64_t> occurrences(sizes.size(), 0);
    uint64_t escapes = 0;
    for (const TreeToken& token : tokens) {
        if (token.symbol == kZeroRun) {
            continue;
        }
        if (token.symbol == kEscapePositive || token.symbol == kEscapeNegative) {
            ++escapes;
        } else {
            ++occurrences[binOfMagnitude[static_cast<uint32_t>(std::abs(token.symbol))]];
        }
    }
    size_t entries = 1;
    for (size_t i = 0; i < occurrences.size(); ++i) {
        if (occurrences[i] != 0) {
            entries = i + 1;
        }
    }
    const uint64_t most = std::max<uint64_t>(1, std::max(escapes, *std::max_element(occurrences.begin(), occurrences.end())));

    // Histogram values from the occurrences by a few mappings; the one that codes the part shortest wins.
    Candidate best;
    for (double exponent : {1.0, 0.75, 0.5, 0.35, 0.25}) {
        const auto scale = [&](uint64_t n) -> uint32_t {
            if (n == 0) {
                return 0;
            }
            const double r = std::pow(static_cast<double>(n) / static_cast<double>(most), exponent);
            return std::clamp<uint32_t>(static_cast<uint32_t>(std::lround(r * largest)), 1, largest);
        };
        Candidate c;
        for (size_t i = 0; i < entries; ++i) {
            c.counts.push_back(scale(occurrences[i]));
        }
        c.escapeCount = scale(escapes);
        c.book = buildTreeCodeBook(c.counts, c.escapeCount, options.bitrate);
        c.bits = costOf(tokens, c, w, options.escapeWidth);
        if (c.bits < best.bits) {
            best = std::move(c);
        }
    }
    if (best.bits == UINT64_MAX) {
        return {};
    }

    // The receiver wants entries + 2 bytes from the part's start to the payload's end. A part short of
    // that (near silence at the end of a payload) is lengthened by sending values as escapes.
    const uint64_t neededBytes = best.counts.size() + 2;
    const auto totalBytes = [&](const Candidate& c) { return (c.bits + 7) / 8 + options.followingBytes; };
    if (totalBytes(best) < neededBytes) {
        if (best.escapeCount == 0) {
            best.escapeCount = 1;
            best.book = buildTreeCodeBook(best.counts, best.escapeCount, options.bitrate);
        }
        size_t k = 0;
        best.bits = costOf(tokens, best, w, options.escapeWidth);
        while (best.bits != UINT64_MAX && totalBytes(best) < neededBytes && k < tokens.size()) {
            TreeToken& token = tokens[k];
            if (token.symbol == kZeroRun) {
                // Spread the run into literal zeros, which the next rounds turn into escapes.
                const uint32_t length = zeroRunLength(token.extra);
                tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(k));
                tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(k), length, TreeToken{kEscapePositive, 0});
            } else if (token.symbol != kEscapePositive && token.symbol != kEscapeNegative) {
                token = escapeOf(token.symbol);
            }
            ++k;
            best.bits = costOf(tokens, best, w, options.escapeWidth);
        }
        if (best.bits == UINT64_MAX || totalBytes(best) < neededBytes) {
            return {};
        }
    }
    return writePart(tokens, best, w, options.escapeWidth);
}

}  // namespace streamgen
