#include "audio/GpsSynchronisedOutput.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <type_traits>

#include "fft/Fft.h"
#include "log/Notification.h"
#include "net/ReceiverStatus.h"
#include "net/SonmarixReceiver.h"

using SonmarixLogger::kDebug;
using SonmarixLogger::kInfo;
using SonmarixLogger::kWarning;

namespace {

// What the first pulse after a gap of the card says it found, and what the output skipped for it.
constexpr char kGapPulseLine[] =
    "The first GPS pulse after the sound card's gap finds {} frames {}: {:.0f} samples ({:.4f} s) of the stream "
    "were skipped{}";

// What a mark that found the output off its place on GPS time says, and how far the output moved for it.
constexpr char kJumpLine[] =
    "The marked sample of GPS second {} was due to play {:.0f} samples ({:.4f} s) {}: the output took its place on "
    "GPS time, {:.0f} samples on";

// A skip of the stream that the listener hears is an event of its own. Counted among the few frames that the
// pulses after a loaded machine's short gaps take up, a stall's skip was told only as the latest of those
// ("221 samples ... repeated 2 times") where 0.95 s had been skipped.
template <typename... Args>
void tellSkip(SonmarixLogger::Logger& log, double skippedSeconds, fmt::format_string<Args...> format,
              const Args&... values) {
    if (std::fabs(skippedSeconds) >= GpsSyncedSoundcardOutput::kSkipToldAloneSeconds) {
        log.logEvent(1, kInfo, format, values...);
        return;
    }
    SonmarixLogger::LogTally tally;
    tally.figures = 1;
    tally.names[0] = "stream skipped";
    tally.seconds[0] = static_cast<float>(skippedSeconds);
    log.logTallied(1, kInfo, tally, format, values...);
}

constexpr uint32_t kSecondsPerDay = 86400;

// Whether GPS second a of the day comes after b (across midnight too).
bool isLaterSecond(uint32_t a, uint32_t b) {
    const uint32_t ahead = (a + kSecondsPerDay - b % kSecondsPerDay) % kSecondsPerDay;
    return ahead != 0 && ahead < kSecondsPerDay / 2;
}

constexpr double kNominalLimit = 1.0 / 950.0;
constexpr double kTightHalfWidth = 1.0 / 9500.0;
// The part of the lock's band a locked output keeps to between marks: a little inside its edges, where the
// pilot's 2 Hz lie.
constexpr double kHeldHalfWidth = 0.9 * kTightHalfWidth;
constexpr double kCoarseLimit = 1.005;
constexpr double kRangeLimit = 1.01;
constexpr float kTwoPi = 6.2831855f;

// The card's frames per stream sample that GPS time asks for (r frames in a GPS second), within what a card's
// rate can be.
double nominalSpeed(double r, double rate) { return std::clamp(r / rate, 1.0 - kNominalLimit, 1.0 + kNominalLimit); }

double withinHeldBand(double speed, double nominal) {
    return std::clamp(speed, nominal - kHeldHalfWidth, nominal + kHeldHalfWidth);
}

// The no-lock report in words: what is missing for the lock, in the order the lock needs it, and whether
// the stream carries GPS time. Written into a fixed buffer on the callback.
void describeNoLock(const GpsSyncStatus& status, char (&out)[256]) {
    const char* parts[5] = {};
    int n = 0;
    if (!status.nmeaOk) {
        parts[n++] = "no NMEA data";
    }
    if (!status.pulsesOk) {
        parts[n++] = status.pulseLevelOk ? "no pulses detected" : "no pulses (nothing at the pulse input)";
    } else if (!status.pulsesReliable) {
        parts[n++] = "pulses not yet steady";
    }
    if (status.nmeaOk && status.pulsesOk && !status.pulsesMatchNmea) {
        parts[n++] = "pulses not matched to the NMEA time";
    }
    if (!status.streamHasGps) {
        parts[n++] = "no GPS time in the stream";
    }
    size_t used = 0;
    const auto put = [&](const char* text) {
        const auto result = fmt::format_to_n(out + used, sizeof out - 1 - used, "{}", text);
        used += result.size < sizeof out - 1 - used ? result.size : sizeof out - 1 - used;
    };
    put("No GPS lock: ");
    if (n == 0) {
        put("NMEA data, pulses and the stream's GPS time are there, the output is being aligned");
    }
    for (int k = 0; k < n; ++k) {
        put(k == 0 ? "" : ", ");
        put(parts[k]);
    }
    if (n > 0 && status.streamHasGps) {
        put("; the stream carries GPS time");
    }
    out[used] = '\0';
}

}  // namespace

GpsSyncedSoundcardOutput::GpsSyncedSoundcardOutput(AudioCallbackProvider* stream,
                                                   std::shared_ptr<MpxSampleSource> player,
                                                   SonmarixInstanceConfig* config, GpsMarkRing* marks)
    : MPXSoundcardOutput(stream, config),
      player(std::move(player)),
      streamGpsMarks(marks),
      nmeaReader(*config),
      speedController(stream->sampleRate, *config),
      markResamplerKernel(std::make_unique<SincKernelTables>()),
      markResampler(markResamplerKernel.get()) {
    const auto rate = static_cast<float>(stream->sampleRate);
    fftWorkBuffer = static_cast<uint8_t*>(alignedMalloc(std::max(fftMaxWorkBufferSize, 64)));
    if (fftWorkBuffer == nullptr) {
        throw std::bad_alloc();
    }
    for (int k = 0; k < 32; ++k) {
        pulseWindow[k] = (1.0f - std::cos(kTwoPi * static_cast<float>(k) / 31.0f)) * 0.5f;
    }
    // The interpolation runs 16 points per sample and scales by 32/512.
    for (int u = 0; u < 512; ++u) {
        const double w = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * (u / 16.0) / 31.0));
        pulseHalfHeight[u] = static_cast<float>(0.5 * w / 16.0);
    }
    pulseEnvelopeDecay = rate > 0.0f ? 1.0f - 1.0f / rate : 1.0f;
    resetStartState();
    markResamplerKernel->buildSinc();
    markResampler.buildKernel(config->runtime.markResamplerHalfLength.load(std::memory_order_relaxed),
                              rate > 0.0f ? rate : 1.0f);
    pulseIntervalAverage.reset(1.0, static_cast<double>(stream->sampleRate), 5);
    this->player->setFillControl(false);
    for (int i = 0; i < kReferenceLength; ++i) {
        float sum = 0.0f;
        for (int j = 0; j < 8; ++j) {
            const float c = kTwoPi * static_cast<float>(1 << j) / 4096.0f;
            // The phase is taken modulo the tone's period so that single precision stays exact.
            const int period = 4096 >> j;
            sum += std::sin(c * static_cast<float>(i % period));
        }
        referenceSignal[i] = sum / 32.0f;
    }
    for (int i = 0; i < 128; ++i) {
        referenceSignal[i] += 0.0625f * std::sin(static_cast<float>(i) * 3.14159274f / 4.0f);
    }
}

GpsSyncedSoundcardOutput::~GpsSyncedSoundcardOutput() {
    GpsSyncedSoundcardOutput::stop();
    alignedFree(fftWorkBuffer);
}

void GpsSyncedSoundcardOutput::resetStartState() {
    expectedTimeOfDay = 0;
    timeOfDayAtLastPulse = 0;
    pulseQueueRead = pulseQueueWrite = 0;
    samplesSincePulse = 0;
    pulseRingIndex = 0;
    std::fill(std::begin(pulseRing), std::end(pulseRing), 0.0f);
    framesPlayed = 0;
    lastPulseMadeUp = false;
    pulseIntervalAverage.reset(0.0, 0.0, 5);
    speedRatio = 1.0;
    loopbackRingIndex = referenceOutputPosition = referenceInputPosition = 0;
    burstPeak = burstAverage = 0.0f;
    std::fill(std::begin(burstPositions), std::end(burstPositions), -1);
    burstPositionIndex = 0;
    coarseLoopbackDelay = -1;
    loopbackDelaySmoothed = loopbackDelaySamples = 0.0;
    loopbackAgreementCount = 0;
    relaxLow = relaxHigh = 1.0;
    framesSinceMark = framesWithMarks = 0;
    markReadAhead = false;
    const bool levelOk = lockStatus.pulseLevelOk;
    lockStatus = GpsSyncStatus{};
    lockStatus.pulseLevelOk = levelOk;
    stampNoted = false;
    stampSeenAt = currentBlockEnd = 0;
    predictionPending = false;
    pulsesMissedInARow = 0;
    pulseReplacedMadeUp = false;
    decidedMark = StreamGpsMark{};
    previousCallbackNs = 0;
    previousFrames = 0;
    latenessBaseNs = 0;
    framesSinceBase = 0;
    recentLatenessCount = recentLatenessNext = 0;
    pacedCount = pacedNext = pacedSincePulse = 0;
    cardPaceSinceGap = cardPaceAfterGapCallback = false;
    pacesNotedSinceGap = 0;
    alignedPlaying = false;
    gapSincePulse = false;
    gapSecondsSincePulse = caughtUpSeconds = 0.0;
    placedJumpSinceGap = 0.0;
    smallGapSecondsSincePulse = 0.0;
    gapReturnFrame = UINT64_MAX;
    pulseRingBroken = false;
    pulseHighAtReturn = false;
    pulseBlockSilent = false;
    std::fill(std::begin(namedPulses), std::end(namedPulses), NamedPulse{});
    namedPulseNext = lateMarkCount = lateMarkNext = 0;
    marksStoredSeen = streamGpsMarks != nullptr ? streamGpsMarks->storedCount() : 0;
}

void GpsSyncedSoundcardOutput::start() {
    // The stream runs before the output starts, so its callback may be running: the callback itself puts
    // its members into their start state at its next block.
    startPending.store(true, std::memory_order_release);
    // A second start without a stop must not orphan the reader thread: the reader's start stops it.
    nmeaReader.start(config->settings.priorityAboveNormal.load(std::memory_order_relaxed));
    MPXSoundcardOutput::start();
}

void GpsSyncedSoundcardOutput::stop() {
    nmeaReader.stop();
    MPXSoundcardOutput::stop();
    // The next output may follow the stream clock.
    player->keepReaderOnTimeLine(false);
}

// ---------------------------------------------------------------------------------------------------
// Callback

