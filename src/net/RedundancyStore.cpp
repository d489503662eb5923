/*
 * Collects normal and recovery packets into row sets and starts a rebuild attempt when a new row
 * may complete one. A set opens only with a usable recovery packet, because that packet brings the
 * start, k, m and block length; normal packets that come earlier wait in their own pool and join
 * when the set opens. The binary searches need activeContexts sorted by start and waitingByTime
 * sorted by timestamp. Slots and contexts come from fixed arrays and move between free lists and
 * use, so each one must go back reset. No lock is taken, so calls must not overlap.
 */
#include "net/RedundancyStore.h"

#include <algorithm>
#include <cstring>

#include "log/Notification.h"
#include "log/SonmarixInstanceConfig.h"

using SonmarixLogger::kCritical;
using SonmarixLogger::kError;
using SonmarixLogger::kTrace;
using SonmarixLogger::kWarning;

namespace {

const char* kindName(RowKind kind) { return kind == RowKind::normal ? "normal" : "recovery"; }

}  // namespace

// An empty clock is replaced by the default monotonic clock, so now() can be used without a check.
// The callback may stay empty; tryRecover tests it before each hand-back.
RedundancyBlockDecoder::RedundancyBlockDecoder(SonmarixInstanceConfig& config, RecoveredPacketCallback callback,
                                               MonotonicClock clock)
    : callback(std::move(callback)),
      config(config),
      clock(clock ? std::move(clock) : defaultMonotonicClock()),
      workArea(fec::createErasureDecoderContext()) {
    // Not fatal: rebuild needs the work area only when both k and m are above 1. A set with k = 1
    // is a plain copy and one with m = 1 is solved by XOR.
    if (!workArea) {
        config.logger().log(1, kCritical,
                            "Failed to create the erasure decoder work area - lost packets can only be rebuilt from "
                            "sets with one recovery packet");
    }
    // Contexts and slots are built in their reset state. The packet bytes are left as they are: every
    // byte the store reads was written with the packet that uses it.
    for (RedundancyContext& context : contexts) {
        freeContexts.push_back(&context);
    }
    // Each slot is tied to its bytes here, before any use, because StoredPacketSlot::reset writes
    // through data.
    for (size_t i = 0; i < kSlotCount; ++i) {
        storedSlots[i].data = storedBytes[i];
        waitingSlots[i].data = waitingBytes[i];
        freeStoredSlots.push_back(&storedSlots[i]);
        freeWaitingSlots.push_back(&waitingSlots[i]);
    }
}

RedundancyBlockDecoder::~RedundancyBlockDecoder() = default;

// Raises only the general notice for the user; the callers log the specific cause right after it.
void RedundancyBlockDecoder::reportBitstreamError() {
    postNotificationText(config.notifications, kNotificationKindError, kNotifyIdNone,
                         "Bitstream error - decoding failed. Check the log for details");
}

// Matches the exact start, not a time inside the set; null when no open set begins there.
const RedundancyContext* RedundancyBlockDecoder::findContext(uint64_t start) const {
    const auto it = std::lower_bound(activeContexts.begin(), activeContexts.end(), start,
                                     [](const ActiveContext& a, uint64_t s) { return a.start < s; });
    return (it != activeContexts.end() && it->start == start) ? it->context : nullptr;
}

// upper_bound places an entry after those with an equal timestamp, so duplicates keep their order
// of arrival. The list cannot overflow, since each entry holds one of the kSlotCount waiting
// slots.
void RedundancyBlockDecoder::insertByTime(boost::container::static_vector<TimedSlot, kSlotCount>& list,
                                          uint64_t timestamp, StoredPacketSlot* slot) {
    const auto it = std::upper_bound(list.begin(), list.end(), timestamp,
                                     [](uint64_t t, const TimedSlot& entry) { return t < entry.timestamp; });
    list.insert(it, TimedSlot{timestamp, slot});
}

// --- Normal packets -----------------------------------------------------------------------------------

