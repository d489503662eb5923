#include "playout/ReservedMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

ReservedMemory::ReservedMemory(size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) {
        block = p;
        this->bytes = bytes;
    }
}

ReservedMemory::~ReservedMemory() {
    if (block != nullptr) {
        munmap(block, bytes);
    }
}

void ReservedMemory::prefault(size_t offset, size_t length) {
    if (block == nullptr || offset >= bytes) {
        return;
    }
    const size_t end = std::min(bytes, offset + length);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    auto* base = static_cast<unsigned char*>(block);
    // An atomic read-modify-write of 0 faults the page in for writing and changes nothing, so it may run
    // while another thread uses the same page.
    for (size_t at = offset - offset % page; at < end; at += page) {
        std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(base + at)).fetch_add(0, std::memory_order_relaxed);
    }
}
