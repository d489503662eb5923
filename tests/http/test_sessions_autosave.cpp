#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HttpTestClient.h"
#include "http/AutoSaver.h"
#include "http/GuiSessions.h"
#include "http/HttpServer.h"
#include "params/ApplicationRoot.h"
#include "params/PBool.h"
#include "params/ParameterModel.h"
#include "support/TimeFactor.h"

namespace {

using http::AutoSaver;
using http::GuiSessions;
using http::PageId;

TEST(GuiSessions, ThirteenSessionsThenTheOldestIsReplaced) {
    int next = 100;
    GuiSessions s([&] { return next++; });
    for (int i = 0; i < 13; ++i) {
        const GuiSessions::Created c = s.create();
        EXPECT_EQ(c.clientSlot, 2 * i + 3);
        EXPECT_EQ(c.key, 100 + i);
    }
    // Nobody used anything: entry 0, created first, goes.
    EXPECT_EQ(s.create().clientSlot, 3);
    EXPECT_EQ(s.lookup(105), 13);
    // The replaced session's page never asked with its key: when it does, the key takes the place of the
    // least recent session not in use (entry 1), as a new session would.
    EXPECT_EQ(s.lookup(100), 5);
    EXPECT_EQ(s.lookup(100), 5);
}

TEST(GuiSessions, APollingSessionIsNeverReplacedWhileAnotherIsIdle) {
    int next = 1;
    GuiSessions s([&] { return next++; });
    for (int i = 0; i < 13; ++i) {
        s.create();
    }
    for (int i = 0; i < 5; ++i) {
        s.lookup(1);  // entry 0 keeps polling
    }
    EXPECT_EQ(s.create().clientSlot, 5) << "entry 1 is the oldest among the idle ones";
    EXPECT_EQ(s.lookup(1), 3);
}

// The sessions' clock, moved by the test.
struct SessionClock {
    std::chrono::steady_clock::time_point t{};
    GuiSessions::Clock clock() {
        return [this] { return t; };
    }
};

// A tab opens its session and asks for its first update a moment later: sessions opened meanwhile by
// other tabs replace the older idle ones first.
TEST(GuiSessions, ANewSessionOutlivesEveryOlderIdleOne) {
    int next = 1;
    SessionClock clock;
    GuiSessions s([&] { return next++; }, clock.clock());
    for (int i = 0; i < 100; ++i) {
        s.create();
    }
    const GuiSessions::Created a = s.create();
    const GuiSessions::Created b = s.create();
    EXPECT_EQ(s.lookup(a.key), a.clientSlot);
    EXPECT_EQ(s.lookup(b.key), b.clientSlot);
    EXPECT_NE(a.clientSlot, b.clientSlot);
    // Both left idle; then A is used again: A outlives twelve newer sessions, B is the least recent.
    clock.t += GuiSessions::kInUseWindow;
    s.lookup(a.key);
    clock.t += GuiSessions::kInUseWindow;
    for (int i = 0; i < 12; ++i) {
        s.create();
    }
    EXPECT_EQ(s.lookup(a.key), a.clientSlot);
    EXPECT_EQ(s.lookup(b.key), -1);
}

// No request ends a session in use: one whose page asked within the window, or one that an open WebSocket
// holds. A session only opened (its page never asked) is not in use. When every place holds a session in
// use, no request gets a session, whatever it proves: a page of another site that the operator clicked
// once may send its window to the GUI's own pages, whose requests carry proof, as often as it likes.
TEST(GuiSessions, NoRequestReplacesASessionInUse) {
    int next = 1000;
    SessionClock clock;
    GuiSessions s([&] { return next++; }, clock.clock());
    const GuiSessions::Created asking = s.create();
    const GuiSessions::Created socket = s.create();
    ASSERT_GE(asking.clientSlot, 0);
    s.lookup(asking.key);
    GuiSessions::Hold hold;
    s.lookup(socket.key, &hold);
    // A page of another site opens sessions without end: only the places of unused sessions turn over.
    for (int i = 0; i < 500; ++i) {
        ASSERT_GE(s.create().clientSlot, 0) << i;
        if (i % 50 == 0) {
            clock.t += std::chrono::seconds(1);
            s.lookup(asking.key);
        }
    }
    EXPECT_EQ(s.lookup(asking.key), asking.clientSlot);
    EXPECT_EQ(s.lookup(socket.key, &hold), socket.clientSlot);
    // Past the window only the socket keeps its session; the one that stopped asking goes.
    clock.t += GuiSessions::kInUseWindow;
    EXPECT_TRUE(s.inUse(socket.key));
    EXPECT_FALSE(s.inUse(asking.key));
    for (int i = 0; i < 12; ++i) {
        s.create();
    }
    EXPECT_EQ(s.lookup(asking.key), -1);
    EXPECT_TRUE(s.inUse(socket.key));

    // Every place in use: no session for anyone, and none ends.
    std::vector<http::GuiKey> keys;
    for (int i = 0; i < 40 && static_cast<int>(keys.size()) < GuiSessions::kCount - 1; ++i) {
        const GuiSessions::Created c = s.create();
        if (c.key >= 0 && s.lookup(c.key) >= 0) {
            keys.push_back(c.key);
        }
    }
    ASSERT_EQ(keys.size(), static_cast<size_t>(GuiSessions::kCount - 1));
    const GuiSessions::Created refused = s.create();
    EXPECT_EQ(refused.key, -1);
    EXPECT_EQ(refused.clientSlot, -1);
    http::GuiKey zero = 0;
    EXPECT_EQ(s.openOrLookup(zero), GuiSessions::kNoPlace);
    EXPECT_EQ(zero, 0);
    for (const http::GuiKey k : keys) {
        EXPECT_TRUE(s.inUse(k)) << k;
    }
    EXPECT_TRUE(s.inUse(socket.key));
    EXPECT_EQ(s.lookup(socket.key, &hold), socket.clientSlot);
    // The socket closes, and no other request of its key came while it was open: its page is gone, and its
    // place is the first to be taken.
    s.release(hold);
    EXPECT_FALSE(s.inUse(socket.key));
    const GuiSessions::Created newcomer = s.create();
    EXPECT_EQ(newcomer.clientSlot, socket.clientSlot);
    EXPECT_EQ(s.lookup(socket.key), -1);
    for (const http::GuiKey k : keys) {
        EXPECT_TRUE(s.inUse(k)) << k;
    }
}

// A page that is gone gives its place back at once, however recently it asked: the one that said so
// (a frameset left, a page hidden for good) and the one whose socket closed. A socket that closes while
// its page stays (a connection that broke) leaves the page its place until another takes it; the page is
// in use again as soon as it asks. Another page's word ends nothing: it names its own key only.
TEST(GuiSessions, APageThatIsGoneGivesItsPlaceBackAtOnce) {
    int next = 500;
    SessionClock clock;
    GuiSessions s([&] { return next++; }, clock.clock());
    std::vector<GuiSessions::Created> open;
    // Pages 7 and 9 ask on sockets only, the others with plain requests.
    GuiSessions::Hold sockets[GuiSessions::kCount];
    for (int i = 0; i < GuiSessions::kCount; ++i) {
        open.push_back(s.create());
        ASSERT_GE(s.lookupForPage(open.back().key), 0);
        ASSERT_GE(i == 7 || i == 9 ? s.lookup(open.back().key, &sockets[i]) : s.lookup(open.back().key), 0);
    }
    ASSERT_EQ(s.create().clientSlot, -1) << "every place is in use";

    // A frameset left for good.
    s.leave(open[4].key);
    s.leave(123456);
    s.leave(-1);
    EXPECT_EQ(s.lookup(open[4].key), -1);
    const GuiSessions::Created taken = s.create();
    EXPECT_EQ(taken.clientSlot, open[4].clientSlot);
    s.lookup(taken.key);
    EXPECT_EQ(s.create().clientSlot, -1) << "the word of a key nobody has freed nothing";

    // A page whose socket closes, its only page: its loads and the socket's own requests were all.
    s.lookup(open[7].key, &sockets[7]);
    s.release(sockets[7]);
    EXPECT_FALSE(s.inUse(open[7].key));
    // It stays and asks again before any other page came: it is in use again, and a socket of the key
    // that opens and closes after that ends only its own claim.
    EXPECT_EQ(s.lookup(open[7].key), open[7].clientSlot);
    EXPECT_TRUE(s.inUse(open[7].key));
    EXPECT_EQ(s.create().clientSlot, -1);
    GuiSessions::Hold passing;
    s.lookup(open[7].key, &passing);
    s.release(passing);
    EXPECT_TRUE(s.inUse(open[7].key));
    EXPECT_EQ(s.create().clientSlot, -1);

    // Two sockets of one page: the place goes with the last of them.
    GuiSessions::Hold second;
    s.lookup(open[9].key, &second);
    s.release(sockets[9]);
    EXPECT_TRUE(s.inUse(open[9].key));
    s.release(second);
    EXPECT_FALSE(s.inUse(open[9].key));

    // A hold of a session that left lets go of nothing of the session that took its place.
    GuiSessions::Hold stale;
    s.lookup(open[2].key, &stale);
    s.leave(open[2].key);
    const GuiSessions::Created after = s.create();
    ASSERT_EQ(after.clientSlot, open[2].clientSlot);
    GuiSessions::Hold held;
    s.lookup(after.key, &held);
    s.release(stale);
    clock.t += GuiSessions::kInUseWindow;
    EXPECT_TRUE(s.inUse(after.key));
    s.release(held);
}

// A key is in use while any page of it uses it. A socket that its page closes ends its own claim only: a
// plain request of the key (another frame, the next page, a page on plain requests) keeps its window
// whatever order it came in, and the page's own loads (its widget table, its settings page) are no claim
// at all. A socket that the server closes for its silence is no word from the page: the window runs from
// its last ask.
TEST(GuiSessions, ASocketsCloseEndsTheWindowOnlyForTheKeysLastPage) {
    struct Case {
        const char* name;
        bool loadBeforeSocket;  // the page's own loads with the key before its socket opened
        bool askBeforeSocket;   // a plain request of the key before the socket opened
        bool askWhileOpen;      // a plain request of another frame or of the next page while it was open
        bool pageGone;          // the page ended the connection (false: the server did, for silence)
        bool inUseAfter;
    } cases[] = {
        {"the only page closes", true, false, false, true, false},
        {"a plain request asked before the socket opened", true, true, false, true, true},
        {"the next page asked first", false, false, true, true, true},
        {"another frame asked while it was open", true, false, true, true, true},
        {"the server closed a silent socket", true, false, false, false, true},
    };
    for (const Case& c : cases) {
        int next = 700;
        SessionClock clock;
        GuiSessions s([&] { return next++; }, clock.clock());
        const GuiSessions::Created gui = s.create();
        if (c.loadBeforeSocket) {
            EXPECT_EQ(s.lookupForPage(gui.key), gui.clientSlot);
            EXPECT_FALSE(s.inUse(gui.key)) << c.name;
        }
        if (c.askBeforeSocket) {
            s.lookup(gui.key);
        }
        GuiSessions::Hold socket;
        for (int i = 0; i < 3; ++i) {
            s.lookup(gui.key, &socket);
        }
        clock.t += std::chrono::seconds(10);
        if (c.askWhileOpen) {
            s.lookup(gui.key);
        }
        s.lookup(gui.key, &socket);
        s.release(socket, c.pageGone);
        EXPECT_EQ(s.inUse(gui.key), c.inUseAfter) << c.name;
        // Newcomers take every place not in use.
        for (int i = 0; i < GuiSessions::kCount; ++i) {
            s.create();
        }
        EXPECT_EQ(s.lookup(gui.key) == gui.clientSlot, c.inUseAfter) << c.name;
        if (c.inUseAfter) {
            // Kept from the last claim, as a page that asks with plain requests: past the window it goes.
            clock.t += GuiSessions::kInUseWindow;
            EXPECT_FALSE(s.inUse(gui.key)) << c.name;
        }
    }
}

// A settings page shown by itself whose address names its key gives its place back as it is left, but
// not the key: the same address shown again (a reload, Back then Forward) goes on with the session, and
// another tab that shows it keeps it in use. A page that is gone for good gives up the key too.
TEST(GuiSessions, APageWhoseAddressNamesItsKeyKeepsTheKeyWhenLeft) {
    struct Case {
        const char* name;
        bool plainRequests;   // the page asks with plain requests, not on a socket
        bool secondTab;       // another tab shows the same address and holds it on its socket
        bool forGood;         // the page's word is that it is gone for good
        bool newcomersFirst;  // sessions are opened before the page loads again
        bool inUseAfterLeave;
        bool loadsAgain;
    } cases[] = {
        {"a reload", false, false, false, false, false, true},
        {"a reload on plain requests", true, false, false, false, false, true},
        {"Back then Forward past newcomers", false, false, false, true, false, true},
        {"the first of two tabs closed", false, true, false, true, true, true},
        {"gone for good", false, false, true, true, false, false},
        {"gone for good on plain requests", true, false, true, false, false, false},
    };
    for (const Case& c : cases) {
        int next = 900;
        SessionClock clock;
        GuiSessions s([&] { return next++; }, clock.clock());
        const GuiSessions::Created page = s.create();
        ASSERT_EQ(s.lookupForPage(page.key), page.clientSlot);
        GuiSessions::Hold socket;
        GuiSessions::Hold other;
        if (c.plainRequests) {
            s.lookup(page.key);
        } else {
            s.lookup(page.key, &socket);
        }
        if (c.secondTab) {
            ASSERT_EQ(s.lookupForPage(page.key), page.clientSlot);
            s.lookup(page.key, &other);
        }
        // Twelve GUIs in use, each in a place of its own.
        std::vector<GuiSessions::Hold> others(GuiSessions::kCount - 1);
        for (GuiSessions::Hold& h : others) {
            s.lookup(s.create().key, &h);
        }
        s.release(socket);
        if (c.forGood) {
            s.leave(page.key);
        } else {
            s.leaveForNow(page.key);
        }
        EXPECT_EQ(s.inUse(page.key), c.inUseAfterLeave) << c.name;
        // Its place is free for a newcomer at once, unless another tab holds it.
        const GuiSessions::Created newcomer = s.create();
        EXPECT_EQ(newcomer.clientSlot == page.clientSlot, !c.inUseAfterLeave) << c.name;
        if (c.newcomersFirst) {
            for (int i = 0; i < 2000; ++i) {
                s.create();
            }
        }
        for (GuiSessions::Hold& h : others) {
            s.release(h);
        }
        // The page loads again at its address, then asks on a socket of its own.
        const int slot = s.lookupForPage(page.key);
        EXPECT_EQ(slot >= 0, c.loadsAgain) << c.name;
        GuiSessions::Hold again;
        EXPECT_EQ(s.lookup(page.key, &again) >= 0, c.loadsAgain) << c.name;
        if (c.loadsAgain) {
            EXPECT_EQ(s.lookup(page.key, &again), slot) << c.name;
            EXPECT_TRUE(s.inUse(page.key)) << c.name;
        }
        s.release(again);
        s.release(other);
    }
}

// The same key shown in two tabs (a link opened in a new tab, a tab duplicated, a settings frame opened in a
// tab of its own): whichever page leaves first, for good or for now, and whether its socket closes before
// or after its word arrives, ends its own claim only. The other page keeps the key and its place, on its
// socket or on plain requests, while newcomers take every place not in use. The last page to leave frees it.
TEST(GuiSessions, APageThatLeavesEndsOnlyItsOwnClaimOnItsKey) {
    constexpr PageId kFirst = 0xA1;
    constexpr PageId kSecond = 0xB2;
    struct Case {
        const char* name;
        bool firstPlain;   // the leaving page asks with plain requests, not on a socket
        bool secondPlain;  // the page that stays asks with plain requests
        bool forGood;      // the leaving page's word: gone for good (else: its address may be shown again)
        bool wordFirst;    // its word arrives before its socket closes
        bool lateAsk = false;  // a plain request of the leaving page, on its way as it left, arrives after its word
    } cases[] = {
        {"sockets, gone for good, the word first", false, false, true, true},
        {"sockets, gone for good, the socket first", false, false, true, false},
        {"sockets, for now", false, false, false, true},
        {"plain requests, for now", true, true, false, false},
        {"plain requests, gone for good", true, true, true, false},
        {"a socket leaves, a page on plain requests stays", false, true, true, true},
        {"a page on plain requests leaves, a socket stays", true, false, true, false},
        {"plain requests, for now, a request on its way as it left", true, true, false, false, true},
        {"plain requests, gone for good, a request on its way as it left", true, true, true, false, true},
        {"sockets, for now, a plain request on its way as it left", false, false, false, true, true},
    };
    for (const Case& c : cases) {
        int next = 4000;
        SessionClock clock;
        GuiSessions s([&] { return next++; }, clock.clock());
        const GuiSessions::Created gui = s.create();
        GuiSessions::Hold first{.page = kFirst};
        GuiSessions::Hold second{.page = kSecond};
        auto ask = [&](bool plain, GuiSessions::Hold& h) {
            return plain ? s.lookup(gui.key, nullptr, h.page) : s.lookup(gui.key, &h);
        };
        ASSERT_EQ(ask(c.firstPlain, first), gui.clientSlot) << c.name;
        ASSERT_EQ(ask(c.secondPlain, second), gui.clientSlot) << c.name;
        clock.t += std::chrono::seconds(5);
        ASSERT_EQ(ask(c.secondPlain, second), gui.clientSlot) << c.name;
        auto word = [&] {
            if (c.forGood) {
                s.leave(gui.key, kFirst);
            } else {
                s.leaveForNow(gui.key, kFirst);
            }
        };
        if (c.wordFirst) {
            word();
        }
        s.release(first);
        if (!c.wordFirst) {
            word();
        }
        if (c.lateAsk) {
            s.lookup(gui.key, nullptr, kFirst);
        }
        EXPECT_TRUE(s.inUse(gui.key)) << c.name;
        for (int i = 0; i < 3 * GuiSessions::kCount; ++i) {
            EXPECT_NE(s.create().clientSlot, gui.clientSlot) << c.name << ": a newcomer took the place";
        }
        clock.t += std::chrono::seconds(5);
        EXPECT_EQ(ask(c.secondPlain, second), gui.clientSlot) << c.name;
        // The page that stays leaves for good: the place is free for the next newcomer.
        s.leave(gui.key, kSecond);
        s.release(second);
        EXPECT_FALSE(s.inUse(gui.key)) << c.name;
        EXPECT_EQ(s.create().clientSlot, gui.clientSlot) << c.name;
        EXPECT_EQ(s.lookup(gui.key), -1) << c.name << ": the key was not given up";
    }
}

// A key shown in more pages than have claims of their own: the pages beyond share one claim, which no
// page's leave ends. Whichever pages leave, in whatever order, a page beyond the eighth keeps the key while
// it asks, on its socket or with plain requests; program-made page names by the thousand change nothing.
TEST(GuiSessions, PagesBeyondTheEighthOfAKeyKeepItWhileTheyAsk) {
    struct Case {
        const char* name;
        bool ninthPlain;   // the ninth page asks with plain requests, not on a socket
        int otherNames;    // further page names that asked once, beyond the nine
    } cases[] = {
        {"the ninth on its socket", false, 0},
        {"the ninth on plain requests", true, 0},
        {"the ninth on plain requests among 2,000 names", true, 2000},
    };
    for (const Case& c : cases) {
        int next = 6000;
        SessionClock clock;
        GuiSessions s([&] { return next++; }, clock.clock());
        const GuiSessions::Created gui = s.create();
        for (PageId page = 1; page <= 8; ++page) {
            ASSERT_EQ(s.lookup(gui.key, nullptr, page), gui.clientSlot) << c.name;
        }
        for (int i = 0; i < c.otherNames; ++i) {
            s.lookup(gui.key, nullptr, 0x10000 + static_cast<PageId>(i));
        }
        GuiSessions::Hold ninth{.page = 9};
        auto ninthAsks = [&] { return c.ninthPlain ? s.lookup(gui.key, nullptr, 9) : s.lookup(gui.key, &ninth); };
        ASSERT_EQ(ninthAsks(), gui.clientSlot) << c.name;
        // The eight pages with claims of their own leave, the first last.
        for (PageId page = 8; page >= 1; --page) {
            s.leave(gui.key, page);
        }
        EXPECT_TRUE(s.inUse(gui.key)) << c.name;
        for (int step = 0; step < 5; ++step) {
            clock.t += GuiSessions::kInUseWindow / 4;
            EXPECT_EQ(ninthAsks(), gui.clientSlot) << c.name << ", step " << step;
        }
        for (int i = 0; i < 3 * GuiSessions::kCount; ++i) {
            EXPECT_NE(s.create().clientSlot, gui.clientSlot) << c.name << ": a newcomer took the place";
        }
        EXPECT_EQ(ninthAsks(), gui.clientSlot) << c.name;
        s.leave(gui.key, 9);
        s.release(ninth);
        if (c.ninthPlain) {
            // What the pages beyond asked with plain requests runs out with the window.
            clock.t += GuiSessions::kInUseWindow;
        }
        EXPECT_FALSE(s.inUse(gui.key)) << c.name;
    }
}

// The sessions beside a page of another site that loads start pages as images: each load opens a session.
struct FloodedSessions {
    int next = 1;
    SessionClock clock;
    GuiSessions s{[this] { return next++; }, clock.clock()};
    void flood(int count) {
        for (int i = 0; i < count; ++i) {
            http::GuiKey key = 0;
            ASSERT_GE(s.openOrLookup(key), 3) << i;
        }
    }
};

// A page of another site that loads start pages as images, hundreds a second, opens sessions that take
// every place not in use, also that of a page between two documents: a link followed closes the old page's
// socket before the new page asks. The new page's load, and its socket's first ask, which asks for every
// value, get the key a place again; a plain request of a page that kept its values does not, since the
// new slot never sent them.
TEST(GuiSessions, APageThatHadAskedGetsAPlaceAgainAtItsNextLoad) {
    FloodedSessions flooded;
    GuiSessions& s = flooded.s;
    const auto flood = [&](int count) { flooded.flood(count); };
    const GuiSessions::Created page = s.create();
    GuiSessions::Hold socket;
    ASSERT_EQ(s.lookup(page.key, &socket), page.clientSlot);
    flood(100);
    EXPECT_EQ(s.lookup(page.key, &socket), page.clientSlot) << "a page in use lost its place";
    // The link followed: the old page's socket closes, and the flood takes the place before every request
    // of the new page.
    s.release(socket);
    flood(2000);
    EXPECT_GE(s.lookupForPage(page.key), 3) << "the new page's load";
    flood(2000);
    GuiSessions::Hold newSocket;
    const int slot = s.lookup(page.key, &newSocket);
    EXPECT_GE(slot, 3) << "the new socket's first ask";
    flood(2000);
    EXPECT_EQ(s.lookup(page.key, &newSocket), slot) << "a page in use lost its place";
    s.release(newSocket);
    flood(13);
    EXPECT_EQ(s.lookup(page.key), -1) << "a plain request of a page that lost its place";
    EXPECT_GE(s.lookupForPage(page.key), 3) << "the page loaded again";
}

// A page on plain requests only whose place was taken while its claim had run out (a tab asleep past the
// window) finds its key gone at its next ask and loads itself again: the load gives the key a place again,
// and the page asks a moment later, after the old page's word that it left, which the browser sends only
// as it shows the new one. Sessions opened meanwhile, as many as there are places and more (a page of
// another site loading start pages as images), take the other places first.
TEST(GuiSessions, APlaceGivenAgainAtALoadIsTakenLastUntilThePageAsks) {
    constexpr PageId kOld = 0xC3;
    constexpr PageId kNew = 0xD4;
    FloodedSessions flooded;
    GuiSessions& s = flooded.s;
    SessionClock& clock = flooded.clock;
    const auto flood = [&](int count) { flooded.flood(count); };
    const GuiSessions::Created tree = s.create();
    ASSERT_EQ(s.lookupForPage(tree.key), tree.clientSlot);
    ASSERT_EQ(s.lookup(tree.key, nullptr, kOld), tree.clientSlot);
    clock.t += GuiSessions::kInUseWindow;
    flood(2 * GuiSessions::kCount);
    ASSERT_EQ(s.lookup(tree.key, nullptr, kOld), -1) << "the flood did not take the place";
    // Two loads of the flood in flight whenever the page's own requests come.
    const int loaded = s.lookupForPage(tree.key);
    ASSERT_GE(loaded, 3) << "the page's new load";
    flood(2);
    s.leaveForNow(tree.key, kOld);
    flood(2 * GuiSessions::kCount);
    EXPECT_EQ(s.lookup(tree.key, nullptr, kNew), loaded) << "the new page's first ask";
    flood(3 * GuiSessions::kCount);
    EXPECT_EQ(s.lookup(tree.key, nullptr, kNew), loaded) << "a page in use lost its place";
    // Once it asked, its place is one like any other: its claim run out, a newcomer may take it.
    clock.t += GuiSessions::kInUseWindow;
    flood(GuiSessions::kCount);
    EXPECT_EQ(s.lookup(tree.key, nullptr, kNew), -1) << "a place no page uses was kept";
    // When every other place is in use, a newcomer takes a place given again that its page never asked
    // with: a page gone before its first ask holds nothing.
    std::vector<GuiSessions::Hold> others(GuiSessions::kCount - 1);
    for (GuiSessions::Hold& h : others) {
        ASSERT_GE(s.lookup(s.create().key, &h), 3);
    }
    const int again = s.lookupForPage(tree.key);
    ASSERT_GE(again, 3) << "the page loaded once more";
    EXPECT_EQ(s.create().clientSlot, again) << "a page gone before its first ask held its place";
    for (GuiSessions::Hold& h : others) {
        s.release(h);
    }
}

// Sessions that requests without proof open (a settings frame loaded without a key, as a page of another
// site loads it as an image) are not in use, however many: a typed start page still gets a place, and when
// its frames ask with its key it is in use, even if such requests took its place before they asked.
TEST(GuiSessions, SessionsOpenedWithoutProofNeverFillThePlaces) {
    int next = 1;
    SessionClock clock;
    GuiSessions s([&] { return next++; }, clock.clock());
    auto openWithoutProof = [&](int count) {
        for (int i = 0; i < count; ++i) {
            http::GuiKey key = 0;
            const int slot = s.openOrLookup(key);
            ASSERT_GE(slot, 3) << i;
            ASSERT_FALSE(s.inUse(key)) << i;
        }
    };
    openWithoutProof(100);
    const GuiSessions::Created typed = s.create();
    ASSERT_GE(typed.clientSlot, 0);
    EXPECT_FALSE(s.inUse(typed.key));
    openWithoutProof(500);
    const int slot = s.lookup(typed.key);
    EXPECT_GE(slot, 3) << "the frames of a start page whose place was taken before they asked";
    EXPECT_TRUE(s.inUse(typed.key));
    openWithoutProof(500);
    EXPECT_EQ(s.lookup(typed.key), slot);
    EXPECT_EQ(s.lookup(typed.key + 100000), -1) << "a key never handed out";
    // Its page stops asking: past the window its place may be taken, and its key is not given one again.
    clock.t += GuiSessions::kInUseWindow;
    openWithoutProof(13);
    EXPECT_EQ(s.lookup(typed.key), -1);
}

// Each session has its classic page; a key no session has selects nothing for anyone.
TEST(GuiSessions, EachSessionHasItsOwnClassicPage) {
    int next = 1;
    GuiSessions s([&] { return next++; });
    const GuiSessions::Created a = s.create();
    const GuiSessions::Created b = s.create();
    s.setClassicPageId(a.key, 11030);
    s.setClassicPageId(4711, 10184);
    EXPECT_EQ(s.classicPageId(a.key), 11030);
    EXPECT_EQ(s.classicPageId(b.key), ID_SUBLEVEL_GLOBAL);
    EXPECT_EQ(s.classicPageId(4711), ID_SUBLEVEL_GLOBAL);
    EXPECT_EQ(s.classicPageId(-1), ID_SUBLEVEL_GLOBAL);
}

TEST(GuiSessions, DrawnKeysAreUniqueAndClicksOfTheSlotsAreForgotten) {
    GuiSessions s([] { return 7; });
    EXPECT_EQ(s.lastClick(3), -1);
    s.setLastClick(3, 42);
    const auto a = s.create();
    const auto b = s.create();
    EXPECT_EQ(a.key, 7);
    EXPECT_EQ(b.key, 8) << "a clash is raised by one";
    EXPECT_EQ(s.lastClick(3), 0);
    EXPECT_EQ(s.lastClick(4), 0);
    EXPECT_EQ(s.lastClick(29), -1);
}

// Keys take all 64 bits of the generator: a page of another site that tries keys finds none in use in
// any time it could spend. In text a key reads back as itself, -1 stays the remote control's.
TEST(GuiSessions, RealKeysComeFromTheSystemGenerator) {
    GuiSessions s;
    std::vector<GuiSessions::Created> open;
    uint64_t bits = 0;
    for (int i = 0; i < 64; ++i) {
        open.push_back(s.create());
        bits |= static_cast<uint64_t>(open.back().key);
        EXPECT_EQ(http::readGuiKey(http::guiKeyText(open.back().key)), open.back().key);
        EXPECT_EQ(http::guiKeyText(open.back().key).find('-'), std::string::npos);
    }
    EXPECT_NE(open[62].key, open[63].key);
    // 64 keys none of which has one of the two highest bits come once in 2^63 runs.
    EXPECT_EQ(bits >> 62, 3u) << "the keys' highest bits are not drawn";
    EXPECT_EQ(s.lookup(open[63].key), open[63].clientSlot);
    EXPECT_EQ(s.lookup(-1), -1);
    EXPECT_EQ(http::guiKeyText(-1), "-1");
    EXPECT_EQ(http::readGuiKey("-1"), -1);
    EXPECT_EQ(http::readGuiKey("18446744073709551614"), -2);
    EXPECT_EQ(http::readGuiKey("18446744073709551616"), 0) << "a number of more than 64 bits names no key";
}

// The key of the classic frames that a "/st" reply names.
http::GuiKey classicKey(const std::string& reply) {
    const size_t at = reply.find("left/?");
    return at == std::string::npos ? -2 : http::readGuiKey(reply.substr(at + 6));
}

// The server of the session tests on a free port, open to every loopback address: the tests reach it from
// 127.0.0.2, as a station's browser reaches it from another address of the machine.
struct SessionServer {
    explicit SessionServer(ParameterModel& model, std::chrono::milliseconds idleSocket = std::chrono::seconds(60),
                           GuiSessions::Clock clock = {})
        : port(httptest::freePort()), server(options(model, port, idleSocket, std::move(clock))) {}
    static http::HttpServerOptions options(ParameterModel& model, int port, std::chrono::milliseconds idleSocket,
                                           GuiSessions::Clock clock) {
        http::HttpServerOptions o;
        o.sessionClock = std::move(clock);
        o.port = port;
        o.loopbackOnly = true;
        o.whitelist = "127.0.0.0/8";
        o.holder.model = &model;
        o.webSocketIdleTimeout = idleSocket;
        return o;
    }
    const int port;
    http::HttpServer server;
};

// A stream of "/st" (a monitoring script, a reloading tab) does not lock the classic GUI out: two tabs
// opened after it each change a setting on their first update. The server is reached from another
// address of the machine, as a station's browser reaches it.
TEST(GuiSessions, ClassicTabsOpenedAfterAStreamOfStartPagesCanUpdate) {
    constexpr int kSwitchId = 5;
    ApplicationRoot root;
    ParameterModel model;
    root.model = &model;
    model.addParam(kSwitchId,
                   new PBool(&root, model.clientText, kSwitchId, false, PBool::BOOL_CHECK, nullptr, nullptr, nullptr,
                             nullptr),
                   0);
    model.paramCount = 1;
    SessionServer served(model);
    http::HttpServer& server = served.server;
    const int port = served.port;
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitListening(testsupport::widened(std::chrono::seconds(5))));
    auto get = [&](const std::string& target) {
        return httptest::request(port, target, "X-Requested-With: XMLHttpRequest\r\n", "127.0.0.2");
    };
    for (int i = 0; i < 100; ++i) {
        ASSERT_NE(classicKey(get("/st")), -2);
    }
    const http::GuiKey a = classicKey(get("/st"));
    const http::GuiKey b = classicKey(get("/st"));
    ASSERT_NE(a, -2);
    ASSERT_NE(b, -2);
    int value = 1;
    for (const http::GuiKey key : {a, b, a}) {
        const std::string reply =
            get("/update" + std::to_string(key) + "/" + std::to_string(kSwitchId) + ",0,0,0,1," + std::to_string(value) + "/");
        EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0U) << "session " << key << ": " << reply.substr(0, 60);
        EXPECT_EQ(static_cast<PBool*>(model.getParam(kSwitchId))->value(), value != 0) << "session " << key;
        value = 1 - value;
    }
    server.stop();
}

