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

}  // namespace

GuiSessions::GuiSessions(KeySource source) : keySource(source ? std::move(source) : KeySource(randomKey)) {
    for (int i = 0; i < kCount; ++i) {
        keys[i] = -1;
        clientSlots[i] = -1;
        lastUse[i] = 0;
    }
    for (int32_t& c : lastClicks) {
        c = -1;
    }
}

int GuiSessions::lookup(int32_t key) {
    std::lock_guard<std::mutex> lock(mutex);
    for (int i = 0; i < kCount; ++i) {
        if (lastUse[i] != 0 && keys[i] == key) {
            lastUse[i] = ++useCount;
            return clientSlots[i];
        }
    }
    return -1;
}

GuiSessions::Created GuiSessions::create() {
    std::lock_guard<std::mutex> lock(mutex);
    int chosen = -1;
    for (int i = 0; i < kCount && chosen < 0; ++i) {
        if (lastUse[i] == 0) {
            chosen = i;
        }
    }
    if (chosen < 0) {
        chosen = 0;
        for (int i = 1; i < kCount; ++i) {
            if (lastUse[i] < lastUse[chosen]) {
                chosen = i;
            }
        }
    }
    int32_t k = keySource();
    for (bool clash = true; clash;) {
        clash = false;
        for (int i = 0; i < kCount; ++i) {
            if (keys[i] == k || k == -1) {
                ++k;
                clash = true;
            }
        }
    }
    keys[chosen] = k;
    clientSlots[chosen] = 2 * chosen + 3;
    lastUse[chosen] = ++useCount;
    lastClicks[2 * chosen + 3] = 0;
    lastClicks[2 * chosen + 4] = 0;
    return {k, clientSlots[chosen]};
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
