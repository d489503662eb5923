#pragma once

#include <cstddef>

// Tests only: replaces the C heap behind the aligned allocator (null restores malloc/free). Not
// thread-safe; no block may be outstanding across a change.
using AlignedHeapAlloc = void* (*)(size_t);
using AlignedHeapFree = void (*)(void*);
void alignedAllocSetHeapForTesting(AlignedHeapAlloc alloc, AlignedHeapFree release);
