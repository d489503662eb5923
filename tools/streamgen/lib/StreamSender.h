#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "Datagram.h"
#include "GpsMarks.h"

// A test stream source: the datagrams of a stream in the order an encoder sends them (normal packets,
// a reset packet at the start and at a fixed interval, recovery rows after each completed row set, all
// protected with a key when one is given), faults laid over them on demand, and a UDP sender that paces
// them like a real encoder. Only loopback and test-namespace addresses are meant as targets.
namespace streamgen {

// Makes the packets of a stream from real programme (the closed-loop encoder) instead of the synthetic
// payload pattern.
class PacketEncoder {
public:
    virtual ~PacketEncoder() = default;
    // The unprotected packet; empty when the programme has ended or the packet cannot be made.
    virtual Bytes encodePacket(uint32_t timestamp, uint16_t duration, bool reset, std::string* error) = 0;
};

struct StreamOptions {
    uint8_t version = 2;
    uint16_t duration = 2040;   // samples per packet
    size_t payloadBytes = 400;  // coded payload bytes of each packet (a synthetic pattern)
    // When above payloadBytes, packets vary in length as a coder's do: each one's payload length lies in
    // [payloadBytes, payloadBytesMax] and follows from its timestamp.
    size_t payloadBytesMax = 0;
    uint32_t resetEvery = 50;   // a reset packet every this many packets; 0: only the first packet
    uint32_t startTimestamp = 0;
    std::optional<StreamKey> key;  // protect every datagram with it
    int k = 0;                     // recovery rows: after every k normal packets, m recovery packets
    int m = 0;
    uint32_t sampleRate = 192000;  // paces the stream: one packet per duration / sampleRate seconds
    PacketEncoder* encoder = nullptr;  // when set, packets come from it (payloadBytes is then unused)
    std::optional<GpsTimeBase> gpsTimeBase;  // when set, packets that begin a GPS second carry its mark
};

// One datagram of the stream and when an encoder would send it, counted from the stream's start.
struct OutgoingDatagram {
    Bytes data;
    bool recovery = false;
    bool reset = false;
    uint32_t timestamp = 0;    // the packet's own, or the first timestamp of a recovery row set
    uint64_t packetIndex = 0;  // normal packets count from 0; a recovery packet carries its set's last
    double sendSeconds = 0.0;
};

// The synthetic payload of the packet at timestamp t: a pattern that differs from packet to packet.
Bytes syntheticPayload(uint32_t timestamp, size_t bytes);

// The stream's datagrams in encoder order.
class PacketSequence {
public:
    explicit PacketSequence(StreamOptions options);

    // False with a reason when the options cannot make a stream (recovery rows outside 1 <= k, 1 <= m,
    // k + m <= 256, or packets too long for a datagram or a recovery block).
    bool valid(std::string* reason = nullptr) const;

    // The next normal packet and, when it completes a row set, the set's recovery packets after it.
    // Empty when the encoder has no more packets (see error()).
    std::vector<OutgoingDatagram> next();
    const std::string& error() const { return lastError; }

    uint32_t nextTimestamp() const { return timestamp; }
    uint64_t packetsMade() const { return made; }
    const StreamOptions& options() const { return opts; }

    // The unprotected normal packet that next() would make for this index and timestamp.
    Bytes buildPacket(uint64_t index, uint32_t timestamp) const;
    // The payload length of the packet at this timestamp; its payload is syntheticPayload(timestamp, that).
    size_t payloadLength(uint32_t timestamp) const;

private:
    Bytes protect(const Bytes& packet) const;

