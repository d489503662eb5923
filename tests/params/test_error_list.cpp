#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ParamTestSupport.h"
#include "log/Format.h"
#include "params/PErrorList.h"

namespace {

struct ListFixture : ModelFixture {
    std::unique_ptr<PArduneKoekError> list = std::make_unique<PArduneKoekError>(&root, text());

    bool marked() const { return list->valueChanged[ClientSlot::kSummary]; }
    void clearMarks() { clearSlots(list->valueChanged); }

    std::vector<uint8_t> encode(int client = 0) {
        int length = -1;
        const uint8_t* bytes = list->encodeMessages(client, &length);
        return std::vector<uint8_t>(bytes, bytes + length);
    }
};

std::vector<uint8_t> words(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values) {
        out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
        out.push_back(static_cast<uint8_t>(v & 0xFF));
    }
    return out;
}

// The free-slot pairs (i, 0) for slots first to 63.
std::vector<uint8_t> freeSlots(int first) {
    std::vector<uint8_t> out;
    for (int i = first; i < PArduneKoekError::kMessageSlots; ++i) {
        const auto pair = words({i, 0});
        out.insert(out.end(), pair.begin(), pair.end());
    }
    return out;
}

std::string slotText(const PArduneKoekError& list, int slot) {
    return std::string(list.messageTexts[slot], strnlen(list.messageTexts[slot], PArduneKoekError::kMessageTextSize));
}

TEST(PArduneKoekError, NewListIsEmptyAndMarksNothingUntilAMessageArrives) {
    ListFixture f;
    EXPECT_EQ(f.list->id, ID_ARDUNE_KOEK_ERRORS);
    EXPECT_EQ(f.list->kind, ParamKind::kErrorList);
    EXPECT_FALSE(f.list->isPersistent());
    for (int i = 0; i < PArduneKoekError::kMessageSlots; ++i) {
        ASSERT_EQ(f.list->messageIds[i], 0);
        ASSERT_EQ(f.list->messageCounts[i], 0);
        ASSERT_EQ(f.list->messageTexts[i][0], '\0');
    }
    f.list->dismissMessage(-1);
    f.list->dismissMessage(3);
    f.list->addMessage("", 5);
    f.list->addMessage(nullptr, 5);
    EXPECT_TRUE(setSlots(f.list->valueChanged).empty());
    EXPECT_FALSE(f.root.changed);

    // An empty list encodes as the pairs (0, 0) to (63, 0).
    EXPECT_EQ(f.encode(), freeSlots(0));
    EXPECT_EQ(f.encode().size(), 256u);
}

TEST(PArduneKoekError, EncodingCarriesIndexCountEvenLengthAndText) {
    ListFixture f;
    f.list->addMessage("abcde", 7);  // 5 characters: length 6 with the terminator
    f.list->addMessage("abcd", 0);   // 4 characters: length 4, no terminator
    f.list->addMessage("abcde", 9);  // a repeat: count 2, id unchanged

    std::vector<uint8_t> expected = words({0, 2, 6});
    for (char c : std::string("abcde")) {
        expected.push_back(static_cast<uint8_t>(c));
    }
    expected.push_back(0);
    const auto second = words({1, 1, 4});
    expected.insert(expected.end(), second.begin(), second.end());
    for (char c : std::string("abcd")) {
        expected.push_back(static_cast<uint8_t>(c));
    }
    const auto rest = freeSlots(2);
    expected.insert(expected.end(), rest.begin(), rest.end());

    EXPECT_EQ(f.encode(12), expected);
    EXPECT_EQ(f.list->messageIds[0], 7);
    EXPECT_EQ(f.encode(40), expected) << "a view beyond the last slot shares slot 30";

    int length = 5;
    EXPECT_EQ(f.list->encodeMessages(-1, &length), nullptr);
    EXPECT_EQ(length, 0);
}

