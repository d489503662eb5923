#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "StreamSender.h"
#include "net/SonmarixReceiver.h"
#include "test_receiver_support.h"

namespace {

using rxtest::hasLine;
using rxtest::hasLineContaining;
using streamgen::Bytes;

constexpr const char* kReceiverKeyHex = "00112233445566778899aabbccddeeff";

// A clock the test moves while the receiver's threads read it.
struct SharedClock {
    std::atomic<int64_t> now{1000 * kNanosPerSecond};
    MonotonicClock function() {
        return [this] { return now.load(); };
    }
    void advanceSeconds(double seconds) { now.fetch_add(std::llround(seconds * 1e9)); }
};

// A receiver on a captured configuration with a stand-in stream decoder and playout, listening on a
// free port. The watchdog is driven by hand.
class ReceiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        status = config.installStatus(clock.function());
        ReceiverOptions options;
        options.clock = clock.function();
        options.watchdog = TimerOptions{clock.function(), std::chrono::milliseconds(1000), false};
        receiver = std::make_unique<SonmarixReceiver>(*config, decoder, &playout, std::move(options));
        port = rxtest::freeUdpPort();
        ASSERT_TRUE(receiver->listenOnPort(receiver->defaultSourceId(), port));
    }
    void TearDown() override {
        decoder.release();
        receiver.reset();
    }

    streamgen::StreamOptions streamOptions(uint32_t start = 1'000'000) {
        streamgen::StreamOptions options;
        options.startTimestamp = start;
        options.payloadBytes = 200;
        options.resetEvery = 25;
        return options;
    }

    // Sends n packets of the sequence (and the recovery packets that come with them) without pacing,
    // waiting now and then so that a slow machine does not overflow the socket buffer.
    void sendPackets(streamgen::PacketSequence& sequence, streamgen::FaultInjector& faults, uint64_t n,
                     const std::string& host = "127.0.0.1") {
        streamgen::UdpSender sender;
        std::string error;
        ASSERT_TRUE(sender.open(host, static_cast<uint16_t>(port), error)) << error;
        const uint64_t before = receiver->processing().counters().datagrams.load();
        for (uint64_t i = 0; i < n; ++i) {
            for (const auto& d : faults.apply(sequence.next())) {
                ASSERT_TRUE(sender.send(d.data));
            }
            if (i % 100 == 99) {
                waitForDatagrams(before + sender.sentCount());
            }
        }
        for (const auto& d : faults.flush()) {
            ASSERT_TRUE(sender.send(d.data));
        }
        waitForDatagrams(before + sender.sentCount());
    }
    // Waits until the processing thread has begun on n datagrams. The last one may still be in hand: wait
    // for what it brings about before reading a count or the log.
    void waitForDatagrams(uint64_t n) {
        ASSERT_TRUE(rxtest::waitUntil([&] { return receiver->processing().counters().datagrams.load() >= n; }))
            << receiver->processing().counters().datagrams.load() << " of " << n;
    }
    void sendRaw(const Bytes& datagram) {
        streamgen::UdpSender sender;
        std::string error;
        ASSERT_TRUE(sender.open("127.0.0.1", static_cast<uint16_t>(port), error)) << error;
        ASSERT_TRUE(sender.send(datagram));
    }

    static std::vector<Timestamp> expectedTimestamps(uint32_t start, uint64_t n, uint16_t duration = 2040) {
        std::vector<Timestamp> t;
        for (uint64_t i = 0; i < n; ++i) {
            t.push_back((start + i * duration) & kTimestampMask);
        }
        return t;
    }
    std::vector<Timestamp> decodedSorted() {
        auto t = decoder.timestamps();
        std::sort(t.begin(), t.end());
        return t;
    }

    rxtest::TestConfig config;
    SharedClock clock;
    std::shared_ptr<StandaloneSonmarixStatus> status;
    rxtest::FakeBlockDecoder decoder;
    rxtest::FakePlayout playout;
    std::unique_ptr<SonmarixReceiver> receiver;
    int32_t port = 0;
};

