/*
 * Pins the matrices that the decoder solves with: the row and column values behind them, the order
 * of the columns, and the elements handed out for given k and m. For m from 2 to 6 a fixed matrix
 * is used in place, while from m = 7 on one is generated into the context. The fixture's helpers
 * fetch a matrix through the decoder's own choice function and copy out what a test compares.
 * Elements must not change with k, because sender and receiver have to agree on them.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "fec/CauchyMatrices.h"
#include "fec/ErasureDecoder.h"
#include "fec/GaloisField.h"

namespace fec {
namespace {

// Taking ints lets the tests list byte values without a cast for each.
std::vector<uint8_t> bytes(std::initializer_list<int> values) { return std::vector<uint8_t>(values.begin(), values.end()); }

// Valid for m from 7 to 254. The widest row set has 256 - m columns, and the first is always the
// value 1, which is not stored; that leaves 255 - m entries.
std::vector<uint8_t> columnList(int m) {
  const uint8_t* list = cauchyColumnValues() + cauchyColumnListStart(m);
  return std::vector<uint8_t>(list, list + (255 - m));
}

class DecodingMatrixTest : public ::testing::Test {
 protected:
  // E(m; i, j) as the decoder hands it out for a row set of k data rows.
  uint8_t element(int m, int i, int j, int k = -1) {
    // The widest k that fits beside m gives access to all columns.
    if (k < 0) k = 256 - m;
    const DecodingMatrix dm = chooseDecodingMatrix(*context, k, m);
    // Recovery index 0 is a plain XOR and has no matrix row, so index i is found in row i - 1.
    return dm.matrix[(i - 1) * dm.matrixStride + j];
  }
  // Returns a copy, because a generated matrix lives in the context and the next choice of a
  // matrix overwrites it. The count must not exceed k, or the copy would run into the next row.
  std::vector<uint8_t> row(int m, int i, int k, int count) {
    const DecodingMatrix dm = chooseDecodingMatrix(*context, k, m);
    const uint8_t* r = dm.matrix + (i - 1) * dm.matrixStride;
    return std::vector<uint8_t>(r, r + count);
  }

  ErasureDecoderContextPtr context = createErasureDecoderContext();
};

// The value 0, the m - 1 row values and the 256 - m column values make 256 in all. Finding each
// field value exactly once therefore proves that no row value equals a column value, which a
// Cauchy matrix needs: their difference is inverted and must not be 0.
TEST(CauchyTables, RowAndColumnValuesOfEveryMAreTheWholeField) {
  for (int m = 2; m <= 254; ++m) {
    std::array<int, 256> seen{};
    seen[0]++;
    for (int r = 0; r < m - 1; ++r) seen[cauchyRowValues[r]]++;
    if (m <= 6) {
      for (int j = 0; j < 256 - m; ++j) seen[fixedColumnValues(m)[j]]++;
    } else {
      // The first column of a generated matrix has the value 1, which the stored list leaves out.
      seen[1]++;
      for (uint8_t y : columnList(m)) seen[y]++;
    }
    for (int v = 0; v < 256; ++v) ASSERT_EQ(seen[v], 1) << "m " << m << " value " << v;
  }
}

// The lists lie end to end from m = 7, with 255 - m bytes each: 248 for m = 7, so m = 8 starts at
// 248. Down to the single byte for m = 254 they add up to 248 * 249 / 2 = 30,876.
TEST(CauchyTables, ListOffsets) {
  EXPECT_EQ(cauchyColumnListStart(7), 0);
  EXPECT_EQ(cauchyColumnListStart(8), 248);
  EXPECT_EQ(cauchyColumnListStart(254), kCauchyColumnValuesBytes - 1);
  EXPECT_EQ(cauchyColumnListStart(254) + 1, 30876);
}

TEST(CauchyTables, WorkedColumnLists) {
  const std::vector<uint8_t> list7 = columnList(7);
  EXPECT_EQ(std::vector<uint8_t>(list7.begin(), list7.begin() + 9),
            bytes({0x58, 0x31, 0x1b, 0x07, 0xa6, 0x76, 0x15, 0x2d, 0x60}));
  // The last three weights tie at 163, and their values 15, 2d, 60 rise: ties go to the smaller
  // value.
  const int weights7[] = {151, 152, 159, 160, 161, 162, 163, 163, 163};
  for (int j = 0; j < 9; ++j) EXPECT_EQ(generatedColumnWeight(7, list7[j]), weights7[j]) << j;
  // The value 1 is far lighter than the first listed value, 79 against 151, which fits its place
  // as the first column.
  EXPECT_EQ(generatedColumnWeight(7, 1), 79);

  const std::vector<uint8_t> list250 = columnList(250);
  EXPECT_EQ(list250, bytes({0x15, 0x0b, 0x29, 0x04, 0x51}));
  const int weights250[] = {8003, 8004, 8004, 8013, 8037};
  for (int j = 0; j < 5; ++j) EXPECT_EQ(generatedColumnWeight(250, list250[j]), weights250[j]) << j;

  EXPECT_EQ(columnList(252), bytes({0x0b, 0x15, 0x04}));
  EXPECT_EQ(columnList(253), bytes({0x0b, 0x15}));
  EXPECT_EQ(columnList(254), bytes({0x15}));
  EXPECT_EQ(cauchyColumnValues()[30875], 0x15);
}

// Checks a strict order by weight and then by value, starting from the value 1. Strictness also
// rules out duplicates within a list.
TEST(CauchyTables, GeneratedListsFollowTheWeightRule) {
  for (int m = 7; m <= 254; ++m) {
    const std::vector<uint8_t> list = columnList(m);
    int previousWeight = generatedColumnWeight(m, 1);
    uint8_t previous = 1;
    for (uint8_t y : list) {
      const int w = generatedColumnWeight(m, y);
      ASSERT_TRUE(w > previousWeight || (w == previousWeight && y > previous)) << "m " << m << " y " << int(y);
      previousWeight = w;
      previous = y;
    }
  }
}

TEST_F(DecodingMatrixTest, FixedMatricesBeginAsListed) {
  struct Case {
    int m;
    std::vector<uint8_t> factors;
    std::vector<uint8_t> rowOne;
  };
  const Case cases[] = {
      {2, bytes({0x3f}), bytes({0x01, 0xc3, 0x02, 0x04, 0xa2, 0x51, 0x08, 0xc2})},
      {3, bytes({0x85, 0x8d}), bytes({0x04, 0x10, 0x51, 0x06, 0x05, 0x50, 0xa2, 0x53})},
      {4, bytes({0x97, 0x76, 0x8d}), bytes({0xc3, 0x02, 0x01, 0x41, 0x95, 0x63, 0x22, 0x51})},
      {5, bytes({0x7b, 0xf6, 0x8d, 0xad}), bytes({0x51, 0xe3, 0xb2, 0xab, 0x04, 0x18, 0x2e, 0x65})},
      {6, bytes({0x7c, 0xf6, 0xad, 0xbd, 0x4e}), bytes({0x78, 0x03, 0xc1, 0x16, 0x10, 0x57, 0x02, 0xe9})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::vector<uint8_t>(fixedRowFactors(c.m), fixedRowFactors(c.m) + c.m - 1), c.factors) << c.m;
    const DecodingMatrix dm = chooseDecodingMatrix(*context, 256 - c.m, c.m);
    EXPECT_EQ(dm.matrixStride, 256 - c.m);
    EXPECT_EQ(dm.matrix, fixedDecodingMatrix(c.m)) << "a fixed matrix is used as it stands";
    EXPECT_EQ(row(c.m, 1, 256 - c.m, 8), c.rowOne) << c.m;
    // Every row of a fixed matrix holds the element 1 exactly once.
    for (int i = 1; i < c.m; ++i) {
      // The full width is needed here, since the 1 may stand in any column.
      const std::vector<uint8_t> r = row(c.m, i, 256 - c.m, 256 - c.m);
      EXPECT_EQ(std::count(r.begin(), r.end(), 1), 1) << c.m << " row " << i;
    }
  }
  EXPECT_EQ(row(3, 2, 253, 4), bytes({0x10, 0x04, 0x06, 0x51}));
  EXPECT_EQ(row(6, 1, 250, 2), bytes({0x78, 0x03}));
  // The last element of the last row: index m - 1 = 5, column k - 1 = 249.
  EXPECT_EQ(element(6, 5, 249), 0x68);
  EXPECT_EQ(fixedDecodingMatrix(1), nullptr);
  EXPECT_EQ(fixedDecodingMatrix(7), nullptr);
}

TEST_F(DecodingMatrixTest, GeneratedElementsAtTheExtremes) {
  EXPECT_EQ(row(7, 1, 249, 4), bytes({0x02, 0x9e, 0x05, 0x34}));
  EXPECT_EQ(element(7, 6, 248, 249), 0x68);
  EXPECT_EQ(row(254, 1, 2, 2), bytes({0x02, 0xeb}));
  EXPECT_EQ(row(254, 253, 2, 2), bytes({0x3f, 0x96}));
  EXPECT_EQ(element(100, 50, 100, 156), 0xad);
  EXPECT_EQ(element(100, 50, 155, 156), 0x37);
  EXPECT_EQ(element(128, 127, 127, 128), 0xad);
}

TEST_F(DecodingMatrixTest, GenerationWritesExactlyTheRowsItNeeds) {
  struct Case {
    int k, m, written;
  };
  // The count is (m - 1) * k, for example 6 * 2 = 12. With k + m = 256 the two factors add up to
  // 255, so 127 * 128 = 16,256 is the largest product.
  const Case cases[] = {{2, 7, 12}, {128, 128, 16256}, {127, 129, 16256}, {249, 7, 6 * 249}};
  for (const Case& c : cases) {
    std::memset(context->generatedMatrix, 0xee, sizeof context->generatedMatrix);
    const DecodingMatrix dm = chooseDecodingMatrix(*context, c.k, c.m);
    EXPECT_EQ(dm.matrix, context->generatedMatrix);
    EXPECT_EQ(dm.matrixStride, c.k);
    const uint8_t* area = context->generatedMatrix;
    // Only the area behind the matrix is compared with the filler, as an element inside it may
    // happen to equal 0xee.
    EXPECT_EQ(std::count(area + c.written, area + kGeneratedMatrixBytes, 0xee), kGeneratedMatrixBytes - c.written)
        << c.k << "/" << c.m;
    // No element of a generated matrix is 0 or 1.
    EXPECT_EQ(std::count(area, area + c.written, 0), 0);
    EXPECT_EQ(std::count(area, area + c.written, 1), 0);
  }
  // With m = 6 the fixed matrix is used, so the generated area must keep its filler throughout.
  std::memset(context->generatedMatrix, 0xee, sizeof context->generatedMatrix);
  chooseDecodingMatrix(*context, 250, 6);
  EXPECT_EQ(std::count(context->generatedMatrix, context->generatedMatrix + kGeneratedMatrixBytes, 0xee),
            kGeneratedMatrixBytes);
}

// The matrix for a smaller k must be the leading columns of the widest one. Rows are compared one
// by one because the stride changes with k.
TEST_F(DecodingMatrixTest, ElementsDoNotDependOnK) {
  for (int m : {2, 6, 7, 30, 128, 200}) {
    const std::vector<uint8_t> full = [&] {
      std::vector<uint8_t> all;
      for (int i = 1; i < m; ++i) {
        const std::vector<uint8_t> r = row(m, i, 256 - m, 256 - m);
        all.insert(all.end(), r.begin(), r.end());
      }
      return all;
    }();
    for (int k : {2, 5, (256 - m) / 2}) {
      for (int i = 1; i < m; ++i) {
        const std::vector<uint8_t> r = row(m, i, k, k);
        ASSERT_TRUE(std::equal(r.begin(), r.end(), full.begin() + (i - 1) * (256 - m))) << m << " " << k << " " << i;
      }
    }
  }
}

// Together with the independence from k, this means that a row set of k blocks uses the k lightest
// columns. Equal weights are allowed; zero elements are not.
TEST_F(DecodingMatrixTest, ColumnWeightsNeverDecrease) {
  for (int m = 2; m <= 254; ++m) {
    const int k = 256 - m;
    const DecodingMatrix dm = chooseDecodingMatrix(*context, k, m);
    int previous = 0;
    for (int j = 0; j < k; ++j) {
      int weight = 0;
      for (int i = 1; i < m; ++i) {
        const uint8_t e = dm.matrix[(i - 1) * dm.matrixStride + j];
        ASSERT_NE(e, 0) << m << " " << i << " " << j;
        weight += elementWeight(e);
      }
      ASSERT_GE(weight, previous) << "m " << m << " column " << j;
      previous = weight;
    }
  }
}

}  // namespace
}  // namespace fec