// A full list gives the slot posted longest ago to a new message: a burst of distinct messages (a card that
// cannot keep pace reports every loss with its own length) must not hide every error that follows it.
TEST(PArduneKoekError, FullListGivesItsOldestSlotToANewMessageAndRefillsTheLowestFreeSlot) {
    ListFixture f;
    for (int i = 0; i < PArduneKoekError::kMessageSlots; ++i) {
        f.list->addMessage(("message " + std::to_string(i)).c_str(), i + 100);
    }
    f.clearMarks();
    f.list->addMessage("one too many", 1);
    EXPECT_TRUE(f.marked());
    EXPECT_EQ(slotText(*f.list, 0), "one too many");
    EXPECT_EQ(f.list->messageIds[0], 1);
    f.list->addMessage("two too many", 2);
    EXPECT_EQ(slotText(*f.list, 1), "two too many");
    for (int i = 2; i < PArduneKoekError::kMessageSlots; ++i) {
        ASSERT_EQ(slotText(*f.list, i), "message " + std::to_string(i));
    }

    f.list->dismissMessage(5);
    EXPECT_TRUE(f.marked());
    f.clearMarks();
    f.list->dismissMessage(5);
    EXPECT_FALSE(f.marked()) << "a second dismissal changes nothing";

    f.list->addMessage("newcomer", 1);
    EXPECT_EQ(slotText(*f.list, 5), "newcomer");
    EXPECT_EQ(f.list->messageCounts[5], 1);
    EXPECT_EQ(f.list->messageIds[5], 1);
}

// The slots of the messages as the encoding lists them, and the free slots after them.
std::vector<int> encodedSlots(const std::vector<uint8_t>& bytes, std::vector<int>* free = nullptr) {
    std::vector<int> used;
    for (size_t at = 0; at + 4 <= bytes.size();) {
        const int slot = (bytes[at] << 8) | bytes[at + 1];
        const int count = (bytes[at + 2] << 8) | bytes[at + 3];
        at += 4;
        if (count > 0) {
            used.push_back(slot);
            at += 2 + ((bytes[at] << 8) | bytes[at + 1]);
        } else if (free != nullptr) {
            free->push_back(slot);
        }
    }
    return used;
}

// The GUIs list the messages as the encoding brings them: the newest first, also once the list has wrapped
// and the newest message sits in a slot somewhere in the middle; a message raised again counts as new.
TEST(PArduneKoekError, EncodingListsTheNewestMessageFirst) {
    ListFixture f;
    for (int i = 0; i < PArduneKoekError::kMessageSlots + 40; ++i) {
        f.list->addMessage(("message " + std::to_string(i)).c_str(), 0);
    }
    // Slots 0 to 39 hold messages 64 to 103, slots 40 to 63 messages 40 to 63.
    std::vector<int> expected;
    for (int slot = 39; slot >= 0; --slot) {
        expected.push_back(slot);
    }
    for (int slot = 63; slot >= 40; --slot) {
        expected.push_back(slot);
    }
    EXPECT_EQ(encodedSlots(f.encode()), expected);

    f.list->addMessage("message 50", 0);  // raised again: counts 2, and is the newest now
    f.list->dismissMessage(39);
    f.list->dismissMessage(7);
    std::vector<int> free;
    const std::vector<int> now = encodedSlots(f.encode(), &free);
    ASSERT_EQ(now.size(), 62u);
    EXPECT_EQ(now[0], 50);
    EXPECT_EQ(now[1], 38);
    EXPECT_EQ(std::count(now.begin(), now.end(), 7), 0);
    EXPECT_EQ(free, (std::vector<int>{7, 39})) << "free slots follow the messages, in slot order";
}

TEST(PArduneKoekError, AConditionPostedEverySecondCountsInOneSlotWithItsNewestTime) {
    ListFixture f;
    // What the ring hands on: a time prefix, then the text. Two minutes of one error, once a second.
    for (int second = 0; second < 120; ++second) {
        const std::string text = fmt::format("2026/12/13 05:{:02d}:{:02d} Could not bind socket for port 8854",
                                             10 + second / 60, second % 60);
        f.list->addMessage(text.c_str(), 0);
    }
    f.list->addMessage("2026/12/13 05:12:00 A different error", 0);
    EXPECT_EQ(slotText(*f.list, 0), "2026/12/13 05:11:59 Could not bind socket for port 8854");
    EXPECT_EQ(f.list->messageCounts[0], 120);
    EXPECT_EQ(slotText(*f.list, 1), "2026/12/13 05:12:00 A different error");
    EXPECT_EQ(f.list->messageCounts[1], 1);
    EXPECT_EQ(f.list->messageCounts[2], 0);
    // Texts without a time prefix still count only when equal.
    f.list->addMessage("05:12:00 A different error", 0);
    EXPECT_EQ(f.list->messageCounts[2], 1);
}

