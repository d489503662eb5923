#pragma once

// Row sets for the decoder's tests: data blocks, their recovery blocks, and the array of blocks a
// receiver would hand over after losses, each buffer fenced by guard bytes.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "fec/CauchyMatrices.h"
#include "fec/ErasureDecoder.h"
#include "fec/ErasureKernels.h"

namespace fec::test {

using Bytes = std::vector<uint8_t>;

inline Bytes randomBytes(size_t count, std::mt19937& rng) {
  Bytes v(count);
  for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Recovery blocks made from the decoder's own elements and bit form, which the worked values pin;
// the stream source's encoder checks the same round trips with arithmetic of its own.
struct RowSet {
  int k = 0;
  int m = 0;
  int blockBytes = 0;
  std::vector<Bytes> data;
  std::vector<Bytes> recovery;

  RowSet(int k_, int m_, int blockBytes_, uint32_t seed, std::vector<int> recoveryIndices = {})
      : k(k_), m(m_), blockBytes(blockBytes_) {
    std::mt19937 rng(seed);
    for (int j = 0; j < k; ++j) data.push_back(randomBytes(blockBytes, rng));
    if (recoveryIndices.empty()) {
      for (int i = 0; i < m; ++i) recoveryIndices.push_back(i);
    }
    recovery.assign(m, Bytes());
    ErasureDecoderContextPtr context = createErasureDecoderContext();
    const DecodingMatrix dm = m >= 2 ? chooseDecodingMatrix(*context, k, m) : DecodingMatrix{};
    for (int i : recoveryIndices) {
      Bytes out(blockBytes, 0);
      for (int j = 0; j < k; ++j) {
        if (i == 0) {
          portableXorKernels().xorInto(out.data(), data[j].data(), blockBytes);
        } else {
          xorScaledBlockInto(portableXorKernels(), out.data(), data[j].data(), dm.matrix[(i - 1) * dm.matrixStride + j],
                             blockBytes / 8);
        }
      }
      recovery[i] = std::move(out);
    }
  }
};

// The caller's array, with every buffer fenced by guard bytes.
class BlockArray {
 public:
  static constexpr size_t kGuard = 32;
  static constexpr uint8_t kGuardByte = 0xa5;

  void add(const Bytes& bytes, int row) {
    auto buffer = std::make_unique<Bytes>(bytes.size() + 2 * kGuard, kGuardByte);
    std::copy(bytes.begin(), bytes.end(), buffer->begin() + kGuard);
    blocks_.push_back(ErasureBlock{buffer->data() + kGuard, static_cast<uint8_t>(row)});
    sizes_.push_back(bytes.size());
    buffers_.push_back(std::move(buffer));
  }
  // An entry whose pointer must never be followed.
  void addUnreadable(int row) {
    blocks_.push_back(ErasureBlock{nullptr, static_cast<uint8_t>(row)});
    sizes_.push_back(0);
    buffers_.push_back(nullptr);
  }

  ErasureBlock* blocks() { return blocks_.data(); }
  ErasureBlock& operator[](size_t i) { return blocks_[i]; }
  size_t size() const { return blocks_.size(); }
  Bytes bytes(size_t i) const { return Bytes(blocks_[i].data, blocks_[i].data + sizes_[i]); }
  std::vector<int> rows() const {
    std::vector<int> r;
    for (const ErasureBlock& b : blocks_) r.push_back(b.row);
    return r;
  }
  // Every byte of every buffer, guards included, for before/after comparisons.
  std::vector<Bytes> snapshot() const {
    std::vector<Bytes> s;
    for (const auto& b : buffers_) s.push_back(b ? *b : Bytes());
    return s;
  }
  bool guardsIntact() const {
    for (const auto& b : buffers_) {
      if (!b) continue;
      for (size_t i = 0; i < kGuard; ++i) {
        if ((*b)[i] != kGuardByte || (*b)[b->size() - 1 - i] != kGuardByte) return false;
      }
    }
    return true;
  }

 private:
  std::vector<ErasureBlock> blocks_;
  std::vector<size_t> sizes_;
  std::vector<std::unique_ptr<Bytes>> buffers_;
};

// The array a receiver builds when the data rows in `lost` are missing: the other data blocks in
// row order, then the recovery blocks of `recoveryIndices` in the order given.
inline BlockArray receivedArray(const RowSet& set, const std::vector<int>& lost, const std::vector<int>& recoveryIndices) {
  BlockArray array;
  for (int j = 0; j < set.k; ++j) {
    if (std::find(lost.begin(), lost.end(), j) == lost.end()) array.add(set.data[j], j);
  }
  for (int i : recoveryIndices) array.add(set.recovery[i], set.k + i);
  return array;
}

// After a decode: every entry holds the data block of its row, and every row below k appears once.
inline ::testing::AssertionResult holdsTheDataBlocks(const BlockArray& array, const RowSet& set) {
  std::vector<int> seen(set.k, 0);
  for (int i = 0; i < set.k; ++i) {
    const int row = array.rows()[i];
    if (row >= set.k) return ::testing::AssertionFailure() << "entry " << i << " still has row " << row;
    if (++seen[row] > 1) return ::testing::AssertionFailure() << "row " << row << " twice";
    if (array.bytes(i) != set.data[row]) return ::testing::AssertionFailure() << "entry " << i << " (row " << row << ") holds other bytes";
  }
  if (!array.guardsIntact()) return ::testing::AssertionFailure() << "a guard byte changed";
  return ::testing::AssertionSuccess();
}

// n distinct values from 0..limit-1.
inline std::vector<int> pick(int n, int limit, std::mt19937& rng) {
  std::vector<int> all(limit);
  for (int i = 0; i < limit; ++i) all[i] = i;
  std::shuffle(all.begin(), all.end(), rng);
  all.resize(n);
  return all;
}

}  // namespace fec::test
