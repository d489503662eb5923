#include <bit>
#include <utility>

#include "fec/ErasureKernels.h"

namespace fec {

namespace {

constexpr int32_t kSolveSourceBatch = 64;

// Gathers sources for one target and XORs them in as few passes as the batch allows.
class SourceList {
 public:
  SourceList(const XorKernels& kernels, uint8_t* target, int32_t count) : kernels_(kernels), target_(target), bytes_(count) {}
  ~SourceList() { flush(); }
  SourceList(const SourceList&) = delete;
  SourceList& operator=(const SourceList&) = delete;

  void add(const uint8_t* source) {
    sources_[count_++] = source;
    if (count_ == kSolveSourceBatch) flush();
  }

 private:
  void flush() {
    kernels_.xorManyInto(target_, sources_, count_, bytes_);
    count_ = 0;
  }

  const XorKernels& kernels_;
  uint8_t* target_;
  int32_t bytes_;
  const uint8_t* sources_[kSolveSourceBatch];
  int32_t count_ = 0;
};

inline uint64_t* rowOf(uint64_t* bitMatrix, int32_t rowWords, int32_t r) {
  return bitMatrix + static_cast<size_t>(r) * static_cast<size_t>(rowWords);
}
inline const uint64_t* rowOf(const uint64_t* bitMatrix, int32_t rowWords, int32_t r) {
  return bitMatrix + static_cast<size_t>(r) * static_cast<size_t>(rowWords);
}

// First row from c on whose bit c is set, or rows when there is none.
int32_t findPivot(const uint64_t* bitMatrix, int32_t rowWords, int32_t rows, int32_t c) {
  const int32_t w = c / 64;
  const uint64_t mask = uint64_t{1} << (c % 64);
  int32_t r = c;
  while (r < rows && (rowOf(bitMatrix, rowWords, r)[w] & mask) == 0) ++r;
  return r;
}

// Sub-block r <- its value XOR the final sub-blocks c of every set bit in columns from..to
// (inclusive) of bit row r.
void applyColumns(const XorKernels& kernels, ErasureBlock* const* blocks, const uint64_t* row, int32_t target,
                  int32_t from, int32_t to, int32_t subBlockBytes) {
  if (from > to) return;
  SourceList list(kernels, bitIndexSubBlock(blocks, target, subBlockBytes), subBlockBytes);
  for (int32_t w = from / 64; w <= to / 64; ++w) {
    uint64_t bits = row[w];
    const int32_t first = w * 64;
    if (from > first) bits &= ~uint64_t{0} << (from - first);
    if (to < first + 63) bits &= ~uint64_t{0} >> (63 - (to - first));
    for (; bits != 0; bits &= bits - 1) {
      list.add(bitIndexSubBlock(blocks, first + std::countr_zero(bits), subBlockBytes));
    }
  }
}

// The byte of each bit row that holds the eight columns of one block: its low four bits are the columns
// of the block's low window (its sub-blocks 0 to 3), its high four bits those of its high window.
class BlockColumns {
 public:
  BlockColumns(const uint64_t* bitMatrix, int32_t rowWords, int32_t block)
      : bitMatrix_(bitMatrix), rowWords_(rowWords), first_(8 * block), word_(first_ / 64), shift_(first_ % 64) {}

  unsigned operator()(int32_t r) const {
    return static_cast<unsigned>(rowOf(bitMatrix_, rowWords_, r)[word_] >> shift_) & 0xffu;
  }
  // The four bits of window `half` (0 the low window, 1 the high one).
  unsigned window(int32_t r, int half) const { return ((*this)(r) >> (4 * half)) & 0x0fu; }
  // The bit row (and sub-block) of the window's first column.
  int32_t firstOf(int half) const { return first_ + 4 * half; }

