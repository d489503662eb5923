#pragma once

// Shared pieces of the reception tests that run real threads and sockets: a configuration whose log,
// notifications and marker files can be inspected from the test thread while other threads post, a
// stand-in stream decoder and playout, and small helpers for sockets and waiting.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "StreamSender.h"

#include "log/Notification.h"
#include "log/SonmarixInstanceConfig.h"
#include "net/BlockDecoder.h"
#include "net/MonotonicClock.h"
#include "net/ReceiverStatus.h"
#include "net/SonmarixReceiver.h"
#include "support/CaptureSink.h"

namespace rxtest {

// What reached the GUI error list, with the id that each post asked to replace.
class ErrorListRecorder : public GuiErrorList {
public:
    struct Entry {
        std::string text;  // without the date prefix
        int id = 0;
        int replaceId = -1;  // -1 for a plain add
    };
    void addMessage(const char* text, int id) override { entries.push_back({strip(text), id, -1}); }
    bool replaceMessage(int replaceId, const char* text, int id) override {
        entries.push_back({strip(text), id, replaceId});
        return true;
    }
    std::vector<Entry> entries;  // written under the ring's lock

private:
    static std::string strip(const char* text) {
        const std::string s(text);
        return s.size() > 20 ? s.substr(20) : s;
    }
};

// A configuration with its log captured, its notifications recorded and its marker files in a folder of
// the caller's choice (none when empty). Safe to read while other threads log and post.
class TestConfig {
public:
    explicit TestConfig(std::string markerFolder = {}) {
        config = std::make_unique<SonmarixInstanceConfig>([markerFolder](SettingsPaths& paths) {
            std::snprintf(paths.settingsFolder, sizeof(paths.settingsFolder), "%s", markerFolder.c_str());
        });
        capture = std::make_shared<testsupport::CaptureSink>(/*lines=*/false);
        config->logger().addSink(capture);
        config->logger().enable();
        config->notifications.attach(&list);
    }
    ~TestConfig() {
        config->status.reset();
        config->logger().stop();
    }

    // Installs a standalone status object, as the settings object does before any receiver exists.
    std::shared_ptr<StandaloneSonmarixStatus> installStatus(MonotonicClock clock = {}) {
        auto status = std::make_shared<StandaloneSonmarixStatus>(*config, std::move(clock));
        config->status = status;
        return status;
    }

    SonmarixInstanceConfig& operator*() { return *config; }
    SonmarixInstanceConfig* operator->() { return config.get(); }

