/*
 * Checks the arithmetic under the decoder: scaling a block of eight sub-blocks by a field element,
 * the packed bit matrix, and the window tables that speed the scaling up. Small helpers build
 * blocks from a byte pattern or a seed and scale them into a zeroed target, so results can be
 * compared as whole vectors. Window tables follow a fixed order: binding cuts a workspace into
 * buffers, a fill computes the XOR combinations of four sub-blocks, and then the windowed scaling
 * reads both tables. The windowed form is held against the plain one for each nonzero element.
 */
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "fec/ErasureKernels.h"
#include "fec/GaloisField.h"

namespace fec {
namespace {

using Bytes = std::vector<uint8_t>;

// A block whose sub-block s is S copies of pattern[s].
Bytes spread(const std::array<uint8_t, 8>& pattern, int subBlockBytes) {
  // Sub-blocks lie end to end, so sub-block s starts at byte s * subBlockBytes and a block is
  // always eight times that length.
  Bytes block(8 * subBlockBytes);
  for (int s = 0; s < 8; ++s) std::memset(block.data() + s * subBlockBytes, pattern[s], subBlockBytes);
  return block;
}

// The same seed gives the same bytes on each run, so a failure can be repeated.
Bytes randomBlock(int subBlockBytes, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes block(8 * subBlockBytes);
  for (uint8_t& b : block) b = static_cast<uint8_t>(rng());
  return block;
}

// The kernel XORs into its target. Starting from zeros leaves the product alone in the result.
Bytes scaled(const Bytes& source, uint8_t y, int subBlockBytes) {
  Bytes target(source.size(), 0);
  xorScaledBlockInto(portableXorKernels(), target.data(), source.data(), y, subBlockBytes);
  return target;
}

TEST(XorScaledBlock, WorkedExampleAtEverySubBlockLength) {
  const std::array<uint8_t, 8> source = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  struct Case {
    uint8_t y;
    std::array<uint8_t, 8> target;
  };
  // For 0x02, target 0 is source 1 (0x22), and so on up to target 6. Target 7 wraps round through
  // the field polynomial and takes sources 0, 1, 2 and 7: 0x11 ^ 0x22 ^ 0x33 ^ 0x88 = 0x88. For
  // 0x03 the last row is sources 0, 1 and 2, which cancel to 0x00.
  const Case cases[] = {
      {0x00, {0, 0, 0, 0, 0, 0, 0, 0}},
      {0x01, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
      {0x02, {0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x88}},
      {0x03, {0x33, 0x11, 0x77, 0x11, 0x33, 0x11, 0xff, 0x00}},
      {0x53, {0x11, 0xff, 0x88, 0x44, 0x44, 0x44, 0xcc, 0xdd}},
  };
  // Lengths 1 and 13 are no multiple of a machine word, so the kernels' tail handling is
  // exercised; 512 is the sub-block of a 4,096-byte block.
  for (int s : {1, 13, 512}) {
    for (const Case& c : cases) {
      EXPECT_EQ(scaled(spread(source, s), c.y, s), spread(c.target, s)) << "y " << int(c.y) << " S " << s;
    }
  }
  // The transposed bit form would give this for 0x02; the code must not.
  EXPECT_NE(scaled(spread(source, 1), 0x02, 1), Bytes({0x88, 0x99, 0xaa, 0x33, 0x44, 0x55, 0x66, 0xff}));
}

TEST(XorScaledBlock, TargetSubBlockBTakesTheSourcesOfBitRowB) {
  // With source sub-block s holding the single bit 2^s, target sub-block b shows which source
  // sub-blocks it received: exactly bit row b of the element. 0x10 gives 10 20 40 80 87 89 95 ad:
  // sub-block 4 receives 0, 1, 2 and 7.
  const Bytes unitBits = spread({0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80}, 1);
  for (int y = 0; y < 256; ++y) {
    const std::array<uint8_t, 8> rows = elementBitRows(static_cast<uint8_t>(y));
    EXPECT_EQ(scaled(unitBits, static_cast<uint8_t>(y), 1), Bytes(rows.begin(), rows.end())) << y;
  }
}

TEST(XorScaledBlock, ScalingComposesLikeTheField) {
  const int s = 13;
  const Bytes source = randomBlock(s, 1);
  // 0x53 doubled is 0xa6 without reduction, since its top bit is clear. Eight doublings do need
  // it: 2^8 reduces to 0x87.
  EXPECT_EQ(scaled(scaled(source, 0x02, s), 0x53, s), scaled(source, 0xa6, s));
  Bytes eightTimes = source;
  for (int i = 0; i < 8; ++i) eightTimes = scaled(eightTimes, 0x02, s);
  EXPECT_EQ(eightTimes, scaled(source, 0x87, s));
  for (uint8_t y : {0x02, 0x53, 0x80, 0xdc}) {
    EXPECT_EQ(scaled(scaled(source, y, s), gfInverseTable()[y], s), source) << "1/y undoes y: " << int(y);
  }
}

TEST(XorScaledBlock, WindowedFormMatchesThePlainForm) {
  for (const XorKernels* kernels : {&portableXorKernels(), avx2XorKernels()}) {
    if (kernels == nullptr) continue;
    for (int s : {1, 13, 125, 512}) {
      const Bytes source = randomBlock(s, 7u + s);
      // A random start value shows that both forms XOR into what the target already holds; a form
      // that overwrote it would differ.
      const Bytes start = randomBlock(s, 8u + s);
      std::vector<uint8_t> workspace(22 * s);
      XorWindowTable tables[2];
      bindXorWindowBuffers(tables, workspace.data(), s);
      Bytes sourceCopy = source;
      // Table 0 covers sub-blocks 0 to 3 and table 1 sub-blocks 4 to 7, matching the low and high
      // half of each bit row.
      buildXorWindowTable(*kernels, tables[0], sourceCopy.data(), s);
      buildXorWindowTable(*kernels, tables[1], sourceCopy.data() + 4 * s, s);
      for (int y = 1; y < 256; ++y) {
        Bytes plain = start;
        Bytes windowed = start;
        xorScaledBlockInto(*kernels, plain.data(), source.data(), static_cast<uint8_t>(y), s);
        xorScaledBlockIntoWindowed(*kernels, windowed.data(), sourceCopy.data(), static_cast<uint8_t>(y), s, tables);
        ASSERT_EQ(windowed, plain) << kernels->name << " y " << y << " S " << s;
      }
      // The tables point into the source block for single sub-blocks, so it must stay unchanged as
      // long as they are in use.
      EXPECT_EQ(sourceCopy, source);
    }
  }
}

// A row has 8n bits in 64-bit words, so n = 8 fills one word and n = 9 needs two. With 8n rows,
// 255 erasures take 2040 rows of 32 words, or 522,240 bytes.
TEST(BitMatrixLayout, RowWordsAndElementBits) {
  EXPECT_EQ(bitMatrixRowWords(1), 1);
  EXPECT_EQ(bitMatrixRowWords(8), 1);
  EXPECT_EQ(bitMatrixRowWords(9), 2);
  EXPECT_EQ(bitMatrixRowWords(128), 16);
  EXPECT_EQ(bitMatrixRowWords(255), 32);
  for (int n : {1, 4, 8, 9, 128, 255}) {
    EXPECT_LE(8 * n * bitMatrixRowWords(n), kBitMatrixWords) << n;
  }
  EXPECT_EQ(8 * 255 * bitMatrixRowWords(255) * 8, 522240);

  // Position 1 of three erased columns with elements 02, 03, 53.
  const int n = 3, w = bitMatrixRowWords(n);
  std::vector<uint64_t> m(8 * n * w, 0);
  putElementBits(m.data(), w, 1, 0, 0x02);
  putElementBits(m.data(), w, 1, 1, 0x03);
  putElementBits(m.data(), w, 1, 2, 0x53);
  // Position 1 owns bit rows 8 to 15. Row 8 packs the first bit row of each element, lowest column
  // first: 02, 03, 53. Row 15 packs the eighth: 87, 07, 97.
  EXPECT_EQ(m[8], 0x530302u);
  EXPECT_EQ(m[15], 0x970787u);
  EXPECT_TRUE(bitMatrixTest(m.data(), w, 8, 1));
  EXPECT_FALSE(bitMatrixTest(m.data(), w, 8, 0));
  // Column 23 is bit 7 of the third element's byte, 0x97, which is set.
  EXPECT_TRUE(bitMatrixTest(m.data(), w, 15, 23));

  // Column 63 is the top bit of word 0, column 64 bit 0 of word 1.
  std::vector<uint64_t> wide(2, 0);
  wide[0] = uint64_t{1} << 63;
  wide[1] = 1;
  EXPECT_TRUE(bitMatrixTest(wide.data(), 2, 0, 63));
  EXPECT_TRUE(bitMatrixTest(wide.data(), 2, 0, 64));
  EXPECT_FALSE(bitMatrixTest(wide.data(), 2, 0, 65));
}

TEST(XorWindowTables, BindingCutsTheWorkspaceIntoTwentyTwoBuffers) {
  for (int s : {0, 1, 17, 512}) {
    // The extra byte keeps the vector non-empty when s is 0.
    std::vector<uint8_t> workspace(22 * s + 1);
    XorWindowTable tables[2];
    // Filling the tables with junk first proves that binding itself writes the null entries.
    std::memset(tables, 0x7f, sizeof tables);
    bindXorWindowBuffers(tables, workspace.data(), s);
    // These are the indices with two or more bits set, the combinations that need a buffer. The
    // powers of two are set by the fill to point at the source, and stay null until then.
    const int computed[11] = {3, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15};
    for (int t = 0; t < 2; ++t) {
      for (int e : {0, 1, 2, 4, 8}) EXPECT_EQ(tables[t].entry[e], nullptr) << t << " " << e;
      for (int b = 0; b < 11; ++b) {
        EXPECT_EQ(tables[t].entry[computed[b]], workspace.data() + (11 * t + b) * s) << t << " " << computed[b];
      }
    }
  }
}

TEST(XorWindowTables, FillHoldsEveryCombinationAndTouchesOnlyItsBuffers) {
  const int s = 17;
  std::vector<uint8_t> workspace(22 * s, 0xcc);
  // The upper half holds 01, 02, 04, 08, so entry e of its table must consist of the byte e. The
  // lower half uses unrelated values, which would show a mix-up of the halves.
  Bytes block = spread({0xa1, 0xb2, 0xc4, 0xd8, 0x01, 0x02, 0x04, 0x08}, s);
  const Bytes original = block;
  XorWindowTable tables[2];
  bindXorWindowBuffers(tables, workspace.data(), s);

  buildXorWindowTable(portableXorKernels(), tables[1], block.data() + 4 * s, s);
  EXPECT_EQ(block, original);
  for (int i = 0; i < 11 * s; ++i) ASSERT_EQ(workspace[i], 0xcc) << "the other table's buffers are not touched";
  EXPECT_EQ(tables[1].entry[1], block.data() + 4 * s);
  EXPECT_EQ(tables[1].entry[8], block.data() + 7 * s);
  for (int e = 1; e < 16; ++e) EXPECT_EQ(Bytes(tables[1].entry[e], tables[1].entry[e] + s), Bytes(s, e)) << e;

  buildXorWindowTable(portableXorKernels(), tables[0], block.data(), s);
  EXPECT_EQ(tables[0].entry[0], nullptr);
  EXPECT_EQ(tables[0].entry[1], block.data());
  // Entry bits select sub-blocks: 6 is binary 0110, sub-blocks 1 and 2; 11 is 1011, sub-blocks 0,
  // 1 and 3.
  EXPECT_EQ(Bytes(tables[0].entry[6], tables[0].entry[6] + s), Bytes(s, 0xb2 ^ 0xc4));
  EXPECT_EQ(Bytes(tables[0].entry[11], tables[0].entry[11] + s), Bytes(s, 0xa1 ^ 0xb2 ^ 0xd8));
  EXPECT_EQ(Bytes(tables[0].entry[15], tables[0].entry[15] + s), Bytes(s, 0xa1 ^ 0xb2 ^ 0xc4 ^ 0xd8));
  // Filling table 0 must leave table 1 as it was, since both are used together.
  for (int e = 1; e < 16; ++e) EXPECT_EQ(Bytes(tables[1].entry[e], tables[1].entry[e] + s), Bytes(s, e)) << e;

  // A refill from another block leaves nothing of the first one.
  Bytes other = spread({0x10, 0x20, 0x40, 0x80, 0, 0, 0, 0}, s);
  buildXorWindowTable(portableXorKernels(), tables[0], other.data(), s);
  for (int e = 1; e < 16; ++e) EXPECT_EQ(Bytes(tables[0].entry[e], tables[0].entry[e] + s), Bytes(s, e << 4)) << e;
}

}  // namespace
}  // namespace fec
