/*
 * Checks that lost stream packets come back byte for byte from recovery packets. The first tests
 * cover the padding that brings packets of different lengths to one block size, and the length
 * read back from it. The next ones feed row sets of k normal and m recovery packets to a
 * RedundancyBlockDecoder through StoreHarness, which collects the rebuilt packets in handed. A
 * rebuild starts once a recovery packet is there and the packets of the set add up to k. Random
 * sets are compared with a small model of that rule, and a last test joins the store to a
 * ZQPReceiver, where a rebuilt packet goes through processing again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Datagram.h"
#include "NetTestSupport.h"
#include "RecoveryTestSupport.h"
#include "net/RecoveryRows.h"
#include "net/RedundancyStore.h"
#include "net/ZQPReceiver.h"

namespace {

using nettest::contains;
using nettest::containsText;
using recoverytest::Bytes;
using recoverytest::makeRowSet;
using recoverytest::recoveryPacket;
using recoverytest::RowSet;
using recoverytest::StoreHarness;

// --- Block layout -------------------------------------------------------------------------------------

TEST(BlockLayout, PaddingCountAndFieldAsTheEncoderLaysThemOut) {
    // One row of the table. The padding count includes its own bytes: 1,000 bytes in a block of
    // 1,024 leave 24, which are 23 zeros and the count 24. For 700 bytes the count is 324, stored
    // as 0x01 0x44 with the high byte first, after 322 zeros.
    struct Case {
        uint32_t length;
        uint32_t blockBytes;
        uint8_t fieldBits;                   // or-ed into byte 1
        std::vector<uint8_t> tail;           // the last bytes of the block
        uint32_t zeroBytes;                  // zeros between the packet and the count
    };
    const Case cases[] = {
        {1000, 1024, 0x04, {24}, 23},
        {700, 1024, 0x08, {0x01, 0x44}, 322},
        {1023, 1024, 0x04, {1}, 0},
        {768, 1024, 0x08, {0x01, 0x00}, 254},  // 256 is the first count that takes two bytes
        {769, 1024, 0x04, {255}, 254},
        {1024, 1024, 0x00, {}, 0},
        {1100, 1024, 0x00, {}, 0},  // longer than the block: only its first 1,024 bytes take part
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // The payload is 8 bytes shorter than the packet, which leaves room for the header.
        Bytes packet = recoverytest::normalPacket(5000, 1000, c.length - 8, 7);
        ASSERT_EQ(packet.size(), c.length);
        // The 0xEE filling shows whether the zeros were really written or were just lying in the
        // buffer.
        std::vector<uint8_t> block(4096, 0xEE);
        std::copy(packet.begin(), packet.end(), block.begin());
        padPacketToBlock(block.data(), c.length, c.blockBytes);

        EXPECT_EQ(block[1], packet[1] | c.fieldBits);
        if (c.length < c.blockBytes) {
            EXPECT_TRUE(std::equal(c.tail.begin(), c.tail.end(), block.begin() + c.blockBytes - c.tail.size()));
            EXPECT_TRUE(std::all_of(block.begin() + c.length, block.begin() + c.length + c.zeroBytes,
                                    [](uint8_t b) { return b == 0; }));
            // Guards the table itself: packet, zeros and count have to fill the block exactly, as
            // in 1,000 + 23 + 1 = 1,024.
            EXPECT_EQ(c.length + c.zeroBytes + c.tail.size(), c.blockBytes);
            // The stream source lays the block out the same way.
            const Bytes reference = streamgen::padToBlock(packet, c.blockBytes);
            EXPECT_TRUE(std::equal(reference.begin(), reference.end(), block.begin()));
        } else {
            // Without padding the rest of the packet has to stay as it was; byte 1 was compared
            // above, with no field bits added.
            EXPECT_TRUE(std::equal(packet.begin() + 2, packet.end(), block.begin() + 2));
        }
        // A packet of 1,100 bytes comes back as 1,024, since the block holds no more of it.
        const uint32_t expectedLength = std::min(c.length, c.blockBytes);
        EXPECT_EQ(rebuiltPacketLength(block.data(), c.blockBytes), expectedLength);
    }
}

// The length is the block size minus the count. In a block of 64, a count of 64 or 65,535 leaves
// nothing and gives 0, while 63 leaves one byte.
TEST(BlockLayout, CountsThatLeaveNoPacketGiveNoLength) {
    std::vector<uint8_t> block(64, 0);
    block[1] = 0x08;  // two count bytes
    block[62] = 0;
    block[63] = 64;  // the whole block
    EXPECT_EQ(rebuiltPacketLength(block.data(), 64), 0u);
    block[62] = 0xFF;
    block[63] = 0xFF;
    EXPECT_EQ(rebuiltPacketLength(block.data(), 64), 0u);
    block[62] = 0;
    block[63] = 63;
    EXPECT_EQ(rebuiltPacketLength(block.data(), 64), 1u);
    block[1] = 0x0C;  // three count bytes
    // The count now starts one byte earlier and reads 0, 0, 63, which gives the same length of 1.
    block[61] = 0;
    EXPECT_EQ(rebuiltPacketLength(block.data(), 64), 1u);
}

// --- Rebuilding ---------------------------------------------------------------------------------------

class Rebuild : public ::testing::Test {
protected:
    StoreHarness h;
};

TEST_F(Rebuild, LostPacketRebuiltFromItsSingleRecoveryRow) {
    // The arguments are k, m, first timestamp, samples per packet and payload sizes. Four packets
    // of 1,000 samples cover 100,000 to 103,999, the range in the log line below.
    const RowSet set = makeRowSet(4, 1, 100'000, 1000, {400, 380, 412, 100});
    h.sendRecovery(set.recovery[0]);
    h.sendNormal(set.normals[0]);
    h.sendNormal(set.normals[1]);
    // One recovery and two normal packets make three of the four needed.
    EXPECT_TRUE(h.handed.empty());
    h.sendNormal(set.normals[3]);

    ASSERT_EQ(h.handed.size(), 1u);
    EXPECT_EQ(h.handed[0].data, set.rebuilt(2));
    EXPECT_TRUE(h.handed[0].recovered);
    EXPECT_EQ(h.handed[0].port, StoreHarness::kPort);
    EXPECT_EQ(h.handed[0].receiveTime, static_cast<uint64_t>(h.clock.now));
    const auto lines = h.lines();
    EXPECT_TRUE(contains(lines, "1:Starting recovery of range 100000 - 103999"));
    EXPECT_TRUE(contains(lines, "1:Row 2 of normal packets is missing"));
    EXPECT_TRUE(contains(lines, "1:Row 3 of normal packets is version 2"));
    EXPECT_TRUE(contains(lines, "1:Restoring packets (k = 4, m = 1; has 3 / 1)"));
    EXPECT_TRUE(contains(lines, "2:Recovered 1 blocks"));
}

TEST_F(Rebuild, ThreeAndTwoWithTheMiddlePacketLostInEveryOrder) {
    enum Item { N0, N2, R0 };
    // Has to start in ascending order, or next_permutation would end before all six orders were
    // seen.
    std::vector<Item> order = {N0, N2, R0};
    uint32_t start = 200'000;
    std::vector<uint32_t> starts;
    do {
        SCOPED_TRACE(::testing::Message() << order[0] << order[1] << order[2]);
        // Each order gets a set of its own, so that the store holds them side by side.
        const RowSet s = makeRowSet(3, 2, start, 960, {300, 500, 200});
        starts.push_back(start);
        // A set spans 3 * 960 = 2,880 samples, so steps of 10,000 keep the ranges apart.
        start += 10'000;
        h.handed.clear();
        // Each order gets two log sections: an even number for the rebuild and the odd one after
        // it for the late packet. The first order uses 0 and 1, the second 2 and 3.
        h.mark(static_cast<int>(2 * starts.size() - 2));
        for (Item item : order) {
            if (item == N0) h.sendNormal(s.normals[0]);
            if (item == N2) h.sendNormal(s.normals[2]);
            if (item == R0) h.sendRecovery(s.recovery[0]);
        }
        ASSERT_EQ(h.handed.size(), 1u);
        EXPECT_EQ(h.handed[0].data, s.rebuilt(1));

        // The second recovery packet comes too late: the set is done and nothing is rebuilt again.
        h.mark(static_cast<int>(2 * starts.size() - 1));
        h.sendRecovery(s.recovery[1]);
        EXPECT_EQ(h.handed.size(), 1u);
    } while (std::next_permutation(order.begin(), order.end()));

    const auto sections = logsections::splitSections(h.captured->takeLines());
    ASSERT_EQ(sections.size(), 2 * starts.size());
    for (size_t i = 0; i < starts.size(); ++i) {
        EXPECT_TRUE(contains(sections[2 * i], "2:Recovered 1 blocks"));
        const auto& late = sections[2 * i + 1];
        // The last sample of the range is start + 3 * 960 - 1, so the first set reads
        // 200000-202879.
        EXPECT_TRUE(contains(late, "1:Rejected redundancy packet 1 for " + std::to_string(starts[i]) + "-" +
                                       std::to_string(starts[i] + 3 * 960 - 1)));
        EXPECT_FALSE(containsText(late, "Starting recovery"));
    }
}

TEST_F(Rebuild, TwoLostPacketsComeBackLowerRowFirst) {
    const RowSet set = makeRowSet(5, 3, 300'000, 1000, {200, 900, 350, 620, 64});
    h.sendNormal(set.normals[0]);
    h.sendNormal(set.normals[2]);
    h.sendNormal(set.normals[4]);
    // Three normal packets and this one make four of five. The next recovery packet completes the
    // set, and rows 1 and 3 come back together, whichever recovery index arrived first.
    h.sendRecovery(set.recovery[2]);
    EXPECT_TRUE(h.handed.empty());
    h.sendRecovery(set.recovery[0]);
    ASSERT_EQ(h.handed.size(), 2u);
    EXPECT_EQ(h.handed[0].data, set.rebuilt(1));
    EXPECT_EQ(h.handed[1].data, set.rebuilt(3));
    EXPECT_TRUE(contains(h.lines(), "2:Recovered 2 blocks"));
}

TEST_F(Rebuild, PacketThatFillsItsBlockComesBackWithTheWholeBlock) {
    const RowSet set = makeRowSet(2, 1, 400'000, 1000, {504, 100});  // 512 bytes: exactly the block
    // The case depends on this size: with a larger block the packet would be padded and the test
    // would check something else.
    ASSERT_EQ(set.blockBytes, 512u);
    h.sendNormal(set.normals[1]);
    h.sendRecovery(set.recovery[0]);
    ASSERT_EQ(h.handed.size(), 1u);
    EXPECT_EQ(h.handed[0].data.size(), 512u);
    // A packet that fills its block gets no field bits in byte 1, so the result can be compared
    // with the packet as it was sent.
    EXPECT_EQ(h.handed[0].data, set.normals[0]);
}

TEST_F(Rebuild, SetsOfOnePacketFromAnyRecoveryIndex) {
    // Every recovery packet of a set of one carries the packet itself, whatever its index.
    struct Case {
        int m;
        int index;
    };
    // The index stays below m, and k + m goes up to 256 with the pair of 1 and 255.
    const Case cases[] = {{1, 0}, {2, 1}, {3, 2}, {6, 4}, {7, 6}, {40, 33}, {254, 253}, {255, 0}};
    uint32_t start = 500'000;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "m " << c.m << " index " << c.index);
        const RowSet set = makeRowSet(1, c.m, start, 1000, {333});
        start += 5000;
        h.handed.clear();
        h.sendRecovery(set.recovery[static_cast<size_t>(c.index)]);
        // With k = 1 a single recovery packet completes the set, without any normal packet.
        ASSERT_EQ(h.handed.size(), 1u);
        EXPECT_EQ(h.handed[0].data, set.rebuilt(0));
    }
    h.skipLog();
}

TEST_F(Rebuild, WaitingPacketOfASetOfOneIsNotRebuiltAgain) {
    const RowSet set = makeRowSet(1, 1, 600'000, 1000, {333});
    h.sendNormal(set.normals[0]);
    h.sendRecovery(set.recovery[0]);
    // The waiting packet counts as soon as the recovery packet opens the set. One of one is
    // present, so no row is missing.
    EXPECT_TRUE(h.handed.empty());
    EXPECT_FALSE(containsText(h.lines(), "Recovered"));
}

TEST_F(Rebuild, RebuiltPacketOfANewerVersionIsReportedAndStillHandedBack) {
    RowSet set = makeRowSet(2, 1, 700'000, 1000, {120, 120});
    // The lost packet claims version 4: its block still rebuilds byte for byte.
    set.normals[1][0] = 4;
    // The recovery block has to be encoded again after the change to byte 0; the one from
    // makeRowSet was computed over the old byte and would rebuild that instead.
    Bytes blocks[2] = {streamgen::padToBlock(set.normals[0], set.blockBytes),
                       streamgen::padToBlock(set.normals[1], set.blockBytes)};
    const auto recovery = streamgen::encodeRecoveryBlocks(1, {blocks[0], blocks[1]});
    h.sendNormal(set.normals[0]);
    h.sendRecovery(recoveryPacket(set.start, set.duration, 0, 2, 1, recovery[0]));
    ASSERT_EQ(h.handed.size(), 1u);
    EXPECT_EQ(h.handed[0].data, set.rebuilt(1));
    const auto lines = h.lines();
    EXPECT_TRUE(contains(lines, "1:After recovery: Row 0 of normal packets is version 2"));
    EXPECT_TRUE(contains(lines, "1:After recovery: Row 1 of normal packets is missing"));
    // The rebuilt block is logged under the recovery row whose packet was used, and its first byte
    // is the 4 set above.
    EXPECT_TRUE(contains(lines, "1:After recovery: Row 0 of recovery packets first byte 4"));
    EXPECT_TRUE(contains(lines, "5:An error occurred while trying to recover packets"));
}

TEST_F(Rebuild, BlockWhosePaddingCountExceedsItIsNeverHandedBack) {
    std::vector<uint8_t> block(64, 0);
    block[0] = 2;
    block[1] = 0x08;
    block[62] = 0x10;
    block[63] = 0x00;  // 4,096 bytes of padding in a block of 64
    // In a set of one the recovery block is the packet, so these bytes reach the length check
    // unchanged. The count of 4,096 exceeds 64, which gives length 0, and the packet is dropped
    // with a log line.
    h.sendRecovery(recoveryPacket(800'000, 1000, 0, 1, 1, block));
    EXPECT_TRUE(h.handed.empty());
    const auto lines = h.lines();
    EXPECT_TRUE(containsText(lines, "4:Rebuilt packet of row 0 dropped"));
}

TEST_F(Rebuild, HandBackThatClearsTheStoreStillDeliversEveryRebuiltPacket) {
    const RowSet set = makeRowSet(6, 3, 900'000, 1000, {700, 100, 300, 1200, 40, 999});
    // Runs inside the hand-back, while two more rebuilt packets are still to be delivered. Those
    // must not depend on the context or its slots, or the loop would stop after the first packet
    // or read released data.
    h.afterHandBack = [this] {
        if (h.handed.size() == 1) {
            h.store->clearAll();  // the first rebuilt packet moved the timestamp range
        }
    };
    h.sendNormal(set.normals[0]);
    h.sendNormal(set.normals[2]);
    h.sendNormal(set.normals[5]);
    h.sendRecovery(set.recovery[0]);
    h.sendRecovery(set.recovery[1]);
    h.sendRecovery(set.recovery[2]);
    ASSERT_EQ(h.handed.size(), 3u);
    EXPECT_EQ(h.handed[0].data, set.rebuilt(1));
    EXPECT_EQ(h.handed[1].data, set.rebuilt(3));
    EXPECT_EQ(h.handed[2].data, set.rebuilt(4));
    EXPECT_EQ(h.store->activeContextCount(), 0u);
    // Each slot has to be free exactly once, although the store was cleared in the middle of the
    // delivery.
    EXPECT_EQ(h.store->freeStoredSlotCount(), RedundancyBlockDecoder::kSlotCount);
}

TEST_F(Rebuild, HandBackThatReleasesItsContextStillDeliversTheOthers) {
    const RowSet set = makeRowSet(4, 2, 1'000'000, 1000, {50, 800, 60, 333});
    h.afterHandBack = [this] {
        if (h.handed.size() == 1) {
            // There is just one set, so the oldest context is the one whose packets are being
            // handed back.
            h.store->releaseOldestContext();  // the processing released the set behind its window
        }
    };
    h.sendNormal(set.normals[1]);
    h.sendNormal(set.normals[2]);
    h.sendRecovery(set.recovery[1]);
    h.sendRecovery(set.recovery[0]);
    ASSERT_EQ(h.handed.size(), 2u);
    EXPECT_EQ(h.handed[0].data, set.rebuilt(0));
    EXPECT_EQ(h.handed[1].data, set.rebuilt(3));
    // The port has to survive the release too, for the packet delivered after it.
    EXPECT_EQ(h.handed[1].port, StoreHarness::kPort);
    EXPECT_EQ(h.store->activeContextCount(), 0u);
    EXPECT_EQ(h.store->freeStoredSlotCount(), RedundancyBlockDecoder::kSlotCount);
}

// --- Random row sets ----------------------------------------------------------------------------------

struct Arrival {
    bool normal;
    int index;
};

// Which normal rows the store rebuilds for this arrival order: the rows still missing when the packets
// of the set first add up to k. Normal packets that arrive before the first recovery packet wait and
// count from that packet on.
std::vector<int> expectedRebuild(const RowSet& set, const std::vector<Arrival>& order) {
    std::set<int> normals;
    int recovery = 0;
    bool open = false;
    for (const Arrival& a : order) {
        if (a.normal) {
            normals.insert(a.index);
        } else {
            open = true;
            ++recovery;
        }
        if (!open || static_cast<int>(normals.size()) >= set.k) {
            if (static_cast<int>(normals.size()) >= set.k) {
                return {};
            }
            // Without a recovery packet the set is not open yet, so the normal packets are
            // collected and wait.
            continue;
        }
        if (static_cast<int>(normals.size()) + recovery >= set.k) {
            std::vector<int> missing;
            for (int i = 0; i < set.k; ++i) {
                if (!normals.count(i)) missing.push_back(i);
            }
            return missing;
        }
    }
    // Reached when the packets never add up to k. The random sets below return earlier, because
    // enough packets of each set are sent.
    return {};
}

TEST(RebuildRandom, RowSetsWithUpToMLossesComeBackByteExact) {
    StoreHarness h(/*captureLog=*/false);
    // The fixed seed repeats the same sets in each run, so a failure can be reproduced.
    std::mt19937_64 random(20240611);
    struct Shape {
        int k;
        int m;
    };
    // The fixed shapes include the limit k + m = 256, for example 255 and 1, 100 and 156, or 128
    // and 128.
    std::vector<Shape> shapes = {{1, 1}, {1, 254}, {255, 1}, {2, 2}, {3, 2}, {5, 6}, {6, 7}, {10, 10}, {100, 156},
                                 {200, 56}, {128, 128}, {30, 3}};
    for (int i = 0; i < 28; ++i) {
        const int k = std::uniform_int_distribution<int>(1, 40)(random);
        const int m = std::uniform_int_distribution<int>(1, std::min(20, 256 - k))(random);
        shapes.push_back({k, m});
    }
    uint32_t start = 4'294'000'000u;  // the sets run across the wrap of the timestamps
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(::testing::Message() << "k " << shape.k << " m " << shape.m);
        const uint16_t duration = 960;
        std::vector<size_t> sizes;
        for (int i = 0; i < shape.k; ++i) {
            sizes.push_back(std::uniform_int_distribution<size_t>(1, shape.k > 60 ? 300 : 1400)(random));
        }
        const RowSet set = makeRowSet(shape.k, shape.m, start, duration, sizes);
        // The wrap lies 967,296 samples after the first start, a little more than 1,007 rows of
        // 960. The fixed shapes use 741 rows, so it can fall among the random ones only; the
        // unsigned sum then goes on from 0.
        start += static_cast<uint32_t>(shape.k) * duration;

        // Lose u normal packets and up to m - u recovery packets, so that the set can always be rebuilt.
        const int u = std::uniform_int_distribution<int>(0, std::min(shape.k, shape.m))(random);
        // With m = 6 and u = 4, at most two recovery packets are lost, and the four left can
        // replace the four normal ones.
        const int v = std::uniform_int_distribution<int>(0, shape.m - u)(random);
        std::vector<int> normalRows(static_cast<size_t>(shape.k));
        std::vector<int> recoveryRows(static_cast<size_t>(shape.m));
        for (int i = 0; i < shape.k; ++i) normalRows[static_cast<size_t>(i)] = i;
        for (int i = 0; i < shape.m; ++i) recoveryRows[static_cast<size_t>(i)] = i;
        std::shuffle(normalRows.begin(), normalRows.end(), random);
        std::shuffle(recoveryRows.begin(), recoveryRows.end(), random);
        std::vector<Arrival> order;
        // The rows are shuffled, so leaving out the first u of them loses a random choice; the
        // next line does the same with v.
        for (size_t i = static_cast<size_t>(u); i < normalRows.size(); ++i) order.push_back({true, normalRows[i]});
        for (size_t i = static_cast<size_t>(v); i < recoveryRows.size(); ++i) order.push_back({false, recoveryRows[i]});
        // Mixing both kinds lets recovery packets come before, between and after the normal ones.
        std::shuffle(order.begin(), order.end(), random);

        h.handed.clear();
        for (const Arrival& a : order) {
            if (a.normal) {
                h.sendNormal(set.normals[static_cast<size_t>(a.index)]);
            } else {
                h.sendRecovery(set.recovery[static_cast<size_t>(a.index)]);
            }
        }
        // A row that is merely late counts as missing too if the set reaches k before it arrives.
        // More than u rows can therefore be rebuilt, and the late packets must not add to them.
        const std::vector<int> expected = expectedRebuild(set, order);
        ASSERT_EQ(h.handed.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(h.handed[i].data, set.rebuilt(expected[i])) << "row " << expected[i];
            EXPECT_TRUE(h.handed[i].recovered);
        }
        // Every packet of the set sits in a slot of its context; the release gives every slot back.
        while (h.store->activeContextCount() > 0) {
            h.store->releaseOldestContext();
        }
        // A slot lost in one shape would be missing in the following ones, so the count is checked
        // after each set.
        EXPECT_EQ(h.store->freeStoredSlotCount(), RedundancyBlockDecoder::kSlotCount);
        h.store->clearAll();
    }
}