TEST(PArduneKoekError, DismissedMessageComesBackInItsOldSlotWithItsOldId) {
    ListFixture f;
    f.list->addMessage("first", 11);
    f.list->addMessage("second", 12);
    f.list->addMessage("second", 12);
    f.list->dismissMessage(1);
    EXPECT_EQ(slotText(*f.list, 1), "second") << "a dismissed slot keeps its text and id";

    f.list->addMessage("second", 99);
    EXPECT_EQ(f.list->messageCounts[1], 1);
    EXPECT_EQ(f.list->messageIds[1], 12);
    EXPECT_EQ(f.list->messageCounts[2], 0);
}

TEST(PArduneKoekError, DismissAllAndOutOfRangeIndexes) {
    ListFixture f;
    f.list->addMessage("a", 1);
    f.list->addMessage("b", 2);
    f.clearMarks();
    for (int index : {64, -2, 1000}) {
        f.list->dismissMessage(index);
        EXPECT_FALSE(f.marked()) << index;
    }
    f.list->dismissMessage(-1);
    EXPECT_TRUE(f.marked());
    EXPECT_EQ(f.list->messageCounts[0], 0);
    EXPECT_EQ(f.list->messageCounts[1], 0);
    EXPECT_EQ(f.encode(), freeSlots(0));
}

TEST(PArduneKoekError, TextsAreCutAt256Characters) {
    ListFixture f;
    const std::string long300(300, 'x');
    f.list->addMessage(long300.c_str(), 3);
    EXPECT_EQ(slotText(*f.list, 0), std::string(256, 'x'));

    const std::string sameStart = std::string(256, 'x') + "different tail";
    f.list->addMessage(sameStart.c_str(), 4);
    EXPECT_EQ(f.list->messageCounts[0], 2) << "equal over the first 256 characters counts as a repeat";

    const auto bytes = f.encode();
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 6), words({0, 2, 256}));
    EXPECT_EQ(bytes.size(), 6u + 256u + 63u * 4u);

    // A 255-character text rounds up to 256 and carries its terminator.
    ListFixture g;
    g.list->addMessage(std::string(255, 'y').c_str(), 0);
    const auto odd = g.encode();
    EXPECT_EQ(std::vector<uint8_t>(odd.begin(), odd.begin() + 6), words({0, 1, 256}));
    EXPECT_EQ(odd[6 + 255], 0);
}

TEST(PArduneKoekError, CountsGoOutAsTheirLow16Bits) {
    ListFixture f;
    f.list->addMessage("busy", 0);
    f.list->messageCounts[0] = 65537;
    auto bytes = f.encode();
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 6), words({0, 1, 4}));

    // A used slot never goes out with count 0, which would hide its text from the browser's reader.
    f.list->messageCounts[0] = 65536;
    bytes = f.encode();
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 6), words({0, 0xFFFF, 4}));
}

TEST(PArduneKoekError, ReplaceTakesTheFirstSlotWithTheIdEvenWhenDismissed) {
    ListFixture f;
    f.list->addMessage("no packets", kNotifyIdNoPackets);
    f.list->addMessage("other", 6);
    f.list->addMessage("other", 6);
    f.list->dismissMessage(0);
    f.clearMarks();

    EXPECT_TRUE(f.list->replaceMessage(kNotifyIdNoPackets, "stream is back", kNotifyIdStreamBack));
    EXPECT_TRUE(f.marked());
    EXPECT_EQ(slotText(*f.list, 0), "stream is back");
    EXPECT_EQ(f.list->messageCounts[0], 1);
    EXPECT_EQ(f.list->messageIds[0], kNotifyIdStreamBack);

    f.clearMarks();
    EXPECT_FALSE(f.list->replaceMessage(kNotifyIdGpsLock, "gps", kNotifyIdGpsLock));
    EXPECT_FALSE(f.list->replaceMessage(kNotifyIdStreamBack, "", 3));
    EXPECT_FALSE(f.marked());
    EXPECT_EQ(slotText(*f.list, 0), "stream is back");
}

TEST(PArduneKoekError, RingDrainsIntoTheListAndReplacesInPlace) {
    ListFixture f;
    NotificationRing ring;
    f.list->useLock(&ring);
    postNotificationText(ring, kNotificationKindError, kNotifyIdNoPackets, "No packets received");
    postNotificationText(ring, kNotificationKindInfo, kNotifyIdNone, "Started");
    ASSERT_TRUE(ring.attach(f.list.get()));

    EXPECT_NE(slotText(*f.list, 0).find("No packets received"), std::string::npos);
    EXPECT_NE(slotText(*f.list, 1).find("Started"), std::string::npos);
    postNotificationText(ring, kNotifyIdNoPackets, kNotificationKindInfo, kNotifyIdStreamBack, "Stream is back");
    EXPECT_NE(slotText(*f.list, 0).find("Stream is back"), std::string::npos);
    EXPECT_EQ(f.list->messageIds[0], kNotifyIdStreamBack);
    EXPECT_EQ(f.list->messageCounts[2], 0);
}

