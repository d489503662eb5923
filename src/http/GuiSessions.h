#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "params/IdName.h"

namespace http {

// A GUI session's key: drawn from 64 bits of the system's generator, so that no page of another site finds
// one in use by trying keys. -1 is the remote control's key; 0 asks for a new session. In a page's script a
// key is a text (a JavaScript number is exact to 2^53 only).
using GuiKey = int64_t;
// Names one page of a key (a document in a tab) among those that ask with it, so that a page that leaves
// ends its own claim only. 0: a page or program that names none, such as the classic frameset's frames,
// whose frameset leaves naming none either.
using PageId = uint64_t;

// A key as the pages' addresses and scripts name it: -1, or the key's 64 bits as an unsigned decimal number.
std::string guiKeyText(GuiKey key);
// The key a text names: optional blanks, then "-1" or an unsigned decimal number (read modulo 2^64, as a
// minus sign before it); 0 for a number of more than 64 bits.
GuiKey readGuiKey(std::string_view text);

// The browser tabs that show a GUI: 13 sessions, each with a key the tab sends and a client slot
// (2 x entry + 3). A new session takes a free entry, else the one created or used least recently among
// those not in use; no request ever takes the place of a session in use, whatever it shows of where it
// comes from: a page of another site that the operator clicked once may send the window it opened to the
// GUI's pages without end, and each load is a real GUI page. A session is in use while any page of its key
// uses it: while a WebSocket that asked with its key is open, or for kInUseWindow after a plain request
// last asked with its key. Each page that asks with a key has a claim of its own: the same key may be shown
// in several tabs (a link opened in a new tab, a tab duplicated, a settings frame opened by itself), and
// whichever of them leaves first, the others keep the key and its place, however many pages show it (the
// pages beyond a bound share one claim, which keeps the key while any of them asks). A page that is gone
// gives its claim up at once: it says so (leave), or its WebSocket closes, which ends that socket's claim
// and no other; the place goes back with the last claim. Neither the request that opened a session nor
// the loads of a page that names its key (the widget table, a settings page, the page tree) count as a
// use: a window sent from page to page leaves each page before it comes to ask, and holds no more than
// the page it shows; a GUI whose pages have all left holds nothing, whatever it loaded on its way; a page
// of another site that loads the session-opening routes as images opens sessions that are
// never in use, and any new session may take their places. A page that had asked and whose place such a
// session took while it was between two documents (a link followed, a reload, a step in the history) gets
// a place again at its next load, which newcomers take after every other place not in use until the page
// asks: a page on plain requests only (the page tree by itself) finds a key whose place was taken gone at
// its next ask, so it would load again and again for as long as such sessions come. Key -1 is the
// session-less remote control (client slot 29) and never enters the table.
class GuiSessions {
public:
    static constexpr int kCount = 13;
    static constexpr int kRemoteSlot = 29;
    static constexpr int kViewSlots = 31;
    // Longer than a background tab's slowest polling (a browser may wake a hidden page's timers only
    // once a minute): a page that vanished without a word (a browser that crashed) holds its place as long.
    static constexpr std::chrono::seconds kInUseWindow{120};
    // openOrLookup's answer when every entry holds a session in use.
    static constexpr int kNoPlace = -2;

    // Draws a key candidate; libsodium's randombytes unless a test gives its own.
    using KeySource = std::function<GuiKey()>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit GuiSessions(KeySource source = {}, Clock clock = {});

    struct Created {
        GuiKey key;      // -1: no session was opened
        int clientSlot;  // -1: no session was opened
    };

    // The client slot of the session with key (which counts as used and asked now), or -1. A key whose
    // session lost its place before its page asked with it takes a place again as a request without
    // proof would: its page read the reply that named it. A request on a WebSocket asks with its
    // connection's hold (by): the connection then holds the session (see Hold). A key that had asked and
    // lost its place takes one again only by a connection's first ask, which asks for every value: a plain
    // request of a page that kept its values would show them as current on a slot that never sent them.
    // A plain request asks for its page (see PageId); a connection for the page its Hold names.
    struct Hold;
    int lookup(GuiKey key, Hold* by = nullptr, PageId page = 0);
    // The client slot of the session with key, or -1, for a page that loads with the key (its widget table,
    // a settings page): as lookup, but the load is not a use, since the page may be gone before it asks.
    // A key that lost its place, whether it had asked or not, takes one again: the page loads anew.
    int lookupForPage(GuiKey key);
    // The client slot of the session with key, or -1, without counting as a use: for writing the reply to
    // a request that was looked up already (the request that opened a session must not put it in use).
    int slotOf(GuiKey key) const;
    // Opens a session in the first free entry, else in the one created or used least recently among
    // those not in use. Its key differs from every other key in the table. {-1, -1} when every entry
    // holds a session in use.
    Created create();
    // The session a script or frame names: key 0 opens one (key becomes its key), -1 is the remote
    // control's slot; -1 for a key that no session has, kNoPlace when key 0 finds every entry in use.
    int openOrLookup(GuiKey& key) {
        if (key == 0) {
            const Created c = create();
            if (c.clientSlot < 0) {
                return kNoPlace;
            }
            key = c.key;
            return c.clientSlot;
        }
        return key == -1 ? kRemoteSlot : lookupForPage(key);
    }