int64_t GpsSyncedSoundcardOutput::onAudio(const float* input, float* output, unsigned long frameCount) {
    if (startPending.exchange(false, std::memory_order_acq_rel)) {
        resetStartState();
    }
    AudioCallbackProvider& stream = *soundcardStream;
    const auto frames = static_cast<uint32_t>(std::min<unsigned long>(frameCount, UINT32_MAX));
    const bool firstCallback = stream.isFirstCallback.load(std::memory_order_relaxed);
    const int64_t callbackNs = stream.lastCallbackNs.load(std::memory_order_relaxed);
    // A card opened again after it was lost while the fill played by GPS time: GPS time went on meanwhile,
    // and the time line takes the time the card was away up as a gap, which the next pulse measures to the
    // frame. (Started afresh, the output took the next pulse's interval for the pulses' own, found them not
    // steady for eight pulses and played off GPS time for 35 to 48 s.)
    const double awaySeconds =
        firstCallback && alignedPlaying && previousCallbackNs != 0
            ? static_cast<double>(callbackNs - previousCallbackNs) / 1e9 -
                  static_cast<double>(previousFrames) / std::max(static_cast<double>(stream.sampleRate), 1.0)
            : 0.0;
    const double gap = cardGap(firstCallback, callbackNs, frames);
    // While the aligned fill plays, the time line takes up a gap: a placement of the reader behind the
    // writer would land off the sample the time line knows to be due by the stream's latency, and after a
    // sound server that caught up with its cycles (a card that lost next to no frames) a whole gap's
    // length ahead of it. Off the time line (no lock yet) a gap is taken up as the stream-clocked output does.
    followCardStart(*player, cardSpeedMeter, frames,
                    alignedPlaying ? CardGaps::kKeepReader : CardGaps::kSkipLostTime);
    if (firstCallback && awaySeconds >= kCardGapSeconds) {
        // The callbacks' lateness is counted afresh from this one.
        lastLateness = 0.0;
        takeUpGap(awaySeconds);
    } else if (firstCallback) {
        alignedPlaying = false;
        // Started afresh, the reader's placement behind the writer is the stream's own skip, which the buffer
        // tells: no time line takes it back.
        player->keepReaderOnTimeLine(false);
        gapSincePulse = false;
        gapSecondsSincePulse = caughtUpSeconds = smallGapSecondsSincePulse = 0.0;
    } else if (gap >= kCardGapSeconds) {
        takeUpGap(gapSinceFloor);
    } else if (gap >= kSmallGapSeconds) {
        smallGapSecondsSincePulse += gap;
    }
    cardSpeedMeter.addBlock(static_cast<double>(frames) / static_cast<double>(stream.sampleRate),
                            stream.lastCallbackNs.load(std::memory_order_relaxed), false);
    if (output != nullptr) {
        std::memset(output, 0, sizeof(float) * frames * static_cast<size_t>(std::max(stream.outputChannels, 1)));
    }
    noteNmeaStamp(framesPlayed + frames);
    noteMarkArrival(framesPlayed + frames, frames);
    if (input != nullptr) {
        processInput(input, frames);
    }
    if (output != nullptr) {
        processTimeline(output, frames);
        applyOutputStage(output, frames);
    }
    publishStatus();
    framesPlayed += frames;
    return -1;
}

double GpsSyncedSoundcardOutput::cardGap(bool firstCallback, int64_t callbackNs, uint32_t frames) {
    // A callback's lateness: how much later it came than the card's frames since the first say. A sound
    // library may hand a period of the card over in several blocks, one right after the other (PortAudio on
    // JACK: eight of 1,024 frames for a period of 8,192), so one callback's distance to the one before says
    // nothing; the latest of the recent callbacks is the card's pace. A gap puts every callback after it
    // later by as much. Recent means the last few periods, not a peak that wears off: after a server that ran
    // missed cycles one after the other took back some of a stall's lateness, a peak kept from the stall
    // hid every later gap smaller than what was taken back (a 7 ms gap 1.5 s after a stall of 1 s went
    // untold, and every mark played 1,300 frames early until the speed control had closed them).
    double gap = 0.0;
    const auto noteLateness = [this](double lateness) {
        recentLateness[recentLatenessNext] = lateness;
        recentFrames[recentLatenessNext] = framesSinceBase;
        recentLatenessNext = (recentLatenessNext + 1) % kPaceCallbacks;
        recentLatenessCount = std::min(recentLatenessCount + 1, kPaceCallbacks);
    };
    if (firstCallback || latenessBaseNs == 0) {
        latenessBaseNs = callbackNs;
        framesSinceBase = 0;
        recentLatenessCount = recentLatenessNext = 0;
        noteLateness(0.0);
        pacedCallbackNs = callbackNs;
        periodFrames = periodCandidateFrames = framesSincePaced = 0;
        pacedCount = pacedNext = pacedSincePulse = 0;
        notePaced(0.0);
    } else {
        const double rate = std::max(static_cast<double>(soundcardStream->sampleRate), 1.0);
        const double lateness =
            static_cast<double>(callbackNs - latenessBaseNs) / 1e9 - static_cast<double>(framesSinceBase) / rate;
        takeBackCaughtUpCycles(lateness, rate);
        const double pace = *std::max_element(recentLateness, recentLateness + recentLatenessCount);
        gap = lateness - pace;
        // How long a gap was is measured from the least lateness of the last periods: measured from the
        // latest of the recent callbacks, a period that had woken up late shortened it by as much, while what
        // the server caught up after it counts in full. (On a loaded machine a 2 s stall's gap came out more
        // than 50 ms short: its pulse counted one interval too few, and the output played a second off.)
        gapSinceFloor = gap;
        const uint32_t floorOf = std::min(pacedCount, kRiseBaseCallbacks);
        for (uint32_t k = 1; k <= floorOf; ++k) {
            const double earlier = pacedLateness[(pacedNext + kPacedRing - k) % kPacedRing];
            gapSinceFloor = std::max(gapSinceFloor, lateness - earlier);
        }
        noteLateness(lateness);
        lastLateness = lateness;
        if (gap >= kCardGapSeconds) {
            // The next pulse takes up the gap; the rise of the lateness is measured anew from it.
            pacedCount = pacedNext = pacedSincePulse = 0;
        }
        // What a server that ran missed cycles one after the other took back shows in the lateness of the
        // callbacks that came at the card's pace again. The blocks the library hands over one right after
        // the other within a period are earlier than its first by as many blocks (37 ms for PortAudio's
        // eight blocks of a JACK period): taken for time caught up, every gap before a pulse counted that
        // much less, and two of them before the pulse of a 0.6 s stall counted one interval too few.
        const bool paced = static_cast<double>(callbackNs - previousCallbackNs) / 1e9 >=
                           0.5 * static_cast<double>(previousFrames) / rate;
        leastAnyLatenessSinceGap = std::min(leastAnyLatenessSinceGap, lateness);
        if (paced) {
            // A run of cycles the server ran one after the other is no period of the card, nor are the
            // blocks from a period's first to one of its blocks that the callback before held up, or from
            // there to the next period's first: those came far sooner or far later than their frames.
            const double spanSeconds = static_cast<double>(callbackNs - pacedCallbackNs) / 1e9;
            const double framesSeconds = static_cast<double>(framesSincePaced) / rate;
            // A block that the callback before it held up comes its own frames' time after that one, and
            // the next period's first the rest of the period after it: each alone looks like a period. The
            // card's period is one that two such spans in a row agree on. (Taken from one, a held-up block
            // made the period 1,024 frames: what a server caught up after a stall counted 32 ms too much,
            // and the next pulse's count of the intervals the stall hid came that much nearer one too few.)
            const bool spanOfItsFrames = spanSeconds >= 0.75 * framesSeconds && spanSeconds <= 1.25 * framesSeconds;
            if (spanOfItsFrames) {
                if (framesSincePaced == periodCandidateFrames) {
                    periodFrames = framesSincePaced;
                }
                periodCandidateFrames = framesSincePaced;
            }
            // Only a period's first callback is one of the card's pace: a block within a period that the
            // callback before held up comes late enough to count as paced, and as early as its place in
            // the period (up to 37 ms), which no wake-up of the card is. (A card whose periods no longer
            // fall on the frames they did is taken at its next paced callback.) Nor is it a measure of what
            // a server caught up after a gap: taken for one, a block held up 3 ms after a stall counted
            // 29 ms more caught up, and the stall's loss as much shorter.
            framesSinceNotedPace += framesSincePaced;
            if (periodFrames == 0 || framesSinceNotedPace % periodFrames == 0 ||
                framesSinceNotedPace > 4 * periodFrames) {
                notePaced(lateness);
                leastLatenessSinceGap = std::min(leastLatenessSinceGap, lateness);
                cardPaceSinceGap = cardPaceSinceGap || spanOfItsFrames;
                cardPaceAfterGapCallback = cardPaceAfterGapCallback || (spanOfItsFrames && pacesNotedSinceGap > 0);
                pacesNotedSinceGap = std::min(pacesNotedSinceGap + 1, kPacedRing);
            }
            pacedCallbackNs = callbackNs;
            framesSincePaced = 0;
        }
    }
    previousCallbackNs = callbackNs;
    previousFrames = frames;
    framesSinceBase += frames;
    framesSincePaced += frames;
    return gap;
}

void GpsSyncedSoundcardOutput::takeBackCaughtUpCycles(double lateness, double rate) {
    // A callback that comes more than half a period earlier than the one a period of frames before it (the
    // same block of its period: the blocks within a period come earlier than its first by as many blocks)
    // finds a server that ran cycles it missed one after the other. The card's pace is as much earlier from
    // then on: that callback and those before it count as that much earlier, and the period since carries
    // the pace. Held at their lateness, the callbacks before those cycles hid every loss smaller than the
    // cycles took back for as long as they were among the recent ones: a JACK dummy server runs the cycle a
    // stall kept it from at once, and a loss of 2 ms in the eight periods after it went untold, the next
    // pulse's interval out of its band. A block that the callback before it held up comes later than the
    // same block a period before, never earlier, and leaves the pace as it was.
    if (periodFrames == 0 || framesSinceBase < periodFrames) {
        return;
    }
    const uint64_t periodBack = framesSinceBase - periodFrames;
    int sameBlock = -1;
    for (uint32_t i = 0; i < recentLatenessCount; ++i) {
        if (recentFrames[i] <= periodBack && (sameBlock < 0 || recentFrames[i] > recentFrames[sameBlock])) {
            sameBlock = static_cast<int>(i);
        }
    }
    if (sameBlock < 0 || recentFrames[sameBlock] + periodFrames / 2 < periodBack) {
        return;
    }
    const double caughtUp = recentLateness[sameBlock] - lateness;
    if (caughtUp <= 0.5 * static_cast<double>(periodFrames) / rate) {
        return;
    }
    const uint64_t upTo = recentFrames[sameBlock];
    for (uint32_t i = 0; i < recentLatenessCount; ++i) {
        if (recentFrames[i] <= upTo) {
            recentLateness[i] -= caughtUp;
        }
    }
}

void GpsSyncedSoundcardOutput::notePaced(double lateness) {
    pacedLateness[pacedNext] = lateness;
    pacedNext = (pacedNext + 1) % kPacedRing;
    pacedCount = std::min(pacedCount + 1, kPacedRing);
    pacedSincePulse = std::min(pacedSincePulse + 1, kPacedRing);
    framesSinceNotedPace = 0;
}

double GpsSyncedSoundcardOutput::latenessRiseSincePulse() {
    // A card that lost frames at some callback leaves that one and every later one as much later than the
    // least of those before it, less what the least of those before woke up late by, which is next to
    // nothing among a few periods. A late wake-up raises one callback and leaves the least of those after
    // it as it was. (Measured against the latest of the recent callbacks, a loss of 2 ms after callbacks
    // that had woken up 1 ms late showed as a step of 1 ms: the next pulse's interval left its band and the
    // lock went, the marks 366 frames off.)
    const uint32_t n = std::min(pacedCount, pacedSincePulse + kRiseBaseCallbacks);
    if (n < 2) {
        return 0.0;
    }
    const uint32_t oldest = (pacedNext + kPacedRing - n) % kPacedRing;
    double least = std::numeric_limits<double>::infinity();
    for (uint32_t i = 0; i < n; ++i) {
        pacedLeastBefore[i] = least;
        least = std::min(least, pacedLateness[(oldest + i) % kPacedRing]);
    }
    const uint32_t firstSincePulse = n > pacedSincePulse ? n - pacedSincePulse : 1;
    double rise = 0.0;
    double leastSince = std::numeric_limits<double>::infinity();
    for (uint32_t i = n; i-- > firstSincePulse;) {
        leastSince = std::min(leastSince, pacedLateness[(oldest + i) % kPacedRing]);
        rise = std::max(rise, leastSince - pacedLeastBefore[i]);
    }
    return rise;
}