// A condition reposted every second through the ring (the GPS lock report) keeps the time it was first
// reported at while its text stays, before the list exists and after, and so stays below the newer
// events of a list kept newest first; dismissed, it stays dismissed while its text stays. A changed text
// is a new report with its own time.
TEST(PArduneKoekError, AnUnchangedConditionKeepsItsFirstTimeAndPlace) {
    ListFixture f;
    NotificationRing ring;
    f.list->useLock(&ring);
    const auto report = [&](const char* text, int kind = kNotificationKindWarning) {
        Notification entry;
        entry.kind = kind;
        entry.id = kNotifyIdGpsLock;
        std::snprintf(entry.text, sizeof entry.text, "%s", text);
        ring.addOrReplace(kNotifyIdGpsLock, entry);
    };
    report("2026/12/13 05:10:00 No GPS lock: no pulses");
    report("2026/12/13 05:10:01 No GPS lock: no pulses");
    ASSERT_TRUE(ring.attach(f.list.get()));
    EXPECT_EQ(slotText(*f.list, 0), "2026/12/13 05:10:00 No GPS lock: no pulses");
    EXPECT_EQ(f.list->messageCounts[1], 0) << "the ring kept one message";

    postNotificationText(ring, kNotificationKindError, kNotifyIdNone, "Sound card lost");
    f.clearMarks();
    report("2026/12/13 05:10:06 No GPS lock: no pulses");
    EXPECT_EQ(slotText(*f.list, 0), "2026/12/13 05:10:00 No GPS lock: no pulses");
    EXPECT_EQ(f.list->messageCounts[0], 1);
    EXPECT_FALSE(f.marked()) << "nothing changed for the browsers";
    EXPECT_EQ(encodedSlots(f.encode()).front(), 1) << "the newer event stays on top";

    report("2026/12/13 05:10:07 No GPS lock: no NMEA data");
    EXPECT_EQ(slotText(*f.list, 0), "2026/12/13 05:10:07 No GPS lock: no NMEA data");
    EXPECT_EQ(encodedSlots(f.encode()).front(), 0);

    f.list->dismissMessage(0);
    f.clearMarks();
    report("2026/12/13 05:10:09 No GPS lock: no NMEA data");
    report("2026/12/13 05:10:10 No GPS lock: no NMEA data");
    EXPECT_EQ(f.list->messageCounts[0], 0) << "the dismissed report came back unchanged";
    EXPECT_FALSE(f.marked());
    EXPECT_EQ(encodedSlots(f.encode()), (std::vector<int>{1}));
    // New messages take other free slots while there are any: the dismissed report's slot remembers it.
    postNotificationText(ring, kNotificationKindError, kNotifyIdNone, "Audio loss 1");
    postNotificationText(ring, kNotificationKindError, kNotifyIdNone, "Audio loss 2");
    report("2026/12/13 05:10:10 No GPS lock: no NMEA data");
    EXPECT_EQ(f.list->messageCounts[0], 0) << "the dismissed report came back unchanged after other messages";

    report("2026/12/13 05:10:11 No GPS lock: no pulses");
    EXPECT_EQ(slotText(*f.list, 0), "2026/12/13 05:10:11 No GPS lock: no pulses");
    EXPECT_EQ(f.list->messageCounts[0], 1);
    EXPECT_EQ(encodedSlots(f.encode()).front(), 0);
}

