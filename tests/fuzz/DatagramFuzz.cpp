// The datagram path of a whole receiver, in-process: its sockets and threads are never started; each
// input is a sequence of datagrams handed to the packet-processing step as the processing thread would,
// with key changes, clock steps and playout progress in between.
//
// Input: one set-up byte, then operations until the input ends. Each operation is a byte whose low three
// bits choose it:
//   0-2  datagram on the followed port: a u16 length and the bytes; with bit 4 set the bytes are first
//        protected (check byte and encryption) with key (bits 5-6) of the pool, so that they reach the
//        parsers behind the protection; key 3 stands for the first key with a wrong check byte
//   3    the same from another port
//   4    the clock moves on by a u16 count of milliseconds times (bits 4-7 plus 1)
//   5    a key change: the next key, the current key, a text that is no key, or the protection switch
//   6    playout progress: the minimum useful timestamp, samples played, or a watchdog tick
//   7    the receiver's stop, after which the next packet defines the range again

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "Datagram.h"
#include "FuzzInput.h"
#include "log/SonmarixInstanceConfig.h"
#include "net/BlockDecoder.h"
#include "net/ReceiverStatus.h"
#include "net/SonmarixReceiver.h"

namespace {

constexpr int32_t kFollowedPort = 8854;
constexpr int32_t kOtherPort = 8856;
constexpr int kKeyCount = 3;
constexpr const char* kKeyTexts[kKeyCount] = {"00112233445566778899aabbccddeeff", "0f1e2d3c4b5a69788796a5b4c3d2e1f0",
                                              "ffeeddccbbaa99887766554433221100"};

// Reads every payload byte it is handed, so that a packet laid out past its bounds shows, and moves the
// path on as a decoder that accepts everything.
class TouchingDecoder final : public BlockDecoder {
public:
    void reset(const StreamPacket& packet, DecodingContext& context) override { take(packet, context); }
    void decodePacket(const StreamPacket& packet, DecodingContext& context) override {
        if (!context.error) {
            take(packet, context);
        }
    }
    unsigned sum = 0;

private:
    void take(const StreamPacket& packet, DecodingContext& context) {
        if (packet.payloadSize > sizeof(packet.payload)) {
            __builtin_trap();
        }
        for (uint32_t i = 0; i < packet.payloadSize; ++i) {
            sum += packet.payload[i];
        }
        // Packets at every fourth timestamp fail, so that failed paths go through their clean-up as well.
        if ((packet.timestamp & 3u) == 3u) {
            context.error = true;
            return;
        }
        context.expectedTimestamp = (packet.timestamp + packet.duration) & kTimestampMask;
    }
};

// One receiver for all inputs: building one costs tens of milliseconds (its recovery store alone is about
// 45 MB), far more than a run. Each input begins with what a stop leaves, an empty recovery store, the
// keys of its set-up byte and a clock a minute on, so that runs depend little on the ones before.
struct Harness {
    Harness() : config(std::make_unique<SonmarixInstanceConfig>([](SettingsPaths&) {})) {
        config->logger().addSink(std::make_shared<fuzzing::DiscardingSink>());
        config->logger().enable();
        const MonotonicClock clock = [this] { return now; };
        config->status = std::make_shared<StandaloneSonmarixStatus>(*config, clock);
        ReceiverOptions options;
        options.clock = clock;
        options.watchdog = TimerOptions{clock, std::chrono::milliseconds(1000), false};
        receiver = std::make_unique<SonmarixReceiver>(*config, decoder, nullptr, std::move(options));
    }

