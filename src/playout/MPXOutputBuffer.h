#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "log/Format.h"
#include "net/MonotonicClock.h"
#include "net/Timestamp.h"
#include "playout/ReservedMemory.h"

class SonmarixInstanceConfig;
class CallbackReports;

// One sample of the output ring: the multiplex value, the 19 kHz pilot phase at it (turns), and its
// stream timestamp. Both words are atomics because the writer may overtake the reader (an overflow) and
// overwrite an entry the reader is taking; the stamp is published last (release). The stamp holds the
// timestamp plus one, so that 0 means empty and the untouched pages of the ring read as empty entries.
struct MPXOutputEntry {
    std::atomic<uint64_t> samplePair{0};  // mpx bits low, phase bits high
    std::atomic<uint64_t> stamp{0};       // timestamp + 1; 0 = empty

    static constexpr int64_t kEmpty = -1;
};

static_assert(sizeof(MPXOutputEntry) == 16);

// The timestamped ring between the playout thread (write) and the sound-card side (read). Its capacity
// is twice the output delay (at a delay shorter than a card's longest block, one delay and that block); a
// sample leaves it one delay after it was written. Positions are atomics
// that each side changes only for itself; the other side's repositioning goes by request.
//
// A lap of the writer ends where the capacity stood when the writer got there (or after the chunk that
// it wrote above a capacity that had just shrunk); the reader wraps where the writer's previous lap
// ended. So a change of the delay never tears the unplayed entries apart: the entries of the lap in
// progress keep their places, and the new capacity shapes the laps from the writer's next wrap on.
class MPXOutputBuffer {
public:
    static constexpr uint32_t kMaxEntries = 5'760'000;
    static constexpr int kPilotTableSize = 4096;

    // reports receives what the read side must tell the status object (the sound-card callback never
    // calls it directly); null drops those reports. Check isUsable(): the ring's memory may be refused.
    MPXOutputBuffer(SonmarixInstanceConfig& config, CallbackReports* reports, MonotonicClock clock = {});
    MPXOutputBuffer(const MPXOutputBuffer&) = delete;
    MPXOutputBuffer& operator=(const MPXOutputBuffer&) = delete;

    bool isUsable() const { return entries != nullptr; }

    // --- write side (playout thread) ---
    void write(Timestamp timestamp, const float* mpx, const float* pilotPhase, uint32_t count);
    // Stream reception: the next write goes to timestamp mod capacity, and the reader follows silently.
    void requestWriteMove(Timestamp timestamp);

    // --- read side (sound-card callback) ---
    // Fills out[0, count) always; returns the samples that hold the stream's places: the entries taken from
    // the ring and the pilot that stands in for stream the writer overwrote (the rest is pilot of a ring
    // run dry).
    uint32_t read(float* out, uint32_t count, Timestamp* firstTimestamp);
    // The sound card (re)started after a time without reads: the writer has gone on meanwhile, and may
    // have lapped the reader, so the read position says nothing any more. The next read takes its place
    // one delay behind the writer as it then stands (a pending request of the writer is stale and dropped).
    // The same holds for a card whose callbacks came back after a gap that the buffer could not cover
    // (gapSeconds, 0 for a start): the log says which of the two it was.
    void placeReaderBehindWriter(double gapSeconds = 0.0) {
        reseatGapSeconds.store(gapSeconds, std::memory_order_relaxed);
        reseatRequested.store(true);
    }
    // The card lost lostSeconds of its time and goes on from where it stood: the next read passes over
    // samples entries (the stream the card would have played meanwhile; what the writer has not written yet
    // as it comes), so that the reader stays as far behind the stream as it was, and says so. Requests
    // before that read add up.
    void skipLostCardTime(uint32_t samples, double lostSeconds) {
        lostCardSeconds.store(lostCardSeconds.load(std::memory_order_relaxed) + lostSeconds, std::memory_order_relaxed);
        lostCardSamples.fetch_add(samples);
    }
    // The card side's time went back before the stream the reader has handed out: the next read plays
    // samples of pilot in place of that stream, stamped as the samples before the next one, and then goes
    // on with the next one. Requests before that read add up.
    void standInForPlayed(uint32_t samples) { playedStandInSamples.fetch_add(samples); }
    // How many times the read position was placed anew from the write position (a move, a reset, a delay
    // change, a restart of the card): a speed control learns the fill a placement leaves.
    uint32_t readerPlacements() const { return placements.load(std::memory_order_relaxed); }

