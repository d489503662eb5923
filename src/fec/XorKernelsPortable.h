#pragma once

#include <cstdint>

// The plain C++ kernels by name, for the AVX2 kernels to hand over ranges shorter than one vector.
// They are ordinary functions built without AVX2 in their own file: nothing here may become inline or
// a template, or a copy built for AVX2 could be the one the linker keeps for every caller.

namespace fec::portable {

void xorInto(uint8_t* dst, const uint8_t* src, int32_t count);
void xorPairInto(uint8_t* dst, const uint8_t* a, const uint8_t* b, int32_t count);
void xorTwoInto(uint8_t* dst, const uint8_t* a, const uint8_t* b, int32_t count);
void xorManyInto(uint8_t* dst, const uint8_t* const* sources, int32_t sourceCount, int32_t count);
void swapBytes(uint8_t* a, uint8_t* b, int32_t count);
void fillWindowCombinations(uint8_t* const* entries, int32_t count);

}  // namespace fec::portable
