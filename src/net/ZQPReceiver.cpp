/*
 * Takes each received datagram through decryption, port choice, parsing and timestamp checks, and
 * hands what survives to the decoder and the recovery store. processSlot is the entry; a packet
 * opened with the waiting key is first held until a second one agrees, all others go straight to
 * handlePacket, which splits recovery rows from normal packets. processPacket refuses undecodable
 * packets before anything moves, then lets the packet shift the timestamp range, be registered and
 * be decoded. Packets that would steer the stream in doubtful times, or change its version or
 * bitrate, wait as held copies and are replayed through processPacket. The followed port, the last
 * move, the last accepted packet and the registry tie the steps together.
 */
#include "net/ZQPReceiver.h"

#include <algorithm>
#include <cstring>

#include "log/Notification.h"
#include "log/SonmarixInstanceConfig.h"
#include "net/GpsMarkRing.h"

using SonmarixLogger::kCritical;
using SonmarixLogger::kDebug;
using SonmarixLogger::kError;
using SonmarixLogger::kInfo;
using SonmarixLogger::kTrace;
using SonmarixLogger::kWarning;

namespace {

// Counters have one writer, so a plain read and store keeps them exact without a locked instruction.
inline void bump(std::atomic<uint64_t>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Both times are in nanoseconds; the result is negative when later lies before earlier.
double secondsBetween(int64_t earlier, int64_t later) {
    return static_cast<double>(later - earlier) / 1e9;
}

}  // namespace

// The decryptor gets this->clock because the parameter of the same name has been moved from by
// then, so the member clock must be declared ahead of streamDecryptor. links.decoding is used
// without a null check and must be set; recovery, status, watchdog and gpsMarks may be null.
ZQPReceiver::ZQPReceiver(SonmarixInstanceConfig& config, const ReceptionLinks& links, MonotonicClock clock)
    : config(config),
      links(links),
      clock(clock ? std::move(clock) : defaultMonotonicClock()),
      streamDecryptor(config, this->clock) {}

ZQPReceiver::~ZQPReceiver() = default;

// Half the width of the accepted timestamp window: 15 seconds of samples, 2,880,000 at a rate of
// 192,000. The rate is read on each call, so a changed rate counts from the next check on.
uint64_t ZQPReceiver::windowSamples() const {
    return 15u * static_cast<uint64_t>(config.runtime.mpxRate.load(std::memory_order_relaxed));
}

// Posts only the notification. The callers write their own log line, so the details are kept even
// when nothing is posted.
void ZQPReceiver::reportBitstreamError() {
    // With datagrams beside it failing the protection's check, a datagram that does not parse is one of
    // them that passed the check by chance, not a stream that fails to decode: the log has it. So it is
    // also in the seconds after a stream stopped, before the watchdog calls it gone (an encoder that
    // started again under another key).
    if (inDoubt()) {
        return;
    }
    postNotificationText(config.notifications, kNotificationKindError, kNotifyIdNone,
                         "Bitstream error - decoding failed. Check the log for details");
}

void ZQPReceiver::dropOversizeDatagram(uint32_t length, int32_t port) {
    bump(counts.oversize);
    config.logger().log(1, kError, "Dropping datagram of {} bytes on port {}, longer than the {} bytes of a stream packet",
                        length, port, kDatagramCapacity);
}

// Returns the timestamp of a packet that was taken and is still in the window. Otherwise it
// returns 0 for a port that is not followed, -1 for a recovery packet, -2 for a packet refused or
// held, -3 for one taken but out of range for recovery, and -4 for a datagram too long,
// undecryptable or useless under the waiting key.
int64_t ZQPReceiver::processSlot(UdpPacketSlot& slot) {
    bump(counts.datagrams);
    const uint32_t length = slot.length.load(std::memory_order_acquire);
    if (length > kDatagramCapacity) {
        countUseless(slot.port);
        dropOversizeDatagram(length, slot.port);
        return -4;
    }
    // The plain bytes are read from slot.data afterwards, and n replaces the received length from
    // here on; 0 means failure.
    const uint32_t n = streamDecryptor.decrypt(slot.data, length);
    if (n == 0) {
        bump(counts.undecryptable);
        countUseless(slot.port);
        config.logger().log(1, kTrace, "Failed to decrypt packet");
        return -4;
    }
    if (streamDecryptor.passedWithWaitingKey()) {
        return takeUnderWaitingKey(slot.data, n, slot.receiveTime, slot.port);
    }
    return handlePacket(slot.data, n, slot.receiveTime, slot.port);
}

void ZQPReceiver::countUseless(int32_t port) {
    // Every datagram of the followed port counts, those the protection refuses too; one of another port
    // does not, nor one before any port is followed.
    if (port == followedPort && links.watchdog != nullptr) {
        links.watchdog->countUselessPacket();
    }
}

// One packet that opens with the waiting key could be chance, so the key is switched only when two
// packets of the same port with nearby timestamps open with it. Until then nothing reaches
// handlePacket, and neither the followed port nor the timestamp range can change.
int64_t ZQPReceiver::takeUnderWaitingKey(const uint8_t* data, uint32_t length, uint64_t receiveTime, int32_t port) {
    ZQP::Header header;
    if (ZQP::isRecoveryPacket(data, length) || ZQP::parseHeader(data, length, header) != ZQP::HeaderStatus::kOk) {
        // Nothing to agree with: a recovery row waits for the packets it protects, and garbage is garbage.
        countUseless(port);
        config.logger().log(1, kTrace, "Datagram decrypts with the waiting stream key but is no stream packet");
        return -4;
    }
    const Timestamp t = header.timestamp;
    if (!agreesWith(keyCandidate, port, t)) {
        bump(counts.waitingKey);
        if (keyCandidate.present) {
            // The packet held so far did not agree with this one and is counted now, under its own
            // port. The new one is not counted yet, since a later packet may still confirm it.
            countUseless(keyCandidate.port);
        }
        config.logger().log(1, kTrace, "Packet at {} decrypts with the waiting stream key: held until another agrees", t);
        hold(keyCandidate, data, length, false, receiveTime, port, t);
        return -2;
    }
    // Only the flag is cleared: the held bytes and timestamp are still needed for the log line and
    // the call below, and handlePacket does not touch keyCandidate.
    keyCandidate.present = false;
    config.logger().log(1, kInfo, "Packets at {} and {} decrypt with the waiting stream key: it is the key in use from now on",
                        keyCandidate.timestamp, t);
    streamDecryptor.promoteNextKey();
    // The held packet first, as it came: a stream that moved to the new key loses nothing.
    handlePacket(keyCandidate.data, keyCandidate.length, keyCandidate.receiveTime, keyCandidate.port);
    // The result of the held packet is dropped; the caller learns only about the packet it passed
    // in.
    return handlePacket(data, length, receiveTime, port);
}

// Settles the port first, because every later count and check is meant for the followed stream
// only. A normal packet goes through processPacket before it is stored for recovery, so a packet
// refused there never becomes part of a rebuild.
int64_t ZQPReceiver::handlePacket(const uint8_t* data, uint32_t length, uint64_t receiveTime, int32_t port) {
    if (port != followedPort) {
        // Another port is taken up only under the conditions of a timestamp move. With two ports
        // sending at once, the second is skipped while the first keeps samples buffered.
        if (!canMoveTimestamp()) {
            bump(counts.foreignPort);
            config.logger().log(1, kTrace, "Skipping packet from port {} as that is not the current listening port",
                                port);
            return 0;
        }
        followedPort = port;
        config.logger().log(1, kInfo, "Switching to stream(s) on port {}", port);
    }
    // Only a datagram of the followed port that does the stream no good counts as useless: the packet
    // that ends an outage, and the recovery rows that can still rebuild one, are the stream itself.
    const auto countUseless = [this, port] { this->countUseless(port); };

    if (ZQP::isRecoveryPacket(data, length)) {
        bump(counts.recoveryPackets);
        ZQP::RecoveryHeader header;
        if (!ZQP::parseRecoveryHeader(data, length, header)) {
            bump(counts.invalid);
            countUseless();
            config.logger().log(1, kError, "Received invalid recovery packet");
            return -1;
        }
        // This is only logged, and the row is processed all the same. The version shown is the
        // wire byte plus one: byte 4 reads as 5.
        if (header.version > ZQP::kNewestVersion) {
            config.logger().log(1, kError, "Recovery packet received is from a newer version of Sonmarix! Packet version is {}.",
                                static_cast<unsigned>(header.version) + 1);
        }
        if (inDoubt() && wouldSteer(header.timestamp, false)) {
            // No stream it could belong to is followed: most likely one of the datagrams beside it that met
            // the check by chance.
            countUseless();
            config.logger().log(1, kTrace, "Ignoring recovery packet with ts {}: no stream followed to use it",
                                header.timestamp);
            return -1;
        }
        const WindowVerdict verdict = checkTimestampWindow(header.timestamp);
        if (verdict == WindowVerdict::ignore || verdict == WindowVerdict::tooLate) {
            countUseless();
        }
        // A row that is too late counts as useless above but still goes to the store. A moveRange
        // verdict moves nothing here, since only normal packets shift the range.
        if (verdict == WindowVerdict::ignore) {
            config.logger().log(1, kTrace, "Ignoring recovery packet with ts {}, k {}, m {} because it is out of range",
                                header.timestamp, static_cast<unsigned>(header.k), static_cast<unsigned>(header.m));
        } else if (links.recovery != nullptr) {
            links.recovery->handleRecoveryPacket(data, length, header, port);
        }
        return -1;
    }

    ZQP::Header header;
    // False also stands for duplicates, late packets and packets held back, so these count as
    // useless too.
    if (!processPacket(data, length, false, receiveTime, header, port)) {
        countUseless();
        return -2;
    }
    // The window is asked again because processPacket may have moved the range since its own
    // check.
    if (checkTimestampWindow(header.timestamp) == WindowVerdict::ignore) {
        config.logger().log(1, kTrace, "Ignoring normal packet for recovery with ts {}, it is out of range",
                            header.timestamp);
        return -3;
    }
    if (links.recovery != nullptr) {
        links.recovery->storeNormalPacket(data, length, port, header);
    }
    return static_cast<int64_t>(header.timestamp);
}

// Turns a failed parse into log lines and notices. Each failure leaves headerLength at 0 for the
// caller.
bool ZQPReceiver::parseHeader(const uint8_t* data, uint32_t length, ZQP::Header& header, bool recovered) {
    switch (ZQP::parseHeader(data, length, header)) {
    case ZQP::HeaderStatus::kOk:
        return true;
    case ZQP::HeaderStatus::kTooSmall:
        reportBitstreamError();
        config.logger().log(1, kError, "Invalid packet received - too small for valid header! Received {} bytes", length);
        return false;
    case ZQP::HeaderStatus::kNewerVersion:
        if (links.status != nullptr) {
            links.status->newerVersion(header.version);
        }
        config.logger().log(1, kError,
                            "Packet received is from a newer version of Sonmarix! Packet version is {}. Cannot decode. "
                            "(Recovered: {})",
                            static_cast<unsigned>(header.version) + 1, recovered);
        return false;
    case ZQP::HeaderStatus::kTruncated:
        reportBitstreamError();
        // headerLength holds the length the flags announced, so it is logged before it is cleared.
        config.logger().log(1, kError, "Invalid packet received - too small for its header of {} bytes! Received {} bytes",
                            header.headerLength, length);
        header.headerLength = 0;
        return false;
    }
    return false;
}

bool ZQPReceiver::isStreamRestart(bool resetPacket) {
    // A keyframe at a timestamp already heard or played, while the followed stream has gone quiet and
    // everything it sent has played out: an encoder that started again, from its own timestamp 0 or
    // elsewhere. Its timestamps would stay behind or duplicate the old ones for as long as the old
    // stream ran, so it is followed at once. The quiet of the followed stream keeps a late or repeated
    // keyframe of a healthy stream from moving anything.
    if (!resetPacket || secondsBetween(lastAcceptedTime, now()) < kRestartQuietSeconds) {
        return false;
    }
    return !links.decoding->hasBufferedSamples();
}

// Moves without asking canMoveTimestamp, so the lockout after an earlier move does not delay it.
// The expected timestamp is logged first because the move changes it.
void ZQPReceiver::followRestartedStream(Timestamp t) {
    config.logger().log(1, kInfo, "Stream restarted at timestamp {} (expected {}), following it", t,
                        links.decoding->minimumUsefulTimestamp());
    if (links.status != nullptr) {
        links.status->switchingStream();
    }
    moveTimestampRange(t);
}

// Shared by port switches and range moves. Buffered samples forbid both, as a move would cut off
// what is still to be played; the lockout keeps two streams from pulling the range back and forth.
bool ZQPReceiver::canMoveTimestamp() {
    if (links.decoding->hasBufferedSamples()) {
        return false;
    }
    if (secondsBetween(lastMoveTime, now()) < kMoveLockoutSeconds) {
        config.logger().log(1, kWarning, "Last timestamp move was within the last second, another move not yet allowed");
        return false;
    }
    return true;
}

// Places t on the timestamp circle around the minimum useful timestamp m. With m at 10,000,000 and
// w at 2,880,000, the window runs from 7,120,000 to 12,880,000: 9,000,000 is too late, m itself is
// in time, and 13,000,000 is outside. The verdict only says that a move is allowed; processPacket
// carries it out.
WindowVerdict ZQPReceiver::checkTimestampWindow(Timestamp t) {
    const uint64_t w = windowSamples();
    const Timestamp m = links.decoding->minimumUsefulTimestamp() & kTimestampMask;
    // For a small m the subtraction wraps, and the mask brings the result back onto the circle, so
    // the window may span the point where timestamps start over.
    const Timestamp low = (m - w) & kTimestampMask;
    const Timestamp high = (m + w) & kTimestampMask;
    if (timestampOnArc(t, low, high)) {
        return (t != m && timestampOnArc(t, low, m)) ? WindowVerdict::tooLate : WindowVerdict::inTime;
    }
    config.logger().log(1, kTrace, "Received packet with out-of-range timestamp {}", t);
    // With an empty buffer, a packet near the playback position is still taken, without moving the
    // range.
    if (!links.decoding->hasBufferedSamples()) {
        const Timestamp p = links.decoding->playbackTimestamp() & kTimestampMask;
        if (timestampOnArc(t, (p - w) & kTimestampMask, (p + w) & kTimestampMask)) {
            return WindowVerdict::acceptOutOfRange;
        }
    }
    if (canMoveTimestamp()) {
        return WindowVerdict::moveRange;
    }
    config.logger().log(1, kTrace, "Discarding packet {}", t);
    return WindowVerdict::ignore;
}

// Decoder, recovery store and registry have to move together. Entries left from the old range
// could make new timestamps look like duplicates or mix old packets into a rebuild. Setting
// lastMoveTime starts the lockout and the grace time for late packets.
void ZQPReceiver::moveTimestampRange(Timestamp t) {
    config.logger().log(1, kDebug, "Moving timestamp range to {}", t);
    lastMoveTime = now();
    links.decoding->moveToTimestamp(t);
    if (links.recovery != nullptr) {
        links.recovery->clearAll();
    }
    registry.nextExpectedTimestamp = t;
    registry.clear();
}

void ZQPReceiver::releaseStaleRecoveryContexts(Timestamp minimum) {
    if (links.recovery == nullptr) {
        return;
    }
    // The store holds at most this many sets; the bound keeps a faulty store from holding the thread.
    static constexpr int kMaxContexts = 1024;
    uint64_t start = 0;
    uint64_t end = 0;
    for (int i = 0; i < kMaxContexts && links.recovery->oldestContext(start, end); ++i) {
        // Relies on the store giving its oldest set first. With a minimum of 5000 and sets ending
        // at 3000, 4800 and 5200, the first two are released and the third ends the loop.
        if (!timestampBefore(end & kTimestampMask, minimum)) {
            break;
        }
        config.logger().log(1, kTrace, "Clearing recovery block {}-{} (moving to {})", start, end, minimum);
        links.recovery->releaseOldestContext();
    }
}

// While this is false, one packet is enough to steer the stream; while it is true, processPacket
// wants a second that agrees.
bool ZQPReceiver::inDoubt() const {
    return streamDecryptor.refusedWithin(static_cast<int64_t>(kAgreementSeconds * 1e9));
}

// Foretells whether processPacket would move the range for this packet, without moving or logging
// anything. It repeats the conditions of checkTimestampWindow, canMoveTimestamp and
// isStreamRestart, so a change to one of those must be made here as well.
bool ZQPReceiver::wouldSteer(Timestamp t, bool resetPacket) {
    // With no stream being received, whichever packet comes next sets the direction.
    if (firstPacketPending || (links.watchdog != nullptr && !links.watchdog->isReceiving())) {
        return true;
    }
    const bool buffered = links.decoding->hasBufferedSamples();
    const bool quiet = !buffered && secondsBetween(lastAcceptedTime, now()) >= kRestartQuietSeconds;
    const uint64_t w = windowSamples();
    const Timestamp m = links.decoding->minimumUsefulTimestamp() & kTimestampMask;
    if (timestampOnArc(t, (m - w) & kTimestampMask, (m + w) & kTimestampMask)) {
        // Late or repeated: only a restart moves anything.
        const bool behind = t != m && timestampOnArc(t, (m - w) & kTimestampMask, m);
        return resetPacket && quiet && (behind || isDuplicate(t));
    }
    if (buffered) {
        return false;
    }
    const Timestamp p = links.decoding->playbackTimestamp() & kTimestampMask;
    // Such a packet is accepted out of range, which leaves the range where it is.
    if (timestampOnArc(t, (p - w) & kTimestampMask, (p + w) & kTimestampMask)) {
        return false;
    }
    // Past the lockout any packet out here moves the range; within it only a keyframe of a
    // restarted stream does.
    return secondsBetween(lastMoveTime, now()) >= kMoveLockoutSeconds || (resetPacket && quiet);
}

// An equal timestamp does not count, or a repeated copy of one packet would confirm itself. The
// distance allowed grows with the rate: 192,000 samples for each second of kAgreementSeconds at a
// rate of 192,000.
bool ZQPReceiver::agreesWith(const CandidatePacket& held, int32_t port, Timestamp t) const {
    const uint64_t agreeing =
        static_cast<uint64_t>(kAgreementSeconds * config.runtime.mpxRate.load(std::memory_order_relaxed));
    return held.present && held.port == port && secondsBetween(held.heldAt, now()) <= kAgreementSeconds &&
           t != held.timestamp && timestampDistance(t, held.timestamp) <= agreeing;
}

void ZQPReceiver::hold(CandidatePacket& held, const uint8_t* data, uint32_t length, bool recovered,
                       uint64_t receiveTime, int32_t port, Timestamp t) {
    // Timestamp and time change only when the bytes were kept, so that the three describe the same
    // packet.
    if (held.keep(data, length, recovered, receiveTime, port)) {
        held.timestamp = t;
        held.heldAt = now();
    }
}

// On agreement the held packet is replayed first, then true lets the current one go on, so both
// arrive in the order they came. The replay fills its own header, because the caller still needs
// the one it parsed.
bool ZQPReceiver::confirmSteering(const uint8_t* data, uint32_t length, bool recovered, uint64_t receiveTime,
                                  int32_t port, Timestamp t) {
    if (agreesWith(candidate, port, t)) {
        candidate.present = false;
        config.logger().log(1, kDebug, "Packets at {} and {} agree", candidate.timestamp, t);
        ZQP::Header header;
        // Without this flag the replayed packet would meet the same doubt in processPacket and be
        // held again instead of taken.
        takingCandidate = true;
        processPacket(candidate.data, candidate.length, candidate.recovered, candidate.receiveTime, header,
                      candidate.port);
        takingCandidate = false;
        return true;
    }
    bump(counts.unconfirmed);
    config.logger().log(1, kTrace, "Packet at {} would steer the stream: held until another agrees", t);
    hold(candidate, data, length, recovered, receiveTime, port, t);
    return false;
}

// Judges the version and bitrate a reset packet would set for the stream. The bitrate is compared
// after capping, so in version 2 the fields 800 and 576 both mean 576 and agree.
bool ZQPReceiver::admitReset(const uint8_t* data, uint32_t length, bool recovered, uint64_t receiveTime, int32_t port,
                             const ZQP::Header& header, const ZQP::ResetBody& body) {
    ZQP::StreamParameters offered{header.version, static_cast<uint16_t>(ZQP::resetBitrate(body.block, header.version))};
    if (offered.bitrate == 0 && streamAgreement.hasParameters()) {
        offered.bitrate = streamAgreement.inForce().bitrate;  // a packet without a bitrate keeps the one in force
    }
    // A second copy of the same packet, sent twice or rebuilt, gets the earlier answer and is not
    // offered again. Otherwise a packet could act as its own confirmation.
    if (lastJudged.present && lastJudged.timestamp == header.timestamp && lastJudged.parameters == offered) {
        return lastJudged.admitted;
    }
    // Taken before the offer, which may change what is in force; the log line below names the old
    // values.
    const ZQP::StreamParameters before = streamAgreement.inForce();
    const AgreementVerdict verdict = streamAgreement.offer(offered);
    lastJudged = {true, header.timestamp, offered, verdict != AgreementVerdict::kHeld};
    if (verdict == AgreementVerdict::kHeld) {
        if (held.keep(data, length, recovered, receiveTime, port)) {
            held.parameters = offered;
        }
        // The first reset held is a warning, further ones only a trace, until a reset packet is
        // admitted again.
        config.logger().log(1, holdingResets ? kTrace : kWarning,
                            "Reset packet at {} would change the stream from version {} at bitrate {} to version {} "
                            "at bitrate {}: held back until the next reset packet agrees",
                            header.timestamp, static_cast<uint32_t>(before.version), before.bitrate,
                            static_cast<uint32_t>(offered.version), offered.bitrate);
        holdingResets = true;
        return false;
    }
    holdingResets = false;
    // Worked out before the flag is cleared. A held packet is replayed only if it asked for the
    // very parameters now agreed on; in every other case it is dropped here.
    const bool takeHeld = verdict == AgreementVerdict::kChanged && held.present && held.parameters == offered;
    held.present = false;
    if (verdict == AgreementVerdict::kChanged) {
        config.logger().log(1, kInfo, "Reset packets agree on stream version {} at bitrate {} from {} on",
                            static_cast<uint32_t>(offered.version), offered.bitrate, header.timestamp);
    }
    const uint32_t field = (static_cast<uint32_t>(body.block[2]) << 8) | body.block[3];
    // Logged only when the parameters are not simply kept, so a stream with a field of 1200 in
    // version 3 does not repeat the line with each reset packet.
    if (verdict != AgreementVerdict::kKept && field > ZQP::largestBitrate(header.version)) {
        config.logger().log(1, kInfo, "Stream version {} gives bitrate {}: decoded at {}, the largest of its version",
                            static_cast<uint32_t>(header.version), field, ZQP::largestBitrate(header.version));
    }
    if (takeHeld) {
        // The first packet of the change, before this one; it no longer needs judging.
        ZQP::Header heldHeader;
        // The replay skips both the steering check and admitReset, so it cannot overwrite the held
        // packet while its bytes are being read.
        takingHeldReset = true;
        processPacket(held.data, held.length, held.recovered, held.receiveTime, heldHeader, held.port);
        takingHeldReset = false;
    }
    return true;
}

// Returns true only when the packet was handed to the decoder. It can call itself through
// confirmSteering and admitReset, which replay a held packet; the window is therefore judged after
// both, when the replay has already moved what it moves.
bool ZQPReceiver::processPacket(const uint8_t* data, uint32_t length, bool recovered, uint64_t receiveTime,
                                ZQP::Header& header, int32_t port) {
    if (!parseHeader(data, length, header, recovered)) {
        header.headerLength = 0;
        bump(counts.invalid);
        return false;
    }
    // The body is checked before the packet may move the range: a packet that cannot be decoded must not
    // steer anything.
    ZQP::ResetBody body;
    if (header.reset) {
        // Cannot wrap: a header that parsed without overrun is no longer than the datagram.
        const uint32_t bodyLength = length - header.headerLength;
        uint32_t needed = 0;
        if (ZQP::splitResetBody(data + header.headerLength, bodyLength, header.version, body, needed) !=
            ZQP::BodyStatus::kOk) {
            reportBitstreamError();
            config.logger().log(1, kError,
                                "Invalid reset packet received - its reset data needs {} bytes after the header! "
                                "Received {} bytes",
                                needed, bodyLength);
            header.headerLength = 0;
            bump(counts.invalid);
            return false;
        }
        // Refused before it is registered or claims a path: the stream's own packet at this timestamp
        // must still be taken, and the path it continues must stay.
        if (!ZQP::resetBlockInRange(body.block)) {
            bump(counts.invalid);
            // Only the first refusal of a run is logged, and the first good reset packet ends the
            // run.
            if (!refusingResets) {
                refusingResets = true;
                config.logger().log(1, kError,
                                    "Refusing reset packets with fields out of range (at {}: bitrate field {}, flags {})",
                                    header.timestamp, (static_cast<uint32_t>(body.block[2]) << 8) | body.block[3],
                                    static_cast<uint32_t>(body.block[ZQP::kResetFlagsIndex]));
            }
            return false;
        }
        if (refusingResets) {
            refusingResets = false;
            config.logger().log(1, kInfo, "Reset packets in range again at {}", header.timestamp);
        }
    }
    // Comes before admitReset so that a stray packet cannot count towards an agreement on version
    // or bitrate. A replayed candidate passes here but still has to be admitted below.
    if (!takingCandidate && !takingHeldReset && inDoubt() && wouldSteer(header.timestamp, header.reset) &&
        !confirmSteering(data, length, recovered, receiveTime, port, header.timestamp)) {
        return false;
    }
    if (header.reset) {
        if (!takingHeldReset && !admitReset(data, length, recovered, receiveTime, port, header, body)) {
            bump(counts.heldResets);
            return false;
        }
    }
    const Timestamp t = header.timestamp;

    // The first packet defines the range, so the window check that follows measures it against its
    // own timestamp.
    if (firstPacketPending) {
        firstPacketPending = false;
        moveTimestampRange(t);
    }

    const WindowVerdict verdict = checkTimestampWindow(t);
    switch (verdict) {
    case WindowVerdict::moveRange:
        // After silence there is no stream to switch from, so the range moves without a notice.
        if (links.watchdog != nullptr && links.watchdog->isReceiving()) {
            config.logger().log(1, kInfo, "Switching to another stream");
            if (links.status != nullptr) {
                links.status->switchingStream();
            }
        }
        moveTimestampRange(t);
        break;
    case WindowVerdict::acceptOutOfRange:
        config.logger().log(1, kWarning, "Received out of range packet {}, but playback timestamp is {}, accepting", t,
                            links.decoding->playbackTimestamp());
        break;
    case WindowVerdict::ignore:
        if (isStreamRestart(header.reset)) {
            // Out of range within the lockout after the last move: the old stream is gone all the same.
            followRestartedStream(t);
            break;
        }
        bump(counts.outOfRange);
        config.logger().log(1, kTrace, "Ignoring packet timestamped {}, it seems to be out of range", t);
        return false;
    case WindowVerdict::inTime:
    case WindowVerdict::tooLate:
        break;
    }

    bool late = verdict == WindowVerdict::tooLate;
    if ((late || isDuplicate(t)) && isStreamRestart(header.reset)) {
        followRestartedStream(t);
        // The verdict was reached before the move and no longer holds.
        late = false;
    }

    // Done ahead of the duplicate and late returns, so old recovery sets are released even when
    // this packet is not taken.
    releaseStaleRecoveryContexts(links.decoding->minimumUsefulTimestamp());
    updatePacketStatistics();

    // Asked again because a restart has just cleared the registry. It comes before the late check,
    // so a late copy counts as a duplicate and raises no lateness warning.
    if (isDuplicate(t)) {
        bump(counts.duplicates);
        config.logger().log(1, kTrace, "Skipping packet timestamped {}, it seems to be a duplicate", t);
        return false;
    }
    if (late) {
        bump(counts.late);
        const Timestamp m = links.decoding->minimumUsefulTimestamp();
        // Shortly after a move, stragglers are expected, so they are only traced and not reported
        // as late.
        if (secondsBetween(lastMoveTime, now()) < kLateGraceSeconds) {
            config.logger().log(1, kTrace, "Packet timestamped {} arrived much too late (minimum useful timestamp {})", t,
                                m);
        } else {
            const float rate = static_cast<float>(config.runtime.mpxRate.load(std::memory_order_relaxed));
            // A packet 9,600 samples behind at a rate of 192,000 is 50 ms late.
            const float latenessMs = static_cast<float>(timestampDistance(m, t)) / rate * 1000.0f;
            if (links.status != nullptr) {
                links.status->packetTooLate(t, latenessMs, recovered);
            }
            config.logger().log(1, kWarning, "Packet timestamped {} arrived {} ms too late (minimum useful timestamp {})", t,
                                latenessMs, m);
        }
        return false;
    }

    // Registered only after every refusal, so a refused packet does not make a later copy at the
    // same timestamp look like a duplicate. The time noted next starts the quiet period that
    // isStreamRestart measures.
    registerPacket(t, header.duration, static_cast<int64_t>(receiveTime));
    lastAcceptedTime = now();

    StreamPacket packet;
    std::memset(packet.resetParameters, 0, sizeof(packet.resetParameters));
    packet.version = header.version;
    packet.headerLength = header.headerLength;
    packet.timestamp = t;
    packet.duration = static_cast<uint32_t>(header.duration);
    packet.reset = header.reset;
    packet.differenceCoded = header.differenceCoded;
    packet.noQuadrature = header.noQuadrature;
    packet.flag1 = header.flag1;
    packet.recovered = recovered;
    packet.extended = header.extended;
    packet.extFraction = header.extFraction;
    packet.extCount = header.extCount;
    packet.gain = header.gain;
    packet.receiveTime = receiveTime;
    packet.port = port;
    packet.extraPresent = false;
    packet.extraFactor = 1;
    packet.extraWord = 0;
    packet.payloadOffset = 0;
    if (header.reset) {
        std::memcpy(packet.resetParameters, body.block, sizeof(packet.resetParameters));
        packet.extraPresent = body.extraPresent;
        packet.extraFactor = body.extraFactor;
        packet.extraWord = body.extraWord;
        packet.payloadOffset = body.payloadOffset;
    }
    // Both parts were checked against the length above.
    packet.payloadSize = length - header.headerLength - packet.payloadOffset;
    // A 1000-byte reset packet with a 9-byte header and its payload at offset 41 copies 950 bytes.
    // The rest of the buffer is zeroed so that the decoder sees no leftover bytes.
    const uint32_t copied = std::min(packet.payloadSize, kDatagramCapacity);
    std::memcpy(packet.payload, data + header.headerLength + packet.payloadOffset, copied);
    std::memset(packet.payload + copied, 0, kDatagramCapacity - copied);

    if (links.gpsMarks != nullptr) {
        links.gpsMarks->notePacket(t);
        if (header.extended) {
            // The extended header names the GPS second (extCount) that begins extFraction samples after t.
            links.gpsMarks->store(header.extCount, t, static_cast<double>(header.extFraction));
        }
    }
    bump(counts.accepted);
    // Rebuilt packets are counted among the accepted ones as well, so the two counters must not be
    // added.
    if (recovered) {
        bump(counts.rebuilt);
    }
    if (links.watchdog != nullptr) {
        links.watchdog->packetArrived(receiveTime);
    }
    links.decoding->onPacket(packet);
    return true;
}
