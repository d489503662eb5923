#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/container/static_vector.hpp>

#include "codec/RdsSection.h"
#include "net/Timestamp.h"

// The hand-over between the packet-processing thread, which decodes packets, and the playout thread:
// a 15 s ring of five float planes at the multiplex rate, addressed by stream timestamp, and a queue of
// one record per decoded block, earliest on top.

inline constexpr uint32_t kMpxPlaneCount = 5;           // channel 1, channel 2, quadrature, step 1, step 2
inline constexpr uint32_t kMpxRingSize = 2'880'000;     // 15 s at 192 kHz
inline constexpr std::size_t kMpxPlaneStride = 2'880'032;  // ring plus 32 spare entries; 64-byte multiple
inline constexpr std::size_t kBlockQueueCapacity = 1411;

// Five planes of kMpxPlaneStride floats, 64-byte aligned, plus the count in use. About 57.6 MB: allocate
// it with std::make_unique; the planes are not cleared.
struct alignas(64) MpxPlaneBlock {
    float* plane(uint32_t p) { return samples + static_cast<std::size_t>(p) * kMpxPlaneStride; }
    const float* plane(uint32_t p) const { return samples + static_cast<std::size_t>(p) * kMpxPlaneStride; }

    float samples[kMpxPlaneCount * kMpxPlaneStride];
    uint32_t size = kMpxRingSize;

    static void* operator new(std::size_t bytes) { return ::operator new(bytes, std::align_val_t{64}); }
    static void operator delete(void* block) noexcept { ::operator delete(block, std::align_val_t{64}); }
};

// One decoded block: which span of the ring holds it and the packet's side information.
struct DecodedBlockInfo {
    Timestamp timestamp = 0;     // ring position of the first entry (mod kMpxRingSize)
    uint32_t sampleCount = 0;    // ring entries of the block (5 x values per channel)
    RdsSection rds;
    float rdsGain = 0.0f;
    float pilotPhase = 0.0f;     // pilot phase in turns at endTimestamp, where the tracker compares it
    Timestamp endTimestamp = 0;  // timestamp + packet duration, cut to 32 bits
    bool flag1 = false;
    uint64_t receiveTime = 0;
    bool recovered = false;
    float gain = 1.0f;
};

// Whether block a is later than block b on the 32-bit timestamp circle (the queue's order).
bool isLaterBlock(const DecodedBlockInfo& a, const DecodedBlockInfo& b);

class DecodedMpxBuffer {
public:
    DecodedMpxBuffer();
    DecodedMpxBuffer(const DecodedMpxBuffer&) = delete;
    DecodedMpxBuffer& operator=(const DecodedMpxBuffer&) = delete;

    // --- Writer (packet-processing thread) ---
    // Writes count values per plane, each followed by decim - 1 zeros, at timestamp mod ring size with
    // wrap-around, without a lock once the queued records of that span are dropped. values[p] points to
    // plane p's count values.
    void writeBlock(Timestamp timestamp, const std::array<const float*, kMpxPlaneCount>& values, uint32_t count,
                    uint32_t decim);
    // Queues the record of a block written before; false when the queue is full (the caller logs).
    bool pushRecord(const DecodedBlockInfo& info);

    // --- Reader (playout thread) ---
    // The top record's timestamp; false when the queue is empty.
    bool peekTimestamp(Timestamp& timestamp);
    // Takes the top record and copies min(maxCount, sampleCount) entries of each plane of its span into
    // destination planes (each at least maxCount floats, plane p at destination[p]); false when empty.
    bool takeBlock(DecodedBlockInfo& info, const std::array<float*, kMpxPlaneCount>& destination, uint32_t maxCount);
    // Empties the queue; the ring is not touched.
    void clearQueue();
    std::size_t queuedCount();

    // Direct access for the reader that holds blockMutex, and for tests.
    MpxPlaneBlock& ring() { return *planes; }
    std::recursive_mutex& mutex() { return blockMutex; }

private:
    void dropRecordsUnder(uint64_t start, uint64_t count);

    std::unique_ptr<MpxPlaneBlock> planes;
    boost::container::static_vector<DecodedBlockInfo, kBlockQueueCapacity> blockQueue;
    std::recursive_mutex blockMutex;
};
