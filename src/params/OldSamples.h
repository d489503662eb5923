#pragma once

#include <atomic>
#include <cstdint>

#include "params/Param.h"

struct OldSamples;

// What keeps the ring behind a history: prepares a larger ring when a display asked for one and puts it in
// place once nobody reads the old one. It runs on the readers' side (web server threads), never on the
// sound-card callback.
class HistoryKeeper {
public:
    virtual ~HistoryKeeper() = default;
    virtual void maintainHistory(OldSamples& history) = 0;
};

// A history of the regenerated signal, as the display parameters see it. The signal side writes the
// ring and the positions; the web server's threads read them while the signal keeps running, so every
// field that both sides touch is atomic. Counts are relaxed; the ring, the positions and the sample count
// are published with release order after the samples they cover were written, and readers load them with
// acquire order, so a reader sees every sample behind a position it loaded.
//
// Readers never wait for the writer: a read registers in the slot's reader count and is skipped while the
// ring is being replaced; the replacement (the keeper) backs off while any reader is registered.
struct OldSamples {
    OldSamples() {
        for (auto& pos : clientPos) {
            pos.store(0, std::memory_order_relaxed);
        }
        for (auto& advance : clientAdvance) {
            advance.store(-1, std::memory_order_relaxed);
        }
        for (auto& count : readerCount) {
            count.store(0, std::memory_order_relaxed);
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

    // --- the ring as readers see it ---

    // The samples (16-bit full scale is 32,768); at least historySize of them. Null until a writer exists.
    std::atomic<const float*> ring{nullptr};
    // Samples appended since the history was made, modulo 2^32.
    std::atomic<uint32_t> samplesWritten{0};
    // The keeper of the ring; null when nothing can grow it.
    std::atomic<HistoryKeeper*> keeper{nullptr};
    // Set while nothing is being played into the history (its sound card is closed or lost): the samples
    // in the ring are then the last ones played, no picture of the output as it is now.
    std::atomic<bool> nothingPlayed{false};

    // --- reader protocol ---

    // Reads in progress per client slot.
    std::atomic<int32_t> readerCount[ClientSlot::kCount];
    // Set while the keeper replaces the ring.
    std::atomic<bool> beingReplaced{false};

    // Registers a read for slot; false (and nothing registered) while the ring is being replaced.
    bool beginRead(int slot) {
        readerCount[slot].fetch_add(1, std::memory_order_seq_cst);
        if (beingReplaced.load(std::memory_order_seq_cst)) {
            readerCount[slot].fetch_sub(1, std::memory_order_release);
            return false;
        }
        return true;
    }
    void endRead(int slot) { readerCount[slot].fetch_sub(1, std::memory_order_release); }

    // The keeper's side: true when the replacement may go ahead (then endReplace must follow); false when a
    // reader is registered, and the keeper tries again later.
    bool beginReplace() {
        beingReplaced.store(true, std::memory_order_seq_cst);
        for (const auto& count : readerCount) {
            if (count.load(std::memory_order_seq_cst) != 0) {
                beingReplaced.store(false, std::memory_order_release);
                return false;
            }
        }
        return true;
    }
    void endReplace() { beingReplaced.store(false, std::memory_order_release); }

    // After a copy: true when the writer went on so far since samplesWritten read `written` that it may
    // have overwritten a sample `behind` positions before the display position of that moment; the copy is
    // then not to be used. (It takes a reader stalled for most of the ring's length, seconds at most.)
    bool overtaken(uint32_t written, int64_t behind, int32_t capacity) const {
        const uint32_t advance = samplesWritten.load(std::memory_order_acquire) - written;
        return static_cast<int64_t>(advance) > static_cast<int64_t>(capacity) - behind;
    }

    // Lets the keeper grow the ring or put a grown one in place (readers' side only).
    void maintain() {
        if (HistoryKeeper* k = keeper.load(std::memory_order_acquire)) {
            k->maintainHistory(*this);
        }
    }

    // --- per-view display state ---
    // Used only by the web interface's display builders, which run one at a time under the server's mutex.
    struct ViewState {
        int32_t searchPosition = 0;       // where the next trigger search goes on
        float envelope = 0.0f;            // smoothed signal carried between searches
        int32_t windowAge = -1;           // samples the window moved since the last take; -1: no valid age
        int32_t lastWindowPosition = -1;  // window reference position of the previous build
    };
    ViewState views[ClientSlot::kCount];
    // samplesWritten as the previous trigger computation on this history saw it.
    uint32_t lastSeenWritten = 0;
};

// The distance from ring index `from` forward to ring index `to` in a ring of `size` samples.
inline int32_t ringDistance(int32_t to, int32_t from, int32_t size) {
    const int32_t d = to - from;
    return d < 0 ? d + size : d;
}