TEST_F(ReceiverTest, StreamOverIpv4AndIpv6IsDecodedInOrder) {
    receiver->start();
    EXPECT_TRUE(receiver->watchdog().isArmed());
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        decoder.timestamps();
        streamgen::PacketSequence sequence(streamOptions(host[0] == ':' ? 9'000'000 : 1'000'000));
        streamgen::FaultInjector faults({});
        const uint64_t before = receiver->processing().counters().accepted.load();
        sendPackets(sequence, faults, 120, host);
        const auto accepted = [&] { return receiver->processing().counters().accepted.load() - before; };
        EXPECT_TRUE(rxtest::waitUntil([&] { return accepted() == 120u; })) << accepted();
        // The second stream lies outside the first one's window; it may take over once the lockout
        // after the last range move has passed.
        clock.advanceSeconds(7.0);
    }
    ASSERT_TRUE(rxtest::waitUntil([&] { return decoder.timestamps().size() >= 240; }));
    auto all = decoder.timestamps();
    // The first stream, then the second one after its range move, each in stream order.
    auto expected = expectedTimestamps(1'000'000, 120);
    const auto second = expectedTimestamps(9'000'000, 120);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(all, expected);
    EXPECT_EQ(decoder.resets.load(), 10u);
    EXPECT_EQ(config->arrivalStats.streamState.load(), 1);
    // The playout takes its blocks on a thread of its own: on a loaded machine it may not have run yet.
    EXPECT_TRUE(rxtest::waitUntil([&] { return playout.blocksTaken.load() > 0; }));
    // The first packet and the move to the second stream both moved the output buffer (delay 1 s: the
    // capacity is 384,000 samples).
    EXPECT_EQ(playout.moveRequests(), (std::vector<uint32_t>{1'000'000 % 384'000, 9'000'000 % 384'000}));
    EXPECT_EQ(receiver->minimumUsefulTimestamp(), 9'000'000u);
    const auto lines = config.takeLines();
    EXPECT_TRUE(hasLine(lines, "3:Moving to timestamp 9000000, resetting packet shift counter"));
}

TEST_F(ReceiverTest, ProtectedStreamWithLostPacketsIsRebuilt) {
    config->settings.streamKey.set(kReceiverKeyHex);
    config->settings.settingFlags[kFlagStreamProtection].store(true);
    receiver->start();
    auto options = streamOptions();
    options.key = streamgen::keyFromHex(kReceiverKeyHex);
    options.k = 10;
    options.m = 2;
    streamgen::PacketSequence sequence(options);
    ASSERT_TRUE(sequence.valid());
    streamgen::FaultOptions faultOptions;
    faultOptions.dropPackets = {3, 14, 15, 47};
    streamgen::FaultInjector faults(faultOptions);
    sendPackets(sequence, faults, 60);
    ASSERT_TRUE(rxtest::waitUntil([&] { return decoder.timestamps().size() >= 60; }));
    // Each recovery packet is counted into the arrival statistics, the last ones after the last decode.
    const auto countedRecovery = [&] {
        int32_t counted = 0;
        for (const ArrivalSlot& slot : config->arrivalStats.slots) {
            counted += slot.value.load();
        }
        return counted;
    };
    EXPECT_TRUE(rxtest::waitUntil([&] { return countedRecovery() == 12; })) << countedRecovery();
    const auto& counts = receiver->processing().counters();
    EXPECT_EQ(counts.rebuilt.load(), 4u);
    EXPECT_EQ(counts.undecryptable.load(), 0u);
    EXPECT_EQ(counts.recoveryPackets.load(), 12u);
    EXPECT_EQ(decodedSorted(), expectedTimestamps(1'000'000, 60));
}

