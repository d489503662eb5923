#include "audio/PlaybackSpeedController.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "log/Notification.h"
#include "log/SonmarixInstanceConfig.h"

namespace {

int64_t calendarSeconds(void*) { return static_cast<int64_t>(std::time(nullptr)); }

bool outOfTolerance(float speed, float low, float high) { return speed >= 0.0f && (speed < low || speed > high); }

}  // namespace

PlaybackSpeedController::PlaybackSpeedController(uint32_t sampleRate, SonmarixInstanceConfig& config)
    : config(config),
      sampleRate(sampleRate),
      kernelTables(std::make_unique<SincKernelTables>()),
      resampler(kernelTables.get()),
      secondsClock(&calendarSeconds) {
    const float delay = config.settings.outputDelaySeconds.load(std::memory_order_relaxed);
    slowGain = (delay + delay) * 0.0005f;
    fastGain = slowGain;
    kernelTables->buildSinc();
}

void PlaybackSpeedController::checkSpeeds(double streamSpeed, double cardSpeed) {
    SonmarixLogger::Logger& log = config.logger();
    const float s = static_cast<float>(streamSpeed);
    const bool streamOut = outOfTolerance(s, 1.0f - 1.0f / 1900.0f, 1.0f + 1.0f / 1900.0f);
    if (streamOut && !streamSpeedWarned) {
        streamSpeedWarned = true;
        notices.defer(kNotificationKindWarning, kNotifyIdStreamSpeed, kNotifyIdStreamSpeed,
                      "Incoming stream is too fast or too slow: {}x", streamSpeed);
        log.log(1, SonmarixLogger::kWarning, "Incoming stream is too fast or too slow: {}x", streamSpeed);
    } else if (!streamOut && streamSpeedWarned) {
        streamSpeedWarned = false;
        notices.defer(kNotificationKindInfo, kNotifyIdStreamSpeedOk, kNotifyIdStreamSpeedOk,
                      "Incoming stream speed is now OK: {}x", streamSpeed);
        log.log(1, SonmarixLogger::kInfo, "Incoming stream speed is now OK: {}x", streamSpeed);
    }
    const float c = static_cast<float>(cardSpeed);
    const bool cardOut = outOfTolerance(c, 1.0f - speedTolerance, 1.0f + speedTolerance);
    // The card's meter starts over after every hiccup and answers -1 until it has measured again: only a
    // measured rate inside the band says the card is back, and that rate is the one reported.
    const bool cardBack = !cardOut && c >= 1.0f - speedTolerance && c <= 1.0f + speedTolerance;
    if (cardOut && !cardSpeedWarned) {
        cardSpeedWarned = true;
        notices.defer(kNotificationKindWarning, kNotifyIdNone, 0,
                      "Soundcard playback rate is too fast or too slow: {}x the requested speed", cardSpeed);
        log.log(1, SonmarixLogger::kWarning, "Soundcard playback rate is too fast or too slow: {}x the requested speed",
                cardSpeed);
    } else if (cardBack && cardSpeedWarned) {
        cardSpeedWarned = false;
        notices.defer(kNotificationKindWarning, kNotifyIdNone, 0,
                      "Soundcard playback rate is now OK: {}x the requested speed", cardSpeed);
        log.log(1, SonmarixLogger::kWarning, "Soundcard playback rate is now OK: {}x the requested speed", cardSpeed);
    }
}

int32_t PlaybackSpeedController::update(uint32_t fill, uint32_t capacity, int32_t frames, double streamSpeed,
                                        double cardSpeed, bool dataFlowing) {
    const float delay = config.settings.outputDelaySeconds.load(std::memory_order_relaxed);
    slowGain = (delay + delay) * 0.0005f;
    fastGain = fastResponse ? 10.0f * slowGain : slowGain;
    speedTolerance = 1.0f / 1900.0f;

    checkSpeeds(streamSpeed, cardSpeed);

    const double r = streamSpeed > 0.0 && cardSpeed > 0.0 ? streamSpeed / cardSpeed : 1.0;
    logCounter = (logCounter + 1) % 8192;
    if (logCounter == 0) {
        config.logger().log(1, SonmarixLogger::kDebug, "Packet speed: {:.14f}, Sound card speed: {:.14f}", streamSpeed,
                            cardSpeed);
    }
    const bool flows = sourceFlows(fill);
    bool measure = !holdRequested && flows && (dataFlowing || fill > 0);
    // The fill as the last arrival left it: between arrivals the reader only takes away, and the first
    // moments of a stream that stops (before the flow check sees it) would read as a slow stream.
    if (arrivedLastUpdate || !fillAtArrivalKnown) {
        fillAtArrival = fill;
        fillAtArrivalKnown = true;
    }
    const float u = static_cast<float>(fillAtArrival) / static_cast<float>(std::max<uint32_t>(capacity, 1));
    bool newReference = false;
    if (learningReference) {
        if (measure) {
            referenceSum += static_cast<double>(u) * frames;
            referenceFrames += frames;
            if (referenceFrames >= kReferenceSeconds * static_cast<double>(sampleRate)) {
                // Within the band where the buffer's own fill control leaves the reader alone.
                fillReference = std::clamp(static_cast<float>(referenceSum / referenceFrames), 0.3f, 0.7f);
                learningReference = false;
                newReference = true;
            }
        }
        measure = newReference;
    }
    controlStep(static_cast<float>(sampleRate), u, static_cast<float>(r), measure, newReference);

    const double step = static_cast<double>(resampler.step);
    const double b = resampler.backlog();
    const int32_t answer = static_cast<int32_t>((static_cast<double>(frames) - b / step) * step + 1.5);
    previousAnswer = std::max(answer, 0);
    return answer;
}

