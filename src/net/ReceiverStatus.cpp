/*
 * Turns the events that reception, decoding and playout report into three kept records: a table of
 * senders, a ring of audio losses and a ring of arrival slots. Loss ranges and slots are worked
 * out on the 32-bit timestamp circle, so differences are taken modulo 2^32 and a range may wrap. A
 * loss is opened by startLossRecord, gains counts from packetsMissing and packetTooLate, and is
 * told only once silencePlayed has charged silence to it. Methods that change the sender table or
 * the losses copy what they need under the lock and call the reporting hooks after releasing it.
 * The standalone class turns the hooks into notifications and keeps the stream state: 0 nothing
 * received yet, 1 receiving, 2 outage, 3 datagrams under another key.
 */
#include "net/ReceiverStatus.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "log/Notification.h"
#include "platform/Clock.h"

namespace {

// One turn of the circle as a 64-bit value, so that adding it to a timestamp lays the result on
// the second turn instead of wrapping.
constexpr uint64_t kTimestampCircle = kTimestampModulus;

// How many of the n values first + j * step (j = 0 .. n - 1, taken without wrapping) lie in [a, b].
uint64_t countSteps(uint64_t first, uint64_t n, uint64_t step, uint64_t a, uint64_t b) {
    // These cases must leave early because the arithmetic below is unsigned: b - first would wrap
    // when the range ends before the first value, and n - 1 would wrap for n = 0.
    if (n == 0 || b < first || a > b) {
        return 0;
    }
    // lo is the first index whose value reaches a (rounded up), hi the last one not above b. For
    // first = 1000, n = 3, step = 2040 the values are 1000, 3040 and 5080; the range [3000, 6000]
    // gives lo = 1 and hi = 2, so two values.
    const uint64_t lo = a <= first ? 0 : (a - first + step - 1) / step;
    const uint64_t hi = std::min((b - first) / step, n - 1);
    return hi >= lo ? hi - lo + 1 : 0;
}

// How many of the missing packets first + j * step (mod 2^32) the record's range holds. The values run
// over less than one turn of the circle, so the range is laid out over two turns and counted there.
uint64_t countInRange(uint64_t first, uint64_t n, uint64_t step, Timestamp start, Timestamp end) {
    // A plain range appears once on each turn. A gap starting 1000 before the wrap has its second
    // packet at 2^32 + 1040, which stands for timestamp 1040; only the copy of the range shifted
    // by one turn finds it.
    if (start <= end) {
        return countSteps(first, n, step, start, end) +
               countSteps(first, n, step, start + kTimestampCircle, end + kTimestampCircle);
    }
    // A wrapping range falls into three separate pieces over two turns: its tail at the start of
    // the first, the stretch across the wrap in the middle, and its head at the end of the second.
    // They don't overlap, so no packet is counted twice.
    return countSteps(first, n, step, 0, end) + countSteps(first, n, step, start, end + kTimestampCircle) +
           countSteps(first, n, step, start + kTimestampCircle, 2 * kTimestampCircle - 1);
}

// Families other than IPv4 and IPv6 match nothing, which also keeps unused table entries (family
// 0) from being taken for a sender.
bool sameSource(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) {
        return false;
    }
    if (a.ss_family == AF_INET) {
        // One IPv4 host is one source whatever port it sends from.
        return std::memcmp(&reinterpret_cast<const sockaddr_in&>(a).sin_addr,
                           &reinterpret_cast<const sockaddr_in&>(b).sin_addr, sizeof(in_addr)) == 0;
    }
    if (a.ss_family == AF_INET6) {
        // Compares the whole IPv6 socket address, port and scope included, so here two ports of
        // one host are two sources.
        return std::memcmp(&a, &b, sizeof(sockaddr_in6)) == 0;
    }
    return false;
}

}  // namespace

