#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "log/SonmarixInstanceConfig.h"
#include "net/MonotonicClock.h"
#include "net/ReceptionLinks.h"
#include "net/Timestamp.h"

// One audio loss as the playout saw it. start and end are inclusive stream timestamps; a record whose
// start lies above its end runs across the 32-bit wrap. A record with start and end both 0 is empty.
struct LossRecord {
    int32_t sequence = 0;
    uint64_t createdTicks = 0;  // system time of opening, 100 ns ticks since 1970
    Timestamp start = 0;
    Timestamp end = 0;
    int32_t tooLate = 0;
    int32_t recoveredTooLate = 0;
    int32_t missing = 0;  // lowered again when a missing packet arrives late; may go below 0
    bool cpuLoad = false;
    float silenceMs = 0.0f;
    // Set once the playout has told the silence it played for the loss: the record is told from then on,
    // when what happened is known (the counts of the gap come right after the jump, the silence only once
    // the sound card has played it).
    bool silenceReported = false;

    bool empty() const { return start == 0 && end == 0; }
};

// One sender of datagrams.
struct SourceEntry {
    sockaddr_storage address{};  // as received; family 0 while unused
    int64_t lastSeenNs = 0;      // monotonic
    bool active = false;
};

inline constexpr int kLossRecordCount = 10;
inline constexpr int kSourceEntryCount = 10;
inline constexpr uint32_t kArrivalSlotSamples = 2040;
// How far behind the statistics head a timestamp may lie and still be looked up (30 s at 192 kHz);
// anything further back counts as ahead of it.
inline constexpr uint32_t kArrivalBehindLimit = 5'760'000;
// Silence played this many samples after a loss record's end still belongs to that record.
inline constexpr uint32_t kSilenceAttributionSamples = 5111;
// A source that sent nothing for longer than this is marked gone at the next datagram from anyone.
inline constexpr double kSourceTimeoutSeconds = 5.0;

// The slot of the arrival statistics that covers t; advances the head (clearing the slots it passes)
// when t lies at or ahead of it, -1 when t lies too far behind it. The caller serialises the calls.
int32_t arrivalSlotForTimestamp(ArrivalStatistics& stats, Timestamp t);

// Whether the inclusive range [start, end] of the 32-bit circle holds t; start above end wraps.
bool lossRangeContains(Timestamp start, Timestamp end, Timestamp t);

// The status object to which reception, decoding and playout report what happens to the stream. This
// base keeps the bookkeeping (the source table, the ring of loss records) and reports nothing; the
// standalone status below turns the events into notifications.
//
// Any thread may call any operation: the loss records, the arrival slots and the source table each have
// a short lock of their own that is never held while a notification is posted or a hook runs.
class SonmarixStatus : public ReceptionStatus {
public:
    explicit SonmarixStatus(SonmarixInstanceConfig& config, MonotonicClock clock = defaultMonotonicClock());
    ~SonmarixStatus() override;
    SonmarixStatus(const SonmarixStatus&) = delete;
    SonmarixStatus& operator=(const SonmarixStatus&) = delete;

    // A datagram arrived from this sender (UDP receive thread). At most 128 bytes of address are read.
    virtual void recordSource(const sockaddr* address, size_t length);
    // How far ahead of playout a packet arrived (decoding intake). duration is not used.
    virtual void recordArrivalMargin(Timestamp timestamp, int32_t duration, bool recovered, bool reset);
    // The watchdog: no packets for this many seconds, and the first packet after such an outage.
    virtual void noPacketsSince(uint64_t seconds);
    virtual void streamIsBack(uint64_t seconds, int32_t undecodablePackets);
    // The receiver started, or nothing has come since it did.
    virtual void nothingReceivedYet();
    void newerVersion(int32_t version) override;
    void switchingStream() override;
    virtual void outputBufferFull();
    virtual void bufferOutOfRange(float fillMs, float capacityMs);
    // Silence the playout played at stream time t; charged to the loss record that covers t.
    virtual void silencePlayed(float milliseconds, Timestamp t);
    // Opens the next loss record (overwriting the oldest); it is reported once its silence is.
    virtual void startLossRecord(Timestamp start, Timestamp end);
    virtual void audioLossTooLate(float milliseconds);
    void packetsMissing(Timestamp firstMissing, Timestamp next) override;
    void packetTooLate(Timestamp timestamp, float latenessMs, bool recovered) override;
    virtual void reportAudioLoss(const LossRecord& record);
    virtual void onNewSource(const char* addressText);
    virtual void onSourceGone(const char* addressText);
    virtual void onSourceBack(const char* addressText);
    virtual void onSourceTableFull();
    virtual void setCpuLoadWarning(bool warning);
    virtual void reportInputLevel(bool outOfRange, float level);
    virtual void storeStatusSnapshot(const GpsStatusSnapshot& record);

