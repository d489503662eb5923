#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "net/MonotonicClock.h"
#include "net/PacketRegistry.h"
#include "net/ReceptionLinks.h"
#include "net/ResetAgreement.h"
#include "net/StreamPacket.h"
#include "net/StreamProtection.h"
#include "net/Timestamp.h"
#include "net/ZQPHeader.h"

class SonmarixInstanceConfig;

enum class WindowVerdict : int32_t {
    inTime = 0,
    moveRange = 1,
    acceptOutOfRange = 2,
    ignore = 3,
    tooLate = 4,
};

// What happened to the datagrams so far. Written by the processing thread only; other threads may read.
struct ReceptionCounters {
    std::atomic<uint64_t> datagrams{0};        // slots handed to processSlot
    std::atomic<uint64_t> oversize{0};         // longer than a slot holds
    std::atomic<uint64_t> undecryptable{0};    // refused by the stream protection
    std::atomic<uint64_t> foreignPort{0};      // from a port that is not followed
    std::atomic<uint64_t> recoveryPackets{0};  // recovery datagrams of the followed port
    std::atomic<uint64_t> invalid{0};          // headers or reset bodies that do not parse
    std::atomic<uint64_t> heldResets{0};       // reset packets held back for another version or bitrate
    std::atomic<uint64_t> unconfirmed{0};      // packets that would steer the stream, held for another to agree
    std::atomic<uint64_t> waitingKey{0};       // packets under the waiting key, held for another to agree
    std::atomic<uint64_t> outOfRange{0};       // normal packets the window discarded
    std::atomic<uint64_t> duplicates{0};
    std::atomic<uint64_t> late{0};
    std::atomic<uint64_t> accepted{0};         // handed to decoding, rebuilt ones included
    std::atomic<uint64_t> rebuilt{0};          // of those, rebuilt from recovery packets
};

// The decision logic for one datagram on the packet-processing thread: the size check, the stream
// protection, the followed port, the headers, the 15-second timestamp window around the earliest
// useful timestamp, duplicates and late packets, the missed-sample statistics, and the StreamPacket
// handed to decoding before the recovery store receives its copy.
class ZQPReceiver {
public:
    ZQPReceiver(SonmarixInstanceConfig& config, const ReceptionLinks& links,
                MonotonicClock clock = defaultMonotonicClock());
    ~ZQPReceiver();
    ZQPReceiver(const ZQPReceiver&) = delete;
    ZQPReceiver& operator=(const ZQPReceiver&) = delete;

    // One filled slot of the datagram ring. The slot's bytes are changed in place (the protection is
    // removed there); the caller frees the slot afterwards. Returns what handlePacket returned, or -4
    // when the datagram was dropped before it (too long, or refused by the protection).
    int64_t processSlot(UdpPacketSlot& slot);

    // One datagram without its protection. Returns 0 for a datagram from a port that is not followed,
    // -1 for every recovery packet, -2 for a dropped normal packet, -3 for a normal packet handed to
    // decoding that the window keeps from the recovery store, and otherwise the packet's timestamp.
    int64_t handlePacket(const uint8_t* data, uint32_t length, uint64_t receiveTime, int32_t port);

    // Parses and judges one normal packet and hands it to decoding; true when it was handed on. header
    // must be in its prepared state and holds the parsed header afterwards (header length 0 when the
    // parse failed). The recovery store calls this for each rebuilt packet, with recovered true, the time
    // of the rebuild and the port of its row set.
    bool processPacket(const uint8_t* data, uint32_t length, bool recovered, uint64_t receiveTime,
                       ZQP::Header& header, int32_t port);

    // The header parse with its reports; recovered only enters the line about a newer version.
    bool parseHeader(const uint8_t* data, uint32_t length, ZQP::Header& header, bool recovered);

    WindowVerdict checkTimestampWindow(Timestamp t);
    bool canMoveTimestamp();
    // Whether a packet that is late or a duplicate starts a restarted stream (see the definition).
    bool isStreamRestart(bool resetPacket);
    void followRestartedStream(Timestamp t);
    void moveTimestampRange(Timestamp t);

    // The packet registry: registration, the duplicate test and the expiry and gap accounting.
    void registerPacket(Timestamp t, uint64_t duration, int64_t receiveTime);
    bool isDuplicate(Timestamp t) const { return registry.seenTimestamps.contains(t); }
    void updatePacketStatistics();

    // The receiver's stop, once its threads are joined: the next normal packet defines the range again,
    // and a reset packet held back is dropped.
    void setFirstPacketPending() {
        firstPacketPending = true;
        held.present = false;
        candidate.present = false;
        keyCandidate.present = false;
    }

    // A datagram the receive thread found longer than a slot: logged and dropped.
    void dropOversizeDatagram(uint32_t length, int32_t port);

    StreamDecryptor& decryptor() { return streamDecryptor; }
    const ReceptionCounters& counters() const { return counts; }
    int32_t currentPort() const { return followedPort; }
    Timestamp nextExpectedTimestamp() const { return registry.nextExpectedTimestamp; }
    const PacketRegistry& packetRegistry() const { return registry; }

