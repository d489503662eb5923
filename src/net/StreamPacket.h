#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "net/Timestamp.h"
#include "net/ZQPHeader.h"

// The largest datagram the receiver uses; anything longer is not a stream packet.
inline constexpr uint32_t kDatagramCapacity = 4096;

// One slot of the ring between the receive thread and the processing thread. A free slot has length 0.
// The receive thread stores the datagram's full length as the socket reported it, so a datagram that did
// not fit (length above kDatagramCapacity, data cut to the capacity) reaches the processing step, which
// drops it with a log line.
struct UdpPacketSlot {
    uint8_t data[kDatagramCapacity] = {};
    std::atomic<uint32_t> length{0};
    uint64_t receiveTime = 0;  // steady clock, nanoseconds, when the read returned
    int32_t port = 0;          // local port of the source the datagram was read from
};

static_assert(sizeof(UdpPacketSlot) == 4120);

// The record of one normal packet handed from reception to decoding, built on the stack of the
// processing thread and passed on by reference.
struct StreamPacket {
    uint8_t payload[kDatagramCapacity];  // the coded payload; bytes past payloadSize are 0
    uint8_t resetParameters[ZQP::kResetBlockBytes];  // reset packets: the full-form block; otherwise 0
    uint32_t version;
    uint32_t headerLength;
    uint32_t payloadSize;
    uint32_t payloadOffset;  // inside the body; 0 in data packets
    Timestamp timestamp;
    uint32_t duration;
    bool reset;
    bool differenceCoded;
    bool noQuadrature;
    bool flag1;
    bool recovered;  // rebuilt from recovery packets
    bool extended;
    float extFraction;
    uint32_t extCount;
    float gain;
    uint64_t receiveTime;  // steady clock, nanoseconds; for a rebuilt packet the time it was rebuilt
    int32_t port;
    bool extraPresent;
    uint32_t extraFactor;  // 1 without the extra bytes
    uint32_t extraWord;    // 0 without the extra bytes
};

static_assert(sizeof(StreamPacket) == 4216);
static_assert(std::is_trivially_copyable_v<StreamPacket>);