    // Every line logged since the last call, as "level:text". A marker line closes the batch.
    std::vector<std::string> takeLines() {
        const std::string marker = "--- marker " + std::to_string(++markers) + " ---";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            config->logger().log(1, SonmarixLogger::kInfo, "{}", marker);
            const auto retry = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            while (std::chrono::steady_clock::now() < retry) {
                const auto all = capture->captured();
                for (size_t i = consumed; i < all.size(); ++i) {
                    if (text(all[i]) == marker) {
                        std::vector<std::string> batch;
                        for (size_t j = consumed; j < i; ++j) {
                            const std::string t = text(all[j]);
                            if (t.rfind("--- marker ", 0) != 0) {
                                batch.push_back(std::to_string(all[j].level) + ":" + t);
                            }
                        }
                        consumed = i + 1;
                        return batch;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        ADD_FAILURE() << "the logger did not deliver a marker";
        return {};
    }

    // Notifications posted since the last call.
    std::vector<ErrorListRecorder::Entry> takeNotifications() {
        auto lock = config->notifications.lockList();
        std::vector<ErrorListRecorder::Entry> taken(list.entries.begin() + static_cast<std::ptrdiff_t>(seen),
                                                    list.entries.end());
        seen = list.entries.size();
        return taken;
    }
    std::vector<std::string> takeNotificationTexts() {
        std::vector<std::string> texts;
        for (const auto& entry : takeNotifications()) {
            texts.push_back(entry.text);
        }
        return texts;
    }

    std::unique_ptr<SonmarixInstanceConfig> config;
    std::shared_ptr<testsupport::CaptureSink> capture;
    ErrorListRecorder list;

private:
    static std::string text(const SonmarixLogger::LogRecord& record) {
        std::string t(record.text);
        if (!t.empty() && t.back() == '\n') {
            t.pop_back();
        }
        return t;
    }

    size_t consumed = 0;
    size_t seen = 0;
    int markers = 0;
};

inline bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
    for (const auto& l : lines) {
        if (l == line) {
            return true;
        }
    }
    return false;
}

inline bool hasLineContaining(const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& l : lines) {
        if (l.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Collects log lines until one equals line (another thread may still be about to log it); the lines
// seen, up to and with it.
inline bool waitForLine(TestConfig& config, const std::string& line,
                        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        if (hasLine(config.takeLines(), line)) {
            return true;
        }
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// Polls pred every millisecond until it holds or the time is up.
inline bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return pred();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A dual-stack UDP socket bound, without address reuse, to a port the system chose: while it is open no
// other socket binds that port. Returns the socket, or -1 (and port 0) when none could be bound.
inline int udpPortHolder(int32_t& port) {
    port = 0;
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) {
        return -1;
    }
    const int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    socklen_t length = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(address.sin6_port);
    return fd;
}

// A UDP port that was free a moment ago (the system chose it), for tests that run side by side.
inline int32_t freeUdpPort() {
    int32_t port = 0;
    const int fd = udpPortHolder(port);
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

// The stream decoder's stand-in: every packet decodes and moves its path on by its duration.
class FakeBlockDecoder : public BlockDecoder {
public:
    void reset(const StreamPacket& packet, DecodingContext& context) override {
        waitAtGate();
        ++resets;
        advance(packet, context);
    }
    void decodePacket(const StreamPacket& packet, DecodingContext& context) override {
        waitAtGate();
        if (context.error) {
            return;
        }
        ++decoded;
        advance(packet, context);
    }

    // From hold() to release() the next packet stays in decoding, as behind a decoder slower than the
    // stream, and the packets after it wait in the receiver's ring. Ten seconds at most, so that a test
    // that fails in between cannot hang its receiver's stop.
    void hold() {
        std::lock_guard<std::mutex> lock(gateMutex);
        held = true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            held = false;
        }
        gateOpened.notify_all();
    }
    bool packetHeld() const { return atGate.load(); }

    std::vector<Timestamp> timestamps() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }

    std::atomic<uint64_t> resets{0};
    std::atomic<uint64_t> decoded{0};

private:
    void waitAtGate() {
        std::unique_lock<std::mutex> lock(gateMutex);
        atGate.store(held);
        gateOpened.wait_for(lock, std::chrono::seconds(10), [this] { return !held; });
        atGate.store(false);
    }
    void advance(const StreamPacket& packet, DecodingContext& context) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(packet.timestamp);
        }
        context.expectedTimestamp = (packet.timestamp + packet.duration) & kTimestampMask;
    }

    std::mutex mutex;
    std::vector<Timestamp> seen;
    std::mutex gateMutex;
    std::condition_variable gateOpened;
    bool held = false;  // guarded by gateMutex
    std::atomic<bool> atGate{false};
};

// The playout's stand-in: an output buffer that stays empty unless a test fills it, a playout thread that
// takes every announced block, and a record of what the receiver asked of it.
class FakePlayout : public PlayoutSide {
public:
    void runPlayout(SonmarixReceiver& receiver) override {
        ++runs;
        while (receiver.waitForPlayoutWork()) {
            ++blocksTaken;
        }
    }
    OutputBufferState outputBufferState() override {
        std::lock_guard<std::mutex> lock(mutex);
        return state;
    }
    void requestOutputMove(uint32_t position) override {
        std::lock_guard<std::mutex> lock(mutex);
        moves.push_back(position);
    }
    void clearOutputBuffer() override { ++outputClears; }
    void clearDecodedBlocks() override { ++blockClears; }
    void applyResetParameters(float gain, bool flag) override {
        std::lock_guard<std::mutex> lock(mutex);
        pilotGain = gain;
        modulatorFlag = flag;
        appliedGains.push_back(gain);
    }
    // The pilot gain of every reset applied, in order.
    std::vector<float> pilotGains() {
        std::lock_guard<std::mutex> lock(mutex);
        return appliedGains;
    }