// --- Through the packet processing --------------------------------------------------------------------

TEST(RebuildThroughProcessing, LostPacketReentersProcessingMarkedRecovered) {
    nettest::CapturedConfig config;
    nettest::FakeClock clock;
    nettest::FakeDownstream down;
    // Store and receiver need each other: the store hands rebuilt packets to rx, and rx gets the
    // store through its links. The callback captures the still empty pointer by reference, which
    // works because rx is set before the first packet is sent.
    std::unique_ptr<ZQPReceiver> rx;
    auto store = std::make_unique<RedundancyBlockDecoder>(
        *config,
        [&rx](const uint8_t* data, uint32_t length, bool recovered, uint64_t receiveTime, ZQP::Header& header,
              int32_t port) { rx->processPacket(data, length, recovered, receiveTime, header, port); },
        clock.function());
    ReceptionLinks links = down.links();
    // Has to be set before the receiver is built from these links.
    links.recovery = store.get();
    rx = std::make_unique<ZQPReceiver>(*config, links, clock.function());

    const RowSet set = makeRowSet(4, 2, 7'000'000, 1000, {100, 200, 300, 400});
    UdpPacketSlot slot;
    const auto send = [&](const Bytes& datagram) {
        nettest::fillSlot(slot, datagram, static_cast<uint64_t>(clock.now), StoreHarness::kPort);
        return rx->processSlot(slot);
    };
    EXPECT_EQ(send(set.normals[0]), 7'000'000);
    // A recovery packet carries no stream position of its own to return, so the result is -1 even
    // though the store takes it.
    EXPECT_EQ(send(set.recovery[1]), -1);
    EXPECT_EQ(send(set.normals[1]), 7'001'000);
    // This packet is the fourth of the set, so row 2 is rebuilt and processed within this call.
    // The call still returns the timestamp of the packet that was sent.
    EXPECT_EQ(send(set.normals[3]), 7'003'000);

    ASSERT_EQ(down.packets.size(), 4u);
    // The rebuilt packet comes last, because the packet that completed the set was passed on
    // before the rebuild.
    const StreamPacket& rebuilt = *down.packets[3];
    EXPECT_TRUE(rebuilt.recovered);
    EXPECT_EQ(rebuilt.timestamp, 7'002'000u);
    EXPECT_EQ(rebuilt.port, StoreHarness::kPort);
    EXPECT_EQ(rebuilt.payloadSize, 300u);
    // The comparison starts behind the 8 header bytes, as payload holds the 300 bytes that follow
    // them.
    EXPECT_TRUE(std::equal(set.normals[2].begin() + 8, set.normals[2].end(), rebuilt.payload));
    EXPECT_EQ(rx->counters().rebuilt.load(), 1u);
    EXPECT_FALSE(down.packets[0]->recovered);
}

}  // namespace