// Start pages asked for without proof (as a page of another site loads them as images over a plain
// http:// name, with neither Origin nor Sec-Fetch-*) never end a session that its page uses; once every
// place holds a session in use they get a page that says so, with the frame guard, and so does a request
// with proof (the GUI's own page, opened by another site's window). A page that leaves gives its place back
// with its own key and proof; the word without proof, or with another key, frees nothing.
TEST(GuiSessions, StartPagesWithoutProofNeverEndASessionInUse) {
    ApplicationRoot root;
    ParameterModel model;
    root.model = &model;
    SessionServer served(model);
    http::HttpServer& server = served.server;
    const int port = served.port;
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitListening(testsupport::widened(std::chrono::seconds(5))));
    const std::string proof = "X-Requested-With: XMLHttpRequest\r\n";
    const std::string image = "Accept: image/avif,image/webp,*/*\r\nReferer: http://attacker.test/\r\n";
    auto ok = [](const std::string& reply) { return reply.rfind("HTTP/1.0 200 OK\r\n", 0) == 0; };
    // A request as a browser sends an image load or a typed address: no proof of where it comes from.
    auto bare = [&](const std::string& target, const std::string& headers) {
        httptest::Client c(port, "127.0.0.2");
        c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.2:" + std::to_string(port) + "\r\n" + headers + "\r\n");
        return c.readAll();
    };
    auto poll = [&](http::GuiKey key) { return ok(httptest::request(port, "/update" + std::to_string(key) + "/", proof, "127.0.0.2")); };

    const http::GuiKey gui = classicKey(bare("/st", "Accept: text/html\r\nUpgrade-Insecure-Requests: 1\r\n"));
    ASSERT_NE(gui, -2);
    ASSERT_TRUE(poll(gui));
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(ok(bare("/st", image))) << i;
    }
    EXPECT_TRUE(poll(gui)) << "the GUI's session was ended by start pages without proof";

    // Twelve more GUIs in use fill the places.
    std::vector<http::GuiKey> guis{gui};
    for (int i = 0; i < 12; ++i) {
        const http::GuiKey key = classicKey(bare("/st", {}));
        ASSERT_NE(key, -2) << i;
        ASSERT_TRUE(poll(key)) << i;
        guis.push_back(key);
    }
    const std::string full = bare("/st", image);
    EXPECT_EQ(full.rfind("HTTP/1.0 503 SERVICE UNAVAILABLE\r\n", 0), 0U) << full.substr(0, 80);
    EXPECT_NE(full.find("X-Frame-Options: SAMEORIGIN\r\n"), std::string::npos);
    EXPECT_NE(full.find("All GUI places are in use"), std::string::npos);
    EXPECT_EQ(classicKey(full), -2);
    for (const http::GuiKey key : guis) {
        EXPECT_TRUE(poll(key)) << key;
    }
    const std::string proven = httptest::request(port, "/st", proof, "127.0.0.2");
    EXPECT_EQ(proven.rfind("HTTP/1.0 503 SERVICE UNAVAILABLE\r\n", 0), 0U) << proven.substr(0, 80);
    EXPECT_TRUE(poll(guis.front())) << "a request with proof ended a GUI in use";

    const std::string leave = "/leave/?" + std::to_string(guis[5]);
    EXPECT_EQ(bare(leave, image).rfind("HTTP/1.0 204", 0), 0U);
    EXPECT_EQ(httptest::request(port, "/leave/?4711", proof, "127.0.0.2").rfind("HTTP/1.0 204", 0), 0U);
    EXPECT_EQ(classicKey(bare("/st", {})), -2) << "a leave without proof or of another key freed a place";
    EXPECT_TRUE(poll(guis[5]));
    // The frameset's own word as its page goes: a beacon, which a browser sends as a POST with its Origin.
    httptest::Client beacon(port, "127.0.0.2");
    beacon.send("POST " + leave + " HTTP/1.1\r\nHost: 127.0.0.2:" + std::to_string(port) +
                "\r\nOrigin: http://127.0.0.2:" + std::to_string(port) + "\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(beacon.readAll().rfind("HTTP/1.0 204", 0), 0U);
    EXPECT_FALSE(poll(guis[5]));
    const http::GuiKey successor = classicKey(bare("/st", {}));
    EXPECT_NE(successor, -2) << "the place of a page that left is not free";
    for (const http::GuiKey key : guis) {
        EXPECT_EQ(poll(key), key != guis[5]) << key;
    }
    // A settings page whose address names its key, as it is left: the key stays for the page that comes
    // back at that address.
    httptest::Client mayReturn(port, "127.0.0.2");
    mayReturn.send("POST /leave/?" + std::to_string(guis[6]) + "&may-return HTTP/1.1\r\nHost: 127.0.0.2:" +
                   std::to_string(port) + "\r\nOrigin: http://127.0.0.2:" + std::to_string(port) +
                   "\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(mayReturn.readAll().rfind("HTTP/1.0 204", 0), 0U);
    EXPECT_TRUE(poll(guis[6]));
    server.stop();
}

struct FakeClock {
    AutoSaver::Clock::time_point t{};
    void advance(int seconds) { t += std::chrono::seconds(seconds); }
};

TEST(AutoSaver, SavesThirtySecondsAfterTheLastChange) {
    FakeClock clock;
    int saves = 0;
    AutoSaver saver([&] { ++saves; return true; }, AutoSaver::kQuietPeriod, [&] { return clock.t; });
    EXPECT_FALSE(saver.poll()) << "nothing changed";
    saver.noteChange();
    EXPECT_TRUE(saver.hasUnsavedChanges());
    clock.advance(29);
    EXPECT_FALSE(saver.poll());
    clock.advance(1);
    EXPECT_TRUE(saver.poll());
    EXPECT_EQ(saves, 1);
    EXPECT_FALSE(saver.hasUnsavedChanges());
    clock.advance(100);
    EXPECT_FALSE(saver.poll()) << "one change, one save";
}

// Each change starts the quiet period again, but none waits longer than 30 s from the moment it was made:
// an operator who goes on adjusting loses no more than that at a crash.
TEST(AutoSaver, AChangeWaitsForTheQuietPeriodButNeverLongerThanThirtySeconds) {
    struct Case {
        const char* name;
        std::chrono::milliseconds quietPeriod;
        std::vector<int> changesAt;  // seconds
        int savedAt;                 // seconds: the first poll that saves
    };
    const std::vector<Case> cases = {
        {"one change", AutoSaver::kQuietPeriod, {0}, 30},
        {"changes 20 s apart", AutoSaver::kQuietPeriod, {0, 20, 40, 60, 80}, 30},
        {"changes 25 s apart, the first saved", AutoSaver::kQuietPeriod, {0, 25}, 30},
        {"a short quiet period after the last", std::chrono::seconds(5), {0, 3, 6}, 11},
        {"a short quiet period, held to 30 s", std::chrono::seconds(5), {0, 4, 8, 12, 16, 20, 24, 28}, 30},
    };
    for (const Case& c : cases) {
        FakeClock clock;
        int saves = 0;
        AutoSaver saver([&] { ++saves; return true; }, c.quietPeriod, [&] { return clock.t; });
        int savedAt = -1;
        for (int second = 0; second <= 100 && savedAt < 0; ++second) {
            if (std::find(c.changesAt.begin(), c.changesAt.end(), second) != c.changesAt.end()) {
                saver.noteChange();
            }
            if (saver.poll()) {
                savedAt = second;
            }
            clock.advance(1);
        }
        EXPECT_EQ(savedAt, c.savedAt) << c.name;
        EXPECT_EQ(saves, 1) << c.name;
    }
}

// A save that fails leaves the change unsaved (the shut-down saves it) and is tried again a few seconds
// later, without a further change; a change made meanwhile goes with the next try.
TEST(AutoSaver, AFailedSaveStaysUnsavedAndIsTriedAgain) {
    FakeClock clock;
    std::vector<bool> results = {false, false, true};
    size_t tries = 0;
    AutoSaver saver([&] { return results[std::min(tries++, results.size() - 1)]; }, AutoSaver::kQuietPeriod,
                    [&] { return clock.t; });
    saver.noteChange();
    clock.advance(30);
    EXPECT_FALSE(saver.poll());
    EXPECT_EQ(tries, 1u);
    EXPECT_TRUE(saver.hasUnsavedChanges()) << "a failed save took the change for saved";
    clock.advance(1);
    saver.noteChange();
    EXPECT_FALSE(saver.poll());
    EXPECT_EQ(tries, 1u) << "tried again at once";
    clock.advance(2);
    EXPECT_FALSE(saver.poll());
    EXPECT_EQ(tries, 2u) << "not tried again within a few seconds";
    EXPECT_TRUE(saver.hasUnsavedChanges());
    clock.advance(3);
    EXPECT_TRUE(saver.poll());
    EXPECT_EQ(tries, 3u);
    EXPECT_FALSE(saver.hasUnsavedChanges());
    clock.advance(100);
    EXPECT_FALSE(saver.poll());
    EXPECT_EQ(tries, 3u);
}

TEST(AutoSaver, ThreadSavesAfterItsQuietPeriodAndStopsWithoutSaving) {
    std::atomic<int> saves{0};
    {
        AutoSaver saver([&] { ++saves; return true; }, std::chrono::milliseconds(20));
        saver.start();
        saver.noteChange();
        for (int i = 0; i < 500 && saves.load() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(saves.load(), 1);
        saver.noteChange();
        saver.stop();
        EXPECT_TRUE(saver.hasUnsavedChanges()) << "the shut-down saves what is left";
    }
    EXPECT_EQ(saves.load(), 1);
}

}  // namespace

namespace {

// The classic frames change their page while a page of another site loads start pages as images: the next
// page asks with the key, then the page it replaces closes its WebSocket; newcomers without proof then
// take every place they can, and the key keeps its own. So does the key of a page whose socket the server
// closed for its silence.
TEST(GuiSessions, APageChangeAndASilentSocketKeepTheKeysPlaceOverTheServer) {
    ApplicationRoot root;
    ParameterModel model;
    root.model = &model;
    SessionServer served(model, std::chrono::milliseconds(1500));
    http::HttpServer& server = served.server;
    const int port = served.port;
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitListening(testsupport::widened(std::chrono::seconds(5))));
    const std::string host = "Host: 127.0.0.2:" + std::to_string(port) + "\r\n";
    auto bare = [&](const std::string& target) {
        httptest::Client c(port, "127.0.0.2");
        c.send("GET " + target + " HTTP/1.1\r\n" + host + "Accept: image/avif,image/webp,*/*\r\n\r\n");
        return c.readAll();
    };
    auto status = [&](http::GuiKey key) {
        const std::string reply = httptest::request(port, "/update" + std::to_string(key) + "/",
                                                    "X-Requested-With: XMLHttpRequest\r\n", "127.0.0.2");
        return reply.substr(9, 3);
    };
    // A settings frame's socket, asking with its key once.
    auto openSocket = [&](http::GuiKey key) {
        auto ws = std::make_unique<httptest::Client>(port, "127.0.0.2");
        ws->send("GET /websocket HTTP/1.1\r\n" + host + "Origin: http://127.0.0.2:" + std::to_string(port) +
                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
        EXPECT_EQ(ws->readHead().rfind("HTTP/1.1 101 ", 0), 0U);
        ws->send(httptest::clientFrame(0x81, "/update" + std::to_string(key) + "/"));
        EXPECT_EQ(ws->readExactly(4), std::string("\x82\x02\x00\x00", 4)) << "the socket's update of " << key;
        return ws;
    };
    auto newcomers = [&] {
        for (int i = 0; i < GuiSessions::kCount; ++i) {
            bare("/st?" + std::to_string(i));
        }
    };

    // The page change: the frames asked, the first page's socket opened; the next page asks (as the
    // index frame and the settings frame do, with plain requests), and the socket closes.
    const http::GuiKey frames = classicKey(bare("/st"));
    ASSERT_NE(frames, -2);
    ASSERT_EQ(status(frames), "200");
    auto leaving = openSocket(frames);
    ASSERT_EQ(status(frames), "200");
    leaving->send(httptest::clientFrame(0x88, ""));
    EXPECT_EQ(leaving->readAll(), std::string("\x88\x00", 2)) << "the close echo, then the end";
    newcomers();
    EXPECT_EQ(status(frames), "200") << "a newcomer without proof took the place of a page in use";

    // A socket that is silent until the server closes it, its page still open.
    const http::GuiKey quiet = classicKey(bare("/st"));
    ASSERT_NE(quiet, -2);
    auto silent = openSocket(quiet);
    EXPECT_EQ(silent->readAll(), std::string("\x88\x00", 2)) << "the server's close for silence";
    newcomers();
    EXPECT_EQ(status(quiet), "200") << "the server's close of a silent socket gave its page's place away";
    EXPECT_EQ(status(frames), "200");

    // A page of the key asks with a plain request, then another page of it opens a socket, asks and goes:
    // the plain request keeps its window.
    const http::GuiKey plain = classicKey(bare("/st"));
    ASSERT_NE(plain, -2);
    ASSERT_EQ(status(plain), "200");
    auto passing = openSocket(plain);
    passing->send(httptest::clientFrame(0x88, ""));
    passing->readAll();
    newcomers();
    EXPECT_EQ(status(plain), "200") << "a socket's close ended the claim of the key's plain request";
    // The only page of a key closes its socket: its place is free at once.
    const http::GuiKey alone = classicKey(bare("/st"));
    ASSERT_NE(alone, -2);
    auto only = openSocket(alone);
    only->send(httptest::clientFrame(0x88, ""));
    only->readAll();
    newcomers();
    EXPECT_EQ(status(alone), "409") << "the place of a page whose socket closed was not given back";
    server.stop();
}

// Nine pages of one key: eight ask with plain requests, each naming itself, the ninth on a WebSocket of its
// own. The first page leaves; past the plain requests' window, with the sessions' clock run on, the ninth
// still holds the key while it asks, and newcomers take only the places that are free. Once the ninth
// leaves too, its place is free at once.
TEST(GuiSessions, APageBeyondTheEighthOfAKeyKeepsItWhileItAsks) {
    ApplicationRoot root;
    ParameterModel model;
    root.model = &model;
    std::atomic<int64_t> runOn{0};
    SessionServer served(model, std::chrono::seconds(60),
                         [&] { return std::chrono::steady_clock::now() + std::chrono::seconds(runOn.load()); });
    http::HttpServer& server = served.server;
    const int port = served.port;
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitListening(testsupport::widened(std::chrono::seconds(5))));
    const std::string proof = "X-Requested-With: XMLHttpRequest\r\n";
    auto get = [&](const std::string& target, const std::string& headers = {}) {
        return httptest::request(port, target, proof + headers, "127.0.0.2");
    };
    auto askAs = [&](http::GuiKey key, int page) {
        return get("/update" + std::to_string(key) + "/", "X-GUI-Page: " + std::to_string(page) + "\r\n").substr(9, 3);
    };
    const http::GuiKey key = classicKey(get("/st"));
    ASSERT_NE(key, -2);
    for (int page = 1; page <= 8; ++page) {
        ASSERT_EQ(askAs(key, page), "200") << "page " << page;
    }
    httptest::Client ninth(port, "127.0.0.2");
    ninth.send("GET /websocket?page=9 HTTP/1.1\r\nHost: 127.0.0.2:" + std::to_string(port) +
               "\r\nOrigin: http://127.0.0.2:" + std::to_string(port) +
               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    ASSERT_EQ(ninth.readHead().rfind("HTTP/1.1 101 ", 0), 0U);
    auto ninthAsks = [&] {
        ninth.send(httptest::clientFrame(0x81, "/update" + std::to_string(key) + "/"));
        return ninth.readExactly(4) == std::string("\x82\x02\x00\x00", 4);
    };
    ASSERT_TRUE(ninthAsks());
    EXPECT_EQ(get("/leave/?" + std::to_string(key) + "&page=1").rfind("HTTP/1.0 204", 0), 0U);
    // The ninth page goes on asking while the other pages' window runs out.
    for (int step = 0; step < 5; ++step) {
        runOn += 25;
        EXPECT_TRUE(ninthAsks()) << "at " << runOn.load() << " s";
    }
    ASSERT_GT(std::chrono::seconds(runOn.load()), GuiSessions::kInUseWindow);
    int placed = 0;
    for (int i = 0; i < GuiSessions::kCount; ++i) {
        const http::GuiKey newcomer = classicKey(get("/st"));
        placed += newcomer != -2 && askAs(newcomer, 1) == "200" ? 1 : 0;
    }
    EXPECT_EQ(placed, GuiSessions::kCount - 1) << "newcomers took the place of a page that asks";
    EXPECT_TRUE(ninthAsks()) << "the ninth page lost its key";
    // The ninth page leaves, with its word and its socket's close: its place is the next newcomer's.
    EXPECT_EQ(get("/leave/?" + std::to_string(key) + "&page=9").rfind("HTTP/1.0 204", 0), 0U);
    ninth.send(httptest::clientFrame(0x88, ""));
    ninth.readAll();
    EXPECT_NE(classicKey(get("/st")), -2) << "the place of the key's last page was not given back";
    server.stop();
}

// A window sent from GUI page to GUI page: each page opens its session and loads its widget table with
// its key, and is left before it asks. Only the page it shows asks (on its socket): every other place is
// free for the GUIs that come, and a page's key is given no place again once it left.
TEST(GuiSessions, AWindowSentFromPageToPageHoldsOnlyThePageItShows) {
    ApplicationRoot root;
    ParameterModel model;
    root.model = &model;
    SessionServer served(model);
    http::HttpServer& server = served.server;
    const int port = served.port;
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitListening(testsupport::widened(std::chrono::seconds(5))));
    const std::string proof = "X-Requested-With: XMLHttpRequest\r\n";
    auto get = [&](const std::string& target) { return httptest::request(port, target, proof, "127.0.0.2"); };
    auto widgetTableKey = [](const std::string& reply) {
        const size_t at = reply.find("GUI_INDEX = \"");
        return at == std::string::npos ? -2 : http::readGuiKey(reply.substr(at + 13));
    };
    std::vector<http::GuiKey> pages;
    for (int i = 0; i < 40; ++i) {
        const http::GuiKey key = widgetTableKey(get("/objects.js"));
        ASSERT_NE(key, -2) << i;
        ASSERT_EQ(widgetTableKey(get("/objects.js?" + std::to_string(key))), key) << i;
        pages.push_back(key);
    }
    // The first pages' places were taken long since; their word that they left comes late, after it a
    // request of theirs that was on its way as they left, which gets no place again.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(get("/leave/?" + std::to_string(pages[i])).rfind("HTTP/1.0 204", 0), 0U);
    }
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(get("/update" + std::to_string(pages[i]) + "/").substr(9, 3), "409") << "page " << i;
    }
    const http::GuiKey shown = widgetTableKey(get("/objects.js"));
    ASSERT_NE(shown, -2);
    httptest::Client ws(port, "127.0.0.2");
    ws.send("GET /websocket HTTP/1.1\r\nHost: 127.0.0.2:" + std::to_string(port) + "\r\nOrigin: http://127.0.0.2:" +
            std::to_string(port) + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    ASSERT_EQ(ws.readHead().rfind("HTTP/1.1 101 ", 0), 0U);
    ws.send(httptest::clientFrame(0x81, "/update" + std::to_string(shown) + "/"));
    ASSERT_EQ(ws.readExactly(4), std::string("\x82\x02\x00\x00", 4));

    // Twelve GUIs that come take a place each and ask with it; the thirteenth finds none.
    for (int i = 0; i < GuiSessions::kCount - 1; ++i) {
        const http::GuiKey key = classicKey(get("/st"));
        ASSERT_NE(key, -2) << "GUI " << i << " found no place";
        EXPECT_EQ(get("/update" + std::to_string(key) + "/").substr(9, 3), "200") << "GUI " << i;
    }
    EXPECT_EQ(get("/st").rfind("HTTP/1.0 503 SERVICE UNAVAILABLE\r\n", 0), 0U) << "the shown page lost its place";
    ws.send(httptest::clientFrame(0x88, ""));
    ws.readAll();
    server.stop();
}

}  // namespace
