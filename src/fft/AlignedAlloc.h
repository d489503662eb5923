#pragma once

#include <cstdint>

// 64-byte aligned blocks for sample, work and record buffers. Null for a size below 1 or one that
// overflows the request; freeing null does nothing. Blocks from either allocator may be freed by
// either free (they share one layout).
void* alignedMalloc(int32_t size);
void alignedFree(void* block);

// The same operations without the processor dispatch (usable before it has run).
void* alignedMallocCore(int32_t size);
void alignedFreeCore(void* block);

// The first size that gives null without asking the heap.
constexpr int32_t kAlignedMallocLimit = 2147483576;
