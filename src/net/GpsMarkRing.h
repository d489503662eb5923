#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "log/SonmarixInstanceConfig.h"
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
    // The stream carries GPS time while a mark comes within this much stream time (two seconds, the age
    // at which the output takes a mark as too old).
    static constexpr uint64_t kMarkAgeSamples = 2 * 192000;
    // A step of the stream's timestamps larger than this is a jump (the encoder restarted, another stream
    // is followed), not stream time that passed.
    static constexpr uint64_t kJumpSamples = 192000;

    // Writer: every packet taken from the stream, before its mark is stored when it carries one. The
    // stream time the packets cover since the last mark says whether the stream carries GPS time.
    void notePacket(Timestamp stamp);
    // Writer: the record at markWriteIndex becomes {second, stamp, offset, valid}, whatever it held.
    void store(uint32_t second, Timestamp stamp, double offset);
    // Where the writer tells what the stream carries (before the receiver starts): by default the ring's
    // own record.
    void publishTo(StreamGpsTime* record) { published = record != nullptr ? record : &own; }
    const StreamGpsTime& streamTime() const { return *published; }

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
    // The writer's: the latest stream place taken, and the stream time since the last mark.
    Timestamp lastStamp = 0;
    bool stampSeen = false;
    bool markSeen = false;
    uint64_t samplesSinceMark = 0;
    StreamGpsTime own;
    StreamGpsTime* published = &own;
};
