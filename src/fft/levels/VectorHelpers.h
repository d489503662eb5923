#pragma once

// Zero, copy, multiply and scale helpers shared by the level translation units. Everything here has
// internal linkage: each level compiles its own copy with its own instruction-set flags, so no level can
// end up running another level's instructions through a shared inline definition.

#include <immintrin.h>

#include <cstring>

#include "fft/FftStatus.h"

namespace {

inline float loadFloat(const float* p) {
    float v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void storeFloat(float* p, float v) {
    std::memcpy(p, &v, sizeof v);
}

// Floats are read and written through memcpy: the scale and multiply steps accept any byte address.
inline void multiplyOneByOne(float factor, float* data, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        storeFloat(data + i, loadFloat(data + i) * factor);
    }
}

// n floats through a byte-zeroing routine; a count above a quarter of the int32 range is cleared in
// pieces whose byte count fits.
template <typename ZeroBytes>
FftStatus zeroFloatsWith(float* data, int32_t n, ZeroBytes zeroBytes) {
    if (data == nullptr) {
        return kFftNullPointer;
    }
    if (n <= 0) {
        return kFftBadLength;
    }
    constexpr int32_t kChunk = 1 << 28;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(data);
    for (int64_t done = 0; done < n; done += kChunk) {
        const int32_t count = static_cast<int32_t>(n - done < kChunk ? n - done : kChunk);
        zeroBytes(bytes + 4 * done, 4 * count);
    }
    return kFftOk;
}

template <typename CopyBytes>
FftStatus copyBytesWith(const uint8_t* src, uint8_t* dst, int32_t n, CopyBytes copyBytes) {
    if (src == nullptr || dst == nullptr) {
        return kFftNullPointer;
    }
    if (n <= 0) {
        return kFftBadLength;
    }
    copyBytes(src, dst, n);
    return kFftOk;
}

// The 128-bit multiply step: scalar below 11 floats; otherwise aligned to 16 bytes first (an address
// that is not even a multiple of 4 runs unaligned from the start), 8 floats per step with a
// non-temporal prefetch 64 bytes ahead once the vector part exceeds kPrefetchAbove floats, then the
// last n mod 8 one by one.
template <int32_t kPrefetchAbove>
void multiplyFloats128(float factor, float* data, int32_t n) {
    const __m128 f = _mm_set1_ps(factor);
    if (n < 11) {
        multiplyOneByOne(factor, data, n);
        return;
    }
    const uintptr_t address = reinterpret_cast<uintptr_t>(data);
    const bool aligned = (address & 3) == 0;
    if (aligned) {
        const int32_t head = static_cast<int32_t>((0 - (address >> 2)) & 3);
        multiplyOneByOne(factor, data, head);
        data += head;
        n -= head;
    }
    const int32_t m = n & ~7;
    const bool prefetch = m > kPrefetchAbove;
    for (int32_t i = 0; i < m; i += 8) {
        if (prefetch) {
            _mm_prefetch(reinterpret_cast<const char*>(data + i) + 64, _MM_HINT_NTA);
        }
        if (aligned) {
            _mm_store_ps(data + i, _mm_mul_ps(_mm_load_ps(data + i), f));
            _mm_store_ps(data + i + 4, _mm_mul_ps(_mm_load_ps(data + i + 4), f));
        } else {
            _mm_storeu_ps(data + i, _mm_mul_ps(_mm_loadu_ps(data + i), f));
            _mm_storeu_ps(data + i + 4, _mm_mul_ps(_mm_loadu_ps(data + i + 4), f));
        }
    }
    multiplyOneByOne(factor, data + m, n - m);
}

// The scale contract shared by every level: one rounded multiplication per value, so all levels give
// the same bits.
template <typename ZeroFloats, typename Multiply>
FftStatus scaleWith(float factor, float* data, int32_t count, ZeroFloats zeroFloats, Multiply multiply) {
    if (data == nullptr) {
        return kFftNullPointer;
    }
    if (count <= 0) {
        return kFftBadLength;
    }
    if (factor == 1.0f) {
        return kFftOk;
    }
    if (factor == 0.0f) {
        return zeroFloats(data, count);
    }
    multiply(factor, data, count);
    return kFftOk;
}

#ifdef __AVX__
// The 256-bit multiply loop of the Avx levels: scalar for short blocks and for addresses that are not a
// multiple of 4; otherwise a scalar head up to the next 32-byte boundary, 16 floats per step, then the
// tail in fours and ones.
inline void multiplyFloats256(__m256 f, float factor, float* data, int32_t count) {
    if (count < 16) {
        multiplyOneByOne(factor, data, count);
        return;
    }
    const int32_t a = static_cast<int32_t>(reinterpret_cast<uintptr_t>(data) & 31);
    if (a % 4 != 0) {
        multiplyOneByOne(factor, data, count);
        return;
    }
    const int32_t head = a == 0 ? 0 : (32 - a) / 4;
    if (count < head + 16) {
        multiplyOneByOne(factor, data, count);
        return;
    }
    multiplyOneByOne(factor, data, head);
    data += head;
    count -= head;
    const int32_t body = count - count % 16;
    for (int32_t i = 0; i < body; i += 16) {
        _mm256_storeu_ps(data + i, _mm256_mul_ps(_mm256_loadu_ps(data + i), f));
        _mm256_storeu_ps(data + i + 8, _mm256_mul_ps(_mm256_loadu_ps(data + i + 8), f));
    }
    const int32_t tail = count - body;
    const int32_t fours = body + 4 * (tail / 4);
    for (int32_t i = body; i < fours; i += 4) {
        _mm_storeu_ps(data + i, _mm_mul_ps(_mm_loadu_ps(data + i), _mm256_castps256_ps128(f)));
    }
    multiplyOneByOne(factor, data + fours, count - fours);
    _mm256_zeroupper();
}
#endif

}  // namespace
