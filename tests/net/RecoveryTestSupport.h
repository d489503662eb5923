#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "Datagram.h"
#include "LogSections.h"
#include "NetTestSupport.h"
#include "RecoveryEncoder.h"
#include "net/RedundancyStore.h"
#include "net/ZQPHeader.h"

namespace recoverytest {

using streamgen::Bytes;

// A version-2 data packet of 8 header bytes and payloadBytes of payload that depend on seed.
inline Bytes normalPacket(uint32_t timestamp, uint16_t duration, size_t payloadBytes, uint32_t seed) {
    streamgen::NormalHeaderFields fields;
    fields.version = 2;
    fields.timestamp = timestamp;
    fields.duration = duration;
    Bytes payload(payloadBytes);
    uint32_t x = seed * 2654435761u + 12345u;
    for (auto& b : payload) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return streamgen::buildNormalPacket(fields, payload);
}

// The recovery packet `index` of the row set of k + m packets from start, carrying block.
inline Bytes recoveryPacket(uint32_t start, uint16_t duration, uint8_t index, uint8_t k, uint8_t m, const Bytes& block) {
    streamgen::RecoveryHeaderFields fields;
    fields.timestamp = start;
    fields.duration = duration;
    fields.index = index;
    fields.k = k;
    fields.m = m;
    return streamgen::buildRecoveryPacket(fields, block);
}

// One row set as an encoder sends it: k normal packets one duration apart from start, and the m
// recovery packets computed over their blocks.
struct RowSet {
    uint32_t start = 0;
    uint16_t duration = 0;
    int k = 0;
    int m = 0;
    size_t blockBytes = 0;
    std::vector<Bytes> normals;
    std::vector<Bytes> recovery;

    // The packet the store hands back for normal row i: the packet as sent, with the padding field of
    // its block layout in byte 1.
    Bytes rebuilt(int i) const {
        Bytes packet = normals[static_cast<size_t>(i)];
        const size_t length = packet.size();
        const size_t padding = length < blockBytes ? blockBytes - length : 0;
        const uint8_t countBytes = padding == 0 ? 0 : (padding < 256 ? 1 : 2);
        packet[1] = static_cast<uint8_t>(packet[1] | (countBytes << 2));
        if (length > blockBytes) {
            packet.resize(blockBytes);
        }
        return packet;
    }
};

// blockBytes 0 takes the smallest multiple of 8 that holds the longest packet.
inline RowSet makeRowSet(int k, int m, uint32_t start, uint16_t duration, const std::vector<size_t>& payloadSizes,
                         size_t blockBytes = 0) {
    RowSet set;
    set.start = start;
    set.duration = duration;
    set.k = k;
    set.m = m;
    size_t longest = 0;
    for (int i = 0; i < k; ++i) {
        const uint32_t t = start + static_cast<uint32_t>(i) * duration;
        set.normals.push_back(normalPacket(t, duration, payloadSizes[static_cast<size_t>(i) % payloadSizes.size()],
                                           start + static_cast<uint32_t>(i)));
        longest = std::max(longest, set.normals.back().size());
    }
    set.blockBytes = blockBytes != 0 ? blockBytes : (longest + 7) / 8 * 8;
    std::vector<Bytes> blocks;
    for (const Bytes& packet : set.normals) {
        blocks.push_back(streamgen::padToBlock(packet, set.blockBytes));
    }
    const auto recoveryBlocks = streamgen::encodeRecoveryBlocks(m, blocks);
    for (int i = 0; i < m; ++i) {
        set.recovery.push_back(recoveryPacket(start, duration, static_cast<uint8_t>(i), static_cast<uint8_t>(k),
                                              static_cast<uint8_t>(m), recoveryBlocks[static_cast<size_t>(i)]));
    }
    return set;
}

struct HandedBack {
    Bytes data;
    bool recovered = false;
    uint64_t receiveTime = 0;
    int32_t port = 0;
};

// A store on a captured configuration and a hand-driven clock that records every packet it hands back.
// A store is about 45 MB, so fixtures make one each.
class StoreHarness {
public:
    explicit StoreHarness(bool captureLog = true) {
        if (captureLog) {
            captured = std::make_unique<nettest::CapturedConfig>();
            config = captured->config.get();
        } else {
            plain = std::make_unique<SonmarixInstanceConfig>([](SettingsPaths&) {});
            config = plain.get();
        }
        store = std::make_unique<RedundancyBlockDecoder>(
            *config,
            [this](const uint8_t* data, uint32_t length, bool recovered, uint64_t receiveTime, ZQP::Header& header,
                   int32_t port) {
                // The parser fills the header; it must arrive in its prepared state.
                EXPECT_EQ(header.headerLength, 0u);
                EXPECT_EQ(header.gain, 1.0f);
                handed.push_back({Bytes(data, data + length), recovered, receiveTime, port});
                if (afterHandBack) {
                    afterHandBack();
                }
            },
            clock.function());
    }

    void sendNormal(const Bytes& packet, int32_t port = kPort) {
        ZQP::Header header;
        ASSERT_EQ(ZQP::parseHeader(packet.data(), static_cast<uint32_t>(packet.size()), header), ZQP::HeaderStatus::kOk);
        store->storeNormalPacket(packet.data(), static_cast<uint32_t>(packet.size()), port, header);
    }
    void sendRecovery(const Bytes& packet, int32_t port = kPort) {
        ZQP::RecoveryHeader header;
        ASSERT_TRUE(ZQP::parseRecoveryHeader(packet.data(), static_cast<uint32_t>(packet.size()), header));
        store->handleRecoveryPacket(packet.data(), static_cast<uint32_t>(packet.size()), header, port);
    }

    // The lines logged since the last skipLog (or the last read).
    std::vector<std::string> lines() { return logsections::afterLastSection(captured->takeLines()); }
    // Leaves what was logged so far out of the next read without waiting for the logger.
    void skipLog() { mark(++marks); }
    void mark(int n) { logsections::markSection(*config, n); }
    std::vector<std::string> notifications() { return captured->takeNotifications(); }

    static constexpr int32_t kPort = 9000;

    nettest::FakeClock clock;
    std::unique_ptr<nettest::CapturedConfig> captured;
    std::unique_ptr<SonmarixInstanceConfig> plain;
    SonmarixInstanceConfig* config = nullptr;
    std::vector<HandedBack> handed;
    std::function<void()> afterHandBack;
    int marks = 0;
    std::unique_ptr<RedundancyBlockDecoder> store;
};

}  // namespace recoverytest
