/*
 * Expands a field element into its eight bit rows, then writes them into a packed bit matrix or
 * uses them to choose which source sub-blocks are XORed into a block.
 */
#include <bit>

#include "fec/ErasureKernels.h"
#include "fec/GaloisField.h"

namespace fec {

void putElementBits(uint64_t* bitMatrix, int32_t rowWords, int32_t i, int32_t c, uint8_t y) {
  const std::array<uint8_t, 8> rows = elementBitRows(y);
  const int shift = 8 * (c % 8);
  for (int b = 0; b < 8; ++b) {
    uint64_t& word = bitMatrix[static_cast<size_t>(8 * i + b) * static_cast<size_t>(rowWords) + static_cast<size_t>(c / 8)];
    // Replaces just this element's byte, so its neighbours in the word survive; c = 10 lands in
    // word 1 at shift 16.
    word = (word & ~(uint64_t{0xff} << shift)) | (uint64_t{rows[b]} << shift);
  }
}

void xorScaledBlockInto(const XorKernels& kernels, uint8_t* target, const uint8_t* source, uint8_t y,
                        int32_t subBlockBytes) {
  if (y == 0) return;
  // Element 1 acts as the identity, so the eight sub-blocks go in as one run.
  if (y == 1) {
    kernels.xorInto(target, source, 8 * subBlockBytes);
    return;
  }
  const std::array<uint8_t, 8> rows = elementBitRows(y);
  for (int b = 0; b < 8; ++b) {
    const uint8_t* sources[8];
    int32_t count = 0;
    // Each turn drops the lowest set bit: a row of 6 gathers sub-blocks 1 and 2.
    for (unsigned bits = rows[b]; bits != 0; bits &= bits - 1) {
      sources[count++] = source + std::countr_zero(bits) * subBlockBytes;
    }
    kernels.xorManyInto(target + b * subBlockBytes, sources, count, subBlockBytes);
  }
}

void xorScaledBlockIntoWindowed(const XorKernels& kernels, uint8_t* target, const uint8_t* source, uint8_t y,
                                int32_t subBlockBytes, const XorWindowTable* sourceTables) {
  if (y == 0) return;
  if (y == 1) {
    kernels.xorInto(target, source, 8 * subBlockBytes);
    return;
  }
  const std::array<uint8_t, 8> rows = elementBitRows(y);
  const XorWindowTable& low = sourceTables[0];
  const XorWindowTable& high = sourceTables[1];
  for (int b = 0; b < 8; ++b) {
    // A row of 0x35 takes low entry 5 and high entry 3.
    xorWindowEntries(kernels, target + b * subBlockBytes, rows[b], low, high, subBlockBytes);
  }
}

}  // namespace fec