void RedundancyBlockDecoder::storeNormalPacket(const uint8_t* data, uint32_t length, int32_t port,
                                               const ZQP::Header& header) {
    // Checked even for a packet that would only wait: without a free stored slot it could not join
    // a set.
    if (freeStoredSlots.empty()) {
        config.logger().log(1, kCritical, "No space left to store packets for recovery");
        return;
    }
    // The parser checked the header against the datagram; the copy and the padding need the same bounds.
    if (data == nullptr || header.headerLength < 2 || length < header.headerLength || length > kStoredPacketBytes) {
        config.logger().log(1, kError, "Invalid packet - {} bytes cannot be stored for recovery. Skipping packet...",
                            length);
        return;
    }
    // padPacketToBlock later ORs the number of count bytes into byte 1. Bits already set there
    // would mix with it: 1 | 2 gives 3, and the rebuilt length would be read from the wrong bytes.
    if (header.padding != 0) {
        config.logger().log(1, kError, "Invalid packet - padding expected to be zero. Skipping packet...");
        return;
    }
    // The first open set of this port that covers the timestamp decides about the packet. If it
    // refuses it, as with a duplicate, the packet is dropped and not put among the waiting ones.
    // The return also ends the walk through activeContexts after tryRecover, whose callback may
    // lead to changes in that list.
    for (const ActiveContext& entry : activeContexts) {
        RedundancyContext& context = *entry.context;
        if (!context.vacant && context.port == port && context.contains(header.timestamp)) {
            if (acceptNormalPacket(header.timestamp, header.duration, data, length, port, context)) {
                tryRecover(context);
            }
            return;
        }
    }
    if (freeWaitingSlots.empty()) {
        config.logger().log(1, kError, "Failed to store normal packet in redundancy decoder - no space left");
        return;
    }
    // The packet waits unpadded and with its duration: the block length and the start needed for
    // its packet number are known only once a recovery packet opens the set.
    StoredPacketSlot* slot = freeWaitingSlots.back();
    freeWaitingSlots.pop_back();
    slot->state = StoredPacketSlot::kWaiting;
    slot->timestamp = header.timestamp;
    slot->duration = header.duration;
    slot->length = length;
    slot->port = port;
    std::memcpy(slot->data, data, length);
    insertByTime(waitingByTime, header.timestamp, slot);
}

bool RedundancyBlockDecoder::acceptNormalPacket(uint64_t timestamp, uint64_t duration, const uint8_t* data,
                                                uint32_t length, int32_t port, RedundancyContext& context) {
    if (freeStoredSlots.empty()) {
        return false;
    }
    bool stored = false;
    // All normal packets of a set must share one duration, because the row is found by dividing by
    // it. 0 in the context means that no duration is fixed yet.
    if (context.duration != 0 && context.duration != duration) {
        reportBitstreamError();
        config.logger().log(1, kWarning, "Invalid data packet received - duration {} does not match earlier received {}",
                            duration, context.duration);
    } else if (duration == 0) {
        reportBitstreamError();
        config.logger().log(1, kWarning, "Invalid data packet received - duration 0");
    } else {
        context.duration = duration;
        // For a set starting at 1000 with duration 192, timestamp 1384 gives 384 / 192 = 2, so the
        // packet goes to row 2. A number of k or more is refused by addRow.
        const uint64_t number = packetNumberInSet(timestamp, context.start, duration);
        // The slot is only looked at here and leaves the free list after addRow has accepted it,
        // so a refusal leaves the pool unchanged. The row may point to the bytes before they are
        // copied, as a slot's data pointer is fixed.
        StoredPacketSlot* slot = freeStoredSlots.back();
        if (addRow(number, slot, length, RowKind::normal, context)) {
            freeStoredSlots.pop_back();
            slot->state = StoredPacketSlot::kHeld;
            slot->timestamp = timestamp;
            slot->duration = 0;
            slot->length = length;
            slot->port = port;
            std::memcpy(slot->data, data, length);
            // Padding comes after the copy, since it writes into the header and behind the
            // payload. Only the stored copy changes; slot->length keeps the length as received.
            padToBlockLength(*slot, context);
            stored = true;
        }
    }
    if (stored) {
        config.logger().log(1, kTrace, "Accepted normal packet {} for {}-{}", timestamp, context.start, context.end);
    } else {
        config.logger().log(1, kTrace, "Rejected normal packet {} for {}-{}", timestamp, context.start, context.end);
    }
    return stored;
}

