#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "audio/GpsNmeaTimeReader.h"
#include "audio/MPXSoundcardOutput.h"
#include "audio/MpxSampleSource.h"
#include "audio/PlaybackSpeedController.h"
#include "audio/Resample.h"
#include "playout/SpeedMeter.h"
#include "log/SonmarixInstanceConfig.h"
#include "net/GpsMarkRing.h"

// The GPS lock status: the record the status display shows.
using GpsSyncStatus = GpsStatusSnapshot;

// One second pulse of the GPS receiver on the card's input, in frames since the output's start.
struct GpsPulse {
    uint64_t position = 0;
    double fraction = 0.0;
    uint32_t timeOfDay = 0;
    bool valid = false;
    bool madeUp = false;
};

struct PulseIntervalEntry {
    double interval = 0.0;
    bool madeUp = false;
};

// The FM output that follows GPS time (single-frequency networks), on a two-channel duplex stream: the
// GPS receiver's second pulse arrives on input 0 and its NMEA sentences on a serial port; the stream's
// GPS marks say which stream sample begins each GPS second. Per callback it finds the pulses, names their
// seconds, and plays the marked sample the playout delay (plus the GPS precise delay, less the measured
// I/O loop-back delay) after its pulse, choosing its resampling speed once per mark. Without a usable
// GPS alignment it follows the stream clock like the stream-synchronised output.
class GpsSyncedSoundcardOutput final : public MPXSoundcardOutput {
public:
    static constexpr int kWorkBufferSize = 16384;
    static constexpr int kChunkFrames = 4096;
    static constexpr int kPulseQueueSize = 16;
    static constexpr int kReferenceLength = 262144;
    static constexpr int kLoopbackRingSize = 4096;
    // The first interpolated point searched for the edge (window position 3.3, window 0.1).
    static constexpr int kPulseSearchStart = 53;

    // marks may be null (a build without a receiver): the output then never aligns to GPS.
    GpsSyncedSoundcardOutput(AudioCallbackProvider* stream, std::shared_ptr<MpxSampleSource> player,
                             SonmarixInstanceConfig* config, GpsMarkRing* marks = nullptr);
    ~GpsSyncedSoundcardOutput() override;

    void start() override;
    void stop() override;
    int64_t onAudio(const float* input, float* output, unsigned long frames) override;
    // The receiver's marks; before the stream starts (or while it is stopped) only.
    void setStreamGpsMarks(std::shared_ptr<GpsMarkRing> marks) {
        streamGpsMarksOwner = std::move(marks);
        streamGpsMarks = streamGpsMarksOwner.get();
    }
    // Off the callback (the supervisor's pass, about once a second, card or no card): reports the lock and
    // hands the lock status to the status object, both from one record.
    void housekeeping() override;

    // The parts of one callback, in their order; public for tests.
    void processInput(const float* input, uint32_t frames);
    void processTimeline(float* out, uint32_t frames);
    // Dates the NMEA reader's latest stamp on the card's frame count: blockEnd (frames since start, the end
    // of the callback's block) is when a callback first saw it. Runs before the block's pulses are taken.
    void noteNmeaStamp(uint64_t blockEnd);
    // A mark that came with the stream since the last callback is measured against its pulse: blockEnd is
    // the end of the block in which a callback first saw it, frames the block's length.
    void noteMarkArrival(uint64_t blockEnd, uint32_t frames);
    void addPulse(uint64_t position, double fraction, bool madeUp);
    bool fillGpsAligned(float* out, uint32_t frames, uint32_t second, double offset);
    void fillSpeedControlled(float* out, uint32_t frames);

    // The last published lock status (any thread).
    GpsSyncStatus publishedStatus() const;
    // The supervisor's (public for tests): where the Delay in use lies below the lowest that locks as the
    // record shown finds it, that in words, once for each figure while it stays below. Returns the figure the
    // GPS page is to show: the one the log named.
    float reportLeastDelay(const GpsSyncStatus& shown);

