/*
 * Matches each packet to the decoding path whose expected timestamp equals the packet's own, using
 * an index sorted by that timestamp. A reset packet claims a path from the free list, while a data
 * packet either continues a path or waits in the queue. After a decode the path is re-keyed to its
 * new expected timestamp, and queued packets that now follow on are decoded in a chain. Between
 * packets, each index key equals the expected timestamp of its path, and the lookups rely on this.
 */
#include "net/DecodingContexts.h"

#include <algorithm>

#include "log/Notification.h"
#include "log/SonmarixInstanceConfig.h"

using SonmarixLogger::kCritical;
using SonmarixLogger::kDebug;
using SonmarixLogger::kInfo;
using SonmarixLogger::kTrace;
using SonmarixLogger::kWarning;

DecodingContexts::DecodingContexts(SonmarixInstanceConfig& config, BlockDecoder& decoder, PlayoutLink& playout)
    : config(config), decoder(decoder), playout(playout), queue(config) {
    // The index is set once here; release() leaves it alone, so a reused context keeps its place
    // in the block decoder's storage.
    for (size_t i = 0; i < kContextCount; ++i) {
        contexts[i].index = static_cast<int32_t>(i);
    }
    resetAllContexts();
}

uint64_t DecodingContexts::windowSamples() const {
    // At a rate of 192,000 this gives 2,880,000 samples.
    return 15u * static_cast<uint64_t>(config.runtime.mpxRate.load(std::memory_order_relaxed));
}

size_t DecodingContexts::lowerBound(Timestamp key) const {
    return static_cast<size_t>(
        std::lower_bound(contextsUseMap.begin(), contextsUseMap.end(), key, [](const UseEntry& e, Timestamp k) { return e.key < k; }) -
        contextsUseMap.begin());
}

size_t DecodingContexts::findKey(Timestamp key) const {
    const size_t position = lowerBound(key);
    return (position < contextsUseMap.size() && contextsUseMap[position].key == key) ? position : contextsUseMap.size();
}

void DecodingContexts::insertKey(Timestamp key, DecodingContext* context) {
    // The key must not be present yet; claimContext and rekeyContext check this first. The
    // insertion shifts later entries, so positions found earlier are stale afterwards.
    contextsUseMap.insert(contextsUseMap.begin() + static_cast<std::ptrdiff_t>(lowerBound(key)), UseEntry{key, context});
}

const DecodingContext* DecodingContexts::contextAt(Timestamp ts) const {
    const size_t position = findKey(ts);
    return position < contextsUseMap.size() ? contextsUseMap[position].context : nullptr;
}

void DecodingContexts::resetAllContexts() {
    // The paths are released through the index, so this has to run before the index is cleared.
    for (const UseEntry& entry : contextsUseMap) {
        entry.context->release();
    }
    contextsUseMap.clear();
    freeContexts.clear();
    // Pushed from the last down, so that claims take context 0 first.
    for (size_t i = kContextCount; i-- > 0;) {
        freeContexts.push_back(&contexts[i]);
    }
}

void DecodingContexts::clearBuffers() {
    config.logger().log(1, kTrace, "Clearing all packet buffers and setting all blocks to 'available'");
    queue.clear();
    resetAllContexts();
}

void DecodingContexts::moveToTimestamp(Timestamp t) {
    config.logger().log(1, kWarning, "Moving to timestamp {}, resetting packet shift counter", t);
    clearBuffers();
    playout.moveOutputToTimestamp(t);
}

bool DecodingContexts::isUsefulTimestamp(Timestamp t, Timestamp minimum, Timestamp playback, uint64_t windowSamples) {
    const auto inWindow = [&](Timestamp start) {
        const Timestamp end = (start + windowSamples) & kTimestampMask;
        // When the end wraps, the window is two pieces. A start of 4,294,000,000 plus 2,880,000
        // ends at 1,912,704, so 1,000,000 is inside although it is smaller than the start.
        return start <= end ? (start <= t && t <= end) : (t >= start || t <= end);
    };
    return inWindow(minimum) || inWindow(playback);
}