bool PlaybackSpeedController::sourceFlows(uint32_t fill) {
    const double binLength = static_cast<double>(sampleRate) / 8.0;
    if (havePrevious) {
        // What the writer added since the last update: the fill now against what the last answer left.
        // Moves of the reader count as arrivals or as nothing; either way they are no measurement.
        const double left = std::max(0.0, static_cast<double>(previousFill) - static_cast<double>(previousAnswer));
        const double arrived = std::max(0.0, static_cast<double>(fill) - left);
        arrivedLastUpdate = arrived > kArrivalNoise;
        openBin.arrived += arrived;
        openBin.consumed += static_cast<double>(previousAnswer);
        if (openBin.consumed >= binLength) {
            flowBins[flowBinIndex] = openBin;
            flowBinIndex = (flowBinIndex + 1) % kFlowBins;
            flowBinsFilled = std::min(flowBinsFilled + 1, kFlowBins);
            openBin = FlowBin{};
        }
    }
    previousFill = fill;
    havePrevious = true;
    if (openBin.consumed >= 0.5 * binLength && openBin.arrived == 0.0) {
        return false;  // nothing for half a bin: the writer has stopped (or holds back at a gap)
    }
    if (flowBinsFilled < kFlowBins) {
        return true;  // too early to tell: the law as it stands
    }
    // Every bin of the last second about as full as it was emptied, and the second as a whole closely so:
    // a stall, a burst after one, or a stream that loses packets every second or so shows in some bin.
    double arrived = 0.0;
    double consumed = 0.0;
    for (const FlowBin& bin : flowBins) {
        if (!(bin.arrived >= 0.5 * bin.consumed && bin.arrived <= 2.0 * bin.consumed)) {
            return false;
        }
        arrived += bin.arrived;
        consumed += bin.consumed;
    }
    return arrived >= 0.75 * consumed && arrived <= 1.25 * consumed;
}

void PlaybackSpeedController::sourceRepositioned() {
    learningReference = true;
    referenceSum = 0.0;
    referenceFrames = 0.0;
    // The fill before the placement belongs to the old place of the reader: after a card's restart it is
    // wherever the writer's laps left it. As the last arrival it would count in the target until the next
    // arrival, and its step from the fill before the card stopped would count as an arrival in the flow
    // judgement: arrivals are measured afresh from the fill the placement left. The bins already closed
    // still say whether the stream flowed.
    havePrevious = false;
    fillAtArrivalKnown = false;
    arrivedLastUpdate = false;
    openBin = FlowBin{};
}

void PlaybackSpeedController::controlStep(float rate, float u, float r, bool measure, bool newReference) {
    const float ratio = r >= 0.5f && r <= 2.0f ? r : 1.0f;

    if (kernelDirty || zeroCrossings != builtZeroCrossings) {
        builtZeroCrossings = std::max(zeroCrossings, 2);
        resampler.buildKernel(builtZeroCrossings, rate);
        kernelDirty = false;
    }

    const int64_t now = secondsClock(clockContext);
    const int64_t delta = now - lastUpdateTime;
    lastUpdateTime = now;
    bool valid = historyValid;
    // A pause, or levels measured against another reference: the histories start again.
    if (delta > 10 || delta < -1 || newReference) {
        std::fill(std::begin(fillHistory), std::end(fillHistory), fillReference);
        std::fill(std::begin(levelHistory), std::end(levelHistory), 1.0f);
        warmUp = true;
        valid = false;
        historyValid = false;
    }

    held = !measure;
    if (held) {
        resampler.configure(rate, rate / heldTotal);
        return;
    }

    const int i = historyIndex;
    float d = u - fillHistory[i];
    fillHistory[i] = u;
    float extrapolated = u;
    if (valid) {
        if (warmUp) {
            d = d * static_cast<float>(i) / 1024.0f;
            if (i == kHistorySize - 1) {
                warmUp = false;
            }
        }
        const float e = correctionHistory[i] - 1.0f;
        if (std::fabs(e) > 1e-6f) {
            const float previous = correctionHistory[(i - 1) & (kHistorySize - 1)] - 1.0f;
            d = d * std::clamp(previous / e, 0.0f, 1.0f);
        }
        extrapolated = u + 0.5f * d;
    }
    const float y = std::clamp(2.0f * (extrapolated - fillReference) + 1.0f, 0.0f, 2.0f);
    levelHistory[i] = y;
    historyIndex = (i + 1) & (kHistorySize - 1);
    historyValid = valid || historyIndex == 0;

    float sum = 0.0f;
    for (float level : levelHistory) {
        sum += level;
    }
    const float p = sum / static_cast<float>(kHistorySize);

    float f = 1.0f;
    if ((p < 1.0f && y > 1.0f) || (p > 1.0f && y < 1.0f)) {
        f = 1.0f;
    } else {
        f = 1.0f + fastGain * (p - 1.0f) * std::min(1.0f, 2.0f * std::fabs(p - 1.0f));
    }
    if (p > 1.0f) {
        f = std::max(f, 1.0f + slowGain * (p - 1.0f));
    } else if (p < 1.0f) {
        f = std::min(f, 1.0f + slowGain * (p - 1.0f));
    }
    const float range = correctionLimit();
    const float corrected = std::clamp(f, 1.0f / (1.0f + range), 1.0f + range);
    correctionHistory[i] = corrected;

    const float limit = 1.0f + speedTolerance + extraTolerance;
    const float total = std::clamp(ratio * corrected, 1.0f / limit, limit);
    heldTotal = total;
    resampler.configure(rate, rate / total);
}