// The head slot covers the 2040 timestamps that end at newestSlotTime, and each slot before it in
// the ring covers the 2040 before those. The lookup may move the head and clear slots, so even a
// caller that only wants an index changes the statistics.
int32_t arrivalSlotForTimestamp(ArrivalStatistics& stats, Timestamp t) {
    const uint32_t head = static_cast<uint32_t>(stats.newestSlotTime.load());
    const uint32_t d = static_cast<uint32_t>(t) - head;
    const int32_t headSlot = stats.newestSlot.load(std::memory_order_relaxed);
    // d is the distance ahead of the head modulo 2^32, so a timestamp slightly behind shows up as
    // a value close to 2^32. Going back 1 to 2039 samples gives k = 0, still the head slot; 2040
    // gives k = 1.
    if (d >= static_cast<uint32_t>(kTimestampCircle - kArrivalBehindLimit)) {
        const uint32_t k = (head - static_cast<uint32_t>(t)) / kArrivalSlotSamples;
        if (k >= static_cast<uint32_t>(kArrivalSlotCount)) {
            return -1;
        }
        // The slot count is added before the modulo because headSlot - k can be negative, and the
        // remainder of a negative number is negative in C++.
        return (headSlot - static_cast<int32_t>(k) + kArrivalSlotCount) % kArrivalSlotCount;
    }
    // Rounded up so that the new head block includes t. With the head at 10000 and t = 12041, d is
    // 2041 and blocks is 2; the head moves to 14080, whose slot covers 12041 to 14080. A t equal
    // to the head gives 0 blocks and clears nothing.
    const uint64_t blocks = (static_cast<uint64_t>(d) + kArrivalSlotSamples - 1) / kArrivalSlotSamples;
    stats.newestSlotTime.store(static_cast<uint32_t>(head + blocks * kArrivalSlotSamples));
    // After a jump of a whole ring or more, one round of clearing is enough. The head index then
    // ends where it was, which does no harm since no slot holds old data any more.
    const int32_t cleared = static_cast<int32_t>(std::min<uint64_t>(blocks, kArrivalSlotCount));
    for (int32_t i = 1; i <= cleared; ++i) {
        ArrivalSlot& slot = stats.slots[static_cast<size_t>((headSlot + i) % kArrivalSlotCount)];
        // Only the has flags are reset, not the minima, so a minimum must not be read unless its
        // flag is set.
        slot.has0.store(false, std::memory_order_relaxed);
        slot.has1.store(false, std::memory_order_relaxed);
        slot.has2.store(false, std::memory_order_relaxed);
        slot.flag.store(false, std::memory_order_relaxed);
        slot.value.store(0, std::memory_order_relaxed);
    }
    const int32_t newHead = (headSlot + cleared) % kArrivalSlotCount;
    stats.newestSlot.store(newHead, std::memory_order_relaxed);
    stats.marginRecorded.store(true, std::memory_order_relaxed);
    return newHead;
}

bool lossRangeContains(Timestamp start, Timestamp end, Timestamp t) {
    if (t == start) {
        return true;
    }
    // For a wrapping range either side is enough: with start 4294967000 and end 500, both
    // 4294967200 and 100 are inside, while 501 is not.
    return start <= end ? (start <= t && t <= end) : (t <= end || t >= start);
}

// --- SonmarixStatus ------------------------------------------------------------------------------

SonmarixStatus::SonmarixStatus(SonmarixInstanceConfig& config, MonotonicClock clock)
    : config(config), clock(clock ? std::move(clock) : defaultMonotonicClock()) {}

SonmarixStatus::~SonmarixStatus() = default;

void SonmarixStatus::addressText(const sockaddr_storage& address, char (&out)[65]) {
    out[0] = '\0';
    const char* result = nullptr;
    if (address.ss_family == AF_INET) {
        result = inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, out, sizeof(out));
    } else if (address.ss_family == AF_INET6) {
        result = inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, out, sizeof(out));
    } else {
        std::snprintf(out, sizeof(out), "%s", "IP Family invalid");
        return;
    }
    // inet_ntop returns null on failure and leaves the buffer's content open, so the text is
    // emptied again for callers that print it.
    if (result == nullptr) {
        out[0] = '\0';
    }
}