// A condition that goes on and is told anew every second with a changed text (the outage, with its
// duration) is one message: dated when it was first told, in its place below newer events, its text
// changed in place, before the list exists and after; dismissed, it stays dismissed while it goes on. The
// message that ends it is news: it shows with its own time, on top, and the next outage is a message of
// its own.
TEST(PArduneKoekError, AConditionThatGoesOnKeepsItsDateAndPlaceWhileItsTextChanges) {
    ListFixture f;
    NotificationRing ring;
    f.list->useLock(&ring);
    const auto post = [&](const std::string& text, bool goesOn = true, int id = kNotifyIdNoPackets) {
        Notification entry;
        entry.kind = kNotificationKindWarning;
        entry.id = id;
        std::snprintf(entry.text, sizeof entry.text, "%s", text.c_str());
        if (goesOn) {
            ring.update(kNotifyIdNoPackets, entry);
        } else {
            ring.addOrReplace(kNotifyIdNoPackets, entry);
        }
    };
    const auto since = [](int second, int seconds) {
        return fmt::format("2026/12/13 05:10:{:02d} Receiving no Sonmarix packets since {}s", second, seconds);
    };
    post(since(5, 5));
    post(since(6, 6));
    ASSERT_TRUE(ring.attach(f.list.get()));
    EXPECT_EQ(slotText(*f.list, 0), since(5, 6));
    EXPECT_EQ(f.list->messageCounts[1], 0) << "the ring kept one message";

    postNotificationText(ring, kNotificationKindError, kNotifyIdNone, "Sound card lost");
    f.clearMarks();
    for (int s = 7; s <= 9; ++s) {
        post(since(s, s));
    }
    EXPECT_EQ(slotText(*f.list, 0), since(5, 9));
    EXPECT_EQ(f.list->messageCounts[0], 1);
    EXPECT_TRUE(f.marked()) << "the browsers are told the new text";
    EXPECT_EQ(encodedSlots(f.encode()), (std::vector<int>{1, 0})) << "the newer event stays on top";

    f.list->dismissMessage(0);
    f.clearMarks();
    post(since(10, 10));
    EXPECT_EQ(f.list->messageCounts[0], 0) << "the dismissed outage came back";
    EXPECT_FALSE(f.marked());

    post("2026/12/13 05:10:12 Received no Sonmarix packets during 12s - Stream is back", false, kNotifyIdStreamBack);
    EXPECT_EQ(slotText(*f.list, 0), "2026/12/13 05:10:12 Received no Sonmarix packets during 12s - Stream is back");
    EXPECT_EQ(f.list->messageCounts[0], 1);
    EXPECT_EQ(encodedSlots(f.encode()).front(), 0);

    post(since(20, 5));
    EXPECT_EQ(slotText(*f.list, 2), since(20, 5)) << "the next outage";
    EXPECT_EQ(f.list->messageCounts[0], 1);
    EXPECT_EQ(encodedSlots(f.encode()).front(), 2);
}

// A condition that is over takes its message with it, from the ring before the list exists and from the
// list after; its next message comes back in the same slot. Other messages stay.
TEST(PArduneKoekError, AWithdrawnConditionLeavesTheRingAndTheList) {
    ListFixture f;
    NotificationRing ring;
    f.list->useLock(&ring);
    postNotificationText(ring, kNotifyIdWhitelistOpen, kNotificationKindWarning, kNotifyIdWhitelistOpen, "open");
    postNotificationText(ring, kNotificationKindInfo, kNotifyIdNone, "Started");
    postNotificationText(ring, kNotifyIdWhitelistDropped, kNotificationKindWarning, kNotifyIdWhitelistDropped,
                         "dropped");
    ring.withdraw(kNotifyIdWhitelistOpen);
    ring.withdraw(kNotifyIdNone);
    ASSERT_TRUE(ring.attach(f.list.get()));
    EXPECT_NE(slotText(*f.list, 0).find("Started"), std::string::npos);
    EXPECT_NE(slotText(*f.list, 1).find("dropped"), std::string::npos);
    EXPECT_EQ(f.list->messageCounts[2], 0);

    f.clearMarks();
    ring.withdraw(kNotifyIdWhitelistDropped);
    EXPECT_EQ(f.list->messageCounts[1], 0);
    EXPECT_EQ(f.list->messageCounts[0], 1);
    EXPECT_TRUE(f.marked());
    f.clearMarks();
    ring.withdraw(kNotifyIdWhitelistDropped);
    EXPECT_FALSE(f.marked()) << "nothing left to withdraw";
    postNotificationText(ring, kNotifyIdWhitelistDropped, kNotificationKindWarning, kNotifyIdWhitelistDropped,
                         "dropped again");
    EXPECT_NE(slotText(*f.list, 1).find("dropped again"), std::string::npos);
    EXPECT_EQ(f.list->messageCounts[1], 1);

    // Unlike a dismissed message, a withdrawn one shows again when its condition comes back unchanged.
    ring.withdraw(kNotifyIdWhitelistDropped);
    postNotificationText(ring, kNotifyIdWhitelistDropped, kNotificationKindWarning, kNotifyIdWhitelistDropped,
                         "dropped again");
    EXPECT_EQ(f.list->messageCounts[1], 1);
}