TEST_F(ReceiverTest, GarbageBurstChangesNothingButCounters) {
    config->settings.streamKey.set(kReceiverKeyHex);
    config->settings.settingFlags[kFlagStreamProtection].store(true);
    receiver->start();
    auto options = streamOptions();
    options.key = streamgen::keyFromHex(kReceiverKeyHex);
    streamgen::PacketSequence sequence(options);
    streamgen::FaultInjector clean({});
    sendPackets(sequence, clean, 30);

    std::mt19937_64 random(20240611);
    streamgen::UdpSender sender;
    std::string error;
    ASSERT_TRUE(sender.open("127.0.0.1", static_cast<uint16_t>(port), error));
    const uint64_t before = receiver->processing().counters().datagrams.load();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(sender.send(streamgen::garbageDatagram(random, 0, 4096)));
        if (i % 100 == 99) {
            waitForDatagrams(before + static_cast<uint64_t>(i) + 1);
        }
    }
    waitForDatagrams(before + 1000);
    sendPackets(sequence, clean, 30);
    ASSERT_TRUE(rxtest::waitUntil([&] { return decoder.timestamps().size() >= 60; }));
    // The stream decodes on as if nothing had happened, in order; the garbage only left counts behind.
    const auto& counts = receiver->processing().counters();
    EXPECT_EQ(counts.datagrams.load(), 1060u);
    EXPECT_EQ(counts.accepted.load(), 60u);
    EXPECT_GE(counts.undecryptable.load(), 950u);
    EXPECT_EQ(decoder.timestamps(), expectedTimestamps(1'000'000, 60));
    EXPECT_EQ(playout.moveRequests().size(), 1u);
    EXPECT_TRUE(receiver->watchdog().isReceiving());
}

TEST_F(ReceiverTest, OversizeDatagramIsDroppedWithItsLine) {
    receiver->start();
    // A packet of exactly 4,096 bytes is whole.
    streamgen::NormalHeaderFields fields;
    fields.timestamp = 500'000;
    fields.duration = 2040;
    fields.reset = false;
    const Bytes exact = streamgen::buildNormalPacket(fields, Bytes(4096 - 8, 0x11));
    ASSERT_EQ(exact.size(), 4096u);
    sendRaw(exact);
    waitForDatagrams(1);
    ASSERT_TRUE(rxtest::waitUntil([&] { return receiver->processing().counters().accepted.load() == 1; }));

    Bytes oversize = streamgen::buildNormalPacket(fields, Bytes(5000 - 8, 0x22));
    sendRaw(oversize);
    EXPECT_TRUE(rxtest::waitForLine(config, "4:Dropping datagram of 5000 bytes on port " + std::to_string(port) +
                                                ", longer than the 4096 bytes of a stream packet"));
    EXPECT_EQ(receiver->processing().counters().oversize.load(), 1u);
    EXPECT_EQ(receiver->processing().counters().accepted.load(), 1u);
}

TEST_F(ReceiverTest, WatchdogReportsSilenceAndTheStreamComingBack) {
    config->settings.settingFlags[kFlagMarkerOnStreamDrop].store(false);
    receiver->start();
    streamgen::PacketSequence sequence(streamOptions());
    streamgen::FaultInjector faults({});
    sendPackets(sequence, faults, 5);
    config.takeNotifications();
    config.takeLines();

    clock.advanceSeconds(6.0);
    receiver->watchdog().tick();
    EXPECT_FALSE(receiver->watchdog().isReceiving());
    auto posted = config.takeNotifications();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].text, "Receiving no Sonmarix packets since 6s");
    EXPECT_TRUE(hasLine(config.takeLines(), "3:No packets in timestamp range received for at least 5 seconds!"));

    // A datagram of the followed port that decodes to nothing, then the stream again: only the first was
    // of no use, the packet that ends the outage is the stream itself.
    sendRaw(Bytes{2, 0, 0});
    ASSERT_TRUE(rxtest::waitUntil([&] { return receiver->processing().counters().invalid.load() == 1; }));
    EXPECT_TRUE(rxtest::waitUntil([&] {
        const auto texts = config.takeNotificationTexts();
        return texts == std::vector<std::string>{"Bitstream error - decoding failed. Check the log for details"};
    }));
    sendPackets(sequence, faults, 1);
    ASSERT_TRUE(rxtest::waitUntil([&] { return decoder.timestamps().size() == 6; }));
    posted = config.takeNotifications();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(
        posted[0].text,
        "Received no Sonmarix packets during 6s - Stream is back (received 1 undecodable packets in the meantime)");
    EXPECT_EQ(posted[0].id, 2);
    EXPECT_EQ(posted[0].replaceId, 1);
    EXPECT_TRUE(hasLine(config.takeLines(), "2:Receiving packets again (received 1 undecodable packets in the meantime)."));

    receiver->stop();
    EXPECT_FALSE(receiver->watchdog().isArmed());
}

