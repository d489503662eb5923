#include "playout/MPXOutputBuffer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "log/SonmarixInstanceConfig.h"
#include "net/ReceiverStatus.h"
#include "net/SonmarixReceiver.h"
#include "playout/CallbackReports.h"

using SonmarixLogger::kDebug;
using SonmarixLogger::kInfo;
using SonmarixLogger::kTrace;
using SonmarixLogger::kWarning;

namespace {

constexpr uint32_t kFillStatWrites = 8192;
constexpr uint32_t kFadeOutSamples = 100;
// Entries a read looks ahead for the stream's first stamped entry, beyond the ones it takes: the scan
// outruns the reader fast enough to find a stream half a second ahead in a few reads.
constexpr uint32_t kPilotScanPerRead = 65536;

float delaySetting(SonmarixInstanceConfig& config) {
    return config.settings.outputDelaySeconds.load(std::memory_order_relaxed);
}

// A run of a card's returns summed up says what the card lost and what the stream skipped in all.
SonmarixLogger::LogTally cardReturnTally(double gapSeconds, double skippedSeconds) {
    SonmarixLogger::LogTally tally;
    tally.figures = 2;
    tally.names[0] = "gaps of the card";
    tally.names[1] = "stream skipped";
    tally.seconds[0] = static_cast<float>(gapSeconds);
    tally.seconds[1] = static_cast<float>(skippedSeconds);
    return tally;
}

}  // namespace

MPXOutputBuffer::MPXOutputBuffer(SonmarixInstanceConfig& config, CallbackReports* reports, MonotonicClock clock)
    : config(config),
      reports(reports),
      clock(clock ? std::move(clock) : defaultMonotonicClock()),
      memory(sizeof(MPXOutputEntry) * kMaxEntries),
      rate(config.runtime.mpxRate.load()),
      pilotStep(19000.0 / static_cast<double>(config.runtime.mpxRate.load())) {
    // Reserved address space reads as zero: every entry starts empty without being written.
    entries = static_cast<MPXOutputEntry*>(memory.data());
    for (int k = 0; k <= kPilotTableSize; ++k) {
        pilotTable[static_cast<size_t>(k)] =
            static_cast<float>(std::sin(2.0 * std::numbers::pi * static_cast<double>(k) / kPilotTableSize));
    }
    if (entries == nullptr) {
        config.logger().log(1, SonmarixLogger::kCritical,
                            "Cannot reserve {} bytes for the MPX output buffer: playout is unavailable",
                            memory.size() == 0 ? sizeof(MPXOutputEntry) * kMaxEntries : memory.size());
        return;
    }
    prefaultInUse();
}

uint32_t MPXOutputBuffer::capacity() const { return outputBufferCapacity(delaySetting(config), rate); }

uint32_t MPXOutputBuffer::oneDelay(uint32_t c) const {
    // Within the capacity it goes with, should the delay change in between.
    return std::min(outputBufferDelaySamples(delaySetting(config), rate), c);
}

uint32_t MPXOutputBuffer::getFill() const {
    const uint32_t c = capacity();
    return fillBetween(readPos.load(), writePos.load(), c);
}

uint32_t MPXOutputBuffer::previousLapEnd(uint32_t c) const {
    const uint32_t end = lapEnd.load();
    return end == 0 ? c : end;
}

uint32_t MPXOutputBuffer::fillBetween(uint32_t r, uint32_t w, uint32_t c) const {
    if (r <= w) {
        return w - r;
    }
    const uint32_t end = previousLapEnd(c);
    return (r < end ? end - r : 0) + w;
}

uint32_t MPXOutputBuffer::behindWriter(uint32_t w, uint32_t n, uint32_t c) const {
    if (w >= n) {
        return w - n;
    }
    const uint32_t end = previousLapEnd(c);
    return end > n - w ? end - (n - w) : 0;
}

uint32_t MPXOutputBuffer::readerAhead(uint32_t r, uint32_t n, uint32_t w, uint32_t c) const {
    const uint64_t p = uint64_t{r} + n;
    const uint32_t wrap = readerWrap(r, w, c);
    return static_cast<uint32_t>(p >= wrap ? p - wrap : p);
}

uint32_t MPXOutputBuffer::writerToReader(uint32_t w, uint32_t r, uint32_t c, uint32_t count) const {
    if (w >= c) {
        return r > w ? r - w : count + r;
    }
    if (r > w) {
        return r < previousLapEnd(c) ? r - w : c - w;
    }
    return c - w + r;
}

uint32_t MPXOutputBuffer::readerWrap(uint32_t r, uint32_t w, uint32_t c) const {
    return r > w ? previousLapEnd(c) : kMaxEntries;
}

void MPXOutputBuffer::prefaultInUse() {
    const uint32_t c = capacity();
    if (entries == nullptr || c <= prefaultedEntries) {
        return;
    }
    memory.prefault(sizeof(MPXOutputEntry) * prefaultedEntries, sizeof(MPXOutputEntry) * (c - prefaultedEntries));
    prefaultedEntries = c;
}

uint64_t MPXOutputBuffer::pack(float mpx, float phase) {
    return static_cast<uint64_t>(std::bit_cast<uint32_t>(mpx)) |
           (static_cast<uint64_t>(std::bit_cast<uint32_t>(phase)) << 32);
}

void MPXOutputBuffer::store(MPXOutputEntry& e, float mpx, float phase, Timestamp ts) {
    e.samplePair.store(pack(mpx, phase), std::memory_order_relaxed);
    e.stamp.store((ts & kTimestampMask) + 1, std::memory_order_release);
}