double GpsSyncedSoundcardOutput::caughtUpSinceGap() const {
    // A server that runs the cycles it missed one after the other, each quicker than a block of the card
    // takes, hands over no callback at the card's pace until it has caught up: measured by those alone, a
    // pulse in those cycles finds none of it taken back, and where all but a few ms of the gap were caught
    // up its whole length counts one interval too many. The other callbacks show as much taken back, less
    // the period they may come early by within it.
    const double paced = latenessAtGap - leastLatenessSinceGap;
    if (periodFrames == 0) {
        return paced;
    }
    const double period =
        static_cast<double>(periodFrames) / std::max(static_cast<double>(soundcardStream->sampleRate), 1.0);
    return std::max(paced, latenessAtGap - leastAnyLatenessSinceGap - period);
}

void GpsSyncedSoundcardOutput::reportLock(const GpsSyncStatus& shown) {
    if (shown.lockState == 1) {
        if (noLockReported) {
            postNotificationText(config->notifications, kNotifyIdGpsLock, kNotificationKindInfo, kNotifyIdGpsLock,
                                 "Acquired GPS lock");
            config->logger().log(1, kInfo, "Acquired GPS lock");
            noLockReported = false;
        }
        return;
    }
    // Posted at every pass: an unchanged text keeps the date it was first reported with (and a dismissal),
    // a changed one takes its place.
    char text[256];
    describeNoLock(shown, text);
    postNotificationText(config->notifications, kNotifyIdGpsLock, kNotificationKindWarning, kNotifyIdGpsLock, text);
    if (!noLockReported) {
        config->logger().log(1, kWarning, "{}", static_cast<const char*>(text));
    }
    noLockReported = true;
}

void GpsSyncedSoundcardOutput::publishStatus() {
    uint32_t words[kStatusWords];
    std::memcpy(words, &lockStatus, sizeof(words));
    const uint32_t sequence = statusSequence.load(std::memory_order_relaxed);
    // Odd while written; release stores of the words let a reader that sees a new word see the odd
    // sequence too.
    statusSequence.store(sequence + 1, std::memory_order_relaxed);
    for (int i = 0; i < kStatusWords; ++i) {
        statusWords[i].store(words[i], std::memory_order_release);
    }
    statusSequence.store(sequence + 2, std::memory_order_release);
}

GpsSyncStatus GpsSyncedSoundcardOutput::publishedStatus() const {
    uint32_t words[kStatusWords];
    for (;;) {
        const uint32_t before = statusSequence.load(std::memory_order_acquire);
        for (int i = 0; i < kStatusWords; ++i) {
            words[i] = statusWords[i].load(std::memory_order_acquire);
        }
        if ((before & 1U) == 0 && statusSequence.load(std::memory_order_relaxed) == before) {
            break;
        }
    }
    GpsSyncStatus status;
    std::memcpy(&status, words, sizeof(words));
    return status;
}

void GpsSyncedSoundcardOutput::housekeeping() {
    speedController.notices.postPending(config->notifications);
    // Whether or not a callback ran since the last pass (the card may be lost), the lock is reported from
    // the record the readouts show, with the stream's part as the stream is now, and the NMEA part as the
    // reader finds it: sentences that arrive are NMEA data whether or not pulses come to be named by them.
    GpsSyncStatus shown = withStreamOfNow(*config, publishedStatus());
    shown.nmeaOk = nmeaReader.timeArriving();
    shown.nmeaTimeOfDay = nmeaReader.latestTimeOfDay.load(std::memory_order_relaxed);
    reportLock(shown);
    shown.leastDelaySeconds = reportLeastDelay(shown);
    if (const auto status = config->getStatus()) {
        status->storeStatusSnapshot(shown);
    }
}

// ---------------------------------------------------------------------------------------------------
// Input: loop-back measurement and second-pulse detector

void GpsSyncedSoundcardOutput::processInput(const float* input, uint32_t frames) {
    const int channels = std::max(soundcardStream->outputChannels, 1);
    const int loopbackChannel = config->settings.loopbackChannel[0].load(std::memory_order_relaxed);
    if (channels >= 2 && loopbackChannel >= 0 && loopbackChannel < channels) {
        processLoopback(input, frames, channels, loopbackChannel);
    } else {
        loopbackAgreementCount = 0;
        loopbackDelaySmoothed = 0.0;
        loopbackDelaySamples = 0.0;
    }
    const int pulseChannel =
        std::clamp(config->settings.gpsPulseChannel.load(std::memory_order_relaxed), 0, channels - 1);
    const uint32_t halfRate = soundcardStream->sampleRate / 2;
    if (pulseRingBroken && frames > 0) {
        // What came before the gap is no history of what comes after: the first sample after it stands
        // for both, so that the step between them is not taken for a pulse's edge.
        pulseRingBroken = false;
        std::fill(std::begin(pulseRing), std::end(pulseRing), input[static_cast<size_t>(pulseChannel)]);
        // Located there, the pulse would be placed at the return, up to its width after its edge.
        pulseHighAtReturn = true;
    }
    // The sample the detector judges is the one 15 frames before the newest in its ring.
    constexpr uint32_t kJudgedLag = 15;
    bool silent = true;
    for (uint32_t i = 0; i < frames; ++i) {
        const float s = input[static_cast<size_t>(i) * static_cast<size_t>(channels) + static_cast<size_t>(pulseChannel)];
        silent = silent && s == 0.0f;
        pulseRing[pulseRingIndex] = s;
        pulseRingIndex = (pulseRingIndex + 1) & 31;
        const float c = pulseRing[(pulseRingIndex + 16) & 31];
        pulseEnvelope = std::max(pulseEnvelope * pulseEnvelopeDecay, std::fabs(c));
        ++samplesSincePulse;
        const bool high = pulseEnvelope >= 0.001f && c > 0.0f && std::fabs(c) > 0.5f * pulseEnvelope;
        if (pulseHighAtReturn) {
            pulseHighAtReturn = high;
        } else if (high && (samplesSincePulse > halfRate || lastPulseMadeUp)) {
            if (i == kJudgedLag && pulseBlockSilent && gapSincePulse) {
                // High from the block's first sample on, after a block of nothing but zeros since a gap of
                // the card: an edge rises through samples between, and an input that the card had is not
                // zero throughout. The card gave silence for capture it did not have (its first period
                // after the gap), and the pulse rose in it or before: this is where the card's input came
                // back, up to the pulse's width after its edge. (Taken for the edge within the doubt that the
                // first callbacks after a gap leave, it told the loss 2,000 to 7,300 frames short, and the marks
                // played that late until the next pulse moved them, or the pulses were not steady for eight
                // seconds.)
                config->logger().log(1, kDebug,
                                     "The pulse input is high from the first sample of a block after a silent one: "
                                     "no edge, the detector waits for the input to fall");
                pulseHighAtReturn = true;
            } else {
                locatePulse(i);
            }
        }
        lockStatus.pulseLevelOk = pulseEnvelope >= 0.001f;
        if (!lockStatus.pulseLevelOk) {
            loseIntervals();
            pulseIntervalAverage.skipCount = 1;
        }
    }
    if (frames > 0) {
        pulseBlockSilent = silent;
    }
}

void GpsSyncedSoundcardOutput::loseIntervals() {
    lockStatus.pulsesOk = false;
    lockStatus.pulsesMatchNmea = false;
    for (auto& entry : pulseIntervals) {
        entry = PulseIntervalEntry{0.0, true};
    }
}

void GpsSyncedSoundcardOutput::locatePulse(uint32_t i) {
    const FftRealSpec* forward = fftSpecByOrder[5];
    const FftRealSpec* inverse = fftSpecByOrder[9];
    float height = 0.0f;
    for (int k = 0; k < 32; ++k) {
        const float s = pulseRing[(pulseRingIndex + k) & 31];
        height = std::max(height, s);
        pulseInterpolation[k] = s * pulseWindow[k];
    }
    std::fill(pulseInterpolation + 32, pulseInterpolation + 514, 0.0f);
    double t = -1.0;
    if (forward != nullptr && inverse != nullptr) {
        fftForwardRealToCcsInPlace(pulseInterpolation, forward, fftWorkBuffer);
        fftInverseCcsToRealInPlace(pulseInterpolation, inverse, fftWorkBuffer);
        // The interpolated samples are the windowed edge, so the edge crosses half the pulse's height where
        // they cross half the height times the window. (Half of their own maximum lies lower on the edge,
        // and earlier: by half a sample for an edge 8 samples long, by more for slower ones.) The search
        // starts where the window has grown enough for the interpolation's ripple not to cross it.
        t = 0.0;
        for (int u = kPulseSearchStart; u < 512; ++u) {
            const float f = pulseInterpolation[u - 1] - height * pulseHalfHeight[u - 1];
            const float g = pulseInterpolation[u] - height * pulseHalfHeight[u];
            if (g > 0.0f && f < 0.0f) {
                t = static_cast<double>(static_cast<float>(u - 1) + -f / (g - f)) * 0.0625;
                break;
            }
        }
    }
    if (t < 0.0) {
        config->logger().log(1, kWarning, "Failed to find pulse peak");
        loseIntervals();
        return;
    }
    // Window position 0 holds the sample 31 frames before sample i.
    const double whole = std::floor(t);
    const uint64_t position = framesPlayed + i - 31 + static_cast<uint64_t>(whole);
    addPulse(position, t - whole, false);
}