    void begin(uint8_t setup) {
        receiver->stop();
        receiver->redundancy().clearAll();
        now += 60 * int64_t{1'000'000'000};
        receiver->setMinimumUsefulTimestamp(0);
        receiver->watchdog().arm();
        config->settings.settingFlags[kFlagStreamProtection].store((setup & 1) != 0);
        const int key = (setup >> 1) & 3;
        config->settings.streamKey.set(key < kKeyCount ? kKeyTexts[key] : "");
        config->settings.nextStreamKey.set(std::string());
        config->settings.outputDelaySeconds.store((setup & 8) != 0 ? 0.5f : 3.0f);
    }

    void deliver(const streamgen::Bytes& datagram, int32_t port) {
        slot.length.store(static_cast<uint32_t>(datagram.size()));
        const size_t n = datagram.size() < kDatagramCapacity ? datagram.size() : kDatagramCapacity;
        std::copy(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(n), slot.data);
        slot.receiveTime = static_cast<uint64_t>(now);
        slot.port = port;
        receiver->processing().processSlot(slot);
        slot.length.store(0);
    }

    // A context in use was opened by a recovery packet its set can use: a refused packet claims none.
    void checkStore() {
        uint64_t start = 0;
        uint64_t end = 0;
        if (receiver->redundancy().oldestContext(start, end)) {
            const RedundancyContext* context = receiver->redundancy().findContext(start);
            if (context == nullptr || context->vacant) {
                std::fprintf(stderr, "datagram fuzz: the oldest context at %llu is vacant\n",
                             static_cast<unsigned long long>(start));
                __builtin_trap();
            }
        }
    }

    int64_t now = 1000 * int64_t{1'000'000'000};
    std::unique_ptr<SonmarixInstanceConfig> config;
    TouchingDecoder decoder;
    std::unique_ptr<SonmarixReceiver> receiver;
    UdpPacketSlot slot;
};

void changeKeys(Harness& h, fuzzing::FuzzInput& in) {
    const uint8_t choice = in.u8();
    InstanceSettings& settings = h.config->settings;
    switch (choice % 6) {
        case 0:
            settings.nextStreamKey.set(kKeyTexts[(choice >> 3) % kKeyCount]);
            break;
        case 1:
            settings.streamKey.set(kKeyTexts[(choice >> 3) % kKeyCount]);
            break;
        case 2:
            settings.nextStreamKey.set(in.text(in.u8() % 40));
            break;
        case 3:
            settings.streamKey.set(std::string());
            break;
        case 4:
            settings.settingFlags[kFlagStreamProtection].store(
                !settings.settingFlags[kFlagStreamProtection].load());
            break;
        default:
            h.receiver->processing().decryptor().promoteNextKey();
            break;
    }
}

void movePlayout(Harness& h, fuzzing::FuzzInput& in) {
    const uint8_t choice = in.u8();
    switch (choice % 3) {
        case 0:
            h.receiver->setMinimumUsefulTimestamp(in.u32());
            break;
        case 1:
            h.receiver->onSamplesPlayed(in.u32(), in.u16(), (choice & 8) != 0);
            break;
        default:
            h.receiver->watchdog().tick();
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::FuzzInput in(data, size);
    static Harness& h = *new Harness;  // left to the process's end, whose threads it would otherwise join
    h.begin(in.u8());
    static const auto keys = [] {
        std::array<streamgen::StreamKey, kKeyCount> k{};
        for (int i = 0; i < kKeyCount; ++i) {
            k[static_cast<size_t>(i)] = *streamgen::keyFromHex(kKeyTexts[i]);
        }
        return k;
    }();
    while (!in.empty()) {
        const uint8_t op = in.u8();
        switch (op & 7) {
            case 0:
            case 1:
            case 2:
            case 3: {
                streamgen::Bytes datagram = in.record();
                if ((op & 0x10) != 0) {
                    const int key = (op >> 5) & 3;
                    datagram = streamgen::protectPacket(datagram, keys[static_cast<size_t>(key % kKeyCount)],
                                                        key == kKeyCount ? 0x5A : 0);
                }
                h.deliver(datagram, (op & 7) == 3 ? kOtherPort : kFollowedPort);
                h.checkStore();
                break;
            }
            case 4:
                h.now += int64_t{in.u16()} * 1'000'000 * ((op >> 4) + 1);
                break;
            case 5:
                changeKeys(h, in);
                break;
            case 6:
                movePlayout(h, in);
                break;
            default:
                h.receiver->stop();
                break;
        }
    }
    return 0;
}
