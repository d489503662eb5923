#include "net/GpsMarkRing.h"

void GpsMarkRing::store(uint32_t second, Timestamp stamp, double offset) {
    const uint32_t w = markWriteIndex.load(std::memory_order_relaxed);
    Slot& slot = slots[w];
    const uint32_t sequence = slot.sequence.load(std::memory_order_relaxed);
    // Odd while written. Each field is stored with release so that a reader that sees a new field also
    // sees the odd sequence (the thread sanitizer follows this, unlike a fence).
    slot.sequence.store(sequence + 1, std::memory_order_relaxed);
    slot.second.store(second, std::memory_order_release);
    slot.stamp.store(stamp, std::memory_order_release);
    slot.offset.store(offset, std::memory_order_release);
    slot.valid.store(true, std::memory_order_release);
    slot.sequence.store(sequence + 2, std::memory_order_release);
    markWriteIndex.store((w + 1) % kSize, std::memory_order_release);
    latestSecond.store(second, std::memory_order_release);
    stored.store(stored.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    markSeen = true;
    samplesSinceMark = 0;
    published->latestSecond.store(second, std::memory_order_release);
    published->marked.store(true, std::memory_order_release);
}

void GpsMarkRing::notePacket(Timestamp stamp) {
    if (stampSeen) {
        const uint64_t ahead = timestampDistance(stamp, lastStamp);
        if (ahead == 0 || kTimestampModulus - ahead <= kJumpSamples) {
            // The same place or a little before it (a packet rebuilt or overtaken): no stream time passed.
            return;
        }
        if (ahead <= kJumpSamples) {
            samplesSinceMark += ahead;
        }
    }
    lastStamp = stamp;
    stampSeen = true;
    published->marked.store(markSeen && samplesSinceMark < kMarkAgeSamples, std::memory_order_release);
}

StreamGpsMark GpsMarkRing::read(uint32_t i) const {
    const Slot& slot = slots[i % kSize];
    StreamGpsMark mark;
    const uint32_t before = slot.sequence.load(std::memory_order_acquire);
    mark.second = slot.second.load(std::memory_order_acquire);
    mark.stamp = slot.stamp.load(std::memory_order_acquire);
    mark.offset = slot.offset.load(std::memory_order_acquire);
    mark.valid = slot.valid.load(std::memory_order_acquire);
    const uint32_t after = slot.sequence.load(std::memory_order_relaxed);
    if ((before & 1U) != 0 || before != after) {
        mark.valid = false;
    }
    return mark;
}

void GpsMarkRing::retire(uint32_t i, const StreamGpsMark& seen) {
    Slot& slot = slots[i % kSize];
    // Only the mark that was read is retired: a record the writer has just replaced stays valid.
    const uint32_t before = slot.sequence.load(std::memory_order_acquire);
    if ((before & 1U) != 0 || slot.second.load(std::memory_order_relaxed) != seen.second ||
        slot.stamp.load(std::memory_order_relaxed) != seen.stamp) {
        return;
    }
    slot.valid.store(false, std::memory_order_relaxed);
}
