#include "net/PacketRegistry.h"

#include <algorithm>
#include <cstdlib>

#include "log/Notification.h"
#include "log/SonmarixInstanceConfig.h"
#include "net/ZQPReceiver.h"

bool compareByReceiveTime(const RegisteredPacket& a, const RegisteredPacket& b) {
    return a.receiveTime > b.receiveTime;
}

bool compareTimestampsWrapped(const RegisteredPacket& a, const RegisteredPacket& b) {
    // Entries that arrived far apart may belong to different runs of the counter: no wrap reading then.
    const double apart = std::abs(static_cast<double>(a.receiveTime - b.receiveTime)) / 1e9;
    if (apart >= ZQPReceiver::kRegistrySeconds) {
        return a.timestamp > b.timestamp;
    }
    return timestampBefore(b.timestamp, a.timestamp);
}

bool PacketHeap::push(const RegisteredPacket& entry) {
    if (count == kCapacity) {
        return false;
    }
    size_t child = count++;
    entries[child] = entry;
    while (child > 0) {
        const size_t parent = (child - 1) / 2;
        if (!order(entries[parent], entries[child])) {
            break;
        }
        std::swap(entries[parent], entries[child]);
        child = parent;
    }
    return true;
}

void PacketHeap::pop() {
    if (count == 0) {
        return;
    }
    entries[0] = entries[--count];
    size_t parent = 0;
    for (;;) {
        const size_t left = 2 * parent + 1;
        if (left >= count) {
            break;
        }
        const size_t right = left + 1;
        // The child that belongs higher takes the parent's place if the parent belongs below it.
        size_t higher = left;
        if (right < count && order(entries[left], entries[right])) {
            higher = right;
        }
        if (!order(entries[parent], entries[higher])) {
            break;
        }
        std::swap(entries[parent], entries[higher]);
        parent = higher;
    }
}

bool SortedTimestamps::contains(Timestamp t) const {
    const auto end = values.begin() + static_cast<std::ptrdiff_t>(count);
    return std::binary_search(values.begin(), end, t);
}

bool SortedTimestamps::insert(Timestamp t) {
    const auto end = values.begin() + static_cast<std::ptrdiff_t>(count);
    const auto position = std::lower_bound(values.begin(), end, t);
    if (position != end && *position == t) {
        return true;
    }
    if (count == kCapacity) {
        return false;
    }
    std::move_backward(position, end, end + 1);
    *position = t;
    ++count;
    return true;
}

void SortedTimestamps::erase(Timestamp t) {
    const auto end = values.begin() + static_cast<std::ptrdiff_t>(count);
    const auto range = std::equal_range(values.begin(), end, t);
    const auto removed = range.second - range.first;
    std::move(range.second, end, range.first);
    count -= static_cast<size_t>(removed);
}

// --- The registry's algorithms, run by packet processing --------------------------------------------

void ZQPReceiver::registerPacket(Timestamp t, uint64_t duration, int64_t receiveTime) {
    if (registry.arrivalHeap.full() || registry.timestampHeap.full() || registry.seenTimestamps.full()) {
        postNotification(config.notifications, kNotificationKindFailure, kNotifyIdNone,
                         "Packet buffer full - failed to register packet ({}, {}, {})", registry.arrivalHeap.size(),
                         registry.timestampHeap.size(), registry.seenTimestamps.size());
        config.logger().log(1, SonmarixLogger::kCritical, "Packet buffer full - failed to register packet ({}, {}, {})",
                            registry.arrivalHeap.size(), registry.timestampHeap.size(),
                            registry.seenTimestamps.size());
        return;
    }
    const RegisteredPacket entry{t, receiveTime, timestampAdd(t, duration)};
    registry.arrivalHeap.push(entry);
    registry.timestampHeap.push(entry);
    registry.seenTimestamps.insert(t);
}

void ZQPReceiver::updatePacketStatistics() {
    const int64_t nowNs = now();
    const auto age = [nowNs](const RegisteredPacket& e) { return static_cast<double>(nowNs - e.receiveTime) / 1e9; };

    // Expiry: 15 s after arrival a timestamp may come again without being a duplicate, and its copy that
    // still waits for a row set is of no more use.
    while (!registry.arrivalHeap.empty()) {
        const RegisteredPacket e = registry.arrivalHeap.top();
        if (age(e) < kRegistrySeconds && registry.seenTimestamps.contains(e.timestamp)) {
            break;
        }
        if (links.recovery != nullptr) {
            links.recovery->dropWaitingPackets(e.timestamp);
        }
        registry.seenTimestamps.erase(e.timestamp);
        registry.arrivalHeap.pop();
    }

    // Gaps, in stream order, once playout has passed a packet or its neighbours have had 15 s to arrive.
    while (!registry.timestampHeap.empty()) {
        const RegisteredPacket e = registry.timestampHeap.top();
        const Timestamp minimum = links.decoding->minimumUsefulTimestamp() & kTimestampMask;
        if (!timestampBefore(e.timestamp, minimum) && age(e) < kRegistrySeconds) {
            break;
        }
        const Timestamp expected = registry.nextExpectedTimestamp;
        if (e.timestamp == expected) {
            // continuous
        } else if (e.endTimestamp == expected) {
            config.logger().log(1, SonmarixLogger::kTrace, "Received packet with double timestamp {}, receiving double stream",
                                expected);
        } else {
            // Signed and wide: a packet behind the expected one is no gap of four billion samples, and a
            // step further than the window is a jump of the stream (a restart or a move), not a loss.
            const int64_t gap = static_cast<int32_t>(static_cast<uint32_t>(timestampDistance(e.timestamp, expected)));
            if (gap > 0 && static_cast<uint64_t>(gap) <= windowSamples()) {
                if (links.status != nullptr) {
                    links.status->packetsMissing(expected, e.timestamp);
                }
                config.logger().log(1, SonmarixLogger::kWarning,
                                    "Packet stats: Missed {} samples (did not receive packet with timestamp {}, now @ {})",
                                    gap, expected, e.timestamp);
            } else if (gap < 0 && static_cast<uint64_t>(-gap) <= windowSamples()) {
                config.logger().log(1, SonmarixLogger::kWarning,
                                    "Packet stats: Received {} samples twice (expected packet with timestamp {}, now @ {})",
                                    -gap, expected, e.timestamp);
            } else {
                // Where the playout played silence over the step, its packets were lost all the same (an
                // outage longer than the window, such as datagrams under a key that was refused): the
                // loss records count what their ranges hold, and nothing where none covers the step.
                if (gap > 0 && links.status != nullptr) {
                    links.status->packetsMissing(expected, e.timestamp);
                }
                config.logger().log(1, SonmarixLogger::kInfo,
                                    "Packet stats: Stream jumped by {} samples (expected packet with timestamp {}, now @ {})",
                                    gap, expected, e.timestamp);
            }
        }
        registry.nextExpectedTimestamp = e.endTimestamp;
        registry.timestampHeap.pop();
    }
}
