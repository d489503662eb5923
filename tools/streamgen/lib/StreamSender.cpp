/*
 * Makes a stream of test packets, bends it with chosen faults and sends it over UDP at the pace of
 * its timestamps. PacketSequence turns options into groups of datagrams: one normal packet and,
 * when that packet fills a row set, the recovery packets made from the set. FaultInjector takes
 * each group and gives back datagrams with send times, keeping some back across calls, so its
 * flush has to follow the last group. runStream joins the two, orders everything by send time in a
 * queue and hands it to a sink such as UdpSender, which must be opened before it can send.
 */
#include "StreamSender.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <queue>
#include <thread>

#include "RecoveryEncoder.h"

namespace streamgen {

namespace {

// These sizes fit together: a full recovery block of 4080 bytes with its 11 header bytes and one
// byte for protection makes 4092, which stays within 4096.
constexpr size_t kMaxDatagramBytes = 4096;
constexpr size_t kMaxRecoveryBlockBytes = 4080;
constexpr size_t kRecoveryHeaderBytes = 11;

// Recovery blocks are split into eight equal sub-blocks, so their length has to be a multiple of
// 8: 443 becomes 448, while 448 and 0 stay as they are.
size_t roundUpTo8(size_t n) {
    return (n + 7) / 8 * 8;
}

// A reset block whose contents change a little from keyframe to keyframe, all but the bitrate and the
// flags byte (4), which stays 0 here.
std::array<uint8_t, 41> resetBlockFor(uint64_t index) {
    // The sum wraps at 256 through the cast. For index 50, byte 0 is 0x30 + 50 = 0x62; bytes 2 to
    // 4 are then overwritten and are the same in every block.
    std::array<uint8_t, 41> block{};
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<uint8_t>(0x30 + i + index);
    }
    block[4] = 0;
    // One bitrate for the whole stream (256 kbit/s): a decoder takes a change of bitrate only when two
    // reset packets in a row bring it.
    block[2] = 0x01;
    block[3] = 0x00;
    return block;
}

}  // namespace

// The bytes depend on the timestamp and the length alone, so a test can rebuild the expected
// payload without keeping the packet. Each byte is the top of the generator's state, because the
// low bits of such a generator repeat after short periods.
Bytes syntheticPayload(uint32_t timestamp, size_t bytes) {
    Bytes payload(bytes);
    uint32_t state = timestamp * 2654435761u + 0x9E3779B9u;
    for (size_t i = 0; i < bytes; ++i) {
        state = state * 1664525u + 1013904223u;
        payload[i] = static_cast<uint8_t>(state >> 24);
    }
    return payload;
}

// --- PacketSequence ------------------------------------------------------------------------------

PacketSequence::PacketSequence(StreamOptions options) : opts(std::move(options)), timestamp(opts.startTimestamp) {}

// Every check runs on the options alone and changes nothing, so this can be called before the
// first next(). The reason is written only on failure and may be null.
bool PacketSequence::valid(std::string* reason) const {
    const auto fail = [reason](const char* text) {
        if (reason != nullptr) {
            *reason = text;
        }
        return false;
    };
    if (opts.version > 3) {
        return fail("the stream version must be 0 to 3");
    }
    // Setting just one of k and m counts as asking for recovery and is refused here, as both must
    // be at least 1.
    const bool recovery = opts.k != 0 || opts.m != 0;
    if (recovery && (opts.k < 1 || opts.m < 1 || opts.k + opts.m > 256)) {
        return fail("recovery rows need 1 <= k, 1 <= m and k + m <= 256");
    }
    // The longest packet is a reset packet: its header, the reset block, then the longest payload.
    const size_t longest =
        buildPacket(0, 0).size() - payloadLength(0) + std::max(opts.payloadBytes, opts.payloadBytesMax);
    const size_t protection = opts.key ? 1 : 0;
    if (longest + protection > kMaxDatagramBytes) {
        return fail("the packets do not fit into a datagram");
    }
    // Without this, next() could build blocks beyond the limit. A longest packet of 4080 bytes
    // passes, but 4081 rounds up to 4088 and is refused.
    if (recovery && (roundUpTo8(longest) > kMaxRecoveryBlockBytes ||
                     kRecoveryHeaderBytes + roundUpTo8(longest) + protection > kMaxDatagramBytes)) {
        return fail("the packets are too long for recovery blocks");
    }
    return true;
}