    // A WebSocket connection that asks with a session's key keeps it in use until it lets go. A connection
    // that its page ends (it closed, or broke) ends its own claim only: the session stays in use for the
    // window of the key's plain requests (another frame, a page on plain requests, the page that follows,
    // whatever order they came in) and while another of its connections is open. A connection that the
    // server ends for its silence is no word from the page: the window runs from its last ask as from a
    // plain request's. A page that stays asks again and is in use again. A hold of a session replaced
    // meanwhile lets go of nothing.
    struct Hold {
        int entry = -1;
        uint64_t generation = 0;
        // The page whose connection it is: set before the connection first asks, and kept by its asks.
        PageId page = 0;
        // The connection counts in the claim its key's pages beyond the table share (see Claim).
        bool shared = false;
        // When the connection last asked.
        std::chrono::steady_clock::time_point lastAsk{};
    };
    // pageGone: the connection was ended by its page, not by the server for its silence.
    void release(Hold& h, bool pageGone = true);
    // Whether the session of key is in use (false for an unknown key).
    bool inUse(GuiKey key) const;
    // The page of key is gone for good: its claim ends (its plain requests' window and its connections'
    // holds). When no other page of the key asks, the place is free at once and a key whose place was
    // taken is not given one again; another page that asks keeps the key and its place. Nothing for an
    // unknown key or -1.
    void leave(GuiKey key, PageId page = 0);
    // A page whose address names key is left: the same address may be shown again (a reload, a step in
    // the history). The page's plain requests' window ends; when no other page of the key asks, its place
    // is the first a new session takes, but the key is not given up: a page of the key that loads again
    // finds it or gets a place again (see lookupForPage). Nothing for an unknown key or -1.
    void leaveForNow(GuiKey key, PageId page = 0);

    // The whole reply to a request that names a session no longer open: a page that a frame can show,
    // with the way back to a GUI. Like the reply for a session that is open, it lets no page of another
    // site read it: otherwise such a page could tell keys in use from others by trying them.
    static constexpr const char* kSessionGoneReply =
        "HTTP/1.0 409 SERVER ERROR\r\nContent-Type: text/html; charset=UTF-8\r\n"
        "Cache-Control: no-cache, no-store, must-revalidate\r\n\r\n"
        "<html><head><title>Session is no longer active</title></head><body>"
        "<h1>Session is no longer active</h1>"
        "<p>Another GUI page took this page's place, or the decoder was started again since this page was "
        "opened.</p>"
        "<p><a href=\"/st\" target=\"_top\">Open the classic GUI again</a> or "
        "<a href=\"/\" target=\"_top\">open the single-page GUI</a>.</p></body></html>";
    // The whole reply to a request that would open a session while every place holds one in use. The page
    // asks again by itself while the places stay taken; the single-page GUI knows the reply by its
    // X-GUI-Places line (a busy server's 503 has none).
    static constexpr const char* kNoPlaceReply =
        "HTTP/1.0 503 SERVICE UNAVAILABLE\r\nContent-Type: text/html; charset=UTF-8\r\n"
        "Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n"
        "Retry-After: 15\r\nRefresh: 15\r\nX-GUI-Places: all in use\r\n\r\n"
        "<html><head><title>All GUI places are in use</title></head><body>"
        "<h1>All GUI places are in use</h1>"
        "<p>The decoder keeps 13 GUI sessions, and a GUI page asked with each of them within the last two "
        "minutes, so this page gets none: no GUI in use is ended to make room for it.</p>"
        "<p>This page asks again every 15 seconds; a place is free as soon as a GUI page is closed, or two "
        "minutes after a browser that ended without closing its pages last asked. "
        "<a href=\"/st\" target=\"_top\">Ask again now</a>.</p></body></html>";

    // The counter of the last button click executed for a view slot (0 to 30).
    int32_t lastClick(int viewSlot) const;
    void setLastClick(int viewSlot, int32_t counter);

