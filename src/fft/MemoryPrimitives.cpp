/*
 * Clears and copies byte ranges and takes square roots, with variants for several processor
 * levels. The functions returning a status check pointers and counts, then hand over to the
 * unchecked fills and copies. The SSE variants first bring the destination to a 16-byte boundary,
 * then move whole blocks and leave the remainder to small helpers. For large sizes they derive a
 * cache size from the cpuid descriptors and may switch to non-temporal stores, which end with a
 * fence. The copies run in different directions and some rewrite bytes they have already stored,
 * so they give no guarantee for overlapping ranges.
 */
#include "fft/MemoryPrimitives.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "fft/CpuDispatch.h"
#include "platform/Cpu.h"

namespace {

// Descriptor byte, then the size as (code >> 4) * 2^(18 + (code & 15)); largest cache first.
constexpr uint8_t kCacheDescriptorSizes[] = {
    0xEC, 0xC3, 0xEB, 0x93, 0x4D, 0x16, 0xEA, 0x34, 0x4C, 0x34, 0xE4, 0x15, 0xDE, 0x15, 0x4B, 0x15, 0x47, 0x15,
    0x4E, 0x33, 0x4A, 0x33, 0xE3, 0x14, 0xDD, 0x14, 0xD8, 0x14, 0x49, 0x14, 0x29, 0x14, 0x46, 0x14, 0x48, 0x32,
    0xE2, 0x13, 0xDC, 0x13, 0xD7, 0x13, 0xD2, 0x13, 0x25, 0x13, 0x7D, 0x13, 0x85, 0x13, 0x45, 0x13, 0xD6, 0x12,
    0xD1, 0x12, 0x23, 0x12, 0x87, 0x12, 0x7C, 0x12, 0x78, 0x12, 0x84, 0x12, 0x44, 0x12, 0xD0, 0x11, 0x22, 0x11,
    0x7B, 0x11, 0x80, 0x11, 0x86, 0x11, 0x3E, 0x11, 0x7F, 0x11, 0x83, 0x11, 0x43, 0x11, 0x00,
};
// The lookup steps two bytes at a time and stops only at a zero descriptor, so a lost byte would
// shift the pairs and could carry it past the end.
static_assert(sizeof(kCacheDescriptorSizes) == 43 * 2 + 1, "43 entries and the end mark");

// Both limits are byte counts, and at or below them the cpuid query is skipped altogether. The
// SSE4.2 copy uses a limit of its own.
constexpr int32_t kStreamZeroAbove = 524288;
constexpr int32_t kStreamCopyAbove = 131072;

void zeroSmall(uint8_t* dst, int32_t n) {
    // 1 <= n < 16: two overlapping stores cover the range.
    const uint64_t zero8 = 0;
    const uint32_t zero4 = 0;
    if (n >= 8) {
        std::memcpy(dst, &zero8, 8);
        // The second store ends exactly at n and may overlap the first. For n = 13 the stores
        // cover bytes 0 to 7 and 5 to 12.
        std::memcpy(dst + n - 8, &zero8, 8);
    } else if (n >= 4) {
        std::memcpy(dst, &zero4, 4);
        std::memcpy(dst + n - 4, &zero4, 4);
    } else {
        for (int32_t i = 0; i < n; ++i) {
            dst[i] = 0;
        }
    }
}

// Stores the last four bytes first, then walks down in words aligned in dst, and closes with the
// first four bytes if a gap is left. For n = 10 and dst one past a multiple of 4, the stores start
// at offsets 6, 3 and 0.
void copySmall(const uint8_t* src, uint8_t* dst, int32_t n) {
    // 1 <= n < 64.
    if (n < 4) {
        for (int32_t i = n - 1; i >= 0; --i) {
            dst[i] = src[i];
        }
        return;
    }
    uint32_t word;
    std::memcpy(&word, src + n - 4, 4);
    std::memcpy(dst + n - 4, &word, 4);
    // The misalignment of the end address. Taking it off n makes dst + offset a multiple of 4,
    // while the up to three bytes above that are already covered by the tail store.
    const int32_t e = static_cast<int32_t>((reinterpret_cast<uintptr_t>(dst) + n) % 4);
    int32_t offset = n - e - 4;
    for (; offset >= 0; offset -= 4) {
        std::memcpy(&word, src + offset, 4);
        std::memcpy(dst + offset, &word, 4);
    }
    // After the loop offset + 4 is the number of leading bytes not yet written, 0 to 3. Since n is
    // at least 4 here, a whole word at the start stays inside the range.
    if (offset + 4 > 0) {
        std::memcpy(&word, src, 4);
        std::memcpy(dst, &word, 4);
    }
}

// 1 <= n < 64 by its bits: 32, 16, 8 and 4 bytes, then the last 1 to 3 bytes one at a time from the end.
void copyByBits(const uint8_t* src, uint8_t* dst, int32_t n) {
    // Bytes copied so far, which is also the offset of the next unit. For n = 45 the units cover 0
    // to 31, 32 to 39 and 40 to 43, and the byte loop takes 44.
    int32_t done = 0;
    for (int32_t unit = 32; unit >= 4; unit /= 2) {
        if ((n & unit) != 0) {
            std::memcpy(dst + done, src + done, static_cast<size_t>(unit));
            done += unit;
        }
    }
    for (int32_t i = n - 1; i >= done; --i) {
        dst[i] = src[i];
    }
}

inline void move16(const uint8_t* src, uint8_t* dst) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
}