// A maximum at or below payloadBytes means a fixed length. Otherwise the hash picks from the range
// with both ends included: for 400 and 500 it is taken modulo 101, giving 400 to 500.
size_t PacketSequence::payloadLength(uint32_t t) const {
    if (opts.payloadBytesMax <= opts.payloadBytes) {
        return opts.payloadBytes;
    }
    // An integer hash of the timestamp, so that neighbouring packets differ widely.
    uint32_t h = t ^ 0x5bd1e995u;
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return opts.payloadBytes + h % (opts.payloadBytesMax - opts.payloadBytes + 1);
}

// The result follows from the options and the two arguments, not from how far next() has come, so
// valid() can use it to measure a reset packet by asking for index 0.
Bytes PacketSequence::buildPacket(uint64_t index, uint32_t t) const {
    NormalHeaderFields fields;
    fields.version = opts.version;
    fields.timestamp = t;
    fields.duration = opts.duration;
    if (opts.gpsTimeBase) {
        applyGpsMark(fields, *opts.gpsTimeBase);
    }
    const Bytes payload = syntheticPayload(t, payloadLength(t));
    // The test for 0 must come before the modulo, which would otherwise divide by zero. With
    // resetEvery 50, packets 0, 50, 100 and so on are resets. next() repeats this condition for
    // the datagram's reset flag, so both must change together.
    const bool reset = index == 0 || (opts.resetEvery != 0 && index % opts.resetEvery == 0);
    if (!reset) {
        return buildNormalPacket(fields, payload);
    }
    ResetBodyFields body;
    body.block = resetBlockFor(index);
    return buildResetPacket(fields, body, payload);
}

Bytes PacketSequence::protect(const Bytes& packet) const {
    return opts.key ? protectPacket(packet, *opts.key) : packet;
}

// A group shares one send time. Recovery packets appear only when the k-th packet of a set
// arrives, so a set still open when the stream ends gets none.
std::vector<OutgoingDatagram> PacketSequence::next() {
    std::vector<OutgoingDatagram> out;
    const uint64_t index = made++;
    // Computed from the index rather than summed up, so rounding does not build up. With 2040
    // samples at 192000 per second, packet 50 is due at 0.53125 s.
    const double sendSeconds = static_cast<double>(index) * opts.duration / opts.sampleRate;
    const bool reset = index == 0 || (opts.resetEvery != 0 && index % opts.resetEvery == 0);
    Bytes packet;
    if (opts.encoder != nullptr) {
        packet = opts.encoder->encodePacket(timestamp, opts.duration, reset, &lastError);
        const bool recovery = opts.k > 0 && opts.m > 0;
        // valid() measures only synthetic packets, so the length of a coded packet has to be
        // checked here, once it is known.
        if (!packet.empty() && recovery &&
            kRecoveryHeaderBytes + roundUpTo8(packet.size()) + (opts.key ? 1 : 0) > kMaxDatagramBytes) {
            lastError = "a coded packet is too long for recovery blocks; lower the bitrate or the duration";
            packet.clear();
        }
        if (packet.empty()) {
            // Takes back the count, and the timestamp has not moved yet, so a failed call leaves
            // the sequence at the same packet.
            --made;
            return out;
        }
    } else {
        packet = buildPacket(index, timestamp);
    }

    OutgoingDatagram normal;
    normal.data = protect(packet);
    normal.reset = reset;
    normal.timestamp = timestamp;
    normal.packetIndex = index;
    normal.sendSeconds = sendSeconds;
    out.push_back(std::move(normal));

    if (opts.k > 0 && opts.m > 0) {
        if (rowSet.empty()) {
            rowSetStart = timestamp;
        }
        // The row set keeps the packet as it was before protection. Recovery blocks are computed
        // over these bytes, and each recovery packet is then protected on its own.
        rowSet.push_back(packet);
        if (static_cast<int>(rowSet.size()) == opts.k) {
            size_t longest = 0;
            for (const Bytes& p : rowSet) {
                longest = std::max(longest, p.size());
            }
            // The longest packet sets the block length for the whole set, since the encoder takes
            // only blocks of equal length. A set whose longest packet has 443 bytes uses blocks of
            // 448.
            const size_t blockBytes = roundUpTo8(longest);
            std::vector<std::vector<uint8_t>> blocks;
            for (const Bytes& p : rowSet) {
                blocks.push_back(padToBlock(p, blockBytes));
            }
            const auto recovery = encodeRecoveryBlocks(opts.m, blocks);
            for (size_t i = 0; i < recovery.size(); ++i) {
                RecoveryHeaderFields fields;
                fields.version = opts.version;
                fields.timestamp = rowSetStart;
                fields.duration = opts.duration;
                fields.index = static_cast<uint8_t>(i);
                // k and m fit into a byte here because each is at least 1 and their sum is at most
                // 256, so neither exceeds 255.
                fields.k = static_cast<uint8_t>(opts.k);
                fields.m = static_cast<uint8_t>(opts.m);
                OutgoingDatagram datagram;
                datagram.data = protect(buildRecoveryPacket(fields, recovery[i]));
                datagram.recovery = true;
                datagram.timestamp = rowSetStart;
                datagram.packetIndex = index;
                datagram.sendSeconds = sendSeconds;
                out.push_back(std::move(datagram));
            }
            rowSet.clear();
        }
    }
    // Unsigned arithmetic, so the timestamp wraps to the start after 2^32 samples.
    timestamp += opts.duration;
    return out;
}

