// Memory primitives of the Avx and Avx2 levels. Compiled for the baseline with per-function AVX targets,
// and only ever called on processors with AVX.

#include <immintrin.h>

#include <cstring>

#include "fft/CpuDispatch.h"
#include "fft/MemoryPrimitives.h"

// The 256-bit intrinsics compile only in functions that carry this attribute, since the rest of
// the file is built for the baseline.
#define FFT_AVX __attribute__((target("avx")))

namespace {

// Inclusive: clearing exactly 32768 bytes still takes the vector loop. The copy limit below is
// exclusive, so fftCopyBlock_Avx2 already leaves the vector path at that size.
constexpr int32_t kVectorZeroLimit = 32768;
constexpr int32_t kVectorCopyLimit = 32768;
constexpr int32_t kBackwardFrom = 16384;
constexpr int32_t kStreamBlockAbove = 4194304;

FFT_AVX inline void move32(const uint8_t* src, uint8_t* dst) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)));
}

FFT_AVX inline void move16Avx(const uint8_t* src, uint8_t* dst) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
}

// n < 256 by the bits of n from high to low; bit 7 loads all four 32-byte units before storing.
FFT_AVX void copyBits(const uint8_t* src, uint8_t* dst, int32_t n) {
    if ((n & 128) != 0) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 64));
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 96));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), b);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 64), c);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 96), d);
        src += 128;
        dst += 128;
    }
    // n = 100 has the bits 64, 32 and 4, so three 32-byte moves and one of 4 bytes cover it
    // exactly. Bits from 256 up are ignored, hence the limit on n.
    for (int32_t unit = 64; unit >= 32; unit /= 2) {
        if ((n & unit) != 0) {
            for (int32_t u = 0; u < unit; u += 32) {
                move32(src + u, dst + u);
            }
            src += unit;
            dst += unit;
        }
    }
    if ((n & 16) != 0) {
        move16Avx(src, dst);
        src += 16;
        dst += 16;
    }
    for (int32_t unit = 8; unit >= 1; unit /= 2) {
        if ((n & unit) != 0) {
            std::memcpy(dst, src, static_cast<size_t>(unit));
            src += unit;
            dst += unit;
        }
    }
}

// Works through the bits of n as copyBits does and has the same limit, n < 256.
FFT_AVX void zeroBits(uint8_t* dst, int32_t n) {
    const __m256i zero = _mm256_setzero_si256();
    for (int32_t unit = 128; unit >= 32; unit /= 2) {
        if ((n & unit) != 0) {
            for (int32_t u = 0; u < unit; u += 32) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + u), zero);
            }
            dst += unit;
        }
    }
    if ((n & 16) != 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_setzero_si128());
        dst += 16;
    }
    for (int32_t unit = 8; unit >= 1; unit /= 2) {
        if ((n & unit) != 0) {
            std::memset(dst, 0, static_cast<size_t>(unit));
            dst += unit;
        }
    }
}

}  // namespace

FFT_AVX uint8_t* fftZeroMemoryVector_Avx(uint8_t* dst, int32_t n) {
    uint8_t* d = dst;
    if (n >= 256) {
        const __m256i zero = _mm256_setzero_si256();
        const int32_t misalign = static_cast<int32_t>(reinterpret_cast<uintptr_t>(d) & 31);
        if (misalign != 0) {
            // This store covers 32 bytes, but d advances only to the next 32-byte boundary, so
            // some bytes are cleared twice; n >= 256 keeps it inside the block. With n = 256 and
            // misalign = 1, 225 bytes remain: the loop is skipped and zeroBits clears 128 + 64 +
            // 32 + 1.
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), zero);
            d += 32 - misalign;
            n -= 32 - misalign;
        }
        for (; n >= 256; n -= 256, d += 256) {
            for (int u = 0; u < 256; u += 32) {
                _mm256_store_si256(reinterpret_cast<__m256i*>(d + u), zero);
            }
        }
    }
    zeroBits(d, n);
    // Clears the upper register halves, so that SSE code run afterwards pays no transition
    // penalty.
    _mm256_zeroupper();
    return dst;
}

