#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "log/Format.h"

// Operator messages for the GUI error list. Any thread may post; until the list exists the messages wait
// in a small ring, and once the ring is attached every post goes straight into the list.

inline constexpr int kNotificationTextSize = 1024;
inline constexpr int kNotificationRingSize = 16;

// Kind codes: 0 to 3 are chosen by posters (nothing downstream tells them apart); 4 marks an empty slot.
inline constexpr int32_t kNotificationKindInfo = 0;
inline constexpr int32_t kNotificationKindWarning = 1;
inline constexpr int32_t kNotificationKindError = 2;
inline constexpr int32_t kNotificationKindFailure = 3;
inline constexpr int32_t kNotificationKindEmpty = 4;

// Ids of recurring conditions: a newer message about the condition replaces the older one in place.
inline constexpr int32_t kNotifyIdNone = 0;
inline constexpr int32_t kNotifyIdNoPackets = 1;
inline constexpr int32_t kNotifyIdStreamBack = 2;  // posted with replace id kNotifyIdNoPackets
inline constexpr int32_t kNotifyIdInputLevel = 6;
inline constexpr int32_t kNotifyIdStreamSpeed = 7;
inline constexpr int32_t kNotifyIdStreamSpeedOk = 8;
inline constexpr int32_t kNotifyIdStreamVersion = 9;
inline constexpr int32_t kNotifyIdGpsLock = 10;
// The stream port's bind: its failure, and the listening that ends it, replace one another.
inline constexpr int32_t kNotifyIdStreamBind = 11;
// What the web server's whitelist drops, and that it admits every address: each message goes with the
// whitelist that caused it, and the next whitelist replaces or withdraws it.
inline constexpr int32_t kNotifyIdWhitelistDropped = 12;
inline constexpr int32_t kNotifyIdWhitelistOpen = 13;
// A sound card's loss, and its return, which takes the loss message's place: the FM output's card and the
// monitor's card each have their pair, so that one card's news never takes the place of the other's.
inline constexpr int32_t kNotifyIdFmCardLost = 14;
inline constexpr int32_t kNotifyIdFmCardBack = 15;
inline constexpr int32_t kNotifyIdMonitorCardLost = 16;
inline constexpr int32_t kNotifyIdMonitorCardBack = 17;
// A sound card the settings name that is not there, and its arrival, which takes that message's place.
inline constexpr int32_t kNotifyIdNamedCardMissing = 18;
inline constexpr int32_t kNotifyIdNamedCardThere = 19;
// Datagrams that cannot be read (another key, or protection off for a protected stream): withdrawn once
// they can be read again.
inline constexpr int32_t kNotifyIdStreamUnreadable = 21;
// The GPS receiver's NMEA device that cannot be opened (none chosen, or its opening failed): withdrawn once
// the device is open.
inline constexpr int32_t kNotifyIdNmeaDevice = 22;
// The settings that cannot be saved (a full disk, a folder that may not be written): withdrawn once a save
// succeeds.
inline constexpr int32_t kNotifyIdSettingsNotSaved = 23;
// A save that could not keep the version it replaced as ".bak": withdrawn once a save keeps one.
inline constexpr int32_t kNotifyIdSettingsPreviousNotKept = 24;
// Audio-loss report n carries kAudioLossIdBase + n, a range of its own so that a loss report can never
// take the place of one of the condition messages above.
inline constexpr int32_t kAudioLossIdBase = 1000;

struct Notification {
    int32_t kind = kNotificationKindFailure;
    int32_t id = kNotifyIdNone;
    char text[kNotificationTextSize] = {};
    uint64_t reserved = 0;
};

static_assert(sizeof(Notification) == 1040);

// The GUI error list as the ring sees it. Both calls are made with the ring's mutex held, so an
// implementation must not call back into the ring.
class GuiErrorList {
public:
    virtual ~GuiErrorList() = default;

    // Adds a message, or counts one more occurrence of an equal text; an empty text is ignored.
    virtual void addMessage(const char* text, int id) = 0;

    // Overwrites the first message whose id is replaceId (count 1, first 256 characters of text, id) and
    // marks the list changed; false when no message carries replaceId.
    virtual bool replaceMessage(int replaceId, const char* text, int id) = 0;

    // Whether the message that replaceMessage would overwrite carries this id and this text but for its
    // time prefix, shown or dismissed by the operator: a condition reported again without change keeps the
    // time it was first reported at, and stays dismissed.
    virtual bool showsUnchanged(int /*replaceId*/, const char* /*text*/, int /*id*/) const { return false; }

    // The condition of the message whose id is replaceId, and id itself, goes on and is told anew (a count
    // that grows): the new text takes the old one's place under the time prefix the condition was first
    // reported with, where the message stands in the list; a dismissed message stays dismissed. False,
    // and nothing changed, without such a message (none, another id, or one withdrawn).
    virtual bool updateMessage(int /*replaceId*/, const char* /*text*/, int /*id*/) { return false; }

    // Takes the messages whose id is id out of the list, as a dismissal would: their condition is over.
    virtual void withdrawMessages(int /*id*/) {}
};

class NotificationRing {
public:
    NotificationRing();
    NotificationRing(const NotificationRing&) = delete;
    NotificationRing& operator=(const NotificationRing&) = delete;