// --- FaultInjector -------------------------------------------------------------------------------

FaultInjector::FaultInjector(FaultOptions options) : opts(std::move(options)), random(opts.seed) {}

// A rate of zero or less draws no random number, so a fault that is switched off does not shift
// the random sequence of the others. The drawn value lies below 1, so a rate of 1.0 hits each
// time.
bool FaultInjector::chance(double rate) {
    if (rate <= 0.0) {
        return false;
    }
    return std::uniform_real_distribution<double>(0.0, 1.0)(random) < rate;
}

// With a burst length of 0 or 1 the datagram passes straight through. Otherwise it waits here,
// possibly over several apply() calls, until the burst is full.
void FaultInjector::emit(ScheduledDatagram datagram, std::vector<ScheduledDatagram>& out) {
    if (opts.burstLength > 1) {
        burst.push_back(std::move(datagram));
        if (static_cast<int>(burst.size()) >= opts.burstLength) {
            // The whole burst leaves at the time of its last datagram.
            const double at = burst.back().sendSeconds;
            // With a burst of three due at 0.00, 0.01 and 0.02 s, all leave at 0.02. The maximum
            // keeps a datagram that was delayed beyond that at its own later time.
            for (ScheduledDatagram& held : burst) {
                held.sendSeconds = std::max(held.sendSeconds, at);
                out.push_back(std::move(held));
            }
            burst.clear();
            ++counts.bursts;
        }
        return;
    }
    out.push_back(std::move(datagram));
}

