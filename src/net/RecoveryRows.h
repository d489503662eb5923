#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/StreamPacket.h"
#include "net/Timestamp.h"

// What the redundancy store keeps of the row sets of the erasure code: packet copies in
// fixed slots, one row per packet of the set, and the block layout that makes every packet of a set the
// same length for the code.

inline constexpr int kRecoveryRowCount = 256;
inline constexpr uint32_t kStoredPacketBytes = kDatagramCapacity;

// A copy of one packet. A normal packet is kept whole (header and payload, protection removed); a recovery
// packet only with its payload, under the start of its row set. The bytes live in a pool of their own
// that the store hands out with the slot, so that memory no packet ever used is never touched.
struct StoredPacketSlot {
    enum State : uint32_t { kHeld = 0, kWaiting = 1, kFree = 2 };

    uint32_t state = kFree;
    uint32_t length = 0;
    uint8_t* data = nullptr;  // kStoredPacketBytes bytes; fixed for the slot's life
    uint64_t timestamp = 0;
    uint64_t duration = 0;  // kept only while the packet waits for its row set
    int32_t port = 0;

    void reset() {
        state = kFree;
        length = 0;
        std::memset(data, 0, kStoredPacketBytes);
        timestamp = 0;
        duration = 0;
        port = 0;
    }
};

enum class RowKind : uint32_t { recovery = 0, normal = 1, empty = 2 };

struct RecoveryRow {
    uint8_t* data = nullptr;
    uint32_t length = 0;
    RowKind kind = RowKind::empty;
    uint32_t index = 0xFFFFFFFFu;  // packet number or recovery index
    StoredPacketSlot* slot = nullptr;  // the slot data points into, so a release frees exactly its own slots

    bool isEmpty() const { return kind == RowKind::empty; }
};

// One row set: rows 0 to k-1 for its normal packets by packet number, rows k to k+m-1 for its recovery
// packets by k + recovery index.
struct RedundancyContext {
    bool vacant = true;
    uint64_t start = 0;
    uint64_t end = 0;  // start + k x duration - 1; 2^32 or more when the set runs across the wrap
    uint32_t blockLength = 0;
    uint8_t k = 0;
    uint8_t m = 0;
    uint64_t duration = 0;  // of the normal packets; 0 until the first one is accepted
    uint32_t normalCount = 0;
    uint32_t recoveryCount = 0;
    int32_t port = -1;
    bool done = false;
    uint64_t createdAt = 0;  // steady clock, nanoseconds
    RecoveryRow rows[kRecoveryRowCount];

    // Leaves createdAt: a context is always initialised again before it is used.
    void reset() {
        vacant = true;
        start = 0;
        end = 0;
        blockLength = 0;
        k = 0;
        m = 0;
        duration = 0;
        normalCount = 0;
        recoveryCount = 0;
        port = -1;
        done = false;
        for (RecoveryRow& row : rows) {
            row = RecoveryRow{};
        }
    }

    // Both bounds inclusive; a set whose end lies past 2^32 - 1 covers the start of the next turn.
    bool contains(uint64_t t) const {
        if (end >= kTimestampModulus) {
            return t >= start || t <= end - kTimestampModulus;
        }
        if (start <= end) {
            return start <= t && t <= end;
        }
        return t >= start || t <= end;
    }
};

// Packet number of the normal packet at t in a set that begins at start. Kept in full: a number of 256
// or more names no row, and cutting it to eight bits would put the packet into a wrong row.
inline uint64_t packetNumberInSet(uint64_t t, uint64_t start, uint64_t duration) {
    uint64_t d = t - start;
    if (t < start) {
        d += kTimestampModulus;
    }
    return duration == 0 ? UINT64_MAX : d / duration;
}

// Lays the copy of a normal packet of length bytes out as a block of blockLength bytes: zeros up to the
// block's end, whose last one or two bytes carry the padding count big-endian, and the header's padding
// field (byte 1, bits 2-3) telling how many bytes carry it. A packet at least as long as the block is
// left as it is. data must hold blockLength bytes and length must be at least 2.
inline void padPacketToBlock(uint8_t* data, uint32_t length, uint32_t blockLength) {
    const uint32_t padding = length < blockLength ? blockLength - length : 0;
    const uint32_t countBytes = padding == 0 ? 0 : (padding < 256 ? 1 : 2);
    data[1] = static_cast<uint8_t>(data[1] | (countBytes << 2));
    if (padding == 0) {
        return;
    }
    std::memset(data + length, 0, padding);
    for (uint32_t i = 0; i < countBytes; ++i) {
        data[blockLength - 1 - i] = static_cast<uint8_t>(padding >> (8 * i));
    }
}

// The true length of a rebuilt block: the block without the padding its last bytes count. 0 when the
// count leaves nothing of the block, which only a damaged block can say.
inline uint32_t rebuiltPacketLength(const uint8_t* block, uint32_t blockLength) {
    if (blockLength < 2) {
        return 0;
    }
    const uint32_t countBytes = (block[1] >> 2) & 3u;
    if (countBytes > blockLength) {
        return 0;
    }
    uint32_t padding = 0;
    for (uint32_t i = 0; i < countBytes; ++i) {
        padding = (padding << 8) | block[blockLength - countBytes + i];
    }
    return padding >= blockLength ? 0 : blockLength - padding;
}
