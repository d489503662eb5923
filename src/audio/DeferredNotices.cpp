#include "audio/DeferredNotices.h"

#include "log/Notification.h"

void DeferredNotices::postPending(NotificationRing& ring) {
    uint32_t r = readCount.load(std::memory_order_relaxed);
    while (r != writeCount.load(std::memory_order_acquire)) {
        const Slot& slot = slots[r % kSlots];
        if (slot.replaceId != 0) {
            postNotificationText(ring, slot.replaceId, slot.kind, slot.id, slot.text);
        } else {
            postNotificationText(ring, slot.kind, slot.id, slot.text);
        }
        ++r;
        readCount.store(r, std::memory_order_release);
    }
}
