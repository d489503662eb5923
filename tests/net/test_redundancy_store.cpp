/*
 * Each test sends normal and recovery packets through a harness into a store of redundancy sets,
 * then checks the set counters, the free slots, the packets handed back, the log lines and the
 * notifications. A set has k normal rows and m recovery rows. A valid recovery packet opens its
 * context, and normal packets that came earlier wait until then. Once k rows of any kind are in,
 * the missing normal packets are rebuilt and appear in h.handed. Time comes from the harness
 * clock, and timestamps are 32-bit sample counts that wrap, so several sets are placed across
 * 2^32.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Datagram.h"
#include "NetTestSupport.h"
#include "RecoveryTestSupport.h"
#include "net/RecoveryRows.h"
#include "net/RedundancyStore.h"

namespace {

using nettest::contains;
using nettest::containsText;
using recoverytest::Bytes;
using recoverytest::makeRowSet;
using recoverytest::RowSet;
using recoverytest::StoreHarness;

// The notification for a packet that breaks the bitstream rules. The log gets a more exact line
// for the same fault, so tests that expect a notification check both.
constexpr const char* kStoreBitstreamError = "Bitstream error - decoding failed. Check the log for details";

// A recovery packet whose payload is payloadBytes of filler.
Bytes recoveryPacket(uint32_t start, uint16_t duration, uint8_t index, uint8_t k, uint8_t m, size_t payloadBytes) {
    // index, k and m go into the packet unchecked, which lets the tests build headers that the
    // store must refuse. The filler is not computed from any normal packets, so tests that compare
    // rebuilt data take their recovery packets from makeRowSet instead.
    return recoverytest::recoveryPacket(start, duration, index, k, m, Bytes(payloadBytes, 0x5A));
}

class RedundancyStore : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so slots, contexts, clock and log start
    // afresh every time.
    StoreHarness h;
};

// The end of a range is inclusive: 1000 to 1999 holds 1999 but not 2000.
TEST(RecoveryRange, ContainsWithAndWithoutWrap) {
    RedundancyContext c;
    c.start = 1000;
    c.end = 1999;
    EXPECT_FALSE(c.contains(999));
    EXPECT_TRUE(c.contains(1000));
    EXPECT_TRUE(c.contains(1999));
    EXPECT_FALSE(c.contains(2000));
    // A set that runs across 2^32: its end lies past 2^32 - 1.
    c.start = 4'294'966'296u;
    // The start is 2^32 - 1000, so the end is 2^32 + 999 and is kept unwrapped. A timestamp after
    // the wrap has to be compared as if 2^32 were added to it: 999 is the last sample inside, 1000
    // the first outside.
    c.end = c.start + 2000 - 1;
    EXPECT_TRUE(c.contains(4'294'967'295u));
    EXPECT_TRUE(c.contains(0));
    EXPECT_TRUE(c.contains(999));
    EXPECT_FALSE(c.contains(1000));
    EXPECT_FALSE(c.contains(4'294'966'295u));
    // The distance is taken modulo 2^32: from 2^32 - 1000 to 999 is 1999 samples, and 1999 / 1000
    // gives packet 1.
    EXPECT_EQ(packetNumberInSet(999, c.start, 1000), 1u);
    EXPECT_EQ(packetNumberInSet(4'294'966'296u, c.start, 1000), 0u);
    // Numbers past 255 stay what they are instead of landing in a low row.
    EXPECT_EQ(packetNumberInSet(1000 + 258 * 10, 1000, 10), 258u);
}

// With k = 3, two waiting normal packets and one recovery packet make three rows, so the recovery
// packet both opens the set and completes it. Row 1, the one never sent, is rebuilt at once.
TEST_F(RedundancyStore, NormalPacketsWaitForTheirSetAndJoinItWithItsFirstRecoveryPacket) {
    const RowSet set = makeRowSet(3, 1, 50'000, 1000, {100, 120, 140});
    h.sendNormal(set.normals[0]);
    h.sendNormal(set.normals[2]);
    EXPECT_EQ(h.store->waitingPacketCount(), 2u);
    EXPECT_EQ(h.store->activeContextCount(), 0u);

    h.sendRecovery(set.recovery[0]);
    EXPECT_EQ(h.store->waitingPacketCount(), 0u);
    const RedundancyContext* c = h.store->findContext(50'000);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->normalCount, 2u);
    EXPECT_EQ(c->recoveryCount, 1u);
    EXPECT_TRUE(c->done);
    ASSERT_EQ(h.handed.size(), 1u);
    EXPECT_EQ(h.handed[0].data, set.rebuilt(1));
    const auto lines = h.lines();
    EXPECT_TRUE(contains(lines, "1:Accepted redundancy packet 0 for 50000-52999"));
    EXPECT_TRUE(contains(lines, "1:Accepted normal packet 50000 for 50000-52999"));
    EXPECT_TRUE(contains(lines, "1:Accepted normal packet 52000 for 50000-52999"));
    // A finished set keeps its slots until it is released. The three in use hold the two normal
    // packets and the recovery packet; the rebuilt packet occupies none.
    EXPECT_EQ(h.store->freeStoredSlotCount(), RedundancyBlockDecoder::kSlotCount - 3);
}

TEST_F(RedundancyStore, UncoveredPacketWaitsUntilItsTimestampIsDropped) {
    const Bytes a = recoverytest::normalPacket(10'000, 1000, 50, 1);
    const Bytes b = recoverytest::normalPacket(11'000, 1000, 50, 2);
    h.sendNormal(a);
    h.sendNormal(b);
    h.sendNormal(a, StoreHarness::kPort + 1);  // another stream with the same timestamp
    EXPECT_EQ(h.store->waitingPacketCount(), 3u);
    // The drop goes by timestamp alone, so it takes the packets of both ports and leaves one of
    // three.
    h.store->dropWaitingPackets(10'000);
    EXPECT_EQ(h.store->waitingPacketCount(), 1u);
    // The match is exact and not "up to": 12,345 lies after the remaining packet at 11,000, yet
    // that packet stays.
    h.store->dropWaitingPackets(12'345);
    EXPECT_EQ(h.store->waitingPacketCount(), 1u);
    h.store->clearAll();
    EXPECT_EQ(h.store->waitingPacketCount(), 0u);
    EXPECT_TRUE(contains(h.lines(), "3:Timestamp moved - clearing redundancy blocks"));
}

TEST_F(RedundancyStore, DuplicateNormalPacketIsRefusedAndTakesNoSlot) {
    const RowSet set = makeRowSet(4, 2, 60'000, 1000, {64});
    // The recovery packet goes first so that the normal packets go straight into rows of an open
    // set instead of the waiting pool, where no row could be occupied.
    h.sendRecovery(set.recovery[0]);
    h.sendNormal(set.normals[1]);
    const size_t freeSlots = h.store->freeStoredSlotCount();
    h.skipLog();
    h.sendNormal(set.normals[1]);
    EXPECT_EQ(h.store->freeStoredSlotCount(), freeSlots);
    const auto lines = h.lines();
    EXPECT_TRUE(contains(lines, "1:Received normal packet for row 1, but row is already occupied (k=4,m=2)"));
    EXPECT_TRUE(contains(lines, "1:Rejected normal packet 61000 for 60000-63999"));
}

// A set can be opened by any of its recovery packets, here the one with index 1. A repeat is an
// ordinary event on a network, so it is logged and refused without a notification.
TEST_F(RedundancyStore, DuplicateRecoveryPacketIsRefusedAndTakesNoSlot) {
    const RowSet set = makeRowSet(4, 2, 61'000, 1000, {64});
    h.sendRecovery(set.recovery[1]);
    const size_t freeSlots = h.store->freeStoredSlotCount();
    h.skipLog();
    h.sendRecovery(set.recovery[1]);
    EXPECT_EQ(h.store->freeStoredSlotCount(), freeSlots);
    EXPECT_EQ(h.store->findContext(61'000)->recoveryCount, 1u);
    const auto lines = h.lines();
    EXPECT_TRUE(contains(lines, "1:Received redundancy packet for row 1, but row is already occupied"));
    EXPECT_TRUE(contains(lines, "1:Rejected redundancy packet 1 for 61000-64999"));
    EXPECT_TRUE(h.notifications().empty());
}

TEST_F(RedundancyStore, ContextTakesPacketsForThreeSecondsAfterItsFirstRecoveryPacket) {
    const RowSet set = makeRowSet(4, 2, 70'000, 1000, {64});
    h.sendRecovery(set.recovery[0]);
    const int64_t created = h.clock.now;
    // The age limit is inclusive: a packet exactly 3,000,000,000 ns after creation is still taken,
    // and one a nanosecond later is refused. The context itself stays findable after that; it
    // merely stops accepting rows of either kind.
    h.clock.now = created + 3'000'000'000;
    h.sendNormal(set.normals[0]);
    EXPECT_EQ(h.store->findContext(70'000)->normalCount, 1u);
    h.clock.now = created + 3'000'000'001;
    h.skipLog();
    h.sendNormal(set.normals[1]);
    h.sendRecovery(set.recovery[1]);
    const RedundancyContext* c = h.store->findContext(70'000);
    EXPECT_EQ(c->normalCount, 1u);
    EXPECT_EQ(c->recoveryCount, 1u);
    const auto lines = h.lines();
    EXPECT_TRUE(contains(lines, "5:Redundancy block decoder too old! " + std::to_string(created) + " / " +
                                    std::to_string(h.clock.now)));
    EXPECT_TRUE(contains(lines, "1:Rejected normal packet 71000 for 70000-73999"));
    EXPECT_TRUE(contains(lines, "1:Rejected redundancy packet 1 for 70000-73999"));
}

TEST_F(RedundancyStore, RefusedRecoveryPacketsTouchNoRow) {
    // Each packet follows a first packet of k = 4, m = 2, 64 bytes at start 80,000 (unless the case
    // would start a set of its own), and must leave the set as it was. A packet that would start a set
    // takes no context at all.
    struct Case {
        const char* name;
        bool ownSet;  // the packet is the first of its set
        uint8_t index;
        uint8_t k;
        uint8_t m;
        uint16_t duration;
        size_t payload;
        const char* line;
        bool notifies;
    };
    // The rows differ in which check they reach. With k = 4, index 255 names row 259, past the 256
    // possible rows, and notifies; index 2 names row 6, a possible row but past m = 2, and is only
    // logged. 72 bytes is a multiple of 8 and fails because the set already has 64, while 60 fails
    // even with no earlier length to compare.
    const Case cases[] = {
        {"k 0", true, 0, 0, 2, 1000, 64, "3:Invalid redundancy packet received - k = 0, m = 2, both must be > 0", false},
        {"first index past m", true, 2, 4, 2, 1000, 64, "5:Invalid recovery packet index calculated, row 2, k 4, m 2",
         false},
        {"first length no multiple of 8", true, 0, 4, 2, 1000, 60,
         "3:Invalid payload for redundancy packets - had 0 bytes, got 60 bytes", true},
        {"first length 0", true, 0, 4, 2, 1000, 0, "3:Invalid payload for redundancy packets - had 0 bytes, got 0 bytes",
         true},
        {"m 0", true, 0, 4, 0, 1000, 64, "3:Invalid redundancy packet received - k = 4, m = 0, both must be > 0", false},
        {"k + m above 256", true, 0, 200, 57, 100, 64,
         "3:Invalid redundancy packet received - k = 200, m = 57, at most 256 rows", false},
        {"duration 0", true, 0, 4, 2, 0, 64, "3:Invalid redundancy packet received - duration 0", false},
        {"other k", false, 1, 5, 2, 1000, 64,
         "3:Invalid values for redundancy packets, had k,m 4,2 but received k,m 5,2", true},
        {"other m", false, 1, 4, 3, 1000, 64,
         "3:Invalid values for redundancy packets, had k,m 4,2 but received k,m 4,3", true},
        {"index 255", false, 255, 4, 2, 1000, 64, "3:Invalid redundancy packet received - row index 255", true},
        {"index past m", false, 2, 4, 2, 1000, 64, "5:Invalid recovery packet index calculated, row 2, k 4, m 2", false},
        {"other length", false, 1, 4, 2, 1000, 72, "3:Invalid payload for redundancy packets - had 64 bytes, got 72 bytes",
         true},
        {"length no multiple of 8", false, 1, 4, 2, 1000, 60,
         "3:Invalid payload for redundancy packets - had 64 bytes, got 60 bytes", true},
    };
    uint32_t start = 80'000;
    int section = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The widest case would span 200 x 100 = 20,000 samples, so starts 100,000 apart keep
        // every case clear of the sets that earlier cases left open.
        start += 100'000;
        if (!c.ownSet) {
            h.sendRecovery(recoveryPacket(start, 1000, 0, 4, 2, 64));
        }
        // The mark comes after the opening packet, so that packet's log lines fall into the
        // section before. A section may therefore hold extra lines, which is why the checks below
        // look for a line and do not compare whole sections.
        h.mark(section++);
        // The captured list is not emptied between cases, so its size before the send tells where
        // this case's entries begin.
        const size_t notified = h.captured->list.entries.size();
        const size_t freeSlots = h.store->freeStoredSlotCount();
        const size_t activeContexts = h.store->activeContextCount();
        h.sendRecovery(recoveryPacket(start, c.duration, c.index, c.k, c.m, c.payload));
        EXPECT_EQ(h.store->freeStoredSlotCount(), freeSlots);
        EXPECT_EQ(h.store->activeContextCount(), activeContexts);
        const RedundancyContext* context = h.store->findContext(start);
        if (c.ownSet) {
            EXPECT_EQ(context, nullptr);
        } else {
            ASSERT_NE(context, nullptr);
            EXPECT_EQ(context->recoveryCount, 1u);
            EXPECT_EQ(context->k, 4);
            EXPECT_EQ(context->m, 2);
        }
        const auto& entries = h.captured->list.entries;
        EXPECT_EQ(entries.size() > notified, c.notifies);
        if (c.notifies && entries.size() > notified) {
            // A captured entry has 20 characters in front of the message text, which are skipped
            // here; h.notifications() yields the bare text.
            EXPECT_EQ(entries[notified].text.substr(20), kStoreBitstreamError);
        }
    }
    const auto sections = logsections::splitSections(h.captured->takeLines());
    ASSERT_EQ(sections.size(), std::size(cases));
    // The log is read once, after all sends, so the starts are counted up again in the same steps
    // to match each section with its case.
    start = 80'000;
    for (size_t i = 0; i < sections.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        start += 100'000;
        EXPECT_TRUE(contains(sections[i], c.line)) << ::testing::PrintToString(sections[i]);
        EXPECT_TRUE(containsText(sections[i], "1:Rejected redundancy packet " + std::to_string(c.index) + " for " +
                                                  std::to_string(start)));
    }
}

TEST_F(RedundancyStore, RowIndexPastTheLastRowIsRefusedBeforeTheRowIsRead) {
    // k + m = 256 fits; index 6 would name row 256.
    h.sendRecovery(recoveryPacket(90'000, 100, 0, 250, 6, 64));
    h.skipLog();
    // Index 6 is also past m = 6, but the message shows that the limit of 256 rows is checked
    // before the index is compared with m.
    h.sendRecovery(recoveryPacket(90'000, 100, 6, 250, 6, 64));
    EXPECT_TRUE(contains(h.lines(), "3:Invalid redundancy packet received - row index 6"));
    EXPECT_EQ(h.store->findContext(90'000)->recoveryCount, 1u);
}

// The first accepted recovery packet fixes the block length of its set. If the 60-byte packet had
// opened this one, the valid packets would have been refused for a differing length.
TEST_F(RedundancyStore, FirstPayloadThatIsNoMultipleOfEightLeavesItsSetToTheValidPackets) {
    const RowSet set = makeRowSet(4, 2, 95'000, 1000, {64});
    h.sendRecovery(recoveryPacket(95'000, 1000, 0, 4, 2, 60));
    EXPECT_EQ(h.store->findContext(95'000), nullptr);
    EXPECT_TRUE(contains(h.lines(), "3:Invalid payload for redundancy packets - had 0 bytes, got 60 bytes"));
    h.sendRecovery(set.recovery[0]);
    h.sendRecovery(set.recovery[1]);
    h.sendNormal(set.normals[0]);
    h.sendNormal(set.normals[3]);
    const RedundancyContext* c = h.store->findContext(95'000);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->blockLength, set.blockBytes);
    // Two recovery rows and normal rows 0 and 3 make k = 4. The two missing packets are handed out
    // in row order, 1 before 2.
    ASSERT_EQ(h.handed.size(), 2u);
    EXPECT_EQ(h.handed[0].data, set.rebuilt(1));
    EXPECT_EQ(h.handed[1].data, set.rebuilt(2));
}

TEST_F(RedundancyStore, UnusablePacketTakesNoContextFromTheNextPacketWithItsStart) {
    h.sendRecovery(recoveryPacket(100'000, 1000, 0, 0, 2, 64));
    EXPECT_EQ(h.store->findContext(100'000), nullptr);
    EXPECT_EQ(h.store->activeContextCount(), 0u);
    h.skipLog();
    // A context left behind by the refused packet would show up here, either as the "already
    // present" message or as a second active context.
    h.sendRecovery(recoveryPacket(100'000, 1000, 0, 4, 2, 64));
    EXPECT_FALSE(containsText(h.lines(), "is already present"));
    EXPECT_EQ(h.store->activeContextCount(), 1u);
    ASSERT_NE(h.store->findContext(100'000), nullptr);
    EXPECT_EQ(h.store->findContext(100'000)->recoveryCount, 1u);
}

TEST_F(RedundancyStore, JunkWithFreshTimestampsNeitherUsesUpContextsNorStopsTheRebuild) {
    // More unusable recovery packets than there are contexts, each with a start of its own, between a
    // normal packet and the set that follows it; the set's only packet is lost and must come back.
    h.sendNormal(recoverytest::normalPacket(1'000'000, 500, 80, 1));
    // One unusable packet per context: if each of them held a context, none would be free for the
    // real set that follows.
    for (uint32_t i = 0; i < RedundancyBlockDecoder::kContextCount; ++i) {
        h.sendRecovery(recoveryPacket(1'001'000 + i * 300, 500, 0, 0, 2, 64));
    }
    EXPECT_EQ(h.store->activeContextCount(), 0u);
    // The set covers 1,000,500 to 1,000,999, right before the first junk start. With k = 1 a
    // single recovery packet is enough, so the lost packet comes back as soon as it arrives.
    const RowSet set = makeRowSet(1, 1, 1'000'500, 500, {100});
    h.skipLog();
    h.sendRecovery(set.recovery[0]);
    EXPECT_FALSE(containsText(h.lines(), "Failed to obtain a free redundancy context"));
    ASSERT_EQ(h.handed.size(), 1u);
    EXPECT_EQ(h.handed[0].data, set.rebuilt(0));
    EXPECT_TRUE(h.handed[0].recovered);
}

// Contexts are looked up by start, without the port, so two streams cannot both hold a set at
// 110,000. The newer one wins, and the two slots of the first set are freed, leaving one in use
// for the new recovery packet.
TEST_F(RedundancyStore, SecondStreamWithTheSameStartReplacesTheFirstSet) {
    const RowSet set = makeRowSet(4, 2, 110'000, 1000, {64});
    h.sendRecovery(set.recovery[0], 9000);
    h.sendNormal(set.normals[0], 9000);
    h.skipLog();
    h.sendRecovery(set.recovery[0], 9002);
    EXPECT_TRUE(contains(h.lines(), "5:Context with timestamp 110000 is already present but should not have been here"));
    const RedundancyContext* c = h.store->findContext(110'000);
    EXPECT_EQ(c->port, 9002);
    EXPECT_EQ(c->normalCount, 0u);
    EXPECT_EQ(h.store->freeStoredSlotCount(), RedundancyBlockDecoder::kSlotCount - 1);
}

TEST_F(RedundancyStore, ReleaseFreesEverySlotOfItsSetAndNoOther) {
    // Two streams with overlapping sets; the release of one must leave the other's packets alone, even
    // where they lie between its own in time.
    const RowSet a = makeRowSet(5, 2, 120'000, 1000, {64});
    const RowSet b = makeRowSet(5, 2, 120'500, 1000, {64});
    h.sendRecovery(a.recovery[0], 9000);
    h.sendRecovery(b.recovery[0], 9002);
    // Set a covers 120,000 to 124,999 and b 120,500 to 125,499, so many timestamps fit both and
    // the port has to decide. Sending in turns also mixes their packets in the pool. Each set ends
    // with 3 + 1 rows, one short of k = 5, so nothing is rebuilt yet.
    for (int i = 0; i < 3; ++i) {
        h.sendNormal(b.normals[static_cast<size_t>(i)], 9002);
        h.sendNormal(a.normals[static_cast<size_t>(i)], 9000);
    }
    EXPECT_EQ(h.store->freeStoredSlotCount(), RedundancyBlockDecoder::kSlotCount - 8);
    uint64_t start = 0;
    uint64_t end = 0;
    ASSERT_TRUE(h.store->oldestContext(start, end));
    EXPECT_EQ(start, 120'000u);
    EXPECT_EQ(end, 124'999u);
    h.store->releaseOldestContext();
    EXPECT_EQ(h.store->freeStoredSlotCount(), RedundancyBlockDecoder::kSlotCount - 4);
    const RedundancyContext* c = h.store->findContext(120'500);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->normalCount, 3u);
    // The remaining set still rebuilds from its own slots.
    EXPECT_TRUE(h.handed.empty());
    // The fifth row of b. The rebuild would fail or give wrong data if releasing a had freed or
    // overwritten one of b's slots.
    h.sendRecovery(b.recovery[1], 9002);
    ASSERT_EQ(h.handed.size(), 2u);
    EXPECT_EQ(h.handed[0].data, b.rebuilt(3));
    EXPECT_EQ(h.handed[1].data, b.rebuilt(4));
    EXPECT_EQ(h.handed[1].port, 9002);
}

TEST_F(RedundancyStore, SetAcrossTheWrapTakesPacketsFromBothSidesAndReleasesThemAll) {
    const RowSet set = makeRowSet(4, 1, 4'294'965'296u, 1000, {80, 90, 100, 110});  // rows 2 and 3 after the wrap
    // The set starts at 2^32 - 2000, so row 3 has timestamp 1000, numerically far below the start.
    // It waits first, and the recovery packet must still find it as part of its set.
    h.sendNormal(set.normals[3]);
    h.sendRecovery(set.recovery[0]);
    const RedundancyContext* c = h.store->findContext(4'294'965'296u);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->end, uint64_t{4'294'965'296u} + 3999u);
    EXPECT_EQ(c->normalCount, 1u);
    h.sendNormal(set.normals[0]);
    h.sendNormal(set.normals[1]);
    // Three normal rows and one recovery row reach k = 4. The rebuilt row 2 is the packet whose
    // timestamp is exactly 0.
    ASSERT_EQ(h.handed.size(), 1u);
    EXPECT_EQ(h.handed[0].data, set.rebuilt(2));
    h.store->releaseOldestContext();
    EXPECT_EQ(h.store->freeStoredSlotCount(), RedundancyBlockDecoder::kSlotCount);
}

// Age follows the order on the wrapping clock, not the plain number: the set at 1,000 is the
// youngest although its start is the smallest. The middle set ends at 4,294,967,999, which is 703
// after the wrap.
TEST_F(RedundancyStore, SetsThatBeganBeforeTheWrapAreTheOldest) {
    h.sendRecovery(recoveryPacket(4'294'960'000u, 1000, 0, 4, 2, 64));  // ends at 4,294,963,999
    h.sendRecovery(recoveryPacket(4'294'964'000u, 1000, 0, 4, 2, 64));  // runs across the wrap
    h.sendRecovery(recoveryPacket(1'000, 1000, 0, 4, 2, 64));
    uint64_t start = 0;
    uint64_t end = 0;
    const std::vector<std::pair<uint64_t, uint64_t>> expected = {
        {4'294'960'000u, 4'294'963'999u}, {4'294'964'000u, 4'294'967'999u}, {1'000, 4'999}};
    for (const auto& [s, e] : expected) {
        ASSERT_TRUE(h.store->oldestContext(start, end));
        EXPECT_EQ(start, s);
        EXPECT_EQ(end, e);
        h.store->releaseOldestContext();
    }
    EXPECT_FALSE(h.store->oldestContext(start, end));
    EXPECT_EQ(h.store->freeStoredSlotCount(), RedundancyBlockDecoder::kSlotCount);
}

TEST_F(RedundancyStore, NormalPacketWithPaddingOrDurationFaultsIsRefused) {
    streamgen::NormalHeaderFields fields;
    fields.timestamp = 130'000;
    fields.duration = 1000;
    // Nonzero padding is refused before the packet can enter the waiting pool, even though no set
    // exists yet to compare it with.
    fields.padding = 1;
    h.mark(0);
    h.sendNormal(streamgen::buildNormalPacket(fields, Bytes(40, 1)));
    EXPECT_EQ(h.store->waitingPacketCount(), 0u);

    h.sendRecovery(recoveryPacket(130'000, 1000, 0, 4, 2, 64));
    h.sendNormal(recoverytest::normalPacket(130'000, 1000, 40, 1));
    // Empties the list of notifications, so that the comparison below sees those of the next
    // packet alone.
    h.notifications();
    h.mark(1);
    h.sendNormal(recoverytest::normalPacket(131'000, 500, 40, 1));
    EXPECT_EQ(h.notifications(), std::vector<std::string>{kStoreBitstreamError});

    h.sendRecovery(recoveryPacket(140'000, 1000, 0, 4, 2, 64));
    h.mark(2);
    // The set has duration 1000, so 0 would also count as a mismatch; the log line shows that zero
    // is tested first. A zero duration must not get as far as a division into rows.
    h.sendNormal(recoverytest::normalPacket(140'000, 0, 40, 1));
    EXPECT_EQ(h.store->findContext(140'000)->normalCount, 0u);
    EXPECT_EQ(h.notifications(), std::vector<std::string>{kStoreBitstreamError});

    const auto sections = logsections::splitSections(h.captured->takeLines());
    ASSERT_EQ(sections.size(), 3u);
    EXPECT_TRUE(contains(sections[0], "4:Invalid packet - padding expected to be zero. Skipping packet..."));
    EXPECT_TRUE(
        contains(sections[1], "3:Invalid data packet received - duration 500 does not match earlier received 1000"));
    EXPECT_TRUE(contains(sections[1], "1:Rejected normal packet 131000 for 130000-133999"));
    EXPECT_TRUE(contains(sections[2], "3:Invalid data packet received - duration 0"));
}

// The set needs 199,999 / 192,000 = 1.042 s, more than the delay of 1.0 s, so it warns. A second
// set under the same delay stays silent. A set that fits, at 2.0 s, ends the episode, and the next
// one that does not fit warns again.
TEST_F(RedundancyStore, DecoderDelayWarningOncePerEpisode) {
    // Default output delay 1.0 s: 192,000 samples; 100 packets of 2,000 samples span 199,999.
    const auto send = [&](int section, uint32_t start) {
        h.mark(section);
        h.sendRecovery(recoveryPacket(start, 2000, 0, 100, 2, 64));
    };
    const std::string text =
        "The decoder delay is too short for the error correction userSettings. Increase the decoder delay to at least "
        "1.042 seconds or decrease the error correction delay in the encoder.";
    send(0, 1'000'000);
    EXPECT_EQ(h.notifications(), std::vector<std::string>{text});
    send(1, 1'200'000);
    h.config->settings.outputDelaySeconds.store(2.0f);
    send(2, 1'400'000);
    h.config->settings.outputDelaySeconds.store(1.0f);
    send(3, 1'600'000);
    EXPECT_EQ(h.notifications(), std::vector<std::string>{text});

    const auto sections = logsections::splitSections(h.captured->takeLines());
    ASSERT_EQ(sections.size(), 4u);
    EXPECT_TRUE(contains(sections[0], "3:" + text));
    EXPECT_FALSE(containsText(sections[1], "decoder delay is too short"));
    EXPECT_FALSE(containsText(sections[2], "decoder delay is too short"));
    EXPECT_TRUE(contains(sections[3], "3:" + text));
}

TEST_F(RedundancyStore, RecoveryPacketsCountIntoTheArrivalStatistics) {
    std::vector<Timestamp> counted;
    // The counter runs for each recovery packet that arrives, with its timestamp, before the
    // packet is judged. The packet with k = 0 is therefore counted too.
    h.store->setRecoveryPacketCounter([&](Timestamp t) { counted.push_back(t); });
    h.sendRecovery(recoveryPacket(150'000, 1000, 0, 4, 2, 64));
    h.sendRecovery(recoveryPacket(150'000, 1000, 1, 4, 2, 64));
    h.sendRecovery(recoveryPacket(160'000, 1000, 0, 0, 2, 64));  // counted though refused
    EXPECT_EQ(counted, (std::vector<Timestamp>{150'000, 150'000, 160'000}));
}

TEST_F(RedundancyStore, FullPoolsRefuseWithTheirOwnMessages) {
    // Waiting pool: packets that no set covers.
    for (size_t i = 0; i < RedundancyBlockDecoder::kSlotCount; ++i) {
        h.sendNormal(recoverytest::normalPacket(static_cast<uint32_t>(1000 * i), 1000, 8, 1));
    }
    h.skipLog();
    // One packet more than the pool holds. It is turned away and pushes out none of those waiting,
    // so the count stays at kSlotCount.
    h.sendNormal(recoverytest::normalPacket(4'000'000'000u, 1000, 8, 1));
    EXPECT_TRUE(contains(h.lines(), "4:Failed to store normal packet in redundancy decoder - no space left"));
    EXPECT_EQ(h.store->waitingPacketCount(), RedundancyBlockDecoder::kSlotCount);
    h.store->clearAll();

    // Stored pool: recovery packets of sets of k = 255, m = 1 and their normal packets.
    uint32_t start = 0;
    // Each pass takes at most 255 slots, one recovery and 254 normal packets. That already
    // completes the set, but a completed set keeps its slots, so the pool goes on filling. The
    // inner loop stops as soon as the last slot is gone.
    while (h.store->freeStoredSlotCount() > 0) {
        const RowSet set = makeRowSet(255, 1, start, 10, {8});
        h.sendRecovery(set.recovery[0]);
        for (int i = 0; i < 254 && h.store->freeStoredSlotCount() > 0; ++i) {
            h.sendNormal(set.normals[static_cast<size_t>(i)]);
        }
        start += 100'000;
    }
    h.lines();  // waits until the logger has taken the burst, so that the lines below find room
    // 264 is a multiple of 8 and the header is valid, so the lack of a slot is the sole reason for
    // refusal. The normal packet that follows gets the message of the stored pool as well,
    // although the waiting pool is empty, hence the count of 2.
    h.sendRecovery(recoveryPacket(start, 10, 0, 255, 1, 264));
    h.sendNormal(recoverytest::normalPacket(start, 10, 8, 1));
    const auto lines = h.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "5:No space left to store packets for recovery"), 2);
    h.store->clearAll();
    EXPECT_EQ(h.store->freeStoredSlotCount(), RedundancyBlockDecoder::kSlotCount);
    EXPECT_EQ(h.store->activeContextCount(), 0u);
}

}  // namespace
