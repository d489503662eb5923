#include "params/PErrorList.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>

namespace {

// Writes v as two bytes, high byte first.
void putWord(uint8_t* out, int* pos, uint32_t v) {
    out[*pos] = static_cast<uint8_t>((v >> 8) & 0xFF);
    out[*pos + 1] = static_cast<uint8_t>(v & 0xFF);
    *pos += 2;
}

// Whether a posted text repeats a slot's text but for its time prefix (both must have one), over the
// characters the slot keeps.
bool sameBody(const char* slotText, const char* text, size_t kept) {
    const char* body = notificationBody(text);
    const char* slotBody = notificationBody(slotText);
    const size_t prefix = static_cast<size_t>(std::max(body - text, slotBody - slotText));
    return body != text && slotBody != slotText && std::strncmp(slotBody, body, kept - prefix) == 0;
}

}  // namespace

// --- PArduneKoekError ---

PArduneKoekError::PArduneKoekError(ApplicationRoot* owner, char* clientText, int id)
    : Param(owner, clientText, id, ParamKind::kErrorList, nullptr) {}

void PArduneKoekError::useLock(NotificationRing* r) { ring.store(r); }

std::unique_lock<std::mutex> PArduneKoekError::lockList() {
    NotificationRing* r = ring.load();
    return r != nullptr ? r->lockList() : std::unique_lock<std::mutex>();
}

void PArduneKoekError::fillSlot(int slot, const char* text, int messageId) {
    messageCounts[slot] = 1;
    messageDismissed[slot] = false;
    messageFills[slot] = ++fillCount;
    std::strncpy(messageTexts[slot], text, kMessageTextSize);
    messageIds[slot] = messageId;
    markValueChanged(ClientSlot::kAll);
}

void PArduneKoekError::addMessage(const char* text, int messageId) {
    if (text == nullptr || text[0] == '\0') {
        return;
    }
    // A repeat of a message differs from it only in its time prefix: it counts one more and shows its
    // own, newer time, instead of taking a slot of its own every second until the list is full.
    for (int i = 0; i < kMessageSlots; ++i) {
        if (std::strncmp(messageTexts[i], text, kMessageTextSize) == 0) {
            ++messageCounts[i];
            messageDismissed[i] = false;
            messageFills[i] = ++fillCount;
            markValueChanged(ClientSlot::kAll);
            return;
        }
        if (messageCounts[i] > 0 && sameBody(messageTexts[i], text, kMessageTextSize)) {
            const int32_t count = messageCounts[i];
            fillSlot(i, text, messageId);
            messageCounts[i] = count + 1;
            return;
        }
    }
    // A slot that holds a dismissed report goes last among the free ones, the one filled longest ago
    // first: it remembers the dismissal, and the report, posted again unchanged, would otherwise be back.
    int oldest = 0;
    int dismissed = -1;
    for (int i = 0; i < kMessageSlots; ++i) {
        if (messageCounts[i] == 0 && !messageDismissed[i]) {
            fillSlot(i, text, messageId);
            return;
        }
        if (messageCounts[i] == 0) {
            if (dismissed < 0 || messageFills[i] < messageFills[dismissed]) {
                dismissed = i;
            }
        } else if (messageFills[i] < messageFills[oldest]) {
            oldest = i;
        }
    }
    fillSlot(dismissed >= 0 ? dismissed : oldest, text, messageId);
}

bool PArduneKoekError::showsUnchanged(int replaceId, const char* text, int messageId) const {
    if (text == nullptr) {
        return false;
    }
    for (int i = 0; i < kMessageSlots; ++i) {
        if (messageIds[i] == replaceId) {
            return messageIds[i] == messageId && (messageCounts[i] > 0 || messageDismissed[i]) &&
                   sameBody(messageTexts[i], text, kMessageTextSize);
        }
    }
    return false;
}

bool PArduneKoekError::updateMessage(int replaceId, const char* text, int messageId) {
    if (text == nullptr || text[0] == '\0') {
        return false;
    }
    for (int i = 0; i < kMessageSlots; ++i) {
        if (messageIds[i] != replaceId) {
            continue;
        }
        if (messageIds[i] != messageId || (messageCounts[i] == 0 && !messageDismissed[i])) {
            return false;
        }
        char kept[kMessageTextSize + 1] = {};
        std::memcpy(kept, messageTexts[i], kMessageTextSize);
        char joined[kNotificationTextSize];
        if (!withTimePrefixOf(kept, text, joined, sizeof joined)) {
            return false;
        }
        std::strncpy(messageTexts[i], joined, kMessageTextSize);
        if (messageCounts[i] > 0) {
            markValueChanged(ClientSlot::kAll);
        }
        return true;
    }
    return false;
}

