#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include <boost/container/static_vector.hpp>

#include "net/BlockDecoder.h"
#include "net/PacketQueue.h"
#include "net/ReceptionLinks.h"
#include "net/StreamPacket.h"
#include "net/Timestamp.h"

class SonmarixInstanceConfig;

// What packet intake needs of the receiver around it: the playout position and its wake-up, the player's
// copies of the reset parameters, the arrival statistics and the output side of a timestamp move. The
// receiver implements it; every call is made on the packet-processing thread.
class PlayoutLink {
public:
    virtual ~PlayoutLink() = default;

    // The earliest stream time that playout can still use (upper 32 bits 0).
    virtual Timestamp minimumUsefulTimestamp() = 0;
    // The stream time just after the last block handed to the sound card.
    virtual Timestamp playbackTimestamp() = 0;
    // Whether the output buffer holds samples not yet played.
    virtual bool hasBufferedSamples() = 0;

    // Counts one more wake-up for the playout thread and notifies it.
    virtual void wakePlayout() = 0;

    // The pilot gain and modulator flag of the last reset packet, for both modulators of the player (and
    // the pilot gain of its output buffer).
    virtual void applyResetParameters(float pilotGain, bool modulatorFlag) = 0;

    // The arrival margin of one packet, for the receiver's status.
    virtual void recordArrivalMargin(Timestamp timestamp, uint32_t duration, bool recovered, bool reset) = 0;

    // The rest of a timestamp move once intake has emptied the queue and released every path: the decoded
    // block queue, the output buffer's move, the minimum useful timestamp (t) and the playout wake-up flag.
    virtual void moveOutputToTimestamp(Timestamp t) = 0;
};

// Packet intake: the 1,024 decoding paths, the index that finds the path expecting a packet, and the
// queue of data packets that wait for their path. Every packet the processing step accepts arrives at
// onPacket. About 4.4 MB: heap-allocate it. Used by the packet-processing thread alone; the receiver
// calls clearBuffers from its stop only after that thread has been joined.
class DecodingContexts final : public DecodingSide {
public:
    static constexpr size_t kContextCount = 1024;

    DecodingContexts(SonmarixInstanceConfig& config, BlockDecoder& decoder, PlayoutLink& playout);
    DecodingContexts(const DecodingContexts&) = delete;
    DecodingContexts& operator=(const DecodingContexts&) = delete;

    // DecodingSide
    void onPacket(const StreamPacket& packet) override;
    Timestamp minimumUsefulTimestamp() override { return playout.minimumUsefulTimestamp(); }
    Timestamp playbackTimestamp() override { return playout.playbackTimestamp(); }
    bool hasBufferedSamples() override { return playout.hasBufferedSamples(); }
    // Logs the move, clears the queue and every path, then lets the receiver move its output side.
    void moveToTimestamp(Timestamp t) override;

    // Logs "Clearing all packet buffers..." and empties the queue and every path; for the receiver's stop.
    void clearBuffers();

    // A context for a reset packet at ts, or null when none is free (then nothing changes, even when a path
    // expects ts). A path that expects ts is released first: the new keyframe replaces it.
    DecodingContext* claimContext(Timestamp ts);
    // Releases the path at position of the index; returns the position that now holds the next entry.
    size_t releaseContext(size_t position);
    // Moves the path's index entry from ts to its expected timestamp after a decode; releases the path when
    // that timestamp is already expected by another path or did not move.
    void rekeyContext(Timestamp ts, DecodingContext& context);
    // Releases every path whose expected timestamp left the useful range.
    void releaseOutOfRangeContexts();
    // Removes queued packets whose timestamp left the useful range.
    void removeObsoletePackets();
    // Decodes the queued packets that continue the path, in order; returns how many were taken.
    uint32_t checkQueuedPackets(DecodingContext& context);

    // Inside the 15-second window that starts at the minimum useful timestamp or at the playback timestamp.
    bool isUsefulTimestamp(Timestamp t);
    // The same test against given window starts; window ends wrap at 2^32 and are inclusive.
    static bool isUsefulTimestamp(Timestamp t, Timestamp minimum, Timestamp playback, uint64_t windowSamples);

    // Inspection.
    const DecodingContext& context(size_t i) const { return contexts[i]; }
    // The path in use whose index key is ts, or null.
    const DecodingContext* contextAt(Timestamp ts) const;
    size_t contextsInUse() const { return contextsUseMap.size(); }
    size_t freeContextCount() const { return freeContexts.size(); }
    // Keys of the index in ascending order.
    Timestamp keyAt(size_t position) const { return contextsUseMap[position].key; }
    const PacketQueue& packetQueue() const { return queue; }

private:
    struct UseEntry {
        Timestamp key;
        DecodingContext* context;
    };

    uint64_t windowSamples() const;
    size_t findKey(Timestamp key) const;  // position of key, or contextsUseMap.size() when absent
    size_t lowerBound(Timestamp key) const;
    void insertKey(Timestamp key, DecodingContext* context);
    void resetAllContexts();

    SonmarixInstanceConfig& config;
    BlockDecoder& decoder;
    PlayoutLink& playout;
    bool legacyWarned = false;
    std::array<DecodingContext, kContextCount> contexts{};
    boost::container::static_vector<DecodingContext*, kContextCount> freeContexts;  // top is back()
    boost::container::static_vector<UseEntry, kContextCount> contextsUseMap;                // sorted by key, unique
    PacketQueue queue;
    StreamPacket takenPacket;  // a queued packet taken out for decoding
};