bool DecodingContexts::isUsefulTimestamp(Timestamp t) {
    return isUsefulTimestamp(t, playout.minimumUsefulTimestamp(), playout.playbackTimestamp(), windowSamples());
}

DecodingContext* DecodingContexts::claimContext(Timestamp ts) {
    // No path is ever taken away from another: with none free the keyframe is dropped.
    if (freeContexts.empty()) {
        return nullptr;
    }
    const size_t position = findKey(ts);
    if (position < contextsUseMap.size()) {
        // The released context goes on top of the free list, so the claim below takes that same
        // context again.
        releaseContext(position);
    }
    DecodingContext* context = freeContexts.back();
    freeContexts.pop_back();
    insertKey(ts, context);
    context->expectedTimestamp = ts;
    context->free = false;
    return context;
}

size_t DecodingContexts::releaseContext(size_t position) {
    // The pointer is read before the erase, which moves the next entry into this position. A loop
    // over the index must therefore not step forward after a release.
    DecodingContext* context = contextsUseMap[position].context;
    contextsUseMap.erase(contextsUseMap.begin() + static_cast<std::ptrdiff_t>(position));
    context->release();
    freeContexts.push_back(context);
    return position;
}

void DecodingContexts::rekeyContext(Timestamp ts, DecodingContext& context) {
    context.expectedTimestamp &= kTimestampMask;
    // This lookup comes before the old entry is removed, so a path that did not move finds itself
    // and is released; that is how a path whose first decode failed leaves the index. If a path
    // moves from 1,000 to 1,512 and 1,512 is taken, the entry at 1,000 goes and the other path
    // stays.
    if (findKey(context.expectedTimestamp) < contextsUseMap.size()) {
        // Two paths meet (or this one did not move): the one that moved last gives way.
        const size_t position = findKey(ts);
        if (position >= contextsUseMap.size()) {
            config.logger().log(1, kCritical, "Unexpected end of contexts-usemap");
            return;
        }
        releaseContext(position);
        return;
    }
    const size_t position = findKey(ts);
    if (position < contextsUseMap.size()) {
        contextsUseMap.erase(contextsUseMap.begin() + static_cast<std::ptrdiff_t>(position));
    }
    insertKey(context.expectedTimestamp, &context);
}

void DecodingContexts::releaseOutOfRangeContexts() {
    // Both window starts are fetched once, so all entries are judged against the same range.
    const Timestamp minimum = playout.minimumUsefulTimestamp();
    const Timestamp playback = playout.playbackTimestamp();
    const uint64_t window = windowSamples();
    for (size_t position = 0; position < contextsUseMap.size();) {
        const Timestamp expected = contextsUseMap[position].context->expectedTimestamp;
        if (isUsefulTimestamp(expected, minimum, playback, window)) {
            ++position;
            continue;
        }
        config.logger().log(1, kTrace, "Releasing context, its expected timestamp {} is out of range", expected);
        position = releaseContext(position);
    }
}

void DecodingContexts::removeObsoletePackets() {
    const Timestamp minimum = playout.minimumUsefulTimestamp();
    const Timestamp playback = playout.playbackTimestamp();
    const uint64_t window = windowSamples();
    const size_t removed =
        queue.removeUnless([&](Timestamp t) { return isUsefulTimestamp(t, minimum, playback, window); });
    if (removed > 0) {
        config.logger().log(1, kTrace, "Removed {} obsolete packets", removed);
    }
}

