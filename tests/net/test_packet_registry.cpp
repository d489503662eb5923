/*
 * Checks how received packets are ordered, remembered and counted, first on PacketHeap and
 * SortedTimestamps alone, then through a ZQPReceiver with a fake clock, a fake downstream and a
 * captured configuration. In most receiver tests a packet goes through processSlot, which also
 * judges the packets registered earlier. A test therefore moves down.minimum or the clock first
 * and then sends one more packet to set off the counting. The outcome is read from down.missing,
 * the log lines and nextExpectedTimestamp.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "NetTestSupport.h"
#include "net/PacketRegistry.h"
#include "net/ZQPReceiver.h"

namespace {

using nettest::contains;
using nettest::containsText;

// Receive times are in nanoseconds, the unit of the fake clock.
constexpr int64_t kSecond = 1'000'000'000;

TEST(PacketHeap, OrdersByTheirComparisons) {
    auto byArrival = std::make_unique<PacketHeap>(compareByReceiveTime);
    for (int64_t t : {50, 10, 40, 30, 20, 60}) {
        byArrival->push({static_cast<Timestamp>(t), t, 0});
    }
    std::vector<int64_t> order;
    while (!byArrival->empty()) {
        order.push_back(byArrival->top().receiveTime);
        byArrival->pop();
    }
    EXPECT_EQ(order, (std::vector<int64_t>{10, 20, 30, 40, 50, 60}));

    // Received within 15 s of each other: the wrap counts, so 4,294,967,000 comes before 100.
    const RegisteredPacket early{4'294'967'000u, 0, 0};
    const RegisteredPacket wrapped{100, 1 * kSecond, 0};
    // True means that the first argument belongs behind the second, which puts the earlier packet
    // on top of the heap. Across the wrap, 100 lies 396 samples after 4,294,967,000 (296 up to
    // 2^32, then 100).
    EXPECT_TRUE(compareTimestampsWrapped(wrapped, early));
    EXPECT_FALSE(compareTimestampsWrapped(early, wrapped));
    const RegisteredPacket muchLater{100, 20 * kSecond, 0};
    // Received 20 s apart, the two are compared as plain numbers, and 100 is below 4,294,967,000.
    EXPECT_FALSE(compareTimestampsWrapped(muchLater, early));

    auto byTimestamp = std::make_unique<PacketHeap>(compareTimestampsWrapped);
    for (Timestamp t : {Timestamp{2'000}, Timestamp{4'294'966'000u}, Timestamp{0}, Timestamp{4'294'967'000u},
                        Timestamp{1'000}}) {
        // Equal receive times keep each pair inside the 15 s, so the whole heap is ordered across
        // the wrap.
        byTimestamp->push({t, 0, 0});
    }
    std::vector<Timestamp> stamps;
    while (!byTimestamp->empty()) {
        stamps.push_back(byTimestamp->top().timestamp);
        byTimestamp->pop();
    }
    EXPECT_EQ(stamps, (std::vector<Timestamp>{4'294'966'000u, 4'294'967'000u, 0, 1'000, 2'000}));
}

TEST(SortedTimestamps, DistinctAndBounded) {
    auto seen = std::make_unique<SortedTimestamps>();
    for (Timestamp t : {30, 10, 20, 10}) {
        // The second 10 also returns true although it adds nothing: the result says that the value
        // is in the set, not that it was new. Four inserts leave three entries.
        EXPECT_TRUE(seen->insert(t));
    }
    EXPECT_EQ(seen->size(), 3u);
    EXPECT_TRUE(seen->contains(20));
    seen->erase(20);
    EXPECT_FALSE(seen->contains(20));
    EXPECT_TRUE(seen->contains(30));
    // Counting up from 100 avoids the 10 and 30 still held, so each insert adds one entry until
    // the set is full.
    for (Timestamp t = 100; seen->size() < SortedTimestamps::kCapacity; ++t) {
        ASSERT_TRUE(seen->insert(t));
    }
    EXPECT_FALSE(seen->insert(5));
    EXPECT_TRUE(seen->insert(30));  // already there
}

class Registry : public ::testing::Test {
protected:
    // Runs one packet through the receiver on the calling thread. The result is the packet's
    // timestamp if it was taken and negative if not, such as -2 for a duplicate; 64 bits keep
    // timestamps near 2^32 positive.
    int64_t sendData(uint32_t timestamp, uint16_t duration = 1000) {
        nettest::fillSlot(slot, nettest::dataPacket(timestamp, duration), static_cast<uint64_t>(clock.now), nettest::kStreamPort);
        return rx->processSlot(slot);
    }

    nettest::CapturedConfig config;
    nettest::FakeClock clock;
    nettest::FakeDownstream down;
    // Built from config, down and clock, so it has to stay declared after them; it is also
    // destroyed before them.
    std::unique_ptr<ZQPReceiver> rx = std::make_unique<ZQPReceiver>(*config, down.links(), clock.function());
    UdpPacketSlot slot;
};

TEST_F(Registry, ContinuousStreamReportsNothing) {
    for (uint32_t t : {0u, 1'000u, 2'000u}) {
        ASSERT_EQ(sendData(t), t);
    }
    down.minimum = 2'500;  // playout has passed them
    ASSERT_EQ(sendData(3'000), 3'000);
    EXPECT_TRUE(down.missing.empty());
    // The last packet counted is 2,000 with 1,000 samples. The one at 3,000 is still ahead of the
    // playout position and not yet counted.
    EXPECT_EQ(rx->nextExpectedTimestamp(), 3'000u);
    EXPECT_FALSE(containsText(config.takeLines(), "Packet stats"));
}

TEST_F(Registry, LostPacketIsCountedOncePlayoutHasPassedIt) {
    ASSERT_EQ(sendData(0), 0);
    ASSERT_EQ(sendData(2'000), 2'000);
    // The gap is visible here already, but the packet at 1,000 could still arrive in time.
    EXPECT_TRUE(down.missing.empty());
    down.minimum = 2'500;
    ASSERT_EQ(sendData(3'000), 3'000);
    // The pair holds the first missing timestamp and the one where the stream goes on: 2,000 -
    // 1,000 = 1,000 samples.
    EXPECT_EQ(down.missing, (std::vector<std::pair<Timestamp, Timestamp>>{{1'000, 2'000}}));
    EXPECT_TRUE(contains(config.takeLines(),
                         "3:Packet stats: Missed 1000 samples (did not receive packet with timestamp 1000, now @ 2000)"));
}

TEST_F(Registry, LostPacketIsCountedFifteenSecondsAfterItsNeighboursArrived) {
    ASSERT_EQ(sendData(0), 0);
    ASSERT_EQ(sendData(2'000), 2'000);
    clock.advanceSeconds(14.9);
    ASSERT_EQ(sendData(3'000), 3'000);
    EXPECT_TRUE(down.missing.empty());
    clock.advanceSeconds(0.1);
    // The packets at 0 and 2,000 are now exactly 15 s old, which is enough. No step here moves
    // down.minimum, so their age alone brings the count about.
    ASSERT_EQ(sendData(4'000), 4'000);
    EXPECT_EQ(down.missing, (std::vector<std::pair<Timestamp, Timestamp>>{{1'000, 2'000}}));
}

TEST_F(Registry, SecondStreamWithOtherBoundariesIsADoubleStream) {
    ASSERT_EQ(sendData(0, 1'000), 0);
    ASSERT_EQ(sendData(1'000, 1'000), 1'000);
    // This packet ends at 500 + 500 = 1,000, where the first one ended too; that shared boundary
    // is the timestamp in the message.
    ASSERT_EQ(sendData(500, 500), 500);
    down.minimum = 1'800;
    ASSERT_EQ(sendData(2'000, 1'000), 2'000);
    EXPECT_TRUE(down.missing.empty());
    EXPECT_TRUE(contains(config.takeLines(), "1:Received packet with double timestamp 1000, receiving double stream"));
    EXPECT_EQ(rx->nextExpectedTimestamp(), 2'000u);
}

TEST_F(Registry, ContinuousAcrossTheWrap) {
    // 4,294,966,296 + 1,000 is 2^32, so the packet expected next is the one at 0.
    ASSERT_EQ(sendData(4'294'966'296u, 1'000), 4'294'966'296);
    ASSERT_EQ(sendData(0, 1'000), 0);
    down.minimum = 1'500;
    ASSERT_EQ(sendData(2'000, 1'000), 2'000);
    // The gap from 1,000 to 2,000 is not reported yet, because the packet behind it lies past the
    // minimum of 1,500.
    EXPECT_TRUE(down.missing.empty()) << down.missing.size();
    EXPECT_EQ(rx->nextExpectedTimestamp(), 1'000u);
}

// A packet behind the expected one is counted as a signed distance: a step back within the window as
// samples received again, a step further as a jump of the stream, never as four billion missed samples.
TEST_F(Registry, StepsBackAreNoMissedSamples) {
    ASSERT_EQ(sendData(0, 1'000), 0);
    ASSERT_EQ(sendData(1'000, 1'000), 1'000);
    // After 1,000 + 1,000 the receiver expects 2,000; a packet at 1,500 repeats 500 samples.
    ASSERT_EQ(sendData(1'500, 1'000), 1'500);
    down.minimum = 2'800;
    ASSERT_EQ(sendData(3'000, 1'000), 3'000);
    EXPECT_TRUE(contains(config.takeLines(),
                         "3:Packet stats: Received 500 samples twice (expected packet with timestamp 2000, now @ 1500)"));

    // The range moves far ahead; a packet from timestamp 1,000 is still taken around the playback position.
    clock.advanceSeconds(7.0);
    down.minimum = 10'000'000;
    ASSERT_EQ(sendData(6'493'320, 1'000), 6'493'320);
    ASSERT_EQ(sendData(1'000, 1'000), 1'000);
    down.minimum = 7'000'000;
    // Sent to set off the counting, with its own result left unchecked. The distances are signed:
    // 1,000 - 6,493,320 = -6,492,320, then 6,493,320 - 2,000 = 6,491,320.
    sendData(6'494'320, 1'000);
    const auto lines = config.takeLines();
    EXPECT_TRUE(contains(lines, "2:Packet stats: Stream jumped by -6492320 samples (expected packet with timestamp "
                                "6493320, now @ 1000)"));
    EXPECT_TRUE(contains(lines, "2:Packet stats: Stream jumped by 6491320 samples (expected packet with timestamp "
                                "2000, now @ 6493320)"));
    EXPECT_FALSE(containsText(lines, "Missed"));
    // The step ahead goes to the status all the same, which counts only what a loss record holds (the
    // playout played silence over it); the step back does not.
    EXPECT_EQ(down.missing, (std::vector<std::pair<Timestamp, Timestamp>>{{2'000, 6'493'320}}));
}

TEST_F(Registry, DuplicateIsRecognisedUntilItsEntryExpires) {
    ASSERT_EQ(sendData(5'000), 5'000);
    EXPECT_EQ(sendData(5'000), -2);
    EXPECT_EQ(down.packets.size(), 1u);
    clock.advanceSeconds(15);
    ASSERT_EQ(sendData(6'000), 6'000);  // runs the expiry
    // Expiry also tells the downstream to drop what it still holds for that timestamp.
    EXPECT_EQ(down.droppedWaiting, std::vector<Timestamp>{5'000});
    EXPECT_FALSE(rx->isDuplicate(5'000));
    EXPECT_EQ(sendData(5'000), 5'000);
    EXPECT_EQ(down.packets.size(), 3u);
}

TEST_F(Registry, FullRegistryRefusesWithItsMessage) {
    for (Timestamp t = 0; t < PacketHeap::kCapacity; ++t) {
        // Ranges of 10 samples follow each other without a gap, and the clock stands still, so no
        // entry ages out while the registry fills.
        rx->registerPacket(t * 10, 10, clock.now);
    }
    config.takeLines();
    rx->registerPacket(999'999, 10, clock.now);
    // A refused packet must leave no trace, or a later copy of it would be taken for a duplicate.
    EXPECT_FALSE(rx->isDuplicate(999'999));
    EXPECT_TRUE(contains(config.takeLines(), "5:Packet buffer full - failed to register packet (8192, 8192, 8192)"));
    EXPECT_EQ(config.takeNotifications(),
              std::vector<std::string>{"Packet buffer full - failed to register packet (8192, 8192, 8192)"});
}

}  // namespace