    void setState(const OutputBufferState& s) {
        std::lock_guard<std::mutex> lock(mutex);
        state = s;
    }
    std::vector<uint32_t> moveRequests() {
        std::lock_guard<std::mutex> lock(mutex);
        return moves;
    }

    std::atomic<int> runs{0};
    std::atomic<uint64_t> blocksTaken{0};
    std::atomic<int> outputClears{0};
    std::atomic<int> blockClears{0};

private:
    std::mutex mutex;
    OutputBufferState state;
    std::vector<uint32_t> moves;
    std::vector<float> appliedGains;
    float pilotGain = 0.0f;
    bool modulatorFlag = false;
};

// A clock the test moves while the receiver's threads read it.
struct SharedClock {
    std::atomic<int64_t> now{1000 * kNanosPerSecond};
    MonotonicClock function() {
        return [this] { return now.load(); };
    }
    void advanceSeconds(double seconds) { now.fetch_add(std::llround(seconds * 1e9)); }
};

// The stand-in stream decoder that also keeps what each packet carried, in the order of decoding.
class RecordingBlockDecoder : public FakeBlockDecoder {
public:
    struct Decoded {
        Timestamp timestamp = 0;
        bool reset = false;
        bool recovered = false;
        std::vector<uint8_t> payload;  // the packet's payloadSize bytes
        bool zeroTail = false;         // every byte of the record past payloadSize is 0
    };

    void reset(const StreamPacket& packet, DecodingContext& context) override {
        record(packet);
        FakeBlockDecoder::reset(packet, context);
    }
    void decodePacket(const StreamPacket& packet, DecodingContext& context) override {
        if (!context.error) {
            record(packet);
        }
        FakeBlockDecoder::decodePacket(packet, context);
    }

    std::vector<Decoded> decodedPackets() {
        std::lock_guard<std::mutex> lock(recordMutex);
        return packets;
    }

private:
    void record(const StreamPacket& packet) {
        Decoded d;
        d.timestamp = packet.timestamp;
        d.reset = packet.reset;
        d.recovered = packet.recovered;
        const uint32_t size = std::min(packet.payloadSize, kDatagramCapacity);
        d.payload.assign(packet.payload, packet.payload + size);
        d.zeroTail = std::all_of(packet.payload + size, packet.payload + kDatagramCapacity,
                                 [](uint8_t b) { return b == 0; });
        std::lock_guard<std::mutex> lock(recordMutex);
        packets.push_back(std::move(d));
    }

    std::mutex recordMutex;
    std::vector<Decoded> packets;
};

// Sends datagrams to a receiver's port over loopback as fast as it takes them: every `window` datagrams
// it waits until the processing thread has picked up all sent so far, so that neither the socket buffer
// nor the receiver's ring overflows on a slow machine (or under a sanitizer).
class LoopbackFeeder {
public:
    LoopbackFeeder(SonmarixReceiver& receiver, int32_t port, const std::string& host = "127.0.0.1",
                   uint64_t window = 64)
        : receiver(receiver), window(window), before(receiver.processing().counters().datagrams.load()) {
        opened = sender.open(host, static_cast<uint16_t>(port), openError);
    }

    ::testing::AssertionResult ready() const {
        if (opened) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << openError;
    }

    ::testing::AssertionResult send(std::span<const uint8_t> datagram) {
        if (!sender.send(datagram)) {
            return ::testing::AssertionFailure() << "sending failed, errno " << sender.lastError();
        }
        return sender.sentCount() % window == 0 ? drain() : ::testing::AssertionSuccess();
    }

    // Waits until the processing thread has begun on every datagram sent. The last one may still be in
    // hand: wait for what it brings about, or stop the receiver, whose stop lets it finish.
    ::testing::AssertionResult drain() {
        const uint64_t target = before + sender.sentCount();
        const auto taken = [&] { return receiver.processing().counters().datagrams.load(); };
        if (waitUntil([&] { return taken() >= target; })) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "the receiver took " << taken() - before << " of "
                                             << sender.sentCount() << " datagrams";
    }

private:
    SonmarixReceiver& receiver;
    streamgen::UdpSender sender;
    uint64_t window;
    uint64_t before;
    bool opened = false;
    std::string openError;
};

}  // namespace rxtest
