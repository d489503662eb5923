#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Datagram.h"

// The entropy coder of stream version 0: a 4-bit histogram of the small magnitudes, a Huffman code
// from the receiver's own tree builder (its sorted list's insertion order and tie-breaks are format),
// magnitudes 1..M with code words of their own and larger ones as escapes with W magnitude bits. The
// quadrature part adds a unary run prefix after every coded zero.
namespace streamgen {

struct LegacyCodeWord {
    uint64_t code = 0;
    uint32_t length = 0;
};

// Code words of the symbols -(M+1)..M+1 (index symbol + M + 1) for K histogram values h, or an empty
// book when the histogram does not fit the turnover point (K - 1 > M) or M lies outside 1..256.
std::vector<LegacyCodeWord> buildLegacyCodeBook(std::span<const uint32_t> histogram, int32_t turnover);

struct LegacyCodeOptions {
    int32_t turnover = 8;       // M: the largest magnitude with a code word of its own
    uint32_t escapeWidth = 7;   // W: magnitude bits after an escape
    bool quadrature = false;    // code zero runs after zeros (the quadrature part)
};

// Codes the values as one part; empty when a magnitude does not fit W bits.
Bytes encodeLegacyPart(std::span<const int32_t> values, const LegacyCodeOptions& options);

}  // namespace streamgen