MPXOutputBuffer::EntryView MPXOutputBuffer::entry(uint32_t i) const {
    const MPXOutputEntry& e = entries[i];
    const uint64_t s = e.stamp.load(std::memory_order_acquire);
    const uint64_t pair = e.samplePair.load(std::memory_order_relaxed);
    return EntryView{std::bit_cast<float>(static_cast<uint32_t>(pair)), std::bit_cast<float>(static_cast<uint32_t>(pair >> 32)),
                     s == 0 ? MPXOutputEntry::kEmpty : static_cast<int64_t>(s - 1)};
}

void MPXOutputBuffer::clear() {
    if (entries == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < prefaultedEntries; ++i) {
        if (entries[i].stamp.load(std::memory_order_relaxed) != 0) {
            entries[i].samplePair.store(0, std::memory_order_relaxed);
            entries[i].stamp.store(0, std::memory_order_relaxed);
        }
    }
    readPos.store(0);
    writePos.store(0);
    lapEnd.store(0);
    behindPlacedReader = 0;
    placementPending.store(false);
    everWritten.store(false);
    readSinceClear.store(false);
}

// --- write side --------------------------------------------------------------------------------------

void MPXOutputBuffer::requestWriteMove(Timestamp timestamp) {
    writeMoveTarget.store(static_cast<uint32_t>(timestamp % capacity()), std::memory_order_relaxed);
    writeMoveRequested.exchange(true);
}

void MPXOutputBuffer::write(Timestamp timestamp, const float* mpx, const float* pilotPhase, uint32_t count) {
    if (entries == nullptr) {
        return;
    }
    const uint32_t c = capacity();
    if (c > prefaultedEntries) {
        prefaultInUse();  // the delay grew: fault the new entries in here, not on the callback
    }
    if (writeMoveRequested.load()) {
        const uint32_t target = writeMoveTarget.load(std::memory_order_relaxed);
        config.logger().log(1, kDebug, "Moving write pos from {} to {} after moveRead", writePos.load(), target);
        writeMoveRequested.exchange(false);
        // The ring is laid out afresh from the target on: the lap behind it ends at the capacity.
        lapEnd.store(c);
        writePos.exchange(target);
        const uint32_t readTarget = behindWriter(target, oneDelay(c), c);
        readMoveTarget.store(readTarget, std::memory_order_relaxed);
        readMoveRequested.exchange(true);
        readMoveSilent.exchange(true);
        // What the old stream left ahead of the writer is behind the reader's new place already.
        placementPending.store(false);
        behindPlacedReader = writerToReader(target, readTarget, c, count);
    } else if (timestamp != expectedWriteTimestamp) {
        // The distance is read as signed: a step back re-writes entries that have not played yet; a step
        // further back than those (a restarted stream) has no place in the ring behind the reader and
        // continues at the write position.
        const int64_t d = static_cast<int32_t>(static_cast<uint32_t>(timestamp - expectedWriteTimestamp));
        const uint32_t unplayed = getFill();
        if (d > 0 || static_cast<uint64_t>(-d) <= unplayed) {
            // Forward, the writer leaves entries behind the placed reader untouched; back, it lands among
            // unplayed ones.
            behindPlacedReader = d > 0 && static_cast<uint64_t>(d) < behindPlacedReader
                                     ? behindPlacedReader - static_cast<uint32_t>(d)
                                     : 0;
            config.logger().log(1, kDebug, "Received TS {}, last written {}, moving write pos by {} samples",
                                timestamp, expectedWriteTimestamp, d);
            const uint32_t from = writePos.load();
            const int64_t moved = static_cast<int64_t>(from) + d;
            if (moved < 0) {
                // Back into the previous lap, among entries that have not played yet.
                writePos.exchange(static_cast<uint32_t>(moved + previousLapEnd(c)));
            } else if (moved < std::max<int64_t>(from, c)) {
                writePos.exchange(static_cast<uint32_t>(moved));
            } else {
                // The skipped entries stay empty; the lap ends at the capacity (or where the writer stood
                // above a capacity that shrank).
                const uint32_t end = std::max(from, c);
                lapEnd.store(end);
                writePos.exchange(static_cast<uint32_t>(static_cast<uint64_t>(moved - end) % c));
            }
        } else {
            config.logger().log(1, kDebug,
                                "Received TS {}, last written {}: behind what has played, continuing at write pos {}",
                                timestamp, expectedWriteTimestamp, writePos.load());
        }
    }

    const uint32_t w = writePos.load();
    // A position left above a capacity that just shrank puts the whole chunk there and ends the lap after
    // it; the entries array is large enough for it.
    const uint32_t first = w >= c ? count : std::min(c - w, count);
    // The last entry of the chunk that still held a sample; whether that sample was still to be played
    // is judged after the chunk, so that a placement of the reader during it counts.
    // A sample of the stream time the reader has played (or pilot has stood in for) never plays: the
    // reader goes on from there, or jumps ahead. Only a later one is audio still to be played.
    int64_t lastOverwritten = -1;
    const uint32_t played = static_cast<uint32_t>(playedThrough.load(std::memory_order_relaxed));
    for (uint32_t i = 0; i < count; ++i) {
        MPXOutputEntry& e = entries[i < first ? w + i : i - first];
        const uint64_t held = e.stamp.load(std::memory_order_relaxed);
        if (held != 0 && static_cast<int32_t>(static_cast<uint32_t>(held - 1) - played) > 0) {
            lastOverwritten = i;
        }
        store(e, mpx[i], pilotPhase[i], timestamp + i);
    }
    // Entries the reader skipped when it was placed (a card that started again, a reset, a move) hold
    // samples that will never play: writing over them loses nothing. Only an entry at or beyond the
    // reader's place is audio still to be played. Whether the reader is there is taken before its
    // placement: a returning reader publishes its place before it says it is there, so a reader found
    // there has its place taken below (otherwise a card that has just opened, seen there but not yet
    // placed, would make the entries it is about to skip look lost).
    // A card that has stopped taking samples leaves the writer to run into it: that is no overflow (the
    // card's supervisor says once that the card stopped). Nor is it in the card's first blocks after such a
    // gap, or while pilot stands in for what the writer overwrote in it: a card at the writer's pace is run
    // past again until it moves on, and the reader tells all of it as the gap's.
    const bool readerAway = isReaderAway();
    if (readerAway) {
        // The arrival history measures each packet against the play position, which only a card taking
        // samples moves on. Without one every packet would lie further ahead of it until none fitted the
        // display: the position goes on with the stream instead, one delay behind what was written, where
        // a card playing at the fill the ring keeps would be.
        config.arrivalStats.referenceTime.store((timestamp + count + kTimestampModulus - oneDelay(c)) & kTimestampMask);
    }
    if (placementPending.exchange(false)) {
        behindPlacedReader = writerToReader(w, placedAt.load(std::memory_order_relaxed), c, count);
    }
    const bool overwritten = !readerAway && !gapRunPast.load(std::memory_order_acquire) &&
                             lastOverwritten >= static_cast<int64_t>(behindPlacedReader);
    behindPlacedReader = behindPlacedReader > count ? behindPlacedReader - count : 0;
    if (count > 0) {
        everWritten.store(true, std::memory_order_relaxed);
    }
    if (!overwritten) {
        overflowCount = 0;
    } else {
        config.logger().log(1, kWarning, "MPX Output buffer full, output stream overwritten");
        ++overflowCount;
        if (uint64_t{overflowCount} * count > c) {
            if (auto status = config.getStatus()) {
                status->outputBufferFull();
            }
            overflowCount = 0;
        }
    }
    expectedWriteTimestamp = (timestamp + count) & kTimestampMask;
    const uint64_t end = uint64_t{w} + count;
    if (w >= c) {
        lapEnd.store(static_cast<uint32_t>(end));
        writePos.exchange(0);
    } else if (end >= c) {
        lapEnd.store(c);
        writePos.exchange(static_cast<uint32_t>(end - c));
    } else {
        writePos.exchange(static_cast<uint32_t>(end));
    }

    const uint32_t fill = getFill();
    fillStatCount = (fillStatCount + 1) % kFillStatWrites;
    fillStatSum += static_cast<float>(fill) / static_cast<float>(c);
    if (fillStatCount == 0) {
        config.logger().log(1, kInfo, "Buffer filling: {:.6f} % of the output buffer",
                            static_cast<double>(fillStatSum * (100.0f / static_cast<float>(kFillStatWrites))));
        fillStatSum = 0.0f;
    }
    if (fillControl.load(std::memory_order_relaxed)) {
        fillLevelControl(fill, c);
    }
}

