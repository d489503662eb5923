#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "Datagram.h"

// The entropy coder of stream versions 1 to 3: every coded part carries a coarse histogram of residual
// magnitudes, from which sender and receiver build the same Huffman tree; zeros may go as runs of
// Fibonacci lengths, and values beyond the tree's alphabet as escapes with E magnitude bits. The code
// book comes from the receiver's own tree builder (its weights, roundings and tie-breaks are format); the
// encoder chooses the tokens (runs, literals, escapes) and the histogram that codes a part in the fewest
// bits.
namespace streamgen {

struct TreeCodeWord {
    uint64_t code = 0;
    uint32_t length = 0;  // 0: the symbol has no leaf in this tree
};

// The code book of one part: index symbol + 255 for the symbols -255..256 (+-255 escapes, 256 zero run).
struct TreeCodeBook {
    std::array<TreeCodeWord, 512> words{};
    const TreeCodeWord& of(int32_t symbol) const { return words[static_cast<size_t>(symbol + 255)]; }
};

// The code words of the receiver's tree for the histogram values counts[0..entries-1], escape count Z and the bitrate
// argument (the context's bitrate, doubled for a single-channel stream).
TreeCodeBook buildTreeCodeBook(std::span<const uint32_t> counts, uint32_t escapeCount, int32_t bitrate);

// Zero-run lengths F(j + 5): 5, 8, 13, 21, ... (32-bit arithmetic as the receiver computes them).
uint32_t zeroRunLength(uint32_t j);

struct TreeCodeOptions {
    uint32_t version = 2;       // 1 and 2: 3-bit histogram values; 3: 4-bit
    int32_t bitrate = 256;      // as handed to the receiver's tree builder
    uint32_t escapeWidth = 8;   // E: magnitude bits after an escape
    // Bytes that follow this part in the payload: the receiver wants at least entries + 2 bytes from the
    // part's start to the payload's end, so a short last part is lengthened to that.
    uint32_t followingBytes = 0;
};

// Codes the values as one part. Every |value| must be below 2^escapeWidth (or below 255 with E = 0).
// Returns an empty vector when the values cannot be coded.
Bytes encodeTreeCodePart(std::span<const int32_t> values, const TreeCodeOptions& options);

}  // namespace streamgen
