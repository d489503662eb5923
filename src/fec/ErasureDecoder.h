#pragma once

#include <cstdint>
#include <memory>

#include "fec/ErasureTypes.h"

namespace fec {

struct ErasureDecoderContextDeleter {
  void operator()(ErasureDecoderContext* context) const noexcept;
};
using ErasureDecoderContextPtr = std::unique_ptr<ErasureDecoderContext, ErasureDecoderContextDeleter>;

// Builds the shared tables, then allocates a context and its workspace for blocks of up to
// kMaxBlockBytes. Null when either allocation fails.
ErasureDecoderContextPtr createErasureDecoderContext();

// Rebuilds the lost data blocks of one row set in place. The first k entries of blocks are the
// received data blocks (row below k) and, in place of the lost ones, recovery blocks (row k + i for
// recovery index i < m). Returns 0 when the first k entries then hold the k data blocks, each with
// its row: the earliest recovery block in the array takes the lowest lost row. Returns -1, with no
// byte and no row changed, for a null context or array, a block length above the context's
// maximum, more than 256 entries, a null data pointer, two entries with the same row, a recovery
// row of k + m or more, k + m above 256 or a length that is not a multiple of 8 (both tested only
// when something is to be rebuilt with m >= 2), and a context without a usable workspace.
int32_t erasureDecode(ErasureDecoderContext* context, int32_t k, int32_t m, ErasureBlock* blocks, int32_t blockBytes);

}  // namespace fec
