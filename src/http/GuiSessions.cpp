#include "http/GuiSessions.h"

#include <sodium.h>

namespace http {

namespace {

// 64 bits of the system's generator; -1 is the remote control's key and 0 asks for a new session (create
// steps past both).
GuiKey randomKey() {
    uint64_t r = 0;
    randombytes_buf(&r, sizeof r);
    return static_cast<GuiKey>(r);
}

std::chrono::steady_clock::time_point steadyNow() { return std::chrono::steady_clock::now(); }

}  // namespace

std::string guiKeyText(GuiKey key) {
    return key == -1 ? std::string("-1") : std::to_string(static_cast<uint64_t>(key));
}

GuiKey readGuiKey(std::string_view text) {
    size_t p = text.find_first_not_of(" \t\n\r\v\f");
    if (p == std::string_view::npos) {
        return 0;
    }
    const bool negative = text[p] == '-';
    p += negative || text[p] == '+' ? 1 : 0;
    uint64_t value = 0;
    for (; p < text.size() && text[p] >= '0' && text[p] <= '9'; ++p) {
        const auto digit = static_cast<uint64_t>(text[p] - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            return 0;
        }
        value = value * 10 + digit;
    }
    return static_cast<GuiKey>(negative ? 0 - value : value);
}

GuiSessions::GuiSessions(KeySource source, Clock clockSource)
    : keySource(source ? std::move(source) : KeySource(randomKey)),
      clock(clockSource ? std::move(clockSource) : Clock(steadyNow)) {
    for (int i = 0; i < kCount; ++i) {
        keys[i] = -1;
        clientSlots[i] = -1;
        lastUse[i] = 0;
        asked[i] = false;
        loadedAgain[i] = false;
        generations[i] = 0;
        pageIds[i] = ID_SUBLEVEL_GLOBAL;
    }
    for (int32_t& c : lastClicks) {
        c = -1;
    }
}

bool GuiSessions::claimInUse(const Claim& c, TimePoint now) {
    return c.live && (c.holds > 0 || (c.plainAsked && now - c.lastPlainAsk < kInUseWindow));
}

bool GuiSessions::entryInUse(int i, TimePoint now, const Claim* except) const {
    if (lastUse[i] == 0) {
        return false;
    }
    for (const Claim& c : claims[i]) {
        if (&c != except && claimInUse(c, now)) {
            return true;
        }
    }
    return false;
}

GuiSessions::Claim* GuiSessions::claimOf(int i, PageId page, bool make, TimePoint now) {
    Claim* spare = nullptr;
    for (int n = 0; n < kClaimsPerEntry; ++n) {
        Claim& c = claims[i][n];
        if (c.live && c.page == page) {
            return &c;
        }
        // The mark of a page that left is given up last.
        if (!claimInUse(c, now) && (spare == nullptr || (spare->gone && !c.gone))) {
            spare = &c;
        }
    }
    if (!make) {
        return nullptr;
    }
    if (spare == nullptr) {
        Claim& shared = claims[i][kSharedClaim];
        shared.live = true;
        return &shared;
    }
    *spare = Claim{true, page, 0, false, {}};
    return spare;
}

int GuiSessions::find(GuiKey key) const {
    for (int i = 0; i < kCount; ++i) {
        if (lastUse[i] != 0 && keys[i] == key) {
            return i;
        }
    }
    return -1;
}

int GuiSessions::findOrRetake(GuiKey key, std::chrono::steady_clock::time_point now, bool evenAsked) {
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
    loadedAgain[i] = true;
    return i;
}

int GuiSessions::lookup(GuiKey key, Hold* by, PageId page) {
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
    loadedAgain[i] = false;
    if (by == nullptr) {
        Claim* c = claimOf(i, page, true, now);
        if (!c->gone) {
            c->plainAsked = true;
            c->lastPlainAsk = now;
        }
        return clientSlots[i];
    }
    if (by->entry != i || by->generation != generations[i]) {
        if (by->entry >= 0 && by->generation == generations[by->entry]) {
            letGo(by->entry, *by, true);
        }
        Claim* c = claimOf(i, by->page, true, now);
        ++c->holds;
        *by = {i, generations[i], by->page, c == &claims[i][kSharedClaim], now};
    }
    by->lastAsk = now;
    return clientSlots[i];
}

int GuiSessions::lookupForPage(GuiKey key) {
    std::lock_guard<std::mutex> lock(mutex);
    const int i = findOrRetake(key, clock(), true);
    if (i < 0) {
        return -1;
    }
    lastUse[i] = ++useCount;
    return clientSlots[i];
}

int GuiSessions::slotOf(GuiKey key) const {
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
        // A place given again at a page's load is taken last: newcomers opened without end (start pages
        // loaded as images) would otherwise take it before that page's first ask, again at each load.
        if (!entryInUse(i, now) &&
            (chosen < 0 || loadedAgain[chosen] > loadedAgain[i] ||
             (loadedAgain[chosen] == loadedAgain[i] && lastUse[i] < lastUse[chosen]))) {
            chosen = i;
        }
    }
    return chosen;
}