// The order of the random draws is part of the result: the same seed, options and input give the
// same faults only while these steps keep their order.
std::vector<ScheduledDatagram> FaultInjector::apply(const std::vector<OutgoingDatagram>& group) {
    std::vector<ScheduledDatagram> out;
    for (const OutgoingDatagram& datagram : group) {
        // Drawn before the loss, so garbage goes out even when the datagram it precedes is
        // dropped.
        if (chance(opts.garbageRate)) {
            emit({garbageDatagram(random, opts.garbageMinBytes, opts.garbageMaxBytes), datagram.sendSeconds, false},
                 out);
            ++counts.garbage;
        }
        // A recovery packet carries the index of its set's last normal packet, so without the
        // first test listing that packet would also drop the recovery packets.
        const bool listed = !datagram.recovery && opts.dropPackets.count(datagram.packetIndex) != 0;
        const bool mayDrop = !datagram.recovery || opts.dropRecovery;
        if (listed || (mayDrop && chance(opts.lossRate))) {
            ++counts.dropped;
            continue;
        }
        ScheduledDatagram scheduled{datagram.data, datagram.sendSeconds, false};
        if (chance(opts.delayRate)) {
            scheduled.sendSeconds += opts.delayMs / 1000.0;
            ++counts.delayed;
        }
        const bool duplicate = chance(opts.duplicateRate);
        const bool foreign = opts.foreignPort != 0 && chance(opts.foreignRate);
        if (foreign) {
            // The foreign copy takes over a delay but is not held for a swap.
            emit({datagram.data, scheduled.sendSeconds, true}, out);
            ++counts.foreign;
        }
        // While one datagram is held no new swap is drawn, so swaps never overlap. A dropped
        // datagram does not get this far, and the held one then waits for the next survivor.
        if (heldForSwap) {
            // The held datagram goes after this one.
            ScheduledDatagram held = std::move(*heldForSwap);
            heldForSwap.reset();
            // Raises the held time to at least that of its successor. On equal times runStream
            // sends in the order of emission, which puts the held one second.
            held.sendSeconds = std::max(held.sendSeconds, scheduled.sendSeconds);
            emit(scheduled, out);
            emit(std::move(held), out);
        } else if (chance(opts.reorderRate)) {
            heldForSwap = scheduled;
            ++counts.reordered;
        } else {
            emit(scheduled, out);
        }
        // If the datagram has just been held for a swap, this copy leaves at once and the held one
        // follows later.
        if (duplicate) {
            emit(scheduled, out);
            ++counts.duplicated;
        }
    }
    return out;
}

// Datagrams keep the times they already have, and an unfinished burst is not added to the burst
// counter.
std::vector<ScheduledDatagram> FaultInjector::flush() {
    std::vector<ScheduledDatagram> out;
    if (heldForSwap) {
        out.push_back(std::move(*heldForSwap));
        heldForSwap.reset();
    }
    for (ScheduledDatagram& held : burst) {
        out.push_back(std::move(held));
    }
    burst.clear();
    return out;
}

// --- UdpSender -----------------------------------------------------------------------------------

UdpSender::~UdpSender() {
    close();
}

// Resetting the descriptor makes a second call, or the destructor after it, do nothing.
void UdpSender::close() {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

bool UdpSender::open(const std::string& host, uint16_t port, std::string& message,
                     const std::string& multicastInterface, int multicastTtl) {
    // Lets an object be opened again for another target without leaking the earlier socket.
    close();
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* results = nullptr;
    const std::string service = std::to_string(port);
    const int lookup = getaddrinfo(host.c_str(), service.c_str(), &hints, &results);
    if (lookup != 0 || results == nullptr) {
        message = "cannot resolve " + host + ": " + gai_strerror(lookup);
        return false;
    }
    // Only the first address found is used. It must be copied before the list is freed;
    // sockaddr_storage is large enough for either address family.
    std::memcpy(&target, results->ai_addr, results->ai_addrlen);
    targetLength = results->ai_addrlen;
    const int family = results->ai_family;
    freeaddrinfo(results);

    fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
        message = std::string("cannot create a socket: ") + std::strerror(error);
        return false;
    }
    // IN_MULTICAST expects the address in host byte order, hence ntohl. The multicast options
    // below apply to IPv4 groups only.
    if (family == AF_INET && IN_MULTICAST(ntohl(reinterpret_cast<const sockaddr_in&>(target).sin_addr.s_addr))) {
        // The option is passed as one byte, so the value is clamped first; a limit of 300 would
        // otherwise wrap to 44.
        const unsigned char ttl = static_cast<unsigned char>(std::clamp(multicastTtl, 0, 255));
        // Looping back lets receivers on the sending host get the group's datagrams too.
        const unsigned char loop = 1;
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
        if (!multicastInterface.empty()) {
            in_addr address{};
            if (inet_pton(AF_INET, multicastInterface.c_str(), &address) != 1 ||
                setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof(address)) != 0) {
                error = errno;
                message = "cannot send multicast on interface " + multicastInterface;
                close();
                return false;
            }
        }
    }
    return true;
}