 private:
  const uint64_t* bitMatrix_;
  int32_t rowWords_;
  int32_t first_;
  int32_t word_;
  int shift_;
};

// Solves the four sub-blocks of one window among themselves, top down: the window's sub-block i takes
// every sub-block j above it (j < i) whose bit j is set in its row's bits of the window.
template <class Sub>
inline void solveWindowDown(const XorKernels& kernels, Sub sub, const BlockColumns& columns, int half,
                            int32_t subBlockBytes) {
  const int32_t first = columns.firstOf(half);
  for (int32_t i = 1; i < 4; ++i) {
    const unsigned v = columns.window(first + i, half);
    for (int32_t j = 0; j < i; ++j) {
      if (v & (1u << j)) kernels.xorInto(sub(first + i), sub(first + j), subBlockBytes);
    }
  }
}

// The same bottom up: the window's sub-block i takes every sub-block j below it (j > i), the lowest
// first, whose bit j is set in its row's bits of the window.
template <class Sub>
inline void solveWindowUp(const XorKernels& kernels, Sub sub, const BlockColumns& columns, int half,
                          int32_t subBlockBytes) {
  const int32_t first = columns.firstOf(half);
  for (int32_t i = 2; i >= 0; --i) {
    const unsigned v = columns.window(first + i, half);
    for (int32_t j = 3; j > i; --j) {
      if (v & (1u << j)) kernels.xorInto(sub(first + i), sub(first + j), subBlockBytes);
    }
  }
}

}  // namespace

void forwardEliminate(const XorKernels& kernels, int32_t n, ErasureBlock* const* recoveryBlocks, uint64_t* bitMatrix,
                      int32_t rowWords, int32_t subBlockBytes) {
  const int32_t rows = 8 * n;
  for (int32_t c = 0; c < rows - 1; ++c) {
    const int32_t r = findPivot(bitMatrix, rowWords, rows, c);
    if (r == rows) continue;  // singular: the column is passed over
    const int32_t w = c / 64;
    const uint64_t mask = uint64_t{1} << (c % 64);
    uint64_t* pivot = rowOf(bitMatrix, rowWords, c);
    uint8_t* pivotData = bitIndexSubBlock(recoveryBlocks, c, subBlockBytes);
    if (r != c) {
      kernels.swapBytes(pivotData, bitIndexSubBlock(recoveryBlocks, r, subBlockBytes), subBlockBytes);
      uint64_t* other = rowOf(bitMatrix, rowWords, r);
      for (int32_t q = w; q < rowWords; ++q) std::swap(pivot[q], other[q]);
    }
    for (int32_t j = r + 1; j < rows; ++j) {
      uint64_t* row = rowOf(bitMatrix, rowWords, j);
      if ((row[w] & mask) == 0) continue;
      for (int32_t q = w; q < rowWords; ++q) row[q] ^= pivot[q];
      kernels.xorInto(bitIndexSubBlock(recoveryBlocks, j, subBlockBytes), pivotData, subBlockBytes);
    }
  }
}

void backSubstitute(const XorKernels& kernels, int32_t n, ErasureBlock* const* recoveryBlocks,
                    const uint64_t* bitMatrix, int32_t rowWords, int32_t subBlockBytes) {
  // Rows from the bottom up: every row below the current one is final by then, so all of its
  // columns to the right can go in one pass.
  const int32_t rows = 8 * n;
  for (int32_t r = rows - 2; r >= 0; --r) {
    applyColumns(kernels, recoveryBlocks, rowOf(bitMatrix, rowWords, r), r, r + 1, rows - 1, subBlockBytes);
  }
}

void forwardEliminateWindowed(const XorKernels& kernels, int32_t n, ErasureBlock* const* recoveryBlocks,
                              uint64_t* bitMatrix, int32_t rowWords, int32_t subBlockBytes,
                              XorWindowTable* windowTables) {
  const int32_t rows = 8 * n;
  auto sub = [&](int32_t x) { return bitIndexSubBlock(recoveryBlocks, x, subBlockBytes); };

  // Phase 1: the matrix alone. Exchanges move sub-blocks at once, row operations are only
  // recorded: the pivot row's bits right of column c go into row j, and bit c of row j stays set.
  for (int32_t c = 0; c < rows - 1; ++c) {
    const int32_t r = findPivot(bitMatrix, rowWords, rows, c);
    if (r == rows) continue;
    const int32_t w = c / 64;
    const uint64_t mask = uint64_t{1} << (c % 64);
    uint64_t* pivot = rowOf(bitMatrix, rowWords, c);
    if (r != c) {
      kernels.swapBytes(sub(c), sub(r), subBlockBytes);
      uint64_t* other = rowOf(bitMatrix, rowWords, r);
      for (int32_t q = 0; q < rowWords; ++q) std::swap(pivot[q], other[q]);
    }
    const uint64_t right = pivot[w] & ~(mask | (mask - 1));
    for (int32_t j = r + 1; j < rows; ++j) {
      uint64_t* row = rowOf(bitMatrix, rowWords, j);
      if ((row[w] & mask) == 0) continue;
      row[w] ^= right;
      for (int32_t q = w + 1; q < rowWords; ++q) row[q] ^= pivot[q];
    }
  }

  // Phase 2: replay the records of blocks 0 .. n - 4 through their window tables.
  XorWindowTable& t0 = windowTables[0];
  XorWindowTable& t1 = windowTables[1];
  for (int32_t s = 0; s + 3 < n; ++s) {
    const int32_t b = 8 * s;
    const BlockColumns selector(bitMatrix, rowWords, s);

    // The low window solves its own rows in place, then its combinations are built.
    solveWindowDown(kernels, sub, selector, 0, subBlockBytes);
    buildXorWindowTable(kernels, t0, sub(b), subBlockBytes);

    // The high window takes the low window, then solves its own rows.
    for (int32_t j = 0; j < 4; ++j) {
      const unsigned v = selector.window(b + 4 + j, 0);
      if (v != 0) kernels.xorInto(sub(b + 4 + j), t0.entry[v], subBlockBytes);
    }
    solveWindowDown(kernels, sub, selector, 1, subBlockBytes);
    buildXorWindowTable(kernels, t1, sub(b + 4), subBlockBytes);

    // Every later row takes both windows in one pass; a zero selector takes nothing.
    for (int32_t r = b + 8; r < rows; ++r) {
      xorWindowEntries(kernels, sub(r), selector(r), t0, t1, subBlockBytes);
    }
  }

  // Phase 3: the last three blocks row by row, top down, so that every source is final.
  const int32_t first = rows - 24;
  for (int32_t r = first + 1; r < rows; ++r) {
    applyColumns(kernels, recoveryBlocks, rowOf(bitMatrix, rowWords, r), r, first, r - 1, subBlockBytes);
  }
}

void backSubstituteWindowed(const XorKernels& kernels, int32_t n, ErasureBlock* const* recoveryBlocks,
                            const uint64_t* bitMatrix, int32_t rowWords, int32_t subBlockBytes,
                            XorWindowTable* windowTables) {
  auto sub = [&](int32_t x) { return bitIndexSubBlock(recoveryBlocks, x, subBlockBytes); };
  XorWindowTable& high = windowTables[0];
  XorWindowTable& low = windowTables[1];

  for (int32_t block = n - 1; block >= 3; --block) {
    const int32_t b = 8 * block;
    const BlockColumns group(bitMatrix, rowWords, block);

    // High window: solve rows b + 6 .. b + 4 against the columns to their right, then tabulate.
    solveWindowUp(kernels, sub, group, 1, subBlockBytes);
    buildXorWindowTable(kernels, high, sub(b + 4), subBlockBytes);

    // Low window: take the high window, solve its own rows, tabulate.
    for (int32_t r = b + 3; r >= b; --r) {
      const unsigned v = group.window(r, 1);
      if (v != 0) kernels.xorInto(sub(r), high.entry[v], subBlockBytes);
    }
    solveWindowUp(kernels, sub, group, 0, subBlockBytes);
    buildXorWindowTable(kernels, low, sub(b), subBlockBytes);

    // Every earlier row takes the final block in one pass; a zero byte takes nothing.
    for (int32_t r = b - 1; r >= 0; --r) {
      xorWindowEntries(kernels, sub(r), group(r), low, high, subBlockBytes);
    }
  }

  // The first three blocks column by column, bottom up.
  for (int32_t r = 22; r >= 0; --r) {
    applyColumns(kernels, recoveryBlocks, rowOf(bitMatrix, rowWords, r), r, r + 1, 23, subBlockBytes);
  }
}

}  // namespace fec
