#pragma once

#include <cstddef>
#include <new>

// Gives T class-specific new and delete on 64-byte aligned blocks, so that the inline buffers of the large
// long-lived objects start on a cache line.
template <typename T>
struct AlignedNew {
    static constexpr std::size_t kAlignment = 64;

    static void* operator new(std::size_t size) { return ::operator new(size, std::align_val_t{kAlignment}); }
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
        return ::operator new(size, std::align_val_t{kAlignment}, std::nothrow);
    }
    static void operator delete(void* block) noexcept { ::operator delete(block, std::align_val_t{kAlignment}); }
    // Frees the block when a constructor run after the nothrow new throws.
    static void operator delete(void* block, const std::nothrow_t&) noexcept {
        ::operator delete(block, std::align_val_t{kAlignment});
    }
};
