#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace streamgen {

// Recovery rows of the erasure code, made the way an encoder sends them: recovery block i of a row
// set of k data blocks is the XOR over the data rows j of data block j acted on by the field
// element E(m; i, j), an 8 x 8 bit matrix over the block's eight sub-blocks (target sub-block b
// takes source sub-block s for every bit s of E * 2^b). Recovery index 0 is the plain XOR.
//
// The arithmetic here is written straight from the field polynomial and the element definition,
// apart from the decoder's tables, so that the two cannot share a mistake.

// E(m; i, j) for 0 <= i < m and 0 <= j <= 255 - m (1 for i = 0); 0 when (m, i, j) names no element.
uint8_t recoveryElement(int m, int i, int j);

// Column value y(m, j) of data row j; 0 when there is none.
uint8_t recoveryColumnValue(int m, int j);

// Writes recovery block i of the row set into out (blockBytes bytes). False, with out untouched,
// unless 1 <= k, 1 <= m, k + m <= 256, 0 <= i < m, the pointers are set and, for i >= 1, blockBytes
// is a multiple of 8.
bool encodeRecoveryBlock(int k, int m, int i, const uint8_t* const* dataBlocks, size_t blockBytes, uint8_t* out);

// All m recovery blocks of k equal-length data blocks; empty when the row set is not encodable.
std::vector<std::vector<uint8_t>> encodeRecoveryBlocks(int m, const std::vector<std::vector<uint8_t>>& dataBlocks);

}  // namespace streamgen
