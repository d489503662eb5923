/*
 * Drives the packet intake with a decoder and a playout that only record what they are told. A
 * packet goes in through onPacket and is then decoded by the path that expects its timestamp,
 * starts a new path as a keyframe, waits in the queue, or is dropped. The tests then compare the
 * recorded calls, the paths, the queue and the captured log. Two tests stand apart from the
 * fixture's intake: one uses the queue alone, and the last puts the receiver and the recovery
 * store in front of the intake, so that a lost packet is rebuilt on the way.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "LogSections.h"
#include "NetTestSupport.h"
#include "net/BlockDecoder.h"
#include "net/DecodingContexts.h"
#include "net/PacketQueue.h"
#include "net/RedundancyStore.h"
#include "net/ZQPReceiver.h"
#include "Datagram.h"
#include "RecoveryEncoder.h"

namespace {

using nettest::contains;
using nettest::containsText;

constexpr int32_t kContextPort = 9000;
// Width of the usefulness window, with its end included: from a minimum of 0, timestamp 2,880,000
// is still useful and 2,880,001 is not. One intake test subtracts it from a path's timestamp to
// put that path exactly on the window's end, so it must equal the width the intake itself applies.
constexpr uint64_t kWindow = 2'880'000;

// The default version 2 keeps the legacy-format notice out of tests that are not about it; version
// 0 brings it up. payloadSize only sets the field, and the payload itself stays zero.
StreamPacket makePacket(Timestamp ts, uint32_t duration, bool reset = false, uint32_t version = 2,
                        uint32_t payloadSize = 16) {
    StreamPacket p;
    // Fields not set below must read as zero instead of stack leftovers. The cast to void* keeps
    // compilers from warning about a raw memset over a class type.
    std::memset(static_cast<void*>(&p), 0, sizeof(p));
    p.timestamp = ts;
    p.duration = duration;
    p.reset = reset;
    p.version = version;
    p.payloadSize = payloadSize;
    p.port = kContextPort;
    p.gain = 1.0f;
    return p;
}

// Records what it was handed; a packet decodes unless its timestamp is listed as failing.
class RecordingDecoder : public BlockDecoder {
public:
    // In the tests' braces the order is reset, timestamp, context index: {true, 1000, 0} is a
    // keyframe at 1000 decoded in context 0. The defaulted comparison lets a test check the whole
    // call history at once.
    struct Call {
        bool reset;
        Timestamp timestamp;
        int32_t context;
        bool operator==(const Call&) const = default;
    };

    // The stream parameters are written before the decode, so a keyframe that fails still leaves
    // them in the context, and the playout is given them in that case too.
    void reset(const StreamPacket& packet, DecodingContext& context) override {
        calls.push_back({true, packet.timestamp, context.index});
        context.pilotGain = pilotGain;
        context.modulatorFlag = modulatorFlag;
        context.version = static_cast<int32_t>(packet.version);
        decode(packet, context);
    }
    void decodePacket(const StreamPacket& packet, DecodingContext& context) override {
        // Recorded before the error check, so a packet handed to a context in error would still
        // show up in calls. An unchanged call count therefore proves that the intake did not offer
        // the packet at all.
        calls.push_back({false, packet.timestamp, context.index});
        if (!context.error) {
            decode(packet, context);
        }
    }

    std::vector<Call> calls;
    // Timestamps whose decode fails, every time they are tried. Set it before sending the packet,
    // because decoding happens inside onPacket.
    std::set<Timestamp> failing;
    float pilotGain = 0.25f;
    bool modulatorFlag = true;

private:
    // A failure sets the error flag and leaves expectedTimestamp alone, so the context stays at
    // the timestamp that failed.
    void decode(const StreamPacket& packet, DecodingContext& context) {
        if (failing.count(packet.timestamp) != 0) {
            context.error = true;
            return;
        }
        // Adds to what the context already expects, not to the packet's timestamp, so the intake
        // must have set the start before a reset: a keyframe at 2000 lasting 500 gives 2500 only
        // if the context stood at 2000. The mask wraps a sum that runs past the top of the
        // timestamp range.
        context.expectedTimestamp = (context.expectedTimestamp + packet.duration) & kTimestampMask;
    }
};

// Stands in for the output side: the tests set minimum, playback and buffered by hand, and every
// other call is counted or stored in order.
class FakePlayout : public PlayoutLink {
public:
    Timestamp minimumUsefulTimestamp() override { return minimum; }
    Timestamp playbackTimestamp() override { return playback; }
    bool hasBufferedSamples() override { return buffered; }
    void wakePlayout() override { ++wakes; }
    void applyResetParameters(float pilotGain, bool modulatorFlag) override {
        applied.emplace_back(pilotGain, modulatorFlag);
    }
    // Called as a packet arrives, not as it is decoded, so margins follows arrival order and a
    // packet released from the queue later adds no second entry.
    void recordArrivalMargin(Timestamp timestamp, uint32_t duration, bool recovered, bool reset) override {
        margins.push_back({timestamp, duration, recovered, reset});
    }
    void moveOutputToTimestamp(Timestamp t) override {
        moves.push_back(t);
        // Later questions about the minimum must agree with the move, otherwise the intake would
        // go on judging timestamps against the old position.
        minimum = t;
    }

    struct Margin {
        Timestamp timestamp;
        uint32_t duration;
        bool recovered;
        bool reset;
        bool operator==(const Margin&) const = default;
    };
    Timestamp minimum = 0;
    Timestamp playback = 0;
    bool buffered = false;
    int wakes = 0;
    std::vector<std::pair<float, bool>> applied;
    std::vector<Margin> margins;
    std::vector<Timestamp> moves;
};

class Intake : public ::testing::Test {
protected:
    // The lines logged since the last skipLog (or the last read).
    std::vector<std::string> readLog() { return logsections::afterLastSection(config.takeLines()); }
    // Leaves what was logged so far out of the next read without waiting for the logger.
    void skipLog() { logsections::markSection(*config, ++marks); }

    // Everything a packet sets off, including the release of queued packets, has happened when
    // this returns, so the tests check results right after it without waiting. Only the log
    // arrives later.
    void send(Timestamp ts, uint32_t duration, bool reset = false, uint32_t version = 2) {
        const StreamPacket p = makePacket(ts, duration, reset, version);
        intake->onPacket(p);
    }
    // Gives -1 when no path expects ts, which lets a test state in one line both which context
    // holds a path and that a path is gone.
    int indexExpecting(Timestamp ts) {
        const DecodingContext* c = intake->contextAt(ts);
        return c == nullptr ? -1 : c->index;
    }

    nettest::CapturedConfig config;
    RecordingDecoder decoder;
    FakePlayout playout;
    // Built from references to config, decoder and playout, so it must stay declared after them:
    // they are then constructed before it and destroyed after it.
    std::unique_ptr<DecodingContexts> intake = std::make_unique<DecodingContexts>(*config, decoder, playout);
    int marks = 0;
};

using Call = RecordingDecoder::Call;

// Serves the test that builds its own intake outside the fixture.
int indexOf(const DecodingContexts& intake, Timestamp ts) {
    const DecodingContext* c = intake.contextAt(ts);
    return c == nullptr ? -1 : c->index;
}

TEST_F(Intake, ResetPacketClaimsContextZeroAndItComesBackAfterRelease) {
    decoder.failing = {1000};
    send(1000, 500, true);
    // The failed reset leaves no path behind; its context is the next one taken.
    EXPECT_EQ(intake->contextsInUse(), 0u);
    EXPECT_EQ(intake->freeContextCount(), DecodingContexts::kContextCount);
    send(2000, 500, true);
    EXPECT_EQ(decoder.calls, (std::vector<Call>{{true, 1000, 0}, {true, 2000, 0}}));
    EXPECT_EQ(indexExpecting(2500), 0);
    EXPECT_EQ(playout.wakes, 2);  // every packet that reached a decode, failed or not
    // Two entries for two keyframes: the failed one passed its parameters on as well.
    EXPECT_EQ(playout.applied, (std::vector<std::pair<float, bool>>{{0.25f, true}, {0.25f, true}}));
    const DecodingContext& c = intake->context(0);
    EXPECT_FALSE(c.free);
    EXPECT_EQ(c.expectedTimestamp, 2500u);
    const auto lines = readLog();
    EXPECT_TRUE(contains(lines, "1:SonmarixReceiver: Received a packet of 16 bytes, ts 2000, duration 500, reset true, port 9000"));
    EXPECT_TRUE(contains(lines, "1:Decoded packet 2000 from stream on port 9000"));
}

// The old path is released before the keyframe claims a context, and the context freed last is
// taken first. That is why the keyframe lands in context 0 again; claiming first would have given
// it another one.
TEST_F(Intake, KeyframeAtTheTimestampARunningPathExpectsReplacesThatPath) {
    send(0, 1000, true);        // context 0, expects 1000
    send(50'000, 1000, true);   // context 1, expects 51,000
    send(1000, 2000, true);     // releases context 0 and takes it again
    EXPECT_EQ(intake->contextsInUse(), 2u);
    EXPECT_EQ(indexExpecting(1000), -1);
    EXPECT_EQ(indexExpecting(3000), 0);
    EXPECT_EQ(indexExpecting(51'000), 1);
    EXPECT_EQ(decoder.calls.back(), (Call{true, 1000, 0}));
}

// No two paths may expect the same timestamp, as contextAt could then not tell them apart. Context
// 1 goes 200 + 300 = 500, then 500 + 500 = 1000, where context 0 already stands, so context 1 is
// given back.
TEST_F(Intake, PathsThatMeetKeepTheOneThatGotThereFirst) {
    send(0, 1000, true);   // context 0 expects 1000
    send(200, 300, true);  // context 1 expects 500
    send(500, 500);        // context 1 reaches 1000, which context 0 already expects
    EXPECT_EQ(intake->contextsInUse(), 1u);
    EXPECT_EQ(indexExpecting(1000), 0);
    EXPECT_TRUE(intake->context(1).free);
    send(1000, 1000);
    EXPECT_EQ(decoder.calls.back(), (Call{false, 1000, 0}));
    EXPECT_EQ(indexExpecting(2000), 0);
}

TEST_F(Intake, PathWithAnErrorKeepsItsPlaceButTakesNoPackets) {
    decoder.failing = {3000};
    send(0, 1000, true);
    send(2000, 1000);  // queued
    send(3000, 1000);  // queued
    EXPECT_EQ(intake->packetQueue().size(), 2u);
    send(1000, 1000);  // decoded, then 2000 from the queue, then 3000 fails
    EXPECT_EQ(decoder.calls, (std::vector<Call>{{true, 0, 0}, {false, 1000, 0}, {false, 2000, 0}, {false, 3000, 0}}));
    // The packet that failed has left the queue too; it is not kept for another try.
    EXPECT_EQ(intake->packetQueue().size(), 0u);
    // One success came before the failure, so the path moved on to 3000 and stays there with its error.
    ASSERT_EQ(indexExpecting(3000), 0);
    EXPECT_TRUE(intake->context(0).error);
    skipLog();
    send(3000, 1000);  // a second copy: queued, not decoded
    EXPECT_EQ(decoder.calls.size(), 4u);
    EXPECT_TRUE(intake->packetQueue().contains(3000));
    EXPECT_TRUE(contains(readLog(), "0:Packet 3000 from port 9000 not immediately accepted, putting in queue..."));
}

// Unlike the test above, nothing was decoded in this onPacket call before the failure. The earlier
// keyframe does not count, so the path is released and its error flag cleared for the next user.
TEST_F(Intake, FailedDataDecodeReleasesItsPath) {
    decoder.failing = {1000};
    send(0, 1000, true);
    send(1000, 1000);
    EXPECT_EQ(intake->contextsInUse(), 0u);
    EXPECT_TRUE(intake->context(0).free);
    EXPECT_FALSE(intake->context(0).error);
    EXPECT_EQ(playout.wakes, 2);
}

// The keyframes start 2000 apart and last 1000, so they expect 1000, 3000, 5000 and so on. None of
// them meets an existing path, and each takes a context of its own.
TEST_F(Intake, WithEveryContextInUseAKeyframeIsDroppedEvenAtAnExpectedTimestamp) {
    for (uint32_t i = 0; i < DecodingContexts::kContextCount; ++i) {
        send(2000 * i, 1000, true);
    }
    EXPECT_EQ(intake->freeContextCount(), 0u);
    const int wakes = playout.wakes;
    const size_t calls = decoder.calls.size();
    readLog();  // waits until the logger has taken the burst, so that the line below finds room
    // Replacing context 0 would free a context, but the lack of a free one is noticed first. The
    // packet is dropped and the path that expects 1000 lives on.
    send(1000, 1000, true);  // context 0 expects 1000
    EXPECT_EQ(decoder.calls.size(), calls);
    EXPECT_EQ(playout.wakes, wakes);
    EXPECT_EQ(indexExpecting(1000), 0);
    EXPECT_TRUE(contains(readLog(), "5:Failed to obtain a free context for packets on port 9000"));
}

TEST(Usefulness, WindowsFromTheMinimumAndThePlaybackTimestamp) {
    struct Case {
        Timestamp t;
        Timestamp minimum;
        Timestamp playback;
        bool useful;
    };
    // Far from the other window, so that in the wrapping cases each timestamp can be inside one
    // window at most.
    const Timestamp farPlayback = 3'000'000'000u;
    // The end is worked out as 4,294,000,000 + 2,880,000 = 4,296,880,000, less 2^32 =
    // 4,294,967,296, which leaves 1,912,704.
    const Timestamp wrapping = 4'294'000'000u;  // its window ends at 1,912,704
    // A timestamp is useful when either window holds it. The last two rows show this with playback
    // at 10,000,000: 12,880,000 is that window's end, while 9,999,999 is past the minimum's window
    // and one short of playback.
    const Case cases[] = {
        {0, 0, 0, true},
        {2'880'000, 0, 0, true},  // a window's end is inside
        {2'880'001, 0, 0, false},
        {4'294'967'295u, 0, 0, false},  // behind both windows
        {4'294'967'295u, wrapping, farPlayback, true},
        {0, wrapping, farPlayback, true},
        {1'912'704, wrapping, farPlayback, true},
        {1'912'705, wrapping, farPlayback, false},
        {4'293'999'999u, wrapping, farPlayback, false},
        {3'002'880'000u, wrapping, farPlayback, true},  // the playback window
        {3'002'880'001u, wrapping, farPlayback, false},
        {12'880'000, 0, 10'000'000, true},
        {9'999'999, 0, 10'000'000, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecodingContexts::isUsefulTimestamp(c.t, c.minimum, c.playback, kWindow), c.useful)
            << c.t << " M " << c.minimum << " P " << c.playback;
    }
}

TEST_F(Intake, PathsAndQueuedPacketsOutsideBothWindowsGoOnTheNextPacket) {
    send(100'000, 1000, true);  // expects 101,000
    send(300'000, 1000);        // queued
    send(200'000, 1000);        // queued
    // The window from M ends exactly at 101,000: that path stays, and so does nothing else.
    playout.minimum = (101'000 - kWindow) & kTimestampMask;
    // This window runs from 150,000 to 3,030,000. The path at 101,000 lies behind it, so only the
    // window from the minimum keeps that path.
    playout.playback = 150'000;  // ... but the playback window still holds 200,000 and 300,000
    skipLog();
    // Lies outside both windows and still starts a path, which expects 9,001,000. Its arrival is
    // what sets off the clean-up, and that path is found out of range only when the next packet
    // comes.
    send(9'000'000, 1000, true);
    EXPECT_EQ(indexExpecting(101'000), 0);
    EXPECT_EQ(intake->packetQueue().size(), 2u);

    // Both windows now run from 5,000,000 to 7,880,000, with 101,000 and the queued packets behind
    // them and 9,001,000 beyond.
    playout.minimum = 5'000'000;
    playout.playback = 5'000'000;
    send(5'000'000, 1000, true);
    EXPECT_EQ(indexExpecting(101'000), -1);
    EXPECT_EQ(intake->packetQueue().size(), 0u);
    const auto lines = readLog();
    EXPECT_TRUE(contains(lines, "1:Releasing context, its expected timestamp 101000 is out of range"));
    EXPECT_TRUE(contains(lines, "1:Releasing context, its expected timestamp 9001000 is out of range"));
    EXPECT_TRUE(contains(lines, "1:Removed 2 obsolete packets"));
}

TEST_F(Intake, PacketsInReverseOrderAreDecodedByOneQueueCheck) {
    send(0, 1000, true);
    send(3000, 1000);
    send(2000, 1000);
    EXPECT_EQ(playout.wakes, 1);  // queued packets wake nothing
    skipLog();
    // Fills the gap: the path reaches 2000, which is queued, then 3000, which is queued as well,
    // all within this call.
    send(1000, 1000);
    EXPECT_EQ(decoder.calls,
              (std::vector<Call>{{true, 0, 0}, {false, 1000, 0}, {false, 2000, 0}, {false, 3000, 0}}));
    EXPECT_EQ(playout.wakes, 3);  // the packet, and once more for the queue check
    EXPECT_EQ(indexExpecting(4000), 0);
    EXPECT_TRUE(intake->packetQueue().empty());
    const auto lines = readLog();
    EXPECT_TRUE(contains(lines, "1:Checking if 2 queued packets are accepted now"));
    EXPECT_TRUE(contains(lines, "1:Decoded packet 2000"));
    EXPECT_TRUE(contains(lines, "1:Decoded packet 3000"));
    EXPECT_TRUE(contains(lines, "1:Now 0 packets left"));
    EXPECT_EQ(playout.margins.size(), 4u);
    EXPECT_EQ(playout.margins[0], (FakePlayout::Margin{0, 1000, false, true}));
    // Packet 3000 arrived second but was decoded last, which shows that margins are taken on
    // arrival.
    EXPECT_EQ(playout.margins[1], (FakePlayout::Margin{3000, 1000, false, false}));
}

TEST_F(Intake, BrokenChainWaitsForAPathThatReachesIt) {
    send(0, 1000, true);
    send(3000, 1000);
    send(4000, 1000);
    skipLog();
    send(1000, 1000);  // 2000 never comes
    EXPECT_EQ(intake->packetQueue().size(), 2u);
    // One wake for the keyframe and one for packet 1000. A queue check that decodes nothing adds
    // none, and it does not log how many packets are left either.
    EXPECT_EQ(playout.wakes, 2);
    auto lines = readLog();
    EXPECT_TRUE(contains(lines, "1:Checking if 2 queued packets are accepted now"));
    EXPECT_FALSE(containsText(lines, "packets left"));

    // After the keyframe the path expects 3000, so both queued packets follow in the same call and
    // the path ends at 5000.
    send(2000, 1000, true);  // a keyframe takes over the path that waited for 2000
    EXPECT_EQ(decoder.calls.back(), (Call{false, 4000, 0}));
    EXPECT_TRUE(intake->packetQueue().empty());
    EXPECT_EQ(intake->contextsInUse(), 1u);
    EXPECT_EQ(indexExpecting(5000), 0);
}

TEST_F(Intake, SecondCopyReplacesTheQueuedOneAndAFullQueueDropsEvenKnownTimestamps) {
    // No keyframe was sent, so there is no path and every packet of this test ends up in the
    // queue.
    StreamPacket p = makePacket(5000, 1000, false, 2, 10);
    intake->onPacket(p);
    p.payloadSize = 20;
    intake->onPacket(p);
    ASSERT_EQ(intake->packetQueue().size(), 1u);
    EXPECT_EQ(intake->packetQueue().find(5000)->payloadSize, 20u);

    // Starts at 1 because packet 5000 already holds one place.
    for (uint32_t i = 1; i < PacketQueue::kCapacity; ++i) {
        send(5000 + 1000 * i, 1000);
    }
    EXPECT_TRUE(intake->packetQueue().full());
    readLog();  // waits until the logger has taken the burst
    config.takeNotifications();
    p.payloadSize = 30;
    intake->onPacket(p);
    // The third copy is lost although it needs no new place: the intake asks whether the queue is
    // full before it looks for the timestamp. The queue itself would still hand out the slot of a
    // known timestamp, as the queue's own test shows.
    EXPECT_EQ(intake->packetQueue().find(5000)->payloadSize, 20u);
    EXPECT_TRUE(contains(readLog(), "5:Packet buffer full... ignoring packet 5000"));
    EXPECT_EQ(config.takeNotifications(), std::vector<std::string>{"Packet buffer full... ignoring packet 5000"});
    // The queue stays in timestamp order.
    for (size_t i = 0; i < PacketQueue::kCapacity; ++i) {
        EXPECT_EQ(intake->packetQueue().timestampAt(i), 5000 + 1000 * i);
    }
}

TEST_F(Intake, LegacyStreamIsReportedOncePerLifetime) {
    send(0, 1000, true, 0);
    send(1000, 1000, false, 0);
    // Clearing drops paths and queued packets but must not forget that the notice was given, or
    // every stream restart would repeat it.
    intake->clearBuffers();
    send(10'000, 1000, true, 0);
    const std::string text =
        "You're using a legacy Sonmarix stream format on port 9000. Update all encoders and decoders and then switch "
        "to Version 2 or higher for improved codec behavior.";
    EXPECT_EQ(config.takeNotifications(), std::vector<std::string>{text});
    const auto lines = readLog();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "2:" + text), 1);
    EXPECT_EQ(config.list.entries.front().id, 0);
}

TEST_F(Intake, TimestampMoveEmptiesQueueAndPathsThenMovesTheOutput) {
    send(0, 1000, true);
    send(50'000, 1000, true);
    send(3000, 1000);
    skipLog();
    intake->moveToTimestamp(777);
    EXPECT_EQ(playout.moves, std::vector<Timestamp>{777});
    EXPECT_TRUE(intake->packetQueue().empty());
    EXPECT_EQ(intake->contextsInUse(), 0u);
    for (size_t i = 0; i < DecodingContexts::kContextCount; ++i) {
        const DecodingContext& c = intake->context(i);
        EXPECT_TRUE(c.free);
        EXPECT_EQ(c.expectedTimestamp, 0u);
        EXPECT_EQ(c.pilotGain, 0.0f);
        // The decoder had written version 2 and a pilot gain of 0.25 into the used contexts, so -1
        // and 0 show that they were really cleared and not just marked free.
        EXPECT_EQ(c.version, -1);
    }
    const auto lines = readLog();
    EXPECT_TRUE(contains(lines, "3:Moving to timestamp 777, resetting packet shift counter"));
    EXPECT_TRUE(contains(lines, "1:Clearing all packet buffers and setting all blocks to 'available'"));
    // The free stack is rebuilt, so the next claim takes context 0 again.
    send(800, 1000, true);
    EXPECT_EQ(indexExpecting(1800), 0);
}

TEST_F(Intake, DecodingSideQueriesComeFromThePlayout) {
    playout.minimum = 12;
    playout.playback = 34;
    playout.buffered = true;
    // Asked through the interface, as the receiver does through its decoding link.
    DecodingSide& side = *intake;
    EXPECT_EQ(side.minimumUsefulTimestamp(), 12u);
    EXPECT_EQ(side.playbackTimestamp(), 34u);
    EXPECT_TRUE(side.hasBufferedSamples());
}

TEST(PacketQueueOrder, SlotForInsertsInOrderAndRemovalKeepsTheRest) {
    nettest::CapturedConfig config;
    auto queue = std::make_unique<PacketQueue>(*config);
    // The argument of slotFor is the key that orders the queue. The packet's own timestamp stays 0
    // until the caller fills the slot.
    for (Timestamp t : {50u, 10u, 30u, 20u, 40u}) {
        StreamPacket* slot = queue->slotFor(t);
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot->timestamp, 0u);  // a new entry holds a zeroed packet
        *slot = makePacket(t, 1);
    }
    // Asking again for a known timestamp returns the same slot and adds no entry, so the size
    // stays 5.
    EXPECT_EQ(queue->slotFor(30), queue->slotFor(30));
    EXPECT_EQ(queue->size(), 5u);
    // Keeps the entries for which the predicate is true and returns how many it removed: 20 and 40
    // go, while 10, 30 and 50 stay.
    EXPECT_EQ(queue->removeUnless([](Timestamp t) { return t != 20 && t != 40; }), 2u);
    ASSERT_EQ(queue->size(), 3u);
    StreamPacket out;
    EXPECT_TRUE(queue->take(30, out));
    EXPECT_EQ(out.timestamp, 30u);
    EXPECT_FALSE(queue->take(30, out));
    EXPECT_EQ(queue->timestampAt(0), 10u);
    EXPECT_EQ(queue->timestampAt(1), 50u);
    EXPECT_EQ(queue->find(50)->timestamp, 50u);
    // Slots freed by removals are used again: the pool never runs dry below the capacity.
    for (Timestamp t = 1000; queue->size() < PacketQueue::kCapacity; ++t) {
        ASSERT_NE(queue->slotFor(t), nullptr);
    }
    // A full queue refuses a new timestamp, but the next line still finds the slot of 50, which
    // needs no new place.
    EXPECT_EQ(queue->slotFor(999'999), nullptr);
    EXPECT_NE(queue->slotFor(50), nullptr);
}

TEST(IntakeThroughProcessing, RebuiltPacketClosesTheGapAndReleasesTheQueuedOnes) {
    nettest::CapturedConfig config;
    nettest::FakeClock clock;
    RecordingDecoder decoder;
    FakePlayout playout;
    auto intake = std::make_unique<DecodingContexts>(*config, decoder, playout);
    // The store and the receiver need each other. The receiver's links want the store first, so
    // the store starts without a callback and gets it once the receiver exists.
    auto store = std::make_unique<RedundancyBlockDecoder>(*config, nullptr, clock.function());
    ReceptionLinks links;
    links.decoding = intake.get();
    links.recovery = store.get();
    auto rx = std::make_unique<ZQPReceiver>(*config, links, clock.function());
    // A rebuilt packet goes back in through the receiver like one that arrived, with recovered
    // set, and so reaches the intake by the normal route.
    store->setCallback([&rx](const uint8_t* data, uint32_t length, bool recovered, uint64_t receiveTime,
                             ZQP::Header& header, int32_t port) {
        rx->processPacket(data, length, recovered, receiveTime, header, port);
    });

    // A keyframe and three data packets, one row set with one recovery packet.
    std::vector<streamgen::Bytes> packets;
    streamgen::NormalHeaderFields fields;
    fields.duration = 1000;
    packets.push_back(streamgen::buildResetPacket(fields, streamgen::ResetBodyFields{}, streamgen::Bytes(200, 3)));
    for (uint32_t t = 1000; t <= 3000; t += 1000) {
        fields.timestamp = t;
        // Payloads of 160, 170 and 180 bytes, next to the keyframe's 200, make the packets differ
        // in length, so the blocks need padding.
        packets.push_back(streamgen::buildNormalPacket(fields, streamgen::Bytes(150 + t / 100, static_cast<uint8_t>(t))));
    }
    size_t blockBytes = 0;
    // Rounds the longest packet up to a multiple of 8, as 171 would become 176. The recovery block
    // is computed across all blocks, so they must have one common size.
    for (const auto& p : packets) blockBytes = std::max(blockBytes, (p.size() + 7) / 8 * 8);
    std::vector<streamgen::Bytes> blocks;
    for (const auto& p : packets) blocks.push_back(streamgen::padToBlock(p, blockBytes));
    streamgen::RecoveryHeaderFields recoveryFields;
    recoveryFields.duration = 1000;
    // Four packets and one recovery packet: the set can make up for a single loss, which is what
    // the test causes.
    recoveryFields.k = 4;
    recoveryFields.m = 1;
    const auto recovery = streamgen::buildRecoveryPacket(recoveryFields, streamgen::encodeRecoveryBlocks(1, blocks)[0]);

    UdpPacketSlot slot;
    const auto send = [&](const streamgen::Bytes& datagram) {
        nettest::fillSlot(slot, datagram, static_cast<uint64_t>(clock.now), kContextPort);
        return rx->processSlot(slot);
    };
    send(packets[0]);
    send(packets[1]);
    send(packets[3]);  // waits: 2000 is lost
    EXPECT_EQ(intake->packetQueue().size(), 1u);
    // With 0, 1000 and 3000 at hand, the store rebuilds 2000 inside this call. The intake decodes
    // it and then takes 3000 from the queue.
    send(recovery);

    EXPECT_EQ(decoder.calls, (std::vector<Call>{{true, 0, 0}, {false, 1000, 0}, {false, 2000, 0}, {false, 3000, 0}}));
    EXPECT_TRUE(intake->packetQueue().empty());
    EXPECT_EQ(indexOf(*intake, 4000), 0);
    ASSERT_EQ(playout.margins.size(), 4u);
    // The rebuilt packet is the fourth arrival, after 3000, and is marked as recovered.
    EXPECT_EQ(playout.margins[3], (FakePlayout::Margin{2000, 1000, true, false}));
    // The output is moved once, to timestamp 0; the rebuilt packet causes no further move.
    EXPECT_EQ(playout.moves, std::vector<Timestamp>{0});
    EXPECT_EQ(rx->counters().rebuilt.load(), 1u);
}

}  // namespace