double MPXOutputBuffer::awaySeconds() const {
    // A card whose callbacks come back after more than half a delay beyond its block takes its place one
    // delay behind the writer again (the FM outputs see to it), or, where its output keeps its own time,
    // plays pilot for what the writer overwrote meanwhile: from half a delay and a longest block without a
    // read on, what the writer runs into is never played.
    const double returnPlaced = 0.5 * static_cast<double>(delaySetting(config)) + kLongestCardBlockSeconds;
    return std::min({static_cast<double>(config.runtime.callbackWatchdogSeconds.load(std::memory_order_relaxed)),
                     static_cast<double>(config.runtime.cardStoppedSeconds.load(std::memory_order_relaxed)),
                     returnPlaced});
}

bool MPXOutputBuffer::isReaderAway() const {
    const double away = awaySeconds();
    // The time is taken before the reader's state: a card that opens meanwhile is then seen there.
    const int64_t now = clock();
    return !readSinceClear.load() || static_cast<double>(now - lastReadNs.load()) > away * 1e9;
}

void MPXOutputBuffer::fillLevelControl(uint32_t fill, uint32_t c) {
    const double f = fill;
    // The band lies around one delay, in the two delays' span: the whole ring, except where the ring holds
    // a card's block beyond one delay instead.
    const double cap = outputBufferDelaySpan(delaySetting(config), rate);
    if (!levelNotOptimal) {
        if (!(f > 0.75 * cap || f < 0.25 * cap)) {
            return;
        }
        levelNotOptimal = true;
        notOptimalSince = clock();
    }
    const float seconds = static_cast<float>(fill) / static_cast<float>(rate);
    const float percent = static_cast<float>(fill) / static_cast<float>(c) * 100.0f;
    const float capacitySeconds = static_cast<float>(c) / static_cast<float>(rate);
    if (0.3 * cap < f && f < 0.7 * cap) {
        levelNotOptimal = false;
        config.logger().log(1, kTrace, "Buffer ok again: {}s ({}%, capacity {}s)", seconds, percent, capacitySeconds);
        return;
    }
    config.logger().log(1, kTrace, "Buffer level not optimal: {}s ({}%, capacity {}s)", seconds, percent,
                        capacitySeconds);
    const float limit = config.runtime.outputResetSeconds.load(std::memory_order_relaxed) + delaySetting(config);
    const double unhappySeconds = static_cast<double>(clock() - notOptimalSince) / 1e9;
    if (unhappySeconds > static_cast<double>(limit) && !readMoveRequested.load()) {
        const float fillMs = seconds * 1000.0f;
        const float capacityMs = capacitySeconds * 1000.0f;
        config.logger().log(1, kWarning, "Buffer out of range ({:.2f}% / {:.0f}ms full) - resetting",
                            fillMs / capacityMs * 100.0f, fillMs);
        if (auto status = config.getStatus()) {
            status->bufferOutOfRange(fillMs, capacityMs);
        }
        readMoveTarget.store(behindWriter(writePos.load(), oneDelay(c), c), std::memory_order_relaxed);
        readMoveRequested.exchange(true);
        readMoveSilent.exchange(false);
        levelNotOptimal = false;
    }
}