    // --- queries and settings (any thread) ---
    uint32_t capacity() const;
    uint32_t getFill() const;
    uint32_t readPosition() const { return readPos.load(); }
    // No card has read for the time after which a card counts as stopped (or none has read since the
    // ring was cleared): what the ring holds is not being played, and the card that comes back takes its
    // place one delay behind the writer, or (an output that keeps its own time) plays pilot for what the
    // writer ran over, so what the writer overwrites meanwhile never plays.
    bool isReaderAway() const;
    uint32_t writePosition() const { return writePos.load(); }
    void setFillControl(bool on) { fillControl.store(on, std::memory_order_relaxed); }
    // The card's output keeps the stream's places on a time line of its own (GPS): a reader that ran dry
    // goes on at the stream sample that time line is due to play, not one delay behind the writer.
    void keepReaderOnTimeLine(bool on) { readerOnTimeLine.store(on, std::memory_order_relaxed); }
    void setPilotGain(float gain) { pilotGain.store(gain, std::memory_order_relaxed); }
    float pilotTableEntry(int k) const { return pilotTable[static_cast<size_t>(k)]; }

    // Makes every entry empty and both positions 0 (the receiver's stop: no thread uses the buffer).
    void clear();

    // Pre-faults the entries that the current delay uses (and the reads of the callback touch).
    void prefaultInUse();

    // The entry at index i as (mpx, phase, timestamp or -1); for tests and displays.
    struct EntryView {
        float mpx;
        float phase;
        int64_t timestamp;
    };
    EntryView entry(uint32_t i) const;

private:
    float pilotAt(float phase, float gain) const;
    void advancePilot(double slew = 0.0);
    void aimGeneratedPilot(uint32_t r, uint32_t fill, uint32_t wrap, bool repositioned);
    static uint64_t pack(float mpx, float phase);
    void store(MPXOutputEntry& e, float mpx, float phase, Timestamp ts);
    void fillLevelControl(uint32_t fill, uint32_t c);
    void delayChanged(uint32_t c, float delay, bool& repositioned);
    void emptyStaleEntries(uint32_t r, uint32_t w, uint32_t c);
    // Where the writer's previous lap ended: the reader wraps there while it is a lap behind.
    uint32_t previousLapEnd(uint32_t c) const;
    // Entries from the read position r to the write position w, along the ring as the writer laid it out.
    uint32_t fillBetween(uint32_t r, uint32_t w, uint32_t c) const;
    // The position n entries behind the write position w (in the previous lap when w < n).
    uint32_t behindWriter(uint32_t w, uint32_t n, uint32_t c) const;
    // The read position r moved on by n entries that lie before the write position w.
    uint32_t readerAhead(uint32_t r, uint32_t n, uint32_t w, uint32_t c) const;
    // Where a reader at r wraps to index 0 (beyond any entry it can reach while r <= w).
    uint32_t readerWrap(uint32_t r, uint32_t w, uint32_t c) const;
    // Entries the writer at w writes before it reaches index r, where a reader placed there reads on
    // (count: the chunk that a position above the capacity puts there whole).
    uint32_t writerToReader(uint32_t w, uint32_t r, uint32_t c, uint32_t count) const;
    // How far behind the writer the reader is placed: the delay, within the capacity c.
    uint32_t oneDelay(uint32_t c) const;
    // The reader one delay behind the writer, with the silence count started again.
    void placeBehindWriter(uint32_t c, fmt::format_string<uint32_t> message, bool& repositioned);
    // The reader at target, with the silence count started again.
    void placeReader(uint32_t target, fmt::format_string<uint32_t> message, bool& repositioned);
    void placeReaderSilently(uint32_t target, bool& repositioned);
    // Tells the writer where the reader now reads on: what lies between the writer and that place was
    // skipped (or played), and writing over it loses nothing.
    void publishPlacement(uint32_t target);
    void reportSilence();
    // With the reader kept on a time line, how many entries behind the writer the sample after the last
    // one handed out lies (0: not kept, nothing written, or not within the ring behind the writer).
    uint32_t dueBehindWriter(uint32_t w, uint32_t c) const;
    // The reader one delay behind the writer after the card's (re)start or a gap the buffer could not cover.
    void returnBehindWriter(uint32_t c, double gapSeconds, bool readBefore, bool& repositioned);
    // The reader on past the samples a card's lost time would have played.
    void passLostCardTime(uint32_t c, uint32_t samples, double lostSeconds, bool readBefore, bool& repositioned);
    // The stream time from what would have played next to the sample at entry target (0 when nothing
    // played before, or the stream there began anew behind the one played).
    uint64_t streamSkippedTo(uint32_t target, bool readBefore) const;
    // The seconds without a read after which the card counts as away.
    double awaySeconds() const;
    // Read side: a writer that runs past the reader now overwrites stream of the card's latest gap, which
    // the reader's next read stands in for and tells.
    bool runPastIsTheGaps(uint32_t c) const { return standIn > 0 || readSinceReturn < c; }
    // A reader that came back from away and found the writer gone past it: pilot stands in for what the
    // writer overwrote, and the reader goes on with the oldest entries the ring still holds.
    void standInForOverwritten(uint32_t c, uint32_t w, bool returning, bool& repositioned);

