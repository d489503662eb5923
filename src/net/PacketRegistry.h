#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "net/Timestamp.h"

// The stores behind duplicate detection and the missed-sample statistics: fixed arrays, no allocation.

struct RegisteredPacket {
    Timestamp timestamp = 0;
    int64_t receiveTime = 0;    // steady clock, nanoseconds
    Timestamp endTimestamp = 0;  // (timestamp + duration) mod 2^32
};

// Heap order: true when a belongs below b. The least entry under the order sits on top.
using PacketOrder = bool (*)(const RegisteredPacket& a, const RegisteredPacket& b);

// Earliest receive time on top.
bool compareByReceiveTime(const RegisteredPacket& a, const RegisteredPacket& b);

// Earliest timestamp on top: entries received within 15 s of each other are ordered across the 32-bit
// wrap, entries further apart in arrival as plain numbers.
bool compareTimestampsWrapped(const RegisteredPacket& a, const RegisteredPacket& b);

class PacketHeap {
public:
    static constexpr size_t kCapacity = 8192;

    explicit PacketHeap(PacketOrder order) : order(order) {}

    // False (and nothing stored) when full.
    bool push(const RegisteredPacket& entry);
    // The last entry moves to the top and sinks; nothing happens when empty.
    void pop();
    const RegisteredPacket& top() const { return entries[0]; }
    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    bool full() const { return count == kCapacity; }
    void clear() { count = 0; }

private:
    std::array<RegisteredPacket, kCapacity> entries{};
    size_t count = 0;
    PacketOrder order;
};

// Distinct timestamps in plain ascending order.
class SortedTimestamps {
public:
    static constexpr size_t kCapacity = 8192;

    bool contains(Timestamp t) const;
    // Inserts at the sorted place unless present; false when full and t is absent.
    bool insert(Timestamp t);
    void erase(Timestamp t);
    size_t size() const { return count; }
    bool full() const { return count == kCapacity; }
    void clear() { count = 0; }

private:
    std::array<Timestamp, kCapacity> values{};
    size_t count = 0;
};

struct PacketRegistry {
    PacketHeap arrivalHeap{compareByReceiveTime};
    SortedTimestamps seenTimestamps;
    PacketHeap timestampHeap{compareTimestampsWrapped};
    Timestamp nextExpectedTimestamp = 0;  // where the next packet in stream order should start

    void clear() {
        arrivalHeap.clear();
        seenTimestamps.clear();
        timestampHeap.clear();
    }
};