// The processing step fell behind the socket for a while (here a packet took 2 s to decode): the outage
// that the stream-back message tells runs from when the last packet before it arrived, not from when that
// packet was handled.
TEST_F(ReceiverTest, TheStreamBackMessageTimesTheOutageFromTheLastPacketsArrival) {
    config->settings.settingFlags[kFlagMarkerOnStreamDrop].store(false);
    receiver->start();
    streamgen::PacketSequence sequence(streamOptions());
    streamgen::FaultInjector faults({});
    sendPackets(sequence, faults, 5);
    ASSERT_TRUE(rxtest::waitUntil([&] { return decoder.timestamps().size() == 5; }));

    decoder.hold();
    const uint64_t written = receiver->udp().datagramsWritten();
    streamgen::UdpSender sender;
    std::string error;
    ASSERT_TRUE(sender.open("127.0.0.1", static_cast<uint16_t>(port), error)) << error;
    for (int i = 0; i < 3; ++i) {
        for (const auto& d : faults.apply(sequence.next())) {
            ASSERT_TRUE(sender.send(d.data));
        }
    }
    ASSERT_TRUE(rxtest::waitUntil([&] { return receiver->udp().datagramsWritten() == written + sender.sentCount(); }));
    ASSERT_TRUE(rxtest::waitUntil([&] { return decoder.packetHeld(); }));
    clock.advanceSeconds(2.0);
    decoder.release();
    ASSERT_TRUE(rxtest::waitUntil([&] { return decoder.timestamps().size() == 8; }));
    config.takeNotifications();

    clock.advanceSeconds(5.2);
    receiver->watchdog().tick();
    ASSERT_FALSE(receiver->watchdog().isReceiving());
    config.takeNotifications();
    sendPackets(sequence, faults, 1);
    ASSERT_TRUE(rxtest::waitUntil([&] { return decoder.timestamps().size() == 9; }));
    const auto posted = config.takeNotificationTexts();
    EXPECT_EQ(posted, std::vector<std::string>{"Received no Sonmarix packets during 7s - Stream is back (received 0 "
                                               "undecodable packets in the meantime)"});
}

TEST_F(ReceiverTest, StartStopAndRestartWhilePacketsFlow) {
    std::atomic<bool> stopSending{false};
    std::thread feeder([&] {
        streamgen::PacketSequence sequence(streamOptions());
        streamgen::FaultInjector faults({});
        streamgen::UdpSender sender;
        std::string error;
        if (!sender.open("127.0.0.1", static_cast<uint16_t>(port), error)) {
            return;
        }
        streamgen::RunOptions run;
        run.packets = 1'000'000;
        run.speed = 20.0;  // about 1,900 packets a second
        streamgen::runStream(sequence, faults, sender, run, &stopSending);
    });
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const uint64_t decodedBefore = decoder.decoded.load() + decoder.resets.load();
        const size_t movesBefore = playout.moveRequests().size();
        receiver->start();
        EXPECT_TRUE(receiver->isRunning());
        ASSERT_TRUE(
            rxtest::waitUntil([&] { return decoder.decoded.load() + decoder.resets.load() > decodedBefore + 30; }));
        receiver->stop();
        EXPECT_FALSE(receiver->isRunning());
        // The first packet after each start defined the range again, and the stop cleared every path.
        EXPECT_EQ(playout.moveRequests().size(), movesBefore + 1);
        EXPECT_EQ(receiver->decoding().contextsInUse(), 0u);
        EXPECT_EQ(receiver->decoding().freeContextCount(), DecodingContexts::kContextCount);
        EXPECT_FALSE(receiver->playoutRunning());
        // Let the lockout after the last range move pass.
        clock.advanceSeconds(7.0);
    }
    stopSending.store(true);
    feeder.join();
    EXPECT_EQ(playout.runs.load(), 4);
    EXPECT_GE(playout.outputClears.load(), 4);
}

TEST_F(ReceiverTest, StopBeforeStartAndTwice) {
    receiver->stop();
    receiver->stop();
    EXPECT_EQ(receiver->minimumUsefulTimestamp(), 0u);
    EXPECT_EQ(playout.runs.load(), 0);
    receiver->start();
    receiver->start();  // a second start changes nothing
    receiver->stop();
    EXPECT_EQ(playout.runs.load(), 1);
}

