#include "audio/DeferredNotices.h"

#include <algorithm>

#include "log/Notification.h"

namespace {

void post(NotificationRing& ring, int32_t kind, int32_t id, int32_t replaceId, const char* text) {
    if (replaceId != 0) {
        postNotificationText(ring, replaceId, kind, id, text);
    } else {
        postNotificationText(ring, kind, id, text);
    }
}

}  // namespace

void DeferredNotices::postQueued(NotificationRing& ring, uint32_t position) {
    uint32_t r = readCount.load(std::memory_order_relaxed);
    while (static_cast<int32_t>(position - r) > 0) {
        const Slot& slot = slots[r % kSlots];
        post(ring, slot.kind, slot.id, slot.replaceId, slot.text);
        if (slot.replaceId != 0) {
            for (State& state : states) {
                if (state.key.load(std::memory_order_relaxed) == slot.replaceId) {
                    state.postedUpTo = r + 1;
                    state.posted = true;
                }
            }
        }
        ++r;
        readCount.store(r, std::memory_order_release);
    }
}

void DeferredNotices::postPending(NotificationRing& ring) {
    // The kept states are taken first: every message queued before one of them is visible by then.
    State* kept[kStates] = {};
    int count = 0;
    for (State& state : states) {
        if ((state.shared.load(std::memory_order_relaxed) & State::kFresh) != 0) {
            state.readerBuffer = state.shared.exchange(state.readerBuffer, std::memory_order_acq_rel) & ~State::kFresh;
        }
        if (state.buffers[state.readerBuffer].pending) {
            kept[count++] = &state;
        }
    }
    auto latest = [](State* state) -> Slot& { return state->buffers[state->readerBuffer]; };
    std::sort(kept, kept + count, [&](State* a, State* b) {
        return static_cast<int32_t>(latest(a).position - latest(b).position) < 0;
    });
    for (int i = 0; i < count; ++i) {
        Slot& slot = latest(kept[i]);
        postQueued(ring, slot.position);
        // A message of the same id queued after the state was kept may have been posted by an earlier
        // pass: the state is older than it then.
        if (!kept[i]->posted || static_cast<int32_t>(kept[i]->postedUpTo - slot.position) <= 0) {
            post(ring, slot.kind, slot.id, slot.replaceId, slot.text);
        }
        slot.pending = false;
    }
    postQueued(ring, writeCount.load(std::memory_order_acquire));
}
