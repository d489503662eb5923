#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "log/Notification.h"
#include "log/SonmarixInstanceConfig.h"
#include "params/Param.h"

// The GUI error list: up to 64 operator messages, each with the number of times it was posted. The
// notification ring feeds it from any thread; the web interface encodes it for each browser view and
// dismisses messages on the browser's request.
//
// One lock guards the store: the notification ring's list lock. The ring holds it whenever it calls
// addMessage or replaceMessage; encodeMessages, dismissMessage and takeValueChanged take it themselves
// once useLock has named the ring, and any other reader of the fields (the JSON interface) holds
// lockList() while it reads them.
class PArduneKoekError : public Param, public GuiErrorList {
public:
    static constexpr int kMessageSlots = 64;
    static constexpr int kMessageTextSize = 256;
    static constexpr int kEncodedSize = 18432;

    // Kind 50 without labels; every slot free (id 0, empty text, count 0). About 600 KB: allocate it on
    // the heap.
    PArduneKoekError(ApplicationRoot* owner, char* clientText, int id = ID_ARDUNE_KOEK_ERRORS);
    ~PArduneKoekError() override = default;

    // Names the ring whose list lock guards the store. Call it before the list is attached or shared.
    void useLock(NotificationRing* ring);
    // The list lock, or an empty lock when no ring was named (a list that only one thread uses).
    std::unique_lock<std::mutex> lockList();

    // --- the notification side (called with the list lock held) ---

    // An empty text is ignored. A text equal over its first 256 characters to a slot's text (free slots
    // too) counts one more for that slot; otherwise the lowest free slot takes the text, the id and a
    // count of 1, one that holds a dismissed message only when no other is free; with no free slot the
    // least recently posted message gives its slot. Every change marks the list for all clients.
    void addMessage(const char* text, int messageId) override;
    // The first slot whose id is replaceId takes the text, the id and a count of 1, also when it had been
    // dismissed. False, and nothing changed, when no slot carries replaceId or the text is empty.
    bool replaceMessage(int replaceId, const char* text, int messageId) override;
    // The first slot whose id is replaceId is shown or dismissed (not withdrawn), carries messageId and
    // holds this text but for its time prefix.
    bool showsUnchanged(int replaceId, const char* text, int messageId) const override;
    // The first slot whose id is replaceId, shown or dismissed and carrying messageId, takes the text
    // under its own time prefix; its count, its place among the messages and a dismissal stay.
    bool updateMessage(int replaceId, const char* text, int messageId) override;
    // Frees the used slots whose id is messageId (texts and ids stay, so that the condition's next message
    // takes the same slot) and marks the list when one was used. Unlike a dismissal, the condition is
    // over: its next report shows, whatever its text.
    void withdrawMessages(int messageId) override {
        for (int i = 0; i < kMessageSlots; ++i) {
            if (messageIds[i] == messageId) {
                messageDismissed[i] = false;
                if (messageCounts[i] != 0) {
                    messageCounts[i] = 0;
                    markValueChanged(ClientSlot::kAll);
                }
            }
        }
    }

    // --- the web side (takes the list lock) ---

    // Writes the list for one client slot (a slot beyond 30 shares slot 30) into that slot's buffer as
    // 16-bit big-endian values: per slot its index and count, and for a count above 0 the text's length
    // rounded up to even followed by that many bytes. Returns the buffer and stores the byte count in
    // *length; a negative client gets null and length 0.
    const uint8_t* encodeMessages(int client, int* length);
    // -1 frees every slot, 0 to 63 that slot; anything else is ignored. Marks the list only when a count
    // was above 0. Texts and ids stay.
    void dismissMessage(int index);
    // The flag is written by the posting threads, so it is taken under the list lock.
    bool takeValueChanged(int client) override;

    int32_t messageIds[kMessageSlots] = {};
    // Zero-padded; a text of 256 characters or more keeps its first 256 without a terminator.
    char messageTexts[kMessageSlots][kMessageTextSize] = {};
    int32_t messageCounts[kMessageSlots] = {};
    // Freed by the operator's dismissal (not by a withdrawal, nor by a new message taking the slot): a
    // condition reported again unchanged stays out of the list.
    bool messageDismissed[kMessageSlots] = {};
    // When each slot was last filled, in fills: a full list gives its least recently posted slot to a new
    // message, so that a burst of distinct messages never hides the ones that follow it.
    uint64_t messageFills[kMessageSlots] = {};
    uint64_t fillCount = 0;
    uint8_t encodedLists[ClientSlot::kCount][kEncodedSize] = {};

private:
    void fillSlot(int slot, const char* text, int messageId);

    std::atomic<NotificationRing*> ring{nullptr};
};

// The receiver history view: gives the web interface the packet-arrival history that stream reception
// keeps in the run-time configuration block.
class PQelvReceiver : public Param {
public:
    static constexpr int kColumns = kArrivalSlotCount;

    // Kind 51 without labels. history is not owned and may be null.
    PQelvReceiver(ApplicationRoot* owner, char* clientText, int id, ArrivalStatistics* history);
    ~PQelvReceiver() override = default;

    // Hands out the column count (1,024), the newest slot and the ring of slots; when new arrival data was
    // recorded, takes that flag and marks the view changed for every client. Without a history: 0 columns,
    // slot 0, no slots.
    void takeHistory(int* columnCount, int* newestSlot, const ArrivalSlot** slots);

    ArrivalStatistics* history;
};