bool RedundancyBlockDecoder::addRow(uint64_t index, StoredPacketSlot* slot, uint32_t length, RowKind kind,
                                    RedundancyContext& context) {
    const uint64_t nowNs = now();
    // The difference is read as signed, so a clock reading slightly before createdAt gives a small
    // negative age instead of a huge one that would refuse the packet.
    const double age = static_cast<double>(static_cast<int64_t>(nowNs - context.createdAt)) / 1e9;
    if (age > kContextLifetimeSeconds) {
        config.logger().log(1, kCritical, "Redundancy block decoder too old! {} / {}", context.createdAt, nowNs);
        return false;
    }
    const unsigned k = context.k;
    const unsigned m = context.m;
    const bool normal = kind == RowKind::normal;
    // The index is compared at its full 64 bits, so a packet number of 256 or more, or the
    // UINT64_MAX that stands for a zero duration, is refused before it is narrowed for the row.
    if (normal ? index >= k : index >= m) {
        config.logger().log(1, kCritical, "Invalid {} packet index calculated, row {}, k {}, m {}", kindName(kind), index,
                            k, m);
        return false;
    }
    // With k = 10, normal packet 2 takes row 2 and recovery packet 2 takes row 12.
    const size_t rowNumber = normal ? static_cast<size_t>(index) : k + static_cast<size_t>(index);
    RecoveryRow& row = context.rows[rowNumber];
    // The first packet in a row stays; a duplicate changes neither the row nor the counts.
    if (!row.isEmpty()) {
        config.logger().log(1, kTrace, "Received {} packet for row {}, but row is already occupied (k={},m={})",
                            kindName(kind), index, k, m);
        return false;
    }
    row.data = slot->data;
    row.length = length;
    row.kind = kind;
    row.index = static_cast<uint32_t>(index);
    row.slot = slot;
    // The counts must equal the number of filled rows of each kind: tryRecover decides by them
    // whether k rows are there, and takes the entries from normalCount on as the rebuilt ones.
    if (normal) {
        ++context.normalCount;
    } else {
        ++context.recoveryCount;
    }
    return true;
}

// --- Recovery packets ---------------------------------------------------------------------------------

void RedundancyBlockDecoder::handleRecoveryPacket(const uint8_t* data, uint32_t length,
                                                  const ZQP::RecoveryHeader& header, int32_t port) {
    if (freeStoredSlots.empty()) {
        config.logger().log(1, kCritical, "No space left to store packets for recovery");
        return;
    }
    // A datagram that is all header passes here with a payload of 0 bytes, which
    // recoveryPacketUsable then refuses.
    if (data == nullptr || header.headerLength == 0 || length < header.headerLength || length > kDatagramCapacity) {
        config.logger().log(1, kError, "Received invalid recovery packet");
        return;
    }
    // Counted before the header values are judged, so packets refused further down are included.
    if (countRecoveryPacket) {
        countRecoveryPacket(header.timestamp);
    }
    // Kept in 64 bits and not wrapped: start 4294967000 with k = 10 and duration 192 ends at
    // 4294968919, above 2^32, which tells contains() that the set also covers 0 to 1623. A k or
    // duration of 0 gives no real end, but such a header gets no further than the rejection trace.
    const uint64_t end = header.timestamp + uint64_t{header.k} * header.duration - 1;
    const uint8_t* payload = data + header.headerLength;
    const uint32_t payloadLength = length - header.headerLength;

    const auto it = std::lower_bound(activeContexts.begin(), activeContexts.end(), header.timestamp,
                                     [](const ActiveContext& a, uint64_t s) { return a.start < s; });
    const bool setExists = it != activeContexts.end() && it->start == header.timestamp && it->context->port == port;
    // A packet that no set could use must change nothing: otherwise a stream of junk with fresh
    // timestamps takes every context, or fixes a set's block length so that its valid packets are refused.
    if (!recoveryPacketUsable(header, payloadLength, setExists ? it->context->blockLength : 0)) {
        config.logger().log(1, kTrace, "Rejected redundancy packet {} for {}-{}", header.index, header.timestamp, end);
        return;
    }
    // Placed after the usability check, so that a refused packet cannot raise the delay warning.
    checkDecoderDelay(header.timestamp, end);
    // Waiting packets need no look here: they joined when the set was opened, and later normal
    // packets go straight into it.
    if (setExists) {
        storeRecoveryPacket(payload, payloadLength, header, end, port, *it->context, true);
        return;
    }

    RedundancyContext* context = obtainContext(header.timestamp);
    if (context == nullptr) {
        config.logger().log(1, kCritical, "Failed to obtain a free redundancy context");
        return;
    }
    // The packets that waited for this set join it before the first attempt, so that none of them is
    // rebuilt although it is there.
    storeRecoveryPacket(payload, payloadLength, header, end, port, *context, false);
    if (context->vacant) {
        // Not reached while the checks above hold; a context must never wait empty in the active list.
        releaseContext(static_cast<size_t>(
            std::find_if(activeContexts.begin(), activeContexts.end(),
                         [context](const ActiveContext& a) { return a.context == context; }) -
            activeContexts.begin()));
        return;
    }

    // Each waiting packet of this port inside the range leaves the waiting list whether the set
    // accepts it or not; acceptNormalPacket has made its own copy by then. The index stays put
    // after an erase because the next entry moves into its place: when entry 1 of 0 to 2 is taken,
    // the former entry 2 is looked at next.
    for (size_t i = 0; i < waitingByTime.size();) {
        StoredPacketSlot* slot = waitingByTime[i].slot;
        if (slot->port != context->port || !context->contains(waitingByTime[i].timestamp)) {
            ++i;
            continue;
        }
        acceptNormalPacket(slot->timestamp, slot->duration, slot->data, slot->length, slot->port, *context);
        waitingByTime.erase(waitingByTime.begin() + static_cast<std::ptrdiff_t>(i));
        slot->reset();
        freeWaitingSlots.push_back(slot);
    }
    tryRecover(*context);
}