// Looks the sender up first, then enters it if it is unknown, and last sweeps the table for
// senders that went quiet. At most one event concerns the sender itself, while any number of table
// entries can be found gone in the same call.
void SonmarixStatus::recordSource(const sockaddr* address, size_t length) {
    if (address == nullptr) {
        return;
    }
    // Zeroed before the copy, so that a short address leaves no random bytes for sameSource to
    // compare.
    sockaddr_storage received{};
    std::memcpy(&received, address, std::min(length, sizeof(received)));

    enum class Event { none, back, added, full };
    Event event = Event::none;
    char text[65] = {};
    // Texts of the entries that timed out; reported after the lock is released.
    char gone[kSourceEntryCount][65] = {};
    int goneCount = 0;
    {
        std::lock_guard<std::mutex> lock(sourcesMutex);
        const int64_t now = clock();
        SourceEntry* match = nullptr;
        for (SourceEntry& entry : sources) {
            if (sameSource(entry.address, received)) {
                match = &entry;
                break;
            }
        }
        if (match != nullptr) {
            // An entry marked gone keeps its address until another sender takes it over, which is
            // how a return is told apart from a new source.
            if (!match->active) {
                event = Event::back;
                addressText(match->address, text);
            }
            match->active = true;
            match->lastSeenNs = now;
        } else {
            // Only inactive entries may be taken over, the one seen longest ago first. Unused
            // entries carry time 0 and so go before those of senders that left, but the clock must
            // read above 0 for them to qualify.
            SourceEntry* oldest = nullptr;
            for (SourceEntry& entry : sources) {
                if (!entry.active && entry.lastSeenNs < now &&
                    (oldest == nullptr || entry.lastSeenNs < oldest->lastSeenNs)) {
                    oldest = &entry;
                }
            }
            if (oldest == nullptr) {
                event = Event::full;
            } else {
                oldest->active = true;
                oldest->lastSeenNs = now;
                oldest->address = received;
                event = Event::added;
                addressText(received, text);
            }
        }
        // The sender's own entry has just been refreshed and can't time out here. An entry
        // released by this sweep can be taken over from the next datagram on. Each entry is
        // visited once, so goneCount stays within the array.
        for (SourceEntry& entry : sources) {
            if (entry.active && static_cast<double>(now - entry.lastSeenNs) / 1e9 > kSourceTimeoutSeconds) {
                addressText(entry.address, gone[goneCount++]);
                entry.active = false;
            }
        }
    }
    switch (event) {
        case Event::back:
            onSourceBack(text);
            break;
        case Event::added:
            onNewSource(text);
            break;
        case Event::full:
            onSourceTableFull();
            break;
        case Event::none:
            break;
    }
    for (int i = 0; i < goneCount; ++i) {
        onSourceGone(gone[i]);
    }
}

// The hooks do nothing in the base class. Those called from the bookkeeping methods run with no
// lock held, so an override may call lossRecord or sourceEntry, which would otherwise deadlock on
// their non-recursive mutexes.
void SonmarixStatus::recordArrivalMargin(Timestamp, int32_t, bool, bool) {}
void SonmarixStatus::noPacketsSince(uint64_t) {}
void SonmarixStatus::streamIsBack(uint64_t, int32_t) {}
void SonmarixStatus::nothingReceivedYet() {}
void SonmarixStatus::newerVersion(int32_t) {}
void SonmarixStatus::switchingStream() {}
void SonmarixStatus::outputBufferFull() {}
void SonmarixStatus::bufferOutOfRange(float, float) {}
void SonmarixStatus::audioLossTooLate(float) {}
void SonmarixStatus::reportAudioLoss(const LossRecord&) {}
void SonmarixStatus::onNewSource(const char*) {}
void SonmarixStatus::onSourceGone(const char*) {}
void SonmarixStatus::onSourceBack(const char*) {}
void SonmarixStatus::onSourceTableFull() {}

void SonmarixStatus::reportRecords(const LossRecord* records, int count) {
    for (int i = 0; i < count; ++i) {
        reportAudioLoss(records[i]);
    }
}

// Charges the silence to one record at most and marks it as reportable. Silence that no record
// covers goes to audioLossTooLate instead.
void SonmarixStatus::silencePlayed(float milliseconds, Timestamp t) {
    LossRecord found;
    bool matched = false;
    {
        std::lock_guard<std::mutex> lock(lossMutex);
        for (int i = 0; i < kLossRecordCount; ++i) {
            // The first match wins, so where ranges overlap the search order decides which record
            // gets the silence.
            LossRecord& record = lossRecords[static_cast<size_t>(searchIndex(i))];
            // Without this test an unused record, with start and end 0, would claim silence near
            // timestamp 0 once its end is extended.
            if (record.empty()) {
                continue;
            }
            // For a record of 10000 to 20000, silence played at 25111 still counts towards it and
            // silence at 25112 does not.
            const Timestamp extendedEnd = timestampAdd(record.end, kSilenceAttributionSamples);
            if (lossRangeContains(record.start, extendedEnd, t & kTimestampMask)) {
                record.silenceMs += milliseconds;
                record.silenceReported = true;
                found = record;
                matched = true;
                break;
            }
        }
    }
    if (matched) {
        reportRecords(&found, 1);
    } else {
        audioLossTooLate(milliseconds);
    }
}