    std::shared_ptr<MpxSampleSource> player;
    GpsMarkRing* streamGpsMarks;
    // Keeps a receiver's ring alive as long as this output reads it.
    std::shared_ptr<GpsMarkRing> streamGpsMarksOwner;
    GpsNmeaTimeReader nmeaReader;
    // The stamp's age when a pulse is named is counted in card frames, the time base of the pulses: an
    // estimate on the steady clock drifts from the pulses whenever the card's clock and the steady clock
    // disagree, and then names pulses a second off.
    uint32_t stampTimeOfDay = 0;
    uint64_t stampSeenAt = 0;
    uint64_t currentBlockEnd = 0;
    bool stampNoted = false;

    uint32_t expectedTimeOfDay = 0;
    uint32_t timeOfDayAtLastPulse = 0;
    SoundcardSpeedMeter cardSpeedMeter;
    bool lastReadValid = false;
    PlaybackSpeedController speedController;
    GpsPulse pulseQueue[kPulseQueueSize] = {};
    uint32_t pulseQueueRead = 0;
    uint32_t pulseQueueWrite = 0;
    GpsPulse lastPlayedPulse;
    uint32_t samplesSincePulse = 0;
    int32_t pulseRingIndex = 0;
    uint64_t framesPlayed = 0;
    float pulseRing[32] = {};
    alignas(64) float pulseInterpolation[544] = {};
    uint8_t* fftWorkBuffer = nullptr;
    float pulseWindow[32] = {};
    // Half the window at each interpolated point, in the interpolation's scale: times the pulse's height,
    // the level at which the windowed edge crosses half that height.
    float pulseHalfHeight[512] = {};
    float pulseEnvelope = 0.0f;
    float pulseEnvelopeDecay = 1.0f;
    bool lastPulseMadeUp = false;
    uint64_t previousPulsePosition = 0;
    double previousPulseFraction = 0.0;
    float gpsDelayInUse = 0.0f;
    ExponentialAverage pulseIntervalAverage{0.99, 0.01};
    PulseIntervalEntry pulseIntervals[8] = {};
    uint32_t pulseIntervalIndex = 0;
    GpsSyncStatus lockStatus;
    float workBuffer[kWorkBufferSize] = {};
    std::unique_ptr<SincKernelTables> markResamplerKernel;
    Resample<1> markResampler;
    double speedRatio = 1.0;
    double bandLow = 1.0 - 1.0 / 9500.0;
    double bandHigh = 1.0 + 1.0 / 9500.0;
    float referenceSignal[kReferenceLength] = {};
    alignas(64) float loopbackRing[kLoopbackRingSize] = {};
    alignas(64) float loopbackSpectrum[kLoopbackRingSize + 2] = {};
    int32_t loopbackRingIndex = 0;
    int32_t referenceOutputPosition = 0;
    int32_t referenceInputPosition = 0;
    float burstPeak = 0.0f;
    float burstAverage = 0.0f;
    int32_t burstPositions[16] = {};
    int32_t burstPositionIndex = 0;
    int32_t coarseLoopbackDelay = -1;
    double loopbackDelaySmoothed = 0.0;
    double loopbackDelaySamples = 0.0;
    int32_t loopbackAgreementCount = 0;
    double relaxLow = 1.0;
    double relaxHigh = 1.0;
    uint32_t framesSinceMark = 0;
    uint32_t framesWithMarks = 0;
    // The mark the reader stands on is of a later second than the one playing: the seconds between came
    // without marks.
    bool markReadAhead = false;
    // Timestamp of the next sample the player will deliver, -1 when unknown (after an incomplete read).
    int64_t nextReadTimestamp = -1;
    // Samples in the aligned fill's ring that run on without a break up to its write position.
    int32_t ringContiguous = 0;

    // A made-up pulse stands in for the next real one (one average interval after the last played pulse)
    // until that pulse comes within half a second of it, or that half second has passed without one.
    bool predictionPending = false;
    // Made-up pulses in a row whose real pulse never came.
    uint32_t pulsesMissedInARow = 0;
    // A real pulse took the place of a made-up one: the speed chosen against the made-up one is chosen again.
    bool pulseReplacedMadeUp = false;
    // The mark the speed was last chosen for (invalid: none since the start or since the fill declined).
    StreamGpsMark decidedMark;
    double predictedPosition = 0.0;
    uint32_t predictedSlot = 0;
    uint32_t predictedTimeOfDay = 0;

