#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "mpx/AlignedArray.h"
#include "mpx/MPXD.h"

class SonmarixInstanceConfig;

// The demodulated monitor output: runs the monitor demodulator on the playout thread and keeps a ring of
// demodulated stereo frames that the monitor sound card's callback consumes on its own thread.
//
// The ring is single-producer single-consumer without a lock. Each entry is one 64-bit atomic holding the
// (left, right) pair, so that the writer's deliberate overwriting of entries not yet played (it never
// looks at the reader) and the reader's clearing of what it took stay well-defined. Both counters only
// grow, except that a resynchronisation sets the write count anew.
class MonitoringPlayer {
public:
    static constexpr uint32_t kRingEntries = 2880000;  // 15 s at 192 kHz
    static constexpr uint32_t kFramesPerPass = 4096;
    // The reader starts one second (at 192 kHz) behind the writer, on silence.
    static constexpr uint64_t kInitialWriteCount = 192000;

    // streamRate: the monitor stream's sample rate (the multiplex rate). Builds the demodulator and designs
    // it for the configured multiplex rate.
    MonitoringPlayer(SonmarixInstanceConfig* config, uint32_t streamRate);
    ~MonitoringPlayer();
    MonitoringPlayer(const MonitoringPlayer&) = delete;
    MonitoringPlayer& operator=(const MonitoringPlayer&) = delete;

    // Playout thread: hands n multiplex samples (at most 4,096) to the demodulator and moves every finished
    // stereo frame into the ring. resync: the first block after a modulator reset; the reader is then put
    // half a ring (the playout delay) behind the writer.
    void write(const float* mpx, uint32_t n, bool resync);

    // Usable ring size for a playout delay and a rate: 2 × delay × rate in single precision, truncated,
    // limited to 1 … 2,880,000 (a delay that is not a number counts as the smallest).
    static uint32_t ringCapacity(float delaySeconds, uint32_t rate);
    uint32_t ringCapacity() const;

    // Stores one stereo frame at ring position (counter value) `position`, modulo `capacity`. Used by write;
    // the write count is the caller's to raise afterwards.
    void place(uint64_t position, float left, float right, uint32_t capacity);

    // Callback thread. The fill as the low 32 bits of write minus read count.
    uint32_t fill() const;
    // Copies `count` frames from the read position on (modulo `capacity`) into `stereo` as interleaved
    // left, right floats, clears each taken entry to silence and advances the read count.
    void take(float* stereo, uint32_t count, uint32_t capacity);

    uint32_t streamRate() const { return rate; }
    mpx::MPXD& demodulator() { return *mpxd; }

    std::atomic<uint64_t> readCount{0};
    std::atomic<uint64_t> writeCount{kInitialWriteCount};

private:
    static uint64_t pack(float left, float right);

    SonmarixInstanceConfig* config;
    uint32_t rate;
    std::unique_ptr<mpx::MPXD> mpxd;
    mpx::AlignedArray<mpx::MPXDFrame> frames;
    std::unique_ptr<std::atomic<uint64_t>[]> outputRing;
    int32_t lastDeemphasisMode = 0;
};
