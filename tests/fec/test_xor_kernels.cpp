#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fec/XorKernels.h"

namespace fec {
namespace {

// Every form the processor can run: the portable one always, the AVX2 one where allowed.
std::vector<const XorKernels*> availableForms() {
  std::vector<const XorKernels*> forms{&portableXorKernels()};
  if (const XorKernels* avx2 = avx2XorKernels()) forms.push_back(avx2);
  return forms;
}

constexpr int kGuard = 40;
const int kLengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 31, 32, 33, 125, 127, 128, 129, 135, 255, 256, 300, 4096};

std::vector<uint8_t> randomBytes(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(count);
  for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(XorKernels, EveryFormMatchesTheBytewiseDefinition) {
  for (const XorKernels* form : availableForms()) {
    for (int length : kLengths) {
      for (int offset = 0; offset < 16; ++offset) {
        const size_t area = static_cast<size_t>(length) + 2 * kGuard;
        const auto a = randomBytes(area, 1u + length * 31u + offset);
        const auto b = randomBytes(area, 2u + length * 37u + offset);
        const auto c = randomBytes(area, 3u + length * 41u + offset);
        const int da = kGuard + offset, sa = kGuard + (offset * 5) % 16, sb = kGuard + (offset * 7) % 16;
        const std::string where = std::string(form->name) + " length " + std::to_string(length) + " offset " +
                                  std::to_string(offset);

        auto dst = c;
        auto expected = c;
        for (int i = 0; i < length; ++i) expected[da + i] ^= a[sa + i];
        form->xorInto(dst.data() + da, a.data() + sa, length);
        ASSERT_EQ(dst, expected) << "xorInto " << where;

        dst = c;
        expected = c;
        for (int i = 0; i < length; ++i) expected[da + i] = a[sa + i] ^ b[sb + i];
        form->xorPairInto(dst.data() + da, a.data() + sa, b.data() + sb, length);
        ASSERT_EQ(dst, expected) << "xorPairInto " << where;

        dst = c;
        expected = c;
        for (int i = 0; i < length; ++i) expected[da + i] ^= a[sa + i] ^ b[sb + i];
        form->xorTwoInto(dst.data() + da, a.data() + sa, b.data() + sb, length);
        ASSERT_EQ(dst, expected) << "xorTwoInto " << where;

        auto x = a;
        auto y = b;
        auto expectedX = a;
        auto expectedY = b;
        for (int i = 0; i < length; ++i) std::swap(expectedX[sa + i], expectedY[sb + i]);
        form->swapBytes(x.data() + sa, y.data() + sb, length);
        ASSERT_EQ(x, expectedX) << "swapBytes " << where;
        ASSERT_EQ(y, expectedY) << "swapBytes " << where;
      }
    }
  }
}

TEST(XorKernels, ManySourcesInOnePass) {
  for (const XorKernels* form : availableForms()) {
    for (int sources : {0, 1, 2, 3, 8, 31, 130}) {
      for (int length : {0, 7, 8, 13, 31, 32, 33, 127, 128, 129, 162, 255, 256, 257, 300, 512, 4095}) {
        const int offset = (sources + length) % 16;
        std::vector<std::vector<uint8_t>> src;
        std::vector<const uint8_t*> ptrs;
        for (int s = 0; s < sources; ++s) src.push_back(randomBytes(length + 2 * kGuard, 50u + s * 13u + length));
        for (int s = 0; s < sources; ++s) ptrs.push_back(src[s].data() + kGuard + (s % 16));
        auto dst = randomBytes(length + 2 * kGuard, 7u + length);
        auto expected = dst;
        for (int s = 0; s < sources; ++s) {
          for (int i = 0; i < length; ++i) expected[kGuard + offset + i] ^= ptrs[s][i];
        }
        form->xorManyInto(dst.data() + kGuard + offset, ptrs.data(), sources, length);
        ASSERT_EQ(dst, expected) << form->name << " sources " << sources << " length " << length;
      }
    }
  }
}

TEST(XorKernels, WindowCombinationsOfFourSources) {
  for (const XorKernels* form : availableForms()) {
    for (int length : {0, 1, 7, 8, 17, 31, 32, 33, 512}) {
      auto block = randomBytes(4 * length + kGuard, 11u + length);
      const auto original = block;
      std::vector<uint8_t> buffers(11 * length + kGuard, 0x5a);
      uint8_t* entries[16] = {};
      for (int e = 0; e < 4; ++e) entries[1 << e] = block.data() + e * length;
      const int computed[11] = {3, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15};
      for (int b = 0; b < 11; ++b) entries[computed[b]] = buffers.data() + b * length;
      form->fillWindowCombinations(entries, length);
      EXPECT_EQ(block, original) << "the sources are only read";
      for (int e = 1; e < 16; ++e) {
        for (int i = 0; i < length; ++i) {
          uint8_t want = 0;
          for (int bit = 0; bit < 4; ++bit) {
            if (e & (1 << bit)) want ^= original[bit * length + i];
          }
          ASSERT_EQ(entries[e][i], want) << form->name << " entry " << e << " byte " << i;
        }
      }
      for (size_t i = 11 * length; i < buffers.size(); ++i) ASSERT_EQ(buffers[i], 0x5a) << "past the last buffer";
    }
  }
}

TEST(XorKernels, ActiveFormFollowsTheProcessor) {
  const XorKernels* avx2 = avx2XorKernels();
  EXPECT_EQ(&activeXorKernels(), avx2 != nullptr ? avx2 : &portableXorKernels());
}

}  // namespace
}  // namespace fec