// Every field is set because the ring entry may still hold an older loss. Counts that arrive for
// the new record are collected without a report until its silence is known. A range of 0 to 0
// would read as an empty entry.
void SonmarixStatus::startLossRecord(Timestamp start, Timestamp end) {
    {
        std::lock_guard<std::mutex> lock(lossMutex);
        LossRecord& record = lossRecords[static_cast<size_t>(writeIndex)];
        writeIndex = (writeIndex + 1) % kLossRecordCount;
        record.start = start & kTimestampMask;
        record.end = end & kTimestampMask;
        record.createdTicks = static_cast<uint64_t>(platform::systemTime100ns());
        // The sequence number identifies the loss for good, while its ring position is reused
        // after ten records; reportAudioLoss builds the notification id from it.
        record.sequence = lossSequence++;
        record.tooLate = 0;
        record.recoveredTooLate = 0;
        record.missing = 0;
        record.silenceMs = 0.0f;
        record.silenceReported = false;
        record.cpuLoad = cpuLoad.load(std::memory_order_relaxed);
    }
}

void SonmarixStatus::packetsMissing(Timestamp firstMissing, Timestamp next) {
    // next is the first packet that did arrive and isn't counted: 10000 to 16120 is 6120 samples,
    // so three packets are missing. The 32-bit difference carries across the wrap, but next must
    // not lie behind firstMissing, as that would read as almost a full turn.
    const uint64_t count =
        static_cast<uint32_t>(static_cast<uint32_t>(next) - static_cast<uint32_t>(firstMissing)) / kArrivalSlotSamples;
    if (count == 0) {
        return;
    }
    // Every record whose range holds missing packets is reported once, with all of them counted; the
    // count is worked out per record, so a wide gap costs no more than a narrow one.
    LossRecord touched[kLossRecordCount];
    int touchedCount = 0;
    {
        std::lock_guard<std::mutex> lock(lossMutex);
        const bool load = cpuLoad.load(std::memory_order_relaxed);
        for (int i = 0; i < kLossRecordCount; ++i) {
            LossRecord& record = lossRecords[static_cast<size_t>(searchIndex(i))];
            if (record.empty()) {
                continue;
            }
            // A packet belongs to a record when its first timestamp lies in the range. Of the
            // missing packets 10000, 12040 and 14080, a record of 11000 to 15000 counts two.
            const uint64_t inRange =
                countInRange(firstMissing & kTimestampMask, count, kArrivalSlotSamples, record.start, record.end);
            if (inRange == 0) {
                continue;
            }
            record.missing += static_cast<int32_t>(std::min<uint64_t>(inRange, INT32_MAX));
            if (load) {
                record.cpuLoad = true;
            }
            // Records whose silence hasn't been told yet only collect the count; silencePlayed
            // reports them later with everything gathered so far.
            if (record.silenceReported) {
                touched[touchedCount++] = record;
            }
        }
    }
    reportRecords(touched, touchedCount);
}

void SonmarixStatus::packetTooLate(Timestamp timestamp, float, bool recovered) {
    LossRecord found;
    {
        std::lock_guard<std::mutex> lock(lossMutex);
        LossRecord* match = nullptr;
        for (int i = 0; i < kLossRecordCount && match == nullptr; ++i) {
            LossRecord& record = lossRecords[static_cast<size_t>(searchIndex(i))];
            if (!record.empty() && lossRangeContains(record.start, record.end, timestamp & kTimestampMask)) {
                match = &record;
            }
        }
        if (match == nullptr) {
            return;
        }
        // The late packet moves from one count to another: with 3 missing, a recovered packet that
        // comes too late leaves 2 missing and 1 recovered too late.
        --match->missing;
        if (recovered) {
            ++match->recoveredTooLate;
        } else {
            ++match->tooLate;
        }
        if (cpuLoad.load(std::memory_order_relaxed)) {
            match->cpuLoad = true;
        }
        if (!match->silenceReported) {
            return;
        }
        found = *match;
    }
    reportRecords(&found, 1);
}

