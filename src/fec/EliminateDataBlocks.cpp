#include <algorithm>
#include <array>

#include "fec/ErasureKernels.h"
#include "fec/GaloisField.h"

namespace fec {

namespace {

// Sources gathered for one pass over a target sub-block; a longer list takes several passes. The
// slack of 8 lets a whole bit row be appended before the length is tested.
constexpr int32_t kEliminationSourceBatch = 128;

// Source bytes that one group of data blocks may span on the plain road.
constexpr int32_t kCachedSourceBytes = 16384;

uint8_t elementFor(const ErasureBlock& recovery, int32_t k, const uint8_t* matrix, int32_t matrixStride,
                   uint8_t dataRow) {
  const int32_t index = recovery.row - k;
  if (index == 0) return 1;
  return matrix[static_cast<size_t>(index - 1) * static_cast<size_t>(matrixStride) + dataRow];
}

// The positions of the set bits of every byte value, padded with position 0.
struct BitPositions {
  uint8_t count;
  uint8_t position[8];
};

constexpr std::array<BitPositions, 256> makeBitPositions() {
  std::array<BitPositions, 256> table{};
  for (unsigned v = 0; v < 256; ++v) {
    for (unsigned bit = 0; bit < 8; ++bit) {
      if (v & (1u << bit)) table[v].position[table[v].count++] = static_cast<uint8_t>(bit);
    }
  }
  return table;
}

constexpr std::array<BitPositions, 256> kBitPositions = makeBitPositions();

}  // namespace

void eliminateDataBlocks(const XorKernels& kernels, ErasureBlock* const* dataBlocks, int32_t dataCount,
                         ErasureBlock* const* recoveryBlocks, int32_t recoveryCount, const uint8_t* matrix,
                         int32_t matrixStride, int32_t subBlockBytes) {
  if (recoveryCount <= 0 || dataCount <= 0) return;
  const int32_t k = dataCount + recoveryCount;
  const uint8_t* doubling = gfMulTable() + 2 * 256;

  // Each target sub-block b takes, in one pass, source sub-block s of every data block whose
  // element has bit s set in bit row b: the same XORs as applying the elements one after the other,
  // with one read and write of the target per pass instead of one per set bit. The data blocks go
  // in groups small enough to stay in the first-level cache while every target takes them.
  const int32_t groupSize = std::max<int32_t>(1, kCachedSourceBytes / std::max<int32_t>(1, 8 * subBlockBytes));
  const uint8_t* subBlocks[256][8];
  for (int32_t j = 0; j < dataCount; ++j) {
    for (int s = 0; s < 8; ++s) subBlocks[j][s] = dataBlocks[j]->data + s * subBlockBytes;
  }
  uint8_t bitRows[8][256];
  const uint8_t* sources[kEliminationSourceBatch + 8];
  for (int32_t first = 0; first < dataCount; first += groupSize) {
    const int32_t end = std::min(dataCount, first + groupSize);
    for (int32_t r = 0; r < recoveryCount; ++r) {
      const ErasureBlock& recovery = *recoveryBlocks[r];
      if (recovery.row == k) {
        // Recovery row k: every element is 1, so the data blocks go in whole.
        int32_t count = 0;
        for (int32_t j = first; j < end; ++j) {
          sources[count++] = dataBlocks[j]->data;
          if (count == kEliminationSourceBatch) {
            kernels.xorManyInto(recovery.data, sources, count, 8 * subBlockBytes);
            count = 0;
          }
        }
        kernels.xorManyInto(recovery.data, sources, count, 8 * subBlockBytes);
        continue;
      }
      for (int32_t j = first; j < end; ++j) {
        uint8_t e = elementFor(recovery, k, matrix, matrixStride, dataBlocks[j]->row);
        for (int b = 0; b < 8; ++b) {
          bitRows[b][j] = e;
          e = doubling[e];
        }
      }
      for (int b = 0; b < 8; ++b) {
        uint8_t* target = recovery.data + b * subBlockBytes;
        int32_t count = 0;
        for (int32_t j = first; j < end; ++j) {
          const BitPositions& bits = kBitPositions[bitRows[b][j]];
          for (int t = 0; t < 8; ++t) sources[count + t] = subBlocks[j][bits.position[t]];
          count += bits.count;
          if (count >= kEliminationSourceBatch) {
            kernels.xorManyInto(target, sources, count, subBlockBytes);
            count = 0;
          }
        }
        kernels.xorManyInto(target, sources, count, subBlockBytes);
      }
    }
  }
}

void eliminateDataBlocksWindowed(const XorKernels& kernels, ErasureBlock* const* dataBlocks, int32_t dataCount,
                                 ErasureBlock* const* recoveryBlocks, int32_t recoveryCount, const uint8_t* matrix,
                                 int32_t matrixStride, int32_t subBlockBytes, XorWindowTable* windowTables) {
  if (dataCount <= 0 || recoveryCount <= 0) return;
  const int32_t k = dataCount + recoveryCount;
  for (int32_t j = 0; j < dataCount; ++j) {
    const ErasureBlock& data = *dataBlocks[j];
    buildXorWindowTable(kernels, windowTables[0], data.data, subBlockBytes);
    buildXorWindowTable(kernels, windowTables[1], data.data + 4 * subBlockBytes, subBlockBytes);
    for (int32_t r = 0; r < recoveryCount; ++r) {
      ErasureBlock& recovery = *recoveryBlocks[r];
      const uint8_t e = elementFor(recovery, k, matrix, matrixStride, data.row);
      xorScaledBlockIntoWindowed(kernels, recovery.data, data.data, e, subBlockBytes, windowTables);
    }
  }
}

}  // namespace fec