// --- read side ---------------------------------------------------------------------------------------

float MPXOutputBuffer::pilotAt(float phase, float gain) const {
    const float x = phase * static_cast<float>(kPilotTableSize);
    const int i = static_cast<int>(x);
    const float f = x - static_cast<float>(i);
    return gain * ((1.0f - f) * pilotTable[static_cast<size_t>(i)] +
                   f * pilotTable[static_cast<size_t>((i + 1) % kPilotTableSize)]);
}

void MPXOutputBuffer::advancePilot(double slew) {
    currentPilotPhase += pilotStep + slew;
    currentPilotPhase -= std::floor(currentPilotPhase);
}

void MPXOutputBuffer::aimGeneratedPilot(uint32_t r, uint32_t fill, uint32_t wrap, bool repositioned) {
    slewPerSample = 0.0;
    if (repositioned) {
        aimKnown = false;
        scanActive = false;
    }
    const auto along = [&](uint32_t to) { return to >= r ? to - r : static_cast<uint32_t>(uint64_t{to} + wrap - r); };
    if (r >= wrap || r >= kMaxEntries || entries[r].stamp.load(std::memory_order_acquire) != 0) {
        // The stream plays on from here: nothing is generated before it.
        aimKnown = false;
        scanActive = false;
        return;
    }
    uint32_t distance = 0;
    if (aimKnown) {
        distance = along(aimPos);
        aimKnown = distance < fill && entries[aimPos].stamp.load(std::memory_order_acquire) != 0;
    }
    if (!aimKnown) {
        uint32_t d = scanActive ? along(scanPos) : 0;
        if (d >= fill) {
            d = 0;
        }
        const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(fill, uint64_t{d} + kPilotScanPerRead));
        const uint64_t unwrapped = uint64_t{r} + d;
        auto p = static_cast<uint32_t>(unwrapped >= wrap ? unwrapped - wrap : unwrapped);
        for (; d < end; ++d) {
            if (entries[p].stamp.load(std::memory_order_acquire) != 0) {
                aimKnown = true;
                aimPos = p;
                distance = d;
                break;
            }
            p = p + 1 == wrap ? 0 : p + 1;
        }
        scanActive = !aimKnown && d < fill;
        scanPos = p;
    }
    if (!aimKnown || distance == 0) {
        return;
    }
    // distance generated samples lie before the stamped entry; its phase should follow the last of them
    // by one pilot step. The difference, taken the short way round, is spread over all of them: the
    // gentlest turn there is (half a turn over half a second of buffer is 1 Hz).
    const uint64_t pair = entries[aimPos].samplePair.load(std::memory_order_relaxed);
    const double target = std::bit_cast<float>(static_cast<uint32_t>(pair >> 32));
    double miss = target - currentPilotPhase - static_cast<double>(distance + 1) * pilotStep;
    miss -= std::round(miss);
    slewPerSample = miss / static_cast<double>(distance);
}

void MPXOutputBuffer::delayChanged(uint32_t c, float delay, bool& repositioned) {
    const uint32_t r = readPos.load();
    emptyStaleEntries(r, writePos.load(), c);
    const float previous = lastDelay;
    lastDelay = delay;
    const uint32_t w = writePos.load();
    const uint32_t f = fillBetween(r, w, c);
    if (f == 0) {
        return;
    }
    if (fillControl.load(std::memory_order_relaxed) || previous <= 0.0f) {
        placeBehindWriter(c, "Delay changed, moving read position to {}", repositioned);
        return;
    }
    // Without the fill control the sound-card side keeps the time (GPS) and the reader's distance from the
    // writer is not one delay: placed there, the reader would land among entries it has already played
    // and consumed (a longer delay) and then step back to where its time says. It moves by the change
    // instead: a shorter delay skips as many entries, when they are there; a longer one asks for entries
    // that have played, so the reader stays and the time keeping slows the output down to it.
    const double shorter = std::round((static_cast<double>(previous) - static_cast<double>(delay)) * rate);
    const uint32_t skip = shorter > 0.0 && shorter < static_cast<double>(f) ? static_cast<uint32_t>(shorter) : 0;
    placeReader(readerAhead(r, skip, w, c), "Delay changed, moving read position to {}", repositioned);
}

// Entries after the reader that do not hold the stream at their place are left from an earlier lap or
// capacity; they must neither play nor look like unplayed audio to the writer. The writer moves by as many
// entries as the timestamps jump, so the first sample in the reader's part of the fill tells the timestamp
// of every later place: an entry is stale when it holds another. The writer goes on storing meanwhile,
// ahead of the position it has published (and behind it, for a recovered packet), always samples that
// belong at their places. So the walk empties only an entry that still holds the stale stamp it read, and
// touches no sample value: whichever of the two comes first, a sample the writer stores is kept.
void MPXOutputBuffer::emptyStaleEntries(uint32_t r, uint32_t w, uint32_t c) {
    const uint32_t fillEnd = std::min(r <= w ? w : previousLapEnd(c), c);
    uint32_t j = r;
    uint64_t known = 0;
    for (; j < fillEnd; ++j) {
        known = entries[j].stamp.load(std::memory_order_acquire);
        if (known != 0) {
            break;
        }
    }
    if (known == 0) {
        return;  // no sample to tell the places by: nothing is known to be stale
    }
    for (uint32_t i = j + 1; i < c; ++i) {
        uint64_t found = entries[i].stamp.load(std::memory_order_relaxed);
        const uint64_t belongs = ((known - 1 + (i - j)) & kTimestampMask) + 1;  // stamps are timestamp + 1
        if (found != 0 && found != belongs) {
            entries[i].stamp.compare_exchange_strong(found, 0, std::memory_order_relaxed);
        }
    }
}

