/*
 * Carries operator messages to the GUI error list, parking them in a ring of 16 slots until attach
 * hands them over. One mutex guards the slots, the write position and the attached flag; posting,
 * withdrawing and attaching test that flag under it to choose between ring and list. Repeats are
 * recognised by comparing texts behind their date prefix, so writeTimePrefix and notificationBody
 * have to agree on one shape.
 */
#include "log/Notification.h"

#include <algorithm>
#include <cstring>

#include "platform/Clock.h"

NotificationRing::NotificationRing() {
    // A default Notification has the failure kind and id 0, so an unmarked slot would pass for a
    // real message and a post with replace id 0 would match it.
    for (Notification& slot : entries) {
        slot.kind = kNotificationKindEmpty;
    }
}

// The caller holds the mutex. writeIndex names the next slot to fill, so a seventeenth entry lands
// on slot 0 again and the oldest one is lost.
void NotificationRing::append(const Notification& entry) {
    entries[writeIndex] = entry;
    writeIndex = (writeIndex + 1) % kNotificationRingSize;
}

void NotificationRing::add(const Notification& entry) {
    std::lock_guard<std::mutex> lock(mutex);
    if (attached) {
        guiList->addMessage(entry.text, entry.id);
        return;
    }
    append(entry);
}

void NotificationRing::addOrReplace(int replaceId, const Notification& entry) { post(replaceId, entry, false); }

void NotificationRing::update(int replaceId, const Notification& entry) { post(replaceId, entry, true); }

void NotificationRing::post(int replaceId, const Notification& entry, bool goesOn) {
    std::lock_guard<std::mutex> lock(mutex);
    if (attached) {
        // An empty text must not wipe out the message it would replace.
        if (entry.text[0] == '\0') {
            return;
        }
        // Reposted every second, an unchanged condition would otherwise show a new time each second and
        // stand above every newer event in a list kept newest first.
        if (guiList->showsUnchanged(replaceId, entry.text, entry.id)) {
            return;
        }
        // An update that finds no message of its condition falls through to a replacement, and
        // that in turn to an addition.
        if (goesOn && guiList->updateMessage(replaceId, entry.text, entry.id)) {
            return;
        }
        if (!guiList->replaceMessage(replaceId, entry.text, entry.id)) {
            guiList->addMessage(entry.text, entry.id);
        }
        return;
    }
    // Start at the write position (the oldest entry once the ring has wrapped), then go from the newest
    // backwards.
    for (int i = 0; i < kNotificationRingSize; ++i) {
        // With writeIndex 3 the slots are tried in the order 3, 2, 1, 0, then 15 down to 4; adding
        // the ring size keeps the dividend from going negative.
        const int slot = (writeIndex - i + kNotificationRingSize) % kNotificationRingSize;
        Notification& kept = entries[slot];
        if (kept.kind != kNotificationKindEmpty && kept.id == replaceId) {
            if (isRepeatOf(kept, entry)) {
                return;
            }
            Notification joined = entry;
            // The first date is kept only while the id stays the same: a message that ends a
            // condition carries another id and so its own time. Either way the slot is overwritten
            // in place and keeps its turn in attach.
            if (goesOn && kept.id == entry.id && withTimePrefixOf(kept.text, entry.text, joined.text, sizeof joined.text)) {
                kept = joined;
            } else {
                kept = entry;
            }
            return;
        }
    }
    append(entry);
}

bool NotificationRing::isRepeatOf(const Notification& kept, const Notification& entry) {
    const char* body = notificationBody(entry.text);
    const char* keptBody = notificationBody(kept.text);
    // A body that starts where its text starts means no date was found, and such texts never count
    // as repeats. Behind a 20 character prefix, 1004 characters are left to compare.
    return kept.kind == entry.kind && kept.id == entry.id && body != entry.text && keptBody != kept.text &&
           std::strncmp(keptBody, body, kNotificationTextSize - static_cast<size_t>(body - entry.text)) == 0;
}

