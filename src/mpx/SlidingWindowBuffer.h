#pragma once

#include <atomic>
#include <cstdint>

#include "mpx/AlignedArray.h"

class SonmarixInstanceConfig;

namespace mpx {

// A named single-producer single-consumer float ring. The counters are
// totals since construction or the last emptying; slot = counter mod capacity. Short reads and refused
// writes log an error through the configuration's logger and never block.
class SlidingWindowBuffer {
public:
    SlidingWindowBuffer(SonmarixInstanceConfig* config, const char* name, uint32_t capacity, uint32_t channels = 1,
                        uint32_t channelStride = 0);

    uint32_t capacity() const { return size; }
    uint32_t available() const;
    uint32_t freeSlots() const { return size - available(); }
    const char* name() const { return label; }

    // Stores min(count, free) samples (of every channel: channel k of the source lies sourceStride floats
    // after channel 0) and returns the count stored.
    uint32_t write(const float* source, uint32_t count, size_t sourceStride = 0);
    // Adds the first length - advance samples onto the tail kept beyond the write counter, copies the
    // rest after it and advances by `advance`; refuses the whole frame when it does not fit.
    bool writeOverlapAdd(const float* frame, uint32_t length, uint32_t advance);
    // Copies min(available, count) samples (zeros for the rest, with an error line when short) and
    // advances the read counter by min(copied, slide). Returns the count copied.
    uint32_t read(float* destination, uint32_t count, uint32_t slide, size_t destinationStride = 0);
    // Empties the ring (write counter first); the sample memory keeps its contents.
    void empty();
    // Clears `count` slots from the write counter on (the tail an overlap-add adds onto).
    void clearAhead(uint32_t count);

    uint64_t readCount() const { return readCounter.load(std::memory_order_acquire); }
    uint64_t writeCount() const { return writeCounter.load(std::memory_order_acquire); }

private:
    // Powers of two map by masking; other capacities (the monitor's 192,000) by one division per call.
    uint32_t slotOf(uint64_t counter) const {
        return mask != 0 ? static_cast<uint32_t>(counter & mask) : static_cast<uint32_t>(counter % size);
    }
    void copyIn(const float* source, uint32_t slot, uint32_t count, size_t sourceStride);

    SonmarixInstanceConfig* config;
    const char* label;
    uint32_t size;
    uint32_t mask;
    uint32_t channelCount;
    uint32_t stride;
    AlignedArray<float> samples;
    std::atomic<uint64_t> readCounter{0};
    std::atomic<uint64_t> writeCounter{0};
};

}  // namespace mpx
