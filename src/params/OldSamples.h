#pragma once

#include <atomic>
#include <cstdint>

#include "params/Param.h"

// A history of the regenerated signal, as the display parameters see it. The signal side writes the
// ring and the positions; the web server's threads read them while the signal keeps running, so every
// field that both sides touch is an atomic 32-bit value (relaxed order: each value is used on its own).
//
// Only the part the displays read lives here; the ring storage and its growth belong to the signal side,
// which fills these fields after every block it appends.
struct OldSamples {
    OldSamples() {
        for (auto& pos : clientPos) {
            pos.store(0, std::memory_order_relaxed);
        }
        for (auto& advance : clientAdvance) {
            advance.store(-1, std::memory_order_relaxed);
        }
    }

    OldSamples(const OldSamples&) = delete;
    OldSamples& operator=(const OldSamples&) = delete;

    // Samples in the ring.
    std::atomic<int32_t> historySize{0};
    // Samples per second.
    std::atomic<float> rate{0.0f};
    // Per client slot: the ring index of the newest sample captured for that slot.
    std::atomic<int32_t> clientPos[ClientSlot::kCount];
    // Per client slot: the samples captured since the slot's reader last took the count (-1 before the
    // first capture). The reader takes it by exchanging it with 0.
    std::atomic<int32_t> clientAdvance[ClientSlot::kCount];
    // History the displays keep back beyond what they show, in units of 65,536 samples.
    std::atomic<int32_t> historyMultiplier{0};
    // The longest history any display has asked for, in samples; readers only ever raise it.
    std::atomic<int32_t> requestedLength{0};
};

// The distance from ring index `from` forward to ring index `to` in a ring of `size` samples.
inline int32_t ringDistance(int32_t to, int32_t from, int32_t size) {
    const int32_t d = to - from;
    return d < 0 ? d + size : d;
}