void MPXOutputBuffer::placeBehindWriter(uint32_t c, fmt::format_string<uint32_t> message, bool& repositioned) {
    placeReader(behindWriter(writePos.load(), oneDelay(c), c), message, repositioned);
}

void MPXOutputBuffer::placeReader(uint32_t target, fmt::format_string<uint32_t> message, bool& repositioned) {
    config.logger().log(1, kInfo, message, target);
    placeReaderSilently(target, repositioned);
}

void MPXOutputBuffer::publishPlacement(uint32_t target) {
    placedAt.store(target, std::memory_order_relaxed);
    placementPending.store(true, std::memory_order_release);
}

void MPXOutputBuffer::placeReaderSilently(uint32_t target, bool& repositioned) {
    readPos.exchange(target);
    publishPlacement(target);
    readMoveRequested.exchange(false);
    standIn = 0;
    pilotBeyondFill = 0;
    pilotSamples = 0;
    standInPilotSamples = 0;
    suppressReport = true;
    repositioned = true;
    placements.fetch_add(1, std::memory_order_relaxed);
}

uint64_t MPXOutputBuffer::streamSkippedTo(uint32_t target, bool readBefore) const {
    const uint64_t stamp = entries[target].stamp.load(std::memory_order_acquire);
    const uint64_t skipped = stamp == 0 ? 0 : timestampDistance(stamp - 1, timestampAdd(lastReadTimestamp, 1));
    // Nothing played before, or a stream that began anew behind the old one.
    return !readBefore || skipped >= kTimestampModulus / 2 ? 0 : skipped;
}

void MPXOutputBuffer::returnBehindWriter(uint32_t c, double gapSeconds, bool readBefore, bool& repositioned) {
    readMoveSilent.exchange(false);
    const uint32_t target = behindWriter(writePos.load(), oneDelay(c), c);
    // The stream time from what would have played next to what plays now: said once, here.
    const uint64_t skipped = streamSkippedTo(target, readBefore);
    const double skippedSeconds = static_cast<double>(skipped) / static_cast<double>(rate);
    if (gapSeconds > 0.0) {
        config.logger().logTallied(1, kInfo, cardReturnTally(gapSeconds, skippedSeconds),
                            "Sound card back after {:.3f} s without taking samples: reading one delay behind the "
                            "stream again, at pos {}; {} samples ({:.3f} s) of the stream were skipped",
                            gapSeconds, target, skipped, skippedSeconds);
    } else if (readerOnTimeLine.load(std::memory_order_relaxed) && readBefore) {
        // A card opened again under a time line of its own: that time line takes this placement back at its
        // next pulse and tells the whole skip then. Told here too, one absence of 6.4 s read as two skips
        // that made 12.65 s.
        config.logger().log(1, kInfo,
                            "Sound card started: reading one delay behind the stream again, at pos {}; the output's "
                            "time line tells what of the stream it skips",
                            target);
    } else {
        config.logger().log(1, kInfo,
                            "Sound card started: reading one delay behind the stream again, at pos {}; {} samples "
                            "({:.2f} s) of the stream were skipped",
                            target, skipped, skippedSeconds);
    }
    // A card that comes back while the stream is away (the reader playing pilot in its place) plays on into
    // the same outage: the silence it played before stays counted, so that the outage's audio loss tells the
    // whole of it, not what came after the card's return.
    const uint64_t outageSilence = underrun ? pilotSamples : 0;
    placeReaderSilently(target, repositioned);
    if (outageSilence > 0) {
        pilotSamples = outageSilence;
        suppressReport = false;
    }
}

void MPXOutputBuffer::passLostCardTime(uint32_t c, uint32_t samples, double lostSeconds, bool readBefore,
                                       bool& repositioned) {
    uint32_t r = readPos.load();
    const uint32_t w = writePos.load();
    if (r > w && r >= previousLapEnd(c)) {
        r = 0;  // beyond the end of the lap it was in
    }
    const uint32_t fill = fillBetween(r, w, c);
    if (samples >= fill && samples >= oneDelay(c)) {
        // More than the buffer holds (the card's time stood still longer than it covers): the reader takes
        // its place one delay behind the writer.
        returnBehindWriter(c, lostSeconds, readBefore, repositioned);
        return;
    }
    // The writer holds back at a lost datagram until the reader has played up to it (and the stream may
    // come late): the buffer may hold less than the card lost, the rest of the stream it would have played
    // still to come. Placed one delay behind that writer, the reader would stand behind what it played and
    // pass over nothing, and once the writer went on the stream would play that much later (until the fill
    // control reset the buffer). The reader passes over what is there, and the rest as the stream comes,
    // as it does for the pilot that stands in for a stream that came late.
    const uint32_t passed = std::min(samples, fill);
    const uint32_t toCome = samples - passed;
    const uint32_t target = readerAhead(r, passed, w, c);
    // The entries are the stream's places: passing over them passes over as much of the stream, also where
    // the entry reached is empty (a datagram the writer jumped, which the stamp there cannot tell).
    const uint64_t found = streamSkippedTo(target, readBefore);
    const uint64_t skipped = toCome > 0 || (found == 0 && readBefore) ? samples : found;
    const double skippedSeconds = static_cast<double>(skipped) / static_cast<double>(rate);
    if (toCome > 0) {
        config.logger().logTallied(1, kInfo, cardReturnTally(lostSeconds, skippedSeconds),
                            "Sound card back after {:.3f} s without taking samples: reading on as far behind the "
                            "stream as before, at pos {} and {} samples on as the stream comes; {} samples ({:.3f} "
                            "s) of the stream were skipped",
                            lostSeconds, target, toCome, skipped, skippedSeconds);
        underrun = true;
        pilotBeyondFill += toCome;
    } else {
        config.logger().logTallied(1, kInfo, cardReturnTally(lostSeconds, skippedSeconds),
                            "Sound card back after {:.3f} s without taking samples: reading on as far behind the "
                            "stream as before, at pos {}; {} samples ({:.3f} s) of the stream were skipped",
                            lostSeconds, target, skipped, skippedSeconds);
    }
    // The entries passed over are consumed: none of them is left to look like unplayed audio to the writer,
    // or to play when a later move of either side brings the reader back over them.
    const uint32_t wrap = readerWrap(r, w, c);
    for (uint32_t i = 0, p = r; i < passed; ++i) {
        entries[p].samplePair.store(0, std::memory_order_relaxed);
        entries[p].stamp.store(0, std::memory_order_relaxed);
        p = p + 1 == wrap ? 0 : p + 1;
    }
    readPos.exchange(target);
    publishPlacement(target);
}