void GpsSyncedSoundcardOutput::processLoopback(const float* input, uint32_t frames, int channels, int channel) {
    const int32_t before = loopbackRingIndex;
    const float rate = static_cast<float>(soundcardStream->sampleRate);
    const FftRealSpec* order7 = fftSpecByOrder[7];
    const FftRealSpec* order12 = fftSpecByOrder[12];
    float best = -1.0f;
    int32_t burstBlock = -1;
    for (uint32_t i = 0; i < frames; ++i) {
        loopbackRing[loopbackRingIndex] = input[static_cast<size_t>(i) * static_cast<size_t>(channels) + static_cast<size_t>(channel)];
        loopbackRingIndex = (loopbackRingIndex + 1) & (kLoopbackRingSize - 1);
        referenceInputPosition = (referenceInputPosition + 1) & (kReferenceLength - 1);
        if ((loopbackRingIndex & 127) == 0 && order7 != nullptr) {
            const int32_t first = (loopbackRingIndex - 128) & (kLoopbackRingSize - 1);
            fftForwardRealToCcs(loopbackRing + first, loopbackSpectrum, order7, fftWorkBuffer);
            const float re = loopbackSpectrum[32];
            const float im = loopbackSpectrum[33];
            const float m = std::sqrt(re * re + im * im);
            burstPeak = std::max(burstPeak * 0.9999f, m);
            burstAverage = 0.01f * m + 0.99f * burstAverage;
            if (m > 0.5f * burstPeak && m > 12.0f * burstAverage && m >= best) {
                best = m;
                burstBlock = (referenceInputPosition - 128) & (kReferenceLength - 1);
            }
        }
    }
    if (burstBlock >= 0) {
        burstPositions[burstPositionIndex] = burstBlock;
        burstPositionIndex = (burstPositionIndex + 1) & 15;
        const auto [lo, hi] = std::minmax_element(std::begin(burstPositions), std::end(burstPositions));
        if (*lo >= 0 && *hi - *lo <= 128) {
            coarseLoopbackDelay = (*lo + *hi) / 2;
        }
        lockStatus.referenceBurstSeconds = static_cast<float>(burstBlock) / rate;
        lockStatus.secondsSinceReferenceBurst = static_cast<float>(frames) / rate;
    } else {
        lockStatus.secondsSinceReferenceBurst += static_cast<float>(frames) / rate;
    }
    if ((frames < 4096 && loopbackRingIndex >= before) || order12 == nullptr) {
        return;
    }
    fftForwardRealToCcs(loopbackRing, loopbackSpectrum, order12, fftWorkBuffer);
    float offset = 0.0f;
    float previous = 0.0f;
    for (int k = 1; k <= 128; k *= 2) {
        const float re = loopbackSpectrum[2 * k];
        const float im = loopbackSpectrum[2 * k + 1];
        const float phi = std::fabs(re) < 1e-12f ? 0.0f : std::atan(re / im);
        const float d = (phi / kTwoPi) * (4096.0f / static_cast<float>(k));
        if (k > 1) {
            const float threshold = 1024.0f / static_cast<float>(k);
            const float step = 2048.0f / static_cast<float>(k);
            const float diff = (d + offset) - previous;
            if (diff > threshold) {
                offset -= step;
            } else if (diff < -threshold) {
                offset += step;
            }
        }
        previous = d + offset;
    }
    const float e = previous;
    const float f = e + 2048.0f * std::trunc((1024.0f + static_cast<float>(coarseLoopbackDelay) - e) * 0.00048828125f);
    const bool accepted = coarseLoopbackDelay >= 0 && std::fabs(static_cast<float>(coarseLoopbackDelay) - f) <= 128.0f;
    if (accepted) {
        loopbackDelaySmoothed = 0.99 * loopbackDelaySmoothed + 0.01 * static_cast<double>(f);
    }
    if (accepted && std::fabs(f - static_cast<float>(loopbackDelaySmoothed)) < rate / 500000.0f) {
        ++loopbackAgreementCount;
        if (loopbackAgreementCount >= 256) {
            const double p = loopbackDelaySamples == 0.0 ? static_cast<double>(f) : loopbackDelaySamples;
            loopbackDelaySamples = 0.01 * static_cast<double>(f) + 0.99 * p;
            lockStatus.loopbackDelayLock = true;
            lockStatus.loopbackDelaySeconds = static_cast<float>(loopbackDelaySamples / static_cast<double>(rate));
        } else {
            lockStatus.loopbackDelayLock = false;
        }
    } else {
        loopbackAgreementCount = 0;
        lockStatus.loopbackDelayLock = false;
    }
}

// ---------------------------------------------------------------------------------------------------
// Pulse and NMEA matcher

void GpsSyncedSoundcardOutput::noteNmeaStamp(uint64_t blockEnd) {
    currentBlockEnd = blockEnd;
    const uint32_t latest = nmeaReader.latestTimeOfDay.load();
    if (!stampNoted || latest != stampTimeOfDay) {
        stampNoted = true;
        stampTimeOfDay = latest;
        stampSeenAt = blockEnd;
    }
}

void GpsSyncedSoundcardOutput::noteMarkArrival(uint64_t blockEnd, uint32_t frames) {
    if (streamGpsMarks == nullptr) {
        return;
    }
    const uint32_t stored = streamGpsMarks->storedCount();
    if (stored == marksStoredSeen) {
        return;
    }
    marksStoredSeen = stored;
    const uint32_t second = streamGpsMarks->latestMarkSecond();
    const NamedPulse* pulse = nullptr;
    for (const NamedPulse& p : namedPulses) {
        pulse = p.valid && p.timeOfDay == second && p.position <= blockEnd ? &p : pulse;
    }
    if (pulse == nullptr) {
        return;  // its pulse not yet seen, or long gone: nothing to measure by
    }
    // Counted to the start of the block that first saw it: a mark seen there still sets the speed for a
    // target in that block, which is what the lock asks of it.
    markLateFrames[lateMarkNext] = static_cast<double>(blockEnd - frames) - static_cast<double>(pulse->position);
    lateMarkNext = (lateMarkNext + 1) % kLateMarks;
    lateMarkCount = std::min(lateMarkCount + 1, kLateMarks);
    const double late = *std::max_element(markLateFrames, markLateFrames + lateMarkCount);
    const double r = pulseIntervalAverage.mean() > 0.0 ? pulseIntervalAverage.mean()
                                                       : static_cast<double>(soundcardStream->sampleRate);
    // The reader takes the stream a card's period at a time (several callbacks one right after the other on
    // a sound server), so the output buffer must hold at least that much. That and the marks' lateness are
    // two bounds, not one sum: their sum named 0.109 s where 0.086 s locked and held. Played earlier by the
    // I/O loopback delay, the stream is needed that much sooner.
    const double taken = static_cast<double>(std::max<uint64_t>(periodFrames, frames));
    cardTakesSeconds.store(static_cast<float>(taken / r), std::memory_order_relaxed);
    lockStatus.markLateSeconds = static_cast<float>(std::max(late, 0.0) / r);
    lockStatus.leastDelaySeconds = static_cast<float>((std::max(late, taken) + loopbackDelaySamples) / r);
}

float GpsSyncedSoundcardOutput::reportLeastDelay(const GpsSyncStatus& shown) {
    const float delay = delayInUse(*config);
    if (!delayBelowLeast(shown, delay)) {
        belowLeastReported = false;
        leastDelayTold = 0.0f;
        return shown.leastDelaySeconds;
    }
    // The figure the log named stays the one the page shows while the Delay stays below it, unless the marks
    // have since asked for more: then that is named too. (The log named 0.085 s while the page showed 0.105
    // to 0.119 s.) A figure that falls again keeps the larger: the marks have needed that much. Each figure
    // is written as it is named: held back as a repeat of the line before, the page showed the new one for
    // up to 10 s while the log's latest line still named the figure that no longer locks.
    const float figure = std::round(shown.leastDelaySeconds * 1000.0f) / 1000.0f;
    if (belowLeastReported && figure <= leastDelayTold) {
        return leastDelayTold;
    }
    belowLeastReported = true;
    leastDelayTold = std::max(figure, shown.leastDelaySeconds);
    config->logger().logEvent(
        1, kWarning,
        "No GPS lock at a Delay of {:.3f} s: the lowest that locks with the stream and the card as they are is "
        "{:.3f} s (the stream's marks come {:.3f} s after their pulses, the card takes {:.3f} s at a time, I/O "
        "loopback delay {:.3f} s)",
        delay, leastDelayTold, shown.markLateSeconds, cardTakesSeconds.load(std::memory_order_relaxed),
        shown.loopbackDelaySeconds);
    return leastDelayTold;
}

void GpsSyncedSoundcardOutput::predictionStandsForItsPulse() {
    predictionPending = false;
    // The made-up pulse took its second.
    expectedTimeOfDay = (predictedTimeOfDay + 1) % kSecondsPerDay;
    const double whole = std::floor(predictedPosition);
    previousPulsePosition = static_cast<uint64_t>(whole);
    previousPulseFraction = predictedPosition - whole;
}

void GpsSyncedSoundcardOutput::predictionLost(bool realPulseElsewhere) {
    predictionStandsForItsPulse();
    lastPulseMadeUp = true;
    // One pulse missed (a receiver's pulse that fell into a loss of the card too short to show as a gap, a
    // loose contact): the made-up pulse stood in on the steady intervals, and the next real pulse is
    // measured from it. Taken for the pulses lost, the lock and the aligned fill went for eight pulses, and
    // a card gap in those seconds was ridden out the stream-clocked way, thousands of frames off GPS time.
    // Two in a row, or a real pulse elsewhere, and the pulses are not to be trusted.
    if (realPulseElsewhere || ++pulsesMissedInARow > 1) {
        loseIntervals();
        lockStatus.pulsesReliable = false;
    }
    GpsPulse& slot = pulseQueue[predictedSlot];
    if (realPulseElsewhere && slot.valid && slot.madeUp && slot.position == previousPulsePosition) {
        slot = GpsPulse{};
    }
}

