#include <algorithm>
#include <array>
#include <iterator>
#include <cstdint>

#include <gtest/gtest.h>

#include "fec/GaloisField.h"

namespace fec {
namespace {

uint8_t mul(unsigned a, unsigned b) { return gfMulTable()[a * 256 + b]; }
uint8_t quotient(unsigned dividend, unsigned divisor) { return gfDivTable()[divisor * 256 + dividend]; }

TEST(Gf256Tables, WorkedProductsAndQuotients) {
  struct Case {
    unsigned a, b, product;
  };
  const Case products[] = {{2, 0x80, 0x87}, {0x53, 0xca, 0xa8}, {3, 7, 9}, {0xff, 0xff, 0xe0}, {2, 0xc3, 0x01},
                           {1, 1, 1},       {0, 0x53, 0},       {0x53, 0, 0}};
  for (const Case& c : products) {
    EXPECT_EQ(mul(c.a, c.b), c.product) << c.a << " * " << c.b;
    EXPECT_EQ(mul(c.b, c.a), c.product) << c.b << " * " << c.a;
  }
  EXPECT_EQ(quotient(1, 2), 0xc3);
  EXPECT_EQ(quotient(1, 3), 0x82);
  EXPECT_EQ(quotient(0x87, 2), 0x80);
  EXPECT_EQ(quotient(0, 0x53), 0);
  for (unsigned x = 0; x < 256; ++x) EXPECT_EQ(quotient(x, 0), 0) << "division by zero gives 0";
}

TEST(Gf256Tables, FieldIdentitiesHoldForEveryElement) {
  for (unsigned x = 1; x < 256; ++x) {
    EXPECT_EQ(quotient(x, x), 1) << x;
    EXPECT_EQ(quotient(x, 1), x) << x;
    EXPECT_EQ(mul(1, x), x) << x;
    for (unsigned y = 1; y < 256; ++y) {
      ASSERT_EQ(mul(quotient(x, y), y), x) << x << " / " << y;
    }
  }
}

TEST(Gf256Tables, LogarithmsAndPowers) {
  const Gf256Tables& t = initGf256Tables();
  EXPECT_EQ(t.log[1], 255);
  EXPECT_EQ(t.log[2], 1);
  EXPECT_EQ(t.log[3], 99);
  EXPECT_EQ(t.log[255], 183);
  const uint8_t expStart[] = {1, 2, 4, 8, 16, 32, 64, 128, 135, 137, 149};
  for (size_t n = 0; n < std::size(expStart); ++n) EXPECT_EQ(t.exp[n], expStart[n]) << n;
  for (int n = 255; n < 510; ++n) EXPECT_EQ(t.exp[n], t.exp[n - 255]) << n;
  EXPECT_EQ(t.exp[510], 1);
  EXPECT_EQ(&initGf256Tables(), &t) << "built once";
}

TEST(Gf256Tables, InverseTableBeginsWithTheListedValues) {
  const uint8_t expected[16] = {0x00, 0x01, 0xc3, 0x82, 0xa2, 0x7e, 0x41, 0x5a,
                                0x51, 0x36, 0x3f, 0xac, 0xe3, 0x68, 0x2d, 0x2a};
  for (int v = 0; v < 16; ++v) EXPECT_EQ(gfInverseTable()[v], expected[v]) << v;
  for (unsigned v = 1; v < 256; ++v) EXPECT_EQ(mul(v, gfInverseTable()[v]), 1) << v;
}

TEST(ElementBitRows, WorkedRows) {
  struct Case {
    uint8_t y;
    std::array<uint8_t, 8> rows;
  };
  const Case cases[] = {
      {0x00, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {0x01, {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80}},
      {0x02, {0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x87}},
      {0x03, {0x03, 0x06, 0x0c, 0x18, 0x30, 0x60, 0xc0, 0x07}},
      {0x53, {0x53, 0xa6, 0xcb, 0x11, 0x22, 0x44, 0x88, 0x97}},
      {0x80, {0x80, 0x87, 0x89, 0x95, 0xad, 0xdd, 0x3d, 0x7a}},
      {0x10, {0x10, 0x20, 0x40, 0x80, 0x87, 0x89, 0x95, 0xad}},
  };
  for (const Case& c : cases) EXPECT_EQ(elementBitRows(c.y), c.rows) << int(c.y);
}

TEST(ElementBitRows, WeightsOfTheElements) {
  EXPECT_EQ(elementWeight(1), 8);
  EXPECT_EQ(elementWeight(2), 11);
  EXPECT_EQ(elementWeight(3), 17);
  int heaviest = 0;
  for (int y = 0; y < 256; ++y) heaviest = std::max(heaviest, elementWeight(static_cast<uint8_t>(y)));
  EXPECT_EQ(heaviest, 49);
  for (int y = 0; y < 256; ++y) {
    EXPECT_EQ(elementWeight(static_cast<uint8_t>(y)) == 49, y == 0x3f || y == 0xdc) << y;
  }
}

}  // namespace
}  // namespace fec