// An output that keeps its own time for the stream's samples (GPS) leaves the reader where it stood over
// a gap of its card, and takes the gap up on its time line. A gap longer than the ring's room ahead of the
// fill lets the writer run past the waiting reader: from the reader's place on the ring then holds the
// stream a lap later, and the entries just beyond the writer hold the oldest stream that is left. The
// reader goes on there, a longest card block beyond the writer, which a card that catches up with its
// cycles outruns; pilot plays for the stream in between, sample for sample, so that every sample still
// plays at its place in the stream's time and the time line knows where the output is. A card that plays
// no faster than the writer writes is run past again until its time line moves it on; once more than the
// ring holds has stood in, the reader takes its place one delay behind the writer instead.
void MPXOutputBuffer::standInForOverwritten(uint32_t c, uint32_t w, bool returning, bool& repositioned) {
    if (returning) {
        standInSinceReturn = 0;
    }
    const uint32_t r = readPos.load();
    const uint64_t found = entries[r].stamp.load(std::memory_order_acquire);
    if (found == 0) {
        return;
    }
    const uint64_t ahead =
        timestampDistance(static_cast<Timestamp>(found - 1), timestampAdd(lastReadTimestamp, uint64_t{standIn} + 1));
    if (ahead == 0 || ahead >= kTimestampModulus / 2) {
        return;  // the stream in its place, or an entry left from before
    }
    const uint32_t end = previousLapEnd(c);
    const auto margin = std::min(static_cast<uint32_t>(kLongestCardBlockSeconds * rate), c / 4);
    uint64_t p = uint64_t{w} + margin;
    if (p >= end) {
        p -= end;
    }
    if (p >= end) {
        return;
    }
    const uint64_t held = entries[p].stamp.load(std::memory_order_acquire);
    const uint64_t toHeld =
        held == 0 ? 0 : timestampDistance(static_cast<Timestamp>(held - 1), timestampAdd(lastReadTimestamp, 1));
    // The entry beyond the writer holds stream the reader is yet to reach, older than the one at its place:
    // otherwise the stream itself jumped, and plays as it lies. A writer that lapped the reader and ended
    // just short of it again has the reader's place within its margin: the entry there is the same lap as
    // the reader's, as many entries on as it lies beyond it.
    const bool readerInMargin = fillBetween(w, r, c) < margin;
    const uint64_t newest = uint64_t{standIn} + ahead + (readerInMargin ? fillBetween(r, static_cast<uint32_t>(p), c) : 0);
    if (toHeld <= standIn || (readerInMargin ? toHeld > newest : toHeld >= newest)) {
        return;
    }
    standInSinceReturn += toHeld - standIn;
    if (standInSinceReturn > c) {
        placeBehindWriter(c,
                          "The stream ran past the card's reader by more than the buffer holds: reading one delay "
                          "behind the writer again, at pos {}",
                          repositioned);
        return;
    }
    config.logger().log(1, standIn == 0 ? kInfo : kDebug,
                        "The stream ran past the card's reader while it was away: {} samples ({:.3f} s) overwritten, "
                        "or about to be, play as pilot, and the oldest stream held on from pos {}",
                        toHeld - standIn, static_cast<double>(toHeld - standIn) / static_cast<double>(rate), p);
    standIn = static_cast<uint32_t>(toHeld);
    readPos.exchange(static_cast<uint32_t>(p));
    publishPlacement(static_cast<uint32_t>(p));
}

uint32_t MPXOutputBuffer::dueBehindWriter(uint32_t w, uint32_t c) const {
    if (!readerOnTimeLine.load(std::memory_order_relaxed)) {
        return 0;
    }
    const uint64_t newest = entries[behindWriter(w, 1, c)].stamp.load(std::memory_order_acquire);
    if (newest == 0) {
        return 0;
    }
    // The entries from the due sample up to the newest one, which is one entry behind the writer.
    const uint64_t behind = timestampDistance(static_cast<Timestamp>(newest - 1), lastReadTimestamp);
    // Within the ring, and behind the writer: a stream later than its time plays one delay behind the
    // writer, as the stream-clocked output does.
    return behind > 0 && behind <= c ? static_cast<uint32_t>(behind) : 0;
}