    // The page of the classic frames of a session: the one its frames last asked for through "/left/" or
    // "/right/" (the top page for a new session and an unknown key). A frame selects for its own session
    // only; the remote control's key -1 has one page of its own.
    int32_t classicPageId(GuiKey key) const;
    void setClassicPageId(GuiKey key, int32_t id);

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    // What one page asks of an entry: its connections open now, and when its plain requests (or a
    // connection of it that the server ended) last asked (plainAsked false: no window).
    struct Claim {
        bool live = false;
        PageId page = 0;
        int holds = 0;
        bool plainAsked = false;
        TimePoint lastPlainAsk{};
        // The page said it left (a named page: its name dies with it, a page shown again draws a new one).
        // A plain request of it that was on its way then holds nothing; the claim stays as the mark of it
        // until a new page needs its room.
        bool gone = false;
    };
    // Pages of one key that ask at once with claims of their own, so that no page or program that knows a
    // key grows the table with page names. The pages beyond them share one more claim, which no page's
    // leave ends, since it cannot tell whether another page still counts in it: a connection in it lets go
    // as it closes, and a plain request's window in it runs out.
    static constexpr int kClaimsPerEntry = 8;
    static constexpr int kSharedClaim = kClaimsPerEntry;
    static bool claimInUse(const Claim& c, TimePoint now);
    // Whether a page other than except (or any page, without except) asks with entry i's key.
    bool entryInUse(int i, TimePoint now, const Claim* except = nullptr) const;
    // The own claim of page in entry i; with make, a new one when the page has none, or the shared claim
    // when every own claim is a page that asks (without make, none: nullptr).
    Claim* claimOf(int i, PageId page, bool make, TimePoint now);
    // Marks the page's own claim c as that of a page that said it left (see Claim::gone).
    static void markGone(Claim* c, PageId page);
    int find(GuiKey key) const;
    // The entry a new session takes (see create; an entry given again at a page's load last), or -1.
    int chooseEntry(std::chrono::steady_clock::time_point now) const;
    // A hold of entry i lets go; what it asked keeps counting only when the server ended its connection.
    void letGo(int i, const Hold& h, bool pageGone);
    // Finds the session of key, or gives a remembered key a place again (see lookup; keys that had asked
    // only with evenAsked); -1 when neither.
    int findOrRetake(GuiKey key, std::chrono::steady_clock::time_point now, bool evenAsked);
    // Puts a session with key into entry i; the key of a session there is remembered.
    void occupy(int i, GuiKey key);
    // Empties entry i: free for the next session; the new generation keeps a hold of the old one from
    // letting go of anything.
    void vacate(int i);
    bool remembered(GuiKey key) const { return neverAsked.holds(key) || askedBefore.holds(key); }

    KeySource keySource;
    Clock clock;
    mutable std::mutex mutex;
    GuiKey keys[kCount];
    int clientSlots[kCount];
    // When each entry was last created or used, on a count of creations and uses; 0: the entry is free.
    // A new session is the most recent one, so it outlives every session left idle before it was opened.
    uint64_t lastUse[kCount];
    uint64_t useCount = 0;
    // Whether a page ever asked with the entry's key, and what each page that asks with it asks.
    bool asked[kCount];
    // The entry's key was given a place again at a page's load and has not been asked with since: the page
    // has yet to ask, and a plain request does not give the key a place again.
    bool loadedAgain[kCount];
    Claim claims[kCount][kClaimsPerEntry + 1];
    // The entry's generation: raised at every creation and vacancy, so that the hold of a replaced
    // session lets go of nothing.
    uint64_t generations[kCount];
    int32_t lastClicks[kViewSlots];
    int32_t pageIds[kCount];
    int32_t remotePageId = ID_SUBLEVEL_GLOBAL;
    // Keys of sessions whose place was taken, the oldest overwritten first (-1: none).
    template <int N>
    struct KeyMemory {
        GuiKey keys[N];
        int next = 0;
        KeyMemory() {
            for (GuiKey& k : keys) {
                k = -1;
            }
        }
        void add(GuiKey key) {
            keys[next] = key;
            next = (next + 1) % N;
        }
        bool holds(GuiKey key) const {
            for (const GuiKey k : keys) {
                if (k == key) {
                    return true;
                }
            }
            return false;
        }
        void forget(GuiKey key) {
            for (GuiKey& k : keys) {
                if (k == key) {
                    k = -1;
                }
            }
        }
    };
    // Requests without proof may open sessions faster than a typed start page's frames ask with its key:
    // when they do ask, the key gets a place again (see lookup).
    KeyMemory<1024> neverAsked;
    // Apart from those, so that such requests do not wash them out: a page of a key that had asked may
    // take a while to load again, and a page changes only as fast as an operator's clicks.
    KeyMemory<256> askedBefore;
};

}  // namespace http
