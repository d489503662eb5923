// Junk on the stream port beside a real stream, with the production log set-up writing to a real file:
// the log stays small, and neither the real stream's lines nor a later, different error are lost.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <memory>
#include <string>

#include "StreamSender.h"
#include "log/LogSetup.h"
#include "net/SonmarixReceiver.h"
#include "support/TempDir.h"
#include "test_receiver_support.h"

namespace {

using streamgen::Bytes;

// The logger's clock: moved by the test, one millisecond per junk datagram.
std::atomic<int64_t> logNow{0};
int64_t logClock() { return logNow.load(); }

// The lines of the log by kind (digits taken as one), most frequent first: what a failure shows.
std::string kindsOf(const std::string& log) {
    std::map<std::string, size_t> kinds;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::string kind;
        for (size_t i = std::min<size_t>(24, line.size()); i < line.size() && kind.size() < 70; ++i) {
            const bool digit = line[i] >= '0' && line[i] <= '9';
            if (!digit || kind.empty() || kind.back() != '#') {
                kind += digit ? '#' : line[i];
            }
        }
        ++kinds[kind];
    }
    std::multimap<size_t, std::string, std::greater<>> byCount;
    for (const auto& [kind, n] : kinds) {
        byCount.emplace(n, kind);
    }
    std::string out;
    for (const auto& [n, kind] : byCount) {
        out += std::to_string(n) + " x " + kind + "\n";
        if (out.size() > 3000) {
            break;
        }
    }
    return out;
}

size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

TEST(LogFlood, JunkBesideARealStreamWritesLittleAndHidesNothing) {
    // 20 s of the logger's clock at the full rate. What the flood writes does not grow with time (one line,
    // then a count per 10 s), so the log stays under the goal of 200 KB for a minute; most of it is the
    // one trace dump of the minute, with the real stream's trace lines.
    constexpr int kSeconds = 20;
    constexpr int kJunkPerSecond = 1000;
    constexpr uint64_t kLogBytesLimit = 200u * 1024u;
    // The stand-in playout plays nothing, so the real stream stays within the receiver's 15 s window.
    constexpr double kStreamSeconds = 12.0;
    testsupport::TempDir folder;
    auto config = std::make_unique<SonmarixInstanceConfig>([](SettingsPaths&) {});
    logNow.store(platform::systemTime100ns());
    config->logger().setClock(&logClock);
    setUpLogSinks(*config, folder.str());

    rxtest::SharedClock clock;
    rxtest::FakeBlockDecoder decoder;
    rxtest::FakePlayout playout;
    config->status = std::make_shared<StandaloneSonmarixStatus>(*config, clock.function());
    ReceiverOptions options;
    options.clock = clock.function();
    options.watchdog = TimerOptions{clock.function(), std::chrono::milliseconds(1000), false};
    auto receiver = std::make_unique<SonmarixReceiver>(*config, decoder, &playout, std::move(options));
    const int32_t port = rxtest::freeUdpPort();
    ASSERT_TRUE(receiver->listenOnPort(receiver->defaultSourceId(), port));
    receiver->start();

    streamgen::StreamOptions streamOptions;
    streamOptions.payloadBytes = 100;
    streamgen::PacketSequence stream(streamOptions);
    const double packetSeconds = static_cast<double>(streamOptions.duration) / streamOptions.sampleRate;
    rxtest::LoopbackFeeder feeder(*receiver, port);
    ASSERT_TRUE(feeder.ready());
    uint64_t streamPackets = 0;
    // A datagram too short for any header: each is refused at error level.
    const Bytes junk{0x02, 0x11, 0x22};
    for (int ms = 0; ms < kSeconds * 1000; ++ms) {
        ASSERT_TRUE(feeder.send(junk));
        while (static_cast<double>(streamPackets) * packetSeconds <= std::min(ms / 1000.0, kStreamSeconds)) {
            ASSERT_TRUE(feeder.send(stream.next().front().data));
            ++streamPackets;
        }
        logNow.fetch_add(platform::kTicksPerSecond / kJunkPerSecond);
        clock.advanceSeconds(1.0 / kJunkPerSecond);
        if (ms % 64 == 63) {
            // The log queue keeps up as it would at the real rate.
            ASSERT_TRUE(feeder.drain());
            ASSERT_TRUE(rxtest::waitUntil([&] { return config->logger().queueEmpty(); }));
        }
    }
    // A different error after the flood: a datagram longer than any stream packet.
    ASSERT_TRUE(feeder.send(Bytes(5000, 0x55)));
    ASSERT_TRUE(feeder.drain());
    const auto taken = [&] { return decoder.decoded.load() + decoder.resets.load(); };
    rxtest::waitUntil([&] { return taken() >= streamPackets; });
    receiver->stop();
    receiver.reset();
    config->logger().stop();

    std::string log;
    uint64_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        bytes += entry.file_size();
        log += testsupport::readFile(entry.path());
    }
    EXPECT_LT(bytes, kLogBytesLimit) << kindsOf(log);
    // The flood: its first line, then a count per interval, and on the stop the count of the interval it
    // cut short; one trace dump in the minute, whatever the kinds of warning. The receiver logs a datagram
    // at the logger's time when it takes it, up to 64 ms after it was sent: the last ones can fall past the
    // second interval's end, which then has its count and the stop one more.
    EXPECT_EQ(countOf(log, "Invalid packet received - too small for valid header! Received 3 bytes\n"), 1u);
    const size_t floodLines = countOf(log, "Invalid packet received - too small for valid header!");
    EXPECT_GE(floodLines, 1u + kSeconds / 10 - 1) << kindsOf(log);
    EXPECT_LE(floodLines, 2u + kSeconds / 10) << kindsOf(log);
    EXPECT_LE(countOf(log, "--------Trace:"), 1u) << kindsOf(log);
    // The real stream's own lines, and the later error.
    EXPECT_EQ(countOf(log, "Switching to stream(s) on port " + std::to_string(port)), 1u) << kindsOf(log);
    EXPECT_EQ(countOf(log, "Dropping datagram of 5000 bytes on port " + std::to_string(port)), 1u) << kindsOf(log);
    // The real stream went on beside the junk.
    EXPECT_EQ(taken(), streamPackets) << kindsOf(log);
}

}  // namespace
