#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

class NotificationRing;

// Notifications made on the sound-card callback: the notification ring takes a lock, so the callback
// only formats into a fixed slot here, and a thread off the callback path (the stream's supervisor, at
// every pass) posts them. One writer, one reader; when all slots are taken the newest is dropped.
class DeferredNotices {
public:
    static constexpr int kSlots = 16;
    static constexpr int kTextSize = 1024;

    // On the callback: formats the message (without the date prefix, which the post adds).
    template <typename... Args>
    bool defer(int32_t kind, int32_t id, int32_t replaceId, fmt::format_string<Args...> format, const Args&... values) {
        const uint32_t w = writeCount.load(std::memory_order_relaxed);
        if (w - readCount.load(std::memory_order_acquire) >= kSlots) {
            return false;
        }
        Slot& slot = slots[w % kSlots];
        const auto result = fmt::vformat_to_n(slot.text, kTextSize - 1, format, fmt::make_format_args(values...));
        slot.text[result.size < kTextSize - 1 ? result.size : kTextSize - 1] = '\0';
        slot.kind = kind;
        slot.id = id;
        slot.replaceId = replaceId;
        writeCount.store(w + 1, std::memory_order_release);
        return true;
    }

    // Off the callback: posts every waiting message, oldest first (addOrReplace when it has a replace id).
    void postPending(NotificationRing& ring);

private:
    struct Slot {
        int32_t kind = 0;
        int32_t id = 0;
        int32_t replaceId = 0;
        char text[kTextSize] = {};
    };

    Slot slots[kSlots];
    std::atomic<uint32_t> writeCount{0};
    std::atomic<uint32_t> readCount{0};
};
