#pragma once

// The steps of erasureDecode, apart so that tests can drive each one on its own. Nothing here tests
// its arguments: erasureDecode does that once, before any step runs.

#include <array>
#include <cstddef>
#include <cstdint>

#include "fec/ErasureTypes.h"
#include "fec/XorKernels.h"

namespace fec {

// The 16 XOR combinations of four consecutive sub-blocks of one block. Entry 0 stays null; entries
// 1, 2, 4 and 8 point at the sub-blocks themselves, the other eleven at window buffers.
struct XorWindowTable {
  uint8_t* entry[16];
};

// Clears both tables and points their computed entries at the 22 window buffers of subBlockBytes
// bytes that lie back to back from the workspace's first byte (table 0: buffers 0..10).
void bindXorWindowBuffers(XorWindowTable* windowTables, uint8_t* workspace, int32_t subBlockBytes);

// Fills one table from the four sub-blocks that start at group.
void buildXorWindowTable(const XorKernels& kernels, XorWindowTable& table, uint8_t* group, int32_t subBlockBytes);

// target ^= the entry of the low table that the low four bits of selector name ^ the entry of the high
// table that its high four bits name, in one pass when it takes both; zero bits take nothing. Inline
// because it runs once per sub-block; no file built for AVX2 includes this header.
inline void xorWindowEntries(const XorKernels& kernels, uint8_t* target, unsigned selector, const XorWindowTable& low,
                             const XorWindowTable& high, int32_t subBlockBytes) {
  const unsigned lo = selector & 0x0fu;
  const unsigned hi = selector >> 4;
  if (lo != 0 && hi != 0) {
    kernels.xorTwoInto(target, low.entry[lo], high.entry[hi], subBlockBytes);
  } else if (lo != 0) {
    kernels.xorInto(target, low.entry[lo], subBlockBytes);
  } else if (hi != 0) {
    kernels.xorInto(target, high.entry[hi], subBlockBytes);
  }
}

// Bit-matrix form of the elements and the packed system of the erased columns.
constexpr int32_t bitMatrixRowWords(int32_t n) { return (8 * n + 63) / 64; }
void putElementBits(uint64_t* bitMatrix, int32_t rowWords, int32_t i, int32_t c, uint8_t y);
inline bool bitMatrixTest(const uint64_t* bitMatrix, int32_t rowWords, int32_t r, int32_t q) {
  return (bitMatrix[static_cast<size_t>(r) * static_cast<size_t>(rowWords) + static_cast<size_t>(q / 64)] >>
          (q % 64)) & 1u;
}
inline uint8_t* bitIndexSubBlock(ErasureBlock* const* list, int32_t x, int32_t subBlockBytes) {
  return list[x / 8]->data + (x % 8) * subBlockBytes;
}

// target ^= the source block acted on by y, sub-block by sub-block. The windowed form reads the
// source through two tables already filled from its lower and upper half.
void xorScaledBlockInto(const XorKernels& kernels, uint8_t* target, const uint8_t* source, uint8_t y,
                        int32_t subBlockBytes);
void xorScaledBlockIntoWindowed(const XorKernels& kernels, uint8_t* target, const uint8_t* source, uint8_t y,
                                int32_t subBlockBytes, const XorWindowTable* sourceTables);

// Removal of the received data blocks from the recovery blocks. Recovery rows must still be the
// recovery rows k + i (k = dataCount + recoveryCount).
void eliminateDataBlocks(const XorKernels& kernels, ErasureBlock* const* dataBlocks, int32_t dataCount,
                         ErasureBlock* const* recoveryBlocks, int32_t recoveryCount, const uint8_t* matrix,
                         int32_t matrixStride, int32_t subBlockBytes);
void eliminateDataBlocksWindowed(const XorKernels& kernels, ErasureBlock* const* dataBlocks, int32_t dataCount,
                                 ErasureBlock* const* recoveryBlocks, int32_t recoveryCount, const uint8_t* matrix,
                                 int32_t matrixStride, int32_t subBlockBytes, XorWindowTable* windowTables);

// Plain road: elimination that clears below the diagonal, then back substitution. Any n >= 1.
void forwardEliminate(const XorKernels& kernels, int32_t n, ErasureBlock* const* recoveryBlocks, uint64_t* bitMatrix,
                      int32_t rowWords, int32_t subBlockBytes);
void backSubstitute(const XorKernels& kernels, int32_t n, ErasureBlock* const* recoveryBlocks,
                    const uint64_t* bitMatrix, int32_t rowWords, int32_t subBlockBytes);

// Windowed road: elimination that keeps its row operations as records below the diagonal and
// replays them through the window tables, then the windowed back substitution. Requires n >= 3.
void forwardEliminateWindowed(const XorKernels& kernels, int32_t n, ErasureBlock* const* recoveryBlocks,
                              uint64_t* bitMatrix, int32_t rowWords, int32_t subBlockBytes,
                              XorWindowTable* windowTables);
void backSubstituteWindowed(const XorKernels& kernels, int32_t n, ErasureBlock* const* recoveryBlocks,
                            const uint64_t* bitMatrix, int32_t rowWords, int32_t subBlockBytes,
                            XorWindowTable* windowTables);

// m = 1: the recovery block (the first entry with a row of k or more) becomes the XOR of all the
// other first k entries and takes the lowest row below k that none of them holds.
void decodeSingleRecovery(const XorKernels& kernels, int32_t k, ErasureBlock* blocks, int32_t blockBytes);

// erasureDecode with the byte operations given, so that the forms can be compared.
int32_t erasureDecodeWith(const XorKernels& kernels, ErasureDecoderContext* context, int32_t k, int32_t m,
                          ErasureBlock* blocks, int32_t blockBytes);

}  // namespace fec
