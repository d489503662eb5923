#include "RecoveryEncoder.h"

#include "fec/CauchyMatrices.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <mutex>

namespace streamgen {

namespace {

// The row values, row factors and column values are the code's constants, shared with the decoder as
// one table; everything computed from them here (field arithmetic, column lists, elements) is the
// encoder's own, so a mistake in the decoder's arithmetic cannot hide in a round trip.
const uint8_t* const kRowValues = fec::cauchyRowValues.data();

// Product modulo x^8 + x^7 + x^2 + x + 1, bit by bit.
uint8_t fieldMultiply(unsigned a, unsigned b) {
  unsigned product = 0;
  while (b != 0) {
    if (b & 1u) product ^= a;
    b >>= 1;
    a <<= 1;
    if (a & 0x100u) a ^= 0x187u;
  }
  return static_cast<uint8_t>(product);
}

// a^254 is the inverse of a in a field of 256 elements.
uint8_t fieldInverse(uint8_t a) {
  uint8_t result = 1;
  uint8_t power = a;
  for (unsigned e = 254; e != 0; e >>= 1) {
    if (e & 1u) result = fieldMultiply(result, power);
    power = fieldMultiply(power, power);
  }
  return result;
}

uint8_t fieldDivide(uint8_t a, uint8_t b) { return fieldMultiply(a, fieldInverse(b)); }

// Bit row b of an element: the element times 2^b.
uint8_t bitRow(uint8_t e, int b) { return fieldMultiply(e, 1u << b); }

int elementWeight(uint8_t e) {
  int ones = 0;
  for (int b = 0; b < 8; ++b) ones += std::popcount(static_cast<unsigned>(bitRow(e, b)));
  return ones;
}

// The column values of a generated matrix (m >= 7) after column 0: the values that are not row
// values for m, lightest column first, ties by ascending value.
std::vector<uint8_t> computeColumnList(int m) {
  std::vector<uint8_t> list(kRowValues + (m - 1), kRowValues + 254);
  std::array<int, 256> weight{};
  for (uint8_t y : list) {
    int sum = 0;
    for (int r = 0; r < m - 1; ++r) sum += elementWeight(fieldDivide(y, kRowValues[r] ^ y));
    weight[y] = sum;
  }
  std::sort(list.begin(), list.end(), [&](uint8_t a, uint8_t b) {
    return weight[a] != weight[b] ? weight[a] < weight[b] : a < b;
  });
  return list;
}

const std::vector<uint8_t>& columnList(int m) {
  static std::mutex mutex;
  static std::array<std::vector<uint8_t>, 255> lists;
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<uint8_t>& list = lists[static_cast<size_t>(m)];
  if (list.empty()) list = computeColumnList(m);
  return list;
}

void xorBytes(uint8_t* dst, const uint8_t* src, size_t count) {
  size_t p = 0;
  for (; p + 8 <= count; p += 8) {
    uint64_t a;
    uint64_t b;
    std::memcpy(&a, dst + p, 8);
    std::memcpy(&b, src + p, 8);
    a ^= b;
    std::memcpy(dst + p, &a, 8);
  }
  for (; p < count; ++p) dst[p] ^= src[p];
}

}  // namespace

uint8_t recoveryColumnValue(int m, int j) {
  if (m < 2 || m > 254 || j < 0 || j > 255 - m) return 0;
  if (m <= 6) return fec::fixedColumnValues(m)[j];
  return j == 0 ? 1 : columnList(m)[static_cast<size_t>(j - 1)];
}

uint8_t recoveryElement(int m, int i, int j) {
  if (m < 1 || i < 0 || i >= m || j < 0 || j > 255 - m) return 0;
  if (i == 0) return 1;
  const uint8_t x = kRowValues[i - 1];
  const uint8_t y = recoveryColumnValue(m, j);
  const uint8_t factor = m <= 6 ? fec::fixedRowFactors(m)[i - 1] : 1;
  return fieldMultiply(factor, fieldDivide(y, x ^ y));
}

bool encodeRecoveryBlock(int k, int m, int i, const uint8_t* const* dataBlocks, size_t blockBytes, uint8_t* out) {
  if (k < 1 || m < 1 || k + m > 256 || i < 0 || i >= m || dataBlocks == nullptr || out == nullptr) return false;
  if (i >= 1 && k > 1 && blockBytes % 8 != 0) return false;
  for (int j = 0; j < k; ++j) {
    if (dataBlocks[j] == nullptr && blockBytes != 0) return false;
  }
  if (k == 1) {
    // A set of one packet sends the packet itself in every recovery row, as encoders do.
    std::memcpy(out, dataBlocks[0], blockBytes);
    return true;
  }
  std::memset(out, 0, blockBytes);
  const size_t sub = blockBytes / 8;
  for (int j = 0; j < k; ++j) {
    if (i == 0) {
      // Every element is 1: the plain XOR, for any length.
      xorBytes(out, dataBlocks[j], blockBytes);
      continue;
    }
    const uint8_t e = recoveryElement(m, i, j);
    for (int b = 0; b < 8; ++b) {
      const unsigned row = bitRow(e, b);
      for (int s = 0; s < 8; ++s) {
        if (row & (1u << s)) xorBytes(out + b * sub, dataBlocks[j] + s * sub, sub);
      }
    }
  }
  return true;
}

std::vector<std::vector<uint8_t>> encodeRecoveryBlocks(int m, const std::vector<std::vector<uint8_t>>& dataBlocks) {
  const int k = static_cast<int>(dataBlocks.size());
  if (k < 1) return {};
  const size_t blockBytes = dataBlocks[0].size();
  std::vector<const uint8_t*> pointers;
  for (const auto& block : dataBlocks) {
    if (block.size() != blockBytes) return {};
    pointers.push_back(block.data());
  }
  std::vector<std::vector<uint8_t>> recovery(static_cast<size_t>(std::max(m, 0)), std::vector<uint8_t>(blockBytes));
  for (int i = 0; i < m; ++i) {
    if (!encodeRecoveryBlock(k, m, i, pointers.data(), blockBytes, recovery[static_cast<size_t>(i)].data())) return {};
  }
  return recovery;
}

}  // namespace streamgen
