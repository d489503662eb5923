#include "fft/AlignedAlloc.h"

#include <cstdlib>
#include <cstring>

#include "fft/AlignedAllocTesting.h"
#include "fft/FftInternal.h"

namespace {

constexpr uintptr_t kAlignment = 64;
// The heap's own pointer sits in the word right before the block; with 64-bit pointers the request
// needs 64 bytes of alignment room plus the whole pointer.
constexpr int64_t kOverhead = static_cast<int64_t>(kAlignment) + static_cast<int64_t>(sizeof(void*));

AlignedHeapAlloc heapAlloc = &std::malloc;
AlignedHeapFree heapFree = &std::free;

void* alignedMallocLevel(int32_t size) {
    return size <= 0 ? nullptr : alignedMallocCore(size);
}

void alignedFreeLevel(void* block) {
    alignedFreeCore(block);
}

using MallocFn = void* (*)(int32_t);
using FreeFn = void (*)(void*);
// Every level's variant behaves the same; the tables keep the dispatch shape of the other entry points.
constexpr FftDispatchTable<MallocFn> kMallocTable{{alignedMallocLevel, alignedMallocLevel, alignedMallocLevel,
                                                   alignedMallocLevel, alignedMallocLevel, alignedMallocLevel}};
constexpr FftDispatchTable<FreeFn> kFreeTable{
    {alignedFreeLevel, alignedFreeLevel, alignedFreeLevel, alignedFreeLevel, alignedFreeLevel, alignedFreeLevel}};

}  // namespace

void* alignedMallocCore(int32_t size) {
    if (size <= 0 || static_cast<int64_t>(size) + kOverhead > INT32_MAX) {
        return nullptr;
    }
    void* heap = heapAlloc(static_cast<size_t>(size) + static_cast<size_t>(kOverhead));
    if (heap == nullptr) {
        return nullptr;
    }
    const uintptr_t p = reinterpret_cast<uintptr_t>(heap);
    const uintptr_t a = (p + static_cast<uintptr_t>(kOverhead) - 1) & ~(kAlignment - 1);
    std::memcpy(reinterpret_cast<void*>(a - sizeof(void*)), &heap, sizeof(void*));
    return reinterpret_cast<void*>(a);
}

void alignedFreeCore(void* block) {
    if (block == nullptr) {
        return;
    }
    void* heap = nullptr;
    std::memcpy(&heap, static_cast<uint8_t*>(block) - sizeof(void*), sizeof(void*));
    heapFree(heap);
}

void* alignedMalloc(int32_t size) {
    return kMallocTable.variants[cpuCurrentLevel()](size);
}

void alignedFree(void* block) {
    kFreeTable.variants[cpuCurrentLevel()](block);
}

void alignedAllocSetHeapForTesting(AlignedHeapAlloc alloc, AlignedHeapFree release) {
    heapAlloc = alloc != nullptr ? alloc : &std::malloc;
    heapFree = release != nullptr ? release : &std::free;
}