bool UdpSender::send(std::span<const uint8_t> datagram) {
    if (fd < 0) {
        return false;
    }
    const ssize_t n = ::sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&target), targetLength);
    if (n < 0 || static_cast<size_t>(n) != datagram.size()) {
        error = errno;
        return false;
    }
    ++sent;
    return true;
}

bool UdpSender::sendToPort(uint16_t port, std::span<const uint8_t> datagram) {
    if (fd < 0) {
        return false;
    }
    // Works on a copy, so later calls of send() still go to the port given to open().
    sockaddr_storage other = target;
    if (other.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6&>(other).sin6_port = htons(port);
    } else {
        reinterpret_cast<sockaddr_in&>(other).sin_port = htons(port);
    }
    const ssize_t n = ::sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&other), targetLength);
    if (n < 0 || static_cast<size_t>(n) != datagram.size()) {
        error = errno;
        return false;
    }
    ++sent;
    return true;
}

// --- runStream -----------------------------------------------------------------------------------

RunResult runStream(PacketSequence& sequence, FaultInjector& faults, DatagramSink& sender, const RunOptions& options,
                    const std::atomic<bool>* stop) {
    // One queued datagram; order numbers them as they were queued and settles equal send times.
    struct Pending {
        double at;
        uint64_t order;
        ScheduledDatagram datagram;
    };
    // The priority queue puts the greatest element on top, so the comparison is reversed to bring
    // up the earliest time and, on a tie, the lowest order number.
    const auto later = [](const Pending& a, const Pending& b) {
        return a.at != b.at ? a.at > b.at : a.order > b.order;
    };
    std::priority_queue<Pending, std::vector<Pending>, decltype(later)> pending(later);
    uint64_t order = 0;
    RunResult result;
    const auto started = std::chrono::steady_clock::now();
    // Guards the division below: a speed of zero or less counts as real time.
    const double speed = options.speed > 0.0 ? options.speed : 1.0;

    const auto sendDue = [&](double until) {
        while (!pending.empty() && pending.top().at <= until) {
            const ScheduledDatagram& d = pending.top().datagram;
            if (options.paced) {
                // Waits for a moment counted from the start, not for a gap since the last
                // datagram, so a late send does not push back the rest. At speed 2.0, a datagram
                // due at 0.53125 s leaves after 0.265625 s.
                const auto due = started + std::chrono::duration<double>(pending.top().at / speed);
                std::this_thread::sleep_until(due);
            }
            const bool ok = d.foreign ? sender.sendToPort(faults.foreignPort(), d.data) : sender.send(d.data);
            if (ok) {
                ++result.datagramsSent;
            } else {
                ++result.sendFailures;
            }
            // Must come last, as d refers to the element on top of the queue.
            pending.pop();
        }
    };

    for (uint64_t i = 0; i < options.packets; ++i) {
        // Checked once per group. Stopping ends the making of packets, but what is already queued
        // or held back is still sent below, paced as usual.
        if (stop != nullptr && stop->load()) {
            break;
        }
        const auto group = sequence.next();
        if (group.empty()) {
            break;  // the programme has ended
        }
        // Counted before the faults are laid on, so dropped datagrams are included in these two
        // totals.
        for (const OutgoingDatagram& d : group) {
            if (d.recovery) {
                ++result.recoveryPackets;
            } else {
                ++result.normalPackets;
            }
        }
        const double now = group.front().sendSeconds;
        for (ScheduledDatagram& d : faults.apply(group)) {
            // Braced initialisers are evaluated from left to right, so the time is read before the
            // datagram is moved.
            pending.push({d.sendSeconds, order++, std::move(d)});
        }
        // Sends what is due up to this group's time. Delayed datagrams stay queued, and later
        // groups can overtake them.
        sendDue(now);
    }
    for (ScheduledDatagram& d : faults.flush()) {
        pending.push({d.sendSeconds, order++, std::move(d)});
    }
    // A time beyond any real one, so the queue is emptied completely.
    sendDue(1e300);
    // Read after the last apply(). The counters run since the injector was built, so using one for
    // several runs adds them up.
    result.faults = faults.counters();
    return result;
}

}  // namespace streamgen
