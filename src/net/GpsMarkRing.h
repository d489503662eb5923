#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "net/Timestamp.h"

// One GPS time mark of the stream: the stream sample at stamp + offset begins GPS second `second` of the
// day.
struct StreamGpsMark {
    uint32_t second = 0;
    Timestamp stamp = 0;
    double offset = 0.0;
    bool valid = false;
};

// The stream's last ten GPS marks. The packet-processing thread writes (store); the GPS-synchronised
// output reads and retires them on the sound-card callback. Neither side locks: every record is guarded by
// a sequence word (odd while it is being written), so a reader never takes a half-written mark, and the
// indices are published with release stores.
class GpsMarkRing {
public:
    static constexpr uint32_t kSize = 10;

    // Writer: the record at markWriteIndex becomes {second, stamp, offset, valid}, whatever it held.
    void store(uint32_t second, Timestamp stamp, double offset);

    // Reader: a consistent copy of record i (0 ... 9). A record being rewritten at the moment reads as
    // invalid.
    StreamGpsMark read(uint32_t i) const;
    // Reader: clears the valid flag of record i unless the writer has replaced it since `seen` was read.
    void retire(uint32_t i, const StreamGpsMark& seen);

    uint32_t latestMarkSecond() const { return latestSecond.load(std::memory_order_acquire); }
    uint32_t writeIndex() const { return markWriteIndex.load(std::memory_order_acquire); }
    // How many marks were stored since construction (wrapping): a change tells the reader that the stream
    // carries GPS time, whether or not its own GPS seconds have reached a mark.
    uint32_t storedCount() const { return stored.load(std::memory_order_acquire); }

    // Owned by the reader.
    uint32_t markReadIndex = 0;

private:
    struct Slot {
        std::atomic<uint32_t> sequence{0};
        std::atomic<uint32_t> second{0};
        std::atomic<uint64_t> stamp{0};
        std::atomic<double> offset{0.0};
        std::atomic<bool> valid{false};
    };

    std::array<Slot, kSize> slots{};
    std::atomic<uint32_t> markWriteIndex{0};
    std::atomic<uint32_t> latestSecond{0};
    std::atomic<uint32_t> stored{0};
};
