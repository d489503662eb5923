#include "codec/DecodedMpxBuffer.h"

#include <algorithm>

namespace {

constexpr uint64_t kNearLimit = kMpxRingSize;                           // 2,880,000
constexpr uint64_t kWrapLimit = kTimestampModulus - kMpxRingSize;       // 4,292,087,296

// std heap functions build a max-heap for "less"; the earliest block must be on top, so "less" means
// "later".
struct LaterFirst {
    bool operator()(const DecodedBlockInfo& a, const DecodedBlockInfo& b) const { return isLaterBlock(a, b); }
};

}  // namespace

bool isLaterBlock(const DecodedBlockInfo& a, const DecodedBlockInfo& b) {
    const uint64_t A = a.timestamp;
    const uint64_t B = b.timestamp;
    const uint64_t d = ((A & kTimestampMask) - (B & kTimestampMask)) & kTimestampMask;
    if (d >= kNearLimit + 1 && d <= kWrapLimit - 1) {
        return A > B;
    }
    if (A <= kNearLimit && B >= kWrapLimit) {
        return true;
    }
    if (A >= kWrapLimit && B <= kNearLimit) {
        return false;
    }
    return A > B;
}

DecodedMpxBuffer::DecodedMpxBuffer() : planes(new MpxPlaneBlock) { planes->size = kMpxRingSize; }

void DecodedMpxBuffer::writeBlock(Timestamp timestamp, const std::array<const float*, kMpxPlaneCount>& values,
                                  uint32_t count, uint32_t decim) {
    const uint64_t ringSize = planes->size;
    const uint64_t outCount = static_cast<uint64_t>(count) * decim;
    const uint64_t start = timestamp % ringSize;
    const uint64_t first = std::min(ringSize - start, outCount);
    dropRecordsUnder(start, outCount);
    for (uint32_t p = 0; p < kMpxPlaneCount; ++p) {
        float* ring = planes->plane(p);
        // The span is zeroed in its two pieces, then every decim-th entry takes its value.
        std::fill(ring + start, ring + start + first, 0.0f);
        std::fill(ring, ring + (outCount - first), 0.0f);
        const float* v = values[p];
        uint64_t position = start;
        for (uint32_t k = 0; k < count; ++k) {
            ring[position] = v[k];
            position += decim;
            if (position >= ringSize) {
                position -= ringSize;
            }
        }
    }
}

// A reader that fell a whole ring behind the writer still has records of the span about to be written:
// they go first, under the reader's lock, so that the reader never copies entries while they are written
// and never plays the newer audio under an older block's timestamp. It finds the gap they leave as it
// finds a lost packet's.
void DecodedMpxBuffer::dropRecordsUnder(uint64_t start, uint64_t count) {
    std::lock_guard<std::recursive_mutex> lock(blockMutex);
    const uint64_t ringSize = planes->size;
    const auto overwritten = [&](const DecodedBlockInfo& record) {
        const uint64_t at = record.timestamp % ringSize;
        return (at + ringSize - start) % ringSize < count || (start + ringSize - at) % ringSize < record.sampleCount;
    };
    const auto kept = std::remove_if(blockQueue.begin(), blockQueue.end(), overwritten);
    if (kept != blockQueue.end()) {
        blockQueue.erase(kept, blockQueue.end());
        std::make_heap(blockQueue.begin(), blockQueue.end(), LaterFirst{});
    }
}

bool DecodedMpxBuffer::pushRecord(const DecodedBlockInfo& info) {
    std::lock_guard<std::recursive_mutex> lock(blockMutex);
    if (blockQueue.size() >= kBlockQueueCapacity) {
        return false;
    }
    blockQueue.push_back(info);
    std::push_heap(blockQueue.begin(), blockQueue.end(), LaterFirst{});
    return true;
}

bool DecodedMpxBuffer::peekTimestamp(Timestamp& timestamp) {
    std::lock_guard<std::recursive_mutex> lock(blockMutex);
    if (blockQueue.empty()) {
        return false;
    }
    timestamp = blockQueue.front().timestamp;
    return true;
}

bool DecodedMpxBuffer::takeBlock(DecodedBlockInfo& info, const std::array<float*, kMpxPlaneCount>& destination,
                                 uint32_t maxCount) {
    std::lock_guard<std::recursive_mutex> lock(blockMutex);
    if (blockQueue.empty()) {
        return false;
    }
    info = blockQueue.front();
    const uint64_t ringSize = planes->size;
    const uint64_t count = std::min(maxCount, info.sampleCount);
    const uint64_t start = info.timestamp % ringSize;
    const uint64_t first = std::min(ringSize - start, count);
    for (uint32_t p = 0; p < kMpxPlaneCount; ++p) {
        const float* ring = planes->plane(p);
        std::copy(ring + start, ring + start + first, destination[p]);
        std::copy(ring, ring + (count - first), destination[p] + first);
    }
    std::pop_heap(blockQueue.begin(), blockQueue.end(), LaterFirst{});
    blockQueue.pop_back();
    return true;
}

void DecodedMpxBuffer::clearQueue() {
    std::lock_guard<std::recursive_mutex> lock(blockMutex);
    blockQueue.clear();
}

std::size_t DecodedMpxBuffer::queuedCount() {
    std::lock_guard<std::recursive_mutex> lock(blockMutex);
    return blockQueue.size();
}
