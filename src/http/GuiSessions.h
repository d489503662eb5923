#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "params/IdName.h"

namespace http {

// The browser tabs that show a GUI: 13 sessions, each with a key the tab sends and a client slot
// (2 x entry + 3). A session is never closed; a new one takes a free entry, else the one created or used
// least recently among those not in use. A session is in use while a WebSocket that asked with its key is
// open, or for kInUseWindow after its page last asked with its key. The request that opened a session does
// not count: only the page that read the reply knows the key, so a page of another site that loads the
// session-opening routes as images opens sessions that are never in use, and any new session may take
// their places. A request that proves it comes from the server's own pages or a program may replace a
// session in use when no other entry is left; any other request never does. Key -1 is the session-less
// remote control (client slot 29) and never enters the table.
class GuiSessions {
public:
    static constexpr int kCount = 13;
    static constexpr int kRemoteSlot = 29;
    static constexpr int kViewSlots = 31;
    // Longer than a background tab's slowest polling (a browser may wake a hidden page's timers only
    // once a minute).
    static constexpr std::chrono::seconds kInUseWindow{120};
    // openOrLookup's answer when every entry holds a session in use and the request may not replace one.
    static constexpr int kNoPlace = -2;

    // Draws a key candidate; libsodium's randombytes unless a test gives its own.
    using KeySource = std::function<int32_t()>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit GuiSessions(KeySource source = {}, Clock clock = {});

    struct Created {
        int32_t key;   // -1: no session was opened
        int clientSlot;  // -1: no session was opened
    };

    // The client slot of the session with key (which counts as used and asked now), or -1. A key whose
    // session lost its place before its page asked with it takes a place again as a request without
    // proof would: its page read the reply that named it.
    int lookup(int32_t key);
    // The client slot of the session with key, or -1, without counting as a use: for writing the reply to
    // a request that was looked up already (the request that opened a session must not put it in use).
    int slotOf(int32_t key) const;
    // Opens a session in the first free entry, else in the one created or used least recently among
    // those not in use; with proven, else in the least recently used of all. Its key differs from every
    // other key in the table. {-1, -1} when no entry may be taken. Routes pass what their request
    // showed; the default serves tests and tools that open sessions of their own.
    Created create(bool proven = true);
    // The session a script or frame names: key 0 opens one (key becomes its key), -1 is the remote
    // control's slot; -1 for a key that no session has, kNoPlace when key 0 finds no entry it may take.
    int openOrLookup(int32_t& key, bool proven) {
        if (key == 0) {
            const Created c = create(proven);
            if (c.clientSlot < 0) {
                return kNoPlace;
            }
            key = c.key;
            return c.clientSlot;
        }
        return key == -1 ? kRemoteSlot : lookup(key);
    }

    // A WebSocket connection that asks with a session's key keeps it in use until it lets go. A hold
    // of a session replaced meanwhile lets go of nothing.
    struct Hold {
        int entry = -1;
        uint64_t generation = 0;
    };
    // Holds the session of key (none for an unknown key); a hold the connection had is let go first.
    void hold(Hold& h, int32_t key);
    void release(Hold& h);
    // Whether the session of key is in use (false for an unknown key).
    bool inUse(int32_t key) const;

    // The whole reply to a request that names a session no longer open: a page that a frame can show,
    // with the way back to a GUI.
    static constexpr const char* kSessionGoneReply =
        "HTTP/1.0 409 SERVER ERROR\r\nContent-Type: text/html; charset=UTF-8\r\nAccess-Control-Allow-Origin: "
        "*\r\nCache-Control: no-cache, no-store, must-revalidate\r\n\r\n"
        "<html><head><title>Session is no longer active</title></head><body>"
        "<h1>Session is no longer active</h1>"
        "<p>Another GUI page took this page's place, or the decoder was started again since this page was "
        "opened.</p>"
        "<p><a href=\"/st\" target=\"_top\">Open the classic GUI again</a> or "
        "<a href=\"/\" target=\"_top\">open the single-page GUI</a>.</p></body></html>";
    // The whole reply to a request that would open a session while every place holds one in use. The page
    // asks again by itself while the places stay taken.
    static constexpr const char* kNoPlaceReply =
        "HTTP/1.0 503 SERVICE UNAVAILABLE\r\nContent-Type: text/html; charset=UTF-8\r\n"
        "Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n"
        "Retry-After: 15\r\nRefresh: 15\r\n\r\n"
        "<html><head><title>All GUI places are in use</title></head><body>"
        "<h1>All GUI places are in use</h1>"
        "<p>The decoder keeps 13 GUI sessions, and a GUI page asked with each of them within the last two "
        "minutes, so this page gets none: no GUI in use is ended to make room for it.</p>"
        "<p>This page asks again every 15 seconds; a place is free two minutes after a GUI page was closed. "
        "<a href=\"/st\" target=\"_top\">Ask again now</a>. The single-page GUI at "
        "<a href=\"/\" target=\"_top\">/</a> takes the place of the least recently used session when none "
        "is free.</p></body></html>";

    // The counter of the last button click executed for a view slot (0 to 30).
    int32_t lastClick(int viewSlot) const;
    void setLastClick(int viewSlot, int32_t counter);

    // The page of the classic frames of a session: the one its frames last asked for through "/left/" or
    // "/right/" (the top page for a new session and an unknown key). A frame selects for its own session
    // only; the remote control's key -1 has one page of its own.
    int32_t classicPageId(int32_t key) const;
    void setClassicPageId(int32_t key, int32_t id);

private:
    bool entryInUse(int i, std::chrono::steady_clock::time_point now) const;
    int find(int32_t key) const;
    // The entry a new session takes (see create), or -1.
    int chooseEntry(bool proven, std::chrono::steady_clock::time_point now) const;
    // Puts a session with key into entry i; a session there that its page never asked with is remembered.
    void occupy(int i, int32_t key);
    bool remembered(int32_t key) const;

    KeySource keySource;
    Clock clock;
    mutable std::mutex mutex;
    int32_t keys[kCount];
    int clientSlots[kCount];
    // When each entry was last created or used, on a count of creations and uses; 0: the entry is free.
    // A new session is the most recent one, so it outlives every session left idle before it was opened.
    uint64_t lastUse[kCount];
    uint64_t useCount = 0;
    // When the entry's page last asked with its key; asked is false until it did.
    bool asked[kCount];
    std::chrono::steady_clock::time_point lastAsked[kCount];
    // Open WebSocket connections that hold the entry, and the entry's generation (raised at every
    // creation, so that the hold of a replaced session lets go of nothing).
    int holds[kCount];
    uint64_t generations[kCount];
    int32_t lastClicks[kViewSlots];
    int32_t pageIds[kCount];
    int32_t remotePageId = ID_SUBLEVEL_GLOBAL;
    // Keys of sessions whose place was taken before their page ever asked with them, the oldest
    // overwritten first (-1: none). Requests without proof may open sessions faster than a typed start
    // page's frames ask with its key: when they do ask, the key gets a place again (see lookup).
    static constexpr int kDisplacedKeys = 1024;
    int32_t displaced[kDisplacedKeys];
    int displacedNext = 0;
};

}  // namespace http