// The destination must lie on a 16-byte boundary, or the store faults. The source may have any
// alignment.
inline void move16Aligned(const uint8_t* src, uint8_t* dst) {
    _mm_store_si128(reinterpret_cast<__m128i*>(dst), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
}

// Passes of 64 bytes (four aligned 16-byte stores) while 64 bytes remain; advances the arguments.
void copyPasses64(const uint8_t*& src, uint8_t*& d, int32_t& n) {
    // The arguments are references, so the caller goes on with the advanced pointers and fewer
    // than 64 bytes left.
    for (; n >= 64; n -= 64, src += 64, d += 64) {
        for (int u = 0; u < 64; u += 16) {
            move16Aligned(src + u, d + u);
        }
    }
}

// Non-temporal 16-byte stores to an aligned destination while 16 bytes remain, then the fence; returns
// how many bytes were copied.
int32_t streamCopy16(const uint8_t* src, uint8_t* dst, int32_t n) {
    int32_t done = 0;
    for (; n - done >= 16; done += 16) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + done),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + done)));
    }
    // Non-temporal stores are weakly ordered. Without the fence, another thread could see a later
    // store, such as a ready flag, before the copied data.
    _mm_sfence();
    return done;
}

}  // namespace

// Returns the size of the largest listed cache in bytes, or 0 when it can't be told. The fills and
// copies take 0 as a reason to stay with ordinary stores.
int64_t cacheSizeFromDescriptorRegisters(bool genuineIntel, const uint32_t leaf2[4]) {
    if (!genuineIntel || (leaf2[0] & 0xFF) != 1) {
        return 0;
    }
    uint8_t bytes[16];
    int count = 0;
    for (int reg = 0; reg < 4; ++reg) {
        // A set top bit marks a register that holds no valid descriptors.
        if ((leaf2[reg] & 0x80000000u) != 0) {
            continue;
        }
        // The low byte of the first register is the count tested above, not a descriptor, so at
        // most 15 bytes are collected.
        for (int b = reg == 0 ? 1 : 0; b < 4; ++b) {
            bytes[count++] = static_cast<uint8_t>(leaf2[reg] >> (8 * b));
        }
    }
    // The table has to be the outer loop: it is sorted by falling size, so the first hit is the
    // largest cache whatever order the registers report. Zero bytes among the descriptors never
    // match, as a zero entry ends the scan.
    for (const uint8_t* entry = kCacheDescriptorSizes; entry[0] != 0; entry += 2) {
        for (int i = 0; i < count; ++i) {
            if (bytes[i] == entry[0]) {
                // The value is widened before the shift because the format allows shifts of up to
                // 33 bits.
                return int64_t{entry[1] >> 4} << (18 + (entry[1] & 15));
            }
        }
    }
    return 0;
}