void RedundancyBlockDecoder::storeRecoveryPacket(const uint8_t* payload, uint32_t payloadLength,
                                                 const ZQP::RecoveryHeader& header, uint64_t end, int32_t port,
                                                 RedundancyContext& context, bool attemptRecovery) {
    if (freeStoredSlots.empty()) {
        return;
    }
    // As with normal packets, the slot stays on the free list until the row is accepted.
    StoredPacketSlot* slot = freeStoredSlots.back();
    if (!addRecoveryRow(header.index, header.k, header.m, header.timestamp, end, slot, payloadLength, port,
                        context)) {
        config.logger().log(1, kTrace, "Rejected redundancy packet {} for {}-{}", header.index, header.timestamp, end);
        return;
    }
    freeStoredSlots.pop_back();
    slot->state = StoredPacketSlot::kHeld;
    slot->timestamp = header.timestamp;
    slot->duration = 0;
    slot->length = payloadLength;
    slot->port = port;
    std::memcpy(slot->data, payload, payloadLength);
    config.logger().log(1, kTrace, "Accepted redundancy packet {} for {}-{}", header.index, header.timestamp, end);
    // False only while a new set is being opened; the caller then makes the attempt itself after
    // the waiting packets have joined.
    if (attemptRecovery) {
        tryRecover(context);
    }
}

bool RedundancyBlockDecoder::recoveryPacketUsable(const ZQP::RecoveryHeader& header, uint32_t length,
                                                  uint32_t setBlockLength) {
    // Judges the packet by its own header and size alone and changes no set. setBlockLength serves
    // only the log text; the comparison with the set's block length is made in addRecoveryRow.
    const unsigned kk = header.k;
    const unsigned mm = header.m;
    const unsigned i = header.index;
    if (kk == 0 || mm == 0) {
        config.logger().log(1, kWarning, "Invalid redundancy packet received - k = {}, m = {}, both must be > 0", kk, mm);
        return false;
    }
    // A set has 256 rows; the sets that do not fit are refused before any row is looked at.
    if (kk + mm > static_cast<unsigned>(kRecoveryRowCount)) {
        config.logger().log(1, kWarning, "Invalid redundancy packet received - k = {}, m = {}, at most 256 rows", kk, mm);
        return false;
    }
    if (header.duration == 0) {
        config.logger().log(1, kWarning, "Invalid redundancy packet received - duration 0");
        return false;
    }
    // Row k + index must stay below 256: with k = 200, index 55 is the last possible one. This is
    // tested before the comparison with m, so an index beyond the rows also raises the bitstream
    // notice, while one that is merely m or more is only logged.
    if (i >= 255 || kk + i >= static_cast<unsigned>(kRecoveryRowCount)) {
        reportBitstreamError();
        config.logger().log(1, kWarning, "Invalid redundancy packet received - row index {}", i);
        return false;
    }
    if (i >= mm) {
        config.logger().log(1, kCritical, "Invalid {} packet index calculated, row {}, k {}, m {}",
                            kindName(RowKind::recovery), i, kk, mm);
        return false;
    }
    // An empty block carries no packet; every block must be a multiple of 8 bytes.
    if (length % 8 != 0 || length == 0) {
        reportBitstreamError();
        config.logger().log(1, kWarning, "Invalid payload for redundancy packets - had {} bytes, got {} bytes",
                            setBlockLength, length);
        return false;
    }
    return true;
}

