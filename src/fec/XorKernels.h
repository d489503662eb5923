#pragma once

#include <cstdint>

namespace fec {

// The byte operations of every decoding step. No pointer needs any alignment; a count of 0 or less
// touches nothing. Unless stated otherwise a destination must not overlap its sources.
struct XorKernels {
  const char* name;
  // dst ^= src
  void (*xorInto)(uint8_t* dst, const uint8_t* src, int32_t count);
  // dst = a ^ b (dst is not read)
  void (*xorPairInto)(uint8_t* dst, const uint8_t* a, const uint8_t* b, int32_t count);
  // dst ^= a ^ b, in one pass over dst
  void (*xorTwoInto)(uint8_t* dst, const uint8_t* a, const uint8_t* b, int32_t count);
  // dst ^= sources[0] ^ ... ^ sources[sourceCount - 1], in one pass over dst
  void (*xorManyInto)(uint8_t* dst, const uint8_t* const* sources, int32_t sourceCount, int32_t count);
  // Exchanges the contents of two ranges that do not overlap.
  void (*swapBytes)(uint8_t* a, uint8_t* b, int32_t count);
  // Window combinations: reads entries 1, 2, 4 and 8 of a 16-entry table and writes the other
  // eleven non-zero entries, entry e being the XOR of the single entries whose bits are set in e.
  void (*fillWindowCombinations)(uint8_t* const* entries, int32_t count);
};

// Plain C++ forms for any x86-64 processor.
const XorKernels& portableXorKernels();

// The AVX2 forms, or null when the processor or the operating system does not allow AVX2.
const XorKernels* avx2XorKernels();

// The forms the decoder uses, chosen once from the processor's features.
const XorKernels& activeXorKernels();

}  // namespace fec
