#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace mpx {

// A fixed-size, zero-filled, 64-byte aligned array owned by its signal block. Allocated once at
// construction (a failure throws there, before the block is shared); never resized.
template <typename T>
class AlignedArray {
public:
    AlignedArray() = default;
    explicit AlignedArray(size_t count) { allocate(count); }
    ~AlignedArray() { std::free(data_); }
    AlignedArray(const AlignedArray&) = delete;
    AlignedArray& operator=(const AlignedArray&) = delete;

    void allocate(size_t count) {
        std::free(data_);
        data_ = nullptr;
        size_ = 0;
        const size_t bytes = ((count * sizeof(T) + 63) / 64) * 64;
        void* p = std::aligned_alloc(64, bytes == 0 ? 64 : bytes);
        if (p == nullptr) {
            throw std::bad_alloc();
        }
        std::memset(p, 0, bytes == 0 ? 64 : bytes);
        data_ = static_cast<T*>(p);
        size_ = count;
    }

    T* data() { return data_; }
    const T* data() const { return data_; }
    size_t size() const { return size_; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }

private:
    T* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace mpx
