#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "net/StreamPacket.h"
#include "net/Timestamp.h"

class SonmarixInstanceConfig;

// Data packets that no decoding path took on arrival, waiting for the path that reaches their timestamp.
// At most one packet per timestamp, found by binary search over a sorted index; the packets themselves
// stay in a fixed pool of slots, so an insertion or removal moves index entries, never packets. Used by
// the packet-processing thread alone (and by the receiver's stop once that thread has been joined).
class PacketQueue {
public:
    static constexpr size_t kCapacity = 1024;

    explicit PacketQueue(SonmarixInstanceConfig& config);
    PacketQueue(const PacketQueue&) = delete;
    PacketQueue& operator=(const PacketQueue&) = delete;

    // Stores a copy; a packet with a timestamp already queued replaces the earlier copy. With every entry
    // in use the packet is dropped with a notification and a critical log line, even when its timestamp
    // is queued.
    void add(const StreamPacket& packet);

    // The packet of the entry with timestamp t; when there is none, a new entry holding a zeroed packet is
    // inserted first. Null only when t is absent and the queue is full.
    StreamPacket* slotFor(Timestamp t);

    const StreamPacket* find(Timestamp t) const;
    bool contains(Timestamp t) const { return find(t) != nullptr; }

    // Copies the packet with timestamp t into out and removes its entry; false when there is none.
    bool take(Timestamp t, StreamPacket& out);

    // Walks the entries in ascending timestamp order and removes every one whose timestamp keep refuses.
    // Returns the number removed.
    template <typename Keep>
    size_t removeUnless(Keep keep) {
        size_t removed = 0;
        for (size_t position = 0; position < count;) {
            if (keep(index[position].timestamp)) {
                ++position;
            } else {
                removeAt(position);
                ++removed;
            }
        }
        return removed;
    }

    // Timestamp of the entry at position (ascending order).
    Timestamp timestampAt(size_t position) const { return index[position].timestamp; }

    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    bool full() const { return count == kCapacity; }
    void clear();

private:
    struct IndexEntry {
        Timestamp timestamp;
        uint32_t slot;
    };

    // First position whose timestamp is not below t.
    size_t lowerBound(Timestamp t) const;
    void removeAt(size_t position);

    SonmarixInstanceConfig& config;
    std::array<IndexEntry, kCapacity> index{};
    size_t count = 0;
    std::array<uint32_t, kCapacity> freeSlots{};  // a stack; the top is freeSlots[freeCount - 1]
    size_t freeCount = 0;
    std::array<StreamPacket, kCapacity> packets;
};
