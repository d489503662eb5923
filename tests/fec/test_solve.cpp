#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "fec/ErasureKernels.h"
#include "fec/GaloisField.h"

namespace fec {
namespace {

using Bytes = std::vector<uint8_t>;
using BitRows = std::vector<std::vector<bool>>;

// A system A x = b over GF(2) on sub-blocks: 8n unknown sub-blocks x, 8n equations.
struct System {
  int n = 0;
  int subBlockBytes = 0;
  BitRows a;                 // 8n x 8n
  std::vector<Bytes> x;      // the solution, 8n sub-blocks
  std::vector<Bytes> right;  // the right-hand sides, one block of 8 sub-blocks per recovery block

  bool invertible() const {
    BitRows m = a;
    const int size = 8 * n;
    for (int c = 0; c < size; ++c) {
      int r = c;
      while (r < size && !m[r][c]) ++r;
      if (r == size) return false;
      std::swap(m[r], m[c]);
      for (int j = c + 1; j < size; ++j) {
        if (m[j][c]) {
          for (int q = c; q < size; ++q) m[j][q] = m[j][q] ^ m[c][q];
        }
      }
    }
    return true;
  }

  void computeRightHandSides() {
    const int size = 8 * n;
    right.assign(n, Bytes(8 * subBlockBytes, 0));
    for (int t = 0; t < size; ++t) {
      uint8_t* target = right[t / 8].data() + (t % 8) * subBlockBytes;
      for (int s = 0; s < size; ++s) {
        if (!a[t][s]) continue;
        for (int p = 0; p < subBlockBytes; ++p) target[p] ^= x[s][p];
      }
    }
  }

  std::vector<uint64_t> packed() const {
    const int w = bitMatrixRowWords(n);
    std::vector<uint64_t> words(static_cast<size_t>(8 * n * w), 0);
    for (int r = 0; r < 8 * n; ++r) {
      for (int c = 0; c < 8 * n; ++c) {
        if (a[r][c]) words[r * w + c / 64] |= uint64_t{1} << (c % 64);
      }
    }
    return words;
  }
};

// Dense random systems, and block-structured ones: invertible element matrices on the block
// diagonal, sparse blocks above it (many all-zero, so zero selectors occur), and the rows shuffled
// so that pivots come from other blocks.
System randomSystem(int n, int subBlockBytes, bool structured, std::mt19937& rng) {
  System s;
  s.n = n;
  s.subBlockBytes = subBlockBytes;
  const int size = 8 * n;
  do {
    s.a.assign(size, std::vector<bool>(size, false));
    if (!structured) {
      for (auto& row : s.a) {
        for (int c = 0; c < size; ++c) row[c] = rng() & 1u;
      }
    } else {
      for (int bi = 0; bi < n; ++bi) {
        for (int bj = bi; bj < n; ++bj) {
          uint8_t y = 0;
          if (bi == bj) {
            y = static_cast<uint8_t>(1 + rng() % 255);
          } else if (rng() % 3 == 0) {
            y = static_cast<uint8_t>(rng());
          }
          const auto rows = elementBitRows(y);
          for (int b = 0; b < 8; ++b) {
            for (int bit = 0; bit < 8; ++bit) s.a[8 * bi + b][8 * bj + bit] = (rows[b] >> bit) & 1u;
          }
        }
      }
      std::shuffle(s.a.begin(), s.a.end(), rng);
    }
  } while (!s.invertible());
  s.x.clear();
  for (int i = 0; i < size; ++i) {
    Bytes v(subBlockBytes);
    for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
    s.x.push_back(v);
  }
  s.computeRightHandSides();
  return s;
}

enum class Road { Plain, Windowed };

// Solves a copy of the system on one road and returns the sub-blocks it leaves.
std::vector<Bytes> solve(const System& s, Road road, const XorKernels& kernels) {
  std::vector<Bytes> blocks = s.right;
  std::vector<ErasureBlock> records;
  for (Bytes& b : blocks) records.push_back(ErasureBlock{b.data(), 0});
  std::vector<ErasureBlock*> list;
  for (ErasureBlock& r : records) list.push_back(&r);
  std::vector<uint64_t> matrix = s.packed();
  const int w = bitMatrixRowWords(s.n);
  if (road == Road::Plain) {
    forwardEliminate(kernels, s.n, list.data(), matrix.data(), w, s.subBlockBytes);
    backSubstitute(kernels, s.n, list.data(), matrix.data(), w, s.subBlockBytes);
  } else {
    std::vector<uint8_t> workspace(22 * s.subBlockBytes + 1);
    XorWindowTable tables[2];
    bindXorWindowBuffers(tables, workspace.data(), s.subBlockBytes);
    forwardEliminateWindowed(kernels, s.n, list.data(), matrix.data(), w, s.subBlockBytes, tables);
    const std::vector<uint64_t> afterForward = matrix;
    backSubstituteWindowed(kernels, s.n, list.data(), matrix.data(), w, s.subBlockBytes, tables);
    EXPECT_EQ(matrix, afterForward) << "the back substitution only reads the matrix";
  }
  std::vector<Bytes> subBlocks;
  for (const Bytes& b : blocks) {
    for (int t = 0; t < 8; ++t) {
      subBlocks.emplace_back(b.begin() + t * s.subBlockBytes, b.begin() + (t + 1) * s.subBlockBytes);
    }
  }
  return subBlocks;
}

TEST(Solve, BothRoadsFindTheSolutionOfTheSameSystems) {
  std::mt19937 rng(2024);
  std::vector<const XorKernels*> forms{&portableXorKernels()};
  if (avx2XorKernels() != nullptr) forms.push_back(avx2XorKernels());
  for (int n : {3, 4, 5, 6, 8, 9, 12}) {
    for (bool structured : {false, true}) {
      for (int subBlockBytes : {1, 13, 64}) {
        const System s = randomSystem(n, subBlockBytes, structured, rng);
        for (const XorKernels* kernels : forms) {
          ASSERT_EQ(solve(s, Road::Plain, *kernels), s.x)
              << "plain, n " << n << " structured " << structured << " S " << subBlockBytes << " " << kernels->name;
          ASSERT_EQ(solve(s, Road::Windowed, *kernels), s.x)
              << "windowed, n " << n << " structured " << structured << " S " << subBlockBytes << " " << kernels->name;
        }
      }
    }
  }
}

TEST(Solve, PlainRoadHandlesTheSmallestSystems) {
  std::mt19937 rng(7);
  for (int n : {1, 2}) {
    for (bool structured : {false, true}) {
      const System s = randomSystem(n, 5, structured, rng);
      EXPECT_EQ(solve(s, Road::Plain, portableXorKernels()), s.x) << n;
    }
  }
}

TEST(Solve, EmptySubBlocksLeaveNothingToDo) {
  std::mt19937 rng(8);
  const System s = randomSystem(5, 0, true, rng);
  EXPECT_EQ(solve(s, Road::Windowed, portableXorKernels()), s.x);
  EXPECT_EQ(solve(s, Road::Plain, portableXorKernels()), s.x);
}

}  // namespace
}  // namespace fec