// Nothing is remembered between calls: each one runs cpuid again, a slow serializing instruction,
// which is why callers test a size limit first.
int64_t cacheSizeFromDescriptors() {
    uint32_t leaf2[4];
    platform::cpuidQuery(leaf2, 2, 0);
    return cacheSizeFromDescriptorRegisters(cpuIsGenuineIntelFrom(&platform::cpuidQuery), leaf2);
}

uint8_t* fftZeroMemory_Generic(uint8_t* dst, int32_t n) {
    if (n < 1) {
        return dst;
    }
    uint8_t* p = dst;
    // Single bytes until p is a multiple of 4, at most three of them. The range may end in here.
    while ((reinterpret_cast<uintptr_t>(p) & 3) != 0) {
        *p++ = 0;
        if (--n == 0) {
            return dst;
        }
    }
    // Words clear the largest multiple of 32 and the tail of 0 to 31 bytes goes in pairs. With p
    // aligned and n = 39, words cover 0 to 31, pairs 32 to 37 and the last store byte 38.
    const int32_t tail = n % 32;
    const uint32_t zero = 0;
    for (int32_t i = 0; i < n - tail; i += 4) {
        std::memcpy(p + i, &zero, 4);
    }
    p += n - tail;
    for (int32_t i = 0; i + 1 < tail; i += 2) {
        p[i] = 0;
        p[i + 1] = 0;
    }
    if ((tail & 1) != 0) {
        p[tail - 1] = 0;
    }
    return dst;
}

uint8_t* fftZeroMemory_Sse2(uint8_t* dst, int32_t n) {
    uint8_t* p = dst;
    if (n >= 16) {
        // Distance to the next 16-byte boundary: an address ending in hex 5 gives 11. It is at
        // most 15 and n is at least 16, so the head never passes the end.
        const int32_t head = static_cast<int32_t>((16 - (reinterpret_cast<uintptr_t>(p) & 15)) & 15);
        if (head != 0) {
            zeroSmall(p, head);
            p += head;
            n -= head;
            if (n == 0) {
                return dst;
            }
        }
        const __m128i zero = _mm_setzero_si128();
        if (n >= 64) {
            const int64_t cache = n > kStreamZeroAbove ? cacheSizeFromDescriptors() : 0;
            // A fill at least as large as the cache would push out everything else in it, so it is
            // written past the cache instead.
            if (cache > 0 && n >= cache) {
                for (; n >= 16; n -= 16, p += 16) {
                    _mm_stream_si128(reinterpret_cast<__m128i*>(p), zero);
                }
                _mm_sfence();
            } else {
                for (; n >= 64; n -= 64, p += 64) {
                    _mm_store_si128(reinterpret_cast<__m128i*>(p), zero);
                    _mm_store_si128(reinterpret_cast<__m128i*>(p + 16), zero);
                    _mm_store_si128(reinterpret_cast<__m128i*>(p + 32), zero);
                    _mm_store_si128(reinterpret_cast<__m128i*>(p + 48), zero);
                }
            }
        }
        // Takes the up to three blocks left by the 64-byte loop, and all blocks when n was below
        // 64. After streaming nothing remains for it.
        for (; n >= 16; n -= 16, p += 16) {
            _mm_store_si128(reinterpret_cast<__m128i*>(p), zero);
        }
    }
    if (n > 0) {
        zeroSmall(p, n);
    }
    return dst;
}

