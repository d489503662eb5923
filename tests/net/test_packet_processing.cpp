/*
 * Drives ZQPReceiver one datagram at a time on a fake clock and checks what it hands to a fake
 * downstream, logs, notifies and counts. A datagram passes the slot checks, decryption, the port
 * choice, header parsing and the timestamp window before it is decoded and kept for recovery. The
 * tests steer those decisions through the downstream's minimum, playback, buffered and receiving
 * fields. Range moves are locked for six seconds, so most tests open a stream and advance the
 * clock before the step they examine.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Datagram.h"
#include "NetTestSupport.h"
#include "net/ZQPReceiver.h"

namespace {

using nettest::contains;
using nettest::containsText;
using streamgen::Bytes;

constexpr const char* kBitstreamError = "Bitstream error - decoding failed. Check the log for details";

// The receiver is built from config, down and clock, so these members are declared before it and
// outlive it. A test that changes the protection settings has to build a new receiver afterwards,
// and one that resets down assigns into the same object.
class PacketProcessing : public ::testing::Test {
protected:
    // Throws away what was logged during construction, so each test reads only the lines it
    // caused.
    void SetUp() override { config.takeLines(); }

    // Runs one datagram through the receiver synchronously, stamped with the fake clock's current
    // time. The result is the timestamp for an accepted data packet, 0 for a skipped port, -1 for
    // a recovery packet whether stored or not, -2 for a packet refused after decryption, -3 for
    // one decoded but not kept for recovery, and -4 for a datagram dropped whole.
    int64_t send(const Bytes& datagram, int32_t port = nettest::kStreamPort) {
        nettest::fillSlot(slot, datagram, static_cast<uint64_t>(clock.now), port);
        return rx->processSlot(slot);
    }
    int64_t sendData(uint32_t timestamp, uint16_t duration = 1000, int32_t port = nettest::kStreamPort) {
        return send(nettest::dataPacket(timestamp, duration), port);
    }
    // Starts a stream at t and lets the move lockout pass.
    void startStream(uint32_t t) {
        ASSERT_EQ(sendData(t), t);
        // Seven seconds is past both the six-second lock on range moves and the one-second grace
        // for late packets, so neither affects what the test does next.
        clock.advanceSeconds(7);
        config.takeLines();
    }

    nettest::CapturedConfig config;
    nettest::FakeClock clock;
    nettest::FakeDownstream down;
    std::unique_ptr<ZQPReceiver> rx = std::make_unique<ZQPReceiver>(*config, down.links(), clock.function());
    UdpPacketSlot slot;
};

TEST_F(PacketProcessing, FirstDatagramFollowsItsPortAndDefinesTheRange) {
    EXPECT_EQ(sendData(5'000'000), 5'000'000);
    const auto lines = config.takeLines();
    EXPECT_TRUE(contains(lines, "2:Switching to stream(s) on port 8854"));
    EXPECT_TRUE(contains(lines, "0:Moving timestamp range to 5000000"));
    EXPECT_EQ(down.moves, std::vector<Timestamp>{5'000'000});
    EXPECT_EQ(down.clears, 1);
    ASSERT_EQ(down.packets.size(), 1u);
    ASSERT_EQ(down.stored.size(), 1u);
    EXPECT_EQ(down.stored[0].timestamp, 5'000'000u);
    EXPECT_EQ(down.arrived, 1);
    EXPECT_EQ(rx->currentPort(), nettest::kStreamPort);
    // The expected timestamp is the start of the range, 5000000, and not the end of the packet
    // just taken, which would be 5001000.
    EXPECT_EQ(rx->nextExpectedTimestamp(), 5'000'000u);
}

TEST_F(PacketProcessing, WindowAroundTheMinimumUsefulTimestampAcrossTheWrap) {
    down.minimum = 1'000'000;
    down.buffered = true;  // no move, no playback window: the verdict is the window's own
    struct Case {
        Timestamp t;
        WindowVerdict verdict;
    };
    // The window reaches W = 2880000 ticks to each side of the minimum M = 1000000, both edges
    // included. The lower edge is 1000000 - 2880000 = -1880000, which modulo 2^32 is 4293087296.
    // One tick beyond either edge changes the verdict to ignore, while a value just below M is
    // only too late.
    const Case cases[] = {
        {4'294'000'000u, WindowVerdict::tooLate},
        {4'293'087'296u, WindowVerdict::tooLate},  // M - W
        {4'293'087'295u, WindowVerdict::ignore},
        {999'999, WindowVerdict::tooLate},
        {1'000'000, WindowVerdict::inTime},
        {3'880'000, WindowVerdict::inTime},  // M + W
        {3'880'001, WindowVerdict::ignore},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rx->checkTimestampWindow(c.t), c.verdict) << c.t;
    }
    const auto lines = config.takeLines();
    EXPECT_TRUE(contains(lines, "1:Received packet with out-of-range timestamp 3880001"));
    EXPECT_TRUE(contains(lines, "1:Discarding packet 3880001"));
    // The buffered samples already rule out a move, so the warning about a locked move must not
    // appear.
    EXPECT_FALSE(containsText(lines, "Last timestamp move"));
}

TEST_F(PacketProcessing, LatePacketsAreDroppedAndReportedOnlyOutsideTheGraceSecond) {
    ASSERT_EQ(sendData(1'000'000), 1'000'000);
    // Right after the move: much too late, only traced.
    EXPECT_EQ(sendData(808'000), -2);
    auto lines = config.takeLines();
    EXPECT_TRUE(contains(lines, "1:Packet timestamped 808000 arrived much too late (minimum useful timestamp 1000000)"));
    EXPECT_TRUE(down.tooLate.empty());

    // Timestamps run at 192000 per second, so 1000000 - 808000 = 192000 ticks is 1000 ms of
    // lateness. The same packet is refused both times. Once a full second has passed since the
    // move, it is also logged as a warning and reported downstream.
    clock.advanceSeconds(1.0);
    EXPECT_EQ(sendData(808'000), -2);
    lines = config.takeLines();
    EXPECT_TRUE(contains(lines, "3:Packet timestamped 808000 arrived 1000 ms too late (minimum useful timestamp 1000000)"));
    ASSERT_EQ(down.tooLate.size(), 1u);
    EXPECT_EQ(down.tooLate[0].timestamp, 808'000u);
    EXPECT_EQ(down.tooLate[0].latenessMs, 1000.0f);
    EXPECT_FALSE(down.tooLate[0].recovered);

    // A late packet across the wrap: M - t is taken modulo 2^32.
    down.minimum = 100;
    // 4294967196 lies 100 ticks before the wrap and the minimum 100 ticks after it, which makes
    // 200 ticks or about 1.04 ms late. A plain subtraction without the wrap would put the packet
    // far in the future.
    EXPECT_EQ(sendData(4'294'967'196u), -2);
    ASSERT_EQ(down.tooLate.size(), 2u);
    EXPECT_EQ(down.tooLate[1].latenessMs, 200.0f / 192000.0f * 1000.0f);
    EXPECT_EQ(down.packets.size(), 1u);
    EXPECT_EQ(down.stored.size(), 1u) << "late packets are not kept for recovery";
}

TEST_F(PacketProcessing, SecondRangeMoveWaitsSixSeconds) {
    ASSERT_EQ(sendData(10'000'000), 10'000'000);
    // 100000000 is far outside the window around 10000000, so accepting it needs a range move. At
    // 5.9 seconds the lock still holds and the packet is dropped, and at 6.0 seconds the same
    // packet is let through and moves the range.
    clock.advanceSeconds(5.9);
    EXPECT_EQ(sendData(100'000'000), -2);
    auto lines = config.takeLines();
    EXPECT_TRUE(contains(lines, "3:Last timestamp move was within the last second, another move not yet allowed"));
    EXPECT_TRUE(contains(lines, "1:Discarding packet 100000000"));
    EXPECT_TRUE(contains(lines, "1:Ignoring packet timestamped 100000000, it seems to be out of range"));
    EXPECT_EQ(down.moves.size(), 1u);

    clock.advanceSeconds(0.1);
    EXPECT_EQ(sendData(100'000'000), 100'000'000);
    lines = config.takeLines();
    EXPECT_TRUE(contains(lines, "2:Switching to another stream"));
    EXPECT_TRUE(contains(lines, "0:Moving timestamp range to 100000000"));
    EXPECT_EQ(down.moves, (std::vector<Timestamp>{10'000'000, 100'000'000}));
    // The first move started the stream and the second replaced one still being received, so only
    // the second counts as a switch. The buffers are cleared on both.
    EXPECT_EQ(down.switches, 1);
    EXPECT_EQ(down.clears, 2);
    EXPECT_EQ(down.packets.size(), 2u);
}

TEST_F(PacketProcessing, MoveWithoutAnOngoingStreamIsNotASwitch) {
    startStream(10'000'000);
    down.receiving = false;  // the watchdog saw an outage
    EXPECT_EQ(sendData(200'000'000), 200'000'000);
    // The range still moves here. Only the switch report depends on a stream being received at
    // that moment.
    EXPECT_EQ(down.switches, 0);
    EXPECT_FALSE(contains(config.takeLines(), "2:Switching to another stream"));
}

TEST_F(PacketProcessing, OutOfRangeNearThePlaybackPositionIsAcceptedWhileNothingIsBuffered) {
    startStream(10'000'000);
    down.playback = 50'000'000;
    // The packet is 40000100 ticks above the minimum, far out of range, but only 100 ticks from
    // the playback position. That closeness is enough while nothing is buffered, and it is
    // accepted without moving the range, so the move count stays at 1.
    EXPECT_EQ(sendData(50'000'100), 50'000'100);
    const auto lines = config.takeLines();
    EXPECT_TRUE(contains(lines, "3:Received out of range packet 50000100, but playback timestamp is 50000000, accepting"));
    EXPECT_EQ(down.moves.size(), 1u);
    EXPECT_EQ(down.packets.size(), 2u);

    // The same for a recovery packet, which the window only stops with "ignore".
    streamgen::RecoveryHeaderFields recovery;
    recovery.timestamp = 50'001'000;
    recovery.duration = 1000;
    recovery.k = 4;
    recovery.m = 2;
    EXPECT_EQ(send(streamgen::buildRecoveryPacket(recovery, Bytes(64, 0x11))), -1);
    ASSERT_EQ(down.recoveryHeaders.size(), 1u);
    // The length covers the whole datagram: 11 bytes of recovery header and 64 bytes of payload.
    EXPECT_EQ(down.recoveryLengths[0], 75u);
}

TEST_F(PacketProcessing, WithSamplesBufferedEveryOutOfRangePacketIsDiscardedWithoutTheMoveWarning) {
    startStream(10'000'000);
    down.buffered = true;
    down.playback = 50'000'000;
    EXPECT_EQ(sendData(50'000'100), -2);
    // A minute is well past the lock, so the second packet is refused because of the buffered
    // samples and not because of the time since the last move. Being close to the playback
    // position does not help the first one either.
    clock.advanceSeconds(60);
    EXPECT_EQ(sendData(900'000'000), -2);
    const auto lines = config.takeLines();
    EXPECT_TRUE(contains(lines, "1:Discarding packet 50000100"));
    EXPECT_TRUE(contains(lines, "1:Discarding packet 900000000"));
    EXPECT_FALSE(containsText(lines, "Last timestamp move"));
    EXPECT_EQ(down.moves.size(), 1u);
    EXPECT_EQ(down.packets.size(), 1u);
    EXPECT_EQ(rx->counters().outOfRange.load(), 2u);
}

TEST_F(PacketProcessing, DuplicateIsDecodedOnce) {
    startStream(10'000'000);
    EXPECT_EQ(sendData(10'001'000), 10'001'000);
    // The repeat falls inside the window, so the duplicate check is what refuses it. It reaches
    // neither decoding nor the recovery store, which is why both counts stay at 2.
    EXPECT_EQ(sendData(10'001'000), -2);
    EXPECT_TRUE(contains(config.takeLines(), "1:Skipping packet timestamped 10001000, it seems to be a duplicate"));
    EXPECT_EQ(down.packets.size(), 2u);
    EXPECT_EQ(down.stored.size(), 2u);
    EXPECT_EQ(rx->counters().duplicates.load(), 1u);
}

TEST_F(PacketProcessing, ForeignPortIsSkippedUnparsedWhileTheFollowedStreamPlays) {
    startStream(10'000'000);
    down.buffered = true;
    const int uselessBefore = down.useless;
    // A datagram that would be reported as a newer version if it were parsed.
    EXPECT_EQ(send({9, 0, 0, 0, 0, 0, 0, 0, 0}, 9000), 0);
    auto lines = config.takeLines();
    EXPECT_TRUE(contains(lines, "1:Skipping packet from port 9000 as that is not the current listening port"));
    EXPECT_FALSE(containsText(lines, "newer version"));
    EXPECT_TRUE(down.newerVersions.empty());
    // A skipped datagram of another port says nothing about the followed stream, so it leaves the
    // useless count alone.
    EXPECT_EQ(down.useless, uselessBefore);

    // Within six seconds of a move the other port is refused with the warning as well.
    down.buffered = false;
    // The seven seconds from startStream allow this move, and it starts a new six-second lock.
    // That lock is what refuses port 9000 on the next line, since nothing is buffered any more.
    ASSERT_EQ(sendData(300'000'000), 300'000'000);  // a move on the followed port
    EXPECT_EQ(sendData(10'000'000, 1000, 9000), 0);
    lines = config.takeLines();
    EXPECT_TRUE(contains(lines, "3:Last timestamp move was within the last second, another move not yet allowed"));
    EXPECT_EQ(rx->currentPort(), nettest::kStreamPort);

    // Later, with nothing buffered, the other port takes over without a range move of its own.
    clock.advanceSeconds(6);
    // 300001000 lies within the window around 300000000, so only the port changes. The two moves
    // counted below are the ones to 10000000 and 300000000.
    EXPECT_EQ(sendData(300'001'000, 1000, 9000), 300'001'000);
    EXPECT_TRUE(contains(config.takeLines(), "2:Switching to stream(s) on port 9000"));
    EXPECT_EQ(rx->currentPort(), 9000);
    EXPECT_EQ(down.moves.size(), 2u);
}

TEST_F(PacketProcessing, RecoveryPacketsGoToTheStoreUnlessDiscarded) {
    startStream(10'000'000);
    streamgen::RecoveryHeaderFields recovery;
    recovery.timestamp = 10'000'000;
    recovery.duration = 1000;
    recovery.index = 1;
    recovery.k = 8;
    recovery.m = 3;
    EXPECT_EQ(send(streamgen::buildRecoveryPacket(recovery, Bytes(40, 0xAB))), -1);
    ASSERT_EQ(down.recoveryHeaders.size(), 1u);
    EXPECT_EQ(down.recoveryHeaders[0].index, 1);
    EXPECT_EQ(down.recoveryHeaders[0].k, 8);
    EXPECT_EQ(down.recoveryPorts[0], nettest::kStreamPort);

    // late: still stored
    recovery.timestamp = 9'000'000;
    // 9000000 is 1000000 ticks below the minimum, which is too late but still inside the window of
    // 2880000. A late recovery packet may still help to rebuild something, so only the ignore
    // verdict keeps one out of the store.
    EXPECT_EQ(send(streamgen::buildRecoveryPacket(recovery, Bytes(40, 0xAB))), -1);
    EXPECT_EQ(down.recoveryHeaders.size(), 2u);

    // newer version: reported, still stored
    recovery.version = 4;
    recovery.timestamp = 10'002'000;
    // The log shows the version field plus one, so field value 4 is reported as version 5. Unlike
    // a data packet of a newer version, this one is still handed on.
    EXPECT_EQ(send(streamgen::buildRecoveryPacket(recovery, {})), -1);
    EXPECT_EQ(down.recoveryHeaders.size(), 3u);
    EXPECT_EQ(down.recoveryHeaders[2].version, 4);

    // out of range while samples are buffered: not stored
    down.buffered = true;
    recovery.version = 2;
    recovery.timestamp = 500'000'000;
    EXPECT_EQ(send(streamgen::buildRecoveryPacket(recovery, Bytes(8))), -1);
    EXPECT_EQ(down.recoveryHeaders.size(), 3u);

    // shorter than its header
    EXPECT_EQ(send(streamgen::truncated(streamgen::writeRecoveryHeader(recovery), 10)), -1);
    EXPECT_EQ(down.recoveryHeaders.size(), 3u);

    const auto lines = config.takeLines();
    EXPECT_TRUE(contains(lines, "4:Recovery packet received is from a newer version of Sonmarix! Packet version is 5."));
    EXPECT_TRUE(contains(lines, "1:Ignoring recovery packet with ts 500000000, k 8, m 3 because it is out of range"));
    EXPECT_TRUE(contains(lines, "4:Received invalid recovery packet"));
    EXPECT_EQ(down.packets.size(), 1u);
    // All five recovery packets sent are counted, including the one out of range and the one cut
    // short, although only three were stored.
    EXPECT_EQ(rx->counters().recoveryPackets.load(), 5u);
}

TEST_F(PacketProcessing, PacketKeptFromTheStoreWhenTheWindowChangesWhileItIsDecoded) {
    startStream(10'000'000);
    down.playback = 50'000'000;
    // The decoding side fills the output buffer with this very packet.
    down.afterPacket = [this](const StreamPacket&) { down.buffered = true; };
    // The window is checked a second time before the packet is kept for recovery. The first check
    // accepts 50000100 because it is near playback with nothing buffered. Decoding then sets
    // buffered, so the second check ignores it: the packet has been decoded, but it is not stored
    // and the result is -3.
    EXPECT_EQ(sendData(50'000'100), -3);
    EXPECT_TRUE(contains(config.takeLines(), "1:Ignoring normal packet for recovery with ts 50000100, it is out of range"));
    EXPECT_EQ(down.packets.size(), 2u);
    EXPECT_EQ(down.stored.size(), 1u);
}

TEST_F(PacketProcessing, StreamPacketOfAResetPacketWithEveryBodyPart) {
    startStream(20'000'000);
    streamgen::NormalHeaderFields fields;
    fields.version = 3;
    fields.differenceCoded = true;
    fields.flag1 = true;
    fields.extended = true;
    fields.extCount = 77'777;
    fields.extFractionCode = 1'000'000;
    fields.gainPresent = true;
    fields.gainCode = 1500;
    fields.timestamp = 20'001'000;
    fields.duration = 2040;
    streamgen::ResetBodyFields body;
    for (size_t i = 0; i < body.block.size(); ++i) {
        body.block[i] = static_cast<uint8_t>(0x80 + i);
    }
    body.block[2] = 0x03;  // bitrate 1,000: the largest of version 3
    body.block[3] = 0xE8;
    body.block[4] = 0x80;
    body.shortForm = true;
    body.extra = true;
    body.extraCode = 100;
    body.extraWord = 0xBEEF;
    body.ancillary = true;
    body.ancillaryData = Bytes(300, 0xCC);
    // A complete data packet serves as plain payload here, 8 header bytes and 500 more. None of it
    // may be parsed again.
    const Bytes payload = nettest::dataPacket(1, 1, 500);
    const Bytes packet = streamgen::buildResetPacket(fields, body, payload);
    ASSERT_EQ(send(packet), 20'001'000);

    ASSERT_EQ(down.packets.size(), 2u);
    const StreamPacket& p = *down.packets[1];
    EXPECT_TRUE(p.reset);
    EXPECT_EQ(p.version, 3u);
    EXPECT_EQ(p.headerLength, 15u);
    // The offset counts from the end of the header. The full reset block has 41 bytes, and the
    // short form leaves out 8 of them, giving 33. Then come 3 bytes for the extra code and word, 2
    // for the ancillary length and 300 of ancillary data, so the payload starts at 338.
    EXPECT_EQ(p.payloadOffset, 33u + 3u + 2u + 300u);
    EXPECT_EQ(p.payloadSize, payload.size());
    EXPECT_EQ(Bytes(p.payload, p.payload + payload.size()), payload);
    // The payload area is zero directly behind the 508 bytes and at its last position, so bytes of
    // an earlier datagram do not show through there.
    EXPECT_EQ(p.payload[payload.size()], 0);
    EXPECT_EQ(p.payload[kDatagramCapacity - 1], 0);
    for (size_t i = 0; i < 41; ++i) {
        // The short form omits bytes 17 to 20 and 35 to 38. The parameters are still laid out as
        // the full 41 bytes with zeros in those gaps, so the later bytes keep their usual
        // positions. Byte 4 comes back as 0xF0, the given 0x80 with the bits 0x70 for the optional
        // parts.
        const bool leftOut = (i >= 17 && i <= 20) || (i >= 35 && i <= 38);
        const uint8_t expected = i == 2 ? 0x03 : i == 3 ? 0xE8 : i == 4 ? 0x80 | 0x70 : static_cast<uint8_t>(0x80 + i);
        EXPECT_EQ(p.resetParameters[i], leftOut ? 0 : expected) << i;
    }
    EXPECT_TRUE(p.extraPresent);
    EXPECT_EQ(p.extraFactor, 640u);
    EXPECT_EQ(p.extraWord, 0xBEEFu);
    EXPECT_TRUE(p.extended);
    EXPECT_EQ(p.extCount, 77'777u);
    // The 20-bit code is scaled so that its largest value, 1048575, gives 65536. Here 1000000
    // gives about 62500.06.
    EXPECT_EQ(p.extFraction, (1'000'000.0f / 1048575.0f) * 65536.0f);
    // The 11-bit gain code is divided by its maximum 2047 and squared, so 1500 gives about 0.537
    // and a full code gives 1, the same gain as a packet without the field.
    EXPECT_EQ(p.gain, (1500.0f / 2047.0f) * (1500.0f / 2047.0f));
    EXPECT_TRUE(p.differenceCoded);
    EXPECT_FALSE(p.noQuadrature);
    EXPECT_TRUE(p.flag1);
    EXPECT_FALSE(p.recovered);
    EXPECT_EQ(p.timestamp, 20'001'000u);
    EXPECT_EQ(p.duration, 2040u);
    EXPECT_EQ(p.receiveTime, static_cast<uint64_t>(clock.now));
    EXPECT_EQ(p.port, nettest::kStreamPort);

    // A data packet: no reset block, no extras, the payload is the whole body.
    const StreamPacket& d = *down.packets[0];
    EXPECT_FALSE(d.reset);
    EXPECT_EQ(d.payloadOffset, 0u);
    EXPECT_EQ(d.payloadSize, 16u);
    EXPECT_EQ(d.extraFactor, 1u);
    EXPECT_EQ(d.extraWord, 0u);
    EXPECT_FALSE(d.extended);
    EXPECT_EQ(d.gain, 1.0f);
    EXPECT_EQ(Bytes(d.resetParameters, d.resetParameters + 41), Bytes(41, 0));
}

TEST_F(PacketProcessing, MalformedPacketsAreDroppedWithTheirReportsAndSteerNothing) {
    // No stream is started first. Had one of the broken packets been allowed to set the range, the
    // move list checked at the end would show it. Their timestamp of 7000000 is also that of the
    // good packet, so a leftover duplicate mark would make it fail.
    streamgen::NormalHeaderFields v3;
    v3.version = 3;
    v3.extended = true;
    v3.gainPresent = true;
    v3.timestamp = 7'000'000;
    const Bytes header15 = streamgen::writeNormalHeader(v3);
    ASSERT_EQ(header15.size(), 15u);

    streamgen::NormalHeaderFields v2;
    v2.timestamp = 7'000'000;
    streamgen::ResetBodyFields lying;
    lying.ancillary = true;
    lying.ancillaryLengthOverride = 1000;
    lying.ancillaryData = Bytes(10, 1);

    // Each case breaks one length check or the version check. The lying ancillary length claims 41
    // + 2 + 1000 = 1043 bytes after the header, while the datagram holds 41 + 2 + 10 + 20 = 73.
    // The reset block case stops one byte short of 41.
    struct Case {
        const char* name;
        Bytes datagram;
        std::vector<std::string> lines;
        bool bitstreamError;
    };
    const std::vector<Case> cases = {
        {"seven bytes", Bytes(7, 0), {"4:Invalid packet received - too small for valid header! Received 7 bytes"}, true},
        {"newer version",
         {4, 0, 0, 0, 0, 0, 0, 0},
         {"4:Packet received is from a newer version of Sonmarix! Packet version is 5. Cannot decode. (Recovered: false)"},
         false},
        {"header cut",
         streamgen::truncated(header15, 12),
         {"4:Invalid packet received - too small for its header of 15 bytes! Received 12 bytes"},
         true},
        {"reset block cut",
         streamgen::truncated(streamgen::buildResetPacket(v2, {}, {}), 8 + 40),
         {"4:Invalid reset packet received - its reset data needs 41 bytes after the header! Received 40 bytes"},
         true},
        {"ancillary length lies",
         streamgen::buildResetPacket(v2, lying, Bytes(20, 2)),
         {"4:Invalid reset packet received - its reset data needs 1043 bytes after the header! Received 73 bytes"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send(c.datagram), -2);
        const auto lines = config.takeLines();
        for (const auto& line : c.lines) {
            EXPECT_TRUE(contains(lines, line)) << line;
        }
        const auto notes = config.takeNotifications();
        // The notifications are taken after each case, so every malformed packet has to raise its
        // own. A newer version is reported through newerVersions instead of as a bitstream error.
        EXPECT_EQ(notes, c.bitstreamError ? std::vector<std::string>{kBitstreamError} : std::vector<std::string>{});
    }
    EXPECT_EQ(down.newerVersions, std::vector<int32_t>{4});
    EXPECT_TRUE(down.moves.empty()) << "no malformed packet may define the range";
    EXPECT_TRUE(down.packets.empty());
    EXPECT_TRUE(down.stored.empty());
    // The newer version counts as invalid too, although it raises no bitstream notification.
    EXPECT_EQ(rx->counters().invalid.load(), cases.size());

    // The first good packet still defines the range.
    EXPECT_EQ(sendData(7'000'000), 7'000'000);
    EXPECT_EQ(down.moves, std::vector<Timestamp>{7'000'000});
}

TEST_F(PacketProcessing, DatagramLongerThanASlotIsDroppedWithItsLine) {
    // 4088 payload bytes and the 8-byte header fill the slot's 4096 bytes exactly. Only the length
    // stored afterwards tells that the datagram was longer.
    nettest::fillSlot(slot, nettest::dataPacket(1000, 1000, 4088), 0, nettest::kStreamPort);
    slot.length.store(5000);  // what the socket reported for a cut datagram
    EXPECT_EQ(rx->processSlot(slot), -4);
    EXPECT_TRUE(
        contains(config.takeLines(), "4:Dropping datagram of 5000 bytes on port 8854, longer than the 4096 bytes of a stream packet"));
    EXPECT_TRUE(down.packets.empty());
    EXPECT_EQ(rx->counters().oversize.load(), 1u);

    // exactly 4,096 bytes is a packet like any other
    EXPECT_EQ(send(nettest::dataPacket(1000, 1000, 4088)), 1000);
    EXPECT_EQ(down.packets.at(0)->payloadSize, 4088u);
}

TEST_F(PacketProcessing, EmptySlotIsAFailedDecryption) {
    EXPECT_EQ(send({}), -4);
    EXPECT_TRUE(contains(config.takeLines(), "1:Failed to decrypt packet"));
}

TEST_F(PacketProcessing, StaleRecoveryContextsAreReleasedUpToTheMinimumUsefulTimestamp) {
    startStream(1'000);
    // Only the first set ends before the minimum of 1500. The second runs from 1000 to 1999 and
    // can still rebuild something useful, so it stays. A set is released by its id, which here
    // equals its first timestamp.
    down.contexts = {{0, 999}, {1'000, 1'999}, {2'000, 2'999}};
    down.minimum = 1'500;
    EXPECT_EQ(sendData(3'000), 3'000);
    EXPECT_EQ(down.released, std::vector<uint64_t>{0});
    EXPECT_TRUE(contains(config.takeLines(), "1:Clearing recovery block 0-999 (moving to 1500)"));

    // A set that wraps: its end is compared modulo 2^32.
    down.contexts = {{4'294'967'000u, 4'294'967'295u + 500u}};
    // The end of the wrapping set is 4294967295 + 500, which is 499 modulo 2^32 and so lies before
    // 600. Its start looks far larger than the minimum, so an unwrapped comparison would keep the
    // set.
    down.minimum = 600;
    EXPECT_EQ(sendData(4'000), 4'000);
    EXPECT_EQ(down.released, (std::vector<uint64_t>{0, 4'294'967'000u}));
}

TEST_F(PacketProcessing, RebuiltPacketsEnterAtPacketProcessing) {
    startStream(1'000'000);
    const Bytes packet = nettest::dataPacket(1'001'000);
    ZQP::Header header;
    // A rebuilt packet has no slot, so the caller passes its receive time and port directly. It
    // goes through the same parsing and window checks as a received one, and the recovered flag
    // then keeps it out of the recovery store.
    EXPECT_TRUE(rx->processPacket(packet.data(), static_cast<uint32_t>(packet.size()), true, 42, header, nettest::kStreamPort));
    ASSERT_EQ(down.packets.size(), 2u);
    EXPECT_TRUE(down.packets[1]->recovered);
    EXPECT_EQ(down.packets[1]->receiveTime, 42u);
    EXPECT_EQ(header.timestamp, 1'001'000u);
    EXPECT_EQ(down.stored.size(), 1u) << "a rebuilt packet is not stored for recovery again";
    EXPECT_EQ(rx->counters().rebuilt.load(), 1u);

    const Bytes late = nettest::dataPacket(900'000);
    ZQP::Header lateHeader;
    // 900000 is 100000 ticks below the minimum, and the grace second is over, so the lateness is
    // reported with the recovered mark.
    EXPECT_FALSE(rx->processPacket(late.data(), static_cast<uint32_t>(late.size()), true, 43, lateHeader, nettest::kStreamPort));
    ASSERT_EQ(down.tooLate.size(), 1u);
    EXPECT_TRUE(down.tooLate[0].recovered);

    const Bytes newer = {5, 0, 0, 0, 0, 0, 0, 0};
    ZQP::Header newerHeader;
    EXPECT_FALSE(rx->processPacket(newer.data(), 8, true, 44, newerHeader, nettest::kStreamPort));
    // A header length of 0 tells the caller that no usable header was parsed.
    EXPECT_EQ(newerHeader.headerLength, 0u);
    EXPECT_TRUE(containsText(config.takeLines(), "Packet version is 6. Cannot decode. (Recovered: true)"));
}

// Datagrams of the followed port that do the stream no good, since the last packet handed to decoding:
// the packet that is handed on and a recovery packet that can still rebuild one are the stream itself.
TEST_F(PacketProcessing, UselessPacketsCountDatagramsOfTheFollowedPortSinceTheLastAcceptedOne) {
    startStream(1'000'000);
    EXPECT_EQ(down.useless, 0);
    send(Bytes(7, 0));                          // unparsable
    send(nettest::dataPacket(1'000'000));       // duplicate
    streamgen::RecoveryHeaderFields recovery;
    recovery.timestamp = 1'000'000;
    send(streamgen::buildRecoveryPacket(recovery, {}));  // in time: not counted
    recovery.timestamp = 900'000;
    send(streamgen::buildRecoveryPacket(recovery, {}));  // too late
    // With nothing buffered, port 9000 could take over the stream, because the six-second lock has
    // passed. Buffered samples make the receiver skip it instead.
    down.buffered = true;
    send(nettest::dataPacket(1'001'000), 9000);  // another port: not counted
    // The three are the unparsable datagram, the duplicate and the late recovery packet. The next
    // accepted data packet sets the count back to 0.
    EXPECT_EQ(down.useless, 3);
    send(nettest::dataPacket(1'001'000));
    EXPECT_EQ(down.useless, 0);
}

// A burst of random datagrams of random lengths on the followed port, with and without protection: the
// stream's state stays as it was, and the stream goes on afterwards.
TEST_F(PacketProcessing, GarbageBurstChangesNothingButCounters) {
    const char* const key = "5a5a5a5a00112233445566778899aabb";
    for (const bool protectedStream : {true, false}) {
        SCOPED_TRACE(protectedStream ? "protected" : "unprotected");
        config->settings.settingFlags[kFlagStreamProtection].store(protectedStream);
        config->settings.streamKey.set(key);
        const auto streamKey = *streamgen::keyFromHex(key);
        const auto wrap = [&](const Bytes& packet) {
            return protectedStream ? streamgen::protectPacket(packet, streamKey) : packet;
        };

        down = nettest::FakeDownstream{};
        // Protection and key are set before the receiver is built, because it reads the saved key
        // at its start. Resetting down first gives each round its own counts.
        rx = std::make_unique<ZQPReceiver>(*config, down.links(), clock.function());
        ASSERT_EQ(send(wrap(nettest::dataPacket(30'000'000))), 30'000'000);
        clock.advanceSeconds(7);
        down.buffered = true;  // the stream plays
        const size_t packetsBefore = down.packets.size();
        const size_t storedBefore = down.stored.size();
        const uint64_t datagramsBefore = rx->counters().datagrams.load();

        // The fixed seed makes a failing burst repeat exactly on the next run.
        std::mt19937_64 random(20240601);
        for (int i = 0; i < 1000; ++i) {
            send(streamgen::garbageDatagram(random, 0, kDatagramCapacity));
        }

        EXPECT_EQ(rx->counters().datagrams.load(), datagramsBefore + 1000);
        EXPECT_EQ(down.packets.size(), packetsBefore);
        EXPECT_EQ(down.stored.size(), storedBefore);
        EXPECT_EQ(down.moves.size(), 1u);
        EXPECT_EQ(down.minimum, 30'000'000u);
        EXPECT_EQ(down.clears, 1);
        EXPECT_EQ(rx->currentPort(), nettest::kStreamPort);
        if (protectedStream) {
            // This is asked only of the protected stream, where random bytes should not get past
            // decryption. The bound of 980 leaves room for up to 20 of the 1000 datagrams to be
            // counted in another way.
            EXPECT_TRUE(down.recoveryHeaders.empty());
            EXPECT_GE(rx->counters().undecryptable.load(), 980u);
        }
        // Garbage that fails to decrypt must not make the receiver change the saved key.
        EXPECT_EQ(config->settings.streamKey.get(), key);

        // The next packet in sequence is accepted with its normal result, so the burst left no
        // lock, wrong port or false duplicate behind.
        ASSERT_EQ(send(wrap(nettest::dataPacket(30'001'000))), 30'001'000);
        EXPECT_EQ(down.packets.size(), packetsBefore + 1);
        config.takeLines();
        config.takeNotifications();
    }
}

TEST_F(PacketProcessing, KeyRotationInMidStreamLosesNoPacket) {
    const char* const k1 = "0f0e0d0c0b0a09080706050403020100";
    const char* const k2 = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
    config->settings.settingFlags[kFlagStreamProtection].store(true);
    config->settings.streamKey.set(k1);  // a start reads the saved key as the key in use
    rx = std::make_unique<ZQPReceiver>(*config, down.links(), clock.function());

    // The new key is set at packet 8 but the sender keeps the old one up to packet 16, so both
    // keys have to be tried in between. Packet 17 is the first under the new key and is held back
    // with -2. Packet 18 confirms the key, and both are then delivered in order.
    for (uint32_t i = 0; i < 30; ++i) {
        if (i == 8) {
            config->settings.nextStreamKey.set(k2);  // the operator activates the new key
        }
        const char* const senderKey = i < 17 ? k1 : k2;  // the sender switches later
        const Bytes packet = nettest::dataPacket(1'000'000 + i * 1000, 1000, 100 + i);
        // The first packet under the new key waits for the next one to agree with it, then goes first.
        const int64_t expected = i == 17 ? int64_t{-2} : int64_t{1'000'000} + i * 1000;
        EXPECT_EQ(send(streamgen::protectPacket(packet, *streamgen::keyFromHex(senderKey))), expected)
            << "packet " << i;
        clock.advanceSeconds(0.005);
    }
    ASSERT_EQ(down.packets.size(), 30u);
    for (uint32_t i = 0; i < 30; ++i) {
        // Each packet has its own payload size, from 100 to 129, so this shows that the held
        // packet was delivered before the one that confirmed it.
        EXPECT_EQ(down.packets[i]->payloadSize, 100 + i);
    }
    // Once the new key is confirmed, it replaces the saved key and the pending one is cleared. The
    // old key is retired with it, so the last packet below, protected with k1, fails to decrypt.
    EXPECT_EQ(config->settings.streamKey.get(), k2);
    EXPECT_EQ(config->settings.nextStreamKey.get(), "");
    EXPECT_EQ(rx->counters().undecryptable.load(), 0u);
    EXPECT_EQ(send(streamgen::protectPacket(nettest::dataPacket(1'100'000), *streamgen::keyFromHex(k1))), -4);
}

TEST_F(PacketProcessing, ProtectionOnWithoutAKeyDropsEveryDatagram) {
    config->settings.settingFlags[kFlagStreamProtection].store(true);
    rx = std::make_unique<ZQPReceiver>(*config, down.links(), clock.function());
    for (uint32_t i = 0; i < 20; ++i) {
        EXPECT_EQ(sendData(1'000'000 + i * 1000), -4);
    }
    EXPECT_TRUE(down.packets.empty());
    EXPECT_TRUE(down.moves.empty());
    EXPECT_EQ(rx->counters().undecryptable.load(), 20u);
    // Twenty datagrams are dropped and counted, but the user is told once and not for each of
    // them.
    EXPECT_EQ(config.takeNotifications().size(), 1u);
}

}  // namespace
