/*
 * Builds the field tables in dependency order: powers and logarithms, then products and quotients,
 * then the inverses and weights read from those. The lookups below go through the same one-time
 * fill, so callers need no set-up call first.
 */
#include "fec/GaloisField.h"

#include <bit>

namespace fec {

namespace {

void fillTables(Gf256Tables& t) {
  unsigned v = 1;
  for (int n = 0; n < 255; ++n) {
    t.exp[n] = static_cast<uint8_t>(v);
    // The second copy spares the product loops a reduction of exponents modulo 255.
    t.exp[n + 255] = static_cast<uint8_t>(v);
    v <<= 1;
    // Doubling 0x80 gives 0x100, which reduces to 0x87.
    if (v & 0x100u) v ^= kFieldPolynomial;
  }
  // The loop stops at 509, but 1 * 1 reads exp[255 + 255].
  t.exp[510] = 1;
  t.log[0] = 0;
  // Exponents run 1..255 so that every sum of two logarithms stays inside exp[2..510].
  for (int n = 1; n <= 255; ++n) t.log[t.exp[n]] = static_cast<uint16_t>(n);

  for (int b = 0; b < 256; ++b) {
    t.mul[b] = 0;
    t.div[b] = 0;
  }
  for (int a = 1; a < 256; ++a) {
    const unsigned la = t.log[a];
    // Dividing by a adds 255 - log a, since 2^255 = 1: 4 / 2 reads exp[2 + 254], which is 2.
    const unsigned ra = 255u - la;
    uint8_t* mulRow = &t.mul[static_cast<size_t>(a) * 256];
    uint8_t* divRow = &t.div[static_cast<size_t>(a) * 256];
    mulRow[0] = 0;
    divRow[0] = 0;
    for (int b = 1; b < 256; ++b) {
      const unsigned lb = t.log[b];
      mulRow[b] = t.exp[lb + la];
      divRow[b] = t.exp[lb + ra];
    }
  }
  t.inverse[0] = 0;
  for (int a = 1; a < 256; ++a) t.inverse[a] = t.div[static_cast<size_t>(a) * 256 + 1];

  const uint8_t* doubling = &t.mul[2 * 256];
  for (int y = 0; y < 256; ++y) {
    unsigned row = static_cast<unsigned>(y);
    int ones = 0;
    for (int b = 0; b < 8; ++b) {
      // For y = 2, seven rows have one bit and the last, 0x87, has four: 11.
      ones += std::popcount(row);
      row = doubling[row];
    }
    t.weight[y] = static_cast<uint8_t>(ones);
  }
}

}  // namespace

const Gf256Tables& initGf256Tables() {
  // The storage is zero-initialised static data; the function-local static makes the one fill
  // happen before any caller sees the tables.
  static Gf256Tables storage;
  static const Gf256Tables* const built = [] {
    fillTables(storage);
    return &storage;
  }();
  return *built;
}

std::array<uint8_t, 8> elementBitRows(uint8_t y) {
  const uint8_t* doubling = gfMulTable() + 2 * 256;
  std::array<uint8_t, 8> rows{};
  rows[0] = y;
  for (int b = 1; b < 8; ++b) rows[b] = doubling[rows[b - 1]];
  return rows;
}

int elementWeight(uint8_t y) { return initGf256Tables().weight[y]; }

}  // namespace fec