bool RedundancyBlockDecoder::addRecoveryRow(uint8_t index, uint8_t k, uint8_t m, uint64_t start, uint64_t end,
                                            StoredPacketSlot* slot, uint32_t length, int32_t port,
                                            RedundancyContext& context) {
    // Once a set is rebuilt, further recovery packets bring nothing and would only use up slots.
    if (context.done) {
        return false;
    }
    // The first recovery packet fixes the set's port, range, block length, k and m; later ones
    // must agree with them. createdAt has to be set here, since reset() leaves the old value and
    // addRow measures the age against it.
    if (context.vacant) {
        context.createdAt = now();
        context.port = port;
        context.start = start;
        context.end = end < start ? end + kTimestampModulus : end;
        context.blockLength = length;
        context.k = k;
        context.m = m;
        context.vacant = false;
    } else if (start != context.start || port != context.port) {
        config.logger().log(1, kError, "Redundancy packet {}-{} not accepted by block {}-{}", start, end, context.start,
                            context.end);
        return false;
    }
    // A different k would move the recovery rows: index 0 belongs in row 10 for k = 10 but in row
    // 12 for k = 12.
    if (k != context.k || m != context.m) {
        reportBitstreamError();
        config.logger().log(1, kWarning, "Invalid values for redundancy packets, had k,m {},{} but received k,m {},{}",
                            static_cast<unsigned>(context.k), static_cast<unsigned>(context.m),
                            static_cast<unsigned>(k), static_cast<unsigned>(m));
        return false;
    }
    // The packet was checked against its own k and m, which are the set's: row k + index exists.
    if (!context.rows[k + index].isEmpty()) {
        config.logger().log(1, kTrace, "Received redundancy packet for row {}, but row is already occupied",
                            static_cast<unsigned>(index));
        return false;
    }
    // rebuild reads blockLength bytes from every row it uses, so one length must hold for the
    // whole set.
    if (length != context.blockLength) {
        reportBitstreamError();
        config.logger().log(1, kWarning, "Invalid payload for redundancy packets - had {} bytes, got {} bytes",
                            context.blockLength, length);
        return false;
    }
    return addRow(index, slot, length, RowKind::recovery, context);
}

// --- Contexts -----------------------------------------------------------------------------------------

RedundancyContext* RedundancyBlockDecoder::obtainContext(uint64_t start) {
    // The context returned is already in the active list but still vacant; the caller must fill it
    // with a recovery packet or release it.
    if (freeContexts.empty()) {
        return nullptr;
    }
    const auto lower = [](const ActiveContext& a, uint64_t s) { return a.start < s; };
    auto it = std::lower_bound(activeContexts.begin(), activeContexts.end(), start, lower);
    // handleRecoveryPacket comes here with an existing start when that set belongs to another
    // port. The old set is released, so each start stays unique in the index.
    if (it != activeContexts.end() && it->start == start) {
        config.logger().log(1, kCritical, "Context with timestamp {} is already present but should not have been here",
                            start);
        releaseContext(static_cast<size_t>(it - activeContexts.begin()));
        // The release erased from the list, so the insert position has to be searched again.
        it = std::lower_bound(activeContexts.begin(), activeContexts.end(), start, lower);
    }
    RedundancyContext* context = freeContexts.back();
    freeContexts.pop_back();
    activeContexts.insert(it, ActiveContext{start, context});
    return context;
}

