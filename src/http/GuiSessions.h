#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "params/IdName.h"

namespace http {

// The browser tabs that show a GUI: 13 sessions, each with a key the tab sends and a client slot
// (2 x entry + 3). A session is never closed; a new one takes a free entry, else the one created or used
// least recently among those not in use. A session is in use while a WebSocket that asked with its key is
// open, or for kInUseWindow after its page last asked with its key (the request that opened it does not
// count: only the page that read the reply knows the key). A request that proves it comes from the
// server's own pages or a program may replace a session in use when no other entry is left; any other
// request never does, so that a page of another site that loads the session-opening routes as images
// cannot end a GUI that is open. Key -1 is the session-less remote control (client slot 29) and never
// enters the table.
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

    // The client slot of the session with key (which counts as used and asked now), or -1.
    int lookup(int32_t key);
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
            return lookup(key);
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

    // The whole reply to a request that names a session no longer open.
    static constexpr const char* kSessionGoneReply =
        "HTTP/1.0 409 SERVER ERROR\r\nContent-Type: application/octet-stream\r\nAccess-Control-Allow-Origin: "
        "*\r\n\r\nSession is no longer active";
    // The whole reply to a request that would open a session while every place holds one in use.
    static constexpr const char* kNoPlaceReply =
        "HTTP/1.0 503 SERVICE UNAVAILABLE\r\nContent-Type: text/html; charset=UTF-8\r\n"
        "Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\nRetry-After: 120\r\n\r\n"
        "<html><head><title>All GUI places are in use</title></head><body>"
        "<h1>All GUI places are in use</h1>"
        "<p>The decoder keeps 13 GUI sessions, and each of them belongs to a GUI page that is open and in use, "
        "so this page gets none: no open GUI is ended to make room for it.</p>"
        "<p>Close a GUI page you no longer need and load this page again, or wait two minutes after a GUI "
        "page was closed. The single-page GUI at <a href=\"/\">/</a> takes the place of the least recently "
        "used session when none is free.</p></body></html>";

    // The counter of the last button click executed for a view slot (0 to 30).
    int32_t lastClick(int viewSlot) const;
    void setLastClick(int viewSlot, int32_t counter);

    // The page of the classic frames: the one last asked for through "/left/" or "/right/" by any tab
    // (one value for the whole server, the top page at start). The index frame marks it as selected.
    int32_t classicPageId() const { return currentPageId.load(); }
    void setClassicPageId(int32_t id) { currentPageId.store(id); }

private:
    bool entryInUse(int i, std::chrono::steady_clock::time_point now) const;
    int find(int32_t key) const;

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
    std::atomic<int32_t> currentPageId{ID_SUBLEVEL_GLOBAL};
};

}  // namespace http