void GpsSyncedSoundcardOutput::addPulse(uint64_t position, double fraction, bool madeUp) {
    const uint32_t n = soundcardStream->sampleRate;
    if (madeUp) {
        // It stands in for the next pulse, named as that pulse will be; the flags and the intervals wait
        // for that pulse. (Cleared here, they would keep the aligned fill from playing the second until
        // the pulse came, and the pulse that took the made-up one's place would leave them cleared: with
        // a delay below a second the queue runs empty every second, and the output never locked.)
        if (predictionPending) {
            predictionLost(false);
        }
        predictedSlot = pulseQueueWrite;
        predictedPosition = static_cast<double>(position) + fraction;
        predictedTimeOfDay = expectedTimeOfDay;
        predictionPending = true;
        pulseQueue[pulseQueueWrite] = GpsPulse{position, fraction, expectedTimeOfDay, true, true};
        pulseQueueWrite = (pulseQueueWrite + 1) % kPulseQueueSize;
        // The detector stays blocked for half a second after the last real pulse: made up just after that
        // pulse played (a short delay), this one must not let the detector take that pulse again.
        return;
    }
    const double r = pulseIntervalAverage.mean() > 0.0 ? pulseIntervalAverage.mean() : static_cast<double>(n);
    // The pulse intervals since the last real pulse. After a gap of the card: the frames since it plus the
    // frames the gap lost, which are no more than the gap measured on the steady clock (less what the
    // callbacks took back of their lateness since). A sound server that ran missed cycles one after the
    // other lost less than that, which the steady clock does not see at once: the most intervals whose loss
    // stays within the gap (and its measure's error) are the ones that passed, as long as that server
    // caught up less than an interval. (The frames alone would read a loss of half a second or more as
    // frames played twice, and whole seconds as none.)
    const auto intervalsSince = [&](double previous) {
        const double raw = static_cast<double>(position) + fraction - previous;
        if (!gapSincePulse) {
            return std::round(raw / r);
        }
        const double lost = gapSecondsSincePulse - caughtUpSeconds - caughtUpSinceGap();
        return std::max(1.0, std::floor((raw + (std::max(lost, 0.0) + kGapMeasureSlackSeconds) * r) / r));
    };
    if (!madeUp && gapSincePulse && position >= gapReturnFrame &&
        position - gapReturnFrame < static_cast<uint64_t>(kRiseAfterReturnSeconds * static_cast<double>(n))) {
        // Just after the card's return it lost no more than the steady clock measured (less what the server
        // caught up), and hardly less: a rise there that finds much less lost lies that much later than the
        // pulse's edge. The pulse rose while the card was away, or in a block whose input the card did not
        // have (silence on the pulse input, then the pulse already high): taken for its edge, the loss was
        // told short by as much, and every mark played 31 to 88 ms late until the pulses were steady again.
        // Where no callback has come at the card's pace since the gap, what the server caught up may still be
        // hidden by a period. (Later on, a pulse's edge tells what the card lost, also frames played twice.)
        const double previous = static_cast<double>(previousPulsePosition) + previousPulseFraction;
        const double found = intervalsSince(previous) * r - (static_cast<double>(position) + fraction - previous);
        const double measured = std::max(gapSecondsSincePulse - caughtUpSeconds - caughtUpSinceGap(), 0.0) * r;
        const double doubt = cardPaceSinceGap ? 0.0 : static_cast<double>(periodFrames);
        // However the first callbacks after the gap came, a card that was away lost frames and played none
        // twice: a rise that finds more played twice than the pulses' own error lies after the edge. (The
        // period in doubt let a rise pass that the block after a silent first one began with, the pulse
        // high 1,000 to 3,000 frames after its edge: that many frames were found played twice for a stall
        // that only lost time, and the pulses were not steady for eight seconds.)
        if (measured - found > kRiseAfterGapSlackSeconds * r + doubt || found < -kRiseAfterGapTwiceSeconds * r) {
            config->logger().log(1, kDebug,
                                 "A rise on the pulse input {:.0f} frames after the steady clock puts the pulse is "
                                 "no edge: the detector waits for the input to fall",
                                 measured - found);
            pulseHighAtReturn = true;
            return;
        }
    }
    bool confirms = false;
    if (predictionPending) {
        const double apart = std::fabs(static_cast<double>(position) + fraction - predictedPosition);
        confirms = gapSincePulse
                       ? intervalsSince(static_cast<double>(previousPulsePosition) + previousPulseFraction) <= 1.0
                       : apart <= static_cast<double>(n / 2);
        if (!confirms && gapSincePulse) {
            // Its pulse fell into the frames the card lost: it stands for that pulse.
            predictionStandsForItsPulse();
        } else if (!confirms) {
            predictionLost(true);
        }
    }
    // The pulses the card's gap hid: how many, and the pulse one interval before the first of them.
    uint32_t hiddenPulses = 0;
    double beforeHidden = 0.0;
    if (gapSincePulse) {
        // The pulse says how long the card's gap was: the pulses the gap hid lie a whole number of
        // intervals before it. What the steady clock got wrong moves the time line once more.
        const double previous = static_cast<double>(previousPulsePosition) + previousPulseFraction;
        const double raw = static_cast<double>(position) + fraction - previous;
        const double intervals = intervalsSince(previous);
        const double off = raw - intervals * r;
        // A pulse in the card's first periods after the gap, before any callback at the card's pace, finds
        // the frames lost up to its own: a server that ran late on its old pace (a JACK dummy server's first
        // cycle after a stall, and a cycle it ran right after that one) loses the time after those cycles,
        // which only the callbacks after them show. The gap stays open for the next pulse, less what this one
        // took up. (Closed, the rest of a stall of 60 ms, 4 ms, came with no gap at the next pulse: its
        // interval left the band, the lock went for eight pulses and the marks stood 717 frames off. So did
        // some 510 frames lost after the cycle run right after the late one, whose first callback the late
        // one's callbacks had held up by a few ms, taken for one at the card's pace: the marks that late for 9 s.
        // And so did 981 frames lost after a cycle that came a period after the gap's own period, both as late
        // and both on the pace before: a span from the gap's period is no sign of the card's pace.)
        const bool lossInDoubt = !cardPaceAfterGapCallback;
        gapSincePulse = lossInDoubt;
        gapSecondsSincePulse = lossInDoubt ? gapSecondsSincePulse - caughtUpSeconds + std::min(off, 0.0) / r : 0.0;
        caughtUpSeconds = 0.0;
        if (intervals >= 1.0) {
            const int64_t shift = -std::llround(off);
            if (shift != 0) {
                const bool aligned = alignedPlaying;
                double placed = 0.0;
                const double skipped = moveTimeline(shift, &placed);
                position += static_cast<uint64_t>(shift);
                if (aligned) {
                    const double skippedSeconds = skipped / static_cast<double>(std::max(player->bufferSampleRate(), 1));
                    const char* const placedText =
                        placed != 0.0 ? ", the reader placed anew by the buffer meanwhile taken back" : "";
                    tellSkip(config->logger(), skippedSeconds, kGapPulseLine, std::llabs(shift),
                             shift > 0 ? "lost" : "played twice", skipped, skippedSeconds, placedText);
                }
            }
            if (intervals > 1.0) {
                const auto hidden = static_cast<uint32_t>(intervals - 1.0);
                hiddenPulses = hidden;
                beforeHidden = previous;
                if (!confirms) {
                    expectedTimeOfDay = (expectedTimeOfDay + hidden) % kSecondsPerDay;
                }
                const double shifted = previous + (intervals - 1.0) * r;
                const double whole = std::floor(shifted);
                previousPulsePosition = static_cast<uint64_t>(whole);
                previousPulseFraction = shifted - whole;
            }
        }
    } else {
        // A card that lost a few ms (a sound server kept from its CPU) came back with every pulse after
        // that many frames early: left as they are, its interval leaves the pulses' band, the lock goes for
        // eight pulses and the output plays that late until the speed control has closed it. The pulse
        // tells the frames lost, where the callbacks showed a loss of about as much: a step of their
        // lateness, or a rise of all of them since some callback by half of it or more. Less than a few
        // frames is the pulse's own error and the clocks' drift, which the speed control takes up.
        const double raw =
            static_cast<double>(position) + fraction - static_cast<double>(previousPulsePosition) - previousPulseFraction;
        const double lost = std::round(raw / r) * r - raw;
        const double rise = lost >= kSmallGapLeastFrames ? latenessRiseSincePulse() : 0.0;
        const bool stepped =
            smallGapSecondsSincePulse > 0.0 && lost <= (smallGapSecondsSincePulse + kSmallGapSlackSeconds) * r;
        const bool risen = rise * r >= 0.5 * lost && lost <= (rise + kSmallGapSlackSeconds) * r;
        if (lost >= kSmallGapLeastFrames && (stepped || risen)) {
            const int64_t shift = std::llround(lost);
            const bool aligned = alignedPlaying;
            const double skipped = moveTimeline(shift);
            position += static_cast<uint64_t>(shift);
            if (aligned) {
                config->logger().log(1, kDebug,
                                     "The first GPS pulse after a short gap of the sound card finds {} frames lost: "
                                     "{:.0f} samples of the stream passed over",
                                     shift, skipped);
            }
        }
    }
    smallGapSecondsSincePulse = 0.0;
    pacedSincePulse = 0;
    if (confirms) {
        config->logger().log(1, kDebug, "Replacing previous pulse position (sample since fake pulse {})",
                             samplesSincePulse);
    }
    samplesSincePulse = 0;
    const uint32_t latest = nmeaReader.latestTimeOfDay.load();
    // Whether the NMEA time moved on since the last pulse: only then does it name this one.
    const bool nmeaMoved = latest != lockStatus.timeOfDayAtPulse;
    lockStatus.timeOfDayAtPulse = latest;
    timeOfDayAtLastPulse = latest;
    const uint32_t expected = expectedTimeOfDay;
    uint32_t timeOfDay = expected;
    if (nmeaMoved && (latest + 1) % kSecondsPerDay != expected) {
        // A stamp missing from the reader's ring counts as outdated. One that a callback has not seen
        // before this block arrived during it: its age is 0.
        double age = std::numeric_limits<double>::infinity();
        for (int k = 0; k < 4; ++k) {
            const int slot = (nmeaReader.timeStampReadIndex + k) & 3;
            NmeaTimeStamp& stamp = nmeaReader.timeStamps[static_cast<size_t>(slot)];
            if (stamp.timeOfDay.load(std::memory_order_acquire) == latest) {
                stamp.valid.store(false, std::memory_order_relaxed);
                nmeaReader.timeStampReadIndex = slot;
                const bool seenBefore = stampNoted && stampTimeOfDay == latest && currentBlockEnd >= stampSeenAt;
                if (seenBefore) {
                    age = static_cast<double>(currentBlockEnd - stampSeenAt) / static_cast<double>(std::max(n, 1u));
                } else {
                    age = 0.0;
                }
                break;
            }
        }
        if (age >= 0.2) {
            timeOfDay = (latest + 1) % kSecondsPerDay;
            config->logger().log(1, kWarning, "Synced-to NMEA stamp is outdated - moving from {} to {}", expected,
                                 timeOfDay);
        } else {
            timeOfDay = latest;
            if (expected != latest) {
                config->logger().log(1, kWarning, "NMEA stamp out of sync - moving from {} to {}", expected, latest);
            }
        }
    }
    expectedTimeOfDay = (timeOfDay + 1) % kSecondsPerDay;
    if (confirms) {
        // The pulse takes the made-up one's place, in the queue or as the last played pulse.
        predictionPending = false;
        const auto predicted = static_cast<uint64_t>(std::floor(predictedPosition));
        GpsPulse& slot = pulseQueue[predictedSlot];
        GpsPulse* stood = slot.valid && slot.madeUp && slot.position == predicted ? &slot
                          : lastPlayedPulse.valid && lastPlayedPulse.madeUp && lastPlayedPulse.position == predicted
                              ? &lastPlayedPulse
                              : nullptr;
        if (stood != nullptr) {
            *stood = GpsPulse{position, fraction, timeOfDay, true, false};
            pulseReplacedMadeUp = stood == &slot;
        }
    } else {
        queueHiddenPulses(beforeHidden, hiddenPulses, r, timeOfDay);
        pulseQueue[pulseQueueWrite] = GpsPulse{position, fraction, timeOfDay, true, false};
        pulseQueueWrite = (pulseQueueWrite + 1) % kPulseQueueSize;
    }
    const double interval = static_cast<double>(position) + fraction - static_cast<double>(previousPulsePosition) -
                            previousPulseFraction;
    pulseIntervals[pulseIntervalIndex] = PulseIntervalEntry{interval, false};
    pulseIntervalIndex = (pulseIntervalIndex + 1) % 8;
    const double nominal = static_cast<double>(n);
    const double low = nominal - nominal * kNominalLimit;
    const double high = nominal + nominal * kNominalLimit;
    const bool steady = std::all_of(std::begin(pulseIntervals), std::end(pulseIntervals), [&](const PulseIntervalEntry& e) {
        return low <= e.interval && e.interval <= high;
    });
    lockStatus.pulsesOk = true;
    lockStatus.pulsesMatchNmea = lockStatus.pulsesMatchNmea || nmeaMoved;
    lockStatus.pulsesReliable = steady;
    lockStatus.pulseInterval = static_cast<float>(interval);
    // An interval from a made-up pulse is the average itself plus the pulse's error: no measure of the card.
    if (lockStatus.pulsesReliable && !lastPulseMadeUp && std::fabs(interval - medianInterval()) <= kIntervalAgreementFrames) {
        pulseIntervalAverage.update(interval);
    }
    pulsesMissedInARow = 0;
    lastPulseMadeUp = false;
    previousPulsePosition = position;
    previousPulseFraction = fraction;
    namedPulses[namedPulseNext] = NamedPulse{position, timeOfDay, true};
    namedPulseNext = (namedPulseNext + 1) % kNamedPulses;
}

double GpsSyncedSoundcardOutput::medianInterval() const {
    constexpr size_t n = std::extent_v<decltype(pulseIntervals)>;
    double sorted[n];
    for (size_t k = 0; k < n; ++k) {
        sorted[k] = pulseIntervals[k].interval;
    }
    std::sort(sorted, sorted + n);
    return 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
}

// ---------------------------------------------------------------------------------------------------
// Time line

double GpsSyncedSoundcardOutput::framesToTarget() const {
    const double delay = static_cast<double>(config->settings.outputDelaySeconds.load(std::memory_order_relaxed));
    return pulseIntervalAverage.mean() * (delay + static_cast<double>(gpsDelayInUse)) - loopbackDelaySamples;
}

