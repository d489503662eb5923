/*
 * Turns the pilot phase sent with each block into one carrier phase per sample. The sent phase is
 * compared with where the carrier would stand at the block's end, and the difference becomes a
 * small, limited change of the phase step. Counters kept from block to block decide when the limit
 * widens, which way round the circle an error is pulled and when a warning is due. Blocks must
 * therefore be tracked in order, with skip called for gaps.
 */
#include "mpx/PilotPhaseTracker.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "log/SonmarixInstanceConfig.h"
#include "platform/Clock.h"

namespace mpx {

namespace {

// The block counters run for years of blocks: they stop at the top instead of wrapping.
int32_t bump(int32_t v) { return v == INT32_MAX ? v : v + 1; }

// Cuts toward zero: 3.75 gives 0.75, but -0.25 stays -0.25, so a negative phase is not brought
// into the range 0 to 1.
double fractional(double x) { return x - static_cast<double>(static_cast<int64_t>(x)); }

}  // namespace

PilotPhaseTracker::PilotPhaseTracker(SonmarixInstanceConfig* cfg, double rate, Clock c)
    : sampleRate(rate), config(cfg), clock(c) {}

// An injected clock must count in nanoseconds too, because track divides the difference by
// 1000000000.
int64_t PilotPhaseTracker::now() const { return clock != nullptr ? clock() : platform::monotonicNanos(); }

void PilotPhaseTracker::suppressWarnings() {
    phaseShiftWarningSuppressed = true;
    suppressionStart = now();
}

void PilotPhaseTracker::skip(uint32_t gap) {
    // Advances at the nominal step without correction: at 19 kHz and 192 kHz, a gap of 96 samples
    // is 9.5 turns and moves the phase by half a turn.
    carrierPhase = static_cast<double>(gap) * (pilotFrequency / sampleRate) + carrierPhase;
    carrierPhase = fractional(carrierPhase);
}

void PilotPhaseTracker::track(uint64_t timestamp, uint64_t expectedTimestamp, float* phases, uint32_t count,
                              double pilotPhase, uint64_t endTimestamp) {
    const uint32_t duration = static_cast<uint32_t>(endTimestamp) - static_cast<uint32_t>(timestamp);
    const double step = pilotFrequency / sampleRate;
    const double predicted = carrierPhase + duration * step;
    // Equals pilotPhase minus the fraction of the predicted end phase, so whole turns drop out: a
    // prediction of 190.3 against a sent phase of 0.35 gives an error of 0.05.
    double e = ((pilotPhase - carrierPhase) - duration * step) + static_cast<double>(static_cast<int32_t>(predicted));
    if (!std::isfinite(e)) {
        // A phase that is not a number must not poison the carrier for the rest of the run.
        e = 0.0;
    }
    const double maxCorrection = static_cast<double>(2.0f + extraOffsetHz) / sampleRate;

    // Mode 2 takes the shorter way round, so 0.9 becomes -0.1. Modes 0 and 1 hold the error
    // positive or negative, so that an error near half a turn cannot change direction from block
    // to block and cancel its own correction.
    if (phaseWrapMode == 2) {
        if (e >= 0.5) {
            e -= 1.0;
        } else if (e <= -0.5) {
            e += 1.0;
        }
    } else if (phaseWrapMode == 0) {
        if (e < 0.0) {
            e += 1.0;
        }
    } else if (e > 0.0) {
        e -= 1.0;
    }

    // Must come before the error test, so that a jump in the timestamps does not raise a
    // phase-shift warning for this same block.
    if (timestamp != expectedTimestamp) {
        suppressWarnings();
    }

    // A block counts as bad when its error reaches one sample's advance, about 0.099 turns at the
    // default rates. Good blocks take one off the score, so it climbs only while bad blocks
    // outnumber them.
    if (std::fabs(e) >= step) {
        const int32_t score = bump(badBlockScore);
        const int32_t since = bump(blocksSinceRangeChange);
        if (score > 1000 && extraOffsetHz < 8.0f) {
            extraOffsetHz += 0.5f;
            rangeAnnouncePending = true;
            badBlockScore = 0;
            blocksSinceRangeChange = 0;
        } else {
            badBlockScore = score;
            blocksSinceRangeChange = since;
            if (score > 1000 && !tooFarReported && config != nullptr) {
                tooFarReported = true;
                postNotification(config->notifications, 1, 0,
                                 "Pilot frequency is too far off from 19 kHz to compensate. Something may be wrong "
                                 "in your stereo coder or with the samplerate of the Sonmarix encoder.");
                config->logger().log(1, SonmarixLogger::kWarning,
                                     "Pilot frequency is too far off from 19 kHz to compensate. Something may be "
                                     "wrong in your stereo coder or with the samplerate of the Sonmarix encoder.");
            } else if (score > 1000) {
                tooFarReported = true;
            }
        }
        if (!phaseShiftWarningSuppressed) {
            if (config != nullptr) {
                // The log gets a line for each unsuppressed bad block, but the notification needs
                // more than 1000 good blocks since the last warning.
                if (blocksSinceShiftWarning > 1000) {
                    postNotification(config->notifications, 1, 0, "Pilot phase shift detected ({}).", e);
                }
                config->logger().log(1, SonmarixLogger::kWarning, "Pilot phase shift detected ({}).", e);
            }
            blocksSinceShiftWarning = 0;
        }
        if (phaseWrapMode == 2) {
            // Fixes the pull direction at the first bad block; the next good block returns to mode
            // 2.
            phaseWrapMode = e > 0.0 ? 0 : 1;
        }
    } else {
        const int32_t score = std::max(badBlockScore - 1, 0);
        const int32_t quiet = bump(blocksSinceShiftWarning);
        const int32_t since = bump(blocksSinceRangeChange);
        phaseWrapMode = 2;
        // Announced only once the widened range has held for over 10000 blocks. The further half
        // hertz is added first, so an extra offset of 0.5 becomes 1.0 and 3 Hz is reported.
        if (rangeAnnouncePending && since > 10000 && score < 1000) {
            extraOffsetHz += 0.5f;
            rangeAnnouncePending = false;
            blocksSinceShiftWarning = 0;
            badBlockScore = 0;
            blocksSinceRangeChange = 0;
            const float announced = 2.0f + extraOffsetHz;
            if (config != nullptr) {
                postNotification(config->notifications, 1, 0,
                                 "Pilot frequency has a bigger than 2 Hz offset from 19 kHz. Compensating for a {} "
                                 "Hz offset.",
                                 announced);
                config->logger().log(1, SonmarixLogger::kWarning,
                                     "Pilot frequency has a bigger than 2 Hz offset from 19 kHz. Compensating for a "
                                     "{} Hz offset.",
                                     announced);
            }
        } else {
            badBlockScore = score;
            blocksSinceShiftWarning = quiet;
            blocksSinceRangeChange = since;
        }
        // Checked on good blocks only, so the warning stays held back while the carrier is still
        // being pulled in, even after the second has passed.
        if (phaseShiftWarningSuppressed && (now() - suppressionStart) / 1000000000 > 0) {
            phaseShiftWarningSuppressed = false;
        }
    }

    const double divisor = static_cast<double>(std::max(count, duration));
    double c = divisor > 0.0 ? e / divisor : 0.0;
    // An error of 0.05 turns over 1920 samples would need 2.6e-5 per sample; the 2 Hz limit allows
    // about 1.04e-5, so this block corrects 0.02 and the rest is left to later blocks.
    c = e >= 0.0 ? std::min(c, maxCorrection) : std::max(c, -maxCorrection);
    const double s = step + c;
    const double start = carrierPhase;
    for (uint32_t i = 0; i < count; ++i) {
        // Narrowing to float before removing the whole turns keeps the result below 1; narrowing a
        // fraction such as 0.99999999 afterwards would round it up to 1.
        const float x = static_cast<float>(start + static_cast<double>(i) * s);
        phases[i] = x - static_cast<float>(static_cast<int32_t>(x));
    }
    carrierPhase = fractional(carrierPhase + static_cast<double>(count) * s);
}

}  // namespace mpx