    // The card's callbacks: the previous one's time, the first one's (0: none since the card started),
    // the frames since it, and the lateness of the recent callbacks against those frames with the frames
    // before each (a ring: the latest of them is the card's pace).
    int64_t previousCallbackNs = 0;
    uint32_t previousFrames = 0;
    int64_t latenessBaseNs = 0;
    uint64_t framesSinceBase = 0;
    static constexpr uint32_t kPaceCallbacks = 64;
    double recentLateness[kPaceCallbacks] = {};
    uint64_t recentFrames[kPaceCallbacks] = {};
    uint32_t recentLatenessCount = 0;
    uint32_t recentLatenessNext = 0;
    // The last callback was played by the GPS-aligned fill.
    bool alignedPlaying = false;
    // The output has held the lock since the process started (also on a card opened since).
    bool lockedOnce = false;
    // What the latest mark's speed update estimated of the seconds until the lock (0: it found the lock).
    int32_t secondsToLockAtMark = 0;
    // Since the last real pulse the card left a gap: the next real pulse tells its exact length. The
    // callbacks' lateness on the steady clock (a few ms off, and more than the frames lost where a sound
    // server runs missed cycles one after the other) tells its whole seconds, which the pulses cannot.
    bool gapSincePulse = false;
    double gapSecondsSincePulse = 0.0;
    // The frame at which the card came back from its latest gap (UINT64_MAX: none since the start).
    uint64_t gapReturnFrame = UINT64_MAX;
    // How far the player's reader was placed anew under the aligned fill since the first of those gaps
    // (stream samples, by the stamps): a card back after more than the buffer covers finds the reader one
    // delay behind the writer, which the time line knows nothing of.
    double placedJumpSinceGap = 0.0;
    // What the callbacks took back of their lateness since the gaps (a server that ran missed cycles one
    // after the other): the latest callback's lateness, and at the latest gap and least since it, seconds.
    double lastLateness = 0.0;
    double latenessAtGap = 0.0;
    double leastLatenessSinceGap = 0.0;
    double caughtUpSeconds = 0.0;
    // The least lateness since the latest gap of every callback, also of those handed over one right after
    // the other, which come early by up to a period of the card; the card's period (frames from one callback
    // at its pace to the next), and where the latest of those callbacks came.
    double leastAnyLatenessSinceGap = 0.0;
    uint64_t periodFrames = 0;
    uint64_t periodCandidateFrames = 0;  // the frames of the last span between paced callbacks like a period
    uint64_t framesSincePaced = 0;
    int64_t pacedCallbackNs = 0;
    // Steps of the callbacks' lateness too short to count as a gap (a server kept from its CPU for a few
    // ms) since the last real pulse, seconds: the next pulse tells whether frames were lost.
    double smallGapSecondsSincePulse = 0.0;
    // The lateness of the callbacks that came at the card's pace since the latest gap, the latest last, and
    // how many of them came since the last real pulse. A callback that wakes up late is late once; a card
    // that lost frames leaves every callback after it that much later.
    static constexpr uint32_t kPacedRing = 1024;
    double pacedLateness[kPacedRing] = {};
    uint32_t pacedCount = 0;
    uint32_t pacedNext = 0;
    uint32_t pacedSincePulse = 0;
    uint64_t framesSinceNotedPace = 0;
    // Since the latest gap a period's first callback came a period's time after the paced callback before
    // it: the card's pace, which tells what the gap lost. The cycles a server runs right after its late
    // first one after a stall come as soon as the callbacks before them are done, a few ms on a loaded
    // machine, late enough to count as paced; their frames may still lie on the pace before the gap.
    bool cardPaceSinceGap = false;
    // As cardPaceSinceGap, from a span between two periods' first callbacks that both came after the gap's
    // own: a period from the gap's period to the next only says that the next came as late, not that the
    // card's frames moved with it (a cycle whose callbacks were held up a few ms, the next one a period later
    // and its frames still on the pace before, the card losing the time after it).
    bool cardPaceAfterGapCallback = false;
    // The periods' first callbacks noted at the card's pace since the gap's own callback.
    uint32_t pacesNotedSinceGap = 0;
    // The latest callback's gap measured from the least lateness of the last paced callbacks.
    double gapSinceFloor = 0.0;
    // Scratch of latenessRiseSincePulse, kept here so that the callback allocates nothing.
    double pacedLeastBefore[kPacedRing] = {};
    // How much later than before the paced callbacks have come since a point after the paced callbacks
    // just before the last real pulse, all of them (seconds): the most that the card lost between them,
    // which the wake-ups' own lateness does not hide.
    double latenessRiseSincePulse();
    // How much of the last gap's lateness the callbacks since it took back (seconds): the cycles a server
    // ran one after the other, which the card did not lose.
    double caughtUpSinceGap() const;
    // The latest real pulses with their names: a mark that comes is measured against the pulse of its second.
    struct NamedPulse {
        uint64_t position = 0;
        uint32_t timeOfDay = 0;
        bool valid = false;
    };
    static constexpr uint32_t kNamedPulses = 4;
    NamedPulse namedPulses[kNamedPulses] = {};
    uint32_t namedPulseNext = 0;
    // For each of the latest marks the frames from its pulse to the start of the block in which a callback
    // first saw it, and the ring's count of stored marks at the last look.
    static constexpr uint32_t kLateMarks = 8;
    double markLateFrames[kLateMarks] = {};
    uint32_t lateMarkCount = 0;
    uint32_t lateMarkNext = 0;
    uint32_t marksStoredSeen = 0;
    // The pulse detector's history does not run on across a gap.
    bool pulseRingBroken = false;
    // A pulse already high when the card came back rose while it was away: no edge of it is in the
    // card's samples, and the detector waits for the input to fall before it looks for one.
    bool pulseHighAtReturn = false;
    // The card's last block held silence on the pulse input (every sample zero): capture it did not have.
    bool pulseBlockSilent = false;