void GpsSyncedSoundcardOutput::queueHiddenPulses(double previous, uint32_t hidden, double r, uint32_t timeOfDay) {
    // Each second's mark is judged by its own pulse. With only the pulse after the gap queued, the time line
    // had no pulse for the seconds whose pulses the gap hid: their marks played at their places, but none was
    // judged, the fill went without a mark for more than two seconds (with a delay above two) and played
    // off GPS time until it had marks for two seconds again, "being aligned" for 3 s at a delay of 3.
    const double target = framesToTarget();
    for (uint32_t j = 1; j <= hidden; ++j) {
        const double at = previous + static_cast<double>(j) * r;
        const uint32_t queued = (pulseQueueWrite + kPulseQueueSize - pulseQueueRead) % kPulseQueueSize;
        // A mark is judged ahead of its sample, and the pulses queued before this one whose samples the gap
        // passed over are retired one a callback first: taken with its sample due within a few callbacks,
        // the mark's sample had passed, and the speed chosen for it left the lock's band. Room is left for
        // the pulse after the gap (a full queue would read as an empty one).
        if (at + target < static_cast<double>(framesPlayed) + kHiddenPulseLeastAheadSeconds * r ||
            queued + 2 >= kPulseQueueSize) {
            continue;
        }
        const double whole = std::floor(at);
        const uint32_t name = (timeOfDay + kSecondsPerDay - (hidden + 1 - j)) % kSecondsPerDay;
        pulseQueue[pulseQueueWrite] = GpsPulse{static_cast<uint64_t>(whole), at - whole, name, true, true};
        pulseQueueWrite = (pulseQueueWrite + 1) % kPulseQueueSize;
    }
}

void GpsSyncedSoundcardOutput::processTimeline(float* out, uint32_t frames) {
    // The input of this block has been searched: a pulse that has not come within half a second of the
    // made-up one does not come.
    // After a gap of the card it may have been due in the frames the card lost, which the next real pulse
    // tells: no pulse missed by the receiver, it stands for its pulse meanwhile, and the next one is made up
    // from it. (Left pending, it let no pulse be made up for the seconds after it: where a second gap hid
    // the next pulse too, the output had no pulse to play by, left GPS time for the stream-clocked fill and
    // found the pulses not steady for eight seconds.)
    if (predictionPending &&
        static_cast<double>(framesPlayed + frames) > predictedPosition + static_cast<double>(soundcardStream->sampleRate / 2)) {
        if (gapSincePulse) {
            predictionStandsForItsPulse();
        } else {
            predictionLost(false);
        }
    }
    GpsPulse current = pulseQueue[pulseQueueRead];
    if (!current.valid) {
        const double r = pulseIntervalAverage.mean();
        const bool anyValid = std::any_of(std::begin(pulseQueue), std::end(pulseQueue), [](const GpsPulse& p) { return p.valid; });
        if (!anyValid && !predictionPending && r > 0.0 && lastPlayedPulse.valid) {
            const double v = lastPlayedPulse.fraction + r;
            uint64_t position = lastPlayedPulse.position;
            double fraction = v;
            if (v >= 1.0) {
                const auto whole = static_cast<uint64_t>(v);
                position += whole;
                fraction = v - static_cast<double>(whole);
            }
            addPulse(position, fraction, true);
            current = pulseQueue[pulseQueueRead];
            config->logger().log(1, kDebug, "Made up a pulse");
        }
        // Nothing stands in for the pulse: there is none to play by. (A made-up pulse, played or not,
        // stands in while its pulse may still come.)
        if (!current.valid && !predictionPending) {
            lockStatus.pulsesOk = false;
            lockStatus.pulsesMatchNmea = false;
            lockStatus.lockState = 0;
        }
    }
    const double target = framesToTarget();
    double whole = 0.0;
    const double part = std::modf(target, &whole);
    const uint64_t p = current.position + static_cast<uint64_t>(static_cast<int64_t>(whole));
    const double offset = ((current.fraction + part) + static_cast<double>(p)) - static_cast<double>(framesPlayed);
    alignedPlaying = fillGpsAligned(out, frames, current.timeOfDay, offset);
    player->keepReaderOnTimeLine(alignedPlaying);
    if (!alignedPlaying) {
        fillSpeedControlled(out, frames);
    }
    const auto stride = static_cast<uint32_t>(std::max(soundcardStream->outputChannels, 1));
    if (stride >= 2) {
        for (uint32_t i = frames; i-- > 0;) {
            out[stride * i + 1] = out[i];
            out[stride * i] = out[i];
        }
    }
    if (stride >= 2 && config->settings.loopbackChannel[1].load(std::memory_order_relaxed) >= 0) {
        for (uint32_t i = 0; i < frames; ++i) {
            out[stride * i + 1] = referenceSignal[referenceOutputPosition];
            referenceOutputPosition = (referenceOutputPosition + 1) & (kReferenceLength - 1);
        }
    }
    // An empty slot with nothing queued stays current: passing it would put the read index ahead of the
    // write index, and the next pulse would wait for it to come round the whole queue. A pulse whose frame
    // passed unplayed (in a gap of the card) is still the last whose time came: made-up pulses follow it.
    bool retire = current.valid ? p < framesPlayed : pulseQueueRead != pulseQueueWrite;
    if (current.valid && (p < framesPlayed ||
                          static_cast<double>(p - framesPlayed) + current.fraction < static_cast<double>(frames))) {
        if (alignedPlaying) {
            if (decidedMark.valid && decidedMark.second == current.timeOfDay && nextReadTimestamp >= 0) {
                speedAfterMark(offset - static_cast<double>(frames));
            } else if (framesWithMarks >= 2 * soundcardStream->sampleRate) {
                // The second's mark did not come before its sample was due: the stream arrives too late for
                // the delay. (Not so where the stream has not carried marks for two seconds: the output plays
                // on its own time line then, and shows no lock for want of marks.)
                lockStatus.lockState = 2;
                lockStatus.secondsRemaining = kNoLockEstimate;
            }
        }
        lastPlayedPulse = current;
        retire = true;
    }
    if (retire) {
        pulseQueue[pulseQueueRead] = GpsPulse{};
        pulseQueueRead = (pulseQueueRead + 1) % kPulseQueueSize;
    }
}

// ---------------------------------------------------------------------------------------------------
// Fills

void GpsSyncedSoundcardOutput::readFromPlayer(float* dst, int n) {
    int done = 0;
    bool complete = true;
    int64_t first = -1;
    while (done < n) {
        const int piece = std::min(n - done, MpxSampleSource::kMaxRequest);
        const int64_t stamp = player->getSamples(dst + done, piece);
        if (done == 0) {
            first = stamp;
        } else if (stamp != static_cast<int64_t>(timestampAdd(static_cast<Timestamp>(first), static_cast<uint64_t>(done)))) {
            complete = false;
        }
        complete = complete && stamp >= 0;
        done += piece;
    }
    if (n > 0) {
        lastReadValid = complete;
        nextReadTimestamp = complete ? static_cast<int64_t>(timestampAdd(static_cast<Timestamp>(first), static_cast<uint64_t>(n))) : -1;
    }
    // Also after a read of the aligned fill: the speed-controlled fill that takes over later must not learn
    // its fill from before a placement.
    followReaderPlacements(*player, speedController);
}

void GpsSyncedSoundcardOutput::appendToRing(int n) {
    const uint32_t placements = player->readerPlacements();
    const int64_t expected = nextReadTimestamp;
    readFromPlayer(workBuffer, n);
    markResampler.writeMono(workBuffer, n);
    const bool placed = player->readerPlacements() != placements;
    if (placed && expected >= 0 && nextReadTimestamp >= 0 && n > 0) {
        const Timestamp first = timestampDistance(static_cast<Timestamp>(nextReadTimestamp), static_cast<uint64_t>(n));
        placedJumpSinceGap += static_cast<double>(
            static_cast<int32_t>(static_cast<uint32_t>(timestampDistance(first, static_cast<Timestamp>(expected)))));
    }
    const bool broken = nextReadTimestamp < 0 || placed;
    ringContiguous = broken ? 0 : std::min(ringContiguous + n, Resample<1>::kRingSize - 4 * markResampler.halfLength - 64);
}

double GpsSyncedSoundcardOutput::seatAlignedReader(double newRel) {
    const auto h = static_cast<double>(markResampler.halfLength);
    const double wanted = newRel;
    // Further back than the ring reaches (frames played twice beyond it): the stream there has played and
    // left the buffer. The player stands in for it with pilot, stamped as that stream, and the reader takes
    // its place among those samples: what plays from then on is at its place on GPS time. (Kept at the
    // ring's end, the reader stayed ahead by the rest, and every such loss was told as the ring's length.)
    // The ring reaches back half its size: a reader further behind its write position reads as one ahead
    // of it, and the fill would write a whole ring on over it.
    const double reach = std::min(static_cast<double>(ringContiguous), 0.5 * Resample<1>::kRingSize) - h - 1.0;
    double back = 0.0;
    if (newRel < -reach) {
        back = std::ceil(-newRel) + h + 1.0;
        player->standInForPlayed(static_cast<uint32_t>(std::min(back, 4.0e9)));
        ringContiguous = 0;
        newRel += back;
    }
    const double drop = std::max(0.0, std::floor(newRel - h - 1.0));
    const int k = static_cast<int>(std::max(0.0, std::ceil(newRel + h + 2.0) - drop));
    // Passing over the stream, the reader can meet what the writer overwrote while the card was away, and
    // the buffer then places it anew, one delay behind the writer: counted on by samples from there, the
    // pass-over landed that jump off its place on GPS time (73 ms after a stall of 2 s, the pilot 5 Hz off
    // while the speed control closed it). After a placement the stream's own stamps say what is left;
    // landed beyond its place, the reader goes back by the rest, pilot standing in. At most twice the
    // pass-over is read, however the buffer places its reader.
    const uint32_t placementsBefore = player->readerPlacements();
    const int64_t from = nextReadTimestamp;
    const Timestamp target =
        timestampAdd(static_cast<Timestamp>(std::max<int64_t>(from, 0)), static_cast<uint64_t>(drop));
    double left = drop;
    for (double most = 2.0 * drop; left > 0.0 && most > 0.0;) {
        const int piece = static_cast<int>(std::min(left, static_cast<double>(kWorkBufferSize)));
        readFromPlayer(workBuffer, piece);
        left -= piece;
        most -= piece;
        if (player->readerPlacements() != placementsBefore && from >= 0 && nextReadTimestamp >= 0) {
            left = static_cast<double>(static_cast<int32_t>(static_cast<uint32_t>(
                timestampDistance(target, static_cast<Timestamp>(nextReadTimestamp)))));
        }
    }
    if (left < 0.0) {
        player->standInForPlayed(static_cast<uint32_t>(std::min(-left, 4.0e9)));
        nextReadTimestamp = static_cast<int64_t>(target);
    }
    if (drop > 0.0) {
        ringContiguous = 0;
    }
    const int32_t before = markResampler.writePos;
    for (int left = k; left > 0;) {
        const int piece = std::min(left, kWorkBufferSize);
        appendToRing(piece);
        left -= piece;
    }
    markResampler.readPos = std::fmod(static_cast<double>(before) + newRel - drop + 2.0 * Resample<1>::kRingSize,
                                      static_cast<double>(Resample<1>::kRingSize));
    return back > 0.0 ? wanted : newRel;
}

