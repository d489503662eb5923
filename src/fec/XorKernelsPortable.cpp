/*
 * Implements the byte kernels with 64-bit words and publishes them as one function table. Each
 * kernel walks its range from the front in the widest step it has, then finishes the remainder
 * byte by byte with the same formula, so the result does not depend on the length. The AVX2
 * kernels also call these functions directly for short ranges.
 */
#include <cstring>

#include "fec/XorKernels.h"
#include "fec/XorKernelsPortable.h"

namespace fec {

namespace {

// Going through memcpy allows any address and avoids aliasing trouble. Byte order does not matter,
// because words are only XORed or moved and then stored the same way.
inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, sizeof v); }

}  // namespace

namespace portable {

// With count 13, one word covers bytes 0 to 7 and the byte loop does 8 to 12. A count of 0 or less
// enters neither loop.
void xorInto(uint8_t* dst, const uint8_t* src, int32_t count) {
  int32_t i = 0;
  for (; i + 8 <= count; i += 8) store64(dst + i, load64(dst + i) ^ load64(src + i));
  for (; i < count; ++i) dst[i] ^= src[i];
}

void xorPairInto(uint8_t* dst, const uint8_t* a, const uint8_t* b, int32_t count) {
  int32_t i = 0;
  for (; i + 8 <= count; i += 8) store64(dst + i, load64(a + i) ^ load64(b + i));
  for (; i < count; ++i) dst[i] = static_cast<uint8_t>(a[i] ^ b[i]);
}

void xorTwoInto(uint8_t* dst, const uint8_t* a, const uint8_t* b, int32_t count) {
  int32_t i = 0;
  for (; i + 8 <= count; i += 8) store64(dst + i, load64(dst + i) ^ load64(a + i) ^ load64(b + i));
  for (; i < count; ++i) dst[i] ^= static_cast<uint8_t>(a[i] ^ b[i]);
}

void xorManyInto(uint8_t* dst, const uint8_t* const* sources, int32_t sourceCount, int32_t count) {
  if (sourceCount <= 0) return;
  int32_t i = 0;
  // Four accumulators keep 32 destination bytes in registers while all sources are folded in, so
  // dst is loaded and stored once per block. With count 45 this loop does 32 bytes, the next one 8
  // and the last one 5.
  for (; i + 32 <= count; i += 32) {
    uint64_t a0 = load64(dst + i), a1 = load64(dst + i + 8), a2 = load64(dst + i + 16), a3 = load64(dst + i + 24);
    for (int32_t s = 0; s < sourceCount; ++s) {
      const uint8_t* p = sources[s] + i;
      a0 ^= load64(p);
      a1 ^= load64(p + 8);
      a2 ^= load64(p + 16);
      a3 ^= load64(p + 24);
    }
    store64(dst + i, a0);
    store64(dst + i + 8, a1);
    store64(dst + i + 16, a2);
    store64(dst + i + 24, a3);
  }
  for (; i + 8 <= count; i += 8) {
    uint64_t a = load64(dst + i);
    for (int32_t s = 0; s < sourceCount; ++s) a ^= load64(sources[s] + i);
    store64(dst + i, a);
  }
  for (; i < count; ++i) {
    uint8_t a = dst[i];
    for (int32_t s = 0; s < sourceCount; ++s) a ^= sources[s][i];
    dst[i] = a;
  }
}

void swapBytes(uint8_t* a, uint8_t* b, int32_t count) {
  int32_t i = 0;
  for (; i + 8 <= count; i += 8) {
    // The old word of a must be held before the store overwrites it.
    const uint64_t x = load64(a + i);
    store64(a + i, load64(b + i));
    store64(b + i, x);
  }
  for (; i < count; ++i) {
    const uint8_t x = a[i];
    a[i] = b[i];
    b[i] = x;
  }
}

void fillWindowCombinations(uint8_t* const* e, int32_t count) {
  int32_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const uint64_t s1 = load64(e[1] + i), s2 = load64(e[2] + i), s4 = load64(e[4] + i), s8 = load64(e[8] + i);
    // Sharing 1^2 and 4^8 leaves one XOR for each other entry: 11 = 8+2+1 is s3 ^ s8, and 15 is s3
    // ^ s12.
    const uint64_t s3 = s1 ^ s2, s12 = s4 ^ s8;
    store64(e[3] + i, s3);
    store64(e[5] + i, s1 ^ s4);
    store64(e[6] + i, s2 ^ s4);
    store64(e[7] + i, s3 ^ s4);
    store64(e[9] + i, s1 ^ s8);
    store64(e[10] + i, s2 ^ s8);
    store64(e[11] + i, s3 ^ s8);
    store64(e[12] + i, s12);
    store64(e[13] + i, s1 ^ s12);
    store64(e[14] + i, s2 ^ s12);
    store64(e[15] + i, s3 ^ s12);
  }
  for (; i < count; ++i) {
    const uint8_t s1 = e[1][i], s2 = e[2][i], s4 = e[4][i], s8 = e[8][i];
    const uint8_t s3 = s1 ^ s2, s12 = s4 ^ s8;
    e[3][i] = s3;
    e[5][i] = s1 ^ s4;
    e[6][i] = s2 ^ s4;
    e[7][i] = s3 ^ s4;
    e[9][i] = s1 ^ s8;
    e[10][i] = s2 ^ s8;
    e[11][i] = s3 ^ s8;
    e[12][i] = s12;
    e[13][i] = s1 ^ s12;
    e[14][i] = s2 ^ s12;
    e[15][i] = s3 ^ s12;
  }
}

}  // namespace portable

namespace {

// The order must follow the fields of XorKernels. xorPairInto and xorTwoInto have the same
// signature, so exchanging them would still compile.
constexpr XorKernels kPortable{"portable",           portable::xorInto,     portable::xorPairInto,
                               portable::xorTwoInto, portable::xorManyInto, portable::swapBytes,
                               portable::fillWindowCombinations};

}  // namespace

const XorKernels& portableXorKernels() { return kPortable; }

}  // namespace fec
