/*
 * Tests the decoder's whole contract through its entry points. A decode takes the first k entries
 * of the caller's array, rebuilds missing data blocks inside the buffers of the recovery blocks,
 * and rewrites their row numbers; it returns 0, or -1 with nothing changed. The tests cover
 * refusals, the shortcuts, the single-recovery XOR road, and the plain and windowed roads through
 * the bit matrix. Most build a row set, drop some data rows, decode, and compare blocks, rows and
 * guard bytes. Others look into the context to see which areas a decode used.
 */
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fec/ErasureDecoder.h"
#include "fec/ErasureKernels.h"
#include "fec/RowSetFixture.h"

namespace fec {
namespace {

using test::BlockArray;
using test::Bytes;
using test::RowSet;
using test::holdsTheDataBlocks;
using test::receivedArray;

class ErasureDecodeTest : public ::testing::Test {
 protected:
  // Each test gets a fresh fixture and so a context of its own, which lets tests alter its fields.
  ErasureDecoderContextPtr context = createErasureDecoderContext();
};

TEST_F(ErasureDecodeTest, ContextIsSetUpForFourKilobyteBlocks) {
  ASSERT_NE(context, nullptr);
  EXPECT_NE(context->workspace, nullptr);
  EXPECT_EQ(context->maxBlockBytes, 4096u);
  // Two window tables of 11 buffers, each as long as a sub-block of the largest block: 22 * 4096 /
  // 8 = 11,264.
  EXPECT_EQ(context->workspaceBytes, 11264);
  EXPECT_EQ(sizeof context->generatedMatrix, 65536u);
  // Room for 255 erased rows: 2040 bit rows of 32 eight-byte words.
  EXPECT_EQ(sizeof context->bitMatrix, 522240u);
}

// All checks have to come before the first write, because a caller who gets -1 may still use its
// blocks. Buffers, guards and row numbers are therefore compared with copies taken before the
// call.
TEST_F(ErasureDecodeTest, RefusalsChangeNothing) {
  struct Case {
    std::string what;
    int k, m, blockBytes;
    std::vector<int> rows;  // rows of the array entries; -1 is an entry without a buffer
  };
  // Each entry breaks a rule that a neighbouring road might skip. The length limit holds even for
  // k = 1 and m = 1, and 4104 is a multiple of 8, so only the limit can refuse it. Duplicate rows
  // are refused even when all k entries are data blocks.
  const std::vector<Case> cases = {
      {"block above the maximum, k = 1", 1, 2, 4097, {3}},
      {"block above the maximum, m = 1", 3, 1, 4097, {0, 1, 3}},
      {"4104 bytes", 3, 2, 4104, {0, 3, 4}},
      {"negative block length", 3, 2, -8, {0, 3, 4}},
      {"length not a multiple of 8", 10, 2, 12, {0, 1, 2, 3, 4, 5, 6, 7, 8, 10}},
      {"k + m = 257", 250, 7, 8, {}},
      {"two data blocks with one row", 4, 2, 16, {0, 0, 2, 4}},
      {"two recovery blocks with one row", 5, 3, 16, {0, 1, 2, 5, 5}},
      {"two data blocks with one row, nothing to rebuild", 3, 2, 16, {0, 1, 1}},
      {"recovery row at k + m", 4, 2, 16, {0, 1, 2, 6}},
      {"k above 256", 257, 2, 8, {}},
      {"null data pointer", 3, 2, 16, {0, -1, 3}},
      {"m = 0 with a recovery block", 3, 0, 16, {0, 1, 3}},
      {"m = 1, two entries with one row", 4, 1, 13, {0, 1, 1, 4}},
      {"m = 1, two recovery entries", 4, 1, 13, {0, 1, 4, 5}},
  };
  for (const Case& c : cases) {
    std::mt19937 rng(42);
    BlockArray array;
    std::vector<int> rows = c.rows;
    // Rows 0 to 248 and recovery row 250 form a proper set with row 249 lost, so the sum k + m is
    // the only ground for refusal.
    if (c.what == "k + m = 257") {
      for (int r = 0; r < 249; ++r) rows.push_back(r);
      rows.push_back(250);
    }
    // Row numbers have 8 bits, so 257 entries cannot all differ: the last one wraps round to row
    // 0.
    if (c.what == "k above 256") {
      for (int r = 0; r < 257; ++r) rows.push_back(r % 256);
    }
    // Lengths that cannot be allocated, such as -8, get 8-byte buffers; the oversized ones are
    // allocated in full.
    const size_t bytes = c.blockBytes > 0 && c.blockBytes <= 8192 ? c.blockBytes : 8;
    for (int row : rows) {
      if (row < 0) {
        array.addUnreadable(7);
      } else {
        array.add(test::randomBytes(bytes, rng), row);
      }
    }
    array.add(test::randomBytes(bytes, rng), 200);  // beyond k: never touched
    const auto before = array.snapshot();
    const auto rowsBefore = array.rows();
    EXPECT_EQ(erasureDecode(context.get(), c.k, c.m, array.blocks(), c.blockBytes), -1) << c.what;
    EXPECT_EQ(array.snapshot(), before) << c.what;
    EXPECT_EQ(array.rows(), rowsBefore) << c.what;
  }

  // Rows 0 and 2 with k = 2 and m = 1 would decode, with row 1 lost, so only the null arguments
  // cause these refusals.
  BlockArray array;
  array.add(Bytes(8, 1), 0);
  array.add(Bytes(8, 2), 2);
  EXPECT_EQ(erasureDecode(nullptr, 2, 1, array.blocks(), 8), -1);
  EXPECT_EQ(erasureDecode(context.get(), 2, 1, nullptr, 8), -1);
  EXPECT_EQ(array.rows(), std::vector<int>({0, 2}));
}

TEST_F(ErasureDecodeTest, ShortcutsAnswerAtOnce) {
  std::mt19937 rng(1);
  // k of 1 or less: the first entry becomes row 0, unchanged, whatever it is.
  for (int k : {1, 0, -3}) {
    BlockArray array;
    const Bytes bytes = test::randomBytes(13, rng);
    array.add(bytes, 7);
    array.addUnreadable(9);
    // The length 13 is no multiple of 8, and the second entry has a null pointer: the shortcut
    // must neither reject the one nor follow the other.
    EXPECT_EQ(erasureDecode(context.get(), k, 5, array.blocks(), 13), 0);
    EXPECT_EQ(array.rows(), std::vector<int>({0, 9}));
    EXPECT_EQ(array.bytes(0), bytes);
    EXPECT_TRUE(array.guardsIntact());
  }
  // Nothing missing: 0 and nothing changed, even where a decode would be refused.
  for (int blockBytes : {12, 16}) {
    // Length 12 is no multiple of 8 and m = 290 exceeds the 256 rows, yet with all data present
    // neither matters. The rows also keep their order 2, 0, 1; the decoder does not sort.
    for (int m : {2, 290}) {
      BlockArray array;
      for (int r : {2, 0, 1}) array.add(test::randomBytes(blockBytes, rng), r);
      array.addUnreadable(3);
      const auto before = array.snapshot();
      EXPECT_EQ(erasureDecode(context.get(), 3, m, array.blocks(), blockBytes), 0) << blockBytes << " " << m;
      EXPECT_EQ(array.snapshot(), before);
      EXPECT_EQ(array.rows(), std::vector<int>({2, 0, 1, 3}));
    }
  }
}

// The position of a recovery block in the array, not its index, decides which row it becomes: the
// first one takes the lowest erased row, the next one the next.
TEST_F(ErasureDecodeTest, RecoveryBlocksTakeTheErasedRowsInArrayOrder) {
  {
    // No data block received: recovery rows 5, 3, 4 become rows 0, 1, 2.
    const RowSet set(3, 3, 16, 3);
    BlockArray array;
    // Recovery blocks arrive out of index order, so a decoder that assigned rows by index would
    // put the blocks in the wrong entries.
    for (int i : {2, 0, 1}) array.add(set.recovery[i], 3 + i);
    ASSERT_EQ(erasureDecode(context.get(), 3, 3, array.blocks(), 16), 0);
    EXPECT_EQ(array.rows(), std::vector<int>({0, 1, 2}));
    EXPECT_TRUE(holdsTheDataBlocks(array, set));
  }
  {
    // Rows 0, 5, 2, 4: entry 1 (recovery index 1) becomes row 1, entry 3 (index 0) row 3.
    const RowSet set(4, 2, 24, 4);
    BlockArray array;
    array.add(set.data[0], 0);
    array.add(set.recovery[1], 5);
    array.add(set.data[2], 2);
    array.add(set.recovery[0], 4);
    ASSERT_EQ(erasureDecode(context.get(), 4, 2, array.blocks(), 24), 0);
    EXPECT_EQ(array.rows(), std::vector<int>({0, 1, 2, 3}));
    EXPECT_TRUE(holdsTheDataBlocks(array, set));
  }
}

// With m = 1 the lost block is the XOR of the k entries, so any length is allowed, zero included.
// The lengths 127, 128 and 129 lie just around a power of two, where a loop over larger chunks
// hands over to its tail.
TEST_F(ErasureDecodeTest, SingleRecoveryRebuildsAnyLength) {
  for (int blockBytes : {0, 7, 13, 127, 128, 129, 135, 4096}) {
    for (int k : {2, 5, 40}) {
      const RowSet set(k, 1, blockBytes, 100u + blockBytes + k);
      const int lost = k / 2;
      for (int place : {0, k / 2, k - 1}) {
        BlockArray array;
        // Fills k entries with the recovery block at the chosen place and the data blocks around
        // it in row order, leaving out the lost one. For k = 5, lost row 2 and place 0, the rows
        // are 5, 0, 1, 3, 4, and entry 0 must become row 2.
        for (int j = 0, pos = 0; pos < k; ++pos) {
          if (pos == place) {
            array.add(set.recovery[0], k);
            continue;
          }
          if (j == lost) ++j;
          array.add(set.data[j], j);
          ++j;
        }
        // Entry k lies outside the array that the decoder may read; following its null pointer
        // would crash the test.
        array.addUnreadable(k);
        ASSERT_EQ(erasureDecode(context.get(), k, 1, array.blocks(), blockBytes), 0);
        EXPECT_TRUE(holdsTheDataBlocks(array, set)) << blockBytes << " " << k << " " << place;
        EXPECT_EQ(array.rows()[place], lost);
      }
    }
  }
}

TEST_F(ErasureDecodeTest, SingleRecoveryEdgeCases) {
  std::mt19937 rng(5);
  {
    // A row above k is taken as row k.
    const RowSet set(3, 1, 9, 6);
    BlockArray array;
    array.add(set.data[0], 0);
    array.add(set.recovery[0], 9);
    array.add(set.data[2], 2);
    ASSERT_EQ(erasureDecode(context.get(), 3, 1, array.blocks(), 9), 0);
    EXPECT_TRUE(holdsTheDataBlocks(array, set));
  }
  {
    // k = 255 with a length that is no multiple of 8; k + m is not tested on this road.
    const RowSet set(255, 1, 12, 7);
    // Row 100 is lost, and the recovery block carries row 255, the largest that 8 bits can hold.
    BlockArray array = receivedArray(set, {100}, {0});
    ASSERT_EQ(erasureDecode(context.get(), 255, 1, array.blocks(), 12), 0);
    EXPECT_TRUE(holdsTheDataBlocks(array, set));
  }
  {
    // k = 256: no 8-bit row reaches k, so all are data blocks.
    BlockArray array;
    for (int r = 0; r < 256; ++r) array.add(test::randomBytes(8, rng), r);
    const auto before = array.snapshot();
    // k + m is 257 here, but no row is missing, so the call succeeds without changing a byte.
    EXPECT_EQ(erasureDecode(context.get(), 256, 1, array.blocks(), 8), 0);
    EXPECT_EQ(array.snapshot(), before);
  }
}

// Round trips through both roads for the sizes that matter: one-byte sub-blocks, 13-byte
// sub-blocks, the largest block; the lost rows and the recovery rows drawn at random.
TEST_F(ErasureDecodeTest, RebuildsEveryLossPatternItIsGiven) {
  struct Case {
    int k, m, blockBytes, losses;
  };
  // Block lengths 8, 104, 1000 and 4096 give sub-blocks of 1, 13, 125 and 512 bytes. Several sets
  // fill all 256 rows, such as 200 + 56 and 3 + 253, and several lose as many blocks as there are
  // recovery blocks. The loss counts lie on both sides of the step from the plain to the windowed
  // road, which comes between four and five.
  const Case cases[] = {
      {2, 2, 8, 1},     {2, 2, 8, 2},     {10, 2, 104, 2},   {20, 3, 104, 3},  {30, 4, 4096, 4},  {12, 5, 104, 5},
      {40, 6, 8, 6},    {16, 6, 4096, 5}, {30, 7, 104, 7},   {20, 8, 8, 8},    {20, 9, 104, 9},   {40, 16, 1000, 16},
      {64, 30, 64, 25}, {200, 56, 8, 56}, {128, 128, 8, 128}, {3, 253, 16, 3}, {254, 2, 16, 2},   {100, 100, 24, 4},
  };
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    for (int trial = 0; trial < 2; ++trial) {
      const std::vector<int> lost = test::pick(c.losses, c.k, rng);
      // As many recovery blocks as lost rows, in random order, so the array always has k entries
      // and recovery rows need not rise.
      const std::vector<int> indices = test::pick(c.losses, c.m, rng);
      // Only the listed recovery blocks are computed; the others stay empty and must not be put in
      // an array.
      const RowSet set(c.k, c.m, c.blockBytes, rng(), indices);
      BlockArray array = receivedArray(set, lost, indices);
      array.addUnreadable(c.k);
      ASSERT_EQ(erasureDecode(context.get(), c.k, c.m, array.blocks(), c.blockBytes), 0);
      ASSERT_TRUE(holdsTheDataBlocks(array, set)) << c.k << "/" << c.m << " bb " << c.blockBytes << " n " << c.losses;
    }
  }
}

// With n = 3 and rows 1, 4, 5 lost, recovery index 0 becomes row 1 in the forward array and row 5
// in the backward one. Both arrays must end with the same rows and the same data at each entry.
TEST_F(ErasureDecodeTest, RecoveryOrderChoosesTheBufferNotTheData) {
  const RowSet set(12, 6, 40, 12);
  for (int n : {3, 6}) {
    std::vector<int> indices;
    for (int i = 0; i < n; ++i) indices.push_back(i);
    std::vector<int> lost = {1, 4, 5, 7, 9, 11};
    lost.resize(n);
    BlockArray forward = receivedArray(set, lost, indices);
    std::reverse(indices.begin(), indices.end());
    BlockArray backward = receivedArray(set, lost, indices);
    ASSERT_EQ(erasureDecode(context.get(), 12, 6, forward.blocks(), 40), 0);
    ASSERT_EQ(erasureDecode(context.get(), 12, 6, backward.blocks(), 40), 0);
    EXPECT_TRUE(holdsTheDataBlocks(forward, set));
    EXPECT_TRUE(holdsTheDataBlocks(backward, set));
    EXPECT_EQ(forward.rows(), backward.rows()) << "the first recovery block in the array takes the lowest row";
  }
}

// Recovery block 0 is the XOR of all data blocks, so XORing the five received ones out of it
// leaves row 2. Here m is 3, so this goes through the general road rather than the one for m = 1.
TEST_F(ErasureDecodeTest, RecoveryIndexZeroAloneNeedsNoSolving) {
  const RowSet set(6, 3, 32, 13);
  BlockArray array = receivedArray(set, {2}, {0});
  ASSERT_EQ(erasureDecode(context.get(), 6, 3, array.blocks(), 32), 0);
  EXPECT_TRUE(holdsTheDataBlocks(array, set));
}

TEST_F(ErasureDecodeTest, PortableAndAvx2FormsWriteTheSameBytes) {
  const XorKernels* avx2 = avx2XorKernels();
  if (avx2 == nullptr) GTEST_SKIP() << "no AVX2 on this processor";
  struct Case {
    int k, m, blockBytes, losses;
  };
  // The sub-block of 1296 bytes is 162, five 32-byte vectors and a tail of 2, and that of 104
  // bytes is 13, less than one vector. The odd length 1001 is possible only with m = 1.
  const Case cases[] = {{5, 1, 1001, 1}, {32, 4, 1296, 4}, {32, 16, 1296, 16}, {20, 10, 4096, 9}, {50, 50, 104, 40}};
  std::mt19937 rng(21);
  for (const Case& c : cases) {
    const std::vector<int> lost = test::pick(c.losses, c.k, rng);
    const std::vector<int> indices = test::pick(c.losses, c.m, rng);
    const RowSet set(c.k, c.m, c.blockBytes, rng(), indices);
    BlockArray viaPortable = receivedArray(set, lost, indices);
    BlockArray viaAvx2 = receivedArray(set, lost, indices);
    // A second context keeps the two bit matrices apart, so they can be compared after both
    // decodes.
    ErasureDecoderContextPtr other = createErasureDecoderContext();
    ASSERT_EQ(erasureDecodeWith(portableXorKernels(), context.get(), c.k, c.m, viaPortable.blocks(), c.blockBytes), 0);
    ASSERT_EQ(erasureDecodeWith(*avx2, other.get(), c.k, c.m, viaAvx2.blocks(), c.blockBytes), 0);
    EXPECT_EQ(viaPortable.snapshot(), viaAvx2.snapshot()) << c.k << "/" << c.m;
    EXPECT_EQ(viaPortable.rows(), viaAvx2.rows());
    if (c.m > 1) {
      // Compares only the part in use: 8n rows of bitMatrixRowWords(n) eight-byte words. For n =
      // 40 that is 64 * 40 * 5 = 12,800 bytes; what lies behind it is not set by these decodes.
      EXPECT_EQ(std::memcmp(context->bitMatrix, other->bitMatrix, 64 * c.losses * bitMatrixRowWords(c.losses)), 0);
    }
    EXPECT_TRUE(holdsTheDataBlocks(viaAvx2, set));
  }
}

TEST_F(ErasureDecodeTest, ContextAreasAreUsedOnlyAsFarAsNeeded) {
  std::mt19937 rng(31);
  auto fillContext = [&] {
    std::memset(context->generatedMatrix, 0x3c, sizeof context->generatedMatrix);
    // The workspace is a pointer, so sizeof would give the pointer's size; the constant gives the
    // length of the area.
    std::memset(context->workspace, 0x3c, kWorkspaceBytes);
  };
  // True when the whole range still holds the filler. A written byte that happens to equal 0x3c
  // goes unseen, but the seeds are fixed, so the outcome does not vary between runs.
  auto untouched = [](const uint8_t* begin, const uint8_t* end) { return std::count(begin, end, 0x3c) == end - begin; };
  {
    // Plain road with a fixed matrix: neither the workspace nor the generated area changes.
    const RowSet set(20, 6, 4096, 1);
    // Four losses stay on the plain road, and m = 6 is the largest m with a fixed matrix.
    BlockArray array = receivedArray(set, {1, 2, 3, 4}, {1, 2, 3, 5});
    fillContext();
    ASSERT_EQ(erasureDecode(context.get(), 20, 6, array.blocks(), 4096), 0);
    EXPECT_TRUE(holdsTheDataBlocks(array, set));
    EXPECT_TRUE(untouched(context->workspace, context->workspace + kWorkspaceBytes));
    EXPECT_TRUE(untouched(context->generatedMatrix, context->generatedMatrix + kGeneratedMatrixBytes));
  }
  {
    // m = 7 writes the first 6k bytes of the generated area; eight-byte blocks on the windowed
    // road use workspace bytes 0..21 only.
    const RowSet set(20, 7, 8, 2);
    BlockArray array = receivedArray(set, {0, 3, 6, 9, 12}, {0, 1, 2, 4, 6});
    fillContext();
    ASSERT_EQ(erasureDecode(context.get(), 20, 7, array.blocks(), 8), 0);
    EXPECT_TRUE(holdsTheDataBlocks(array, set));
    // Six rows of 20 elements end at byte 119, so this one byte shows that the last element was
    // written, and the next line that nothing follows it.
    EXPECT_FALSE(untouched(context->generatedMatrix + 119, context->generatedMatrix + 120));
    EXPECT_TRUE(untouched(context->generatedMatrix + 120, context->generatedMatrix + kGeneratedMatrixBytes));
    // Sub-blocks of one byte make the 22 window buffers 22 bytes in all.
    EXPECT_TRUE(untouched(context->workspace + 22, context->workspace + kWorkspaceBytes));
  }
  {
    // 4,096-byte blocks on the windowed road: the last window buffer ends at the workspace's end.
    const RowSet set(10, 5, 4096, 3);
    BlockArray array = receivedArray(set, {0, 2, 4, 6, 8}, {0, 1, 2, 3, 4});
    fillContext();
    ASSERT_EQ(erasureDecode(context.get(), 10, 5, array.blocks(), 4096), 0);
    EXPECT_TRUE(holdsTheDataBlocks(array, set));
    // The last 512 bytes are buffer 21, the full combination of the upper four sub-blocks.
    EXPECT_FALSE(untouched(context->workspace + kWorkspaceBytes - 512, context->workspace + kWorkspaceBytes));
  }
}

// A context carries no state from one call to the next: each decode must set up whatever it reads
// from the matrix areas and the workspace.
TEST_F(ErasureDecodeTest, ResultsDoNotDependOnEarlierCallsOrOnJunk) {
  const RowSet a(30, 12, 104, 41);
  const RowSet b(9, 3, 64, 42);
  auto decodeA = [&](ErasureDecoderContext* ctx) {
    BlockArray array = receivedArray(a, {0, 5, 6, 7, 20, 29, 1}, {0, 2, 4, 6, 8, 10, 11});
    EXPECT_EQ(erasureDecode(ctx, 30, 12, array.blocks(), 104), 0);
    return array.snapshot();
  };
  const auto first = decodeA(context.get());
  // A smaller decode with other k, m and length runs in between and leaves its own remains in the
  // shared areas.
  BlockArray arrayB = receivedArray(b, {2, 8}, {2, 1});
  ASSERT_EQ(erasureDecode(context.get(), 9, 3, arrayB.blocks(), 64), 0);
  EXPECT_TRUE(holdsTheDataBlocks(arrayB, b));
  EXPECT_EQ(decodeA(context.get()), first);

  // Random contents in all three areas would show a read of anything that the decode had not
  // written first.
  ErasureDecoderContextPtr junk = createErasureDecoderContext();
  std::mt19937 rng(43);
  for (uint8_t& v : junk->generatedMatrix) v = static_cast<uint8_t>(rng());
  for (uint64_t& v : junk->bitMatrix) v = (uint64_t{rng()} << 32) | rng();
  for (int i = 0; i < kWorkspaceBytes; ++i) junk->workspace[i] = static_cast<uint8_t>(rng());
  EXPECT_EQ(decodeA(junk.get()), first);
}

TEST_F(ErasureDecodeTest, ContextWithoutWorkspaceRefusesTheWindowedRoad) {
  const RowSet set(12, 6, 32, 51);
  // The pointer is kept because the last part of the test needs the workspace again: with a null
  // one, the large block would be refused for the wrong reason.
  uint8_t* workspace = context->workspace;
  context->workspace = nullptr;
  // Five losses need the window tables and so the workspace. The refusal must come before any
  // buffer is changed.
  BlockArray windowed = receivedArray(set, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4});
  const auto before = windowed.snapshot();
  EXPECT_EQ(erasureDecode(context.get(), 12, 6, windowed.blocks(), 32), -1);
  EXPECT_EQ(windowed.snapshot(), before);
  // The same row set with four losses takes the plain road and still decodes.
  BlockArray plain = receivedArray(set, {0, 1, 2, 3}, {0, 1, 2, 3});
  EXPECT_EQ(erasureDecode(context.get(), 12, 6, plain.blocks(), 32), 0) << "the plain road needs no workspace";
  EXPECT_TRUE(holdsTheDataBlocks(plain, set));
  context->workspace = workspace;

  // An owner that raises the block limit without growing the workspace is refused, not overrun.
  context->maxBlockBytes = 8192;
  // Blocks of 8,192 bytes have sub-blocks of 1,024, so the windows would need 22 * 1024 = 22,528
  // bytes, twice what the workspace has. The check has to use the workspace's real size, not the
  // block limit alone.
  const RowSet big(8, 5, 8192, 52);
  BlockArray large = receivedArray(big, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4});
  EXPECT_EQ(erasureDecode(context.get(), 8, 5, large.blocks(), 8192), -1);
  context->maxBlockBytes = kMaxBlockBytes;
}

}  // namespace
}  // namespace fec