void NotificationRing::withdraw(int id) {
    // Messages that belong to no condition share this id, and one call would remove them all.
    if (id == kNotifyIdNone) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (attached) {
        guiList->withdrawMessages(id);
        return;
    }
    for (Notification& slot : entries) {
        if (slot.kind != kNotificationKindEmpty && slot.id == id) {
            // The slot becomes a hole: writeIndex stays where it is, and post and attach skip it.
            slot.kind = kNotificationKindEmpty;
        }
    }
}

bool NotificationRing::attach(GuiErrorList* list) {
    if (list == nullptr) {
        return false;
    }
    // Held from the drain to the switch, so that no post can fall between the two.
    std::lock_guard<std::mutex> lock(mutex);
    if (attached) {
        return false;
    }
    guiList = list;
    for (int i = 0; i < kNotificationRingSize; ++i) {
        // After 18 entries writeIndex is 2, so slots 2 to 15 and then 0 and 1 give the order of
        // arrival. In a ring not yet full the empty slots come first.
        const Notification& slot = entries[(writeIndex + i) % kNotificationRingSize];
        if (slot.kind != kNotificationKindEmpty) {
            guiList->addMessage(slot.text, slot.id);
        }
    }
    attached = true;
    return true;
}

namespace notification_detail {

int32_t writeTimePrefix(char (&out)[kNotificationTextSize]) {
    const int64_t seconds = platform::systemTime100ns() / platform::kTicksPerSecond;
    platform::LocalTime local;
    platform::toLocalTime(seconds, local);  // on failure the epoch's fields stand
    const auto result = fmt::format_to_n(out, kNotificationTextSize, "{:d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ",
                                         local.year, local.month, local.day, local.hour, local.minute,
                                         local.second);
    // result.size is the length the text would have had, so the clamp keeps the caller's out +
    // prefix within the buffer. A four-digit year gives 20; no terminator is written here.
    return static_cast<int32_t>(std::min<size_t>(result.size, kNotificationTextSize));
}

}  // namespace notification_detail

const char* notificationBody(const char* text) {
    if (text == nullptr) {
        return text;
    }
    // digits, then "/dd/dd dd:dd:dd " as writeTimePrefix makes it
    const char* p = text;
    while (p - text < 10 && *p >= '0' && *p <= '9') {
        ++p;
    }
    if (p == text) {
        return text;
    }
    static constexpr char kShape[] = "/##/## ##:##:## ";
    for (size_t i = 0; i + 1 < sizeof(kShape); ++i) {
        // A terminator matches neither a digit nor a character of the shape, so a short text ends
        // the loop before anything behind it is read.
        const bool ok = kShape[i] == '#' ? (p[i] >= '0' && p[i] <= '9') : p[i] == kShape[i];
        if (!ok) {
            return text;
        }
    }
    return p + sizeof(kShape) - 1;
}

bool withTimePrefixOf(const char* dated, const char* text, char* out, size_t room) {
    const char* datedBody = notificationBody(dated);
    const char* body = notificationBody(text);
    if (dated == nullptr || text == nullptr || room == 0 || datedBody == dated || body == text) {
        return false;
    }
    // One byte of room is kept for the terminator: with room 1024 and a prefix of 20, at most 1003
    // characters of the body fit.
    const size_t prefix = std::min(static_cast<size_t>(datedBody - dated), room - 1);
    const size_t rest = std::min(std::strlen(body), room - 1 - prefix);
    // out may be text itself: the message moves before the prefix is written.
    std::memmove(out + prefix, body, rest);
    std::memmove(out, dated, prefix);
    out[prefix + rest] = '\0';
    return true;
}

void postNotificationText(NotificationRing& ring, int32_t kind, int32_t id, const char* text) {
    postNotification(ring, kind, id, "{}", text != nullptr ? text : "");
}

void postNotificationText(NotificationRing& ring, int32_t replaceId, int32_t kind, int32_t id, const char* text) {
    // A null text still yields the date prefix, so post does not skip it as empty.
    postNotification(ring, replaceId, kind, id, "{}", text != nullptr ? text : "");
}
