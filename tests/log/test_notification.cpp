/*
 * Checks the text built for a notification and the ring that carries it to the GUI error list.
 * Until a list is attached the ring keeps the last 16 posts and does replacements itself; attach()
 * delivers them oldest first, and later posts go straight to the list. Two lists receive them
 * here: one records the calls exactly as made, the other follows the error list's slot rules, so
 * the result of a replacement can be seen. Posted texts start with a time stamp, which most
 * comparisons strip off.
 */
#include "log/Notification.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "platform/Clock.h"

namespace {

constexpr size_t kPrefixLength = 20;  // "YYYY/MM/DD hh:mm:ss "

// Records every call the ring makes, with the whole text; it never merges or drops anything.
class RecordingList : public GuiErrorList {
public:
    struct Call {
        std::string text;
        int id;
    };

    void addMessage(const char* text, int id) override { calls.push_back({text, id}); }
    // False means that no message with the id was found. The ring then falls back to addMessage(),
    // so replacements are recorded in the same list of calls.
    bool replaceMessage(int, const char*, int) override { return false; }

    std::vector<Call> calls;
};

// The GUI error list's rules: 64 slots, texts compared and kept over at most 256 characters, an equal
// text counts again, a free slot (count 0) is reused, an empty text is ignored.
class FakeErrorList : public GuiErrorList {
public:
    static constexpr int kSlots = 64;
    static constexpr size_t kTextSize = 256;

    void addMessage(const char* text, int id) override {
        // Has to come before the comparison below, because an empty text would equal every slot
        // not yet used.
        if (text[0] == '\0') {
            return;
        }
        for (int i = 0; i < kSlots; ++i) {
            // Free slots are compared too. A dismissed message keeps its text, so posting the same
            // text again raises its count from 0 to 1 in its old slot.
            if (std::strncmp(text, messageTexts[i], kTextSize) == 0) {
                ++messageCounts[i];
                ++changedMarks;
                return;
            }
        }
        // Takes the first free slot. With all 64 in use the message is dropped without a sign.
        for (int i = 0; i < kSlots; ++i) {
            if (messageCounts[i] == 0) {
                messageCounts[i] = 1;
                // A text of 256 characters or more fills the slot without a terminator, so readers
                // must limit themselves to kTextSize, as text() does with strnlen().
                std::strncpy(messageTexts[i], text, kTextSize);
                messageIds[i] = id;
                ++changedMarks;
                return;
            }
        }
    }

    bool replaceMessage(int replaceId, const char* text, int id) override {
        for (int i = 0; i < kSlots; ++i) {
            // Only the id is compared, not the count, so a dismissed message is found as well.
            // Unused slots carry id 0, so an id of 0 would match one of them.
            if (messageIds[i] == replaceId) {
                messageCounts[i] = 1;
                std::strncpy(messageTexts[i], text, kTextSize);
                messageIds[i] = id;
                ++changedMarks;
                return true;
            }
        }
        return false;
    }

    // Clears only the count. The text and id stay behind, which is what allows a later replacement
    // to find the slot.
    void dismissMessage(int index) { messageCounts[index] = 0; }

    std::string text(int slot) const { return std::string(messageTexts[slot], strnlen(messageTexts[slot], kTextSize)); }
    // substr() throws if the slot holds fewer than 20 characters, so this is only for slots that
    // have been filled.
    std::string body(int slot) const { return text(slot).substr(kPrefixLength); }