void MPXOutputBuffer::reportSilence() {
    if (reports == nullptr) {
        return;
    }
    const uint64_t card = std::min(standInPilotSamples, pilotSamples);
    const auto ms = [&](uint64_t samples) { return static_cast<float>(samples) / static_cast<float>(rate) * 1000.0f; };
    if (card > 0) {
        reports->post(CallbackEvent::kCardSilencePlayed, ms(card), lastReadTimestamp);
    }
    if (pilotSamples > card) {
        reports->post(CallbackEvent::kSilencePlayed, ms(pilotSamples - card), lastReadTimestamp);
    }
}

uint32_t MPXOutputBuffer::read(float* out, uint32_t count, Timestamp* firstTimestamp) {
    const float gain = pilotGain.load(std::memory_order_relaxed);
    uint32_t taken = 0;
    uint32_t lead = 0;
    if (entries != nullptr) {
        const int64_t readAt = clock();
        const bool readBefore = readSinceClear.load();
        if (!readBefore) {
            // Cleared since the last read: what was to stand in belongs to the stream before. Reset here, on
            // the read side that owns it: a card's callback may still be running while the ring is cleared.
            standIn = 0;
            readSinceReturn = UINT64_MAX;
        }
        const bool returning =
            readBefore && static_cast<double>(readAt - lastReadNs.load()) > awaySeconds() * 1e9;
        if (returning) {
            readSinceReturn = 0;
        }
        const uint32_t c = capacity();
        const float delay = delaySetting(config);
        bool repositioned = false;
        if (lastDelay != delay) {
            delayChanged(c, delay, repositioned);
        }
        if (readMoveRequested.load()) {
            const uint32_t target = readMoveTarget.load(std::memory_order_relaxed);
            config.logger().log(1, kDebug, "Moving read position as requested by writer - going to pos {}", target);
            readPos.exchange(target);
            publishPlacement(target);
            readMoveRequested.exchange(false);
            standIn = 0;
            pilotBeyondFill = 0;
            if (readMoveSilent.load()) {
                pilotSamples = 0;
                standInPilotSamples = 0;
                suppressReport = true;
                readMoveSilent.exchange(false);
            }
            repositioned = true;
            placements.fetch_add(1, std::memory_order_relaxed);
        }
        // Also where the reader stands at the writer (an empty buffer, or one the writer has just filled
        // all round): the stream that comes on from there plays one delay later, not at once.
        if (reseatRequested.exchange(false) && everWritten.load(std::memory_order_relaxed)) {
            returnBehindWriter(c, reseatGapSeconds.load(std::memory_order_relaxed), readBefore, repositioned);
        }
        const uint32_t lostSamples = lostCardSamples.exchange(0);
        const double lostSeconds = lostCardSeconds.exchange(0.0, std::memory_order_relaxed);
        if (lostSamples > 0 && !repositioned && everWritten.load(std::memory_order_relaxed)) {
            passLostCardTime(c, lostSamples, lostSeconds, readBefore, repositioned);
        }
        // A placement in this read leaves no stream before the new place for the pilot to stand in for.
        const uint32_t played = playedStandInSamples.exchange(0);
        if (played > 0 && !repositioned && readBefore) {
            lastReadTimestamp = timestampDistance(lastReadTimestamp, played);
            standIn += played;
        }
        // Only now, with its place published, is the reader there for the writer; a returning one with its
        // gap already known to it.
        gapRunPast.store(runPastIsTheGaps(c), std::memory_order_release);
        lastReadNs.store(readAt);
        readSinceClear.store(true);
        uint32_t w = writePos.load();
        if (readPos.load() > w && readPos.load() >= previousLapEnd(c)) {
            readPos.exchange(0);  // beyond the end of the lap it was in: nothing there was written in it
        }
        // Also in the card's first blocks after a gap: a writer just short of the reader at the return runs
        // past it there (a burst of the stream, a callback kept from its CPU for a moment), and what it
        // overwrites is the gap's stream as much as what it overwrote before.
        if (!repositioned && !underrun && (returning || runPastIsTheGaps(c))) {
            standInForOverwritten(c, w, returning, repositioned);
        }
        *firstTimestamp = (lastReadTimestamp + 1) & kTimestampMask;
        if (standIn > 0) {
            // The stream the writer overwrote: pilot in its place, its stamps counted as played.
            lead = std::min(standIn, count);
            for (uint32_t i = 0; i < lead; ++i) {
                advancePilot();
                out[i] = pilotAt(static_cast<float>(currentPilotPhase), gain);
            }
            standIn -= lead;
            pilotSamples += lead;
            standInPilotSamples += lead;
            lastReadTimestamp = (lastReadTimestamp + lead) & kTimestampMask;
            config.arrivalStats.referenceTime.store(lastReadTimestamp);
            playedThrough.store(lastReadTimestamp, std::memory_order_relaxed);
            out += lead;
            count -= lead;
        }
        uint32_t fill = fillBetween(readPos.load(), w, c);
        taken = std::min(fill, count);

        if (taken > 0) {
            if (underrun) {
                if (!repositioned) {
                    // The samples that came late are skipped as far as pilot stood in for them, as long as
                    // what is left fills this block. Otherwise the stream arrives no earlier than it is
                    // played (it came back after a pause, or from behind): skipping would leave the reader
                    // at the writer, running dry in every block from then on. The reader takes its place
                    // one delay behind the writer again instead, as after a move.
                    const bool catchesUp = uint64_t{pilotBeyondFill} + count <= fill;
                    // A reader whose output keeps the stream's places on a time line of its own (GPS) goes on
                    // at the stream sample that time line is due to play: the pilot stood in for the stream
                    // sample for sample. One delay behind the writer, which the stream reaches some ms after
                    // its time, it landed that far off its place, for the output to pull in out of the pilot's
                    // band; the ring's places follow the stamps, so the newest one tells where the due one is.
                    const uint32_t due = catchesUp ? 0 : dueBehindWriter(w, c);
                    const uint32_t moved =
                        catchesUp ? readerAhead(readPos.load(), static_cast<uint32_t>(pilotBeyondFill), w, c)
                        : due > 0 ? behindWriter(w, due, c)
                                  : behindWriter(w, oneDelay(c), c);
                    readPos.exchange(moved);
                    publishPlacement(moved);
                    if (!catchesUp) {
                        placements.fetch_add(1, std::memory_order_relaxed);
                    }
                    // A reader that runs dry again before it has played more than the ring holds from it
                    // since its last placement runs dry in every period of the card (a delay shorter than
                    // the card's period, a stream that comes later than the delay): one event for as long
                    // as it lasts, told once. A whole block played from the ring does not end it: a sound
                    // server's period comes in several blocks one right after the other, the first of
                    // which play whole (at a delay of 0.022 s on JACK it was told every period, and
                    // tallied as 204 to 236 repeats every 10 s).
                    config.logger().log(1, due > 0 || dryAgain ? kDebug : kWarning,
                                        "Setting readpos to {} based on {} samples of generated pilot, {} samples "
                                        "of bare pilot played",
                                        moved, pilotBeyondFill, pilotSamples);
                    dryAgain = true;
                    wholeSinceDry = 0;
                    reportPending = true;
                    fill = fillBetween(moved, w, c);
                    taken = std::min(fill, count);
                }
                underrun = false;
                pilotBeyondFill = 0;
            }
            const uint32_t r = readPos.load();
            const uint32_t wrap = readerWrap(r, w, c);
            aimGeneratedPilot(r, fillBetween(r, w, c), wrap, repositioned);
            // The block starts where the entries are taken from: after a jump that is the entry's own
            // timestamp, not the continuation of what was played before.
            const uint64_t startStamp = entries[r].stamp.load(std::memory_order_acquire);
            if (startStamp != 0 && lead == 0) {
                *firstTimestamp = startStamp - 1;
            }
            const uint32_t first = std::min(wrap - r, taken);
            bool found = false;
            for (uint32_t i = 0; i < taken; ++i) {
                MPXOutputEntry& e = entries[i < first ? r + i : i - first];
                const uint64_t s = e.stamp.load(std::memory_order_acquire);
                if (s != 0) {
                    const uint64_t pair = e.samplePair.load(std::memory_order_relaxed);
                    out[i] = std::bit_cast<float>(static_cast<uint32_t>(pair));
                    currentPilotPhase = std::bit_cast<float>(static_cast<uint32_t>(pair >> 32));
                    lastReadTimestamp = s - 1;
                    found = true;
                    slewPerSample = 0.0;
                    e.samplePair.store(0, std::memory_order_relaxed);
                    e.stamp.store(0, std::memory_order_relaxed);
                } else {
                    advancePilot(slewPerSample);
                    out[i] = pilotAt(static_cast<float>(currentPilotPhase), gain);
                    ++pilotSamples;
                    lastReadTimestamp = (lastReadTimestamp + 1) & kTimestampMask;
                }
            }
            if (found) {
                if (reportPending) {
                    reportPending = false;
                    reportSilence();
                } else if (pilotSamples > 0 && !suppressReport) {
                    reportSilence();
                }
                suppressReport = false;
                pilotSamples = 0;
                standInPilotSamples = 0;
            }
            config.arrivalStats.referenceTime.store(lastReadTimestamp);
            playedThrough.store(lastReadTimestamp, std::memory_order_relaxed);
            readPos.exchange(readerAhead(r, taken, w, c));
        }
    } else {
        *firstTimestamp = (lastReadTimestamp + 1) & kTimestampMask;
    }

    if (taken < count) {
        const uint32_t rest = count - taken;
        if (!underrun) {
            const uint32_t m = std::min(kFadeOutSamples, taken);
            if (taken < kFadeOutSamples) {
                config.logger().log(1, kDebug, "WARNING: Too little samples for proper fade out");
            }
            for (uint32_t j = 1; j <= m; ++j) {
                const float w = static_cast<float>(j) / static_cast<float>(m);
                const uint32_t k = taken - j;
                double p = currentPilotPhase - static_cast<double>(j - 1) * pilotStep;
                p -= std::trunc(p);
                float pf = static_cast<float>(p);
                if (pf < 0.0f) {
                    pf += 1.0f;
                }
                out[k] = out[k] * w + (1.0f - w) * pilotAt(pf, gain);
            }
        }
        underrun = true;
        pilotBeyondFill += rest;
        pilotSamples += rest;
        for (uint32_t i = taken; i < count; ++i) {
            advancePilot();
            out[i] = pilotAt(static_cast<float>(currentPilotPhase), gain);
        }
        lastReadTimestamp = (lastReadTimestamp + rest) & kTimestampMask;
        if (reports != nullptr) {
            reports->post(CallbackEvent::kPilotOnlyBlock, 0.0f, lastReadTimestamp);
        }
        config.arrivalStats.arrivalRecorded.store(2, std::memory_order_relaxed);
        config.arrivalStats.referenceTime.store(lastReadTimestamp);
        playedThrough.store(lastReadTimestamp, std::memory_order_relaxed);
    }
    if (taken == count && count > 0 && dryAgain) {
        wholeSinceDry += count;
        dryAgain = wholeSinceDry <= uint64_t{capacity()};
    }
    if (readSinceReturn != UINT64_MAX) {
        readSinceReturn += count;
    }
    gapRunPast.store(entries != nullptr && runPastIsTheGaps(capacity()), std::memory_order_release);
    return lead + taken;
}
