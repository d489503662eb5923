// A stream with recovery rows sent over real UDP on loopback to a running receiver, with packets lost on
// the way: what reaches the stream decoder, what is rebuilt, and what the missed-sample statistics say.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <numeric>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "StreamSender.h"
#include "net/SonmarixReceiver.h"
#include "test_receiver_support.h"

namespace {

using streamgen::Bytes;

constexpr const char* kKeyHex = "00112233445566778899aabbccddeeff";
constexpr uint16_t kDuration = 2040;
// 100 packets and 777 samples before the timestamps wrap, so that row sets reach across the wrap.
constexpr uint32_t kBeforeWrap = static_cast<uint32_t>(kTimestampModulus - 100u * kDuration - 777u);

uint32_t timestampOf(uint32_t start, uint64_t index) {
    return static_cast<uint32_t>((start + index * kDuration) & kTimestampMask);
}

// Which rows of the stream's row sets are lost on the way.
struct LossPlan {
    std::set<uint64_t> data;                      // normal packets, by index
    std::set<std::pair<uint64_t, int>> recovery;  // (row set, recovery index)

    int rowsLost(uint64_t set, int k) const {
        const auto first = data.lower_bound(set * static_cast<uint64_t>(k));
        const auto last = data.lower_bound((set + 1) * static_cast<uint64_t>(k));
        const auto recoveryFirst = recovery.lower_bound({set, 0});
        const auto recoveryLast = recovery.lower_bound({set + 1, 0});
        return static_cast<int>(std::distance(first, last) + std::distance(recoveryFirst, recoveryLast));
    }
};

// Up to m rows lost in every row set, chosen by seed: set 1 loses m data packets (all of them when the set
// is smaller), set 2 loses m rows of both kinds, the others what chance gives. The reset packet that opens
// the stream is never lost: the first packet to arrive sets the receiver's timestamp range.
LossPlan randomLosses(int k, int m, uint64_t packets, uint64_t seed) {
    LossPlan plan;
    std::mt19937_64 random(seed);
    const auto upTo = [&](int most) { return std::uniform_int_distribution<int>(0, most)(random); };
    const uint64_t sets = packets / static_cast<uint64_t>(k);
    for (uint64_t set = 0; set < sets; ++set) {
        std::vector<uint64_t> eligible;
        for (uint64_t i = set * static_cast<uint64_t>(k); i < (set + 1) * static_cast<uint64_t>(k); ++i) {
            if (i != 0) {
                eligible.push_back(i);
            }
        }
        const int most = std::min(m, static_cast<int>(eligible.size()));
        const int dataLost = set == 1 ? most : set == 2 ? (most + 1) / 2 : upTo(most);
        const int recoveryLost = set == 2 ? m - dataLost : upTo(m - dataLost);
        std::shuffle(eligible.begin(), eligible.end(), random);
        plan.data.insert(eligible.begin(), eligible.begin() + dataLost);
        std::vector<int> rows(static_cast<size_t>(m));
        std::iota(rows.begin(), rows.end(), 0);
        std::shuffle(rows.begin(), rows.end(), random);
        for (int i = 0; i < recoveryLost; ++i) {
            plan.recovery.insert({set, rows[static_cast<size_t>(i)]});
        }
    }
    return plan;
}

struct StreamShape {
    int k = 0;
    int m = 0;
    uint64_t packets = 0;  // a whole number of row sets
    uint32_t resetEvery = 0;
    uint32_t start = 0;
    // Payloads of 60 to this many bytes: rows of a set differ by hundreds of bytes, so both one- and
    // two-byte padding counts are rebuilt. Shorter for the largest sets, whose encoding is slow under
    // the thread sanitizer.
    size_t payloadBytesMax = 900;
};

// What the receiver should make of the stream and its losses.
struct Expectation {
    std::vector<uint64_t> decoded;  // packet indices that reach the decoder, ascending
    std::set<uint64_t> rebuilt;     // lost, then rebuilt from their row set
    std::set<uint64_t> missing;     // lost for good
    std::vector<std::string> missedLines;
};

bool isResetPacket(const StreamShape& shape, uint64_t index) {
    return index == 0 || (shape.resetEvery != 0 && index % shape.resetEvery == 0);
}

// A packet is there when it arrived or its set could be rebuilt (at most m of its k + m rows lost). A
// decoding path begins at a reset packet and takes packets while none is missing.
Expectation expect(const StreamShape& shape, const LossPlan& plan) {
    Expectation e;
    bool pathOk = false;
    for (uint64_t i = 0; i < shape.packets; ++i) {
        const bool lost = plan.data.count(i) != 0;
        const bool rebuildable = plan.rowsLost(i / static_cast<uint64_t>(shape.k), shape.k) <= shape.m;
        const bool there = !lost || rebuildable;
        if (lost) {
            (there ? e.rebuilt : e.missing).insert(i);
        }
        pathOk = isResetPacket(shape, i) ? there : pathOk && there;
        if (pathOk) {
            e.decoded.push_back(i);
        }
    }
    // One statistics line per run of missing packets, once the packet after the run is accounted.
    for (auto it = e.missing.begin(); it != e.missing.end();) {
        uint64_t last = *it;
        auto next = std::next(it);
        while (next != e.missing.end() && *next == last + 1) {
            last = *next++;
        }
        const uint64_t run = last - *it + 1;
        e.missedLines.push_back("3:Packet stats: Missed " + std::to_string(run * kDuration) +
                                " samples (did not receive packet with timestamp " +
                                std::to_string(timestampOf(shape.start, *it)) + ", now @ " +
                                std::to_string(timestampOf(shape.start, last + 1)) + ")");
        it = next;
    }
    return e;
}

std::vector<std::string> missedSampleLines(const std::vector<std::string>& lines) {
    std::vector<std::string> found;
    for (const std::string& line : lines) {
        if (line.find("Packet stats: Missed") != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

// A running receiver on a free loopback port with a recording stand-in decoder and a clock that only
// the test moves, so that no row set ages and the statistics run exactly when the test says.
class EndToEndRecovery : public ::testing::Test {
protected:
    void SetUp() override {
        // The receiver traces every packet; the tests read only warnings, and the log capture is copied
        // whole at each look. Set before anything is logged, so the logger's worker sees it.
        config.capture->minLevel = SonmarixLogger::kInfo;
        // Room for the longest row set below (250 packets, 2.66 s); a shorter delay is reported.
        config->settings.outputDelaySeconds.store(3.0f);
        status = config.installStatus(clock.function());
        ReceiverOptions options;
        options.clock = clock.function();
        options.watchdog = TimerOptions{clock.function(), std::chrono::milliseconds(1000), false};
        receiver = std::make_unique<SonmarixReceiver>(*config, decoder, &playout, std::move(options));
        port = rxtest::freeUdpPort();
        ASSERT_TRUE(receiver->listenOnPort(receiver->defaultSourceId(), port));
    }
    void TearDown() override { receiver.reset(); }

    streamgen::StreamOptions streamOptions(const StreamShape& shape, bool protect) {
        streamgen::StreamOptions options;
        options.duration = kDuration;
        options.startTimestamp = shape.start;
        options.resetEvery = shape.resetEvery;
        options.payloadBytes = 60;
        options.payloadBytesMax = shape.payloadBytesMax;
        options.k = shape.k;
        options.m = shape.m;
        if (protect) {
            config->settings.streamKey.set(kKeyHex);
            config->settings.settingFlags[kFlagStreamProtection].store(true);
            options.key = streamgen::keyFromHex(kKeyHex);
        }
        return options;
    }

    // Starts the receiver, sends the stream without the planned losses, then lets the registry's 15 s run
    // out and sends the next packet, which makes the statistics account for every packet before it. The
    // receiver is stopped afterwards (its threads joined), so everything can be read. A loss record over
    // the whole stream is opened before the statistics run, as the playout opens one when it meets a gap.
    void runStream(const StreamShape& shape, const LossPlan& plan, const Expectation& e, bool protect,
                   const std::string& host) {
        auto options = streamOptions(shape, protect);
        streamgen::PacketSequence sequence(options);
        std::string reason;
        ASSERT_TRUE(sequence.valid(&reason)) << reason;
        ASSERT_EQ(shape.packets % static_cast<uint64_t>(shape.k), 0u);
        receiver->start();
        rxtest::LoopbackFeeder feeder(*receiver, port, host);
        ASSERT_TRUE(feeder.ready());
        for (uint64_t i = 0; i < shape.packets; ++i) {
            const auto group = sequence.next();
            for (size_t position = 0; position < group.size(); ++position) {
                const streamgen::OutgoingDatagram& d = group[position];
                const uint64_t set = d.packetIndex / static_cast<uint64_t>(shape.k);
                const bool lost = d.recovery ? plan.recovery.count({set, static_cast<int>(position) - 1}) != 0
                                             : plan.data.count(d.packetIndex) != 0;
                if (d.recovery && !lost) {
                    ++recoverySent;
                }
                if (!lost) {
                    ASSERT_TRUE(feeder.send(d.data));
                }
            }
        }
        ASSERT_TRUE(feeder.drain());
        // The last datagram may still be in hand: a row set rebuilt from it must be registered before the
        // clock moves on, or its packets would count as missing.
        const auto& counts = receiver->processing().counters();
        const uint64_t arriving = shape.packets - e.missing.size();
        ASSERT_TRUE(rxtest::waitUntil([&] { return counts.accepted.load() >= arriving; }))
            << counts.accepted.load() << " of " << arriving << " packets accepted";
        notificationsDuringStream = config.takeNotificationTexts();
        // The log queue drops what does not fit: empty it before the statistics run logs.
        config.takeLines();

        const uint32_t probe = sequence.nextTimestamp();
        status->startLossRecord(shape.start, (probe - 1) & kTimestampMask);
        clock.advanceSeconds(ZQPReceiver::kRegistrySeconds + 1.0);
        ASSERT_TRUE(feeder.send(sequence.next().front().data));
        ASSERT_TRUE(feeder.drain());
        receiver->stop();
        statisticsLines = config.takeLines();
    }

    // Everything the decoder saw, packet by packet, against what was sent; the counters and the
    // statistics against the losses that could not be rebuilt.
    void checkOutcome(const StreamShape& shape, const Expectation& e) {
        const auto& counts = receiver->processing().counters();
        const uint64_t probeIndex = shape.packets;
        std::vector<uint64_t> expectedIndices = e.decoded;
        expectedIndices.push_back(probeIndex);

        // Each packet once; each decoding path (from a reset packet to the next) in stream order. Paths
        // run side by side: one that waited for a rebuilt packet may finish after the next one began.
        const auto decoded = decoder.decodedPackets();
        std::map<Timestamp, uint64_t> indexAt;
        for (uint64_t i = 0; i <= probeIndex; ++i) {
            indexAt[timestampOf(shape.start, i)] = i;
        }
        std::vector<uint64_t> seen;
        for (const auto& d : decoded) {
            const auto it = indexAt.find(d.timestamp);
            ASSERT_NE(it, indexAt.end()) << "a packet the stream never carried: " << d.timestamp;
            seen.push_back(it->second);
        }
        std::vector<uint64_t> seenSorted = seen;
        std::sort(seenSorted.begin(), seenSorted.end());
        EXPECT_EQ(seenSorted, expectedIndices) << "decoded packets, by index";
        std::map<uint64_t, uint64_t> lastOfPath;  // path (index of its reset packet) -> last index decoded
        for (const uint64_t i : seen) {
            uint64_t path = i;
            while (!isResetPacket(shape, path)) {
                --path;
            }
            const auto last = lastOfPath.find(path);
            EXPECT_TRUE(last == lastOfPath.end() || last->second < i)
                << "packet " << i << " decoded after packet " << last->second << " of its path";
            lastOfPath[path] = i;
        }

        if (seenSorted == expectedIndices) {
            streamgen::PacketSequence reference(streamOptions(shape, false));
            int mismatches = 0;
            for (size_t n = 0; n < decoded.size() && mismatches < 5; ++n) {
                const uint64_t i = seen[n];
                const uint32_t t = timestampOf(shape.start, i);
                const auto& d = decoded[n];
                const Bytes payload = streamgen::syntheticPayload(t, reference.payloadLength(t));
                const bool ok = d.payload == payload && d.zeroTail && d.reset == isResetPacket(shape, i) &&
                                d.recovered == (e.rebuilt.count(i) != 0);
                if (!ok) {
                    ++mismatches;
                    ADD_FAILURE() << "packet " << i << " (ts " << t << "): " << d.payload.size() << " of "
                                  << payload.size() << " bytes, equal " << (d.payload == payload) << ", zero tail "
                                  << d.zeroTail << ", reset " << d.reset << ", recovered " << d.recovered;
                }
            }
        }

        const uint64_t arrived = shape.packets - e.missing.size() + 1;
        EXPECT_EQ(counts.accepted.load(), arrived);
        EXPECT_EQ(counts.rebuilt.load(), e.rebuilt.size());
        EXPECT_EQ(counts.recoveryPackets.load(), recoverySent);
        EXPECT_EQ(counts.duplicates.load(), 0u);
        EXPECT_EQ(counts.late.load(), 0u);
        EXPECT_EQ(counts.outOfRange.load(), 0u);
        EXPECT_EQ(counts.invalid.load(), 0u);
        EXPECT_EQ(counts.undecryptable.load(), 0u);
        EXPECT_EQ(counts.foreignPort.load(), 0u);

        // The statistics accounted for every packet before the probe.
        const uint32_t probe = timestampOf(shape.start, probeIndex);
        EXPECT_EQ(receiver->processing().nextExpectedTimestamp(), probe);
        EXPECT_EQ(receiver->processing().packetRegistry().timestampHeap.size(), 1u);
        EXPECT_EQ(missedSampleLines(statisticsLines), e.missedLines);
        const LossRecord record = status->lossRecord(0);
        EXPECT_EQ(record.start, shape.start);
        EXPECT_EQ(record.missing, static_cast<int32_t>(e.missing.size()));
    }

    rxtest::TestConfig config;
    rxtest::SharedClock clock;
    std::shared_ptr<StandaloneSonmarixStatus> status;
    rxtest::RecordingBlockDecoder decoder;
    rxtest::FakePlayout playout;
    std::unique_ptr<SonmarixReceiver> receiver;
    int32_t port = 0;
    uint64_t recoverySent = 0;
    std::vector<std::string> notificationsDuringStream;
    std::vector<std::string> statisticsLines;
};

struct RecoveryCase {
    const char* name;
    StreamShape shape;
    uint64_t seed;
    const char* host;
    bool protectedToo;  // run a second time with stream protection on
};

std::ostream& operator<<(std::ostream& out, const RecoveryCase& c) {
    return out << c.name;
}

// k + m rows per set; at most m of them lost in each set, so every lost packet comes back.
const RecoveryCase kCases[] = {
    {"XorK4M1", {4, 1, 240, 0, 1'000'000}, 11, "127.0.0.1", true},
    {"K10M2", {10, 2, 240, 0, 3'000'000}, 12, "127.0.0.1", false},
    {"K8M3OverIpv6", {8, 3, 240, 0, 5'000'000}, 13, "::1", true},
    {"K20M5AcrossTheWrap", {20, 5, 240, 0, kBeforeWrap}, 14, "127.0.0.1", false},
    {"K5M6WholeSetsLost", {5, 6, 240, 0, 7'000'000}, 15, "127.0.0.1", true},
    {"K12M7AcrossTheWrap", {12, 7, 240, 0, kBeforeWrap + 5 * kDuration}, 16, "127.0.0.1", true},
    {"K32M16", {32, 16, 256, 0, 9'000'000}, 17, "127.0.0.1", false},
    {"K100M40", {100, 40, 300, 0, 11'000'000, 360}, 18, "127.0.0.1", true},
    {"K250M6AllRowsOfASet", {250, 6, 500, 0, 17'000'000, 360}, 22, "127.0.0.1", false},
    {"K1M3", {1, 3, 120, 0, 13'000'000}, 19, "127.0.0.1", false},
    {"K10M3LostResetPackets", {10, 3, 240, 7, 15'000'000}, 20, "127.0.0.1", true},
};

std::vector<std::tuple<RecoveryCase, bool>> casesWithProtection(bool protect) {
    std::vector<std::tuple<RecoveryCase, bool>> cases;
    for (const RecoveryCase& c : kCases) {
        if (!protect || c.protectedToo) {
            cases.emplace_back(c, protect);
        }
    }
    return cases;
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<RecoveryCase, bool>>& info) {
    return std::get<0>(info.param).name;
}

class RecoveryOverLoopback : public EndToEndRecovery,
                             public ::testing::WithParamInterface<std::tuple<RecoveryCase, bool>> {};

TEST_P(RecoveryOverLoopback, EveryLostPacketIsRebuiltAndDecodedOnce) {
    const auto& [c, protect] = GetParam();
    const LossPlan plan = randomLosses(c.shape.k, c.shape.m, c.shape.packets, c.seed);
    const Expectation e = expect(c.shape, plan);
    ASSERT_TRUE(e.missing.empty());
    ASSERT_EQ(e.decoded.size(), c.shape.packets);
    ASSERT_GE(e.rebuilt.size(), static_cast<size_t>(std::min(c.shape.k, c.shape.m)));
    runStream(c.shape, plan, e, protect, c.host);
    if (HasFatalFailure()) {
        return;
    }
    checkOutcome(c.shape, e);
    // Nothing went wrong on the way that the operator would be told about.
    EXPECT_EQ(notificationsDuringStream, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Plain, RecoveryOverLoopback, ::testing::ValuesIn(casesWithProtection(false)), caseName);
INSTANTIATE_TEST_SUITE_P(Protected, RecoveryOverLoopback, ::testing::ValuesIn(casesWithProtection(true)), caseName);

TEST_F(EndToEndRecovery, LossesBeyondRecoveryAreReportedMissing) {
    // k = 10, m = 3, a reset packet opening every set. Set 2 loses five data packets, set 5 three data
    // packets and a recovery packet: neither can be rebuilt. The other sets lose up to three rows each.
    const StreamShape shape{10, 3, 120, 10, 20'000'000};
    LossPlan plan = randomLosses(shape.k, shape.m, shape.packets, 21);
    for (const uint64_t set : {2u, 5u}) {
        plan.data.erase(plan.data.lower_bound(set * 10), plan.data.lower_bound(set * 10 + 10));
        plan.recovery.erase(plan.recovery.lower_bound({set, 0}), plan.recovery.lower_bound({set + 1, 0}));
    }
    plan.data.insert({22, 24, 25, 27, 29, 51, 53, 58});
    plan.recovery.insert({5, 1});
    const Expectation e = expect(shape, plan);
    ASSERT_EQ(e.missing, (std::set<uint64_t>{22, 24, 25, 27, 29, 51, 53, 58}));
    // The sets after the broken ones still lose packets, which come back.
    ASSERT_TRUE(std::any_of(e.rebuilt.begin(), e.rebuilt.end(), [](uint64_t i) { return i > 60; }));

    runStream(shape, plan, e, false, "127.0.0.1");
    if (HasFatalFailure()) {
        return;
    }
    checkOutcome(shape, e);
    EXPECT_EQ(notificationsDuringStream, std::vector<std::string>{});

    // The loss record took every missing packet, one count for each of the seven gaps; it is told once the
    // playout has said what it played for the loss, with all of them.
    EXPECT_EQ(e.missedLines.size(), 7u);
    EXPECT_TRUE(config.takeNotifications().empty());
    EXPECT_EQ(status->lossRecord(0).missing, 8);
    status->silencePlayed(125.0f, timestampOf(shape.start, shape.packets) - 1);
    const auto posted = config.takeNotifications();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].id, kAudioLossIdBase);
    EXPECT_EQ(posted[0].text, "Audio loss\n8 Packets missing / 0 Packets too late\nPlayed 0.125 seconds of silence\n" +
                                  std::to_string(shape.start) + " - " +
                                  std::to_string(timestampOf(shape.start, shape.packets) - 1));
}

}  // namespace
