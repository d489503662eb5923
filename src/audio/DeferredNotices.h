#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "log/Format.h"

class NotificationRing;

// Notifications made on the sound-card callback: the notification ring takes a lock, so the callback
// only formats into a fixed slot here, and a thread off the callback path (the stream's supervisor, at
// every pass) posts them. One writer, one reader; when all slots are taken the newest is dropped, except
// that a notification that replaces its own kind (a state such as "GPS lock" / "No GPS lock") is never
// lost: its latest text is kept beside the queue and posted after it, so a state change made while the
// queue was full still reaches the list.
class DeferredNotices {
public:
    static constexpr int kSlots = 16;
    static constexpr int kTextSize = 1024;
    // Distinct replace ids whose latest state is kept beside the queue.
    static constexpr int kStates = 4;

    // On the callback: formats the message (without the date prefix, which the post adds). False when the
    // queue was full: a message without a replace id is then lost, one with a replace id is kept as the
    // latest state of that id.
    template <typename... Args>
    bool defer(int32_t kind, int32_t id, int32_t replaceId, fmt::format_string<Args...> format, const Args&... values) {
        const uint32_t w = writeCount.load(std::memory_order_relaxed);
        const bool full = w - readCount.load(std::memory_order_acquire) >= kSlots;
        State* state = replaceId != 0 ? stateFor(replaceId) : nullptr;
        if (full && state == nullptr) {
            return false;
        }
        Slot& slot = full ? state->buffers[state->writerBuffer] : slots[w % kSlots];
        const auto result = fmt::vformat_to_n(slot.text, kTextSize - 1, format, fmt::make_format_args(values...));
        slot.text[result.size < kTextSize - 1 ? result.size : kTextSize - 1] = '\0';
        slot.kind = kind;
        slot.id = id;
        slot.replaceId = replaceId;
        if (full) {
            slot.pending = true;
            slot.position = w;
            state->writerBuffer =
                state->shared.exchange(state->writerBuffer | State::kFresh, std::memory_order_acq_rel) & ~State::kFresh;
            return false;
        }
        writeCount.store(w + 1, std::memory_order_release);
        return true;
    }

    // Off the callback: posts every waiting message, oldest first (addOrReplace when it has a replace id);
    // a state that a full queue kept goes between the messages queued before and after it.
    void postPending(NotificationRing& ring);

private:
    struct Slot {
        int32_t kind = 0;
        int32_t id = 0;
        int32_t replaceId = 0;
        // Only for a kept state: it still has to be posted, after the queued messages before position.
        bool pending = false;
        uint32_t position = 0;
        char text[kTextSize] = {};
    };

    // A triple buffer: the writer fills its own buffer and swaps it with the shared one, the reader swaps
    // the shared one with its own when it is marked new. Neither ever waits for the other.
    struct State {
        static constexpr uint32_t kFresh = 4;
        std::atomic<int32_t> key{0};
        Slot buffers[3];
        std::atomic<uint32_t> shared{1};
        uint32_t writerBuffer = 0;  // writer only
        uint32_t readerBuffer = 2;  // reader only
        // Reader only: one past the queue position of the last queued message of this id it posted.
        uint32_t postedUpTo = 0;
        bool posted = false;
    };

    // The writer's state for a replace id, claimed on first use; null when every state is taken.
    State* stateFor(int32_t replaceId) {
        for (State& state : states) {
            const int32_t key = state.key.load(std::memory_order_relaxed);
            if (key == replaceId) {
                return &state;
            }
            if (key == 0) {
                state.key.store(replaceId, std::memory_order_relaxed);
                return &state;
            }
        }
        return nullptr;
    }

    // Posts the queued messages up to (not including) position.
    void postQueued(NotificationRing& ring, uint32_t position);

    Slot slots[kSlots];
    std::atomic<uint32_t> writeCount{0};
    std::atomic<uint32_t> readCount{0};
    State states[kStates];
};