// Returns the same position, which after the erase names the following set, or the end of the list
// if the last one was released.
size_t RedundancyBlockDecoder::releaseContext(size_t position) {
    RedundancyContext* context = activeContexts[position].context;
    // Every slot a context holds is named by one of its rows, so the release frees exactly those, wherever
    // their timestamps lie and whatever else the store holds.
    for (RecoveryRow& row : context->rows) {
        // The slots go back before context->reset(), which clears the rows and with them the only
        // pointers from the set to its slots.
        if (!row.isEmpty() && row.slot != nullptr) {
            row.slot->reset();
            freeStoredSlots.push_back(row.slot);
        }
    }
    activeContexts.erase(activeContexts.begin() + static_cast<std::ptrdiff_t>(position));
    context->reset();
    freeContexts.push_back(context);
    return position;
}

size_t RedundancyBlockDecoder::oldestPosition() const {
    // The index is sorted by plain value. Right after the timestamps wrap, the sets that began just
    // before 2^32 are older than those that began after 0, and they must leave first: otherwise they
    // would wait behind every newer set and never be released.
    const uint64_t lastTurn = kTimestampModulus - kTimestampNearSamples;
    // Applies only when sets lie close to the wrap on both sides. With starts 500 and 2^32 - 1000,
    // both within kTimestampNearSamples of it, the result is position 1, the set from before the
    // wrap.
    if (activeContexts.size() > 1 && activeContexts.front().start <= kTimestampNearSamples &&
        activeContexts.back().start >= lastTurn) {
        const auto it = std::lower_bound(activeContexts.begin(), activeContexts.end(), lastTurn,
                                         [](const ActiveContext& a, uint64_t s) { return a.start < s; });
        return static_cast<size_t>(it - activeContexts.begin());
    }
    return 0;
}

bool RedundancyBlockDecoder::oldestContext(uint64_t& start, uint64_t& end) {
    if (activeContexts.empty()) {
        return false;
    }
    // Follows the same order as releaseOldestContext, so the range reported belongs to the set
    // which that call releases, provided nothing changes the list in between.
    const ActiveContext& entry = activeContexts[oldestPosition()];
    start = entry.start;
    // A context that no recovery packet initialised has no range yet; it ends where it was to begin.
    end = entry.context->vacant ? entry.start : entry.context->end;
    return true;
}

void RedundancyBlockDecoder::releaseOldestContext() {
    if (!activeContexts.empty()) {
        releaseContext(oldestPosition());
    }
}

void RedundancyBlockDecoder::clearAll() {
    config.logger().log(1, kWarning, "Timestamp moved - clearing redundancy blocks");
    // Free slots and free contexts are already in their reset state.
    for (StoredPacketSlot& slot : storedSlots) {
        // Skipping free slots avoids clearing kStoredPacketBytes bytes for each slot that was not
        // in use.
        if (slot.state != StoredPacketSlot::kFree) {
            slot.reset();
        }
    }
    for (StoredPacketSlot& slot : waitingSlots) {
        if (slot.state != StoredPacketSlot::kFree) {
            slot.reset();
        }
    }
    waitingByTime.clear();
    // The free lists are emptied and refilled from the arrays; adding the released slots to what
    // is left would need care not to list one twice.
    freeStoredSlots.clear();
    freeWaitingSlots.clear();
    for (size_t i = 0; i < kSlotCount; ++i) {
        freeStoredSlots.push_back(&storedSlots[i]);
        freeWaitingSlots.push_back(&waitingSlots[i]);
    }
    // Reset directly and not through releaseContext, which would put the slots of the rows on the
    // free list a second time.
    for (const ActiveContext& entry : activeContexts) {
        entry.context->reset();
    }
    activeContexts.clear();
    freeContexts.clear();
    for (RedundancyContext& context : contexts) {
        freeContexts.push_back(&context);
    }
}

// Affects only packets still waiting; copies already in a row set stay. Several packets may share
// the timestamp, so the whole run of equal entries is released and then erased at once. Without a
// match the run is empty and nothing changes.
void RedundancyBlockDecoder::dropWaitingPackets(Timestamp timestamp) {
    auto it = std::lower_bound(waitingByTime.begin(), waitingByTime.end(), timestamp,
                               [](const TimedSlot& entry, uint64_t t) { return entry.timestamp < t; });
    const auto first = it;
    for (; it != waitingByTime.end() && it->timestamp == timestamp; ++it) {
        it->slot->reset();
        freeWaitingSlots.push_back(it->slot);
    }
    waitingByTime.erase(first, it);
}
