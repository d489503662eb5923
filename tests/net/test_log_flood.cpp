// Junk on the stream port beside a real stream, with the production log set-up writing to a real file:
// the log stays small, and neither the real stream's lines nor a later, different error are lost.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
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

size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

TEST(LogFlood, JunkBesideARealStreamWritesLittleAndHidesNothing) {
    // 20 s of the logger's clock at the full rate; the goal of under 200 KB per minute is scaled to it.
    constexpr int kSeconds = 20;
    constexpr int kJunkPerSecond = 1000;
    constexpr uint64_t kLogBytesLimit = 200u * 1024u * kSeconds / 60;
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
        while (static_cast<double>(streamPackets) * packetSeconds <= ms / 1000.0) {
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
    EXPECT_LT(bytes, kLogBytesLimit) << log.substr(0, 4000);
    // The flood: its first line, then counts.
    EXPECT_EQ(countOf(log, "Invalid packet received - too small for valid header! Received 3 bytes\n"), 1u) << log;
    EXPECT_GE(countOf(log, "repeated "), static_cast<size_t>(kSeconds / 10 - 1));
    // The real stream's own lines, and the later error.
    EXPECT_EQ(countOf(log, "Switching to stream(s) on port " + std::to_string(port)), 1u) << log;
    EXPECT_EQ(countOf(log, "Dropping datagram of 5000 bytes on port " + std::to_string(port)), 1u) << log;
    // The real stream went on beside the junk.
    EXPECT_EQ(taken(), streamPackets) << log.substr(0, 4000);
}

}  // namespace