    StreamOptions opts;
    uint32_t timestamp;
    uint64_t made = 0;
    std::vector<Bytes> rowSet;  // unprotected packets of the open row set
    std::string lastError;
    uint32_t rowSetStart = 0;
};

struct FaultOptions {
    double lossRate = 0.0;           // drop a datagram
    std::set<uint64_t> dropPackets;  // drop these normal packets (by index) in any case
    bool dropRecovery = false;       // the drops above may also hit recovery packets
    double reorderRate = 0.0;        // swap a datagram with the one after it
    double duplicateRate = 0.0;      // send a datagram twice
    double delayRate = 0.0;          // send a datagram delayMs late
    int delayMs = 0;
    int burstLength = 0;       // hold back this many datagrams and send them at once
    double foreignRate = 0.0;  // also send a copy to foreignPort
    uint16_t foreignPort = 0;
    double garbageRate = 0.0;  // put a random datagram before a datagram
    size_t garbageMinBytes = 0;
    size_t garbageMaxBytes = 4096;
    uint64_t seed = 1;
};

struct ScheduledDatagram {
    Bytes data;
    double sendSeconds = 0.0;
    bool foreign = false;  // goes to the foreign port
};

struct FaultCounters {
    uint64_t dropped = 0;
    uint64_t reordered = 0;
    uint64_t duplicated = 0;
    uint64_t delayed = 0;
    uint64_t bursts = 0;
    uint64_t foreign = 0;
    uint64_t garbage = 0;
};

// Lays the faults over the stream. Datagrams come out with the time they are to be sent at; a sender
// sends them in that order (a delayed one thus overtaken by later ones).
class FaultInjector {
public:
    explicit FaultInjector(FaultOptions options);

    std::vector<ScheduledDatagram> apply(const std::vector<OutgoingDatagram>& group);
    // What is still held back (a reordered datagram, an unfinished burst).
    std::vector<ScheduledDatagram> flush();

    const FaultCounters& counters() const { return counts; }
    uint16_t foreignPort() const { return opts.foreignPort; }

private:
    bool chance(double rate);
    void emit(ScheduledDatagram datagram, std::vector<ScheduledDatagram>& out);

    FaultOptions opts;
    std::mt19937_64 random;
    FaultCounters counts;
    std::optional<ScheduledDatagram> heldForSwap;
    std::vector<ScheduledDatagram> burst;
};

// Where runStream puts the datagrams: a socket, or a capture file.
class DatagramSink {
public:
    virtual ~DatagramSink() = default;
    virtual bool send(std::span<const uint8_t> datagram) = 0;
    // The same target on another port (the foreign copies).
    virtual bool sendToPort(uint16_t port, std::span<const uint8_t> datagram) = 0;
};

// A UDP socket aimed at one host and port, IPv4 or IPv6; for a multicast group optionally on a chosen
// interface and with a hop limit.
class UdpSender final : public DatagramSink {
public:
    UdpSender() = default;
    ~UdpSender() override;
    UdpSender(const UdpSender&) = delete;
    UdpSender& operator=(const UdpSender&) = delete;

    // host is a numeric address or a name; multicastInterface an IPv4 address of the sending interface.
    bool open(const std::string& host, uint16_t port, std::string& error, const std::string& multicastInterface = {},
              int multicastTtl = 1);
    void close();

    bool send(std::span<const uint8_t> datagram) override;
    // The same host on another port.
    bool sendToPort(uint16_t port, std::span<const uint8_t> datagram) override;

    uint64_t sentCount() const { return sent; }
    int lastError() const { return error; }

private:
    int fd = -1;
    sockaddr_storage target{};
    unsigned targetLength = 0;
    uint64_t sent = 0;
    int error = 0;
};

struct RunOptions {
    uint64_t packets = 100;  // normal packets to send
    bool paced = true;       // false: as fast as possible, in the same order
    double speed = 1.0;      // pacing factor: 2.0 sends twice as fast as real time
};

struct RunResult {
    uint64_t normalPackets = 0;
    uint64_t recoveryPackets = 0;
    uint64_t datagramsSent = 0;
    uint64_t sendFailures = 0;
    FaultCounters faults;
};

// Makes the stream's datagrams, lays the faults over them and sends them. Stops early when stop is set.
RunResult runStream(PacketSequence& sequence, FaultInjector& faults, DatagramSink& sender, const RunOptions& options,
                    const std::atomic<bool>* stop = nullptr);

}  // namespace streamgen
