#include "audio/CardGapWatch.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double kNsPerSecond = 1e9;

int64_t nanoseconds(double seconds) { return static_cast<int64_t>(std::llround(seconds * kNsPerSecond)); }

}  // namespace

void CardGapWatch::startStretch(int64_t callbackNs, bool step) {
    stretchStartNs = callbackNs;
    stretchCallbacks = 0;
    stretchLeastNs = std::numeric_limits<int64_t>::max();
    stretchIsStep = step;
    stretchBaseNs = previousLateNs;
}

void CardGapWatch::closeStretch(Verdict& verdict) {
    if (stretchCallbacks == 0) {
        return;
    }
    // No callback of the stretch came closer to the schedule than its least lateness: the card's schedule
    // moves on by it. When a step began the stretch, what that gained over the lateness before the step
    // is time lost at once; otherwise it is the card's pace.
    const int64_t least = stretchLeastNs;
    scheduleNs += least;
    previousLateNs -= least;
    const int64_t gained = least - stretchBaseNs;
    if (stretchIsStep && gained >= nanoseconds(kStepSeconds)) {
        verdict.lost = true;
        verdict.lostSeconds += static_cast<double>(gained) / kNsPerSecond;
    }
}

CardGapWatch::Verdict CardGapWatch::onCallback(int64_t callbackNs, double blockSeconds, bool started,
                                               double delaySeconds) {
    Verdict verdict;
    const int64_t due = scheduleNs + blockNs;
    blockNs = nanoseconds(std::max(blockSeconds, 0.0));
    if (started || !known) {
        known = true;
        scheduleNs = callbackNs;
        previousLateNs = 0;
        startStretch(callbackNs, false);
        return verdict;
    }
    int64_t late = callbackNs - due;
    if (static_cast<double>(late) > 0.5 * delaySeconds * kNsPerSecond) {
        // Longer than the buffer covers: the reader must move before the writer reaches it.
        verdict.uncovered = true;
        verdict.gapSeconds = static_cast<double>(late) / kNsPerSecond;
        scheduleNs = callbackNs;
        previousLateNs = 0;
        startStretch(callbackNs, false);
        return verdict;
    }
    if (late <= 0) {
        scheduleNs = callbackNs;  // early: the card's pace is at least this early
        late = 0;
    } else {
        scheduleNs = due;
        if (late - previousLateNs >= nanoseconds(kStepSeconds)) {
            // A step: the stretch before it is judged on what came before it, and one of its own begins.
            const int64_t before = scheduleNs;
            closeStretch(verdict);
            late -= scheduleNs - before;
            startStretch(callbackNs, true);
        }
    }
    previousLateNs = late;
    ++stretchCallbacks;
    stretchLeastNs = std::min(stretchLeastNs, late);
    if (stretchCallbacks >= kStretchCallbacks && callbackNs - stretchStartNs >= nanoseconds(kStretchSeconds)) {
        closeStretch(verdict);
        startStretch(callbackNs, false);
    }
    return verdict;
}
