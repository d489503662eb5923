#include "fec/ErasureDecoder.h"

#include <new>

#include "fec/CauchyMatrices.h"
#include "fec/ErasureKernels.h"
#include "fec/GaloisField.h"

namespace fec {

namespace {

constexpr int32_t kSourceBatch = 128;

// Fills the bit rows of recovery block b: the identity in every element for recovery index 0,
// otherwise the bit rows of its elements in the erased columns, eight columns per word.
void buildBitRows(const ErasureBlock& recovery, int32_t b, int32_t k, const uint8_t* matrix, int32_t matrixStride,
                  const uint8_t* erasedRows, int32_t n, uint64_t* bitMatrix, int32_t rowWords) {
  uint64_t* rows = bitMatrix + static_cast<size_t>(8 * b) * static_cast<size_t>(rowWords);
  const int32_t index = recovery.row - k;
  if (index == 0) {
    for (int r = 0; r < 8; ++r) {
      const uint64_t v = uint64_t{0x0101010101010101} << r;
      for (int32_t q = 0; q < rowWords; ++q) rows[r * rowWords + q] = v;
    }
    return;
  }
  const uint8_t* elements = matrix + static_cast<size_t>(index - 1) * static_cast<size_t>(matrixStride);
  const uint8_t* doubling = gfMulTable() + 2 * 256;
  for (int32_t g = 0; g < rowWords; ++g) {
    uint64_t words[8] = {};
    const int32_t end = (8 * g + 8 < n) ? 8 * g + 8 : n;
    for (int32_t c = 8 * g; c < end; ++c) {
      const int shift = 8 * (c - 8 * g);
      unsigned e = elements[erasedRows[c]];
      for (int r = 0; r < 8; ++r) {
        words[r] |= uint64_t{e} << shift;
        e = doubling[e];
      }
    }
    for (int r = 0; r < 8; ++r) rows[r * rowWords + g] = words[r];
  }
}

// Tests of the single-recovery road that make sure a result of 0 means a complete row set: the
// rows are distinct and at most one data row is missing.
bool singleRecoveryInputUsable(int32_t k, const ErasureBlock* blocks) {
  bool seen[256] = {};
  int32_t recoveryEntries = 0;
  for (int32_t i = 0; i < k; ++i) {
    const uint8_t row = blocks[i].row;
    if (seen[row]) return false;
    seen[row] = true;
    if (row >= k) ++recoveryEntries;
  }
  return recoveryEntries <= 1;
}

}  // namespace

void ErasureDecoderContextDeleter::operator()(ErasureDecoderContext* context) const noexcept {
  if (context == nullptr) return;
  delete[] context->workspace;
  context->workspace = nullptr;
  delete context;
}

ErasureDecoderContextPtr createErasureDecoderContext() {
  initGf256Tables();
  cauchyColumnValues();
  // Default-initialised: the areas are written by every call before they are read.
  ErasureDecoderContextPtr context(new (std::nothrow) ErasureDecoderContext);
  if (!context) return nullptr;
  context->workspace = new (std::nothrow) uint8_t[kWorkspaceBytes];
  if (context->workspace == nullptr) return nullptr;
  context->maxBlockBytes = kMaxBlockBytes;
  context->workspaceBytes = kWorkspaceBytes;
  return context;
}

void decodeSingleRecovery(const XorKernels& kernels, int32_t k, ErasureBlock* blocks, int32_t blockBytes) {
  int32_t recovery = -1;
  for (int32_t i = 0; i < k; ++i) {
    if (blocks[i].row >= k) {
      recovery = i;
      break;
    }
  }
  if (recovery < 0) return;

  bool flags[256] = {};
  const uint8_t* sources[kSourceBatch];
  int32_t count = 0;
  uint8_t* target = blocks[recovery].data;
  for (int32_t i = 0; i < k; ++i) {
    if (i == recovery) continue;
    if (blocks[i].row < k) flags[blocks[i].row] = true;
    sources[count++] = blocks[i].data;
    if (count == kSourceBatch) {
      kernels.xorManyInto(target, sources, count, blockBytes);
      count = 0;
    }
  }
  kernels.xorManyInto(target, sources, count, blockBytes);
  for (int32_t r = 0; r < k && r < 256; ++r) {
    if (!flags[r]) {
      blocks[recovery].row = static_cast<uint8_t>(r);
      break;
    }
  }
}

int32_t erasureDecodeWith(const XorKernels& kernels, ErasureDecoderContext* context, int32_t k, int32_t m,
                          ErasureBlock* blocks, int32_t blockBytes) {
  if (context == nullptr || blocks == nullptr) return -1;
  if (blockBytes < 0 || static_cast<uint32_t>(blockBytes) > context->maxBlockBytes) return -1;
  if (k <= 1) {
    blocks[0].row = 0;
    return 0;
  }
  // The bookkeeping below holds 256 rows; an 8-bit row cannot name more.
  if (k > 256) return -1;
  for (int32_t i = 0; i < k; ++i) {
    if (blocks[i].data == nullptr) return -1;
  }

  if (m == 1) {
    if (!singleRecoveryInputUsable(k, blocks)) return -1;
    decodeSingleRecovery(kernels, k, blocks, blockBytes);
    return 0;
  }

  // Sort the first k entries, in array order, into received data blocks and recovery blocks. A row
  // seen twice leaves a system without a unique solution: refuse it rather than report garbage.
  bool flags[256] = {};
  ErasureBlock* dataBlocks[256];
  ErasureBlock* recoveryBlocks[256];
  int32_t d = 0;
  int32_t n = 0;
  for (int32_t i = 0; i < k; ++i) {
    const uint8_t row = blocks[i].row;
    if (flags[row]) return -1;
    flags[row] = true;
    if (row < k) {
      dataBlocks[d++] = &blocks[i];
    } else {
      recoveryBlocks[n++] = &blocks[i];
    }
  }
  uint8_t erasedRows[256];
  int32_t erased = 0;
  for (int32_t r = 0; r < k && erased < n; ++r) {
    if (!flags[r]) erasedRows[erased++] = static_cast<uint8_t>(r);
  }
  if (n == 0) return 0;

  if (static_cast<int64_t>(k) + m > 256 || blockBytes % 8 != 0) return -1;
  // A recovery row at or above k + m has no row in the decoding matrix.
  for (int32_t b = 0; b < n; ++b) {
    if (recoveryBlocks[b]->row >= static_cast<int64_t>(k) + m) return -1;
  }
  const int32_t subBlockBytes = blockBytes / 8;
  const int32_t rowWords = bitMatrixRowWords(n);
  if (static_cast<int64_t>(8) * n * rowWords > kBitMatrixWords) return -1;
  const bool windowed = n > 4;
  if (windowed && (context->workspace == nullptr || context->workspaceBytes < 22 * subBlockBytes)) return -1;

  initGf256Tables();
  XorWindowTable windowTables[2];
  if (windowed) bindXorWindowBuffers(windowTables, context->workspace, subBlockBytes);

  const DecodingMatrix chosen = chooseDecodingMatrix(*context, k, m);
  if (d > 0) {
    if (windowed) {
      eliminateDataBlocksWindowed(kernels, dataBlocks, d, recoveryBlocks, n, chosen.matrix, chosen.matrixStride,
                                  subBlockBytes, windowTables);
    } else {
      eliminateDataBlocks(kernels, dataBlocks, d, recoveryBlocks, n, chosen.matrix, chosen.matrixStride,
                          subBlockBytes);
    }
  }

  // The b-th recovery block in array order takes the b-th lowest erased row.
  for (int32_t b = 0; b < n; ++b) {
    buildBitRows(*recoveryBlocks[b], b, k, chosen.matrix, chosen.matrixStride, erasedRows, n, context->bitMatrix,
                 rowWords);
    recoveryBlocks[b]->row = erasedRows[b];
  }

  if (windowed) {
    forwardEliminateWindowed(kernels, n, recoveryBlocks, context->bitMatrix, rowWords, subBlockBytes, windowTables);
    backSubstituteWindowed(kernels, n, recoveryBlocks, context->bitMatrix, rowWords, subBlockBytes, windowTables);
  } else {
    forwardEliminate(kernels, n, recoveryBlocks, context->bitMatrix, rowWords, subBlockBytes);
    backSubstitute(kernels, n, recoveryBlocks, context->bitMatrix, rowWords, subBlockBytes);
  }
  return 0;
}

int32_t erasureDecode(ErasureDecoderContext* context, int32_t k, int32_t m, ErasureBlock* blocks, int32_t blockBytes) {
  return erasureDecodeWith(activeXorKernels(), context, k, m, blocks, blockBytes);
}

}  // namespace fec
