#include "http/GuiSessions.h"

#include <sodium.h>

namespace http {

namespace {

// Keys stay positive and below 2^30, so a key read back by atoi never meets -1 or an overflow.
int32_t randomKey() {
    uint32_t r = 0;
    randombytes_buf(&r, sizeof r);
    return static_cast<int32_t>(r & 0x3FFFFFFFu);
}

std::chrono::steady_clock::time_point steadyNow() { return std::chrono::steady_clock::now(); }

}  // namespace

GuiSessions::GuiSessions(KeySource source, Clock clockSource)
    : keySource(source ? std::move(source) : KeySource(randomKey)),
      clock(clockSource ? std::move(clockSource) : Clock(steadyNow)) {
    for (int i = 0; i < kCount; ++i) {
        keys[i] = -1;
        clientSlots[i] = -1;
        lastUse[i] = 0;
        asked[i] = false;
        plainAsked[i] = false;
        holds[i] = 0;
        generations[i] = 0;
        pageIds[i] = ID_SUBLEVEL_GLOBAL;
    }
    for (int32_t& c : lastClicks) {
        c = -1;
    }
}

bool GuiSessions::entryInUse(int i, std::chrono::steady_clock::time_point now) const {
    return lastUse[i] != 0 && (holds[i] > 0 || (plainAsked[i] && now - lastPlainAsk[i] < kInUseWindow));
}

int GuiSessions::find(int32_t key) const {
    for (int i = 0; i < kCount; ++i) {
        if (lastUse[i] != 0 && keys[i] == key) {
            return i;
        }
    }
    return -1;
}

int GuiSessions::findOrRetake(int32_t key, std::chrono::steady_clock::time_point now, bool evenAsked) {
    int i = find(key);
    if (i >= 0 || key == -1 || !(neverAsked.holds(key) || (evenAsked && askedBefore.holds(key)))) {
        return i;
    }
    i = chooseEntry(now);
    if (i < 0) {
        return -1;
    }
    const bool hadAsked = askedBefore.holds(key);
    neverAsked.forget(key);
    askedBefore.forget(key);
    occupy(i, key);
    // Displaced again before it asks, it is still a key that had asked.
    asked[i] = hadAsked;
    return i;
}

int GuiSessions::lookup(int32_t key, Hold* by) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto now = clock();
    const bool connectionsFirstAsk = by != nullptr && (by->entry < 0 || by->generation != generations[by->entry] ||
                                                       keys[by->entry] != key);
    const int i = findOrRetake(key, now, connectionsFirstAsk);
    if (i < 0) {
        return -1;
    }
    lastUse[i] = ++useCount;
    asked[i] = true;
    if (by == nullptr) {
        plainAsked[i] = true;
        lastPlainAsk[i] = now;
        return clientSlots[i];
    }
    if (by->entry != i || by->generation != generations[i]) {
        if (by->entry >= 0 && by->generation == generations[by->entry] && holds[by->entry] > 0) {
            letGo(by->entry, *by, true);
        }
        ++holds[i];
        *by = {i, generations[i], now};
    }
    by->lastAsk = now;
    return clientSlots[i];
}

int GuiSessions::lookupForPage(int32_t key) {
    std::lock_guard<std::mutex> lock(mutex);
    const int i = findOrRetake(key, clock(), true);
    if (i < 0) {
        return -1;
    }
    lastUse[i] = ++useCount;
    return clientSlots[i];
}

int GuiSessions::slotOf(int32_t key) const {
    std::lock_guard<std::mutex> lock(mutex);
    const int i = find(key);
    return i >= 0 ? clientSlots[i] : -1;
}

int GuiSessions::chooseEntry(std::chrono::steady_clock::time_point now) const {
    int chosen = -1;
    for (int i = 0; i < kCount; ++i) {
        if (lastUse[i] == 0) {
            return i;
        }
        if (!entryInUse(i, now) && (chosen < 0 || lastUse[i] < lastUse[chosen])) {
            chosen = i;
        }
    }
    return chosen;
}

