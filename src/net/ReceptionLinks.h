#pragma once

#include <cstdint>

#include "net/StreamPacket.h"
#include "net/Timestamp.h"
#include "net/ZQPHeader.h"

class GpsMarkRing;

// What packet processing reaches beyond itself, each through a small interface so that the processing
// step can be driven and checked on its own. Every call is made on the packet-processing thread.

// The decoding side: the decoding contexts and the position of playout in stream time.
class DecodingSide {
public:
    virtual ~DecodingSide() = default;

    // An accepted packet; the record is only borrowed for the call.
    virtual void onPacket(const StreamPacket& packet) = 0;

    // The earliest stream time that decoding and playout can still use (upper 32 bits 0).
    virtual Timestamp minimumUsefulTimestamp() = 0;

    // The stream time just after the last block handed to the sound card.
    virtual Timestamp playbackTimestamp() = 0;

    // Whether the output buffer holds samples not yet played.
    virtual bool hasBufferedSamples() = 0;

    // Makes t the new minimum useful timestamp and clears the decoding side.
    virtual void moveToTimestamp(Timestamp t) = 0;
};

// The redundancy store that keeps packets for the rebuilding of lost ones.
class RecoveryStore {
public:
    virtual ~RecoveryStore() = default;

    // A normal packet that was handed to decoding, as received (after the protection was removed).
    virtual void storeNormalPacket(const uint8_t* data, uint32_t length, int32_t port, const ZQP::Header& header) = 0;

    // A recovery packet whose header parsed and that the window does not discard.
    virtual void handleRecoveryPacket(const uint8_t* data, uint32_t length, const ZQP::RecoveryHeader& header,
                                      int32_t port) = 0;

    // The open row set with the smallest start: its start and its end (start + k x duration - 1, above
    // 2^32 - 1 when the set wraps). False when no set is open.
    virtual bool oldestContext(uint64_t& start, uint64_t& end) = 0;

    // Releases the set that oldestContext named, with its stored packets.
    virtual void releaseOldestContext() = 0;

    // Empties the whole store (the timestamp range moved).
    virtual void clearAll() = 0;

    // Releases the copies of normal packets with this timestamp that still wait for their row set.
    virtual void dropWaitingPackets(Timestamp timestamp) = 0;
};

// The operations of the receiver status object that packet processing reports to.
class ReceptionStatus {
public:
    virtual ~ReceptionStatus() = default;
    virtual void newerVersion(int32_t version) = 0;
    virtual void switchingStream() = 0;
    virtual void packetTooLate(Timestamp timestamp, float latenessMs, bool recovered) = 0;
    virtual void packetsMissing(Timestamp firstMissing, Timestamp next) = 0;
};

// The packet-arrival watchdog.
class ArrivalWatch {
public:
    virtual ~ArrivalWatch() = default;

    // Packets have been arriving (no outage is in progress).
    virtual bool isReceiving() = 0;

    // One more datagram of the followed port since the last packet handed to decoding.
    virtual void countUselessPacket() = 0;

    // A packet is about to be handed to decoding; receiveTime is when its datagram was read (the receiver's
    // clock, nanoseconds), which can be well before now when the processing step has fallen behind.
    virtual void packetArrived(uint64_t receiveTime) = 0;
};

// The links of a receiver's processing step. All must outlive it; recovery, status and watchdog
// may be null where a caller has none.
struct ReceptionLinks {
    DecodingSide* decoding = nullptr;
    RecoveryStore* recovery = nullptr;
    ReceptionStatus* status = nullptr;
    ArrivalWatch* watchdog = nullptr;
    // The stream's GPS marks, stored for every accepted packet whose header carries GPS time; may be null.
    GpsMarkRing* gpsMarks = nullptr;
};