// The flag is copied into records when they open or when their counts change. A record that has it
// keeps it, even after the warning is withdrawn.
void SonmarixStatus::setCpuLoadWarning(bool warning) {
    cpuLoad.store(warning, std::memory_order_relaxed);
}

void SonmarixStatus::reportInputLevel(bool outOfRange, float) {
    inputOutOfRange.store(outOfRange, std::memory_order_relaxed);
}

void SonmarixStatus::storeStatusSnapshot(const GpsStatusSnapshot& record) {
    config.gpsStatus.set(record);
}

// Takes slotMutex, so code that already holds it must call arrivalSlotForTimestamp directly, as
// countRecoveryPacket and recordArrivalMargin do.
int32_t SonmarixStatus::slotForTimestamp(Timestamp t) {
    std::lock_guard<std::mutex> lock(slotMutex);
    return arrivalSlotForTimestamp(config.arrivalStats, t);
}

void SonmarixStatus::countRecoveryPacket(Timestamp t) {
    ArrivalStatistics& stats = config.arrivalStats;
    // Lookup and increment share one lock; otherwise another thread could advance the head and
    // clear the slot in between. With writers serialised this way, a separate load and store is
    // enough for the count.
    std::lock_guard<std::mutex> lock(slotMutex);
    const int32_t index = arrivalSlotForTimestamp(stats, t);
    if (index >= 0) {
        std::atomic<int32_t>& count = stats.slots[static_cast<size_t>(index)].value;
        count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        stats.marginRecorded.store(true, std::memory_order_relaxed);
    }
}

// The index is a position in the ring, not an age: the newest record sits just before
// lossWriteIndex. An index out of range is moved to the nearest end, so 12 reads record 9.
LossRecord SonmarixStatus::lossRecord(int index) const {
    std::lock_guard<std::mutex> lock(lossMutex);
    return lossRecords[static_cast<size_t>(std::clamp(index, 0, kLossRecordCount - 1))];
}

int32_t SonmarixStatus::lossWriteIndex() const {
    std::lock_guard<std::mutex> lock(lossMutex);
    return writeIndex;
}

SourceEntry SonmarixStatus::sourceEntry(int index) const {
    std::lock_guard<std::mutex> lock(sourcesMutex);
    return sources[static_cast<size_t>(std::clamp(index, 0, kSourceEntryCount - 1))];
}

// --- StandaloneSonmarixStatus --------------------------------------------------------------------

void StandaloneSonmarixStatus::recordArrivalMargin(Timestamp timestamp, int32_t, bool recovered, bool reset) {
    ArrivalStatistics& stats = config.arrivalStats;
    std::lock_guard<std::mutex> lock(slotMutex);
    const int32_t index = arrivalSlotForTimestamp(stats, timestamp);
    if (index >= 0) {
        // Read as signed, the 32-bit difference gives the distance across the wrap: timestamp 500
        // against a reference 100 before the wrap is a margin of 600, and the reverse is -600.
        const uint32_t difference =
            static_cast<uint32_t>(timestamp) - static_cast<uint32_t>(stats.referenceTime.load());
        const int32_t margin = static_cast<int32_t>(difference);
        ArrivalSlot& slot = stats.slots[static_cast<size_t>(index)];
        const auto keepSmallest = [margin](std::atomic<bool>& has, std::atomic<int32_t>& smallest) {
            // The first margin after a slot was cleared replaces the leftover minimum whatever its
            // size. After that only smaller ones count: 4000, 1500 and 3000 leave 1500, the
            // tightest arrival of the block.
            if (!has.load(std::memory_order_relaxed)) {
                smallest.store(margin, std::memory_order_relaxed);
                has.store(true, std::memory_order_relaxed);
            } else if (margin < smallest.load(std::memory_order_relaxed)) {
                smallest.store(margin, std::memory_order_relaxed);
            }
        };
        if (recovered) {
            keepSmallest(slot.has2, slot.min2);
        } else {
            keepSmallest(slot.has1, slot.min1);
        }
        if (reset) {
            keepSmallest(slot.has0, slot.min0);
        }
        stats.marginRecorded.store(true, std::memory_order_relaxed);
    }
    // Set even when the packet was too far behind to have a slot, since it still shows that
    // packets are being taken.
    stats.streamState.store(receivedState(), std::memory_order_relaxed);
    stats.arrivalRecorded.store(1, std::memory_order_relaxed);
}