double GpsSyncedSoundcardOutput::moveTimeline(int64_t frames, double* placedJump) {
    framesPlayed += static_cast<uint64_t>(frames);
    if (frames > 0) {
        samplesSincePulse = static_cast<uint32_t>(std::min<uint64_t>(samplesSincePulse + static_cast<uint64_t>(frames), UINT32_MAX));
    }
    if (!alignedPlaying) {
        return 0.0;
    }
    // The stream the frames held: at the pace of GPS time (the pulses' rate against the stream's), not at
    // the speed of the moment, which also closes what is left of the alignment.
    const double r = pulseIntervalAverage.mean();
    const double perFrame = r > 0.0 ? static_cast<double>(soundcardStream->sampleRate) / r : 1.0;
    return passOverStream(static_cast<double>(frames) * perFrame, placedJump);
}

double GpsSyncedSoundcardOutput::passOverStream(double samples, double* placedJump) {
    // Where the fill's reader is, counted from the next sample the player delivers; a probe read shows
    // where that is now (after a placement from the writer, somewhere else).
    double behind = static_cast<double>(markResampler.writePos) - markResampler.readPos;
    if (behind < 0.0) {
        behind += Resample<1>::kRingSize;
    }
    const int64_t before = nextReadTimestamp;
    const int probe = 2 * markResampler.halfLength + 2;
    appendToRing(probe);
    // Where the buffer placed the reader anew while the card was away (a gap longer than it covers), the
    // stream jumped under the time line: the jump is taken back, and the reader lands where GPS time says.
    const double placed = placedJump != nullptr ? placedJumpSinceGap : 0.0;
    if (placedJump != nullptr) {
        *placedJump = placed;
        placedJumpSinceGap = 0.0;
    }
    const double target = -behind + samples - placed;
    // (After a read that did not deliver whole buffer data the player's place is taken to run on.)
    const double probed = before < 0 || nextReadTimestamp < 0
                              ? static_cast<double>(probe)
                              : static_cast<double>(static_cast<int32_t>(static_cast<uint32_t>(timestampDistance(
                                    static_cast<Timestamp>(nextReadTimestamp), static_cast<Timestamp>(before)))));
    return seatAlignedReader(target - probed) + probed + behind + placed;
}

void GpsSyncedSoundcardOutput::takeUpGap(double gapSeconds) {
    // How many of the card's frames the gap cost is told by the next pulse, exactly: a sound server can
    // run the cycles it missed one after the other when it runs again, and the steady clock then says
    // nothing about the frames.
    if (gapSincePulse) {
        caughtUpSeconds += caughtUpSinceGap();
    } else {
        placedJumpSinceGap = 0.0;
    }
    gapSincePulse = true;
    gapSecondsSincePulse += gapSeconds;
    cardPaceSinceGap = cardPaceAfterGapCallback = false;
    pacesNotedSinceGap = 0;
    gapReturnFrame = framesPlayed;
    latenessAtGap = leastLatenessSinceGap = leastAnyLatenessSinceGap = lastLateness;
    pulseRingBroken = true;
    // The time the card lost passed since the last pulse as well: the next pulse comes that much sooner
    // after it on the card's frames. Counted by the frames alone, a loss of more than half an interval
    // brought that pulse into the half second after the last one in which the detector takes none: it was
    // taken where the detector woke, up to its width after its edge, and the time line moved by half an
    // interval in place of the frames lost. (The ring broken at the gap keeps a pulse that was high across
    // it from being taken again.)
    const double lostFrames = gapSeconds * static_cast<double>(soundcardStream->sampleRate);
    samplesSincePulse = static_cast<uint32_t>(
        std::min(static_cast<double>(samplesSincePulse) + std::max(lostFrames, 0.0), static_cast<double>(UINT32_MAX)));
    if (alignedPlaying) {
        // Tallied: a loaded machine's server that comes a few ms late is a gap too, and when a stall's return
        // falls among such repeats, their summary still says how long the longest was.
        SonmarixLogger::LogTally tally;
        tally.figures = 1;
        tally.names[0] = "gaps of the card";
        tally.seconds[0] = static_cast<float>(gapSeconds);
        config->logger().logTallied(1, kInfo, tally,
                                    "Sound card back after {:.3f} s without taking samples: the output keeps its "
                                    "place on GPS time; the next pulse tells the frames the card lost",
                                    gapSeconds);
    }
}

void GpsSyncedSoundcardOutput::fillSpeedControlled(float* out, uint32_t frames) {
    uint32_t done = 0;
    while (done < frames) {
        const int chunk = static_cast<int>(std::min<uint32_t>(frames - done, kChunkFrames));
        const double streamSpeed = player->getStreamSpeed();
        const double cardSpeed = cardSpeedMeter.currentSpeed();
        const uint32_t capacity = outputBufferDelaySpan(
            config->settings.outputDelaySeconds.load(std::memory_order_relaxed), player->bufferSampleRate());
        // While a gap of the card is judged, the fill holds time about to be taken out of it.
        speedController.hold(cardGapJudged());
        int n = speedController.update(player->getFill(), capacity, chunk, streamSpeed, cardSpeed, lastReadValid);
        n = std::clamp(n, 0, kWorkBufferSize);
        readFromPlayer(workBuffer, n);
        Resample<2>& resampler = speedController.resampler;
        resampler.writeMono(workBuffer, n);
        const int made = resampler.readMono(workBuffer, chunk);
        std::fill(workBuffer + made, workBuffer + chunk, 0.0f);
        std::memcpy(out + done, workBuffer, sizeof(float) * static_cast<size_t>(chunk));
        done += static_cast<uint32_t>(chunk);
    }
}

double GpsSyncedSoundcardOutput::samplesToMark(const StreamGpsMark& mark) const {
    const double d = static_cast<double>(markResampler.writePos) + 32768.0 - markResampler.readPos;
    const double ahead = d - 32768.0 * std::trunc(d / 32768.0);
    const auto streamDistance = static_cast<int64_t>(static_cast<int32_t>(
        static_cast<uint32_t>(timestampDistance(mark.stamp, static_cast<Timestamp>(nextReadTimestamp)))));
    // The kernel is centred on the read position: the sample there is the one that plays next, so the
    // distance to the marked sample counts from it, not from the kernel's newest tap (which would play
    // every marked sample halfLength frames late).
    return static_cast<double>(streamDistance) + mark.offset + ahead;
}

void GpsSyncedSoundcardOutput::speedAfterMark(double offset) {
    // The speed chosen for a mark brings it to its target, and plays on until the next mark is chosen for.
    // With a delay below a second that mark comes with the stream only after its pulse, less than the delay
    // before its own target: the speed of the last second, played on past its mark for the rest of the
    // second, then had to be undone in less time than it took, and the speed swung from one edge of the
    // lock's band to the other. From here on the output plays as the next mark will ask, predicted one
    // stream second after this one and one pulse interval after this target; no further from the card's
    // rate than the lock's band or the speed the mark was given (a pull-in still far off goes on).
    const double rate = static_cast<double>(soundcardStream->sampleRate);
    const double r = pulseIntervalAverage.mean();
    const double q = (offset + r) / (samplesToMark(decidedMark) + rate);
    const double nominal = nominalSpeed(r, rate);
    const double lo = std::min(speedRatio, nominal - kTightHalfWidth);
    const double hi = std::max(speedRatio, nominal + kTightHalfWidth);
    speedRatio = std::isfinite(q) ? std::clamp(q, lo, hi) : nominal;
    if (lockedOnce && std::fabs(speedRatio - nominal) > kHeldHalfWidth) {
        // What the band cannot take up by the next mark that mark's choice jumps over: until then the
        // output plays within the band, a little inside its edges, where the pilot's 2 Hz lie.
        speedRatio = withinHeldBand(speedRatio, nominal);
    }
    lockStatus.speedRatioShown = static_cast<float>(speedRatio);
}

void GpsSyncedSoundcardOutput::speedUpdate(const StreamGpsMark& mark, double offset, double rate, double r,
                                           bool newMark) {
    lockStatus.markSecond = mark.second;
    decidedMark = mark;
    const double t = samplesToMark(mark);
    const double q = offset / t;
    // The speed is output frames per stream sample, so a card that runs fast (more frames per GPS second
    // than the stream has samples) needs a speed above 1: R / rate. (rate / R would centre the bands on
    // the inverse and never lock a card more than about 50 ppm off.)
    const double nominal = nominalSpeed(r, rate);
    const double lo = nominal - kTightHalfWidth;
    const double hi = nominal + kTightHalfWidth;
    double lowEdge = std::max(bandLow * 0.5, lo);
    double highEdge = std::max(bandHigh * 0.5, hi);
    if (std::isnan(lowEdge)) {
        lowEdge = lo;
    }
    if (std::isnan(highEdge)) {
        highEdge = hi;
    }
    double c = 1.0;
    if (q > 1.0 / kRangeLimit && q < kRangeLimit) {
        bandLow = lowEdge;
        bandHigh = highEdge;
        if (newMark) {
            relaxLow = (relaxLow + 1.0) * 0.5;
            relaxHigh = (relaxHigh + 1.0) * 0.5;
        }
        const double tight = std::max(std::min(q, highEdge), lowEdge);
        // A lock holds through a step of the card of a few frames (a period that came a little late): what
        // the band's edge leaves of it at this target, the next second's choice takes up within the band.
        // Held a little inside the band's edges: the pilot's 2 Hz lie at them.
        const double held = withinHeldBand(q, nominal);
        if (lo < tight && tight < hi) {
            lockStatus.lockState = 1;
            lockedOnce = true;
            lockStatus.secondsRemaining = 0;
            c = tight;
        } else if (lockStatus.lockState == 1 && std::fabs(offset - t * held) <= kHeldHalfWidth * r) {
            lockStatus.secondsRemaining = 0;
            c = held;
        } else {
            const double w = std::max(std::min(q, std::max(relaxHigh, highEdge)), std::min(lowEdge, relaxLow));
            if (tight == w) {
                lockStatus.lockState = 4;
                c = tight;
            } else {
                lockStatus.lockState = 3;
                c = w;
            }
        }
    } else {
        if (q < 1.0 / kRangeLimit) {
            relaxLow = 1.0 / kCoarseLimit;
        }
        if (q > kRangeLimit) {
            relaxHigh = kCoarseLimit;
        }
        bandLow = 1.0 / kCoarseLimit;
        bandHigh = kCoarseLimit;
        c = std::isnan(q) ? 1.0 / kCoarseLimit : std::max(std::min(q, kCoarseLimit), 1.0 / kCoarseLimit);
        lockStatus.lockState = 2;
    }
    if (lockStatus.lockState != 1) {
        lockStatus.secondsRemaining = secondsToLock(offset, t, r, nominal, c);
    }
    secondsToLockAtMark = lockStatus.secondsRemaining;
    const float setting = config->settings.gpsDelaySeconds.load(std::memory_order_relaxed);
    if (setting != gpsDelayInUse || std::isnan(setting) || std::isnan(gpsDelayInUse)) {
        const float extra = static_cast<float>(rate) * (setting - gpsDelayInUse);
        gpsDelayInUse = setting;
        speedRatio = c + static_cast<double>(extra) / t;
    } else {
        speedRatio = c;
    }
    lockStatus.speedRatioShown = static_cast<float>(speedRatio);
    lockStatus.bufferFillSeconds = static_cast<float>(player->getFill()) / 192000.0f;
}