bool PArduneKoekError::replaceMessage(int replaceId, const char* text, int messageId) {
    if (text == nullptr || text[0] == '\0') {
        return false;
    }
    for (int i = 0; i < kMessageSlots; ++i) {
        if (messageIds[i] == replaceId) {
            fillSlot(i, text, messageId);
            return true;
        }
    }
    return false;
}

const uint8_t* PArduneKoekError::encodeMessages(int client, int* length) {
    if (client < 0) {
        if (length != nullptr) {
            *length = 0;
        }
        return nullptr;
    }
    uint8_t* out = encodedLists[ClientSlot::bound(client)];
    auto lock = lockList();
    // The messages go out newest first, and the GUIs list them as they come: once the list has wrapped,
    // slot order put the newest anywhere in the list, often below what a box shows without scrolling.
    // Each entry names its slot, so free slots simply follow.
    std::array<int, kMessageSlots> order{};
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [this](int a, int b) {
        const bool usedA = messageCounts[a] > 0;
        const bool usedB = messageCounts[b] > 0;
        return usedA != usedB ? usedA : usedA && messageFills[a] > messageFills[b];
    });
    int pos = 0;
    bool full = false;
    for (const int i : order) {
        const int32_t count = messageCounts[i];
        // The low 16 bits of the count go out; a used slot whose low bits are 0 would tell the browser
        // that no text follows, so it is written as the largest count instead.
        uint32_t shown = static_cast<uint32_t>(count) & 0xFFFF;
        if (count > 0 && shown == 0) {
            shown = 0xFFFF;
        }
        const size_t textLength = count > 0 ? strnlen(messageTexts[i], kMessageTextSize) : 0;
        const int even = static_cast<int>((textLength + 1) & ~static_cast<size_t>(1));
        const int needed = 4 + (count > 0 ? 2 + even : 0);
        if (pos + needed > kEncodedSize) {
            full = true;
            break;
        }
        putWord(out, &pos, static_cast<uint32_t>(i));
        putWord(out, &pos, shown);
        if (count > 0) {
            putWord(out, &pos, static_cast<uint32_t>(even));
            // For an odd length the last byte is the text's terminator.
            std::memcpy(out + pos, messageTexts[i], static_cast<size_t>(even));
            pos += even;
        }
    }
    if (length != nullptr) {
        *length = full ? 0 : pos;
    }
    return out;
}

void PArduneKoekError::dismissMessage(int index) {
    if (index < -1 || index >= kMessageSlots) {
        return;
    }
    auto lock = lockList();
    bool changed = false;
    const int first = index == -1 ? 0 : index;
    const int last = index == -1 ? kMessageSlots - 1 : index;
    for (int i = first; i <= last; ++i) {
        if (messageCounts[i] != 0) {
            messageCounts[i] = 0;
            messageDismissed[i] = true;
            changed = true;
        }
    }
    if (changed) {
        markValueChanged(ClientSlot::kAll);
    }
}

bool PArduneKoekError::takeValueChanged(int client) {
    auto lock = lockList();
    return Param::takeValueChanged(client);
}

// --- PQelvReceiver ---

PQelvReceiver::PQelvReceiver(ApplicationRoot* owner, char* clientText, int id, ArrivalStatistics* history)
    : Param(owner, clientText, id, ParamKind::kReceiver, nullptr), history(history) {}

void PQelvReceiver::takeHistory(int* columnCount, int* newestSlot, const ArrivalSlot** slots) {
    const bool present = history != nullptr;
    if (columnCount != nullptr) {
        *columnCount = present ? kColumns : 0;
    }
    if (newestSlot != nullptr) {
        *newestSlot = present ? history->newestSlot.load(std::memory_order_relaxed) : 0;
    }
    if (slots != nullptr) {
        *slots = present ? history->slots.data() : nullptr;
    }
    if (present && history->marginRecorded.exchange(false)) {
        markValueChanged(ClientSlot::kAll);
    }
}