// Reads an encoding back the way the browser does; false when the layout does not hold together.
bool wellFormed(const uint8_t* bytes, int length) {
    int pos = 0;
    auto word = [&](int at) { return (bytes[at] << 8) | bytes[at + 1]; };
    // Every slot once, in any order (the newest message first).
    std::vector<bool> seen(PArduneKoekError::kMessageSlots, false);
    for (int i = 0; i < PArduneKoekError::kMessageSlots; ++i) {
        if (pos + 4 > length || word(pos) >= PArduneKoekError::kMessageSlots || seen[word(pos)]) {
            return false;
        }
        seen[word(pos)] = true;
        const int count = word(pos + 2);
        pos += 4;
        if (count > 0) {
            const int textLength = word(pos);
            pos += 2 + textLength;
            if (textLength == 0 || textLength % 2 != 0 || pos > length || bytes[pos - textLength] == 0) {
                return false;
            }
        }
    }
    return pos == length;
}

// Posters on several threads and the web side encoding, dismissing and taking the change flag at the
// same time, with one lock between them.
TEST(PArduneKoekError, PostsFromManyThreadsWhileTheWebSideReadsAndDismisses) {
    ListFixture f;
    NotificationRing ring;
    f.list->useLock(&ring);
    ASSERT_TRUE(ring.attach(f.list.get()));

    constexpr int kPosters = 4;
    constexpr int kPosts = 300;
    std::atomic<bool> done{false};
    std::atomic<int> malformed{0};
    std::thread web([&] {
        int round = 0;
        while (!done) {
            int length = 0;
            const uint8_t* bytes = f.list->encodeMessages(round % ClientSlot::kCount, &length);
            if (!wellFormed(bytes, length)) {
                ++malformed;
            }
            f.list->takeClientChanged(round % ClientSlot::kCount);
            f.list->dismissMessage(round % 8 == 0 ? -1 : round % PArduneKoekError::kMessageSlots);
            ++round;
        }
    });
    std::vector<std::thread> posters;
    for (int t = 0; t < kPosters; ++t) {
        posters.emplace_back([&ring, t] {
            for (int n = 0; n < kPosts; ++n) {
                const std::string text = "poster " + std::to_string(t) + " message " + std::to_string(n % 20);
                if (n % 3 == 0) {
                    postNotificationText(ring, kNotifyIdInputLevel, kNotificationKindWarning, kNotifyIdInputLevel,
                                         text.c_str());
                } else {
                    postNotificationText(ring, kNotificationKindError, kNotifyIdNone, text.c_str());
                }
            }
        });
    }
    for (std::thread& p : posters) {
        p.join();
    }
    done = true;
    web.join();
    EXPECT_EQ(malformed, 0);

    auto lock = f.list->lockList();
    for (int i = 0; i < PArduneKoekError::kMessageSlots; ++i) {
        if (f.list->messageCounts[i] > 0) {
            EXPECT_NE(f.list->messageTexts[i][0], '\0');
        }
    }
}

TEST(PQelvReceiver, HandsOutTheArrivalHistoryAndTakesItsRecordedFlag) {
    ModelFixture f;
    auto stats = std::make_unique<ArrivalStatistics>();
    stats->newestSlot = 17;
    PQelvReceiver receiver(&f.root, f.text(), OUTPUT_QelvRECEIVER, stats.get());
    EXPECT_EQ(receiver.kind, ParamKind::kReceiver);

    int columns = 0;
    int newest = 0;
    const ArrivalSlot* slots = nullptr;
    receiver.takeHistory(&columns, &newest, &slots);
    EXPECT_EQ(columns, 1024);
    EXPECT_EQ(newest, 17);
    EXPECT_EQ(slots, stats->slots.data());
    EXPECT_TRUE(setSlots(receiver.valueChanged).empty()) << "nothing new recorded";

    stats->marginRecorded = true;
    receiver.takeHistory(&columns, &newest, &slots);
    EXPECT_FALSE(stats->marginRecorded);
    EXPECT_EQ(setSlots(receiver.valueChanged), allSlots());

    PQelvReceiver detached(&f.root, f.text(), OUTPUT_QelvRECEIVER, nullptr);
    detached.takeHistory(&columns, &newest, &slots);
    EXPECT_EQ(columns, 0);
    EXPECT_EQ(slots, nullptr);
}

}  // namespace
