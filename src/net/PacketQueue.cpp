#include "net/PacketQueue.h"

#include <cstring>

#include "log/Notification.h"
#include "log/SonmarixInstanceConfig.h"

using SonmarixLogger::kCritical;

PacketQueue::PacketQueue(SonmarixInstanceConfig& config) : config(config) {
    std::memset(static_cast<void*>(packets.data()), 0, sizeof(packets));
    clear();
}

void PacketQueue::clear() {
    count = 0;
    freeCount = kCapacity;
    for (size_t i = 0; i < kCapacity; ++i) {
        freeSlots[i] = static_cast<uint32_t>(kCapacity - 1 - i);
    }
}

size_t PacketQueue::lowerBound(Timestamp t) const {
    size_t low = 0;
    size_t high = count;
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (index[middle].timestamp < t) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

void PacketQueue::add(const StreamPacket& packet) {
    if (count == kCapacity) {
        postNotification(config.notifications, kNotificationKindFailure, kNotifyIdNone,
                         "Packet buffer full... ignoring packet {}", packet.timestamp);
        config.logger().log(1, kCritical, "Packet buffer full... ignoring packet {}", packet.timestamp);
        return;
    }
    StreamPacket* slot = slotFor(packet.timestamp);
    if (slot != nullptr) {
        std::memcpy(static_cast<void*>(slot), &packet, sizeof(StreamPacket));
    }
}

StreamPacket* PacketQueue::slotFor(Timestamp t) {
    const size_t position = lowerBound(t);
    if (position < count && index[position].timestamp == t) {
        return &packets[index[position].slot];
    }
    if (count == kCapacity || freeCount == 0) {
        return nullptr;
    }
    const uint32_t slot = freeSlots[--freeCount];
    std::memmove(&index[position + 1], &index[position], (count - position) * sizeof(IndexEntry));
    index[position] = IndexEntry{t, slot};
    ++count;
    std::memset(static_cast<void*>(&packets[slot]), 0, sizeof(StreamPacket));
    return &packets[slot];
}

const StreamPacket* PacketQueue::find(Timestamp t) const {
    const size_t position = lowerBound(t);
    if (position < count && index[position].timestamp == t) {
        return &packets[index[position].slot];
    }
    return nullptr;
}

bool PacketQueue::take(Timestamp t, StreamPacket& out) {
    const size_t position = lowerBound(t);
    if (position >= count || index[position].timestamp != t) {
        return false;
    }
    std::memcpy(static_cast<void*>(&out), &packets[index[position].slot], sizeof(StreamPacket));
    removeAt(position);
    return true;
}

void PacketQueue::removeAt(size_t position) {
    freeSlots[freeCount++] = index[position].slot;
    std::memmove(&index[position], &index[position + 1], (count - position - 1) * sizeof(IndexEntry));
    --count;
}