    void add(const Notification& entry);
    // Takes the place of the message with replaceId; one whose kind, id and text but for the time prefix
    // are unchanged stays as it is, with the time it was first reported at.
    void addOrReplace(int replaceId, const Notification& entry);
    // The condition of the message with replaceId goes on, told in a new text (a duration that grows): the
    // text takes the message's place with the time the condition was first reported at, and a message the
    // operator dismissed stays dismissed. Without a message of that condition it is posted as
    // addOrReplace posts it.
    void update(int replaceId, const Notification& entry);
    // Takes every message with this id (not kNotifyIdNone) out of the ring or the list.
    void withdraw(int id);

    // Hands the kept entries to the list, oldest first, and from then on forwards every post to it.
    // Refused (false) for a null list or when the ring is already attached. The list must outlive every
    // thread that can still post.
    bool attach(GuiErrorList* list);

    // The list's own readers (encoding for a browser, dismissal) take this lock, so that no reader sees a
    // message while a poster writes it.
    std::unique_lock<std::mutex> lockList() { return std::unique_lock<std::mutex>(mutex); }

private:
    // addOrReplace, and with goesOn update.
    void post(int replaceId, const Notification& entry, bool goesOn);
    void append(const Notification& entry);
    // The same kind, id and text but for the time prefix (both texts must have one).
    static bool isRepeatOf(const Notification& kept, const Notification& entry);

    Notification entries[kNotificationRingSize];
    int32_t writeIndex = 0;
    bool attached = false;
    GuiErrorList* guiList = nullptr;
    std::mutex mutex;
};

namespace notification_detail {

// Writes the local "YYYY/MM/DD hh:mm:ss " prefix of the current time; returns its length.
int32_t writeTimePrefix(char (&out)[kNotificationTextSize]);

// Ends a formatted text: a newline at min(n, 1022) and the terminator after it.
inline void terminate(char (&out)[kNotificationTextSize], size_t n) {
    out[std::min<size_t>(n, kNotificationTextSize - 2)] = '\n';
    out[std::min<size_t>(n + 1, kNotificationTextSize - 1)] = '\0';
}

inline Notification makeEntry(int32_t kind, int32_t id, const char (&text)[kNotificationTextSize], int32_t n) {
    Notification entry;
    entry.kind = kind;
    entry.id = id;
    std::memcpy(entry.text, text, static_cast<size_t>(std::min(n, kNotificationTextSize - 1)));
    return entry;
}

}  // namespace notification_detail

// The text of a posted message after its "YYYY/MM/DD hh:mm:ss " prefix (the whole text when it has
// none): two posts of one condition differ only in the prefix.
const char* notificationBody(const char* text);

// The time prefix of dated followed by the message of text (after its own prefix), cut to room - 1
// characters and terminated; false, with nothing written, unless both texts have a prefix.
bool withTimePrefixOf(const char* dated, const char* text, char* out, size_t room);

// Formats the local date and time and then the message into out; returns the length the whole text would
// have had. A text that does not fit is cut to 1,022 characters followed by a newline.
template <typename... Args>
int32_t formatTimestamped(char (&out)[kNotificationTextSize], fmt::format_string<Args...> format,
                          const Args&... values) {
    const int32_t prefix = notification_detail::writeTimePrefix(out);
    // The format was checked against the values where the caller wrote it.
    const auto result = fmt::vformat_to_n(out + prefix, static_cast<size_t>(kNotificationTextSize - prefix),
                                          fmt::string_view(format), fmt::make_format_args(values...));
    const size_t n = static_cast<size_t>(prefix) + result.size;
    notification_detail::terminate(out, n);
    return static_cast<int32_t>(std::min<size_t>(n, INT32_MAX));
}

// The entry keeps the text without the newline of formatTimestamped, except for a text that was cut.
template <typename... Args>
void postNotification(NotificationRing& ring, int32_t kind, int32_t id, fmt::format_string<Args...> format,
                      const Args&... values) {
    char buffer[kNotificationTextSize] = {};
    const int32_t n = formatTimestamped(buffer, format, values...);
    ring.add(notification_detail::makeEntry(kind, id, buffer, n));
}

template <typename... Args>
void postNotification(NotificationRing& ring, int32_t replaceId, int32_t kind, int32_t id,
                      fmt::format_string<Args...> format, const Args&... values) {
    char buffer[kNotificationTextSize] = {};
    const int32_t n = formatTimestamped(buffer, format, values...);
    ring.addOrReplace(replaceId, notification_detail::makeEntry(kind, id, buffer, n));
}

// The condition told with replaceId goes on: see NotificationRing::update.
template <typename... Args>
void postNotificationUpdate(NotificationRing& ring, int32_t replaceId, int32_t kind, int32_t id,
                            fmt::format_string<Args...> format, const Args&... values) {
    char buffer[kNotificationTextSize] = {};
    const int32_t n = formatTimestamped(buffer, format, values...);
    ring.update(replaceId, notification_detail::makeEntry(kind, id, buffer, n));
}

// A finished text (device names, NMEA sentences, paths) is never used as a format: braces stay as they are.
void postNotificationText(NotificationRing& ring, int32_t kind, int32_t id, const char* text);
void postNotificationText(NotificationRing& ring, int32_t replaceId, int32_t kind, int32_t id, const char* text);