void fftZeroMemoryString_Avx(uint8_t* dst, int32_t n) {
    // The instruction counts in the full 64-bit register, so n is widened first and must not be
    // negative. It changes pointer and count, which is why both are in-out operands.
    size_t count = static_cast<size_t>(n);
    __asm__ volatile("rep stosb" : "+D"(dst), "+c"(count) : "a"(0) : "memory");
}

uint8_t* fftZeroMemory_Avx(uint8_t* dst, int32_t n) {
    if (n <= kVectorZeroLimit) {
        return fftZeroMemoryVector_Avx(dst, n);
    }
    fftZeroMemoryString_Avx(dst, n);
    return dst;
}

// Aligns the destination, then picks one of three bulk loops by the remaining size and the
// source's alignment. copyBits finishes what is left, which is under 256 bytes on every path.
FFT_AVX uint8_t* fftCopyMemoryVector_Avx(const uint8_t* src, uint8_t* dst, int32_t n) {
    uint8_t* d = dst;
    if (n >= 256) {
        const int32_t misalign = static_cast<int32_t>(reinterpret_cast<uintptr_t>(d) & 31);
        if (misalign != 0) {
            move32(src, d);
            src += 32 - misalign;
            d += 32 - misalign;
            n -= 32 - misalign;
        }
        if (n >= kBackwardFrom) {
            // Backward: the last 64 bytes first when n is not a multiple of 64, then 64-byte blocks from the
            // end down (rewriting some of those bytes with the same values).
            if (n % 64 != 0) {
                // With n = 20000 these moves write bytes 19936 to 19999, n drops to 19968 and the
                // loop below starts at 19904.
                move32(src + n - 64, d + n - 64);
                move32(src + n - 32, d + n - 32);
                n -= n % 64;
            }
            for (int32_t at = n - 64; at >= 0; at -= 64) {
                for (int u = 48; u >= 0; u -= 16) {
                    _mm_store_si128(reinterpret_cast<__m128i*>(d + at + u),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at + u)));
                }
            }
            // Nothing is left, so copyBits must find no bit set.
            n = 0;
        } else if ((reinterpret_cast<uintptr_t>(src) & 15) == 0) {
            // The alignment test sees src after the head step, which moves both pointers. This
            // loop leaves up to 255 bytes, the 64-byte loop below up to 63.
            for (; n >= 256; n -= 256, src += 256, d += 256) {
                for (int u = 0; u < 256; u += 32) {
                    _mm256_store_si256(reinterpret_cast<__m256i*>(d + u),
                                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + u)));
                }
            }
        } else {
            for (; n >= 64; n -= 64, src += 64, d += 64) {
                for (int u = 0; u < 64; u += 16) {
                    _mm_store_si128(reinterpret_cast<__m128i*>(d + u),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + u)));
                }
            }
        }
    }
    copyBits(src, d, n);
    _mm256_zeroupper();
    return dst;
}

void fftCopyMemoryString_Avx(const uint8_t* src, uint8_t* dst, int32_t n) {
    size_t count = static_cast<size_t>(n);
    __asm__ volatile("rep movsb" : "+D"(dst), "+S"(src), "+c"(count) : : "memory");
}

double fftSqrtDouble_Avx(double x) {
    return fftSqrtDouble_Sse2(x);
}

// The Avx2 level uses the Avx routines under its own names.
uint8_t* fftZeroMemory_Avx2(uint8_t* dst, int32_t n) {
    return fftZeroMemory_Avx(dst, n);
}
uint8_t* fftZeroMemoryVector_Avx2(uint8_t* dst, int32_t n) {
    return fftZeroMemoryVector_Avx(dst, n);
}
void fftZeroMemoryString_Avx2(uint8_t* dst, int32_t n) {
    fftZeroMemoryString_Avx(dst, n);
}
uint8_t* fftCopyMemoryVector_Avx2(const uint8_t* src, uint8_t* dst, int32_t n) {
    return fftCopyMemoryVector_Avx(src, dst, n);
}
void fftCopyMemoryString_Avx2(const uint8_t* src, uint8_t* dst, int32_t n) {
    fftCopyMemoryString_Avx(src, dst, n);
}
double fftSqrtDouble_Avx2(double x) {
    return fftSqrtDouble_Sse2(x);
}