void GuiSessions::occupy(int i, int32_t key) {
    if (lastUse[i] != 0 && asked[i]) {
        askedBefore.add(keys[i]);
    } else if (lastUse[i] != 0) {
        neverAsked.add(keys[i]);
    }
    keys[i] = key;
    clientSlots[i] = 2 * i + 3;
    lastUse[i] = ++useCount;
    asked[i] = false;
    plainAsked[i] = false;
    holds[i] = 0;
    ++generations[i];
    pageIds[i] = ID_SUBLEVEL_GLOBAL;
    lastClicks[2 * i + 3] = 0;
    lastClicks[2 * i + 4] = 0;
}

GuiSessions::Created GuiSessions::create() {
    std::lock_guard<std::mutex> lock(mutex);
    const int chosen = chooseEntry(clock());
    if (chosen < 0) {
        return {-1, -1};
    }
    // Unique among the keys in the table and those remembered, so that a key names one session only.
    int32_t k = keySource();
    for (bool clash = true; clash;) {
        clash = k == -1 || remembered(k);
        for (int i = 0; i < kCount && !clash; ++i) {
            clash = lastUse[i] != 0 && keys[i] == k;
        }
        if (clash) {
            ++k;
        }
    }
    occupy(chosen, k);
    return {k, clientSlots[chosen]};
}

void GuiSessions::letGo(int i, const Hold& h, bool pageGone) {
    if (!pageGone && (!plainAsked[i] || h.lastAsk > lastPlainAsk[i])) {
        plainAsked[i] = true;
        lastPlainAsk[i] = h.lastAsk;
    }
    --holds[i];
}

void GuiSessions::release(Hold& h, bool pageGone) {
    std::lock_guard<std::mutex> lock(mutex);
    if (h.entry >= 0 && h.generation == generations[h.entry] && holds[h.entry] > 0) {
        letGo(h.entry, h, pageGone);
    }
    h = {};
}

void GuiSessions::leave(int32_t key) {
    std::lock_guard<std::mutex> lock(mutex);
    if (key == -1) {
        return;
    }
    // A request of the page that was on its way as it left must not give the key a place again.
    neverAsked.forget(key);
    askedBefore.forget(key);
    const int i = find(key);
    if (i < 0) {
        return;
    }
    // Free, so that the next session takes this place before that of any session left idle; the new
    // generation keeps a hold of the old one from letting go of anything.
    lastUse[i] = 0;
    holds[i] = 0;
    ++generations[i];
}

void GuiSessions::leaveForNow(int32_t key) {
    std::lock_guard<std::mutex> lock(mutex);
    const int i = key == -1 ? -1 : find(key);
    if (i < 0) {
        return;
    }
    plainAsked[i] = false;
    // Older than every other session's last use: taken first once nothing holds it (0 would be free).
    lastUse[i] = 1;
}

bool GuiSessions::inUse(int32_t key) const {
    std::lock_guard<std::mutex> lock(mutex);
    const int i = find(key);
    return i >= 0 && entryInUse(i, clock());
}

int32_t GuiSessions::classicPageId(int32_t key) const {
    std::lock_guard<std::mutex> lock(mutex);
    if (key == -1) {
        return remotePageId;
    }
    const int i = find(key);
    return i >= 0 ? pageIds[i] : ID_SUBLEVEL_GLOBAL;
}

void GuiSessions::setClassicPageId(int32_t key, int32_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    if (key == -1) {
        remotePageId = id;
        return;
    }
    const int i = find(key);
    if (i >= 0) {
        pageIds[i] = id;
    }
}

int32_t GuiSessions::lastClick(int viewSlot) const {
    std::lock_guard<std::mutex> lock(mutex);
    return viewSlot >= 0 && viewSlot < kViewSlots ? lastClicks[viewSlot] : -1;
}

void GuiSessions::setLastClick(int viewSlot, int32_t counter) {
    std::lock_guard<std::mutex> lock(mutex);
    if (viewSlot >= 0 && viewSlot < kViewSlots) {
        lastClicks[viewSlot] = counter;
    }
}

}  // namespace http