int32_t StandaloneSonmarixStatus::receivedState() const {
    // While the protection judges the datagrams to come under another key, a packet taken is one of them
    // that passed the check by chance: the stream is not received.
    return config.arrivalStats.keyMismatch.load(std::memory_order_relaxed) ? 3 : 1;
}

// Each call uses up the comparison with the previous look, so it must run once per look. With the
// mismatch flag set, a count that has risen returns 3, the first look without a rise returns
// otherwise, and the second also withdraws the notification and clears the flag.
int32_t StandaloneSonmarixStatus::quietState(int32_t otherwise) {
    const uint64_t undecrypted = config.arrivalStats.undecryptedDatagrams.load(std::memory_order_relaxed);
    const bool stillComing = undecryptedSeen.exchange(undecrypted, std::memory_order_relaxed) != undecrypted;
    // Kept up to date even without a key mismatch, so that datagrams counted long before aren't
    // taken for new ones when the flag is set later.
    quietLooks = stillComing ? 0 : quietLooks + 1;
    if (!config.arrivalStats.keyMismatch.load(std::memory_order_relaxed)) {
        return otherwise;
    }
    if (quietLooks < kKeyMismatchQuietLooks) {
        return stillComing ? 3 : otherwise;
    }
    // The datagrams under another key stopped: what said so goes, beside the outage that stays. The
    // protection tells it again if they come back; withdrawn before the flag is cleared, so that a
    // telling in between is never left without its flag.
    config.notifications.withdraw(kNotifyIdStreamUnreadable);
    config.arrivalStats.keyMismatch.store(false, std::memory_order_relaxed);
    config.logger().log(1, SonmarixLogger::kInfo, "Datagrams that do not decrypt with the stream key no longer arrive");
    return otherwise;
}

void StandaloneSonmarixStatus::nothingReceivedYet() {
    config.arrivalStats.streamState.store(quietState(0), std::memory_order_relaxed);
}

void StandaloneSonmarixStatus::noPacketsSince(uint64_t seconds) {
    config.arrivalStats.streamState.store(quietState(2), std::memory_order_relaxed);
    // One message for the whole outage, dated when it was first told: its duration grows in place.
    if (seconds < 60) {
        postNotificationUpdate(config.notifications, kNotifyIdNoPackets, kNotificationKindWarning, kNotifyIdNoPackets,
                               "Receiving no Sonmarix packets since {}s", seconds);
    } else {
        postNotificationUpdate(config.notifications, kNotifyIdNoPackets, kNotificationKindWarning, kNotifyIdNoPackets,
                               "Receiving no Sonmarix packets since {}m{:02}s", seconds / 60, seconds % 60);
    }
}

void StandaloneSonmarixStatus::streamIsBack(uint64_t seconds, int32_t undecodablePackets) {
    config.arrivalStats.streamState.store(receivedState(), std::memory_order_relaxed);
    // The message takes the place of the outage message and carries an id of its own, so that the next
    // outage starts a message of its own.
    if (seconds < 60) {
        postNotification(config.notifications, kNotifyIdNoPackets, kNotificationKindWarning, kNotifyIdStreamBack,
                         "Received no Sonmarix packets during {}s - Stream is back (received {} undecodable packets "
                         "in the meantime)",
                         seconds, undecodablePackets);
    } else {
        postNotification(config.notifications, kNotifyIdNoPackets, kNotificationKindWarning, kNotifyIdStreamBack,
                         "Received no Sonmarix packets during {}m{}s - Stream is back (received {} undecodable "
                         "packets in the meantime)",
                         seconds / 60, seconds % 60, undecodablePackets);
    }
}

void StandaloneSonmarixStatus::newerVersion(int32_t version) {
    // The version shown is one above the number carried in the packet, so 4 is shown as 5. It is
    // widened first because adding 1 to the largest int32_t would overflow.
    postNotification(config.notifications, kNotifyIdStreamVersion, kNotificationKindError, kNotifyIdStreamVersion,
                     "Packet received is from a different version of Sonmarix! Packet version is {}. Cannot decode.",
                     static_cast<int64_t>(version) + 1);
}

void StandaloneSonmarixStatus::switchingStream() {
    postNotification(config.notifications, kNotificationKindInfo, kNotifyIdNone, "Switching to another stream");
    // Remembered for reportAudioLoss, which drops the next report if it shows nothing but silence.
    streamSwitched.store(true, std::memory_order_relaxed);
}

