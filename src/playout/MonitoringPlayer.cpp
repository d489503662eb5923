/*
 * Turns multiplex blocks into stereo frames and queues them in a ring for another thread: write
 * feeds and drains the demodulator and raises writeCount, take empties entries and raises
 * readCount. The counters are reduced modulo the capacity only when an entry is addressed, so both
 * sides must use the same capacity to meet at the same entry. Neither side waits for the other;
 * fill gives the distance between them.
 */
#include "playout/MonitoringPlayer.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "log/SonmarixInstanceConfig.h"

namespace {

struct StereoPair {
    float left;
    float right;
};
// std::bit_cast needs equal sizes; all-zero bits read back as two 0.0f, so storing 0 in an entry
// means silence.
static_assert(sizeof(StereoPair) == sizeof(uint64_t));

}  // namespace

MonitoringPlayer::MonitoringPlayer(SonmarixInstanceConfig* cfg, uint32_t streamRate)
    : config(cfg), rate(streamRate), mpxd(std::make_unique<mpx::MPXD>(cfg)), frames(kFramesPerPass),
      // Value-initialised: the second of silence the reader starts on, and every slot it may reach before
      // the writer does, reads as (0, 0). Touching it all here also keeps page faults off the callback.
      outputRing(new std::atomic<uint64_t>[kRingEntries]()) {
    for (uint32_t i = 0; i < kFramesPerPass; ++i) {
        frames[i] = mpx::MPXDFrame{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    }
    mpxd->setSampleRate(static_cast<uint32_t>(config->runtime.mpxRate.load(std::memory_order_relaxed)));
}

MonitoringPlayer::~MonitoringPlayer() = default;

uint64_t MonitoringPlayer::pack(float left, float right) { return std::bit_cast<uint64_t>(StereoPair{left, right}); }

uint32_t MonitoringPlayer::ringCapacity(float delaySeconds, uint32_t streamRate) {
    const float product = (2.0f * delaySeconds) * static_cast<float>(streamRate);
    // Negated so that NaN lands here with zero and negative delays; at least 1 keeps the modulo by
    // the capacity defined.
    if (!(product >= 1.0f)) {
        return 1;
    }
    // Tested before the cast, as converting a float beyond uint32_t's range is undefined. 2 s at
    // 192000 gives 768000; 10 s would give 3840000 and is cut.
    if (product >= static_cast<float>(kRingEntries)) {
        return kRingEntries;
    }
    return static_cast<uint32_t>(product);
}

uint32_t MonitoringPlayer::ringCapacity() const {
    return ringCapacity(config->settings.outputDelaySeconds.load(std::memory_order_relaxed), rate);
}

void MonitoringPlayer::write(const float* mpx, uint32_t n, bool resync) {
    mpx::MPXD& d = *mpxd;
    d.inputBuffer.write(mpx, n);
    const uint32_t capacity = ringCapacity();
    const int32_t setting = config->settings.deemphasis.load(std::memory_order_relaxed);
    const int32_t mode = (setting == 1 || setting == 2) ? setting : 0;
    if (resync) {
        writeCount.store(readCount.load(std::memory_order_acquire) + capacity / 2, std::memory_order_release);
    }
    if (mode != lastDeemphasisMode) {
        lastDeemphasisMode = mode;
        d.setDeemphasis(mode);
    }
    for (;;) {
        const uint32_t c = d.pullFrames(frames.data(), kFramesPerPass);
        if (c == 0) {
            break;
        }
        const uint64_t w = writeCount.load(std::memory_order_relaxed);
        for (uint32_t i = 0; i < c; ++i) {
            place(w + i, frames[i].left, frames[i].right, capacity);
        }
        // Raised after the frames are stored: the release pairs with the acquire in fill, so a
        // reader that sees this count sees them too.
        writeCount.store(w + c, std::memory_order_release);
    }
}

void MonitoringPlayer::place(uint64_t position, float left, float right, uint32_t capacity) {
    outputRing[position % capacity].store(pack(left, right), std::memory_order_relaxed);
}

uint32_t MonitoringPlayer::fill() const {
    const uint64_t w = writeCount.load(std::memory_order_acquire);
    const uint64_t r = readCount.load(std::memory_order_relaxed);
    // Wraps instead of going negative: 100 written and 150 read gives 4294967246.
    return static_cast<uint32_t>(w) - static_cast<uint32_t>(r);
}

void MonitoringPlayer::take(float* stereo, uint32_t count, uint32_t capacity) {
    const uint64_t r = readCount.load(std::memory_order_relaxed);
    for (uint32_t k = 0; k < count; ++k) {
        std::atomic<uint64_t>& entry = outputRing[(r + k) % capacity];
        const uint64_t v = entry.load(std::memory_order_relaxed);
        // If the writer stalls, a later lap finds silence here, not this frame again.
        entry.store(0, std::memory_order_relaxed);
        const StereoPair p = std::bit_cast<StereoPair>(v);
        stereo[2 * k] = p.left;
        stereo[2 * k + 1] = p.right;
    }
    readCount.store(r + count, std::memory_order_release);
}
