#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "params/IdName.h"

namespace http {

// The browser tabs that show a GUI: 13 sessions, each with a key the tab sends and a client slot
// (2 x entry + 3). A session is never closed; a fourteenth replaces the one created or used least
// recently. Key -1 is the session-less remote control (client slot 29) and never enters the table.
class GuiSessions {
public:
    static constexpr int kCount = 13;
    static constexpr int kRemoteSlot = 29;
    static constexpr int kViewSlots = 31;

    // Draws a key candidate; libsodium's randombytes unless a test gives its own.
    using KeySource = std::function<int32_t()>;
    explicit GuiSessions(KeySource source = {});

    struct Created {
        int32_t key;
        int clientSlot;
    };

    // The client slot of the session with key (which counts as used now), or -1.
    int lookup(int32_t key);
    // Opens a session in the first free entry, else in the one created or used least recently; its key
    // differs from every other key in the table.
    Created create();
    // The session a script or frame names: key 0 opens one (key becomes its key), -1 is the remote
    // control's slot; -1 for a key that no session has.
    int openOrLookup(int32_t& key) {
        if (key == 0) {
            key = create().key;
            return lookup(key);
        }
        return key == -1 ? kRemoteSlot : lookup(key);
    }
    // The whole reply to a request that names a session no longer open.
    static constexpr const char* kSessionGoneReply =
        "HTTP/1.0 409 SERVER ERROR\r\nContent-Type: application/octet-stream\r\nAccess-Control-Allow-Origin: "
        "*\r\n\r\nSession is no longer active";

    // The counter of the last button click executed for a view slot (0 to 30).
    int32_t lastClick(int viewSlot) const;
    void setLastClick(int viewSlot, int32_t counter);

    // The page of the classic frames: the one last asked for through "/left/" or "/right/" by any tab
    // (one value for the whole server, the top page at start). The index frame marks it as selected.
    int32_t classicPageId() const { return currentPageId.load(); }
    void setClassicPageId(int32_t id) { currentPageId.store(id); }

private:
    KeySource keySource;
    mutable std::mutex mutex;
    int32_t keys[kCount];
    int clientSlots[kCount];
    // When each entry was last created or used, on a count of creations and uses; 0: the entry is free.
    // A new session is the most recent one, so it outlives every session left idle before it was opened.
    uint64_t lastUse[kCount];
    uint64_t useCount = 0;
    int32_t lastClicks[kViewSlots];
    std::atomic<int32_t> currentPageId{ID_SUBLEVEL_GLOBAL};
};

}  // namespace http
