#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "fec/ErasureTypes.h"

namespace fec {

// Row value of recovery index r + 1, for every m. The order (ascending weight of the element in
// column 0 of a generated row, ties as listed) is part of the code and follows no formula.
extern const std::array<uint8_t, 254> cauchyRowValues;

// Lists m = 7..254 of column values y(m, 1) .. y(m, 255 - m), back to back.
inline constexpr int kCauchyColumnValuesBytes = 30876;
constexpr int cauchyColumnListStart(int m) { return (m - 7) * (504 - m) / 2; }

// The column lists, derived on first use from the column-weight rule.
const uint8_t* cauchyColumnValues();

// For m = 2..6: the row factors f(m, 1..m-1), the column values y(m, 0..255-m) and the matrix of
// m - 1 rows of 256 - m elements f * y / (x ^ y). Null for any other m.
const uint8_t* fixedRowFactors(int m);
const uint8_t* fixedColumnValues(int m);
const uint8_t* fixedDecodingMatrix(int m);

// Column weight of column value y for m >= 7: the element weights of y / (x ^ y) over the m - 1
// stored rows. Exposed for tests of the column order.
int generatedColumnWeight(int m, uint8_t y);

struct DecodingMatrix {
  const uint8_t* matrix = nullptr;  // element of recovery index i >= 1, data row j at (i - 1) * stride + j
  int32_t matrixStride = 0;
};

// Requires 2 <= m, 2 <= k, k + m <= 256. m = 2..6 returns a fixed matrix (stride 256 - m); larger
// m generates (m - 1) * k bytes into the context's generatedMatrix (stride k).
DecodingMatrix chooseDecodingMatrix(ErasureDecoderContext& context, int32_t k, int32_t m);

}  // namespace fec