    // How much shorter than the frames it lost the steady clock may measure a gap of the card (the wake-ups'
    // jitter, the sound library's blocks within a period).
    static constexpr double kGapMeasureSlackSeconds = 0.05;
    // How much less than the steady clock measured a pulse after a gap of the card may find the card lost:
    // the measure's own error (wake-ups, a server's cycles caught up that the callbacks have shown).
    static constexpr double kRiseAfterGapSlackSeconds = 0.02;
    // How many frames played twice a pulse just after a gap of the card may find: the pulses' own error and
    // the clocks' drift since the last one, well below this.
    static constexpr double kRiseAfterGapTwiceSeconds = 0.0005;
    // A rise this soon after the card's return is judged so: a pulse already high at it, or in the blocks
    // right after it, ends within its width (0.1 s) and a few of the card's periods.
    static constexpr double kRiseAfterReturnSeconds = 0.25;
    // A gap of the card's callbacks of this length or more is taken up at the next pulse. Shorter ones are
    // the callbacks' jitter, or a card whose clock runs a few per cent off the steady clock (a loaded
    // machine's dummy card): such a card's pulses come at frames that go on without a break.
    static constexpr double kCardGapSeconds = 0.005;
    // Shorter steps of the lateness from this on are looked at by the next pulse: the steady clock's own
    // decay of the recent lateness (2 % of a JACK period of 8,192 frames: 0.85 ms) stays below. The pulse
    // moves the time line for a loss of at least kSmallGapLeastFrames and at most the steps plus the slack.
    static constexpr double kSmallGapSeconds = 0.0015;
    // The paced callbacks before the last real pulse that the rise of their lateness since is measured from.
    static constexpr uint32_t kRiseBaseCallbacks = 8;
    static constexpr double kSmallGapSlackSeconds = 0.005;
    static constexpr double kSmallGapLeastFrames = 8.0;
    // A skip of the stream after a gap of the card this long or longer is told on a line of its own, never
    // counted among repeats.
    static constexpr double kSkipToldAloneSeconds = 0.1;
    // A pulse that a gap of the card hid is queued where its marked sample is due this long after the first
    // pulse after the gap or later.
    static constexpr double kHiddenPulseLeastAheadSeconds = 0.5;
    // The average pulse interval is the card's frames per GPS second, and the target of every mark lies the
    // delay times it after its pulse. An interval further than this from the median of the last eight is
    // not the card's rate (a rate that drifts moves by hundredths of a frame a second): the card lost or
    // gained frames in it (a few, up to the pulses' band of 202, too few to count as a gap), or its pulse was
    // found off its edge. Taken into the average soon after a start, one interval 150 frames long moved it
    // by 5 frames, and every mark by that times the delay, for a minute.
    static constexpr double kIntervalAgreementFrames = 2.0;

private:
    void resetStartState();
    void processLoopback(const float* input, uint32_t frames, int channels, int channel);
    void locatePulse(uint32_t i);
    void loseIntervals();
    // The median of the last eight pulse intervals.
    double medianInterval() const;
    // Reads n samples into dst in requests the player accepts; tracks the next read timestamp.
    void readFromPlayer(float* dst, int n);
    // newMark: the first choice for this mark (a second choice, against the real pulse that took a made-up
    // one's place, leaves the narrowing limits as they are).
    void speedUpdate(const StreamGpsMark& mark, double offset, double rate, double r, bool newMark);
    // The estimate of the seconds until the lock, by the rule that declares it (kNoLockEstimate: none).
    int32_t secondsToLock(double offset, double t, double r, double nominal, double c) const;
    // The stream samples from the sample that plays next to the given mark.
    double samplesToMark(const StreamGpsMark& mark) const;
    // The mark chosen for has just played; offset: the frames from the end of this block to its target.
    void speedAfterMark(double offset);
    // The seconds the card took no samples before this callback (0 for the first).
    double cardGap(bool firstCallback, int64_t callbackNs, uint32_t frames);
    // Lowers the recent callbacks' lateness by what a server that ran missed cycles one after the other
    // took back, as this callback's lateness shows.
    void takeBackCaughtUpCycles(double lateness, double rate);
    void notePaced(double lateness);
    // The card left a gap of the given seconds before this callback.
    void takeUpGap(double gapSeconds);
    // The time line and, while the aligned fill plays, its stream move on by the given card frames (back
    // for a negative count); returns the stream samples the fill's reader moved on. With placedJump, less
    // the samples the player's reader was placed on since the gap (told there; the count returned holds
    // them too).
    double moveTimeline(int64_t frames, double* placedJump = nullptr);
    // The aligned fill's reader moves on by the given stream samples (back for a negative count); returns
    // the stream samples it moved on. placedJump as for moveTimeline.
    double passOverStream(double samples, double* placedJump = nullptr);
    // The fill plays by the mark of its second (its target offset frames ahead): where the mark would land
    // further from its target than the lock's band can take up by the next mark, the reader jumps to its
    // place on GPS time. False where the mark cannot tell where the output is.
    bool placeOnTimeLine(const StreamGpsMark& mark, double offset, double rate, double r);
    // Places the aligned fill's reader at the stream sample newRel samples after the next one the player
    // delivers (negative: one still in its ring); returns the place taken, as near as the ring allows.
    double seatAlignedReader(double newRel);
    // The aligned fill's ring gets n more samples from the player.
    void appendToRing(int n);
    // The card's frames from a pulse to the marked sample of its second.
    double framesToTarget() const;
    // The first pulse after a gap of the card, named timeOfDay, found `hidden` pulses in the frames the card
    // lost, the first of them one interval r after previous: those whose marked samples are still to play
    // are queued before it.
    void queueHiddenPulses(double previous, uint32_t hidden, double r, uint32_t timeOfDay);
    // The pulse a made-up one stood for did not come: the pulses are lost.
    // (A real pulse far from it: the made-up pulse, if it waits still, is dropped.)
    void predictionLost(bool realPulseElsewhere);
    // The made-up pulse stands for its pulse, the last one from which the next is counted.
    void predictionStandsForItsPulse();
    // The supervisor's: "No GPS lock" in words while the record shows no lock, "Acquired GPS lock" once
    // when it shows one again.
    void reportLock(const GpsSyncStatus& shown);
    void publishStatus();

    // Set by start, taken by the next callback, which resets the start state on its own thread.
    std::atomic<bool> startPending{false};
    // The supervisor's: whether "No GPS lock" was reported since the last lock.
    bool noLockReported = false;
    bool belowLeastReported = false;
    float leastDelayTold = 0.0f;
    // What the card takes at a time, in seconds, for the supervisor's words.
    std::atomic<float> cardTakesSeconds{0.0f};
    // Lock status for other threads: a sequence word (odd while written) and the record as words.
    static constexpr int kStatusWords = sizeof(GpsSyncStatus) / 4;
    std::atomic<uint32_t> statusSequence{0};
    std::atomic<uint32_t> statusWords[kStatusWords] = {};
};
