#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "net/ReceiverStatus.h"
#include "test_receiver_support.h"

namespace {

using rxtest::ErrorListRecorder;

// Records the source hooks that the standalone status leaves empty.
class HookedStatus : public StandaloneSonmarixStatus {
public:
    using StandaloneSonmarixStatus::StandaloneSonmarixStatus;
    void onNewSource(const char* text) override { events.push_back(std::string("new ") + text); }
    void onSourceGone(const char* text) override { events.push_back(std::string("gone ") + text); }
    void onSourceBack(const char* text) override { events.push_back(std::string("back ") + text); }
    void onSourceTableFull() override { events.push_back("full"); }
    std::vector<std::string> events;
};

class StatusTest : public ::testing::Test {
protected:
    std::vector<ErrorListRecorder::Entry> posted() { return config.takeNotifications(); }

    // The one notification posted since the last call.
    ErrorListRecorder::Entry single() {
        const auto entries = posted();
        EXPECT_EQ(entries.size(), 1u);
        return entries.empty() ? ErrorListRecorder::Entry{} : entries.back();
    }

    rxtest::TestConfig config;
    nettest::FakeClock clock;
    HookedStatus status{*config, clock.function()};
    ArrivalStatistics& stats = config->arrivalStats;
};

TEST_F(StatusTest, OutageAndStreamBackTextsCountMinutesAndSeconds) {
    status.noPacketsSince(59);
    auto e = single();
    EXPECT_EQ(e.text, "Receiving no Sonmarix packets since 59s");
    EXPECT_EQ(e.id, 1);
    EXPECT_EQ(e.replaceId, 1);
    EXPECT_EQ(stats.streamState.load(), 2);

    status.noPacketsSince(61);
    EXPECT_EQ(single().text, "Receiving no Sonmarix packets since 1m01s");
    status.noPacketsSince(3725);
    EXPECT_EQ(single().text, "Receiving no Sonmarix packets since 62m05s");

    // The stream-back message takes the outage message's place and carries an id of its own.
    status.streamIsBack(61, 3);
    e = single();
    EXPECT_EQ(e.text,
              "Received no Sonmarix packets during 1m1s - Stream is back (received 3 undecodable packets in the "
              "meantime)");
    EXPECT_EQ(e.id, 2);
    EXPECT_EQ(e.replaceId, 1);
    EXPECT_EQ(stats.streamState.load(), 1);

    status.streamIsBack(7, 0);
    EXPECT_EQ(
        single().text,
        "Received no Sonmarix packets during 7s - Stream is back (received 0 undecodable packets in the meantime)");
}

TEST_F(StatusTest, EventTexts) {
    status.newerVersion(4);
    auto e = single();
    EXPECT_EQ(e.text, "Packet received is from a different version of Sonmarix! Packet version is 5. Cannot decode.");
    EXPECT_EQ(e.id, 9);
    EXPECT_EQ(e.replaceId, 9);

    status.outputBufferFull();
    EXPECT_EQ(single().text, "MPX Output buffer full, overwriting samples");
    status.bufferOutOfRange(250.0f, 1000.0f);
    EXPECT_EQ(single().text, "Buffer out of range (25.00% / 250ms full) - resetting");
    status.audioLossTooLate(1500.0f);
    EXPECT_EQ(single().text, "Audio loss\nPackets arrived too late\n1.500 Seconds of silence");
    status.switchingStream();
    e = single();
    EXPECT_EQ(e.text, "Switching to another stream");
    EXPECT_EQ(e.replaceId, -1);
    EXPECT_TRUE(status.streamWasSwitched());
}

TEST_F(StatusTest, InputLevelTexts) {
    struct Case {
        bool outOfRange;
        float level;
        const char* text;
    };
    const Case cases[] = {
        {true, 1.25f, "Input level too high! Measured 125.00%, decrease input gain with 25.00%."},
        {true, 0.5f, "Input level too low! Measured 50.00%, increase input gain with 50.00%."},
        {false, 0.75f, "Input level is now OK. Measured 75.00%"},
    };
    for (const Case& c : cases) {
        status.reportInputLevel(c.outOfRange, c.level);
        const auto e = single();
        EXPECT_EQ(e.text, c.text);
        EXPECT_EQ(e.id, 6);
        EXPECT_EQ(e.replaceId, 6);
        EXPECT_EQ(status.inputLevelOutOfRange(), c.outOfRange);
    }
}

TEST_F(StatusTest, LossRecordsUseTheirOwnIdsAndTheEleventhOverwritesTheFirst) {
    status.startLossRecord(1000, 9000);
    EXPECT_TRUE(posted().empty());  // told once its silence is
    status.silencePlayed(42.0f, 9000);
    auto e = single();
    EXPECT_EQ(e.text,
              "Audio loss\n0 Packets missing / 0 Packets too late\nPlayed 0.042 seconds of silence\n1000 - 9000");
    EXPECT_EQ(e.id, kAudioLossIdBase);
    EXPECT_EQ(e.replaceId, kAudioLossIdBase);
    for (int i = 1; i <= 10; ++i) {
        status.startLossRecord(1000u * static_cast<uint32_t>(i) + 100000, 1000u * static_cast<uint32_t>(i) + 100500);
        status.silencePlayed(1.0f, 1000u * static_cast<uint32_t>(i) + 100500);
    }
    const auto entries = posted();
    ASSERT_EQ(entries.size(), 10u);
    EXPECT_EQ(entries.back().id, kAudioLossIdBase + 10);
    // The eleventh record took the first record's place in the ring.
    EXPECT_EQ(status.lossRecord(0).sequence, 10);
    EXPECT_EQ(status.lossRecord(0).start, 110000u);
    EXPECT_EQ(status.lossWriteIndex(), 1);
}

// A loss is told when what happened is known: the packets of the gap are counted right after the playout's
// jump, the silence only once the card has played it. The first text carries both; what comes later (a
// packet that arrives late) changes the counts of the same message.
TEST_F(StatusTest, ALossIsFirstToldWithItsCountsAndItsSilence) {
    // An outage of 1,724 packets under a refused key, 18.755 s of silence played.
    const uint32_t start = 1'000'000;
    const uint32_t next = start + 1724 * 2040;  // 4,516,960: the packet the playout jumped to
    status.startLossRecord(start, next);
    status.packetsMissing(start, next);
    EXPECT_EQ(status.lossRecord(0).missing, 1724);
    EXPECT_TRUE(posted().empty());
    status.silencePlayed(18755.0f, next + 4000);
    auto e = single();
    EXPECT_EQ(e.text, "Audio loss\n1724 Packets missing / 0 Packets too late\nPlayed 18.755 seconds of silence\n"
                      "1000000 - 4516960");
    EXPECT_EQ(e.id, kAudioLossIdBase);
    EXPECT_EQ(e.replaceId, kAudioLossIdBase);

    status.packetTooLate(start + 5 * 2040, 12.5f, false);
    EXPECT_EQ(single().text, "Audio loss\n1723 Packets missing / 1 Packets too late\nPlayed 18.755 seconds of "
                             "silence\n1000000 - 4516960");
    status.setCpuLoadWarning(true);
    status.packetTooLate(start + 7 * 2040, 3.0f, true);
    EXPECT_EQ(single().text,
              "Audio loss\n1722 Packets missing / 1 Packets too late / 1 Recovered but too late\nPlayed 18.755 seconds "
              "of silence\n1000000 - 4516960 \nCPU load possibly too high");
    // A late packet outside every record changes nothing.
    status.packetTooLate(500000, 1.0f, false);
    EXPECT_TRUE(posted().empty());
    // No whole packet missing: nothing happens.
    status.packetsMissing(start, start + 2039);
    EXPECT_TRUE(posted().empty());

    // Counts that come before the silence are kept for it, and told with it.
    status.setCpuLoadWarning(false);
    status.startLossRecord(10000, 10000 + 3 * 2040 - 1);
    status.packetsMissing(10000, 10000 + 3 * 2040);
    status.packetTooLate(12040, 1.0f, false);
    EXPECT_TRUE(posted().empty());
    status.silencePlayed(32.0f, 16119);
    EXPECT_EQ(single().text, "Audio loss\n2 Packets missing / 1 Packets too late\nPlayed 0.032 seconds of silence\n"
                             "10000 - 16119");
}

TEST_F(StatusTest, MissingPacketsAcrossTheWrapAndInAWideGap) {
    // A record across 2^32 and a gap that starts before it: only the packets inside count.
    status.startLossRecord(4'294'960'000u, 5000);
    status.silencePlayed(1.0f, 5000);
    posted();
    status.packetsMissing(4'294'950'000u, (4'294'950'000u + 20 * 2040u) & 0xFFFFFFFFu);
    // Missing packets at 4,294,950,000 + j x 2,040: j = 5 .. 10 lie in the record (up to 5,000 past the wrap).
    EXPECT_EQ(status.lossRecord(0).missing, 6);
    EXPECT_EQ(posted().size(), 1u);

    // A gap of almost a whole turn is counted without walking it packet by packet.
    status.startLossRecord(2'000'000'000u, 2'000'000'000u + 5 * 2040 - 1);
    posted();
    status.packetsMissing(2'000'000'000u, 2'000'000'000u - 2040);
    EXPECT_EQ(status.lossRecord(1).missing, 5);
}

TEST_F(StatusTest, SilenceIsChargedUpTo5111SamplesAfterTheRecord) {
    status.startLossRecord(100000, 110000);
    posted();
    status.silencePlayed(10.0f, 110000 + 5111);
    EXPECT_FLOAT_EQ(status.lossRecord(0).silenceMs, 10.0f);
    EXPECT_EQ(single().text,
              "Audio loss\n0 Packets missing / 0 Packets too late\nPlayed 0.010 seconds of silence\n100000 - 110000");
    status.silencePlayed(20.0f, 110000 + 5112);
    EXPECT_EQ(single().text, "Audio loss\nPackets arrived too late\n0.020 Seconds of silence");
    EXPECT_FLOAT_EQ(status.lossRecord(0).silenceMs, 10.0f);
}

TEST_F(StatusTest, FirstSilenceOnlyReportAfterASwitchIsDropped) {
    status.switchingStream();
    posted();
    status.startLossRecord(100000, 110000);
    status.silencePlayed(5.0f, 100500);
    EXPECT_TRUE(posted().empty());
    EXPECT_FALSE(status.streamWasSwitched());
    status.silencePlayed(5.0f, 100500);
    EXPECT_EQ(posted().size(), 1u);

    // A report after a switch that shows missing packets is posted.
    status.switchingStream();
    posted();
    status.packetsMissing(100000, 102040);
    EXPECT_EQ(posted().size(), 1u);
}

TEST_F(StatusTest, SlotForTimestamp) {
    stats.newestSlotTime.store(2'040'000);
    stats.newestSlot.store(10);
    EXPECT_EQ(status.slotForTimestamp(2'040'000), 10);  // at the head: nothing moves
    EXPECT_EQ(stats.newestSlotTime.load(), 2'040'000u);
    EXPECT_EQ(status.slotForTimestamp(2'040'000 - 1), 10);
    EXPECT_EQ(status.slotForTimestamp(2'040'000 - 2040), 9);
    EXPECT_EQ(status.slotForTimestamp(2'040'000 - 2040 * 11), 1023);

    stats.slots[11].has1.store(true);
    stats.slots[12].value.store(7);
    stats.slots[13].has0.store(true);
    EXPECT_EQ(status.slotForTimestamp(2'040'000 + 2041), 12);  // two blocks on
    EXPECT_EQ(stats.newestSlotTime.load(), 2'040'000u + 2 * 2040);
    EXPECT_FALSE(stats.slots[11].has1.load());
    EXPECT_EQ(stats.slots[12].value.load(), 0);
    EXPECT_TRUE(stats.slots[13].has0.load());  // past the two blocks

    // 1,024 blocks behind the head and more are no longer kept.
    const uint32_t head = 2'040'000 + 2 * 2040;
    EXPECT_EQ(status.slotForTimestamp(head - 2040u * 1023), (12 - 1023 + 1024) % 1024);
    EXPECT_EQ(status.slotForTimestamp(head - 2040u * 1024), -1);
    EXPECT_EQ(status.slotForTimestamp(head - 5'760'000u), -1);

    // More than 5,760,000 behind counts as ahead (the 32-bit wrap); more than 1,024 blocks ahead clears
    // every slot once and leaves the head slot where it was.
    stats.slots[500].has2.store(true);
    const uint32_t farAhead = head - 5'760'001u;
    const uint32_t blocks = static_cast<uint32_t>((static_cast<uint64_t>(farAhead - head) + 2039) / 2040);
    EXPECT_EQ(status.slotForTimestamp(farAhead), 12);
    EXPECT_EQ(stats.newestSlotTime.load(), static_cast<uint32_t>(head + blocks * 2040u));
    EXPECT_FALSE(stats.slots[500].has2.load());
}

TEST_F(StatusTest, ArrivalMarginsKeepTheSmallestPerKind) {
    stats.referenceTime.store(100000);
    stats.newestSlotTime.store(110000);
    stats.newestSlot.store(0);
    status.recordArrivalMargin(110000, 2040, false, true);
    status.recordArrivalMargin(109000, 2040, false, false);  // same block, earlier: smaller margin
    status.recordArrivalMargin(109500, 2040, true, false);
    const ArrivalSlot& slot = stats.slots[0];
    EXPECT_TRUE(slot.has0.load());
    EXPECT_EQ(slot.min0.load(), 10000);
    EXPECT_EQ(slot.min1.load(), 9000);
    EXPECT_TRUE(slot.has2.load());
    EXPECT_EQ(slot.min2.load(), 9500);
    EXPECT_TRUE(stats.marginRecorded.load());
    EXPECT_EQ(stats.streamState.load(), 1);
    EXPECT_EQ(stats.arrivalRecorded.load(), 1);

    // A packet behind playout has a negative margin; one far behind the head is not recorded at all but
    // still marks the stream as received.
    stats.referenceTime.store(108500);
    status.recordArrivalMargin(107960, 2040, false, false);
    EXPECT_EQ(stats.slots[1023].min1.load(), -540);
    stats.streamState.store(2);
    status.recordArrivalMargin(110000u - 2040u * 2000u, 2040, false, false);
    EXPECT_EQ(stats.streamState.load(), 1);

    status.countRecoveryPacket(110000);
    status.countRecoveryPacket(110000);
    EXPECT_EQ(stats.slots[0].value.load(), 2);
}

sockaddr_storage ipv4(const char* address, uint16_t port) {
    sockaddr_storage s{};
    auto& a = reinterpret_cast<sockaddr_in&>(s);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return s;
}

sockaddr_storage ipv6(const char* address, uint16_t port) {
    sockaddr_storage s{};
    auto& a = reinterpret_cast<sockaddr_in6&>(s);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, address, &a.sin6_addr);
    return s;
}