int32_t GpsSyncedSoundcardOutput::secondsToLock(double offset, double t, double r, double nominal, double c) const {
    const double rate = static_cast<double>(soundcardStream->sampleRate);
    if (lockedOnce && rate > 0.0) {
        // Once it has held the lock, the output takes its place again by a jump at the first mark it may
        // place: once the stream has carried marks for two seconds, and after a gap of the card once the next
        // pulse has told what the card lost. Closing the distance within the lock's band instead, as a first
        // lock does, read 587 to 1,443 s for locks that came back within 1 to 20 s.
        const double marksToCome = std::max(0.0, 2.0 * rate - static_cast<double>(framesWithMarks)) / rate;
        return std::max(static_cast<int32_t>(std::lround(marksToCome)), 1) + (gapSincePulse ? 1 : 0);
    }
    // The first lock is declared once the speed the mark asks for lies within the lock's band about the card's
    // own rate: what lies beyond the band's reach closes at the chosen speed's distance from that rate.
    const double beyond = std::fabs(offset - t * nominal) - kTightHalfWidth * t;
    if (!(beyond > 0.0)) {
        return std::isfinite(beyond) ? 1 : kNoLockEstimate;
    }
    const double remaining = beyond / (r * std::fabs(c - nominal));
    return std::isfinite(remaining) && remaining < 2147483647.0 ? static_cast<int32_t>(std::lround(remaining))
                                                                 : kNoLockEstimate;
}

bool GpsSyncedSoundcardOutput::placeOnTimeLine(const StreamGpsMark& mark, double offset, double rate, double r) {
    if (offset < 0.0) {
        return true;  // its target has passed: the stream came too late for it, which the lock state tells
    }
    if (gapSincePulse) {
        // Where the output is on GPS time is not known before the next pulse has told what the card lost:
        // placed by a time line the gap left behind, the reader jumped back over all of a card's 6 s away.
        return false;
    }
    const double nominal = nominalSpeed(r, rate);
    const double t = samplesToMark(mark);
    // Where the mark lands against its target at the card's own pace, in frames, and what the lock's band
    // takes up of it by this target and the next one. Anything more the speed control closed at 0.5 %,
    // the pilot 95 Hz off its 19 kHz, for as many seconds as the output stood off by the band's 200 frames:
    // a stream paused longer than the delay, or a buffer that placed its reader one delay behind the writer
    // as its own way back from a stream that ran dry, left the output tens of milliseconds off.
    const double off = offset - t * nominal;
    const double band = kHeldHalfWidth * (offset + r);
    if (!std::isfinite(off) || std::fabs(off) <= band) {
        return true;
    }
    const double wanted = t - offset / nominal;
    const double moved = passOverStream(wanted);
    const double seconds = wanted / rate;
    tellSkip(config->logger(), seconds, kJumpLine, mark.second, std::fabs(wanted), std::fabs(seconds),
             wanted > 0.0 ? "late" : "early", moved);
    return true;
}

bool GpsSyncedSoundcardOutput::fillGpsAligned(float* out, uint32_t frames, uint32_t second, double offset) {
    if (streamGpsMarks == nullptr) {
        lockStatus.lockState = 0;
        return false;
    }
    GpsMarkRing& ring = *streamGpsMarks;
    const uint32_t rate = soundcardStream->sampleRate;
    uint32_t sinceMark = framesSinceMark + frames;
    const uint32_t withMarks = framesWithMarks + frames;
    uint32_t i = ring.markReadIndex % GpsMarkRing::kSize;
    StreamGpsMark mark = ring.read(i);
    bool advanced = false;
    while (second > mark.second) {
        const uint32_t next = (i + 1) % GpsMarkRing::kSize;
        const StreamGpsMark following = ring.read(next);
        // A mark older than the one read is left from the writer's lap before: the stream went on for the
        // ring's ten seconds and more while the card was away (a card lost and opened again), and the writer
        // has not come round to that record yet. (Stepped onto, the reader walked back over the old lap to a
        // record it had retired and waited there for the writer's next lap: the fill had no mark for ten
        // seconds and played off GPS time, 40 samples early, and a card lost again in them was started
        // afresh.)
        if (!following.valid || (mark.valid && !isLaterSecond(following.second, mark.second))) {
            break;
        }
        ring.retire(i, mark);
        i = next;
        ring.markReadIndex = i;
        mark = following;
        sinceMark = 0;
        advanced = true;
        // No further ahead than the delay reaches: a stream whose marks name seconds beyond it carries no
        // mark for what plays.
        const uint32_t ahead = (mark.second + kSecondsPerDay - second % kSecondsPerDay) % kSecondsPerDay;
        const double reach = framesToTarget() + static_cast<double>(rate);
        markReadAhead =
            isLaterSecond(mark.second, second) && static_cast<double>(ahead) * static_cast<double>(rate) <= reach;
    }
    // A mark read ahead of its second (the seconds before it came without marks) is there for a second still
    // to play: the marks are not away meanwhile, and once its second plays, it tells the speed for its target.
    // Counted from where it was read, the marks seemed to be away again two seconds later, though the ring
    // held those of the seconds to come, and the lock came back two seconds after the programme did.
    if (markReadAhead && !isLaterSecond(mark.second, second)) {
        markReadAhead = false;
        if (mark.valid && mark.second == second) {
            advanced = true;
        }
    }
    if (markReadAhead || advanced) {
        sinceMark = 0;
    }
    framesSinceMark = sinceMark;
    const double r = pulseIntervalAverage.mean();
    // An output that has held the lock and plays by GPS time keeps its own time line while the stream
    // carries no marks, as long as the stream still carries GPS time (a stream paused and sent on at its
    // time: its stamps go on from where GPS time puts them): the pulses give the card's rate, which is all
    // the stream's time asks for. Left for the stream-clocked fill, the output read on from where the player
    // stood, hundreds of samples from what it had played (the aligned fill's ring), drifted some samples off
    // GPS time while the marks were away and the two seconds after, and took over again within the lock's
    // band: at a delay of 3 s the marks played 2 to 10 samples early for three seconds after the programme
    // resumed.
    const bool ownTimeLine = alignedPlaying && lockedOnce && r != 0.0 && lockStatus.pulsesReliable &&
                             lockStatus.pulsesMatchNmea && ring.streamTime().marked.load(std::memory_order_acquire);
    const bool marksAway = !mark.valid || framesSinceMark >= 2 * rate;
    if (marksAway) {
        framesWithMarks = 0;
        lockStatus.lockState = 0;
        if (!ownTimeLine) {
            return false;
        }
    } else {
        framesWithMarks = withMarks;
    }
    if (r == 0.0 || !lockStatus.pulsesReliable || !lockStatus.pulsesMatchNmea) {
        lockStatus.lockState = 0;
        return false;
    }
    // Only the second's own mark tells the speed for its target: with a delay below a second the time line
    // takes the next pulse (made up) before its mark has come with the stream.
    // Chosen again against the real pulse only with a tenth of a second or more left: closer to the target
    // the speed that closes what the made-up pulse missed lies outside the lock's band (with a delay of a few
    // tens of milliseconds the pulse is seen just before its sample is due), and the next mark's choice
    // takes it up.
    const bool again = pulseReplacedMadeUp && mark.second == second;
    if (again) {
        pulseReplacedMadeUp = false;
    }
    // Once the output has held the lock, it plays from its place on GPS time after whatever took it away
    // (a gap of the card or the stream, the card opened again), and taking over from the speed-controlled
    // fill it plays by the mark of the second at once. (The first lock is pulled in: the average pulse
    // interval, which every target is measured by, is still settling then.)
    const bool placing = framesWithMarks >= 2 * rate && lockedOnce;
    const bool takingOver = placing && !alignedPlaying;
    if (takingOver) {
        // What the ring holds is from before the speed-controlled fill played: the fill goes on with the
        // player's next sample, at the card's own pace until the mark of its second is there to place it by
        // (the speed chosen meanwhile was chosen for a reader that was not playing).
        markResampler.readPos = static_cast<double>(markResampler.writePos);
        ringContiguous = 0;
        speedRatio = nominalSpeed(r, static_cast<double>(rate));
    }
    if (!marksAway && ((advanced && mark.second == second) || (again && offset >= 0.1 * static_cast<double>(rate)) ||
                       (takingOver && mark.second == second))) {
        if (nextReadTimestamp >= 0) {
            const bool held = lockStatus.lockState == 1;
            const bool placed = !placing || placeOnTimeLine(mark, offset, static_cast<double>(rate), r);
            speedUpdate(mark, offset, static_cast<double>(rate), r, advanced || takingOver);
            if (!placed) {
                // The mark says nothing of where the output is (until the next pulse has told what the card
                // lost, or named its second): it plays on within the lock's band, a little inside its edges.
                const double nominal = nominalSpeed(r, static_cast<double>(rate));
                speedRatio = withinHeldBand(speedRatio, nominal);
                // The speed shown is the one played. Nor does the mark say whether the lock held: the lock
                // the output had stays until a mark it places tells. (Judged by this one, whose sample lay
                // where the buffer had put its reader after a stall longer than the delay, the lock went for
                // one to three seconds after one stall in five, shown at 99.5 %, and the next mark, placed
                // 20 frames off its target, found no held lock to keep.)
                lockStatus.speedRatioShown = static_cast<float>(speedRatio);
                if (held) {
                    lockStatus.lockState = 1;
                    lockStatus.secondsRemaining = secondsToLockAtMark = 0;
                }
            }
        } else {
            speedRatio = 1.0;
        }
    }
    if (framesWithMarks < 2 * rate) {
        lockStatus.lockState = 0;
        // No lock is shown before the stream has carried marks for two seconds, whatever the mark found:
        // "0 seconds remaining" stood for two seconds after a stream pause.
        const auto marksToCome = static_cast<int32_t>((2 * rate - framesWithMarks + rate / 2) / rate);
        lockStatus.secondsRemaining = marksAway ? kNoLockEstimate : std::max(secondsToLockAtMark, marksToCome);
        if (!ownTimeLine) {
            return false;
        }
        // Until the marks may place it, the output plays at the card's rate by the pulses: the band the
        // speed keeps to for a mark it cannot place.
        const double nominal = nominalSpeed(r, static_cast<double>(rate));
        speedRatio = marksAway ? nominal : withinHeldBand(speedRatio, nominal);
        lockStatus.speedRatioShown = static_cast<float>(speedRatio);
    }
    const auto s = static_cast<float>(speedRatio);
    const auto qn = static_cast<float>(static_cast<double>(rate) * static_cast<double>(s));
    if (rate > 0 && qn > 0.0f) {
        const float q = qn / static_cast<float>(rate);
        markResampler.cutoff = std::min(1.0f, q);
        markResampler.step = std::max(0.001f, 1.0f / q);
    } else {
        markResampler.cutoff = markResampler.step = 1.0f;
    }
    const double ratio = static_cast<double>(markResampler.step);
    // The block is made in chunks so that no read exceeds the work buffer or what the player accepts.
    uint32_t done = 0;
    while (done < frames) {
        const uint32_t chunk = std::min<uint32_t>(frames - done, kChunkFrames);
        const double avail = markResampler.backlog();
        const double wanted = std::trunc((static_cast<double>(chunk) - avail / ratio) * ratio + 1.5);
        const int n = static_cast<int>(std::clamp(wanted, 0.0, static_cast<double>(kWorkBufferSize)));
        appendToRing(n);
        for (uint32_t j = 0; j < chunk; ++j) {
            out[done + j] = markResampler.nextSample();
        }
        done += chunk;
    }
    return true;
}