    // A range move is refused this soon after the last one.
    static constexpr double kMoveLockoutSeconds = 6.0;
    // A late packet this soon after a move is only traced.
    static constexpr double kLateGraceSeconds = 1.0;
    // Registry entries expire, and gaps are counted, this long after arrival.
    static constexpr double kRegistrySeconds = 15.0;
    // A keyframe behind the followed stream starts a restarted stream once nothing was accepted for this
    // long (an encoder sends a keyframe about twice a second).
    static constexpr double kRestartQuietSeconds = 1.0;
    // While packets are in doubt, a packet that would steer the stream (define or move the range, follow
    // a restart, end an outage) is taken only with one that agrees with it: of the same port, arrived
    // within this time of it, with a timestamp up to this much stream time after it.
    static constexpr double kAgreementSeconds = 1.0;

private:
    struct CandidatePacket;

    int64_t now() const { return clock(); }
    uint64_t windowSamples() const;
    void reportBitstreamError();
    void releaseStaleRecoveryContexts(Timestamp minimum);
    // Whether the packet at t would steer the stream if it were taken (see kAgreementSeconds). Says
    // nothing and changes nothing.
    bool wouldSteer(Timestamp t, bool resetPacket);
    // Whether packets are in doubt: datagrams beside them fail the protection's check, so a packet may be
    // one of those that met the check by chance.
    bool inDoubt() const;
    // Whether the packet at t agrees with the one held: of the same port, arrived within
    // kAgreementSeconds of it, with a later timestamp no more than kAgreementSeconds of stream time on.
    bool agreesWith(const CandidatePacket& held, int32_t port, Timestamp t) const;
    // Keeps a copy of the packet at t in held, in place of the one held before.
    void hold(CandidatePacket& held, const uint8_t* data, uint32_t length, bool recovered, uint64_t receiveTime,
              int32_t port, Timestamp t);
    // For a packet that would steer: true once the packet held before it agrees, after that one has been
    // taken; otherwise this packet is held in its place and false returned.
    bool confirmSteering(const uint8_t* data, uint32_t length, bool recovered, uint64_t receiveTime, int32_t port,
                         Timestamp t);
    // A datagram that decrypted only with the waiting stream key: the key is taken into use, and the
    // packet handled, once a packet held under it before agrees; until then the packet is held.
    int64_t takeUnderWaitingKey(const uint8_t* data, uint32_t length, uint64_t receiveTime, int32_t port);
    // A datagram of the followed port that reaches no decoding: counted for the report of the outage.
    void countUseless(int32_t port);
    // Judges the version and bitrate of a reset packet whose body parsed; false when it is held back.
    bool admitReset(const uint8_t* data, uint32_t length, bool recovered, uint64_t receiveTime, int32_t port,
                    const ZQP::Header& header, const ZQP::ResetBody& body);

    SonmarixInstanceConfig& config;
    ReceptionLinks links;
    MonotonicClock clock;
    StreamDecryptor streamDecryptor;
    ReceptionCounters counts;

    int32_t followedPort = 0;  // 0 until the first datagram, so the first one always asks to switch
    int64_t lastMoveTime = 0;
    int64_t lastAcceptedTime = 0;  // the last packet handed to decoding
    bool firstPacketPending = true;
    bool refusingResets = false;  // the last reset packet had fields out of range: logged once per run

    // A change of the stream's version or bitrate is taken when two consecutive reset packets bring it.
    // The first of the two is held back, with the data packets behind it waiting for a path in the
    // decoding side's queue, and is taken just before the second: a real change loses no audio as long as
    // its second reset packet comes within the playout delay.
    ResetAgreement<ZQP::StreamParameters> streamAgreement;
    // A packet kept back to be processed later, as it came.
    struct KeptPacket {
        bool present = false;
        uint8_t data[kDatagramCapacity] = {};
        uint32_t length = 0;
        bool recovered = false;
        uint64_t receiveTime = 0;
        int32_t port = 0;
        // Keeps a copy; false (nothing kept) for a packet longer than a datagram.
        bool keep(const uint8_t* bytes, uint32_t n, bool wasRecovered, uint64_t time, int32_t from) {
            present = n <= kDatagramCapacity;
            if (present) {
                std::memcpy(data, bytes, n);
                length = n;
                recovered = wasRecovered;
                receiveTime = time;
                port = from;
            }
            return present;
        }
    };
    struct HeldReset : KeptPacket {
        ZQP::StreamParameters parameters;
    };
    HeldReset held;
    bool takingHeldReset = false;
    // The last reset packet judged: a copy of it (a duplicate, or one rebuilt from recovery packets) is no
    // second reset packet.
    struct JudgedReset {
        bool present = false;
        Timestamp timestamp = 0;
        ZQP::StreamParameters parameters;
        bool admitted = false;
    };
    JudgedReset lastJudged;
    // Garbage passes as a packet now and then (a wrong key meets the 8-bit check once in 256 datagrams, an
    // unprotected port takes any datagram that parses), with a timestamp anywhere: alone it must not
    // steer the stream. The last packet that would have is held here until the next one agrees with it.
    struct CandidatePacket : KeptPacket {
        Timestamp timestamp = 0;
        int64_t heldAt = 0;
    };
    CandidatePacket candidate;
    bool takingCandidate = false;
    // Nor must such a packet take the waiting stream key into use in place of the key that plays: the
    // last packet that decrypted only with the waiting key is held here, by the same rule.
    CandidatePacket keyCandidate;
    bool holdingResets = false;  // the last reset packet was held back: logged once per run
    PacketRegistry registry;
};
