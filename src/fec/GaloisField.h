#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace fec {

// GF(256) of the erasure code: the byte values, XOR as addition, products modulo
// x^8 + x^7 + x^2 + x + 1. The element 2 generates the multiplicative group.
inline constexpr unsigned kFieldPolynomial = 0x187;

// The process-wide tables. They live in static storage and are filled once, so building them can
// neither fail nor race, and nothing has to release them.
struct Gf256Tables {
  std::array<uint8_t, 65536> mul;     // a * b at a * 256 + b
  std::array<uint8_t, 65536> div;     // b / a at a * 256 + b: the row is the divisor; row 0 and column 0 hold 0
  std::array<uint8_t, 511> exp;       // 2^n for n = 0 .. 510
  std::array<uint16_t, 256> log;      // log of 1 is stored as 255; entry 0 is never used
  std::array<uint8_t, 256> inverse;   // 1 / v, and 0 for 0
  std::array<uint8_t, 256> weight;    // one bits of the element's 8 x 8 bit matrix
};

// Fills the tables on the first call (safe from any thread) and returns them.
const Gf256Tables& initGf256Tables();

inline const uint8_t* gfMulTable() { return initGf256Tables().mul.data(); }
inline const uint8_t* gfDivTable() { return initGf256Tables().div.data(); }
inline const uint8_t* gfInverseTable() { return initGf256Tables().inverse.data(); }

// The eight bit rows y * 2^b (b = 0..7) of an element: bit s of row b set means that source
// sub-block s is XORed into target sub-block b when the element acts on a block.
std::array<uint8_t, 8> elementBitRows(uint8_t y);

// Number of one bits of the element's bit matrix (1 -> 8, 2 -> 11, 3 -> 17).
int elementWeight(uint8_t y);

}  // namespace fec