TEST(ReceiverOutput, CapacityOfTheOutputBuffer) {
    struct Case {
        float delay;
        int32_t rate;
        uint32_t capacity;
    };
    const Case cases[] = {
        {1.0f, 192000, 384'000}, {15.0f, 192000, 5'760'000}, {20.0f, 192000, 5'760'000}, {0.0f, 192000, 1},
        {-1.0f, 192000, 1},      {0.1f, 192000, 38'400},     {NAN, 192000, 1},
        // One delay and a card's longest block (16,384 frames at 192 kHz) where two delays hold less.
        {0.022f, 192000, 4'224 + 16'384}, {0.022f, 48000, 1'056 + 4'096}, {0.078125f, 192000, 15'000 + 16'384},
        {0.09375f, 192000, 36'000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outputBufferCapacity(c.delay, c.rate), c.capacity) << c.delay;
    }
}

TEST_F(ReceiverTest, MovesBufferedSamplesAndPlaybackPosition) {
    // A move beyond the capacity asks for the position modulo the capacity (capped at 5,760,000).
    playout.setState({20.0f, 192000, 0, 0});
    receiver->moveOutputToTimestamp(12'000'000);
    EXPECT_EQ(playout.moveRequests().back(), 12'000'000u % 5'760'000u);
    EXPECT_EQ(receiver->minimumUsefulTimestamp(), 12'000'000u);
    EXPECT_TRUE(receiver->takeMoveRequested());
    EXPECT_FALSE(receiver->takeMoveRequested());
    EXPECT_TRUE(receiver->movedSinceLastCheck(true));
    EXPECT_EQ(playout.blockClears.load(), 1);

    // Buffered samples: positions apart, whatever the capacity; equal positions: none.
    for (const OutputBufferState state :
         {OutputBufferState{1.0f, 192000, 5, 5}, OutputBufferState{20.0f, 192000, 0, 0}}) {
        playout.setState(state);
        EXPECT_FALSE(receiver->hasBufferedSamples());
    }
    playout.setState({1.0f, 192000, 10, 383'990});
    EXPECT_TRUE(receiver->hasBufferedSamples());

    // The playback position wraps at 2^32; only an incomplete read raises the wake-up flag.
    receiver->takePlayoutWakeFlag();
    receiver->onSamplesPlayed(4'294'967'000u, 1000, true);
    EXPECT_EQ(receiver->playbackTimestamp(), 704u);
    EXPECT_FALSE(receiver->takePlayoutWakeFlag());
    receiver->onSamplesPlayed(100, 50, false);
    EXPECT_EQ(receiver->playbackTimestamp(), 150u);
    EXPECT_TRUE(receiver->takePlayoutWakeFlag());
}

// An encoder that stops and starts again sends its timestamps from 0 once more: the same timestamps the
// registry still holds, behind what has played. Its keyframe is followed once the old stream has gone
// quiet and played out; until then, and while the old stream still flows, a keyframe behind it moves
// nothing.
TEST_F(ReceiverTest, RestartedEncoderIsFollowedFromItsFirstKeyframe) {
    receiver->start();
    streamgen::StreamOptions options = streamOptions(0);
    {
        streamgen::PacketSequence first(options);
        streamgen::FaultInjector faults({});
        sendPackets(first, faults, 100);
    }
    ASSERT_TRUE(rxtest::waitUntil([&] { return decoder.timestamps().size() >= 100; }));
    const uint32_t end = 100 * 2040;
    receiver->setMinimumUsefulTimestamp(end);  // playout has taken the whole stream
    const auto onlyMoves = playout.moveRequests();
    const std::string skippedKeyframe = "1:Skipping packet timestamped 0, it seems to be a duplicate";
    {
        // A keyframe of the flowing stream repeated late is no restart.
        streamgen::PacketSequence again(options);
        sendRaw(again.next().front().data);
        waitForDatagrams(101);
        ASSERT_TRUE(rxtest::waitForLine(config, skippedKeyframe));
    }
    // The old stream has stopped, but its last samples are still in the output buffer.
    clock.advanceSeconds(3.0);
    playout.setState({1.0f, 192000, 1000, 0});
    {
        streamgen::PacketSequence again(options);
        sendRaw(again.next().front().data);
        waitForDatagrams(102);
        ASSERT_TRUE(rxtest::waitForLine(config, skippedKeyframe));
    }
    EXPECT_EQ(playout.moveRequests(), onlyMoves);
    EXPECT_EQ(decoder.timestamps().size(), 100u);

    // Played out: the restarted stream is followed from its first keyframe, every packet of it.
    playout.setState({1.0f, 192000, 0, 0});
    const uint64_t decodedBefore = decoder.timestamps().size();
    {
        streamgen::PacketSequence second(options);
        streamgen::FaultInjector faults({});
        sendPackets(second, faults, 60);
    }
    ASSERT_TRUE(rxtest::waitUntil([&] { return decoder.timestamps().size() >= decodedBefore + 60; }))
        << decoder.timestamps().size() - decodedBefore;
    auto all = decoder.timestamps();
    const std::vector<Timestamp> restarted(all.begin() + static_cast<std::ptrdiff_t>(decodedBefore), all.end());
    EXPECT_EQ(restarted, expectedTimestamps(0, 60));
    EXPECT_EQ(playout.moveRequests().size(), onlyMoves.size() + 1);
    EXPECT_EQ(playout.moveRequests().back(), 0u);
    const auto lines = config.takeLines();
    EXPECT_TRUE(hasLine(lines, "2:Stream restarted at timestamp 0 (expected 204000), following it"));
    EXPECT_FALSE(hasLineContaining(lines, "it seems to be a duplicate"));
}

TEST_F(ReceiverTest, IncompleteReadDoesNotEndThePlayoutWait) {
    receiver->start();
    ASSERT_TRUE(rxtest::waitUntil([&] { return playout.runs.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    receiver->onSamplesPlayed(0, 100, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(playout.blocksTaken.load(), 0u);
    receiver->wakePlayout();
    EXPECT_TRUE(rxtest::waitUntil([&] { return playout.blocksTaken.load() == 1; }));
}

// Brings the loopback interface of the current network namespace up.
bool loopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_MULTICAST);
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return ok;
}

TEST(ReceiverMulticast, StreamOverMulticastInANetworkNamespace) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "multicast needs a network namespace of its own, which needs root";
    }
    // Everything runs on one thread that leaves the test's namespace: the threads it starts, and the
    // sockets it opens, live in the new namespace, where the loopback interface carries the group.
    std::string skipped;
    std::thread isolated([&] {
        if (unshare(CLONE_NEWNET) != 0 || !loopbackUp()) {
            skipped = "cannot make a network namespace here";
            return;
        }
        rxtest::TestConfig config;
        config.installStatus();
        rxtest::FakeBlockDecoder decoder;
        rxtest::FakePlayout playout;
        SonmarixReceiver receiver(*config, decoder, &playout);
        const int32_t port = rxtest::freeUdpPort();
        const int32_t id = receiver.defaultSourceId();
        EXPECT_TRUE(receiver.listenOnPort(id, port));
        EXPECT_EQ(receiver.subscribeMulticast(id, "239.255.77.1", "127.0.0.1"), Networking::MulticastChange::applied);
        receiver.start();

        streamgen::StreamOptions options;
        options.startTimestamp = 7'000'000;
        options.payloadBytes = 100;
        streamgen::PacketSequence sequence(options);
        streamgen::FaultInjector faults({});
        streamgen::UdpSender sender;
        std::string error;
        ASSERT_TRUE(sender.open("239.255.77.1", static_cast<uint16_t>(port), error, "127.0.0.1")) << error;
        for (int i = 0; i < 40; ++i) {
            for (const auto& d : faults.apply(sequence.next())) {
                ASSERT_TRUE(sender.send(d.data));
            }
        }
        EXPECT_TRUE(rxtest::waitUntil([&] { return decoder.timestamps().size() == 40; }));
        const auto lines = config.takeLines();
        EXPECT_TRUE(hasLine(lines, "2:Subscribed to multicast address 239.255.77.1 on nic 127.0.0.1"));
        receiver.stop();
    });
    isolated.join();
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
}

}  // namespace
