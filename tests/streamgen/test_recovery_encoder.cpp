#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "RecoveryEncoder.h"
#include "fec/CauchyMatrices.h"
#include "fec/ErasureDecoder.h"

namespace streamgen {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes(std::initializer_list<int> values) { return Bytes(values.begin(), values.end()); }

Bytes elementRow(int m, int i, int count) {
  Bytes row;
  for (int j = 0; j < count; ++j) row.push_back(recoveryElement(m, i, j));
  return row;
}

TEST(RecoveryEncoder, ElementsHaveTheWorkedValues) {
  EXPECT_EQ(elementRow(2, 1, 8), bytes({0x01, 0xc3, 0x02, 0x04, 0xa2, 0x51, 0x08, 0xc2}));
  EXPECT_EQ(elementRow(3, 1, 8), bytes({0x04, 0x10, 0x51, 0x06, 0x05, 0x50, 0xa2, 0x53}));
  EXPECT_EQ(elementRow(3, 2, 4), bytes({0x10, 0x04, 0x06, 0x51}));
  EXPECT_EQ(elementRow(4, 1, 8), bytes({0xc3, 0x02, 0x01, 0x41, 0x95, 0x63, 0x22, 0x51}));
  EXPECT_EQ(elementRow(5, 1, 8), bytes({0x51, 0xe3, 0xb2, 0xab, 0x04, 0x18, 0x2e, 0x65}));
  EXPECT_EQ(elementRow(6, 1, 8), bytes({0x78, 0x03, 0xc1, 0x16, 0x10, 0x57, 0x02, 0xe9}));
  EXPECT_EQ(recoveryElement(6, 5, 249), 0x68);
  EXPECT_EQ(elementRow(7, 1, 4), bytes({0x02, 0x9e, 0x05, 0x34}));
  EXPECT_EQ(recoveryElement(7, 6, 248), 0x68);
  EXPECT_EQ(elementRow(254, 1, 2), bytes({0x02, 0xeb}));
  EXPECT_EQ(elementRow(254, 253, 2), bytes({0x3f, 0x96}));
  EXPECT_EQ(recoveryElement(100, 50, 100), 0xad);
  EXPECT_EQ(recoveryElement(100, 50, 155), 0x37);
  EXPECT_EQ(recoveryElement(128, 127, 127), 0xad);
  EXPECT_EQ(recoveryColumnValue(254, 1), 0x15);
  EXPECT_EQ(recoveryColumnValue(7, 1), 0x58);
  EXPECT_EQ(recoveryColumnValue(250, 5), 0x51);
  for (int j = 0; j < 10; ++j) EXPECT_EQ(recoveryElement(9, 0, j), 1);
  // Outside the code: no element.
  EXPECT_EQ(recoveryElement(7, 7, 0), 0);
  EXPECT_EQ(recoveryElement(7, 1, 249), 0);
  EXPECT_EQ(recoveryElement(255, 1, 0), 0);
}

TEST(RecoveryEncoder, AgreesWithTheDecodersMatrices) {
  auto context = fec::createErasureDecoderContext();
  for (int m = 2; m <= 254; ++m) {
    const int k = 256 - m;
    const fec::DecodingMatrix dm = fec::chooseDecodingMatrix(*context, k, m);
    for (int i : {1, m / 2, m - 1}) {
      if (i < 1) continue;
      for (int j = 0; j < k; ++j) {
        ASSERT_EQ(recoveryElement(m, i, j), dm.matrix[(i - 1) * dm.matrixStride + j]) << m << " " << i << " " << j;
      }
    }
  }
}

TEST(RecoveryEncoder, BitFormIsTheContractOne) {
  // Data block 11 22 .. 88 beside a zero block, and E(7; 1, 0) = 0x02: sub-block b takes sub-block
  // b + 1, the last one takes sub-blocks 0, 1, 2 and 7. The transposed form would give
  // 88 99 aa 33 44 55 66 ff.
  const Bytes data = bytes({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
  const Bytes zero(8, 0);
  const uint8_t* blocks[] = {data.data(), zero.data()};
  Bytes out(8);
  ASSERT_TRUE(encodeRecoveryBlock(2, 7, 1, blocks, 8, out.data()));
  EXPECT_EQ(out, bytes({0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x88}));
  ASSERT_TRUE(encodeRecoveryBlock(2, 7, 0, blocks, 8, out.data()));
  EXPECT_EQ(out, data);
  // A set of one packet sends the packet itself in every recovery row.
  ASSERT_TRUE(encodeRecoveryBlock(1, 7, 1, blocks, 8, out.data()));
  EXPECT_EQ(out, data);
}

TEST(RecoveryEncoder, RefusesRowSetsOutsideTheCode) {
  const Bytes data(12, 0x5a);
  const uint8_t* blocks[] = {data.data(), data.data()};
  Bytes out(12, 0xee);
  EXPECT_FALSE(encodeRecoveryBlock(2, 2, 1, blocks, 12, out.data())) << "12 bytes cannot be split in eight";
  EXPECT_FALSE(encodeRecoveryBlock(2, 255, 0, blocks, 8, out.data()));
  EXPECT_FALSE(encodeRecoveryBlock(2, 2, 2, blocks, 8, out.data()));
  EXPECT_FALSE(encodeRecoveryBlock(0, 2, 0, blocks, 8, out.data()));
  EXPECT_EQ(out, Bytes(12, 0xee));
  EXPECT_TRUE(encodeRecoveryBlock(2, 1, 0, blocks, 12, out.data())) << "the plain XOR takes any length";
  EXPECT_EQ(out, Bytes(12, 0));
  EXPECT_TRUE(encodeRecoveryBlocks(2, {Bytes(8), Bytes(9)}).empty());
}

struct Trial {
  int k, m, blockBytes, losses;
};

// Encodes a random row set, loses `losses` random data packets, hands the decoder the received
// data packets and as many random recovery packets, and checks every rebuilt byte.
void roundTrip(const Trial& t, std::mt19937& rng, fec::ErasureDecoderContext* context) {
  std::vector<Bytes> data(t.k, Bytes(t.blockBytes));
  for (Bytes& d : data) {
    for (uint8_t& b : d) b = static_cast<uint8_t>(rng());
  }
  std::vector<const uint8_t*> pointers;
  for (const Bytes& d : data) pointers.push_back(d.data());

  std::vector<int> rows(t.k), indices(t.m);
  for (int j = 0; j < t.k; ++j) rows[j] = j;
  for (int i = 0; i < t.m; ++i) indices[i] = i;
  std::shuffle(rows.begin(), rows.end(), rng);
  std::shuffle(indices.begin(), indices.end(), rng);
  const std::vector<int> lost(rows.begin(), rows.begin() + t.losses);
  indices.resize(t.losses);
  // A row set of one data row is never decoded: every recovery packet is the packet itself.

  std::vector<Bytes> buffers;
  std::vector<int> bufferRows;
  for (int j = 0; j < t.k; ++j) {
    if (std::find(lost.begin(), lost.end(), j) != lost.end()) continue;
    buffers.push_back(data[j]);
    bufferRows.push_back(j);
  }
  for (int i : indices) {
    Bytes recovery(t.blockBytes);
    ASSERT_TRUE(encodeRecoveryBlock(t.k, t.m, i, pointers.data(), t.blockBytes, recovery.data()));
    buffers.push_back(std::move(recovery));
    bufferRows.push_back(t.k + i);
  }
  std::vector<fec::ErasureBlock> blocks;
  for (size_t b = 0; b < buffers.size(); ++b) blocks.push_back({buffers[b].data(), static_cast<uint8_t>(bufferRows[b])});

  ASSERT_EQ(fec::erasureDecode(context, t.k, t.m, blocks.data(), t.blockBytes), 0)
      << "k " << t.k << " m " << t.m << " bytes " << t.blockBytes << " losses " << t.losses;
  for (int e = 0; e < t.k; ++e) {
    ASSERT_LT(blocks[e].row, t.k);
    ASSERT_EQ(buffers[e], data[blocks[e].row])
        << "k " << t.k << " m " << t.m << " bytes " << t.blockBytes << " losses " << t.losses << " entry " << e;
  }
}

TEST(RecoveryEncoder, DecoderRebuildsWhatTheEncoderProtects) {
  auto context = fec::createErasureDecoderContext();
  std::mt19937 rng(20240611);
  // The extremes first: the largest row sets, the first generated m, single recovery with odd
  // lengths, the largest blocks.
  const Trial fixed[] = {
      {255, 1, 4095, 1}, {2, 1, 1, 1},     {17, 1, 13, 1},    {128, 128, 8, 128}, {3, 253, 16, 3},
      {254, 2, 16, 2},   {249, 7, 8, 7},   {250, 6, 8, 6},    {32, 4, 4096, 4},   {32, 16, 1296, 16},
      {8, 8, 4096, 8},   {5, 5, 4096, 5},  {200, 56, 8, 40},  {64, 64, 104, 33},  {1, 4, 8, 1},
  };
  for (const Trial& t : fixed) roundTrip(t, rng, context.get());

  // Then a sample of the whole space, every loss count up to m possible, kept small enough for a
  // sanitizer build.
  const int sizes[] = {8, 16, 24, 104, 512, 1000, 1296, 4096};
  for (int trial = 0; trial < 80; ++trial) {
    Trial t{};
    t.m = 1 + static_cast<int>(rng() % 200);
    t.k = 1 + static_cast<int>(rng() % (256 - t.m));
    t.blockBytes = t.m == 1 ? 1 + static_cast<int>(rng() % 4096) : sizes[rng() % std::size(sizes)];
    t.losses = 1 + static_cast<int>(rng() % std::min(t.k, t.m));
    while (static_cast<long>(t.k) * t.losses * t.blockBytes > 2'000'000 && t.blockBytes > 8) t.blockBytes /= 2;
    if (t.m > 1) t.blockBytes &= ~7;
    if (t.blockBytes == 0) t.blockBytes = 8;
    roundTrip(t, rng, context.get());
  }
}

}  // namespace
}  // namespace streamgen