// Each step fills one 64-byte line of the destination. The stores are weakly ordered and no fence
// is issued here, so the caller has to issue one afterwards.
FFT_AVX void fftCopyBlockStreaming_Avx2(const uint8_t* src, uint8_t* dst, int32_t m) {
    for (int32_t at = 0; at < m; at += 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + at));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + at + 32));
        _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + at), a);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + at + 32), b);
    }
}

// With m a multiple of 64 the last step lands on offset 0. The stores need dst on a 32-byte
// boundary, while src may have any alignment.
FFT_AVX void fftCopyBlockBackward_Avx2(const uint8_t* src, uint8_t* dst, int32_t m) {
    for (int32_t at = m - 64; at >= 0; at -= 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + at));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + at + 32));
        _mm256_store_si256(reinterpret_cast<__m256i*>(dst + at), a);
        _mm256_store_si256(reinterpret_cast<__m256i*>(dst + at + 32), b);
    }
}

FFT_AVX uint8_t* fftCopyBlock_Avx2(const uint8_t* src, uint8_t* dst, int32_t n) {
    if (n < kVectorCopyLimit) {
        return fftCopyMemoryVector_Avx(src, dst, n);
    }
    int32_t cache = 0;
    // The cache size is queried only above 4 MiB, and a failed query rules streaming out. With a
    // 16 MiB cache, a block of 6 MiB goes on to the copies below and one of 8 MiB is streamed.
    if (n > kStreamBlockAbove && cpuGetLargestCacheSize(&cache) == 0 && n >= cache / 2) {
        // Streaming: align the destination to 64, then non-temporal 32-byte stores, then the rest.
        uint8_t* d = dst;
        // The outer mask turns 64 into 0 for an aligned destination; an address 16 past a boundary
        // gives 48.
        const int32_t head = static_cast<int32_t>((64 - (reinterpret_cast<uintptr_t>(d) & 63)) & 63);
        if (head != 0) {
            fftCopyMemoryVector_Avx(src, d, head);
            src += head;
            d += head;
            n -= head;
        }
        const int32_t bulk = n - n % 64;
        if (bulk > 0) {
            fftCopyBlockStreaming_Avx2(src, d, bulk);
        }
        if (n > bulk) {
            fftCopyMemoryVector_Avx(src + bulk, d + bulk, n - bulk);
        }
        // Orders the non-temporal stores before any later store, so a thread that is told the copy
        // is done also sees its data.
        _mm_sfence();
        _mm256_zeroupper();
        return dst;
    }
    // Page offsets of 100 for dst and 20 for src give p = 80 and the backward copy. A negative p,
    // where the source's offset is the higher one, takes the string copy.
    const int32_t p = static_cast<int32_t>(reinterpret_cast<uintptr_t>(dst) % 4096) -
                      static_cast<int32_t>(reinterpret_cast<uintptr_t>(src) % 4096);
    if (p < 0 || p >= 160) {
        fftCopyMemoryString_Avx(src, dst, n);
        return dst;
    }
    // The destination's page offset lies just above the source's: backward, so that no store aliases a
    // load that is about to come.
    const int32_t end = static_cast<int32_t>((reinterpret_cast<uintptr_t>(dst) + static_cast<uintptr_t>(n)) % 64);
    // Copying the last end bytes first puts the end of the rest on a 64-byte boundary. With dst 16
    // past a boundary and n = 40000, end is 16 and 39984 bytes remain.
    if (end != 0) {
        fftCopyMemoryVector_Avx(src + n - end, dst + n - end, end);
        n -= end;
    }
    // Blocks are counted from the aligned end, so the odd bytes fall at the start. In that example
    // head is 48, dst + 48 is 64-byte aligned as the stores need, and the loop moves 39936 bytes.
    const int32_t head = n % 64;
    if (n - head > 0) {
        fftCopyBlockBackward_Avx2(src + head, dst + head, n - head);
    }
    if (head != 0) {
        fftCopyMemoryVector_Avx(src, dst, head);
    }
    _mm256_zeroupper();
    return dst;
}