uint32_t DecodingContexts::checkQueuedPackets(DecodingContext& context) {
    const size_t queued = queue.size();
    config.logger().log(1, kTrace, "Checking if {} queued packets are accepted now", queued);
    // The index entry stays under this key while the chain runs and is moved once at the end:
    // packets at 1,000, 1,512 and 2,024, each 512 long, move it from 1,000 straight to 2,536.
    const Timestamp first = context.expectedTimestamp;
    Timestamp next = first;
    // A failed decode leaves the expected timestamp where it was and its packet is gone, so the chain
    // ends there; so does a packet of no duration.
    while (queue.take(next, takenPacket)) {
        decoder.decodePacket(takenPacket, context);
        config.logger().log(1, kTrace, "Decoded packet {}", takenPacket.timestamp);
        next = context.expectedTimestamp;
    }
    // With nothing taken the path has not moved, and rekeyContext would release it as a path that
    // stands still.
    if (queue.size() == queued) {
        return 0;
    }
    rekeyContext(first, context);
    config.logger().log(1, kTrace, "Now {} packets left", queue.size());
    return static_cast<uint32_t>(queued - queue.size());
}

void DecodingContexts::onPacket(const StreamPacket& packet) {
    const Timestamp ts = packet.timestamp;
    config.logger().log(1, kTrace, "SonmarixReceiver: Received a packet of {} bytes, ts {}, duration {}, reset {}, port {}",
                        packet.payloadSize, ts, packet.duration, packet.reset, packet.port);
    // Stale paths go first, so their contexts are free again before a reset packet tries to claim
    // one.
    releaseOutOfRangeContexts();
    removeObsoletePackets();
    playout.recordArrivalMargin(ts, packet.duration, packet.recovered, packet.reset);

    // The flag is not cleared by clearBuffers, so the notice appears once in the lifetime of this
    // object.
    if (packet.version == 0 && !legacyWarned) {
        legacyWarned = true;
        postNotification(config.notifications, kNotificationKindInfo, kNotifyIdNone,
                         "You're using a legacy Sonmarix stream format on port {}. Update all encoders and decoders "
                         "and then switch to Version 2 or higher for improved codec behavior.",
                         packet.port);
        config.logger().log(1, kInfo,
                            "You're using a legacy Sonmarix stream format on port {}. Update all encoders and decoders "
                            "and then switch to Version 2 or higher for improved codec behavior.",
                            packet.port);
    }

    DecodingContext* context = nullptr;
    if (packet.reset) {
        context = claimContext(ts);
        if (context == nullptr) {
            config.logger().log(1, kCritical, "Failed to obtain a free context for packets on port {}", packet.port);
            return;
        }
        decoder.reset(packet, *context);
        config.logger().log(1, kTrace, "Decoded packet {} from stream on port {}", ts, packet.port);
        // This must come before rekeyContext, which may release the context and so zero both
        // values.
        playout.applyResetParameters(context->pilotGain, context->modulatorFlag);
        rekeyContext(ts, *context);
    } else {
        const size_t position = findKey(ts);
        if (position < contextsUseMap.size()) {
            DecodingContext* candidate = contextsUseMap[position].context;
            // A path that failed in the middle of a queued chain stays in the index with its error
            // set. A data packet for it goes to the queue, and a reset packet at that timestamp
            // replaces the path.
            if (!candidate->free && candidate->expectedTimestamp == ts && !candidate->error) {
                context = candidate;
            }
        }
        if (context == nullptr) {
            config.logger().log(1, kDebug, "Packet {} from port {} not immediately accepted, putting in queue...", ts,
                                packet.port);
            queue.add(packet);
            return;
        }
        decoder.decodePacket(packet, *context);
        rekeyContext(ts, *context);
        config.logger().log(1, kTrace, "Decoded packet {} from stream on port {}", ts, packet.port);
    }

    playout.wakePlayout();
    // rekeyContext may have released the path, which sets its expected timestamp to 0; without the
    // check for free, a queued packet at 0 would be decoded into a context that is back in the
    // pool.
    if (!queue.empty() && !context->free) {
        if (checkQueuedPackets(*context) > 0) {
            // The first wake-up let playout start on the packet just decoded; this one announces
            // the blocks from the queue.
            playout.wakePlayout();
        }
    }
}