void StandaloneSonmarixStatus::outputBufferFull() {
    postNotification(config.notifications, kNotificationKindFailure, kNotifyIdNone,
                     "MPX Output buffer full, overwriting samples");
}

void StandaloneSonmarixStatus::bufferOutOfRange(float fillMs, float capacityMs) {
    // The fill may exceed the capacity: 1200 ms in a 1000 ms buffer gives 120.00%. capacityMs has
    // to be above zero.
    const float percent = fillMs / capacityMs * 100.0f;
    postNotification(config.notifications, kNotificationKindWarning, kNotifyIdNone,
                     "Buffer out of range ({:.2f}% / {:.0f}ms full) - resetting", percent, fillMs);
}

void StandaloneSonmarixStatus::audioLossTooLate(float milliseconds) {
    postNotification(config.notifications, kNotificationKindWarning, kNotifyIdNone,
                     "Audio loss\nPackets arrived too late\n{:.3f} Seconds of silence", milliseconds / 1000.0f);
}

void StandaloneSonmarixStatus::reportAudioLoss(const LossRecord& record) {
    // The flag is read and cleared in one step, so a single report is measured against the switch.
    // If that report has missing or late packets it is told as usual, and the flag is spent all
    // the same.
    const bool switched = streamSwitched.exchange(false);
    if (switched && record.missing == 0 && record.tooLate == 0) {
        // The first report after a stream switch that shows only silence belongs to the switch.
        return;
    }
    char text[255] = {};
    const char* cpuText = record.cpuLoad ? "\nCPU load possibly too high" : "";
    const double seconds = static_cast<double>(record.silenceMs / 1000.0f);
    const auto start = static_cast<unsigned long long>(record.start);
    const auto end = static_cast<unsigned long long>(record.end);
    if (record.recoveredTooLate != 0) {
        std::snprintf(text, sizeof(text),
                      "Audio loss\n%d Packets missing / %d Packets too late / %d Recovered but too late\nPlayed %.3f "
                      "seconds of silence\n%llu - %llu %s",
                      record.missing, record.tooLate, record.recoveredTooLate, seconds, start, end, cpuText);
    } else {
        std::snprintf(text, sizeof(text),
                      "Audio loss\n%d Packets missing / %d Packets too late\nPlayed %.3f seconds of silence\n%llu - "
                      "%llu%s",
                      record.missing, record.tooLate, seconds, start, end, cpuText);
    }
    // Told when what happened is known; a packet that comes late afterwards changes the counts under the
    // time the loss was first told.
    const int32_t id = kAudioLossIdBase + record.sequence;
    // The same loss gives the same id on every report, so new counts replace the earlier text
    // instead of adding a message. The finished text is passed as an argument, not as the format
    // string, so its content isn't parsed for placeholders.
    postNotificationUpdate(config.notifications, id, kNotificationKindWarning, id, "{}", text);
}

void StandaloneSonmarixStatus::reportInputLevel(bool outOfRange, float level) {
    // The base class keeps the flag that inputLevelOutOfRange returns, so leaving out this call
    // would freeze it.
    SonmarixStatus::reportInputLevel(outOfRange, level);
    // The caller decides whether the level is out of range; the level only picks the direction,
    // with 1.0 as 100%. A level of 1.25 reads as 125.00% and asks for 25.00% less, 0.4 as 40.00%
    // and 60.00% more.
    if (outOfRange && level >= 1.0f) {
        postNotification(config.notifications, kNotifyIdInputLevel, kNotificationKindWarning, kNotifyIdInputLevel,
                         "Input level too high! Measured {:.2f}%, decrease input gain with {:.2f}%.", level * 100.0f,
                         (level - 1.0f) * 100.0f);
    } else if (outOfRange) {
        postNotification(config.notifications, kNotifyIdInputLevel, kNotificationKindWarning, kNotifyIdInputLevel,
                         "Input level too low! Measured {:.2f}%, increase input gain with {:.2f}%.", level * 100.0f,
                         (1.0f - level) * 100.0f);
    } else {
        postNotification(config.notifications, kNotifyIdInputLevel, kNotificationKindInfo, kNotifyIdInputLevel,
                         "Input level is now OK. Measured {:.2f}%", level * 100.0f);
    }
}