    // The arrival-statistics slot of t (see arrivalSlotForTimestamp), under the slot lock; the playout
    // and the recovery rows use it too.
    int32_t slotForTimestamp(Timestamp t);
    // One recovery packet of the block that holds t, for the arrival statistics (the recovery rows).
    void countRecoveryPacket(Timestamp t);

    // Copies for displays and tests.
    LossRecord lossRecord(int index) const;
    int32_t lossWriteIndex() const;
    SourceEntry sourceEntry(int index) const;
    bool cpuLoadWarning() const { return cpuLoad.load(std::memory_order_relaxed); }
    bool inputLevelOutOfRange() const { return inputOutOfRange.load(std::memory_order_relaxed); }

    // The numeric address without its port, at most 64 characters; "IP Family invalid" for anything
    // that is neither IPv4 nor IPv6.
    static void addressText(const sockaddr_storage& address, char (&out)[65]);

protected:
    SonmarixInstanceConfig& config;
    // Serialises the arrival-slot updates of the processing thread, the recovery rows and the playout.
    std::mutex slotMutex;

private:
    // Calls reportAudioLoss for each record named, in order, after the lock is released.
    void reportRecords(const LossRecord* records, int count);
    // The search order over the loss records: the record at the write index, then newest first.
    int searchIndex(int i) const { return (writeIndex - i + kLossRecordCount) % kLossRecordCount; }

    MonotonicClock clock;

    mutable std::mutex lossMutex;
    std::array<LossRecord, kLossRecordCount> lossRecords{};
    int32_t writeIndex = 0;
    int32_t lossSequence = 0;

    mutable std::mutex sourcesMutex;
    std::array<SourceEntry, kSourceEntryCount> sources{};

    std::atomic<bool> cpuLoad{false};
    std::atomic<bool> inputOutOfRange{false};
};

// The status object of this program: notifications for the GUI error list, the stream state shown by
// the tray icon and the web interface, and the per-block arrival statistics.
class StandaloneSonmarixStatus : public SonmarixStatus {
public:
    using SonmarixStatus::SonmarixStatus;

    void recordArrivalMargin(Timestamp timestamp, int32_t duration, bool recovered, bool reset) override;
    void noPacketsSince(uint64_t seconds) override;
    void streamIsBack(uint64_t seconds, int32_t undecodablePackets) override;
    void nothingReceivedYet() override;
    void newerVersion(int32_t version) override;
    void switchingStream() override;
    void outputBufferFull() override;
    void bufferOutOfRange(float fillMs, float capacityMs) override;
    void audioLossTooLate(float milliseconds) override;
    void reportAudioLoss(const LossRecord& record) override;
    void reportInputLevel(bool outOfRange, float level) override;

    bool streamWasSwitched() const { return streamSwitched.load(std::memory_order_relaxed); }

private:
    // The state to show while no packet is taken, at each of the watchdog's looks: otherwise, or
    // datagrams that came under another key since the last look. Once none came for
    // kKeyMismatchQuietLooks looks in a row, their notification is withdrawn.
    int32_t quietState(int32_t otherwise);
    // The state a packet taken sets: receiving, or datagrams under another key.
    int32_t receivedState() const;
    static constexpr int kKeyMismatchQuietLooks = 2;
    int quietLooks = 0;  // the watchdog's thread only

    // Set by a stream switch, cleared by the next loss report.
    std::atomic<bool> streamSwitched{false};
    std::atomic<uint64_t> undecryptedSeen{0};
};
