#pragma once

#include <cstdint>

namespace fec {

// One block of a row set as the caller hands it over. Rows below k are data rows; k + i is the
// recovery row of recovery index i. The decoder rewrites the bytes and the row of every recovery
// block that it turns into a data block; it never changes `data` itself.
struct ErasureBlock {
  uint8_t* data = nullptr;
  uint8_t row = 0;
};

inline constexpr uint32_t kMaxBlockBytes = 4096;
// 22 window buffers of one eighth of the largest block.
inline constexpr int32_t kWorkspaceBytes = 22 * static_cast<int32_t>(kMaxBlockBytes) / 8;
inline constexpr int32_t kGeneratedMatrixBytes = 65536;
// Room for 2,040 bit rows of 32 words: the bit matrix of 255 erased rows.
inline constexpr int32_t kBitMatrixWords = 65280;

// Working memory of one decoder, owned by its caller and used by one call at a time. Nothing in it
// carries over from one call to the next, so the areas are never cleared.
struct ErasureDecoderContext {
  uint8_t generatedMatrix[kGeneratedMatrixBytes];
  uint64_t bitMatrix[kBitMatrixWords];
  uint8_t* workspace;
  uint32_t maxBlockBytes;
  int32_t workspaceBytes;
};

}  // namespace fec
