// The per-datagram path of the packet-processing thread: removing the protection (AES-128 ECB and the
// CRC-8 check), parsing, the timestamp window, the packet registry and the StreamPacket handed to a
// trivial decoding side, beside a plain copy of the same datagrams into a ring slot, which is what the
// receive thread costs at the least. Items per second are datagrams per second on one core.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Datagram.h"
#include "log/SonmarixInstanceConfig.h"
#include "net/ReceptionLinks.h"
#include "net/StreamPacket.h"
#include "net/ZQPReceiver.h"

namespace {

constexpr const char* kKeyText = "8f3a61c2d4e5b6a79081726354a5b6c7";
constexpr uint16_t kDuration = 2040;         // samples per packet: about 94 packets per second
constexpr size_t kPayloadBytes = 1000;       // a datagram of about 1 kB
constexpr size_t kBatch = 1024;              // datagrams built ahead, then rebuilt with later timestamps
constexpr int64_t kNanosPerPacket = int64_t{kDuration} * 1'000'000'000 / 192'000;
constexpr int32_t kPort = 8854;

// A decoding side that keeps playout one second behind the newest packet and keeps each packet's size,
// and a recovery store that keeps the last copy: as little as a downstream can do.
class TrivialDownstream : public DecodingSide, public RecoveryStore, public ReceptionStatus, public ArrivalWatch {
public:
    void onPacket(const StreamPacket& packet) override {
        bytes += packet.payloadSize;
        minimum = timestampAdd(packet.timestamp, kTimestampModulus - 192'000);
        ++packets;
    }
    Timestamp minimumUsefulTimestamp() override { return minimum; }
    Timestamp playbackTimestamp() override { return minimum; }
    bool hasBufferedSamples() override { return packets > 0; }  // playing once the first packet came
    void moveToTimestamp(Timestamp t) override { minimum = t; }

    void storeNormalPacket(const uint8_t* data, uint32_t length, int32_t, const ZQP::Header&) override {
        std::memcpy(stored, data, length);
    }
    void handleRecoveryPacket(const uint8_t*, uint32_t, const ZQP::RecoveryHeader&, int32_t) override {}
    bool oldestContext(uint64_t&, uint64_t&) override { return false; }
    void releaseOldestContext() override {}
    void clearAll() override {}
    void dropWaitingPackets(Timestamp) override {}

    void newerVersion(int32_t) override {}
    void switchingStream() override {}
    void packetTooLate(Timestamp, float, bool) override {}
    void packetsMissing(Timestamp, Timestamp) override {}

    bool isReceiving() override { return true; }
    void countUselessPacket() override {}
    void packetArrived(uint64_t) override {}

    Timestamp minimum = 0;
    uint64_t bytes = 0;
    uint64_t packets = 0;
    uint8_t stored[kDatagramCapacity] = {};
};

// Datagrams of consecutive packets, built as the sender would.
class DatagramSource {
public:
    explicit DatagramSource(bool protect) : protect(protect), key(*streamgen::keyFromHex(kKeyText)) {
        payload.resize(kPayloadBytes);
        for (size_t i = 0; i < payload.size(); ++i) {
            payload[i] = static_cast<uint8_t>(i * 31 + 7);
        }
        refill();
    }

    void refill() {
        datagrams.clear();
        for (size_t i = 0; i < kBatch; ++i) {
            streamgen::NormalHeaderFields fields;
            fields.version = 3;
            fields.timestamp = nextTimestamp;
            fields.duration = kDuration;
            nextTimestamp += kDuration;
            const auto packet = streamgen::buildNormalPacket(fields, payload);
            datagrams.push_back(protect ? streamgen::protectPacket(packet, key) : packet);
        }
    }

    bool protect;
    streamgen::StreamKey key;
    std::vector<uint8_t> payload;
    std::vector<streamgen::Bytes> datagrams;
    uint32_t nextTimestamp = 0;
};

void receptionPath(benchmark::State& state, bool protect) {
    auto config = std::make_unique<SonmarixInstanceConfig>([](SettingsPaths&) {});
    config->settings.streamKey.set(kKeyText);
    config->settings.settingFlags[kFlagStreamProtection].store(protect);
    auto downstream = std::make_unique<TrivialDownstream>();
    int64_t now = 1000 * int64_t{1'000'000'000};  // well past the start-up lockout of range moves
    auto rx = std::make_unique<ZQPReceiver>(*config, ReceptionLinks{downstream.get(), downstream.get(),
                                                                     downstream.get(), downstream.get()},
                                            [&now] { return now; });
    auto slot = std::make_unique<UdpPacketSlot>();
    DatagramSource source(protect);
    size_t next = 0;
    for (auto _ : state) {
        if (next == kBatch) {
            state.PauseTiming();
            source.refill();
            next = 0;
            state.ResumeTiming();
        }
        const auto& datagram = source.datagrams[next++];
        now += kNanosPerPacket;
        std::memcpy(slot->data, datagram.data(), datagram.size());
        slot->length.store(static_cast<uint32_t>(datagram.size()), std::memory_order_relaxed);
        slot->receiveTime = static_cast<uint64_t>(now);
        slot->port = kPort;
        benchmark::DoNotOptimize(rx->processSlot(*slot));
    }
    if (downstream->packets != static_cast<uint64_t>(state.iterations())) {
        state.SkipWithError("not every datagram was accepted");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(source.datagrams[0].size()));
}

// What the receive thread at least does with each datagram: put it into a slot.
void copyIntoSlot(benchmark::State& state) {
    auto slot = std::make_unique<UdpPacketSlot>();
    DatagramSource source(true);
    size_t next = 0;
    for (auto _ : state) {
        const auto& datagram = source.datagrams[next];
        next = (next + 1) % kBatch;
        std::memcpy(slot->data, datagram.data(), datagram.size());
        slot->length.store(static_cast<uint32_t>(datagram.size()), std::memory_order_relaxed);
        benchmark::DoNotOptimize(slot->data);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(source.datagrams[0].size()));
}

void BM_ReceptionProtected(benchmark::State& state) { receptionPath(state, true); }
void BM_ReceptionUnprotected(benchmark::State& state) { receptionPath(state, false); }
void BM_CopyIntoSlot(benchmark::State& state) { copyIntoSlot(state); }

BENCHMARK(BM_ReceptionProtected);
BENCHMARK(BM_ReceptionUnprotected);
BENCHMARK(BM_CopyIntoSlot);

}  // namespace

BENCHMARK_MAIN();