void record(SonmarixStatus& status, const sockaddr_storage& address) {
    status.recordSource(reinterpret_cast<const sockaddr*>(&address), sizeof(address));
}

TEST_F(StatusTest, SourcesIpv4SharesPortsIpv6DoesNot) {
    record(status, ipv4("192.0.2.7", 1000));
    record(status, ipv4("192.0.2.7", 2000));
    record(status, ipv6("2001:db8::1", 1000));
    record(status, ipv6("2001:db8::1", 2000));
    EXPECT_EQ(status.events, (std::vector<std::string>{"new 192.0.2.7", "new 2001:db8::1", "new 2001:db8::1"}));
}

TEST_F(StatusTest, FullSourceTableAndExpiry) {
    for (int i = 0; i < 10; ++i) {
        record(status, ipv4(("192.0.2." + std::to_string(i + 1)).c_str(), 5000));
        clock.advanceSeconds(0.1);
    }
    status.events.clear();
    record(status, ipv4("198.51.100.1", 5000));
    EXPECT_EQ(status.events, std::vector<std::string>{"full"});

    // Sources 1..9 stay fresh; source 10 stays silent. Expiry happens only when a datagram arrives.
    clock.advanceSeconds(3.0);
    for (int i = 0; i < 9; ++i) {
        record(status, ipv4(("192.0.2." + std::to_string(i + 1)).c_str(), 5000));
    }
    clock.advanceSeconds(3.0);
    status.events.clear();
    record(status, ipv4("192.0.2.1", 5000));
    EXPECT_EQ(status.events, std::vector<std::string>{"gone 192.0.2.10"});
    status.events.clear();
    record(status, ipv4("198.51.100.1", 5000));
    EXPECT_EQ(status.events, std::vector<std::string>{"new 198.51.100.1"});
    // The new source took the gone entry (the oldest inactive one).
    bool found = false;
    for (int i = 0; i < kSourceEntryCount; ++i) {
        char text[65];
        SonmarixStatus::addressText(status.sourceEntry(i).address, text);
        found = found || std::string(text) == "198.51.100.1";
        EXPECT_NE(std::string(text), "192.0.2.10");
    }
    EXPECT_TRUE(found);

    // A source that went silent and comes back is reported back.
    clock.advanceSeconds(6.0);
    record(status, ipv4("192.0.2.2", 5000));
    status.events.clear();
    record(status, ipv4("192.0.2.3", 5000));
    EXPECT_EQ(status.events, std::vector<std::string>{"back 192.0.2.3"});
}

TEST_F(StatusTest, AddressTextOfOtherFamilies) {
    sockaddr_storage unknown{};
    unknown.ss_family = AF_UNIX;
    char text[65];
    SonmarixStatus::addressText(unknown, text);
    EXPECT_STREQ(text, "IP Family invalid");
    SonmarixStatus::addressText(ipv6("fe80::1", 9), text);
    EXPECT_STREQ(text, "fe80::1");
}

TEST_F(StatusTest, GpsSnapshotIsCopiedIntoTheConfiguration) {
    GpsStatusSnapshot snapshot;
    snapshot.lockState = 3;
    snapshot.markSecond = 77;
    status.storeStatusSnapshot(snapshot);
    EXPECT_EQ(config->gpsStatus.get().lockState, 3);
    EXPECT_EQ(config->gpsStatus.get().markSecond, 77u);
}

}  // namespace
