/*
 * Runs decoders on several threads at once, each with its own context, over row sets that are
 * built beforehand and only read afterwards. Each thread decodes twenty loss patterns and leaves
 * its verdict for the main thread, which asserts after joining.
 */
#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fec/ErasureDecoder.h"
#include "fec/RowSetFixture.h"

namespace fec {
namespace {

// Decoders with contexts of their own share nothing but the constant tables, so they may run on
// several threads at once.
TEST(ConcurrentDecoders, SeparateContextsDecodeAtTheSameTime) {
  constexpr int kThreads = 4;
  std::vector<test::RowSet> sets;
  // m is 4, 7, 10 and 13, so one thread uses a fixed matrix while the others generate theirs.
  for (int t = 0; t < kThreads; ++t) sets.emplace_back(24, 4 + 3 * t, 64, 70u + t);
  // Each thread writes its own int. A vector<bool> would pack neighbouring flags together and make
  // these writes a data race.
  std::vector<int> ok(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ErasureDecoderContextPtr context = createErasureDecoderContext();
      bool all = context != nullptr;
      for (int round = 0; round < 20 && all; ++round) {
        const int losses = 1 + (round + t) % sets[t].m;
        std::vector<int> lost, indices;
        for (int i = 0; i < losses; ++i) {
          lost.push_back((3 * i + round) % 24);
          indices.push_back(i);
        }
        // Rows repeat from i = 8 on, since 3 * 8 = 24 wraps round. Duplicates are dropped and the
        // recovery list is cut to match, so the array keeps exactly 24 entries.
        std::sort(lost.begin(), lost.end());
        lost.erase(std::unique(lost.begin(), lost.end()), lost.end());
        indices.resize(lost.size());
        test::BlockArray array = test::receivedArray(sets[t], lost, indices);
        all = erasureDecode(context.get(), 24, sets[t].m, array.blocks(), 64) == 0 &&
              test::holdsTheDataBlocks(array, sets[t]);
      }
      ok[t] = all ? 1 : 0;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(ok[t], 1) << "thread " << t;
}

}  // namespace
}  // namespace fec