uint8_t* fftCopyMemory_Sse2(const uint8_t* src, uint8_t* dst, int32_t n) {
    uint8_t* d = dst;
    if (n >= 64) {
        const int32_t head = static_cast<int32_t>((16 - (reinterpret_cast<uintptr_t>(d) & 15)) & 15);
        if (head != 0) {
            // Stores a full 16 bytes but advances only by head, so the next aligned store rewrites
            // the overlap. With head = 6, bytes 6 to 15 are written twice. This needs n >= 16,
            // which the test above ensures.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
            src += head;
            d += head;
            n -= head;
        }
        if (n >= 64) {
            const int64_t cache = n > kStreamCopyAbove ? cacheSizeFromDescriptors() : 0;
            // A copy brings both source and destination through the cache, so half its size is
            // already the limit.
            if (cache > 0 && n >= (cache >> 1)) {
                for (; n >= 16; n -= 16, src += 16, d += 16) {
                    _mm_stream_si128(reinterpret_cast<__m128i*>(d),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
                }
                _mm_sfence();
            } else {
                copyPasses64(src, d, n);
                for (; n >= 16; n -= 16, src += 16, d += 16) {
                    _mm_store_si128(reinterpret_cast<__m128i*>(d),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
                }
            }
        }
    }
    if (n > 0) {
        // Fewer than 64 bytes remain on every path, as copySmall requires. Taking off the head can
        // leave 49 to 63 bytes, which skip the block loops and arrive here whole.
        copySmall(src, d, n);
    }
    return dst;
}

double fftSqrtDouble_Generic(double x) {
    if (std::isnan(x)) {
        return x + x;  // quieted, payload kept
    }
    if (x == 0.0) {
        return x;  // keeps the sign of zero
    }
    // NaN and both zeros have been dealt with, so this catches the negative numbers, negative
    // infinity included.
    if (x < 0.0) {
        return 0.0 * std::numeric_limits<double>::infinity();  // default NaN, raises invalid
    }
    return std::sqrt(x);
}

double fftSqrtDouble_Sse2(double x) {
    return fftSqrtDouble_Generic(x);
}

FftStatus fftZeroBytes_Generic(uint8_t* dst, int32_t n) {
    // The pointer is tested before the count, so a null pointer with a count of 0 reports
    // kFftNullPointer.
    if (dst == nullptr) {
        return kFftNullPointer;
    }
    if (n <= 0) {
        return kFftBadLength;
    }
    fftZeroMemory_Generic(dst, n);
    return kFftOk;
}

FftStatus fftZeroFloats_Generic(float* data, int32_t n) {
    if (data == nullptr) {
        return kFftNullPointer;
    }
    if (n <= 0) {
        return kFftBadLength;
    }
    // A count above a quarter of the int32 range is cleared in pieces that fit the byte count.
    constexpr int32_t kChunk = 1 << 28;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(data);
    // A piece of 2^28 floats is 2^30 bytes, which fits an int32. The offset is 64-bit because 4 *
    // done may not fit. A count of 600000000 is cleared as two full pieces and one of 63129088
    // floats.
    for (int64_t done = 0; done < n; done += kChunk) {
        const int32_t count = static_cast<int32_t>(n - done < kChunk ? n - done : kChunk);
        fftZeroMemory_Generic(bytes + 4 * done, 4 * count);
    }
    return kFftOk;
}

FftStatus fftCopyBytes_Sse2(const uint8_t* src, uint8_t* dst, int32_t n) {
    if (src == nullptr || dst == nullptr) {
        return kFftNullPointer;
    }
    if (n <= 0) {
        return kFftBadLength;
    }
    fftCopyMemory_Sse2(src, dst, n);
    return kFftOk;
}

uint8_t* fftZeroMemory_Ssse3(uint8_t* dst, int32_t n) {
    return fftZeroMemory_Sse2(dst, n);
}

uint8_t* fftZeroMemory_Sse42(uint8_t* dst, int32_t n) {
    return fftZeroMemory_Sse2(dst, n);
}

double fftSqrtDouble_Ssse3(double x) {
    return fftSqrtDouble_Sse2(x);
}

double fftSqrtDouble_Sse42(double x) {
    return fftSqrtDouble_Sse2(x);
}

uint8_t* fftCopyMemory_Ssse3(const uint8_t* src, uint8_t* dst, int32_t n) {
    uint8_t* d = dst;
    if (n >= 16) {
        const int32_t head = static_cast<int32_t>((16 - (reinterpret_cast<uintptr_t>(d) & 15)) & 15);
        if (head != 0) {
            // Alignment starts from 16 bytes here, and copyByBits writes exactly head bytes, so
            // none is stored twice.
            copyByBits(src, d, head);
            src += head;
            d += head;
            n -= head;
        }
        if (n >= 128) {
            const int64_t cache = n > kStreamCopyAbove ? cacheSizeFromDescriptors() : 0;
            // Strictly greater, unlike the SSE2 and SSE4.2 copies: a length of exactly half the
            // cache still uses ordinary stores.
            if (cache > 0 && n > (cache >> 1)) {
                const int32_t done = streamCopy16(src, d, n);
                src += done;
                d += done;
                n -= done;
            } else {
                for (; n >= 128; n -= 128, src += 128, d += 128) {
                    for (int u = 0; u < 128; u += 16) {
                        move16Aligned(src + u, d + u);
                    }
                }
            }
        }
        // Takes the up to seven blocks left by the 128-byte loop. After streaming fewer than 16
        // bytes remain and it doesn't run.
        for (; n >= 16; n -= 16, src += 16, d += 16) {
            move16Aligned(src, d);
        }
    }
    if (n > 0) {
        copyByBits(src, d, n);
    }
    return dst;
}

uint8_t* fftCopyMemory_Sse42(const uint8_t* src, uint8_t* dst, int32_t n) {
    uint8_t* d = dst;
    if (n >= 64) {
        const int32_t head = static_cast<int32_t>((16 - (reinterpret_cast<uintptr_t>(d) & 15)) & 15);
        if (head != 0) {
            move16(src, d);
            src += head;
            d += head;
            n -= head;
        }
    }
    // Tested again because the head may have brought n down to as little as 49.
    if (n >= 64) {
        const int64_t cache = n >= 1048576 ? cacheSizeFromDescriptors() : 0;
        if (cache > 0 && n >= (cache >> 1)) {
            const int32_t done = streamCopy16(src, d, n);
            src += done;
            d += done;
            n -= done;
        } else {
            // Both aligned: the direction follows the page offsets, so that a store never lands on the
            // page offset of a load just ahead of it.
            const int32_t diff = static_cast<int32_t>(reinterpret_cast<uintptr_t>(src) % 4096) -
                                 static_cast<int32_t>(reinterpret_cast<uintptr_t>(d) % 4096);
            const bool aligned = (reinterpret_cast<uintptr_t>(src) & 15) == 0;
            // The second bound is the first one wrapped around a page, as -3936 is 160 - 4096.
            // Source offset 16 and destination offset 4080 give -4064, a source really 32 bytes
            // ahead, so the copy runs forward. A difference of 0 or 512 with an aligned source
            // runs backward.
            if (aligned && !((diff >= 1 && diff <= 160) || diff < -3936)) {
                const int32_t rest = n % 64;
                if (rest != 0) {
                    // The odd bytes at the end go first, so the rest is a multiple of 64 and the
                    // loop ends exactly at 0. For n = 200, bytes 192 to 199 are copied here, then
                    // the blocks at 128, 64 and 0.
                    copyByBits(src + n - rest, d + n - rest, rest);
                }
                for (int32_t at = n - rest - 64; at >= 0; at -= 64) {
                    for (int u = 48; u >= 0; u -= 16) {
                        move16Aligned(src + at + u, d + at + u);
                    }
                }
                return dst;
            }
            copyPasses64(src, d, n);
        }
    }
    // Short calls come straight here. Otherwise this finishes the under 64 bytes left by the
    // passes or the under 16 left by streaming.
    if (n > 0) {
        copyByBits(src, d, n);
    }
    return dst;
}
