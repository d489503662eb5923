#pragma once

#include <cstddef>

// A large block of address space from the system, zero on first touch. Pages cost memory only once they
// are written, so a buffer sized for its largest setting costs what its current setting uses. Null
// (with data() null) when the system refuses the reservation.
class ReservedMemory {
public:
    explicit ReservedMemory(size_t bytes);
    ~ReservedMemory();
    ReservedMemory(const ReservedMemory&) = delete;
    ReservedMemory& operator=(const ReservedMemory&) = delete;

    void* data() const { return block; }
    size_t size() const { return bytes; }

    // Makes the pages of [offset, offset + length) resident and writable without changing their contents
    // (one atomic add of 0 per page), so that a later access on a real-time thread takes no page fault.
    void prefault(size_t offset, size_t length);

private:
    void* block = nullptr;
    size_t bytes = 0;
};
