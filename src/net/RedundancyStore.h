#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include <boost/container/static_vector.hpp>

#include "fec/ErasureDecoder.h"
#include "net/MonotonicClock.h"
#include "net/ReceptionLinks.h"
#include "net/RecoveryRows.h"
#include "net/Timestamp.h"
#include "net/ZQPHeader.h"

class SonmarixInstanceConfig;

// Hand-back of one rebuilt packet: data, length, recovered (always true), the steady-clock time of the
// rebuild in nanoseconds, a header in its prepared state for the parser to fill, and the port of the row
// set. The receiver binds it to ZQPReceiver::processPacket.
using RecoveredPacketCallback =
    std::function<void(const uint8_t* data, uint32_t length, bool recovered, uint64_t receiveTime,
                       ZQP::Header& header, int32_t port)>;

// Counts one recovery packet into the block-arrival statistics of the block that holds the timestamp.
// The receiver binds it to its status object, which owns the statistics and their locking.
using RecoveryPacketCounter = std::function<void(Timestamp timestamp)>;

// The store behind the recovery of lost packets: for every row set that is still open, the packets of
// the set that arrived, and the rebuilding of the lost ones once enough are there. One object of fixed
// size (about 45 MB: heap-allocate it); nothing is allocated after construction. Used by the
// packet-processing thread alone; rebuilt packets are handed back on that thread while an attempt runs.
class RedundancyBlockDecoder final : public RecoveryStore {
public:
    static constexpr size_t kContextCount = 1024;
    static constexpr size_t kSlotCount = 4275;
    // A context takes packets this long after its first recovery packet, and none later.
    static constexpr double kContextLifetimeSeconds = 3.0;

    RedundancyBlockDecoder(SonmarixInstanceConfig& config, RecoveredPacketCallback callback,
                           MonotonicClock clock = defaultMonotonicClock());
    ~RedundancyBlockDecoder() override;
    RedundancyBlockDecoder(const RedundancyBlockDecoder&) = delete;
    RedundancyBlockDecoder& operator=(const RedundancyBlockDecoder&) = delete;

    // For owners that build the store before the object the callback reaches.
    void setCallback(RecoveredPacketCallback replacement) { callback = std::move(replacement); }
    void setRecoveryPacketCounter(RecoveryPacketCounter counter) { countRecoveryPacket = std::move(counter); }

    // RecoveryStore
    void storeNormalPacket(const uint8_t* data, uint32_t length, int32_t port, const ZQP::Header& header) override;
    void handleRecoveryPacket(const uint8_t* data, uint32_t length, const ZQP::RecoveryHeader& header,
                              int32_t port) override;
    bool oldestContext(uint64_t& start, uint64_t& end) override;
    void releaseOldestContext() override;
    void clearAll() override;
    void dropWaitingPackets(Timestamp timestamp) override;

    // False when the erasure decoder's work area could not be made: sets with k >= 2 and m >= 2 are then
    // never rebuilt (with a log line at construction and at every attempt).
    bool canDecodeErasures() const { return workArea != nullptr; }

    // What the store holds, for the receiver's status and for tests.
    size_t activeContextCount() const { return activeContexts.size(); }
    size_t freeStoredSlotCount() const { return freeStoredSlots.size(); }
    size_t waitingPacketCount() const { return waitingByTime.size(); }
    // The context in use that begins at start, or null.
    const RedundancyContext* findContext(uint64_t start) const;

private:
    struct ActiveContext {
        uint64_t start;
        RedundancyContext* context;
    };
    struct TimedSlot {
        uint64_t timestamp;
        StoredPacketSlot* slot;
    };
    struct RebuiltPacket {
        uint32_t length;
        uint8_t data[kStoredPacketBytes];
    };

    uint64_t now() const { return static_cast<uint64_t>(clock()); }
    void reportBitstreamError();

    bool acceptNormalPacket(uint64_t timestamp, uint64_t duration, const uint8_t* data, uint32_t length, int32_t port,
                            RedundancyContext& context);
    bool addRow(uint64_t index, StoredPacketSlot* slot, uint32_t length, RowKind kind, RedundancyContext& context);
    // attemptRecovery is false for the first packet of a set, whose waiting packets join it before the
    // first attempt.
    void storeRecoveryPacket(const uint8_t* payload, uint32_t payloadLength, const ZQP::RecoveryHeader& header,
                             uint64_t end, int32_t port, RedundancyContext& context, bool attemptRecovery);
    // What a recovery packet says about itself (k, m, duration, index, block length), checked before it may
    // claim a context; setBlockLength is the existing set's, 0 when there is none, for the log line.
    bool recoveryPacketUsable(const ZQP::RecoveryHeader& header, uint32_t length, uint32_t setBlockLength);
    // The checks against the set; the packet passed recoveryPacketUsable.
    bool addRecoveryRow(uint8_t index, uint8_t k, uint8_t m, uint64_t start, uint64_t end, StoredPacketSlot* slot,
                        uint32_t length, int32_t port, RedundancyContext& context);
    RedundancyContext* obtainContext(uint64_t start);
    size_t releaseContext(size_t position);
    // Position of the set that began first, reading the starts across the wrap.
    size_t oldestPosition() const;

    // The rebuilding side.
    void padToBlockLength(StoredPacketSlot& slot, const RedundancyContext& context);
    void checkDecoderDelay(uint64_t start, uint64_t end);
    void tryRecover(RedundancyContext& context);
    int32_t rebuild(RedundancyContext& context, int32_t entries);
    void logRowsAfterRecovery(const RedundancyContext& context);

    static void insertByTime(boost::container::static_vector<TimedSlot, kSlotCount>& list, uint64_t timestamp,
                             StoredPacketSlot* slot);

    RecoveredPacketCallback callback;
    RecoveryPacketCounter countRecoveryPacket;
    bool delayWarned = false;
    uint32_t lastDelaySamples = 0;
    SonmarixInstanceConfig& config;
    MonotonicClock clock;
    fec::ErasureBlock blocks[kRecoveryRowCount];
    fec::ErasureDecoderContextPtr workArea;

    RedundancyContext contexts[kContextCount];
    boost::container::static_vector<RedundancyContext*, kContextCount> freeContexts;
    boost::container::static_vector<ActiveContext, kContextCount> activeContexts;  // sorted by start

    StoredPacketSlot storedSlots[kSlotCount];
    alignas(64) uint8_t storedBytes[kSlotCount][kStoredPacketBytes];  // written before they are read
    boost::container::static_vector<StoredPacketSlot*, kSlotCount> freeStoredSlots;
    StoredPacketSlot waitingSlots[kSlotCount];
    alignas(64) uint8_t waitingBytes[kSlotCount][kStoredPacketBytes];
    boost::container::static_vector<StoredPacketSlot*, kSlotCount> freeWaitingSlots;
    boost::container::static_vector<TimedSlot, kSlotCount> waitingByTime;  // sorted by timestamp

    // Rebuilt packets are copied here before the first is handed back: a hand-back may release their
    // context or clear the whole store.
    RebuiltPacket rebuilt[kRecoveryRowCount];
    uint8_t scratchBlock[kStoredPacketBytes];
    bool handingBack = false;
};