    int32_t messageIds[kSlots] = {};
    char messageTexts[kSlots][kTextSize] = {};
    int32_t messageCounts[kSlots] = {};
    // Goes up with every change to a slot, so a test can prove that a call changed nothing.
    int changedMarks = 0;
};

// A text too short to hold a time stamp gives an empty body instead of an exception.
std::string bodyOf(const std::string& text) { return text.size() >= kPrefixLength ? text.substr(kPrefixLength) : ""; }

std::string localPrefix(int64_t seconds) {
    platform::LocalTime local;
    platform::toLocalTime(seconds, local);
    return fmt::format("{:d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local.year, local.month, local.day, local.hour,
                       local.minute, local.second);
}

TEST(FormatTimestamped, PrefixIsTheLocalTimeOfThePost) {
    char out[kNotificationTextSize];
    // Filling the buffer with 'x' makes sure that the terminator checked at the end was written by
    // the call.
    std::memset(out, 'x', sizeof out);
    const int64_t before = platform::systemTime100ns() / platform::kTicksPerSecond;
    const int32_t n = formatTimestamped(out, "Failed to open soundcard after {} attempts", 4);
    const int64_t after = platform::systemTime100ns() / platform::kTicksPerSecond;

    const std::string text(out);
    ASSERT_TRUE(std::regex_match(text, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*\n)")));
    const std::string prefix = text.substr(0, kPrefixLength);
    // The second may change during the call, so the time read before it and the time read after it
    // are both accepted.
    EXPECT_TRUE(prefix == localPrefix(before) || prefix == localPrefix(after)) << prefix;
    EXPECT_EQ(text.substr(kPrefixLength), "Failed to open soundcard after 4 attempts\n");
    // The result counts neither the newline nor the terminator. Here it is 20 + 41 = 61, with the
    // newline at index 61 and the terminator at 62.
    EXPECT_EQ(n, static_cast<int32_t>(text.size()) - 1);
    EXPECT_EQ(out[n + 1], '\0');
}

TEST(FormatTimestamped, LongTextIsCutWithANewline) {
    char out[kNotificationTextSize];
    const std::string message(3000, 'a');
    const int32_t n = formatTimestamped(out, "{}", message);
    // For a cut text the result is still the full length, 3020, so it must not be used as an index
    // into the buffer without a check.
    EXPECT_EQ(n, static_cast<int32_t>(kPrefixLength + 3000));
    EXPECT_EQ(out[1022], '\n');
    EXPECT_EQ(out[1023], '\0');
    EXPECT_EQ(out[1021], 'a');
}

// A message of total length n (prefix included) as the ring keeps it.
struct LengthCase {
    size_t total;
    size_t storedLength;
    bool endsWithNewline;
};

TEST(PostNotification, StoredTextLengthAtTheLimit) {
    // Up to 1022 characters are kept as they are, with no newline added. From 1023 on, the first
    // 1022 are kept and a newline follows, so a total of 1023 keeps its length but loses its last
    // character.
    const LengthCase cases[] = {
        {100, 100, false}, {1021, 1021, false}, {1022, 1022, false},
        {1023, 1023, true}, {1024, 1023, true}, {5000, 1023, true},
    };
    for (const LengthCase& c : cases) {
        NotificationRing ring;
        const std::string message(c.total - kPrefixLength, 'm');
        postNotification(ring, kNotificationKindWarning, kNotifyIdNone, "{}", message);
        RecordingList list;
        ASSERT_TRUE(ring.attach(&list));
        ASSERT_EQ(list.calls.size(), 1u);
        const std::string& stored = list.calls[0].text;
        SCOPED_TRACE(c.total);
        EXPECT_EQ(stored.size(), c.storedLength);
        EXPECT_EQ(stored.back() == '\n', c.endsWithNewline);
        if (c.endsWithNewline) {
            // Of the 1022 characters kept, 20 are the time stamp, which leaves the first 1002 of
            // the message to compare.
            EXPECT_EQ(stored.substr(kPrefixLength, 1022 - kPrefixLength), message.substr(0, 1022 - kPrefixLength));
        }
    }
}

// One post before attachment: replaceId 0 is an ordinary add.
struct Post {
    int replaceId;
    int id;
    std::string body;
};

struct Delivered {
    std::string body;
    int id;
    bool operator==(const Delivered&) const = default;
};

// GoogleTest finds this function by argument-dependent lookup and uses it to print a failed
// comparison as readable text and ids instead of raw bytes.
void PrintTo(const Delivered& d, std::ostream* os) { *os << "{" << d.body << ", " << d.id << "}"; }

struct RingCase {
    const char* name;
    std::vector<Post> posts;
    std::vector<Delivered> delivered;
};

std::vector<Post> numberedPosts(int count) {
    std::vector<Post> posts;
    for (int i = 1; i <= count; ++i) {
        posts.push_back({0, 0, "m" + std::to_string(i)});
    }
    return posts;
}

// Both ends are included: 2 and 17 give the 16 entries m2 to m17.
std::vector<Delivered> numberedDelivered(int first, int last) {
    std::vector<Delivered> out;
    for (int i = first; i <= last; ++i) {
        out.push_back({"m" + std::to_string(i), 0});
    }
    return out;
}

std::vector<RingCase> ringCases() {
    std::vector<RingCase> cases;
    // The ring has 16 places, so the 17th post overwrites m1.
    cases.push_back({"seventeen posts lose the first", numberedPosts(17), numberedDelivered(2, 17)});
    cases.push_back({"five posts, empty slots skipped", numberedPosts(5), numberedDelivered(1, 5)});
    // The new text takes over the old entry's place, so it is still delivered between "a" and "c".
    cases.push_back({"replace id 10 in place",
                     {{0, 0, "a"}, {10, 10, "gps lost"}, {0, 0, "c"}, {10, 10, "gps acquired"}},
                     {{"a", 0}, {"gps acquired", 10}, {"c", 0}}});
    cases.push_back({"replace id 10 with no such entry appends",
                     {{0, 0, "a"}, {0, 0, "c"}, {10, 10, "gps lost"}},
                     {{"a", 0}, {"c", 0}, {"gps lost", 10}}});
    // The search uses id 1, but the entry then carries id 2. The next post for id 1 therefore
    // finds nothing and is added at the end.
    cases.push_back({"stream back takes the place of no packets, then no packets appends",
                     {{1, 1, "no packets 5s"}, {0, 0, "x"}, {1, 2, "stream is back"}, {1, 1, "no packets 6s"}},
                     {{"stream is back", 2}, {"x", 0}, {"no packets 6s", 1}}});
    cases.push_back({"an empty text before attachment still replaces",
                     {{0, 0, "a"}, {7, 7, "too fast"}, {7, 7, ""}},
                     {{"a", 0}, {"", 7}}});

    // 18 posts: post 3 sits at the write position (the oldest) and post 10 carries the same id.
    std::vector<Post> wrapped = numberedPosts(18);
    // Index 2 is m3 and index 9 is m10. After 18 posts m1 and m2 are gone, so m3 is the oldest
    // entry left.
    wrapped[2].id = 7;
    wrapped[9].id = 7;
    wrapped.push_back({7, 7, "newest speed"});
    // The search runs from the oldest entry and stops at the first match. The new text replaces m3
    // and is delivered first, while m10 keeps both its text and its id 7.
    std::vector<Delivered> wrappedOut{{"newest speed", 7}};
    for (int i = 4; i <= 18; ++i) {
        wrappedOut.push_back({"m" + std::to_string(i), i == 10 ? 7 : 0});
    }
    cases.push_back({"wrapped ring replaces the oldest match", wrapped, wrappedOut});
    return cases;
}

TEST(NotificationRing, DeliveryAtAttachment) {
    for (const RingCase& c : ringCases()) {
        SCOPED_TRACE(c.name);
        NotificationRing ring;
        for (const Post& p : c.posts) {
            // postNotification() would put a time stamp in front, so a truly empty text can only
            // be made by handing the ring a fresh entry.
            if (p.body.empty()) {
                Notification entry;
                entry.id = p.id;
                ring.addOrReplace(p.replaceId, entry);
            } else if (p.replaceId == 0) {
                postNotification(ring, kNotificationKindWarning, p.id, "{}", p.body);
            } else {
                postNotification(ring, p.replaceId, kNotificationKindWarning, p.id, "{}", p.body);
            }
        }
        RecordingList list;
        ASSERT_TRUE(ring.attach(&list));
        std::vector<Delivered> got;
        for (const RecordingList::Call& call : list.calls) {
            got.push_back({bodyOf(call.text), call.id});
        }
        EXPECT_EQ(got, c.delivered);
    }
}

TEST(NotificationRing, PostsBeforeAndAfterAttachmentArriveInOrder) {
    NotificationRing ring;
    FakeErrorList list;
    postNotification(ring, kNotificationKindFailure, kNotifyIdNone, "Cannot retrieve default soundcard");
    ASSERT_TRUE(ring.attach(&list));
    postNotification(ring, kNotificationKindInfo, kNotifyIdNone, "Stream changed bitrate from {} to {}", 256u, 320u);

    EXPECT_EQ(list.body(0), "Cannot retrieve default soundcard");
    EXPECT_EQ(list.body(1), "Stream changed bitrate from 256 to 320");
    EXPECT_EQ(list.messageCounts[0], 1);
    EXPECT_EQ(list.messageCounts[1], 1);
    EXPECT_EQ(list.messageCounts[2], 0);
}

TEST(NotificationRing, AttachRefusesNullAndSecondList) {
    NotificationRing ring;
    postNotification(ring, kNotificationKindWarning, kNotifyIdNone, "kept");
    // Refusing null must also leave the waiting message in the ring, since the list attached next
    // has to receive it.
    EXPECT_FALSE(ring.attach(nullptr));

    RecordingList first;
    ASSERT_TRUE(ring.attach(&first));
    ASSERT_EQ(first.calls.size(), 1u);
    RecordingList second;
    // The refused list gets nothing, and the first one stays attached, as the next post shows.
    EXPECT_FALSE(ring.attach(&second));
    EXPECT_TRUE(second.calls.empty());

    postNotification(ring, kNotificationKindWarning, kNotifyIdNone, "after");
    ASSERT_EQ(first.calls.size(), 2u);
    EXPECT_EQ(bodyOf(first.calls[1].text), "after");
}

TEST(NotificationRing, EmptyTextsAfterAttachmentChangeNothing) {
    NotificationRing ring;
    FakeErrorList list;
    ASSERT_TRUE(ring.attach(&list));
    postNotification(ring, kNotifyIdGpsLock, kNotificationKindWarning, kNotifyIdGpsLock, "No GPS lock");
    // Taken after the first message, so the comparison below covers only the two empty posts.
    const int marks = list.changedMarks;

    Notification empty;
    empty.id = kNotifyIdGpsLock;
    // The test list would overwrite the slot here even with an empty text, so an unchanged mark
    // count shows that the ring itself holds the replacement back.
    ring.addOrReplace(kNotifyIdGpsLock, empty);
    ring.add(empty);

    EXPECT_EQ(list.changedMarks, marks);
    EXPECT_EQ(list.body(0), "No GPS lock");
    EXPECT_EQ(list.messageCounts[0], 1);
    EXPECT_EQ(list.messageCounts[1], 0);
}

TEST(NotificationRing, ReplacementAfterAttachment) {
    NotificationRing ring;
    FakeErrorList list;
    ASSERT_TRUE(ring.attach(&list));

    postNotification(ring, kNotifyIdNoPackets, kNotificationKindWarning, kNotifyIdNoPackets,
                     "Receiving no Sonmarix packets since {}s", 5);
    // The second post finds the id of the first and overwrites slot 0. {:02} turns 5 into 05,
    // hence "1m05s".
    postNotification(ring, kNotifyIdNoPackets, kNotificationKindWarning, kNotifyIdNoPackets,
                     "Receiving no Sonmarix packets since {}m{:02}s", 1, 5);
    EXPECT_EQ(list.body(0), "Receiving no Sonmarix packets since 1m05s");
    EXPECT_EQ(list.messageCounts[1], 0);

    postNotification(ring, kNotifyIdNoPackets, kNotificationKindInfo, kNotifyIdStreamBack,
                     "Received no Sonmarix packets during {}s - Stream is back (received {} undecodable packets in "
                     "the meantime)",
                     12, 3);
    EXPECT_EQ(list.messageIds[0], kNotifyIdStreamBack);
    // Only the first 44 characters are compared, which ends inside the word "Stream".
    EXPECT_EQ(list.body(0).substr(0, 44), "Received no Sonmarix packets during 12s - St");
    EXPECT_EQ(list.messageCounts[0], 1);

    // The id-1 message is gone, so a new outage appends.
    postNotification(ring, kNotifyIdNoPackets, kNotificationKindWarning, kNotifyIdNoPackets,
                     "Receiving no Sonmarix packets since {}s", 5);
    // Slot 0 now carries the stream-back id, so the search for the no-packets id fails and the
    // message goes to the next free slot.
    EXPECT_EQ(list.messageIds[1], kNotifyIdNoPackets);
    EXPECT_EQ(list.messageCounts[1], 1);
}

TEST(NotificationRing, ReplacementRevivesADismissedMessage) {
    NotificationRing ring;
    FakeErrorList list;
    ASSERT_TRUE(ring.attach(&list));
    postNotification(ring, kNotifyIdInputLevel, kNotificationKindWarning, kNotifyIdInputLevel,
                     "Input level too high! Measured {:.2f}%, decrease input gain with {:.2f}%.", 112.5, 12.5);
    list.dismissMessage(0);
    ASSERT_EQ(list.messageCounts[0], 0);

    postNotification(ring, kNotifyIdInputLevel, kNotificationKindInfo, kNotifyIdInputLevel,
                     "Input level is now OK. Measured {:.2f}%", 87.25);
    // Replacing sets the count to 1 whatever it was before, so a message the user has dismissed
    // shows up again in its old slot.
    EXPECT_EQ(list.messageCounts[0], 1);
    EXPECT_EQ(list.body(0), "Input level is now OK. Measured 87.25%");
    EXPECT_EQ(list.messageCounts[1], 0);
}

TEST(NotificationRing, AudioLossIdsNeverReplaceConditionMessages) {
    NotificationRing ring;
    FakeErrorList list;
    ASSERT_TRUE(ring.attach(&list));
    postNotification(ring, kNotifyIdInputLevel, kNotificationKindWarning, kNotifyIdInputLevel, "level");
    for (int report = 0; report < 12; ++report) {
        // Each report looks for its own id, finds none and is added. If one of the twelve ids
        // equalled the input level id, slot 0 would lose its text.
        postNotification(ring, kAudioLossIdBase + report, kNotificationKindWarning, kAudioLossIdBase + report,
                         "loss {}", report);
    }
    EXPECT_EQ(list.body(0), "level");
    EXPECT_EQ(list.messageIds[0], kNotifyIdInputLevel);
}

TEST(PostNotificationText, BracesInAFinishedTextSurvive) {
    NotificationRing ring;
    RecordingList list;
    ASSERT_TRUE(ring.attach(&list));
    // Read as a format string, these braces would be taken for replacement fields or rejected. A
    // finished text has to go through unchanged, with or without a replace id.
    const char* nmea = "NMEA {$GPRMC,,V*33} {} {:d} }{";
    postNotificationText(ring, kNotificationKindFailure, kNotifyIdNone, nmea);
    postNotificationText(ring, kNotifyIdGpsLock, kNotificationKindWarning, kNotifyIdGpsLock, nmea);
    // A null text is accepted and still delivered, as a message with an empty body.
    postNotificationText(ring, kNotificationKindFailure, kNotifyIdNone, nullptr);
    ASSERT_EQ(list.calls.size(), 3u);
    EXPECT_EQ(bodyOf(list.calls[0].text), nmea);
    EXPECT_EQ(bodyOf(list.calls[1].text), nmea);
    EXPECT_EQ(list.calls[1].id, kNotifyIdGpsLock);
    EXPECT_EQ(bodyOf(list.calls[2].text), "");
}

TEST(NotificationRing, FreshEntryAndEmptySlots) {
    const Notification fresh;
    EXPECT_EQ(fresh.kind, 3);
    EXPECT_EQ(fresh.id, 0);
    EXPECT_EQ(fresh.reserved, 0u);

    NotificationRing ring;
    RecordingList list;
    ASSERT_TRUE(ring.attach(&list));
    // Attaching to an unused ring makes no calls, so unused places are not passed on as empty
    // messages.
    EXPECT_TRUE(list.calls.empty());
}

}  // namespace