    SonmarixInstanceConfig& config;
    CallbackReports* reports;
    MonotonicClock clock;
    ReservedMemory memory;
    MPXOutputEntry* entries = nullptr;

    std::atomic<bool> fillControl{true};
    std::atomic<bool> readerOnTimeLine{false};
    int32_t rate;
    std::atomic<uint32_t> readPos{0};
    std::atomic<uint32_t> writePos{0};
    // The index at which the writer's previous lap ended; 0 while no lap has ended (the capacity then).
    // Stored by the writer before the wrapped write position.
    std::atomic<uint32_t> lapEnd{0};
    // Write side.
    Timestamp expectedWriteTimestamp = 0;
    std::atomic<bool> readMoveRequested{false};
    std::atomic<bool> readMoveSilent{false};
    std::atomic<uint32_t> readMoveTarget{0};
    std::atomic<bool> writeMoveRequested{false};
    std::atomic<uint32_t> writeMoveTarget{0};
    bool levelNotOptimal = false;
    int64_t notOptimalSince = 0;
    uint32_t overflowCount = 0;
    uint32_t fillStatCount = 0;
    float fillStatSum = 0.0f;
    uint32_t prefaultedEntries = 0;
    // Entries ahead of the writer that lie behind the reader's latest placement: stamped ones among them
    // were skipped, not lost, when they are written over.
    uint32_t behindPlacedReader = 0;
    std::atomic<bool> everWritten{false};
    // The reader's latest read (clock nanoseconds), and whether it has read since the ring was cleared. A
    // card that has not read for the callback watchdog's time is reopened, and its first read takes the
    // place one delay behind the writer: what the writer overwrites meanwhile would never have played.
    std::atomic<int64_t> lastReadNs{0};
    std::atomic<bool> readSinceClear{false};
    // The stream time the reader has played through (the last sample it handed out, or the pilot that
    // stood in for it), for the writer's judgement of what it overwrites.
    std::atomic<uint64_t> playedThrough{0};
    // Read side.
    Timestamp lastReadTimestamp = 0;
    // Samples of pilot still to play before the entry at the read position, in place of the stream the
    // writer overwrote while the card was away; and all that stood in since the card came back.
    uint32_t standIn = 0;
    uint64_t standInSinceReturn = 0;
    // Samples read since the card came back from a gap (UINT64_MAX before a first return): within a ring's
    // worth of them the writer that runs past the reader overwrote the gap's stream.
    uint64_t readSinceReturn = UINT64_MAX;
    // runPastIsTheGaps as the latest read left it, for the writer: what it overwrites meanwhile is the
    // gap's event, told by the reader, not an overflow of its own.
    std::atomic<bool> gapRunPast{false};
    bool underrun = false;
    // The reader was placed after running dry and has not played more than the ring holds, in whole blocks
    // from the ring, since: wholeSinceDry samples.
    bool dryAgain = false;
    uint64_t wholeSinceDry = 0;
    uint64_t pilotBeyondFill = 0;
    uint64_t pilotSamples = 0;
    // Of those, the pilot that stood in for stream the writer overwrote while the card was away: lost to the
    // card, not to the packets, and told so.
    uint64_t standInPilotSamples = 0;
    double currentPilotPhase = 0.0;
    // Generated pilot that plays in place of empty entries ahead of stamped ones (a stream that starts
    // half a buffer ahead of the reader) turns towards the phase of the first stamped entry, so that it
    // meets the stream's pilot without a step: the entry found (by a scan of bounded length per read)
    // and the extra phase per generated sample.
    bool aimKnown = false;
    uint32_t aimPos = 0;
    uint32_t scanPos = 0;
    bool scanActive = false;
    double slewPerSample = 0.0;
    float lastDelay = 0.0f;
    bool reportPending = false;
    bool suppressReport = false;
    std::atomic<bool> reseatRequested{false};
    std::atomic<double> reseatGapSeconds{0.0};
    std::atomic<uint32_t> lostCardSamples{0};
    std::atomic<uint32_t> playedStandInSamples{0};
    std::atomic<double> lostCardSeconds{0.0};
    std::atomic<uint32_t> placements{0};
    // The reader's latest placement, for the writer (set by the reader, taken by the writer).
    std::atomic<uint32_t> placedAt{0};
    std::atomic<bool> placementPending{false};
    // Shared.
    std::atomic<float> pilotGain{0.0f};
    double pilotStep;
    std::array<float, kPilotTableSize + 1> pilotTable{};
};
