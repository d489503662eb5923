#pragma once

#include <cstdint>

#include "net/StreamPacket.h"
#include "net/Timestamp.h"

// One decoding path: started by a reset packet, continued by the data packets that follow it without a
// gap. The receiver owns the bookkeeping (free, expected timestamp, error); the block decoder writes the
// stream parameters below and keeps its per-path codec state in its own storage, found by `index`.
struct alignas(64) DecodingContext {
    int32_t index = 0;  // position in the receiver's pool, 0 to 1,023; fixed

    bool free = true;
    Timestamp expectedTimestamp = 0;  // the data packet this path takes next
    bool error = false;               // a decode failed; the path takes no more packets

    // Written by the block decoder at a reset; the receiver copies pilotGain and modulatorFlag to the player.
    float pilotGain = 0.0f;
    float rdsGain = 0.0f;
    bool modulatorFlag = false;
    bool rateFlag1 = false;
    bool rateFlag2 = false;
    int32_t rateSetting1 = 1;
    int32_t rateSetting2 = -1;
    bool singleChannel = false;
    int32_t version = -1;
    int32_t bitrate = 0;
    int32_t bitReservoir = 0;  // carried by the block decoder from packet to packet

    // What a release puts back. The rate flags, the rate settings and singleChannel keep their values:
    // the block decoder sets them again at the next reset.
    void release() {
        free = true;
        expectedTimestamp = 0;
        error = false;
        pilotGain = 0.0f;
        rdsGain = 0.0f;
        modulatorFlag = false;
        version = -1;
        bitrate = 0;
        bitReservoir = 0;
    }
};

// The part of the stream decoder that packet intake hands packets to. Both calls run on the
// packet-processing thread.
class BlockDecoder {
public:
    virtual ~BlockDecoder() = default;

    // A reset packet for a context just claimed at the packet's timestamp: loads the reset parameters into
    // the context and decodes the packet's own audio. Afterwards expectedTimestamp has moved on by the
    // packet's duration (cut to 32 bits) on success; on any failure error is set and expectedTimestamp
    // still equals the packet's timestamp.
    virtual void reset(const StreamPacket& packet, DecodingContext& context) = 0;

    // A data packet at the context's expected timestamp. A context whose error is set is left unchanged.
    // On success (also when the decoded block's record could not be queued) expectedTimestamp advances by
    // the packet's duration, cut to 32 bits; on a decoding failure error is set and expectedTimestamp is
    // left as it was.
    virtual void decodePacket(const StreamPacket& packet, DecodingContext& context) = 0;
};
