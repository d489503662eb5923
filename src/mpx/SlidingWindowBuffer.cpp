/*
 * Keeps float samples in a ring addressed by two ever-growing counters, which become slots only
 * when memory is touched. A write copies its samples first and then publishes the new write
 * counter with release; available() loads the counters with acquire, so the reader sees finished
 * samples only. Reads work the same way in reverse, handing slots back after the copy. Overlap-add
 * keeps an unpublished tail beyond the write counter for the next frame to add onto.
 */
#include "mpx/SlidingWindowBuffer.h"

#include <algorithm>
#include <cstring>

#include "log/SonmarixInstanceConfig.h"

namespace mpx {

// The label pointer is stored as given, so the name must outlive the buffer. A capacity that is
// not a power of two gets mask 0, which sends slotOf to the modulo path.
SlidingWindowBuffer::SlidingWindowBuffer(SonmarixInstanceConfig* cfg, const char* name, uint32_t capacity,
                                         uint32_t channels, uint32_t channelStride)
    : config(cfg), label(name), size(capacity), mask((capacity & (capacity - 1)) == 0 ? capacity - 1 : 0), channelCount(channels),
      stride(channelStride == 0 ? capacity : channelStride),
      samples(static_cast<size_t>(channelStride == 0 ? capacity : channelStride) * channels) {}

uint32_t SlidingWindowBuffer::available() const {
    const uint64_t w = writeCounter.load(std::memory_order_acquire);
    const uint64_t r = readCounter.load(std::memory_order_acquire);
    // The counters are loaded one after the other and may not match. A read counter at or past the
    // write counter counts as empty, and a difference above the capacity is cut to it.
    return r >= w ? 0 : static_cast<uint32_t>(std::min<uint64_t>(w - r, size));
}

void SlidingWindowBuffer::copyIn(const float* source, uint32_t slot, uint32_t count, size_t sourceStride) {
    // With size 8, slot 6 and count 5, two samples go to slots 6 and 7 and three to slots 0 to 2.
    const uint32_t first = std::min(count, size - slot);
    for (uint32_t c = 0; c < channelCount; ++c) {
        float* base = samples.data() + static_cast<size_t>(c) * stride;
        const float* src = source + c * sourceStride;
        std::memcpy(base + slot, src, first * sizeof(float));
        std::memcpy(base, src + first, (count - first) * sizeof(float));
    }
}

uint32_t SlidingWindowBuffer::write(const float* source, uint32_t count, size_t sourceStride) {
    if (count == 0) {
        return 0;
    }
    const uint32_t n = std::min(count, freeSlots());
    const uint64_t w = writeCounter.load(std::memory_order_relaxed);
    if (n > 0) {
        copyIn(source, slotOf(w), n, sourceStride);
        writeCounter.store(w + n, std::memory_order_release);
    }
    if (n < count && config != nullptr) {
        config->logger().log(1, SonmarixLogger::kError, "Buffer too full: cannot write {:d} samples @ {} (writing {})",
                             count, label, n);
    }
    return n;
}

bool SlidingWindowBuffer::writeOverlapAdd(const float* frame, uint32_t length, uint32_t advance) {
    // The whole frame must fit, not just `advance`, because its tail also occupies slots past the
    // new write counter.
    if (static_cast<uint64_t>(available()) + length > size) {
        if (config != nullptr) {
            config->logger().log(1, SonmarixLogger::kError,
                                 "Buffer too full: cannot write {:d} samples in sliding window @ {}", length, label);
        }
        return false;
    }
    const uint64_t w = writeCounter.load(std::memory_order_relaxed);
    float* base = samples.data();
    // Needs advance <= length. For length 1,024 and advance 256, 768 samples are added and 256
    // copied; only the first 256 become readable. Only channel 0 is touched.
    const uint32_t overlap = length - advance;
    const uint32_t slot = slotOf(w);
    // Two contiguous pieces: up to the end of the ring, then from slot 0.
    const uint32_t first = std::min(length, size - slot);
    for (uint32_t i = 0; i < length; ++i) {
        float& target = i < first ? base[slot + i] : base[i - first];
        target = i < overlap ? target + frame[i] : frame[i];
    }
    writeCounter.store(w + advance, std::memory_order_release);
    return true;
}

uint32_t SlidingWindowBuffer::read(float* destination, uint32_t count, uint32_t slide, size_t destinationStride) {
    if (count == 0) {
        return 0;
    }
    const uint32_t n = std::min(count, available());
    const uint64_t r = readCounter.load(std::memory_order_relaxed);
    const uint32_t slot = slotOf(r);
    const uint32_t first = std::min(n, size - slot);
    for (uint32_t c = 0; c < channelCount; ++c) {
        const float* base = samples.data() + static_cast<size_t>(c) * stride;
        float* dst = destination + c * destinationStride;
        std::memcpy(dst, base + slot, first * sizeof(float));
        std::memcpy(dst + first, base, (n - first) * sizeof(float));
        std::fill(dst + n, dst + count, 0.0f);
    }
    if (n < count && config != nullptr) {
        config->logger().log(1, SonmarixLogger::kError,
                             "Buffer empty, but {:d} samples requested @ {} (reading {} instead, sliding size {})",
                             count, label, n, slide);
    }
    // A slide below count leaves samples for the next read: count 1,024 with slide 256 shows 768
    // of them again. Limiting it to n keeps the read counter from passing the write counter.
    readCounter.store(r + std::min(n, slide), std::memory_order_release);
    return n;
}

void SlidingWindowBuffer::empty() {
    // In the opposite order, an available() between the two stores would report old samples as
    // unread.
    writeCounter.store(0, std::memory_order_release);
    readCounter.store(0, std::memory_order_release);
}

void SlidingWindowBuffer::clearAhead(uint32_t count) {
    // The counter stays put. After empty() this removes old samples that the next overlap-add
    // would otherwise mix in; a count above freeSlots() would reach unread samples.
    const uint64_t w = writeCounter.load(std::memory_order_relaxed);
    const uint32_t slot = slotOf(w);
    const uint32_t n = std::min(count, size);
    const uint32_t first = std::min(n, size - slot);
    for (uint32_t c = 0; c < channelCount; ++c) {
        float* base = samples.data() + static_cast<size_t>(c) * stride;
        std::fill(base + slot, base + slot + first, 0.0f);
        std::fill(base, base + (n - first), 0.0f);
    }
}

}  // namespace mpx