void GuiSessions::occupy(int i, GuiKey key) {
    if (lastUse[i] != 0 && asked[i]) {
        askedBefore.add(keys[i]);
    } else if (lastUse[i] != 0) {
        neverAsked.add(keys[i]);
    }
    keys[i] = key;
    clientSlots[i] = 2 * i + 3;
    lastUse[i] = ++useCount;
    asked[i] = false;
    loadedAgain[i] = false;
    for (Claim& c : claims[i]) {
        c = Claim{};
    }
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
    GuiKey k = keySource();
    for (bool clash = true; clash;) {
        clash = k == -1 || k == 0 || remembered(k);
        for (int i = 0; i < kCount && !clash; ++i) {
            clash = lastUse[i] != 0 && keys[i] == k;
        }
        if (clash) {
            k = static_cast<GuiKey>(static_cast<uint64_t>(k) + 1);
        }
    }
    occupy(chosen, k);
    return {k, clientSlots[chosen]};
}

void GuiSessions::letGo(int i, const Hold& h, bool pageGone) {
    // A page that left has no claim to let go of.
    Claim* c = h.shared ? &claims[i][kSharedClaim] : claimOf(i, h.page, false, clock());
    if (c == nullptr || c->holds == 0) {
        return;
    }
    if (!pageGone && (!c->plainAsked || h.lastAsk > c->lastPlainAsk)) {
        c->plainAsked = true;
        c->lastPlainAsk = h.lastAsk;
    }
    --c->holds;
}

void GuiSessions::release(Hold& h, bool pageGone) {
    std::lock_guard<std::mutex> lock(mutex);
    if (h.entry >= 0 && h.generation == generations[h.entry]) {
        letGo(h.entry, h, pageGone);
    }
    h = {};
}

void GuiSessions::vacate(int i) {
    lastUse[i] = 0;
    loadedAgain[i] = false;
    for (Claim& c : claims[i]) {
        c = Claim{};
    }
    ++generations[i];
}

void GuiSessions::markGone(Claim* c, PageId page) {
    // Unnamed pages (the frames of a frameset, which come back from the browser's cache as they were) go on
    // asking under the same claim. A page's own claim only: the shared one is found by no page's name.
    if (page != 0) {
        c->live = true;
        c->page = page;
        c->gone = true;
    }
}

void GuiSessions::leave(GuiKey key, PageId page) {
    std::lock_guard<std::mutex> lock(mutex);
    if (key == -1) {
        return;
    }
    const int i = find(key);
    const auto now = clock();
    if (i >= 0) {
        // The page's connections close as it goes, in whatever order their ends come: none counts from
        // its word on.
        if (Claim* c = claimOf(i, page, false, now)) {
            *c = Claim{};
            markGone(c, page);
        }
        if (entryInUse(i, now)) {
            return;
        }
        // Free, so that the next session takes this place before that of any session left idle.
        vacate(i);
    }
    // A request of the page that was on its way as it left must not give the key a place again.
    neverAsked.forget(key);
    askedBefore.forget(key);
}

void GuiSessions::leaveForNow(GuiKey key, PageId page) {
    std::lock_guard<std::mutex> lock(mutex);
    const int i = key == -1 ? -1 : find(key);
    if (i < 0) {
        return;
    }
    const auto now = clock();
    Claim* c = claimOf(i, page, false, now);
    if (c != nullptr) {
        c->plainAsked = false;
        markGone(c, page);
    }
    // Older than every other session's last use: taken first once nothing holds it (0 would be free).
    if (!entryInUse(i, now, c)) {
        lastUse[i] = 1;
    }
}

bool GuiSessions::inUse(GuiKey key) const {
    std::lock_guard<std::mutex> lock(mutex);
    const int i = find(key);
    return i >= 0 && entryInUse(i, clock());
}

int32_t GuiSessions::classicPageId(GuiKey key) const {
    std::lock_guard<std::mutex> lock(mutex);
    if (key == -1) {
        return remotePageId;
    }
    const int i = find(key);
    return i >= 0 ? pageIds[i] : ID_SUBLEVEL_GLOBAL;
}

void GuiSessions::setClassicPageId(GuiKey key, int32_t id) {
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
